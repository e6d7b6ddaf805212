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
#include <memory>
#include <string>

#include "platform.h"

namespace travolen {

// The descriptor a handle holds.
// Opens /dev/null for each standard stream the run was started without,
// so that no file the run opens takes its number and is read or written
// as that stream; "-" then names no stream.
void open_missing_standard_streams();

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

// A name for a new file beside the output: kTempName, a dot and six
// letters or digits, most likely new there (an exclusive creation makes
// sure).
std::string unique_temp_name();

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

// An ACL as the system stores it (a 4-byte version, then entries of a
// 16-bit tag, 16-bit permissions and a 32-bit id, least significant byte
// first), read whole: a few entries in place, more on the heap.
struct AclBytes {
  unsigned char small[4096];
  std::unique_ptr<unsigned char[]> large;
  const unsigned char *data = small;
  std::size_t size = 0;
};

// The tags of an ACL's entries.
enum : unsigned {
  kAclUserObj = 0x01,
  kAclUser = 0x02,
  kAclGroupObj = 0x04,
  kAclGroup = 0x08,
  kAclMask = 0x10,
  kAclOther = 0x20,
};

// Reads the ACL `name` (system.posix_acl_access or _default) of the file
// `fd` whole, whatever its size. False with errno set when it cannot be:
// ENODATA where there is none, ENOMEM where it cannot be held.
bool read_acl(int fd, const char *name, AclBytes &acl);

// Hands each entry of `acl` to `each(tag, perm, id)`, in order.
template <typename Each>
void each_acl_entry(const AclBytes &acl, Each each) {
  const unsigned char *entry = acl.data;
  for (std::size_t at = 4; at + 8 <= acl.size; at += 8) {
    const unsigned tag = entry[at] | (entry[at + 1] << 8);
    const unsigned perm = (entry[at + 2] | (entry[at + 3] << 8)) & 07;
    const std::uint32_t id = entry[at + 4] | (entry[at + 5] << 8) | (entry[at + 6] << 16) |
                             (static_cast<std::uint32_t>(entry[at + 7]) << 24);
    each(tag, perm, id);
  }
}

}  // namespace travolen

#endif
