// SPDX-License-Identifier: MIT
// The system calls of the run on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#if defined(__linux__)
#include <sys/inotify.h>
#endif
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform.h"

namespace travolen {

namespace {

int fd_of(Handle file) {
  return static_cast<int>(file);
}

// The directory part of a path: "." for a bare name.
std::string directory_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string_view base_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

FileId id_of(const struct stat &file) {
  return FileId{static_cast<std::uint64_t>(file.st_dev), static_cast<std::uint64_t>(file.st_ino),
                true};
}

// The identity of what `name` names in `directory`, not following a link.
FileId id_at(int directory, const char *name) {
  struct stat file;
  return fstatat(directory, name, &file, AT_SYMLINK_NOFOLLOW) == 0 ? id_of(file) : FileId{};
}

FileId id_of_open(int fd) {
  struct stat file;
  return fstat(fd, &file) == 0 ? id_of(file) : FileId{};
}

// What a signal that ends the run removes: the temporary files and the
// lock files the run holds, while it has not yet put them in place or
// removed them, by their names in their directories. A slot is free,
// claimed by a thread that is creating its file, or noted: its fields are
// set. Lock-free atomics, which a signal handler may read, and which other
// threads' writes reach.
enum : int { kFree, kCreating, kNoted };
struct CreatedFile {
  int directory;
  char name[64];
  dev_t device;
  ino_t inode;
  std::atomic<int> state;
};
static_assert(std::atomic<int>::is_always_lock_free);
// Two for each run a process may have at once (its temporary file and its
// lock): a run of many files has one a worker.
constexpr int kMostCreated = 32;
CreatedFile created[kMostCreated];
std::mutex created_slots;    // taken to claim a slot; the handler never takes it
std::atomic<int> ending{0};  // a signal is ending the run: no file is to be created

// The signals whose default action ends the process and that come from
// outside the run: blocked while a file is created and noted, and kept off
// every thread but the main one. SIGPIPE and SIGXFSZ are ignored instead.
constexpr int kEndingSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT,   SIGUSR1, SIGUSR2, SIGALRM,
    SIGTERM,   SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,
#if defined(SIGPWR)
    SIGPWR,
#endif
#if defined(SIGSTKFLT)
    SIGSTKFLT,
#endif
};
// Those a fault of the process raises, which must never be blocked; sent
// by another process they end the run as any other.
constexpr int kFaultSignals[] = {SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGSYS};

// The ending signals that may be blocked, real-time ones included.
sigset_t blockable_ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kEndingSignals) sigaddset(&set, signal);
#if defined(SIGRTMIN)
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&set, signal);
#endif
  return set;
}

mode_t process_umask();

// Blocks the ending signals for the life of the value.
struct SignalsBlocked {
  sigset_t old;
  SignalsBlocked() {
    const sigset_t ending = blockable_ending_signals();
    sigprocmask(SIG_BLOCK, &ending, &old);
  }
  ~SignalsBlocked() { sigprocmask(SIG_SETMASK, &old, nullptr); }
  SignalsBlocked(const SignalsBlocked &) = delete;
  SignalsBlocked &operator=(const SignalsBlocked &) = delete;
};

// Removes what the run created, then lets the signal end the process as it
// would have (the handler is reset, and the signal is delivered again when
// the handler returns).
void remove_created_and_end(int signal) {
  ending.store(1);
  struct stat file;
  for (const CreatedFile &one : created) {
    // Another thread creating its file goes on meanwhile: wait for it to
    // be noted (or given up), for a second at the most.
    const struct timespec pause = {0, 1000L * 1000};
    for (int i = 0; i < 1000 && one.state.load() == kCreating; ++i) nanosleep(&pause, nullptr);
    if (one.state.load() == kNoted &&
        fstatat(one.directory, one.name, &file, AT_SYMLINK_NOFOLLOW) == 0 &&
        file.st_dev == one.device && file.st_ino == one.inode) {
      unlinkat(one.directory, one.name, 0);
    }
  }
  raise(signal);
}

// Claims a slot for a file about to be created, before it is: a signal's
// handler then waits for the file to be noted. False when a signal is
// ending the run; without a free slot the file goes unnoted.
bool claim_created(int &slot) {
  const std::lock_guard<std::mutex> lock(created_slots);
  for (int i = 0; i < kMostCreated; ++i) {
    if (created[i].state.load() != kFree) continue;
    created[i].state.store(kCreating);
    slot = i;
    break;
  }
  if (ending.load() == 0) return true;
  if (slot >= 0) created[slot].state.store(kFree);
  slot = -1;
  return false;
}

// Notes the created file `name` in `directory` in its claimed slot.
void note_created(int &slot, int directory, const std::string &name, const struct stat &file) {
  if (slot < 0) return;
  CreatedFile &one = created[slot];
  if (name.size() >= sizeof one.name) {
    one.state.store(kFree);
    slot = -1;
    return;
  }
  one.directory = directory;
  std::memcpy(one.name, name.c_str(), name.size() + 1);
  one.device = file.st_dev;
  one.inode = file.st_ino;
  one.state.store(kNoted);  // all of it before the handler sees it
}

// The file no longer needs removing if a signal ends the run. One atomic
// store: no signal need be blocked.
void forget_created(int &slot) {
  if (slot >= 0) created[slot].state.store(kFree);
  slot = -1;
}

// Installs the handler for every signal that would end the run.
void install_signal_handlers() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = remove_created_and_end;
  action.sa_flags = SA_RESETHAND;
  action.sa_mask = blockable_ending_signals();
  const auto handle = [&](int signal) {
    struct sigaction old;
    // A signal ignored by whoever started the run stays ignored.
    if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
    sigaction(signal, &action, nullptr);
  };
  for (int signal : kEndingSignals) handle(signal);
  for (int signal : kFaultSignals) handle(signal);
#if defined(SIGRTMIN)
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) handle(signal);
#endif
}

// Copies every extended attribute of the file (by descriptor, or else by
// path) into `kept`. A file system without them has none.
bool read_extended(int fd, const char *path, KeptMetadata &kept) {
  const auto list = [&](char *names, std::size_t size) {
    return fd >= 0 ? flistxattr(fd, names, size) : listxattr(path, names, size);
  };
  const auto get = [&](const char *name, void *value, std::size_t size) {
    return fd >= 0 ? fgetxattr(fd, name, value, size) : getxattr(path, name, value, size);
  };
  for (int attempt = 0; attempt < 8; ++attempt) {  // the list may change under us
    const ssize_t size = list(nullptr, 0);
    if (size < 0) return errno == ENOTSUP || errno == EOPNOTSUPP;
    if (size == 0) return true;  // none
    std::string names(static_cast<std::size_t>(size), '\0');
    const ssize_t got = list(names.data(), names.size());
    if (got < 0 && errno == ERANGE) continue;
    if (got < 0) return false;
    names.resize(static_cast<std::size_t>(got));
    kept.extended.clear();
    bool changed = false;
    for (std::size_t at = 0; at < names.size() && !changed;) {
      const std::string name(names.c_str() + at);
      at += name.size() + 1;
      const ssize_t value_size = get(name.c_str(), nullptr, 0);
      if (value_size < 0) {
        if (errno == ENODATA) continue;  // gone since the list was read
        return false;
      }
      std::string value(static_cast<std::size_t>(value_size), '\0');
      const ssize_t value_got = get(name.c_str(), value.data(), value.size());
      if (value_got < 0) {
        changed = errno == ERANGE;
        if (!changed && errno != ENODATA) return false;
        continue;
      }
      value.resize(static_cast<std::size_t>(value_got));
      kept.extended.emplace_back(name, value);
    }
    if (!changed) return true;
  }
  return false;
}

// Makes a read or write call again for as long as a signal interrupts it.
template <typename Call>
ssize_t unless_interrupted(Call call) {
  for (;;) {
    const ssize_t done = call();
    if (done >= 0 || errno != EINTR) return done;
  }
}

// Writes all `size` bytes through `write_some(data, size, written)`, which
// writes some of what is left, `written` bytes in.
template <typename WriteSome>
bool write_fully(const char *data, std::size_t size, WriteSome write_some) {
  for (std::size_t written = 0; written < size;) {
    const ssize_t done =
        unless_interrupted([&] { return write_some(data + written, size - written, written); });
    if (done < 0) return false;
    written += static_cast<std::size_t>(done);
  }
  return true;
}

}  // namespace

std::vector<std::string> start_run(int argc, char **argv) {
  // The console is written as the run goes; a reader that has gone away
  // makes a write fail, and changes nothing else.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::signal(SIGPIPE, SIG_IGN);
  // A file-size limit makes the write fail, which the run reports.
  std::signal(SIGXFSZ, SIG_IGN);
  install_signal_handlers();
  process_umask();
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

namespace {

// Whether the current directory is the one `directory` holds.
bool is_current_directory(int directory) {
  struct stat here;
  return stat(".", &here) == 0 && same_file(id_of_open(directory), id_of(here));
}

// The system's rule for links in shared directories: in a sticky
// directory that anyone may write, a link is followed only by its owner or
// the directory's.
bool may_follow(int directory, const struct stat &link) {
  struct stat shared;
  if (fstat(directory, &shared) != 0) return false;
  const bool sticky = (shared.st_mode & S_ISVTX) != 0 && (shared.st_mode & S_IWOTH) != 0;
  return !sticky || link.st_uid == geteuid() || link.st_uid == shared.st_uid;
}

// What the link `name` in `directory` holds; false when it cannot be read
// or holds nothing.
bool read_link(int directory, const std::string &name, std::string &target) {
  char text[4096];
  const ssize_t size = readlinkat(directory, name.c_str(), text, sizeof text);
  if (size <= 0 || static_cast<std::size_t>(size) >= sizeof text) return false;
  target.assign(text, static_cast<std::size_t>(size));
  return true;
}

// `path` as seen from `directory_path`, which it is relative to unless it
// is absolute.
std::string joined(const std::string &directory_path, const std::string &path) {
  if (path.front() == '/' || directory_path == ".") return path;
  return directory_path + (directory_path.back() == '/' ? "" : "/") + path;
}

// As many links as the system follows in one path.
constexpr int kMostLinks = 40;

// Puts the names of `path` on `names`, the first last, so that the next
// to walk is at the back.
void push_names(std::string_view path, std::vector<std::string> &names) {
  std::vector<std::string> in_order;
  for (std::size_t at = 0; at < path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view name = path.substr(at, end - at);
    if (!name.empty() && name != ".") in_order.emplace_back(name);
    at = end + 1;
  }
  names.insert(names.end(), in_order.rbegin(), in_order.rend());
}

// Opens the directory `path` names, from `start` (a directory, or
// AT_FDCWD), a name at a time: the links on the way are followed here,
// each under the rule for links in shared directories, whatever the
// system's own setting for them, and every directory is opened without
// following a link, so none is followed unchecked. `links` counts those
// followed. -1 with errno set when it cannot be: ELOOP for a link that
// may not be followed, or too many.
int open_directory(int start, std::string_view path, int &links) {
  int directory =
      openat(start, path.front() == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::vector<std::string> names;
  push_names(path, names);
  while (directory >= 0 && !names.empty()) {
    const std::string name = std::move(names.back());
    names.pop_back();
    struct stat file;
    std::string target;
    int next = -1;
    if (fstatat(directory, name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) {
      // errno says why
    } else if (!S_ISLNK(file.st_mode)) {
      next = openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } else if (++links > kMostLinks || !may_follow(directory, file) ||
               !read_link(directory, name, target)) {
      errno = ELOOP;
    } else {
      push_names(target, names);
      next = target.front() == '/' ? open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                   : dup(directory);  // relative to the link's own directory
    }
    const int error = errno;
    close(directory);
    directory = next;
    errno = error;
  }
  return directory;
}

}  // namespace

PlaceStatus open_output_place(std::string_view out_path, OutputPlace &place) {
  place.directory_path = directory_of(out_path);
  place.name = std::string(base_of(out_path));
  int links = 0;
  const int fd = open_directory(AT_FDCWD, place.directory_path, links);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP) return PlaceStatus::bad_link;
    struct stat here;
    place.is_current = stat(".", &here) == 0 &&
                       same_file(id_at(AT_FDCWD, place.directory_path.c_str()), id_of(here));
    return error == ENOENT || error == ENOTDIR ? PlaceStatus::no_directory
                                               : PlaceStatus::cannot_open;
  }
  place.directory = fd;
  place.is_current = is_current_directory(fd);
  return follow_links(place);
}

PlaceStatus follow_links(OutputPlace &place) {
  int links = 0;  // on the way to the directories the links lead to
  for (int followed = 0;; ++followed) {
    const int directory = fd_of(place.directory);
    struct stat file;
    if (fstatat(directory, place.name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) {
      // At the end of a link nothing is created: it is no name of the user's.
      return followed > 0 && errno == ENOENT ? PlaceStatus::bad_link : PlaceStatus::ready;
    }
    if (!S_ISLNK(file.st_mode)) return PlaceStatus::ready;
    std::string target;
    if (followed + links >= kMostLinks || !may_follow(directory, file) ||
        !read_link(directory, place.name, target)) {
      return PlaceStatus::bad_link;
    }
    const std::string name(base_of(target));
    if (name.empty() || name == "." || name == "..") return PlaceStatus::bad_link;  // a directory
    const std::size_t slash = target.rfind('/');
    if (slash != std::string::npos) {
      const std::string path = slash == 0 ? "/" : target.substr(0, slash);
      const int next = open_directory(directory, path, links);
      if (next < 0) return PlaceStatus::bad_link;
      release_output_place(place);
      place.directory = next;
      place.borrowed = false;  // a directory of its own, not yet locked
      place.directory_path = joined(place.directory_path, path);
      place.is_current = is_current_directory(next);
    }
    place.name = name;
  }
}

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
// rights, as its mode or its access ACL gives them (the ACL as the system
// stores it: a 4-byte version, then entries of a 16-bit tag, 16-bit
// permissions and a 32-bit id), or root.
bool may_write(int fd, const struct stat &directory, const Credentials &who) {
  constexpr unsigned kNeeded = 03;  // write and search
  if (who.uid == 0) return true;
  if (who.uid == static_cast<long>(directory.st_uid)) return ((directory.st_mode >> 6) & 03) == 03;
  unsigned char acl[4096];
  const ssize_t size = fgetxattr(fd, "system.posix_acl_access", acl, sizeof acl);
  if (size < 0 && errno == ERANGE) return true;  // too long to read here: a writer, for all it says
  if (size < 4) {
    const unsigned bits = in_group(who, static_cast<long>(directory.st_gid))
                              ? (directory.st_mode >> 3) & 07
                              : directory.st_mode & 07;
    return (bits & kNeeded) == kNeeded;
  }
  enum : unsigned { kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20 };
  unsigned mask = 07, other = 0;
  for (ssize_t at = 4; at + 8 <= size; at += 8) {
    const unsigned tag = acl[at] | (acl[at + 1] << 8);
    const unsigned perm = (acl[at + 2] | (acl[at + 3] << 8)) & 07;
    if (tag == kMask) mask = perm;
    if (tag == kOther) other = perm;
  }
  bool grouped = false;
  for (ssize_t at = 4; at + 8 <= size; at += 8) {
    const unsigned tag = acl[at] | (acl[at + 1] << 8);
    const unsigned perm = (acl[at + 2] | (acl[at + 3] << 8)) & mask;
    const long id = static_cast<long>(acl[at + 4] | (acl[at + 5] << 8) | (acl[at + 6] << 16) |
                                      (static_cast<unsigned long>(acl[at + 7]) << 24));
    if (tag == kUser && id == who.uid) return (perm & kNeeded) == kNeeded;
    const bool member = (tag == kGroupObj && in_group(who, static_cast<long>(directory.st_gid))) ||
                        (tag == kGroup && in_group(who, id));
    if (member && (perm & kNeeded) == kNeeded) return true;
    grouped = grouped || member;
  }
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

bool is_temp_file(const OutputPlace &place, std::string_view path) {
  if (!place.is_current || place.unique_temp) return false;
  if (base_of(path) == kTempName &&
      same_file(id_of_open(fd_of(place.directory)), id_at(AT_FDCWD, directory_of(path).c_str()))) {
    return true;
  }
  // Under another name only where there is a temporary file at all.
  const FileId temp = id_at(fd_of(place.directory), kTempName);
  return temp.known && same_file(id_at(AT_FDCWD, std::string(path).c_str()), temp);
}

bool is_temp_file(const OutputPlace &place, Handle file) {
  if (!place.is_current || place.unique_temp) return false;
  const FileId temp = id_at(fd_of(place.directory), kTempName);
  return temp.known && same_file(id_of_open(fd_of(file)), temp);
}

PathKind output_kind(const OutputPlace &place) {
  struct stat file;
  // The links were followed: one at the name now is no file to replace.
  if (fstatat(fd_of(place.directory), place.name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? PathKind::missing : PathKind::other;
  }
  return S_ISREG(file.st_mode) ? PathKind::regular : PathKind::other;
}

void release_output_place(OutputPlace &place) {
  // The directory's lock goes with its last descriptor.
  if (place.directory != kNoHandle && !place.borrowed) close(fd_of(place.directory));
  place.directory = kNoHandle;
}

FileId directory_id(const OutputPlace &place) {
  return id_of_open(fd_of(place.directory));
}

PathKind kind_of_path(std::string_view path, FileId &id) {
  struct stat file;
  id = FileId{};
  if (stat(std::string(path).c_str(), &file) != 0) {
    return errno == ENOENT ? PathKind::missing : PathKind::other;
  }
  id = id_of(file);
  return S_ISREG(file.st_mode) ? PathKind::regular : PathKind::other;
}

bool is_writable_directory(std::string_view path) {
  struct stat file;
  const std::string name(path);
  return stat(name.c_str(), &file) == 0 && S_ISDIR(file.st_mode) &&
         access(name.c_str(), W_OK | X_OK) == 0;
}

bool open_input(std::string_view path, Handle &file) {
  file = open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
  return file >= 0;
}

bool open_input_in_place(OutputPlace &place, Handle &file) {
  // Not blocking, so that a pipe put at the name cannot hold the run; it
  // is refused below, and a regular file reads as ever.
  const int fd = openat(fd_of(place.directory), place.name.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return false;
  }
  place.read_id = id_of(status);
  file = fd;
  return true;
}

namespace {

// True when the file changed so lately that a write now might not change
// its change time: within a few seconds, more than the coarsest clock of
// a file system (two seconds) and a tick of the system's clock. A later
// write always moves an older change time on, so only such a file needs
// a watch, whose making and ending cost a run of a small file about as
// much as all else it does.
bool changed_lately(const FileStamp &stamp) {
  constexpr std::int64_t kBillion = 1000L * 1000 * 1000;
  constexpr std::int64_t kGrain = 3 * kBillion;
  struct timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return true;
  return stamp.changed > now.tv_sec * kBillion + now.tv_nsec - kGrain;
}

}  // namespace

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

Handle hold_file(Handle file) {
  return file == kNoHandle ? kNoHandle : fcntl(fd_of(file), F_DUPFD_CLOEXEC, 0);
}

void let_go(Handle hold) {
  if (hold >= 0) close(fd_of(hold));
}

bool names_input(const OutputPlace &place) {
  return same_file(id_at(fd_of(place.directory), place.name.c_str()), place.read_id);
}

bool rewind_file(Handle file) {
  return lseek(fd_of(file), 0, SEEK_SET) == 0;
}

FileStamp stamp_of(Handle file) {
  struct stat status;
  FileStamp stamp;
  if (fstat(fd_of(file), &status) != 0) return stamp;
  stamp.known = true;
  if (!S_ISREG(status.st_mode)) return stamp;
  constexpr std::int64_t kBillion = 1000L * 1000 * 1000;
  stamp.regular = true;
  stamp.size = static_cast<std::uint64_t>(status.st_size);
  stamp.modified = status.st_mtim.tv_sec * kBillion + status.st_mtim.tv_nsec;
  stamp.changed = status.st_ctim.tv_sec * kBillion + status.st_ctim.tv_nsec;
  return stamp;
}

namespace {

// A name for a temporary file beside the output: kTempName, a dot and six
// letters or digits that no other file there has.
std::string unique_temp_name() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char noise[6];
  if (getentropy(noise, sizeof noise) != 0) {
    // Any name will do where no noise is to be had: O_EXCL keeps it new.
    const auto seed = static_cast<unsigned long>(getpid()) * 2654435761UL +
                      static_cast<unsigned long>(std::time(nullptr));
    for (std::size_t i = 0; i < sizeof noise; ++i)
      noise[i] = static_cast<unsigned char>(seed >> (5 * i));
  }
  std::string name = std::string(kTempName) + ".";
  for (unsigned char byte : noise) name += kLetters[byte % (sizeof kLetters - 1)];
  return name;
}

// True when kTempName in `directory` is the run's to use: there is none,
// or a stale one of the user's own, which goes. Another user's stays, and
// the run takes a name of its own beside it.
bool temp_name_is_free(int directory) {
  struct stat file;
  if (fstatat(directory, kTempName, &file, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (file.st_uid != geteuid()) return false;
  return unlinkat(directory, kTempName, 0) == 0 || errno == ENOENT;
}

// Creates the temporary file's name and file: a descriptor, or -1.
int open_temp_file(OutputPlace &place) {
  const int directory = fd_of(place.directory);
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = -1;
  if (place.is_current && !place.unique_temp && temp_name_is_free(directory)) {
    place.temp_name = kTempName;
    fd = openat(directory, kTempName, kFlags, 0600);
  }
  if (fd < 0 && (place.temp_name != kTempName || errno == EEXIST)) {
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      place.temp_name = unique_temp_name();
      fd = openat(directory, place.temp_name.c_str(), kFlags, 0600);
      if (fd < 0 && errno != EEXIST) return -1;
    }
  }
  return fd;
}

}  // namespace

bool create_temp(OutputPlace &place, Handle &file) {
  const SignalsBlocked blocked;
  if (!claim_created(place.created_slot)) return false;
  const int fd = open_temp_file(place);
  if (fd < 0) {
    forget_temp(place);
    return false;
  }
  struct stat status;
  if (fstat(fd, &status) != 0) {
    unlinkat(fd_of(place.directory), place.temp_name.c_str(), 0);
    close(fd);
    forget_temp(place);
    return false;
  }
  place.temp_id = id_of(status);
  note_created(place.created_slot, fd_of(place.directory), place.temp_name, status);
  file = fd;
  return true;
}

void leave_temp_in_current_directory() {
  const int fd = open(kTempName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
}

bool remove_temp(OutputPlace &place) {
  forget_temp(place);
  const int directory = fd_of(place.directory);
  struct stat file;
  // A look that fails for another reason than a missing file tells
  // nothing: the file may still be there.
  if (fstatat(directory, place.temp_name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT;
  }
  if (!same_file(id_of(file), place.temp_id)) return true;  // another's now: left alone
  return unlinkat(directory, place.temp_name.c_str(), 0) == 0 || errno == ENOENT;
}

void forget_temp(OutputPlace &place) {
  forget_created(place.created_slot);
}

void keep_ending_signals_off_this_thread() {
  const sigset_t ending = blockable_ending_signals();
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
}

long read_some(Handle file, char *buffer, std::size_t size) {
  return static_cast<long>(unless_interrupted([&] { return read(fd_of(file), buffer, size); }));
}

#if defined(TRAVOLEN_CONVERTS_IN_PARTS)

long read_at(Handle file, char *buffer, std::size_t size, std::uint64_t offset) {
  return static_cast<long>(unless_interrupted(
      [&] { return pread(fd_of(file), buffer, size, static_cast<off_t>(offset)); }));
}

bool write_all_at(Handle file, const char *data, std::size_t size, std::uint64_t offset) {
  return write_fully(data, size, [&](const char *rest, std::size_t left, std::size_t written) {
    return pwrite(fd_of(file), rest, left, static_cast<off_t>(offset + written));
  });
}

void drop_cached_pages(const OutputPlace &place, Handle except) {
  keep_ending_signals_off_this_thread();
  const int fd = openat(fd_of(place.directory), place.name.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat status;
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
      !same_file(id_of(status), id_of_open(fd_of(except)))) {
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  }
  close(fd);
}

namespace {

// Reads one or two numbers from the start of the file at `path`; false
// when there are fewer. A word such as "max" is no number.
bool read_numbers(const std::string &path, long long &first, long long *second) {
  std::FILE *file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return false;
  const int wanted = second != nullptr ? 2 : 1;
  const int got = second != nullptr ? std::fscanf(file, "%lld %lld", &first, second)
                                    : std::fscanf(file, "%lld", &first);
  std::fclose(file);
  return got == wanted;
}

// The processors a CPU quota of `quota` per `period` allows, rounded up;
// 0 for no quota.
unsigned processors_of_quota(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<unsigned>(std::max(1LL, (quota + period - 1) / period));
}

// The quota set on the control group directory `dir`: cgroup v2's cpu.max
// ("max" or quota and period), or v1's cfs quota (-1 for none) and period.
unsigned quota_at(const std::string &dir, bool v2) {
  long long quota = 0, period = 0;
  if (v2) {
    return read_numbers(dir + "/cpu.max", quota, &period) ? processors_of_quota(quota, period) : 0;
  }
  if (!read_numbers(dir + "/cpu.cfs_quota_us", quota, nullptr) ||
      !read_numbers(dir + "/cpu.cfs_period_us", period, nullptr)) {
    return 0;
  }
  return processors_of_quota(quota, period);
}

// True when `list`, controllers separated by commas, names `name`.
bool names_controller(std::string_view list, std::string_view name) {
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    if (list.substr(at, comma - at) == name) return true;
    at = comma + 1;
  }
  return false;
}

// The fewest processors a CPU quota of the process's control group, or of
// a group above it, allows; 0 where none is set or none can be read. As a
// container or a systemd slice sets it, where every processor is visible.
unsigned processors_of_cgroup() {
  std::FILE *groups = std::fopen("/proc/self/cgroup", "re");
  if (groups == nullptr) return 0;
  unsigned fewest = 0;
  char line[4096];
  while (std::fgets(line, sizeof line, groups) != nullptr) {
    // "hierarchy:controllers:path"; v2's hierarchy has no controllers.
    std::string_view entry(line);
    if (!entry.empty() && entry.back() == '\n') entry.remove_suffix(1);
    const std::size_t first = entry.find(':');
    const std::size_t second = entry.find(':', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) continue;
    const std::string_view controllers = entry.substr(first + 1, second - first - 1);
    const bool v2 = controllers.empty();
    if (!v2 && !names_controller(controllers, "cpu")) continue;
    struct stat unified;
    std::string root = "/sys/fs/cgroup";
    if (!v2) {
      root += "/cpu";
    } else if (stat("/sys/fs/cgroup/cgroup.controllers", &unified) != 0) {
      root += "/unified";  // v1 and v2 side by side
    }
    // The group's own limit, and those of the groups above it.
    for (std::string dir = root + std::string(entry.substr(second + 1)); dir.size() >= root.size();
         dir.resize(dir.rfind('/'))) {
      const unsigned allowed = quota_at(dir, v2);
      if (allowed != 0 && (fewest == 0 || allowed < fewest)) fewest = allowed;
      if (dir.size() == root.size()) break;
    }
  }
  std::fclose(groups);
  return fewest;
}

}  // namespace

unsigned processors_available() {
  unsigned count = 0;
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) count = static_cast<unsigned>(CPU_COUNT(&set));
#endif
  if (count == 0) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    count = online > 0 ? static_cast<unsigned>(online) : 1;
  }
  const unsigned quota = processors_of_cgroup();
  return quota != 0 ? std::min(count, quota) : count;
}

#endif

bool write_all(Handle file, const char *data, std::size_t size) {
  return write_fully(data, size, [&](const char *rest, std::size_t left, std::size_t) {
    return write(fd_of(file), rest, left);
  });
}

void start_writeback(Handle file, std::uint64_t offset, std::size_t size) {
#if defined(__linux__)
  sync_file_range(fd_of(file), static_cast<off_t>(offset), static_cast<off_t>(size),
                  SYNC_FILE_RANGE_WRITE);
#else
  (void)file, (void)offset, (void)size;
#endif
}

bool sync_file(Handle file) {
  return fsync(fd_of(file)) == 0;
}

bool close_file(Handle file) {
  return close(fd_of(file)) == 0;
}

MoveStatus move_temp_over_output(OutputPlace &place) {
  const int directory = fd_of(place.directory);
  // Whoever may write the directory may have put another file at either
  // name: the temporary file must be the run's, and the output the file
  // that was read or looked at (or still none).
  if (!same_file(id_at(directory, place.temp_name.c_str()), place.temp_id)) {
    return MoveStatus::refused;
  }
  // The old output is held from the look at it (read_kept) to after the
  // move, so that no new file can take its identity meanwhile; and its
  // removal (freeing its blocks) happens at the let-go below, outside the
  // directory's lock: files moved side by side in one directory then do
  // not queue for it.
  struct stat there;
  const bool as_looked = fstatat(directory, place.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0
                             ? same_file(id_of(there), place.kept_id)
                             : errno == ENOENT && !place.kept_id.known;
  const bool moved =
      as_looked && renameat(directory, place.temp_name.c_str(), directory, place.name.c_str()) == 0;
  let_go(place.kept_file);
  place.kept_file = kNoHandle;
  if (!moved) return MoveStatus::refused;
  forget_temp(place);
  // Nobody can stop a writer of the directory from changing it afterwards,
  // but a move the run did not make is never reported as made.
  return same_file(id_at(directory, place.name.c_str()), place.temp_id) ? MoveStatus::moved
                                                                        : MoveStatus::overtaken;
}

bool sync_output_directory(const OutputPlace &place) {
  return fsync(fd_of(place.directory)) == 0;
}

namespace {

// The umask, read once while the run has one thread: reading it means
// setting it, which threads must not do at once.
mode_t process_umask() {
  static const mode_t mask = [] {
    const mode_t old = umask(0);
    umask(old);
    return old;
  }();
  return mask;
}

// The mode a new file made with mode 0666 in the directory gets: from its
// default ACL where it has one, as the system gives it, else through the
// umask.
mode_t new_file_mode(int directory) {
  // The ACL as the system stores it: a 4-byte version, then entries of a
  // 16-bit tag, 16-bit permissions and a 32-bit id. Read whole, whatever
  // its size: the entries that set the mode may come last.
  constexpr char kDefault[] = "system.posix_acl_default";
  unsigned char small[4096];
  std::unique_ptr<unsigned char[]> large;
  unsigned char *acl = small;
  ssize_t size = fgetxattr(directory, kDefault, small, sizeof small);
  for (int attempt = 0; attempt < 8 && size < 0 && errno == ERANGE; ++attempt) {
    const ssize_t needed = fgetxattr(directory, kDefault, nullptr, 0);
    if (needed <= 0) break;
    large.reset(new (std::nothrow) unsigned char[static_cast<std::size_t>(needed)]);
    if (!large) return 0600;  // never wider than what is known
    acl = large.get();
    size = fgetxattr(directory, kDefault, acl, static_cast<std::size_t>(needed));
  }
  if (size < 0 && errno == ERANGE) return 0600;
  if (size < 4) return 0666 & ~process_umask();
  enum : unsigned { kUserObj = 0x01, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20 };
  mode_t user = 0, group = 0, mask = 0, other = 0;
  bool has_mask = false;
  for (ssize_t at = 4; at + 8 <= size; at += 8) {
    const unsigned tag = acl[at] | (acl[at + 1] << 8);
    const mode_t perm = (acl[at + 2] | (acl[at + 3] << 8)) & 07;
    if (tag == kUserObj) user = perm;
    if (tag == kGroupObj) group = perm;
    if (tag == kOther) other = perm;
    if (tag == kMask) mask = perm, has_mask = true;
  }
  return ((user & 06) << 6) | (((has_mask ? mask : group) & 06) << 3) | (other & 06);
}

}  // namespace

bool read_kept(OutputPlace &place, KeptMetadata &kept) {
  kept = KeptMetadata{};
  place.kept_id = FileId{};
  const int directory = fd_of(place.directory);
  // A path to the file that needs no right to read it, for its attributes.
  const int fd = openat(directory, place.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat file;
  if (fd < 0 && errno != ENOENT) return false;
  if (fd >= 0 && fstat(fd, &file) != 0) {
    close(fd);
    return false;
  }
  if (fd >= 0 &&
      (!S_ISREG(file.st_mode) || (place.read_id.known && !same_file(id_of(file), place.read_id)))) {
    // The links were followed and the input read: a link, or another
    // file, at the name now was put there by someone else meanwhile.
    close(fd);
    return false;
  }
  if (fd < 0) {
    // A new output gets what a new file there gets; in place, the input
    // has gone.
    kept.mode = new_file_mode(directory);
    return !place.read_id.known;
  }
  kept.replaces = true;
  place.kept_id = id_of(file);
  kept.mode = file.st_mode & 07777;
  kept.owner = file.st_uid;
  kept.group = file.st_gid;
  const std::string proc_path = "/proc/self/fd/" + std::to_string(fd);
  bool read = read_extended(-1, proc_path.c_str(), kept);
  if (!read && errno == ENOENT) {
    // Without /proc (a chroot, say), through the file opened for reading,
    // if it is still the one looked at.
    const int readable = openat(directory, place.name.c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    read = readable >= 0 && same_file(id_of_open(readable), id_of(file)) &&
           read_extended(readable, nullptr, kept);
    if (readable >= 0) close(readable);
  }
  if (!read) {
    close(fd);
    return false;
  }
  place.kept_file = fd;  // held until the move: see move_temp_over_output
  return true;
}

bool keep_before_move(Handle file, const KeptMetadata &kept) {
  const int fd = fd_of(file);
  if (kept.replaces) {
    // Root may give the file to its owner; others may keep its group when
    // they belong to it. Only that refusal is no failure. A file that has
    // them already is left alone: a change costs far more than the look.
    struct stat status;
    const bool owned =
        fstat(fd, &status) == 0 && status.st_uid == kept.owner && status.st_gid == kept.group;
    if (!owned && fchown(fd, static_cast<uid_t>(kept.owner), static_cast<gid_t>(kept.group)) != 0) {
      if (errno != EPERM) return false;
      if (fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(kept.group)) != 0 &&
          errno != EPERM) {
        return false;
      }
    }
  }
  // The ACL before the mode: the file stays readable by its owner alone
  // until it has its final rights, never wider. A replaced file without
  // an ACL of its own keeps none: not the one its directory gives new files.
  constexpr char kAccessAcl[] = "system.posix_acl_access";
  const bool has_acl = std::any_of(kept.extended.begin(), kept.extended.end(),
                                   [&](const auto &one) { return one.first == kAccessAcl; });
  // Asked first: a removal where there is nothing to remove still marks
  // the file changed, which its sync then pays for.
  const bool inherited = kept.replaces && !has_acl && fgetxattr(fd, kAccessAcl, nullptr, 0) >= 0;
  if (inherited && fremovexattr(fd, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP &&
      errno != EOPNOTSUPP) {
    return false;
  }
  for (const auto &[name, value] : kept.extended) {
    if (fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0) continue;
    // A file system or a process that cannot hold an attribute is no failure.
    if (errno != ENOTSUP && errno != EOPNOTSUPP && errno != EPERM && errno != EACCES) {
      return false;
    }
  }
  // After the owner, which clears the set-id bits.
  return fchmod(fd, static_cast<mode_t>(kept.mode)) == 0;
}

void keep_after_move(const OutputPlace & /*place*/, const KeptMetadata & /*kept*/) {
  // Everything went with the file.
}

}  // namespace travolen
