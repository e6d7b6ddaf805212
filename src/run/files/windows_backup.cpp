// SPDX-License-Identifier: MIT
// The backup of a replaced output on Windows: a hard link to the old
// output, or a copy of it where the volume has no hard links, made at a
// name of its own in the output's directory and moved over the backup's
// name.
#include "windows_shared.h"

#include <cwchar>
#include <string>

namespace travolen {

namespace {

// A name in the output's directory that is most likely new there:
// kTempName, a dot and six hex digits, different for each attempt.
std::wstring unique_name(const OutputPlace &place, DWORD attempt) {
  wchar_t digits[16];
  const DWORD seed = GetCurrentProcessId() * 7919u + GetTickCount() + attempt * 104729u;
  std::swprintf(digits, 16, L"%06lx", static_cast<unsigned long>(seed & 0xffffffu));
  return in_place_dir(place, std::string(kTempName) + ".") + digits;
}

// True when the hard link failed because the volume (FAT, exFAT, a share)
// has none, or the file has as many as it can: a copy stands in.
bool no_links_here(DWORD error) {
  return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
         error == ERROR_TOO_MANY_LINKS || error == ERROR_NOT_SAME_DEVICE ||
         error == ERROR_CALL_NOT_IMPLEMENTED;
}

// Gives the old output a second name of its own: `made`, and the error
// of the link (ERROR_FILE_INVALID where the name now names another file:
// it is deleted again).
DWORD link_old_output(const OutputPlace &place, const std::wstring &output, std::wstring &made) {
  DWORD error = ERROR_ALREADY_EXISTS;
  for (DWORD attempt = 0; attempt < 100 && error == ERROR_ALREADY_EXISTS; ++attempt) {
    made = unique_name(place, attempt);
    error = CreateHardLinkW(made.c_str(), output.c_str(), nullptr) != 0 ? ERROR_SUCCESS
                                                                        : GetLastError();
  }
  if (error == ERROR_SUCCESS && !same_file(id_of(made), place.kept_id)) {
    DeleteFileW(made.c_str());
    error = ERROR_FILE_INVALID;
  }
  return error;
}

// Copies the old output to a new name of its own and flushes the copy to
// the disk. False, with the copy gone, when any of that fails.
bool copy_old_output(const OutputPlace &place, const std::wstring &output, std::wstring &made) {
  if (!same_file(id_of(output), place.kept_id)) return false;
  bool copied = false;
  for (DWORD attempt = 0; attempt < 100 && !copied; ++attempt) {
    made = unique_name(place, attempt);
    copied = CopyFileW(output.c_str(), made.c_str(), TRUE) != 0;
    if (!copied && GetLastError() != ERROR_FILE_EXISTS) return false;
  }
  if (!copied) return false;
  const HANDLE copy = CreateFileW(made.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  const bool flushed = copy != INVALID_HANDLE_VALUE && FlushFileBuffers(copy) != 0;
  if (copy != INVALID_HANDLE_VALUE && CloseHandle(copy) == 0) copied = false;
  if (!flushed || !copied) {
    DeleteFileW(made.c_str());
    return false;
  }
  return true;
}

}  // namespace

FileId identity_of(Handle file) {
  return id_of(handle_of(file));
}

bool keep_backup(const OutputPlace &place, const std::string &backup_name, const FileId &input,
                 const KeptMetadata & /*kept*/) {
  const std::wstring output = in_place_dir(place, place.name);
  const std::wstring backup = in_place_dir(place, backup_name);
  const NameLook there = look_at(backup);
  if (there.look == Look::unknown) return false;
  if (there.look == Look::found) {
    if (same_file(there.id, place.kept_id)) return true;  // a link of its own keeps it already
    // A move replaces a file or a link; a directory or a device is no
    // backup, and the input or the temporary file would be lost under it.
    if (same_file(there.id, input) || same_file(there.id, place.temp_id) || !there.disk ||
        (there.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return false;
    }
  }
  std::wstring made;
  const DWORD linked = link_old_output(place, output, made);
  if (linked != ERROR_SUCCESS && !(no_links_here(linked) && copy_old_output(place, output, made))) {
    return false;
  }
  // By name: the handle of a file just made may not tell its volume (Wine).
  const FileId made_id = id_of(made);
  // One step: an earlier backup is there until the new one takes its name.
  if (!made_id.known || MoveFileExW(made.c_str(), backup.c_str(),
                                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    DeleteFileW(made.c_str());
    return false;
  }
  // A writer of the directory may have changed the name since; a backup
  // the run did not make is never taken for one.
  return same_file(id_of(backup), made_id);
}

}  // namespace travolen
