// SPDX-License-Identifier: MIT
// The output's place on POSIX systems: its directory, opened a name at a
// time with the links on the way followed under the rule for shared
// directories, the links at the output's name followed, and the looks at
// what a name there or a path given names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "posix_shared.h"

namespace travolen {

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

PathKind kind_of_path(std::string_view path, FileId &id) {
  struct stat file;
  id = FileId{};
  // A name that cannot be looked at is taken for one that names nothing:
  // opening it says why.
  if (stat(std::string(path).c_str(), &file) != 0) return PathKind::missing;
  id = id_of(file);
  return S_ISREG(file.st_mode) ? PathKind::regular : PathKind::other;
}

bool is_writable_directory(std::string_view path) {
  struct stat file;
  const std::string name(path);
  return stat(name.c_str(), &file) == 0 && S_ISDIR(file.st_mode) &&
         access(name.c_str(), W_OK | X_OK) == 0;
}

}  // namespace travolen
