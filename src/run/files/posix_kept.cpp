// SPDX-License-Identifier: MIT
// What a replaced file keeps on POSIX systems: its owner, mode, extended
// attributes and ACLs; and what a new output gets instead, its directory's
// default ACL or the umask.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <string>

#include "posix_shared.h"

namespace travolen {

namespace {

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

}  // namespace

mode_t process_umask() {
  static const mode_t mask = [] {
    const mode_t old = umask(0);
    umask(old);
    return old;
  }();
  return mask;
}

namespace {

// The mode a new file made with mode 0666 in the directory gets: from its
// default ACL where it has one, as the system gives it, else through the
// umask.
mode_t new_file_mode(int directory) {
  // Read whole, whatever its size: the entries that set the mode may come
  // last. One that cannot be read whole gives no more than is known.
  AclBytes acl;
  if (!read_acl(directory, "system.posix_acl_default", acl) || acl.size < 4) {
    return errno == ERANGE || errno == ENOMEM ? 0600 : 0666 & ~process_umask();
  }
  mode_t user = 0, group = 0, mask = 0, other = 0;
  bool has_mask = false;
  each_acl_entry(acl, [&](unsigned tag, mode_t perm, std::uint32_t) {
    if (tag == kAclUserObj) user = perm;
    if (tag == kAclGroupObj) group = perm;
    if (tag == kAclOther) other = perm;
    if (tag == kAclMask) mask = perm, has_mask = true;
  });
  return ((user & 06) << 6) | (((has_mask ? mask : group) & 06) << 3) | (other & 06);
}

}  // namespace

bool read_acl(int fd, const char *name, AclBytes &acl) {
  ssize_t size = fgetxattr(fd, name, acl.small, sizeof acl.small);
  for (int attempt = 0; attempt < 8 && size < 0 && errno == ERANGE; ++attempt) {
    // Grown since it was asked for: ask again.
    const ssize_t needed = fgetxattr(fd, name, nullptr, 0);
    if (needed <= 0) return false;
    acl.large.reset(new (std::nothrow) unsigned char[static_cast<std::size_t>(needed)]);
    if (!acl.large) {
      errno = ENOMEM;
      return false;
    }
    acl.data = acl.large.get();
    size = fgetxattr(fd, name, acl.large.get(), static_cast<std::size_t>(needed));
  }
  if (size < 0) return false;
  acl.size = static_cast<std::size_t>(size);
  return true;
}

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
