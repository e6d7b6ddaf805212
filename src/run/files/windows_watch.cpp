// SPDX-License-Identifier: MIT
// Telling a changed input on Windows: a file's stamp, its size and last
// write time, taken before and after the conversion; no watch is kept.
#include "windows_shared.h"

#include <cstdint>

namespace travolen {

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

}  // namespace travolen
