// SPDX-License-Identifier: MIT
// The output directory's lock on Windows: a named mutex, one a directory.
#include "windows_shared.h"

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>

namespace travolen {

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

}  // namespace travolen
