// The file-system calls on Windows. Files are opened through Win32 handles,
// so no text-mode translation touches their bytes; names are UTF-8 inside
// the run and UTF-16 at the system calls.
// windows.h goes first: the other system headers build on it.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>

#include "platform.h"

namespace travolen {

namespace {

constexpr wchar_t kTempWide[] = L"tv.$$$";

HANDLE handle_of(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

std::intptr_t value_of(HANDLE handle) {
  return reinterpret_cast<std::intptr_t>(handle);
}

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
  return result;
}

std::string utf8(const wchar_t *text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string result(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
  result.pop_back();  // the terminating NUL
  return result;
}

// The directory part of a path: "." for a bare name.
std::wstring directory_of(const std::wstring &path) {
  const std::size_t slash = path.find_last_of(L"/\\");
  if (slash == std::wstring::npos) return L".";
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

std::wstring base_of(const std::wstring &path) {
  const std::size_t slash = path.find_last_of(L"/\\");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// A file's identity: its volume and its index there.
struct FileId {
  DWORD volume = 0;
  DWORD high = 0;
  DWORD low = 0;
  bool known = false;
};

FileId id_of(HANDLE handle) {
  FileId id;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(handle, &info) != 0) {
    id = FileId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow, true};
  }
  return id;
}

// The identity of the file or directory `path` names, not following a link.
FileId id_of(const std::wstring &path) {
  const HANDLE handle = CreateFileW(
      path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return {};
  const FileId id = id_of(handle);
  CloseHandle(handle);
  return id;
}

bool same_file(const FileId &a, const FileId &b) {
  return a.known && b.known && a.volume == b.volume && a.high == b.high && a.low == b.low;
}

// True when `path` names the temporary file, whether or not it exists.
bool names_temp_file(const std::wstring &path) {
  if (_wcsicmp(base_of(path).c_str(), kTempWide) != 0) return false;
  return same_file(id_of(directory_of(path)), id_of(std::wstring(L".")));
}

// Writes all of `size` bytes.
bool write_all(HANDLE handle, const char *data, std::size_t size) {
  while (size > 0) {
    const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD done = 0;
    if (WriteFile(handle, data, chunk, &done, nullptr) == 0) return false;
    data += done;
    size -= done;
  }
  return true;
}

long read_handle(void *context, char *buffer, std::size_t size) {
  const HANDLE handle = handle_of(*static_cast<std::intptr_t *>(context));
  const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  DWORD got = 0;
  if (ReadFile(handle, buffer, chunk, &got, nullptr) == 0) return -1;
  return static_cast<long>(got);
}

bool write_handle(void *context, const char *buffer, std::size_t size) {
  return write_all(handle_of(*static_cast<std::intptr_t *>(context)), buffer, size);
}

// The attributes that go with a file's content, kept when it is replaced.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// One lock a directory, by name: runs in it take turns on "tv.$$$".
HANDLE lock_directory() {
  wchar_t here[MAX_PATH * 4];
  const DWORD size = GetCurrentDirectoryW(MAX_PATH * 4, here);
  if (size == 0 || size >= MAX_PATH * 4) return nullptr;
  CharLowerBuffW(here, size);
  std::uint64_t hash = 14695981039346656037u;  // FNV-1a of the directory's name
  for (DWORD i = 0; i < size; ++i) {
    hash = (hash ^ here[i]) * 1099511628211u;
  }
  wchar_t name[64];
  std::swprintf(name, 64, L"Local\\travolen-tv-%016llx", static_cast<unsigned long long>(hash));
  const HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
  if (mutex != nullptr) WaitForSingleObject(mutex, INFINITE);  // an abandoned one is ours too
  return mutex;
}

// Copies the temporary file into `to`; false on a read or write error.
bool copy_temp(HANDLE to) {
  const HANDLE from = CreateFileW(kTempWide, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (from == INVALID_HANDLE_VALUE) return false;
  static char buffer[kChunkSize];
  bool ok = true;
  for (;;) {
    DWORD got = 0;
    if (ReadFile(from, buffer, sizeof buffer, &got, nullptr) == 0) {
      ok = false;
      break;
    }
    if (got == 0) break;
    if (!write_all(to, buffer, got)) {
      ok = false;
      break;
    }
  }
  CloseHandle(from);
  return ok;
}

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

bool move_over(const std::wstring &from, const std::wstring &to) {
  return MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

// For an output on another volume: copies the temporary file into a new
// file beside the output, then moves that over the output.
ReplaceStatus replace_across(const std::wstring &out) {
  std::wstring beside;
  const HANDLE handle = create_unique(directory_of(out) + L"\\tv.$$$.", beside);
  if (handle == INVALID_HANDLE_VALUE) {
    DeleteFileW(kTempWide);
    return ReplaceStatus::cannot_write;
  }
  const bool copied = copy_temp(handle) && FlushFileBuffers(handle) != 0;
  const bool closed = CloseHandle(handle) != 0;
  DeleteFileW(kTempWide);
  if (!copied || !closed) {
    DeleteFileW(beside.c_str());
    return ReplaceStatus::write_error;
  }
  if (!move_over(beside, out)) {
    DeleteFileW(beside.c_str());
    return ReplaceStatus::cannot_write;
  }
  return ReplaceStatus::ok;
}

}  // namespace

std::vector<std::string> command_arguments(int /*argc*/, char ** /*argv*/) {
  // The console text is the same bytes as on other systems: LF, not CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> words;
  int count = 0;
  wchar_t **given = CommandLineToArgvW(GetCommandLineW(), &count);
  if (given == nullptr) return words;
  for (int i = 1; i < count; ++i) words.push_back(utf8(given[i]));
  LocalFree(given);
  return words;
}

bool open_input(std::string_view in_name, InputFile &input) {
  // A directory opens too, and then fails to read, as on other systems.
  const HANDLE handle = CreateFileW(
      wide(in_name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  input.handle = value_of(handle);
  return handle != INVALID_HANDLE_VALUE;
}

Source input_source(InputFile &input) {
  return Source{read_handle, &input.handle};
}

void close_input(InputFile &input) {
  if (handle_of(input.handle) != INVALID_HANDLE_VALUE) CloseHandle(handle_of(input.handle));
  input.handle = value_of(INVALID_HANDLE_VALUE);
}

bool create_temp(const InputFile &input, std::string_view in_name, std::string_view out_name,
                 TempFile &temp) {
  temp.lock = value_of(lock_directory());

  const std::wstring out = wide(out_name);
  if (names_temp_file(wide(in_name)) || names_temp_file(out)) return false;
  const FileId temp_id = id_of(std::wstring(kTempWide));
  if (same_file(id_of(handle_of(input.handle)), temp_id) || same_file(id_of(out), temp_id)) {
    return false;
  }

  // The file is made under a name of its own, then moved over a stale file
  // or link of the temporary name: a move replaces a link itself, where a
  // delete by name may reach what it points to (as under Wine).
  std::wstring fresh;
  const HANDLE handle = create_unique(L".\\tv.$$$.", fresh);
  if (handle == INVALID_HANDLE_VALUE) return false;
  if (MoveFileExW(fresh.c_str(), kTempWide, MOVEFILE_REPLACE_EXISTING) == 0) {
    CloseHandle(handle);
    DeleteFileW(fresh.c_str());
    return false;
  }
  temp.handle = value_of(handle);
  return true;
}

Sink temp_sink(TempFile &temp) {
  return Sink{write_handle, &temp.handle};
}

bool finish_temp(TempFile &temp, const InputFile & /*input*/, std::string_view out_name,
                 bool /*in_place*/) {
  // In place, the output is the input; the attributes go on after the move.
  const DWORD attributes = GetFileAttributesW(wide(out_name).c_str());
  temp.kept_attributes = attributes == INVALID_FILE_ATTRIBUTES ? 0 : (attributes & kKeptAttributes);
  const HANDLE handle = handle_of(temp.handle);
  temp.handle = value_of(INVALID_HANDLE_VALUE);
  bool ok = FlushFileBuffers(handle) != 0;
  ok = CloseHandle(handle) != 0 && ok;
  return ok;
}

void discard_temp(TempFile &temp) {
  if (handle_of(temp.handle) != INVALID_HANDLE_VALUE) CloseHandle(handle_of(temp.handle));
  temp.handle = value_of(INVALID_HANDLE_VALUE);
  DeleteFileW(kTempWide);
}

ReplaceStatus replace_output(TempFile &temp, std::string_view out_name) {
  const std::wstring out = wide(out_name);
  ReplaceStatus status = ReplaceStatus::ok;
  if (!move_over(kTempWide, out)) {
    if (GetLastError() == ERROR_NOT_SAME_DEVICE) {
      status = replace_across(out);
    } else {
      DeleteFileW(kTempWide);
      status = ReplaceStatus::cannot_write;
    }
  }
  if (status == ReplaceStatus::ok && temp.kept_attributes != 0) {
    SetFileAttributesW(out.c_str(), temp.kept_attributes);
  }
  return status;
}

}  // namespace travolen
