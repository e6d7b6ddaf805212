// SPDX-License-Identifier: MIT
// Telling a changed input on POSIX systems: a file's stamp (its size and
// change times), and, for a file changed within the clock's grain, a
// watch for its writes (inotify, on Linux).
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/inotify.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "posix_shared.h"

namespace travolen {

namespace {

// Nanoseconds in a second: the unit of a stamp's times.
constexpr std::int64_t kBillion = 1000L * 1000 * 1000;

// True when the file changed so lately that a write now might not change
// its change time: within a few seconds, more than the coarsest clock of
// a file system (two seconds) and a tick of the system's clock. A later
// write always moves an older change time on, so only such a file needs
// a watch, whose making and ending cost a run of a small file about as
// much as all else it does.
bool changed_lately(const FileStamp &stamp) {
  constexpr std::int64_t kGrain = 3 * kBillion;
  struct timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return true;
  return stamp.changed > now.tv_sec * kBillion + now.tv_nsec - kGrain;
}

}  // namespace

FileStamp stamp_of(Handle file) {
  struct stat status;
  FileStamp stamp;
  if (fstat(fd_of(file), &status) != 0) return stamp;
  stamp.known = true;
  if (!S_ISREG(status.st_mode)) return stamp;
  stamp.regular = true;
  stamp.size = static_cast<std::uint64_t>(status.st_size);
  stamp.modified = status.st_mtim.tv_sec * kBillion + status.st_mtim.tv_nsec;
  stamp.changed = status.st_ctim.tv_sec * kBillion + status.st_ctim.tv_nsec;
  return stamp;
}

#if defined(__linux__)
namespace {

// The watches of the process, all in one inotify instance: ending an
// instance waits for the kernel's grace period, which a run of many files
// then pays once, at its end, rather than for each file. Its events are
// read by whichever run asks, and kept for the watch they belong to.
struct Watches {
  std::mutex lock;
  int fd = -1;
  std::vector<int> written;     // watches that saw a write, until they end
  std::uint64_t overflows = 0;  // times the queue lost events, and so count
};

// The process's one set of watches.
Watches &watches() {
  static Watches all;
  return all;
}

// Reads every waiting event into `all`; false when the read fails.
bool drain_events(Watches &all) {
  alignas(struct inotify_event) char events[4096];
  for (;;) {
    const ssize_t got = read(all.fd, events, sizeof events);
    if (got < 0) return errno == EAGAIN;
    if (got == 0) return true;
    for (ssize_t at = 0; at < got;) {
      struct inotify_event event;
      std::memcpy(&event, events + at, sizeof event);
      at += static_cast<ssize_t>(sizeof event + event.len);
      if ((event.mask & IN_Q_OVERFLOW) != 0) ++all.overflows;
      if ((event.mask & IN_MODIFY) == 0) continue;  // a watch's own end, say
      if (std::find(all.written.begin(), all.written.end(), event.wd) == all.written.end()) {
        all.written.push_back(event.wd);
      }
    }
  }
}

// Sets a watch on `file` in the process's inotify instance; -1 when it
// cannot be had.
int add_watch(Watches &all, Handle file) {
  if (all.fd < 0) all.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (all.fd < 0) return -1;
  // Through the descriptor, so that the watch is on the file the run
  // reads, whatever its name names by now.
  const std::string path = "/proc/self/fd/" + std::to_string(fd_of(file));
  return inotify_add_watch(all.fd, path.c_str(), IN_MODIFY);
}

// Waits, for a few seconds at most, until the file last changed longer ago
// than the coarsest clock's grain: a write after that moves its change
// time on. For where no watch can be had.
void wait_out_the_grain(const FileStamp &stamp) {
  const struct timespec pause = {0, 100L * 1000 * 1000};
  for (int i = 0; i < 40 && changed_lately(stamp); ++i) nanosleep(&pause, nullptr);
}

}  // namespace
#endif

WriteWatch watch_for_writes(Handle file, const FileStamp &before) {
  WriteWatch watch;
#if defined(__linux__)
  if (!changed_lately(before)) return watch;
  Watches &all = watches();
  int wd = -1;
  std::uint64_t overflows = 0;
  {
    const std::lock_guard<std::mutex> held(all.lock);
    wd = add_watch(all, file);
    overflows = all.overflows;
  }
  if (wd < 0) {
    wait_out_the_grain(before);
    return watch;
  }
  watch.watch = wd;
  watch.overflows = overflows;
  watch.known = true;
#else
  (void)file, (void)before;
#endif
  return watch;
}

WatchResult writes_seen(const WriteWatch &watch) {
  if (!watch.known) return WatchResult::none;
  WatchResult result = WatchResult::none;
#if defined(__linux__)
  Watches &all = watches();
  const std::lock_guard<std::mutex> held(all.lock);
  if (!drain_events(all)) result = WatchResult::unknown;
  const int wd = static_cast<int>(watch.watch);
  if (std::find(all.written.begin(), all.written.end(), wd) != all.written.end()) {
    result = WatchResult::written;
  }
  // Events lost while it watched may have been its own.
  if (all.overflows != watch.overflows) result = WatchResult::written;
#endif
  return result;
}

void end_watch(WriteWatch &watch) {
#if defined(__linux__)
  if (watch.known) {
    Watches &all = watches();
    const std::lock_guard<std::mutex> held(all.lock);
    drain_events(all);  // its own events, which would else stay behind it
    const int wd = static_cast<int>(watch.watch);
    all.written.erase(std::remove(all.written.begin(), all.written.end(), wd), all.written.end());
    inotify_rm_watch(all.fd, wd);
  }
#endif
  watch = WriteWatch{};
}

}  // namespace travolen
