// The system calls of the run on POSIX systems.
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when `path` names the temporary file, whether or not it exists.
bool names_temp_file(std::string_view path) {
  if (base_of(path) != kTempName) return false;
  struct stat dir, here;
  return stat(directory_of(path).c_str(), &dir) == 0 && stat(".", &here) == 0 &&
         same_file(dir, here);
}

// True when `file` is the temporary file (not following a link).
bool is_temp(const struct stat &file) {
  struct stat temp;
  return lstat(kTempName, &temp) == 0 && same_file(file, temp);
}

// What a signal that ends the run removes: the files this run created and
// has not yet put in place or removed. Written only with the signals
// blocked, read only by the handler.
struct CreatedFiles {
  char names[2][4096];
  volatile std::sig_atomic_t count;
};
CreatedFiles created;

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Blocks the ending signals for the life of the value.
struct SignalsBlocked {
  sigset_t old;
  SignalsBlocked() {
    sigset_t ending;
    sigemptyset(&ending);
    for (int signal : kEndingSignals) sigaddset(&ending, signal);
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
  for (std::sig_atomic_t i = 0; i < created.count; ++i) unlink(created.names[i]);
  raise(signal);
}

// Notes a file to remove should a signal end the run; call with the
// signals blocked.
void note_created(const std::string &name) {
  if (created.count >= 2 || name.size() >= sizeof created.names[0]) return;
  std::memcpy(created.names[created.count], name.c_str(), name.size() + 1);
  created.count = created.count + 1;
}

void install_signal_handlers() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = remove_created_and_end;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int signal : kEndingSignals) sigaddset(&action.sa_mask, signal);
  for (int signal : kEndingSignals) {
    struct sigaction old;
    // A signal ignored by whoever started the run stays ignored.
    if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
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
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

bool take_turn() {
  // A lock on the directory itself, held until the process ends. Opening it
  // needs read permission; without that the run does not go on unlocked.
  const int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool is_temp_file(std::string_view path) {
  struct stat file;
  return names_temp_file(path) || (lstat(std::string(path).c_str(), &file) == 0 && is_temp(file));
}

bool is_temp_file(Handle file) {
  struct stat info;
  return fstat(fd_of(file), &info) == 0 && is_temp(info);
}

PathKind kind_of(std::string_view path) {
  struct stat file;
  if (stat(std::string(path).c_str(), &file) != 0) {
    return errno == ENOENT ? PathKind::missing : PathKind::other;
  }
  return S_ISREG(file.st_mode) ? PathKind::regular : PathKind::other;
}

bool open_input(std::string_view path, Handle &file) {
  file = open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
  return file >= 0;
}

bool create_temp(Handle &file) {
  const SignalsBlocked blocked;
  if (unlink(kTempName) != 0 && errno != ENOENT) return false;
  file = open(kTempName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (file < 0) return false;
  note_created(kTempName);
  return true;
}

bool create_beside(std::string_view path, Handle &file, std::string &name) {
  const SignalsBlocked blocked;
  name = directory_of(path) + "/" + kTempName + ".XXXXXX";
  file = mkostemp(name.data(), O_CLOEXEC);  // mode 0600
  if (file < 0) return false;
  note_created(name);
  return true;
}

void keep_ending_signals_off_this_thread() {
  sigset_t ending;
  sigemptyset(&ending);
  for (int signal : kEndingSignals) sigaddset(&ending, signal);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
}

void forget_created(const std::string &name) {
  const SignalsBlocked blocked;
  std::sig_atomic_t kept = 0;
  for (std::sig_atomic_t i = 0; i < created.count; ++i) {
    if (name != created.names[i]) std::memmove(created.names[kept++], created.names[i], 4096);
  }
  created.count = kept;
}

bool open_for_reading(const std::string &name, Handle &file) {
  file = open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  return file >= 0;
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

std::uint64_t regular_file_size(Handle file) {
  struct stat status;
  if (fstat(fd_of(file), &status) != 0 || !S_ISREG(status.st_mode)) return 0;
  return static_cast<std::uint64_t>(status.st_size);
}

void drop_cached_pages(const std::string &path, Handle except) {
  keep_ending_signals_off_this_thread();
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat status;
  struct stat kept;
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && fstat(fd_of(except), &kept) == 0 &&
      (status.st_dev != kept.st_dev || status.st_ino != kept.st_ino)) {
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  }
  close(fd);
}

unsigned processors_available() {
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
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

void remove_file(const std::string &name) {
  unlink(name.c_str());
}

MoveResult move_over(const std::string &from, const std::string &to) {
  if (rename(from.c_str(), to.c_str()) == 0) return MoveResult::moved;
  return errno == EXDEV ? MoveResult::other_device : MoveResult::failed;
}

void sync_directory_of(const std::string &path) {
  const int fd = open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

bool read_kept(Handle input, std::string_view out_name, bool in_place, KeptMetadata &kept) {
  struct stat file;
  const std::string out(out_name);
  if (in_place) {
    if (fstat(fd_of(input), &file) != 0) return false;
  } else if (stat(out.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) {
    // A new output gets what a new file gets.
    const mode_t mask = umask(0);
    umask(mask);
    kept = KeptMetadata{};
    kept.mode = 0666 & ~mask;
    return true;
  }
  kept.replaces = true;
  kept.mode = file.st_mode & 07777;
  kept.owner = file.st_uid;
  kept.group = file.st_gid;
  return read_extended(in_place ? fd_of(input) : -1, out.c_str(), kept);
}

bool keep_before_move(Handle file, const KeptMetadata &kept) {
  const int fd = fd_of(file);
  if (kept.replaces) {
    // Root may give the file to its owner; others may keep its group when
    // they belong to it. What the process may not do is no failure.
    if (fchown(fd, static_cast<uid_t>(kept.owner), static_cast<gid_t>(kept.group)) != 0) {
      fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(kept.group));
    }
  }
  // After the owner, which clears the set-id bits.
  if (fchmod(fd, static_cast<mode_t>(kept.mode)) != 0) return false;
  for (const auto &[name, value] : kept.extended) {
    if (fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0) continue;
    // A file system or a process that cannot hold an attribute is no failure.
    if (errno != ENOTSUP && errno != EOPNOTSUPP && errno != EPERM && errno != EACCES) {
      return false;
    }
  }
  return true;
}

void keep_after_move(const std::string & /*out*/, const KeptMetadata & /*kept*/) {
  // Everything went with the file.
}

}  // namespace travolen
