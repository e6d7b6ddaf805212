// SPDX-License-Identifier: MIT
// What the Windows files of the platform share: handles, names in UTF-16
// at the system calls (UTF-8 inside the run), and looks at what a name
// names, not following a link there.
#ifndef TRAVOLEN_WINDOWS_SHARED_H
#define TRAVOLEN_WINDOWS_SHARED_H

// windows.h goes first: the other system headers build on it.
#include <windows.h>

#include <string>
#include <string_view>

#include "platform.h"

namespace travolen {

// The Win32 handle a handle holds, and back.
inline HANDLE handle_of(Handle handle) {
  return reinterpret_cast<HANDLE>(handle);
}

inline Handle value_of(HANDLE handle) {
  return reinterpret_cast<Handle>(handle);
}

// A name in UTF-8 as the system calls take it, in UTF-16, and back.
std::wstring wide(std::string_view text);
std::string utf8(const wchar_t *text);

// The temporary file's name, as the system calls take it.
std::wstring temp_wide();

// A name in the output's directory, as the system calls take it.
std::wstring in_place_dir(const OutputPlace &place, const std::string &name);

// A file's identity: its volume and its index there.
FileId id_of(HANDLE handle);

// True when a failed open's error says there is nothing at the name.
inline bool names_nothing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// What a look at a name found: something (whose identity is known),
// nothing, or nothing that can be told, as when the look is denied.
enum class Look { found, missing, unknown };

struct NameLook {
  Look look = Look::unknown;
  FileId id;
  DWORD attributes = 0;
  bool link = false;  // a link itself, which was not followed
  bool disk = false;  // a file or directory on a disk, not a device or a pipe
};

// Looks at what `path` names, not following a link there. Opened for its
// attributes only, so that no sharing mode of another's handle refuses it.
NameLook look_at(const std::wstring &path);

// The identity of the file or directory `path` names, not following a link.
FileId id_of(const std::wstring &path);

}  // namespace travolen

#endif
