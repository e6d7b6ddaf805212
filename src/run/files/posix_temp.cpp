// SPDX-License-Identifier: MIT
// The temporary file on POSIX systems: its name, its creation (noted for
// a signal's handler), its removal, telling it from the input and the
// output, and its move over the output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <string_view>

#include "posix_shared.h"

namespace travolen {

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

namespace {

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

bool is_temp_file(const OutputPlace &place, std::string_view in_path, std::string_view out_path,
                  Handle input) {
  if (!place.is_current || place.unique_temp) return false;
  const int directory = fd_of(place.directory);
  // kTempName in the current directory, whether or not it exists.
  const auto names_temp = [&](std::string_view path) {
    return base_of(path) == kTempName &&
           same_file(id_of_open(directory),
                     id_at(AT_FDCWD, std::string(directory_of(path)).c_str()));
  };
  if (names_temp(in_path) || names_temp(out_path)) return true;
  // Under another name only where there is a temporary file at all.
  const FileId temp = id_at(directory, kTempName);
  if (!temp.known) return false;
  const auto is_temp = [&](std::string_view path) {
    return same_file(id_at(AT_FDCWD, std::string(path).c_str()), temp);
  };
  return is_temp(in_path) || is_temp(out_path) || same_file(id_of_open(fd_of(input)), temp);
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

}  // namespace travolen
