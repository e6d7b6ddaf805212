// SPDX-License-Identifier: MIT
// The output directory's lock on POSIX systems, and who holds it: a lock
// makes a run wait only where its holder may write the directory, as the
// directory's mode or ACL and the holder's credentials tell.
#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "posix_shared.h"

namespace travolen {

namespace {

// Who a process is, as the system checks its rights to a file.
struct Credentials {
  long uid = -1;
  long gid = -1;
  std::vector<long> groups;
};

// The file-system user and group of process `pid`, and its groups; false
// when they cannot be read (it has ended, or /proc is not there).
bool credentials_of(long pid, Credentials &who) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  std::FILE *status = std::fopen(path.c_str(), "re");
  if (status == nullptr) return false;
  char line[4096];
  long real = 0, effective = 0, saved = 0, fs = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "Uid: %ld %ld %ld %ld", &real, &effective, &saved, &fs) == 4)
      who.uid = fs;
    if (std::sscanf(line, "Gid: %ld %ld %ld %ld", &real, &effective, &saved, &fs) == 4)
      who.gid = fs;
    if (std::strncmp(line, "Groups:", 7) != 0) continue;
    const char *at = line + 7;
    char *end = nullptr;
    for (long group = std::strtol(at, &end, 10); end != at; group = std::strtol(at, &end, 10)) {
      who.groups.push_back(group);
      at = end;
    }
  }
  std::fclose(status);
  return who.uid >= 0 && who.gid >= 0;
}

// Whether `who` is in the group `group`.
bool in_group(const Credentials &who, long group) {
  return who.gid == group ||
         std::find(who.groups.begin(), who.groups.end(), group) != who.groups.end();
}

// True when `who` may make files in the directory: write and search
// rights, as its mode or its access ACL gives them, or root.
bool may_write(int fd, const struct stat &directory, const Credentials &who) {
  constexpr unsigned kNeeded = 03;  // write and search
  if (who.uid == 0) return true;
  if (who.uid == static_cast<long>(directory.st_uid)) return ((directory.st_mode >> 6) & 03) == 03;
  AclBytes acl;
  if (!read_acl(fd, "system.posix_acl_access", acl) || acl.size < 4) {
    // One that cannot be read whole: a writer, for all it says.
    if (errno == ERANGE || errno == ENOMEM) return true;
    const unsigned bits = in_group(who, static_cast<long>(directory.st_gid))
                              ? (directory.st_mode >> 3) & 07
                              : directory.st_mode & 07;
    return (bits & kNeeded) == kNeeded;
  }
  unsigned mask = 07, other = 0;
  each_acl_entry(acl, [&](unsigned tag, unsigned perm, std::uint32_t) {
    if (tag == kAclMask) mask = perm;
    if (tag == kAclOther) other = perm;
  });
  bool user = false, granted = false, grouped = false;
  each_acl_entry(acl, [&](unsigned tag, unsigned perm, std::uint32_t id) {
    if (user) return;  // a named user's entry decides alone
    const bool allows = (perm & mask & kNeeded) == kNeeded;
    if (tag == kAclUser && static_cast<long>(id) == who.uid) {
      user = true;
      granted = allows;
      return;
    }
    const bool member =
        (tag == kAclGroupObj && in_group(who, static_cast<long>(directory.st_gid))) ||
        (tag == kAclGroup && in_group(who, static_cast<long>(id)));
    granted = granted || (member && allows);
    grouped = grouped || member;
  });
  if (user || granted) return granted;
  return !grouped && (other & kNeeded) == kNeeded;
}

// True when process `pid` has the directory open: the process a lock's
// entry names took the lock, but may since have ended and its number gone
// to another, while the lock stays with whoever was handed it.
bool has_open(long pid, const struct stat &directory) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR *fds = opendir(path.c_str());
  if (fds == nullptr) return false;
  bool found = false;
  for (struct dirent *entry = readdir(fds); entry != nullptr && !found; entry = readdir(fds)) {
    struct stat file;
    found = entry->d_name[0] != '.' && fstatat(dirfd(fds), entry->d_name, &file, 0) == 0 &&
            file.st_dev == directory.st_dev && file.st_ino == directory.st_ino;
  }
  closedir(fds);
  return found;
}

// Who holds locks on a directory: no one to be seen, someone who may
// write it, or only others.
enum class Holders { none, writer, others };

// Who holds locks on the directory, from the system's table of locks.
// Anyone who can read a directory can lock it, but only a lock of someone
// who may change it guards what the run does there. A holder that cannot
// be told is no writer; where the table cannot be read, every holder is.
// The table names a file by the device of its file system, which some
// (btrfs) show otherwise than a look at the file: where no entry has the
// directory's device, its inode number alone tells.
Holders holders_of(int directory) {
  struct stat status;
  if (fstat(directory, &status) != 0) return Holders::writer;
  char device[64];
  std::snprintf(device, sizeof device, "%02x:%02x", major(status.st_dev), minor(status.st_dev));
  std::FILE *locks = std::fopen("/proc/locks", "re");
  if (locks == nullptr) return Holders::writer;
  std::vector<std::pair<long, bool>> holders;  // each holder's number, and whether by its device
  char line[512];
  while (std::fgets(line, sizeof line, locks) != nullptr) {
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's has
    // "->" after the number, and so fails to match.
    char kind[16], mode[16], access[16], where[64];
    long pid = 0;
    unsigned long long inode = 0;
    if (std::sscanf(line, "%*d: %15s %15s %15s %ld %63[^:]:%*[^:]:%llu", kind, mode, access, &pid,
                    where, &inode) != 6 ||
        std::strcmp(kind, "FLOCK") != 0 || inode != status.st_ino) {
      continue;
    }
    const std::string_view shown(line);
    holders.emplace_back(pid,
                         shown.find(std::string(" ") + device + ":") != std::string_view::npos);
  }
  std::fclose(locks);
  const bool by_device =
      std::any_of(holders.begin(), holders.end(), [](const auto &holder) { return holder.second; });
  Holders seen = Holders::none;
  for (const auto &[pid, same_device] : holders) {
    if (by_device && !same_device) continue;
    Credentials who;
    const bool writer =
        credentials_of(pid, who) && may_write(directory, status, who) && has_open(pid, status);
    if (writer) return Holders::writer;
    seen = Holders::others;
  }
  return seen;
}

// Tries the lock on `fd` until it is had or a writer of the directory is
// seen to hold it: taken, unlocked (held by others alone), busy, or failed.
LockStatus try_lock(int fd) {
  constexpr int kLooks = 100;
  for (int looks = 0; looks < kLooks; ++looks) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return LockStatus::taken;
    if (errno != EWOULDBLOCK && errno != EINTR) return LockStatus::failed;
    switch (holders_of(fd)) {
      case Holders::none:
        continue;  // let go since the try: try again
      case Holders::writer:
        return LockStatus::busy;
      case Holders::others:
        // The run goes on unlocked: the checks before and after its move
        // keep it from moving its file over another run's.
        return LockStatus::unlocked;
    }
  }
  // Held, but by no one to be seen: no one shown to be a writer.
  return LockStatus::unlocked;
}

}  // namespace

LockStatus take_directory_lock(OutputPlace &place, bool wait) {
  // A lock on the directory itself, held until the place is let go.
  const int fd = fd_of(place.directory);
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return LockStatus::taken;
  if (errno != EWOULDBLOCK && errno != EINTR) return LockStatus::failed;
  if (!wait) return LockStatus::busy;
  // A fiftieth of a second at a time for a second, then a tenth: a
  // sleep in flock itself would wait for readers' locks too.
  for (int tries = 0;; ++tries) {
    const LockStatus status = try_lock(fd);
    if (status != LockStatus::busy) return status;
    if (tries == 50) {
      const std::string where = place.is_current ? std::string("the current directory")
                                                 : "the directory " + place.directory_path;
      const std::string waiting = "Waiting for another run in " + where + " to finish.\n";
      std::fwrite(waiting.data(), 1, waiting.size(), stderr);
    }
    const struct timespec pause = {0, (tries < 50 ? 20L : 100L) * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace travolen
