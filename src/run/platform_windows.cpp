// SPDX-License-Identifier: MIT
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
FileId id_of(HANDLE handle) {
  FileId id;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(handle, &info) != 0) {
    id = FileId{info.dwVolumeSerialNumber,
                (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow, true};
  }
  return id;
}

// True when a failed open's error says there is nothing at the name.
bool names_nothing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// True when the open file is a link (a symbolic link or a junction): a
// reparse point that stands for another name. Other reparse points
// (compressed, deduplicated or cloud files) are files with content of
// their own. A tag that cannot be read counts as a link: refused rather
// than followed.
bool is_link(HANDLE handle, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  FILE_ATTRIBUTE_TAG_INFO tag;
  return GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) == 0 ||
         IsReparseTagNameSurrogate(tag.ReparseTag);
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
NameLook look_at(const std::wstring &path) {
  NameLook result;
  const HANDLE handle = CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    if (names_nothing(GetLastError())) result.look = Look::missing;
    return result;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(handle, &info) != 0) {
    result.look = Look::found;
    result.id = FileId{info.dwVolumeSerialNumber,
                       (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow, true};
    result.attributes = info.dwFileAttributes;
    result.link = is_link(handle, info.dwFileAttributes);
    result.disk = GetFileType(handle) == FILE_TYPE_DISK;
  }
  CloseHandle(handle);
  return result;
}

// The identity of the file or directory `path` names, not following a link.
FileId id_of(const std::wstring &path) {
  return look_at(path).id;
}

// A name in the output's directory, as the system calls take it.
std::wstring in_place_dir(const OutputPlace &place, const std::string &name) {
  return wide(place.directory_path) + L"\\" + wide(name);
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

PlaceStatus open_output_place(std::string_view out_path, OutputPlace &place) {
  const std::wstring path = wide(out_path);
  const std::wstring directory = directory_of(path);
  place.directory_path = utf8(directory.c_str());
  place.name = utf8(base_of(path).c_str());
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

namespace {

// The name of the directory's mutex: one a directory, by its full name,
// lower-cased as the file system compares names. Empty when the full name
// cannot be had.
std::wstring lock_name(const OutputPlace &place) {
  wchar_t full[MAX_PATH * 4];
  const DWORD size =
      GetFullPathNameW(wide(place.directory_path).c_str(), MAX_PATH * 4, full, nullptr);
  if (size == 0 || size >= MAX_PATH * 4) return {};
  CharLowerBuffW(full, size);
  DWORD length = size;
  while (length > 1 && (full[length - 1] == L'\\' || full[length - 1] == L'/')) --length;
  std::uint64_t hash = 14695981039346656037u;  // FNV-1a of the directory's name
  for (DWORD i = 0; i < length; ++i) {
    hash = (hash ^ full[i]) * 1099511628211u;
  }
  wchar_t name[64];
  std::swprintf(name, 64, L"Local\\travolen-tv-%016llx", static_cast<unsigned long long>(hash));
  return name;
}

}  // namespace

LockStatus take_directory_lock(OutputPlace &place, bool wait) {
  const std::wstring name = lock_name(place);
  if (name.empty()) return LockStatus::failed;
  const HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  if (mutex == nullptr) return LockStatus::failed;
  DWORD waited = WaitForSingleObject(mutex, wait ? 1000 : 0);
  if (waited == WAIT_TIMEOUT && wait) {
    const std::string where = place.is_current ? std::string("the current directory")
                                               : "the directory " + place.directory_path;
    const std::string waiting = "Waiting for another run in " + where + " to finish.\n";
    std::fwrite(waiting.data(), 1, waiting.size(), stderr);
    waited = WaitForSingleObject(mutex, INFINITE);
  }
  // An abandoned mutex was held by a run that ended without letting it
  // go: it is this run's now.
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
    place.lock = value_of(mutex);
    return LockStatus::taken;
  }
  CloseHandle(mutex);
  return waited == WAIT_TIMEOUT ? LockStatus::busy : LockStatus::failed;
}

bool is_temp_file(const OutputPlace &place, std::string_view path) {
  if (!place.is_current) return false;
  const std::wstring wide_path = wide(path);
  if (_wcsicmp(base_of(wide_path).c_str(), temp_wide().c_str()) == 0 &&
      same_file(id_of(directory_of(wide_path)), id_of(std::wstring(L".")))) {
    return true;
  }
  return same_file(id_of(wide_path), id_of(temp_wide()));
}

bool is_temp_file(const OutputPlace &place, Handle file) {
  return place.is_current && same_file(id_of(handle_of(file)), id_of(temp_wide()));
}

PathKind output_kind(const OutputPlace &place) {
  const DWORD attributes = GetFileAttributesW(in_place_dir(place, place.name).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? PathKind::missing
                                                                          : PathKind::other;
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::other : PathKind::regular;
}

bool rewind_file(Handle file) {
  LARGE_INTEGER start;
  start.QuadPart = 0;
  return GetFileType(handle_of(file)) == FILE_TYPE_DISK &&
         SetFilePointerEx(handle_of(file), start, nullptr, FILE_BEGIN) != 0;
}

FileStamp stamp_of(Handle file) {
  FileStamp stamp;
  // FILE_TYPE_UNKNOWN is also what a failed call returns: only the error
  // tells them apart.
  SetLastError(NO_ERROR);
  const DWORD type = GetFileType(handle_of(file));
  if (type != FILE_TYPE_DISK) {
    // A pipe or a console has no stamp to compare, but was looked at.
    stamp.known = type != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR;
    return stamp;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(handle_of(file), &info) == 0) return stamp;
  stamp.known = true;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return stamp;
  stamp.regular = true;
  stamp.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  stamp.modified =
      static_cast<std::int64_t>((std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                info.ftLastWriteTime.dwLowDateTime);
  stamp.changed = stamp.modified;
  return stamp;
}

void release_output_place(OutputPlace &place) {
  if (place.lock != kNoHandle && !place.borrowed) {
    ReleaseMutex(handle_of(place.lock));
    CloseHandle(handle_of(place.lock));
  }
  place.lock = kNoHandle;
}

FileId directory_id(const OutputPlace &place) {
  return id_of(wide(place.directory_path));
}

PathKind kind_of_path(std::string_view path, FileId &id) {
  const std::wstring name = wide(path);
  id = id_of(name);
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? PathKind::missing
                                                                          : PathKind::other;
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::other : PathKind::regular;
}

bool is_writable_directory(std::string_view path) {
  const DWORD attributes = GetFileAttributesW(wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_READONLY) == 0;
}

bool open_input(std::string_view path, Handle &file) {
  // A directory opens too, and then fails to read, as on other systems.
  const HANDLE handle = CreateFileW(
      wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  file = value_of(handle);
  return handle != INVALID_HANDLE_VALUE;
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

WriteWatch watch_for_writes(Handle /*file*/, const FileStamp & /*before*/) {
  // Windows watches directories by name, not one open file: the stamps
  // taken before and after the conversion tell a changed input.
  return WriteWatch{};
}

WatchResult writes_seen(const WriteWatch & /*watch*/) {
  return WatchResult::none;
}

void end_watch(WriteWatch &watch) {
  watch = WriteWatch{};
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
    place.temp_name = utf8(base_of(fresh).c_str());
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

void keep_ending_signals_off_this_thread() {
  // The run has one thread here.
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

bool read_kept(OutputPlace &place, KeptMetadata &kept) {
  kept = KeptMetadata{};
  place.kept_id = FileId{};
  const NameLook output = look_at(in_place_dir(place, place.name));
  // A new output; in place, the input has gone.
  if (output.look == Look::missing) return !place.read_id.known;
  if (output.look != Look::found || (output.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      (place.read_id.known && !same_file(output.id, place.read_id))) {
    return false;
  }
  // A link is replaced itself, and keeps nothing of where it leads; it is
  // noted all the same, so that the move finds it still there.
  place.kept_id = output.id;
  kept.replaces = !output.link;
  kept.attributes = kept.replaces ? (output.attributes & kKeptAttributes) : 0;
  return true;
}

bool keep_before_move(Handle /*file*/, const KeptMetadata & /*kept*/) {
  // Attributes go on after the move: a hidden or system file cannot be
  // replaced by a move.
  return true;
}

void keep_after_move(const OutputPlace &place, const KeptMetadata &kept) {
  if (kept.attributes != 0) {
    SetFileAttributesW(in_place_dir(place, place.name).c_str(), kept.attributes);
  }
}

}  // namespace travolen
