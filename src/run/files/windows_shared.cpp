// SPDX-License-Identifier: MIT
#include "windows_shared.h"

namespace travolen {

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

std::wstring temp_wide() {
  return wide(kTempName);
}

std::wstring in_place_dir(const OutputPlace &place, const std::string &name) {
  return wide(place.directory_path) + L"\\" + wide(name);
}

FileId id_of(HANDLE handle) {
  FileId id;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(handle, &info) != 0) {
    id = FileId{info.dwVolumeSerialNumber,
                (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow, true};
  }
  return id;
}

namespace {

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

}  // namespace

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

FileId id_of(const std::wstring &path) {
  return look_at(path).id;
}

}  // namespace travolen
