// SPDX-License-Identifier: MIT
// The output's place on Windows: its directory, by the name the output's
// path gives it, and the looks at what a name there or a path given names.
// Links at the names are taken as they are.
#include "windows_shared.h"

#include <string>
#include <string_view>

namespace travolen {

namespace {

// What a name stands for, from its attributes as GetFileAttributesW has
// just given them: nothing, a regular file, or something else (a
// directory, or a look that failed).
PathKind kind_of(DWORD attributes) {
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return names_nothing(GetLastError()) ? PathKind::missing : PathKind::other;
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::other : PathKind::regular;
}

}  // namespace

PlaceStatus open_output_place(std::string_view out_path, OutputPlace &place) {
  place.directory_path = directory_of(out_path);
  place.name = std::string(base_of(out_path));
  const std::wstring directory = wide(place.directory_path);
  place.is_current = same_file(id_of(directory), id_of(std::wstring(L".")));
  const DWORD attributes = GetFileAttributesW(directory.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return PlaceStatus::no_directory;
  }
  return follow_links(place);
}

PlaceStatus follow_links(OutputPlace & /*place*/) {
  // Names are taken as they are: a link at the output's name is replaced
  // itself by the move, and in place it is no input.
  return PlaceStatus::ready;
}

void release_output_place(OutputPlace &place) {
  if (place.lock != kNoHandle && !place.borrowed) {
    ReleaseMutex(handle_of(place.lock));
    CloseHandle(handle_of(place.lock));
  }
  place.lock = kNoHandle;
}

PathKind output_kind(const OutputPlace &place) {
  return kind_of(GetFileAttributesW(in_place_dir(place, place.name).c_str()));
}

PathKind kind_of_path(std::string_view path, FileId &id) {
  const std::wstring name = wide(path);
  id = id_of(name);
  return kind_of(GetFileAttributesW(name.c_str()));
}

bool is_writable_directory(std::string_view path) {
  const DWORD attributes = GetFileAttributesW(wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_READONLY) == 0;
}

}  // namespace travolen
