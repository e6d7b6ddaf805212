// SPDX-License-Identifier: MIT
// The backup of a replaced output on POSIX systems: a second link to the
// old output, or a copy of it where the file system has no links, made at
// a name of its own in the output's directory and moved over the backup's
// name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "posix_shared.h"

namespace travolen {

namespace {

// What stands at the backup's name, before anything is made.
enum class BackupName { free, replaceable, is_output, refused };

// Looks at the backup's name: a move replaces a regular file or a link
// itself; a directory, a device or a pipe is no backup to replace, and
// the input or the temporary file would be lost under it.
BackupName look_at_backup(int directory, const std::string &name, const OutputPlace &place,
                          const FileId &input) {
  struct stat there;
  if (fstatat(directory, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? BackupName::free : BackupName::refused;
  }
  const FileId id = id_of(there);
  if (same_file(id, place.kept_id)) return BackupName::is_output;
  if (same_file(id, input) || same_file(id, place.temp_id)) return BackupName::refused;
  return S_ISREG(there.st_mode) || S_ISLNK(there.st_mode) ? BackupName::replaceable
                                                          : BackupName::refused;
}

// A second name the run gave the old output, or its copy: removed by a
// signal's handler until it is moved over the backup's name.
struct MadeName {
  std::string name;
  int slot = -1;
  FileId id;
};

// True when the link failed because the file system (or its rules) gives
// no file a second link, where a copy can stand in.
bool no_links_here(int error) {
  return error == EPERM || error == EOPNOTSUPP || error == ENOTSUP || error == EMLINK ||
         error == ENOSYS || error == EXDEV;
}

// Gives the old output a second name of its own in its directory, noted
// for a signal's handler. 0, or the link's errno (EIO where the name now
// names another file, or cannot be looked at: it is removed again).
int link_old_output(const OutputPlace &place, MadeName &made) {
  const SignalsBlocked blocked;
  if (!claim_created(made.slot)) return EINTR;
  const int directory = fd_of(place.directory);
  int error = EEXIST;
  for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    made.name = unique_temp_name();
    // Flags 0: a link at the output's name is linked itself, never followed.
    error = linkat(directory, place.name.c_str(), directory, made.name.c_str(), 0) == 0 ? 0 : errno;
  }
  struct stat linked;
  if (error == 0 && (fstatat(directory, made.name.c_str(), &linked, AT_SYMLINK_NOFOLLOW) != 0 ||
                     !same_file(id_of(linked), place.kept_id))) {
    // Another file took the output's name before the link: not the one
    // the run holds, so no backup of it.
    unlinkat(directory, made.name.c_str(), 0);
    error = EIO;
  }
  if (error != 0) {
    forget_created(made.slot);
    return error;
  }
  made.id = id_of(linked);
  note_created(made.slot, directory, made.name, linked);
  return 0;
}

// Writes everything `from` reads into `to`.
bool copy_content(int from, int to) {
  char buffer[64 * 1024];
  for (;;) {
    const long got = read_some(from, buffer, sizeof buffer);
    if (got < 0) return false;
    if (got == 0) return true;
    if (!write_all(to, buffer, static_cast<std::size_t>(got))) return false;
  }
}

// Creates a new file at a name of its own, readable by its owner only
// until it has the output's rights; noted for a signal's handler. -1 when
// it cannot be.
int create_copy(int directory, MadeName &made) {
  const SignalsBlocked blocked;
  if (!claim_created(made.slot)) return -1;
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    made.name = unique_temp_name();
    fd = openat(directory, made.name.c_str(), kFlags, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  struct stat status;
  if (fd >= 0 && fstat(fd, &status) != 0) {
    unlinkat(directory, made.name.c_str(), 0);
    close(fd);
    fd = -1;
  }
  if (fd < 0) {
    forget_created(made.slot);
    return -1;
  }
  made.id = id_of(status);
  note_created(made.slot, directory, made.name, status);
  return fd;
}

// Copies the old output, the file the run holds, into a new file of its
// own name, with what the output keeps, synced. False, with the copy
// gone, when any of that fails.
bool copy_old_output(const OutputPlace &place, const KeptMetadata &kept, MadeName &made) {
  const int directory = fd_of(place.directory);
  const int from = openat(directory, place.name.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (from < 0) return false;
  if (!same_file(id_of_open(from), place.kept_id)) {
    close(from);
    return false;
  }
  const int to = create_copy(directory, made);
  bool copied = to >= 0 && copy_content(from, to) && keep_before_move(to, kept) && sync_file(to);
  close(from);
  if (to >= 0 && close(to) != 0) copied = false;
  if (to >= 0 && !copied) {
    unlinkat(directory, made.name.c_str(), 0);
    forget_created(made.slot);
  }
  return copied;
}

}  // namespace

FileId identity_of(Handle file) {
  return id_of_open(fd_of(file));
}

bool keep_backup(const OutputPlace &place, const std::string &backup_name, const FileId &input,
                 const KeptMetadata &kept) {
  const int directory = fd_of(place.directory);
  switch (look_at_backup(directory, backup_name, place, input)) {
    case BackupName::is_output:
      return true;  // a link of its own keeps it already
    case BackupName::refused:
      return false;
    case BackupName::free:
    case BackupName::replaceable:
      break;
  }
  MadeName made;
  const int linked = link_old_output(place, made);
  if (linked != 0 && !(no_links_here(linked) && copy_old_output(place, kept, made))) return false;
  // One step: an earlier backup is there until the new one takes its name.
  if (renameat(directory, made.name.c_str(), directory, backup_name.c_str()) != 0) {
    unlinkat(directory, made.name.c_str(), 0);
    forget_created(made.slot);
    return false;
  }
  forget_created(made.slot);
  // A writer of the directory may have changed the name since; a backup
  // the run did not make is never taken for one.
  return same_file(id_at(directory, backup_name.c_str()), made.id);
}

}  // namespace travolen
