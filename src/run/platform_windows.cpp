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

// The temporary file's name, as the system calls take it.
std::wstring temp_wide() {
  return wide(kTempName);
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
  if (_wcsicmp(base_of(path).c_str(), temp_wide().c_str()) != 0) return false;
  return same_file(id_of(directory_of(path)), id_of(std::wstring(L".")));
}

// The attributes that go with a file's content, kept when it is replaced.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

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

std::vector<std::string> start_run(int /*argc*/, char ** /*argv*/) {
  // The console text is the same bytes as on other systems: LF, not CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::vector<std::string> words;
  int count = 0;
  wchar_t **given = CommandLineToArgvW(GetCommandLineW(), &count);
  if (given == nullptr) return words;
  for (int i = 1; i < count; ++i) words.push_back(utf8(given[i]));
  LocalFree(given);
  return words;
}

bool take_turn() {
  // One lock a directory, by name, held until the process ends.
  wchar_t here[MAX_PATH * 4];
  const DWORD size = GetCurrentDirectoryW(MAX_PATH * 4, here);
  if (size == 0 || size >= MAX_PATH * 4) return false;
  CharLowerBuffW(here, size);
  std::uint64_t hash = 14695981039346656037u;  // FNV-1a of the directory's name
  for (DWORD i = 0; i < size; ++i) {
    hash = (hash ^ here[i]) * 1099511628211u;
  }
  wchar_t name[64];
  std::swprintf(name, 64, L"Local\\travolen-tv-%016llx", static_cast<unsigned long long>(hash));
  const HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
  if (mutex == nullptr) return false;
  const DWORD waited = WaitForSingleObject(mutex, INFINITE);
  return waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;  // an abandoned one is ours too
}

bool is_temp_file(std::string_view path) {
  const std::wstring wide_path = wide(path);
  return names_temp_file(wide_path) || same_file(id_of(wide_path), id_of(temp_wide()));
}

bool is_temp_file(Handle file) {
  return same_file(id_of(handle_of(file)), id_of(temp_wide()));
}

PathKind kind_of(std::string_view path) {
  const DWORD attributes = GetFileAttributesW(wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? PathKind::missing
                                                                          : PathKind::other;
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::other : PathKind::regular;
}

bool open_input(std::string_view path, Handle &file) {
  // A directory opens too, and then fails to read, as on other systems.
  const HANDLE handle = CreateFileW(
      wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  file = value_of(handle);
  return handle != INVALID_HANDLE_VALUE;
}

bool create_temp(Handle &file) {
  // The file is made under a name of its own, then moved over a stale file
  // or link of the temporary name: a move replaces a link itself, where a
  // delete by name may reach what it points to (as under Wine).
  std::wstring fresh;
  const HANDLE handle = create_unique(L".\\" + temp_wide() + L".", fresh);
  if (handle == INVALID_HANDLE_VALUE) return false;
  if (MoveFileExW(fresh.c_str(), temp_wide().c_str(), MOVEFILE_REPLACE_EXISTING) == 0) {
    CloseHandle(handle);
    DeleteFileW(fresh.c_str());
    return false;
  }
  file = value_of(handle);
  return true;
}

bool create_beside(std::string_view path, Handle &file, std::string &name) {
  std::wstring wide_name;
  const HANDLE handle =
      create_unique(directory_of(wide(path)) + L"\\" + temp_wide() + L".", wide_name);
  if (handle == INVALID_HANDLE_VALUE) return false;
  file = value_of(handle);
  name = utf8(wide_name.c_str());
  return true;
}

void keep_ending_signals_off_this_thread() {
  // The run has one thread here.
}

void forget_created(const std::string & /*name*/) {
  // Nothing is noted: a console event ends the run without a handler.
}

bool open_for_reading(const std::string &name, Handle &file) {
  const HANDLE handle = CreateFileW(wide(name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  file = value_of(handle);
  return handle != INVALID_HANDLE_VALUE;
}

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

void remove_file(const std::string &name) {
  DeleteFileW(wide(name).c_str());
}

MoveResult move_over(const std::string &from, const std::string &to) {
  if (MoveFileExW(wide(from).c_str(), wide(to).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) {
    return MoveResult::moved;
  }
  return GetLastError() == ERROR_NOT_SAME_DEVICE ? MoveResult::other_device : MoveResult::failed;
}

void sync_directory_of(const std::string & /*path*/) {
  // A move with MOVEFILE_WRITE_THROUGH is on the disk when it returns.
}

bool read_kept(Handle /*input*/, std::string_view out_name, bool /*in_place*/, KeptMetadata &kept) {
  // In place, the output is the input.
  const DWORD attributes = GetFileAttributesW(wide(out_name).c_str());
  kept = KeptMetadata{};
  kept.replaces = attributes != INVALID_FILE_ATTRIBUTES;
  kept.attributes = kept.replaces ? (attributes & kKeptAttributes) : 0;
  return true;
}

bool keep_before_move(Handle /*file*/, const KeptMetadata & /*kept*/) {
  // Attributes go on after the move: a hidden or system file cannot be
  // replaced by a move.
  return true;
}

void keep_after_move(const std::string &out, const KeptMetadata &kept) {
  if (kept.attributes != 0) SetFileAttributesW(wide(out).c_str(), kept.attributes);
}

}  // namespace travolen
