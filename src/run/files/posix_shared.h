// SPDX-License-Identifier: MIT
// What the POSIX files of the platform share: descriptors and the
// identities of files, the guard that blocks the ending signals, and the
// registry of the files a run creates, which a signal's handler removes.
#ifndef TRAVOLEN_POSIX_SHARED_H
#define TRAVOLEN_POSIX_SHARED_H

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform.h"

namespace travolen {

// The descriptor a handle holds.
inline int fd_of(Handle file) {
  return static_cast<int>(file);
}

// The identity a look at a file gives.
inline FileId id_of(const struct stat &file) {
  return FileId{static_cast<std::uint64_t>(file.st_dev), static_cast<std::uint64_t>(file.st_ino),
                true};
}

// The identity of what `name` names in `directory`, not following a link.
inline FileId id_at(int directory, const char *name) {
  struct stat file;
  return fstatat(directory, name, &file, AT_SYMLINK_NOFOLLOW) == 0 ? id_of(file) : FileId{};
}

// The identity of the open file `fd`.
inline FileId id_of_open(int fd) {
  struct stat file;
  return fstat(fd, &file) == 0 ? id_of(file) : FileId{};
}

// The ending signals that may be blocked, real-time ones included.
sigset_t blockable_ending_signals();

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

// Claims a slot for a file about to be created, before it is: a signal's
// handler then waits for the file to be noted. False when a signal is
// ending the run; without a free slot the file goes unnoted.
bool claim_created(int &slot);

// Notes the created file `name` in `directory` in its claimed slot.
void note_created(int &slot, int directory, const std::string &name, const struct stat &file);

// The file no longer needs removing if a signal ends the run. One atomic
// store: no signal need be blocked.
void forget_created(int &slot);

// The umask, read once while the run has one thread: reading it means
// setting it, which threads must not do at once.
mode_t process_umask();

}  // namespace travolen

#endif
