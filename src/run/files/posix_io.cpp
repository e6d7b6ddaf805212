// SPDX-License-Identifier: MIT
// Plain file calls on POSIX systems: the input opened, files held, reads,
// writes, writeback, syncs and closes, and the old output's cached pages
// let go.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "posix_shared.h"

namespace travolen {

namespace {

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

bool open_input(std::string_view path, Handle &file) {
  file = open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
  return file >= 0;
}

void clear_system_error() {
  errno = 0;
}

int last_system_error() {
  return errno;
}

std::string system_reason(int code) {
  return code == 0 ? std::string() : std::string(std::strerror(code));
}

bool says_missing(int code) {
  return code == ENOENT;
}

namespace {

// The standard streams the run was started without.
bool started_closed[3] = {false, false, false};

}  // namespace

bool write_lost_its_reader() {
  return errno == EPIPE;
}

bool standard_output_is(std::string_view path) {
  struct stat output;
  struct stat named;
  return fstat(STDOUT_FILENO, &output) == 0 && S_ISREG(output.st_mode) &&
         stat(std::string(path).c_str(), &named) == 0 && same_file(id_of(output), id_of(named));
}

void open_missing_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    started_closed[fd] = true;
    // Opened in turn, the lowest number free is the stream's own.
    const int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) close(null);
  }
}

bool open_standard_stream(StandardStream stream, Handle &file) {
  const int standard = stream == StandardStream::input ? STDIN_FILENO : STDOUT_FILENO;
  if (started_closed[standard]) return false;
  // Above the standard three, so that a closed one is never taken for it.
  file = fcntl(standard, F_DUPFD_CLOEXEC, 3);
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

bool names_file(const OutputPlace &place, Handle file) {
  return same_file(id_at(fd_of(place.directory), place.name.c_str()), id_of_open(fd_of(file)));
}

bool names_input(const OutputPlace &place) {
  return same_file(id_at(fd_of(place.directory), place.name.c_str()), place.read_id);
}

Handle hold_file(Handle file) {
  return file == kNoHandle ? kNoHandle : fcntl(fd_of(file), F_DUPFD_CLOEXEC, 0);
}

void let_go(Handle hold) {
  if (hold >= 0) close(fd_of(hold));
}

long read_some(Handle file, char *buffer, std::size_t size) {
  return static_cast<long>(unless_interrupted([&] { return read(fd_of(file), buffer, size); }));
}

bool write_all(Handle file, const char *data, std::size_t size) {
  return write_fully(data, size, [&](const char *rest, std::size_t left, std::size_t) {
    return write(fd_of(file), rest, left);
  });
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

#endif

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

bool standard_output_gone() {
  // Asked for no events, poll still reports the error of a pipe whose
  // reader closed (and the hang-up of a socket); a failed poll tells
  // nothing, and the next write will.
  pollfd out{STDOUT_FILENO, 0, 0};
  return poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP)) != 0;
}

}  // namespace travolen
