// The file-system calls on POSIX systems.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>  // mkstemp
#include <string>

#include "platform.h"

namespace travolen {

namespace {

int fd_of(std::intptr_t handle) {
  return static_cast<int>(handle);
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

// True when the file `path` (not following a link) is the temporary file.
bool is_temp_file(const struct stat &file) {
  struct stat temp;
  return lstat(kTempName, &temp) == 0 && same_file(file, temp);
}

// Writes all of `size` bytes, across partial writes and interruptions.
bool write_all(int fd, const char *data, std::size_t size) {
  while (size > 0) {
    const ssize_t done = write(fd, data, size);
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += done;
    size -= static_cast<std::size_t>(done);
  }
  return true;
}

// Reads what `fd` has, up to `size` bytes, across interruptions.
long read_some(int fd, char *buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = read(fd, buffer, size);
    if (got >= 0 || errno != EINTR) return static_cast<long>(got);
  }
}

long read_fd(void *context, char *buffer, std::size_t size) {
  return read_some(fd_of(*static_cast<std::intptr_t *>(context)), buffer, size);
}

bool write_fd(void *context, const char *buffer, std::size_t size) {
  return write_all(fd_of(*static_cast<std::intptr_t *>(context)), buffer, size);
}

// The mode the output should have, or -1 to keep that of a new file.
long kept_mode(const InputFile &input, std::string_view out_name, bool in_place) {
  struct stat file;
  if (in_place) {
    if (fstat(fd_of(input.handle), &file) != 0) return -1;
  } else if (stat(std::string(out_name).c_str(), &file) != 0 || !S_ISREG(file.st_mode)) {
    return -1;
  }
  return static_cast<long>(file.st_mode & 07777);
}

// Makes a finished rename last across a crash; a failure here changes nothing.
void sync_directory(const std::string &dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Copies the temporary file into `to`; false on a read or write error.
bool copy_temp(int to) {
  const int from = open(kTempName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (from < 0) return false;
  static char buffer[kChunkSize];
  bool ok = true;
  for (;;) {
    const long got = read_some(from, buffer, sizeof buffer);
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    if (!write_all(to, buffer, static_cast<std::size_t>(got))) {
      ok = false;
      break;
    }
  }
  close(from);
  return ok;
}

// For an output on another file system: copies the temporary file into a new
// file beside the output, then renames that over the output.
ReplaceStatus replace_across(const std::string &out) {
  const std::string dir = directory_of(out);
  std::string beside = dir + "/tv.$$$.XXXXXX";
  const int fd = mkstemp(beside.data());
  if (fd < 0) {
    unlink(kTempName);
    return ReplaceStatus::cannot_write;
  }
  struct stat temp;
  const bool copied = stat(kTempName, &temp) == 0 && fchmod(fd, temp.st_mode & 07777) == 0 &&
                      copy_temp(fd) && fsync(fd) == 0;
  const bool closed = close(fd) == 0;
  unlink(kTempName);
  if (!copied || !closed) {
    unlink(beside.c_str());
    return ReplaceStatus::write_error;
  }
  if (rename(beside.c_str(), out.c_str()) != 0) {
    unlink(beside.c_str());
    return ReplaceStatus::cannot_write;
  }
  sync_directory(dir);
  return ReplaceStatus::ok;
}

}  // namespace

bool open_input(std::string_view in_name, InputFile &input) {
  const int fd = open(std::string(in_name).c_str(), O_RDONLY | O_CLOEXEC);
  input.handle = fd;
  return fd >= 0;
}

Source input_source(InputFile &input) {
  return Source{read_fd, &input.handle};
}

void close_input(InputFile &input) {
  if (input.handle >= 0) close(fd_of(input.handle));
  input.handle = -1;
}

bool create_temp(const InputFile &input, std::string_view in_name, std::string_view out_name,
                 TempFile &temp) {
  // Runs in one directory share "tv.$$$", so they take turns on the
  // directory as a whole; the lock ends with the process.
  const int lock = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock >= 0) {
    while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  temp.lock = lock;

  struct stat file;
  if (names_temp_file(in_name) || names_temp_file(out_name)) return false;
  if (fstat(fd_of(input.handle), &file) == 0 && is_temp_file(file)) return false;
  if (lstat(std::string(out_name).c_str(), &file) == 0 && is_temp_file(file)) return false;

  // A stale file, or a link, of that name goes; the new one is never
  // reached through a link.
  if (unlink(kTempName) != 0 && errno != ENOENT) return false;
  const int fd = open(kTempName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  temp.handle = fd;
  return fd >= 0;
}

Sink temp_sink(TempFile &temp) {
  return Sink{write_fd, &temp.handle};
}

bool finish_temp(TempFile &temp, const InputFile &input, std::string_view out_name, bool in_place) {
  const int fd = fd_of(temp.handle);
  temp.handle = -1;
  const long mode = kept_mode(input, out_name, in_place);
  bool ok = mode < 0 || fchmod(fd, static_cast<mode_t>(mode)) == 0;
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  return ok;
}

void discard_temp(TempFile &temp) {
  if (temp.handle >= 0) close(fd_of(temp.handle));
  temp.handle = -1;
  unlink(kTempName);
}

std::vector<std::string> command_arguments(int argc, char **argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

ReplaceStatus replace_output(TempFile & /*temp*/, std::string_view out_name) {
  const std::string out(out_name);
  if (rename(kTempName, out.c_str()) == 0) {
    sync_directory(directory_of(out));
    return ReplaceStatus::ok;
  }
  if (errno == EXDEV) return replace_across(out);
  unlink(kTempName);
  return ReplaceStatus::cannot_write;
}

}  // namespace travolen
