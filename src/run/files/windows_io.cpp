// SPDX-License-Identifier: MIT
// Plain file calls on Windows: the input opened through a Win32 handle, so
// that no text-mode translation touches its bytes; reads, writes, syncs
// and closes.
#include "windows_shared.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace travolen {

bool open_input(std::string_view path, Handle &file) {
  // A directory opens too, and then fails to read, as on other systems.
  const HANDLE handle = CreateFileW(
      wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  file = value_of(handle);
  return handle != INVALID_HANDLE_VALUE;
}

void clear_system_error() {
  SetLastError(0);
}

int last_system_error() {
  return static_cast<int>(GetLastError());
}

std::string system_reason(int code) {
  if (code == 0) return std::string();
  char words[256];
  const DWORD size =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     static_cast<DWORD>(code), 0, words, sizeof words, nullptr);
  std::string reason(words, size);
  // The system ends its words with a full stop and a line end.
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                             reason.back() == '.' || reason.back() == ' ')) {
    reason.pop_back();
  }
  return reason;
}

bool says_missing(int code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

bool write_lost_its_reader() {
  // A write to a pipe fails when nothing reads it any more, whatever error
  // the C library makes of that.
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  return errno == EPIPE || (output != nullptr && output != INVALID_HANDLE_VALUE &&
                            GetFileType(output) == FILE_TYPE_PIPE);
}

bool standard_output_is(std::string_view path) {
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE ||
      GetFileType(output) != FILE_TYPE_DISK) {
    return false;
  }
  return same_file(id_of(output), id_of(wide(path)));
}

bool open_standard_stream(StandardStream stream, Handle &file) {
  const HANDLE standard =
      GetStdHandle(stream == StandardStream::input ? STD_INPUT_HANDLE : STD_OUTPUT_HANDLE);
  HANDLE own = INVALID_HANDLE_VALUE;
  if (standard == nullptr || standard == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), standard, GetCurrentProcess(), &own, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return false;
  }
  file = value_of(own);
  return true;
}

bool open_input_in_place(OutputPlace &place, Handle &file) {
  // The name is looked at first, not following a link there, so that a
  // link is refused rather than read through. The file is then opened the
  // ordinary way, as a compressed or cloud file's content comes through
  // its filter only, and must be the file looked at.
  const std::wstring path = in_place_dir(place, place.name);
  const NameLook named = look_at(path);
  if (named.look != Look::found || named.link || !named.disk ||
      (named.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return false;
  }
  const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const FileId id = id_of(handle);
  if (GetFileType(handle) != FILE_TYPE_DISK || !same_file(id, named.id)) {
    CloseHandle(handle);
    return false;
  }
  place.read_id = id;
  file = value_of(handle);
  return true;
}

bool names_file(const OutputPlace &place, Handle file) {
  return same_file(id_of(in_place_dir(place, place.name)), id_of(handle_of(file)));
}

bool names_input(const OutputPlace &place) {
  return same_file(id_of(in_place_dir(place, place.name)), place.read_id);
}

Handle hold_file(Handle /*file*/) {
  // A file's identity here carries a sequence number of its own: it never
  // passes to a new file.
  return kNoHandle;
}

void let_go(Handle /*hold*/) {}

long read_some(Handle file, char *buffer, std::size_t size) {
  const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  DWORD got = 0;
  if (ReadFile(handle_of(file), buffer, chunk, &got, nullptr) == 0) return -1;
  return static_cast<long>(got);
}

bool write_all(Handle file, const char *data, std::size_t size) {
  while (size > 0) {
    const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD done = 0;
    if (WriteFile(handle_of(file), data, chunk, &done, nullptr) == 0) return false;
    data += done;
    size -= done;
  }
  return true;
}

void start_writeback(Handle /*file*/, std::uint64_t /*offset*/, std::size_t /*size*/) {
  // The system writes back on its own; FlushFileBuffers waits for it.
}

bool sync_file(Handle file) {
  return FlushFileBuffers(handle_of(file)) != 0;
}

bool close_file(Handle file) {
  return CloseHandle(handle_of(file)) != 0;
}

bool standard_output_gone() {
  // A pipe on Windows tells of a gone reader only when written to; the
  // table's writes find it.
  return false;
}

}  // namespace travolen
