// SPDX-License-Identifier: MIT
// The temporary file on Windows: its creation under a name of its own, its
// removal, telling it from the input and the output, and its move over
// the output.
#include "windows_shared.h"

#include <cwchar>
#include <string>
#include <string_view>

namespace travolen {

namespace {

// Creates a new file, exclusively, named `stem` and six hex digits; others
// may not read or write it, only move it. `name` receives its name.
HANDLE create_unique(const std::wstring &stem, std::wstring &name) {
  for (DWORD attempt = 0; attempt < 100; ++attempt) {
    wchar_t digits[16];
    const DWORD seed = GetCurrentProcessId() * 7919u + GetTickCount() + attempt * 104729u;
    std::swprintf(digits, 16, L"%06lx", static_cast<unsigned long>(seed & 0xffffffu));
    name = stem + digits;
    const HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE,
                                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return handle;
  }
  return INVALID_HANDLE_VALUE;
}

}  // namespace

bool create_temp(OutputPlace &place, Handle &file) {
  std::wstring fresh;
  const HANDLE handle = create_unique(in_place_dir(place, std::string(kTempName) + "."), fresh);
  if (handle == INVALID_HANDLE_VALUE) return false;
  if (place.is_current && !place.unique_temp) {
    // Made under a name of its own, then moved over a stale file or link of
    // the temporary name: a move replaces a link itself, where a delete by
    // name may reach what it points to (as under Wine).
    if (MoveFileExW(fresh.c_str(), temp_wide().c_str(), MOVEFILE_REPLACE_EXISTING) == 0) {
      CloseHandle(handle);
      DeleteFileW(fresh.c_str());
      return false;
    }
    place.temp_name = kTempName;
  } else {
    place.temp_name = std::string(base_of(utf8(fresh.c_str())));
  }
  // By name: the handle of a file just made may not tell its volume (Wine).
  place.temp_id = id_of(in_place_dir(place, place.temp_name));
  file = value_of(handle);
  return true;
}

void leave_temp_in_current_directory() {
  const HANDLE handle = CreateFileW(temp_wide().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

bool remove_temp(OutputPlace &place) {
  const std::wstring name = in_place_dir(place, place.temp_name);
  const NameLook there = look_at(name);
  // A look that fails for another reason than a missing file tells
  // nothing: the file may still be there.
  if (there.look != Look::found) return there.look == Look::missing;
  if (!same_file(there.id, place.temp_id)) return true;  // another's now: left alone
  return DeleteFileW(name.c_str()) != 0 || names_nothing(GetLastError());
}

void forget_temp(OutputPlace & /*place*/) {
  // Nothing is noted: a console event ends the run without a handler.
}

bool is_temp_file(const OutputPlace &place, std::string_view in_path, std::string_view out_path,
                  Handle input) {
  if (!place.is_current) return false;
  // kTempName in the current directory, whether or not it exists.
  const auto names_temp = [&](std::string_view path) {
    return _wcsicmp(wide(base_of(path)).c_str(), temp_wide().c_str()) == 0 &&
           same_file(id_of(wide(directory_of(path))), id_of(std::wstring(L".")));
  };
  if (names_temp(in_path) || names_temp(out_path)) return true;
  // Under another name only where there is a temporary file at all.
  const FileId temp = id_of(temp_wide());
  if (!temp.known) return false;
  return same_file(id_of(wide(in_path)), temp) || same_file(id_of(wide(out_path)), temp) ||
         same_file(id_of(handle_of(input)), temp);
}

namespace {

// True when the output's name still names what the run read (in place) or
// looked at (the output whose attributes were kept), or still names
// nothing where there was nothing.
bool output_as_looked(const OutputPlace &place, const NameLook &there) {
  if (!place.read_id.known && !place.kept_id.known) return there.look == Look::missing;
  return (!place.read_id.known || same_file(there.id, place.read_id)) &&
         (!place.kept_id.known || same_file(there.id, place.kept_id));
}

}  // namespace

MoveStatus move_temp_over_output(OutputPlace &place) {
  const std::wstring temp = in_place_dir(place, place.temp_name);
  const std::wstring output = in_place_dir(place, place.name);
  // Whoever may write the directory may have put another file at either
  // name: the temporary file must be the run's, and the output as looked at.
  if (!same_file(id_of(temp), place.temp_id) || !output_as_looked(place, look_at(output)) ||
      MoveFileExW(temp.c_str(), output.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    return MoveStatus::refused;
  }
  // Nobody can stop a writer of the directory from changing it afterwards,
  // but a move the run did not make is never reported as made.
  return same_file(id_of(output), place.temp_id) ? MoveStatus::moved : MoveStatus::overtaken;
}

bool sync_output_directory(const OutputPlace & /*place*/) {
  // A move with MOVEFILE_WRITE_THROUGH is on the disk when it returns.
  return true;
}

}  // namespace travolen
