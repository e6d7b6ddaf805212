// SPDX-License-Identifier: MIT
// The signals that end a run on POSIX systems: their handler, which
// removes the files the run created and has not yet put in place, the
// registry it finds them in, and the start of a run, which installs it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "posix_shared.h"

namespace travolen {

namespace {

// What a signal that ends the run removes: the temporary files the run
// has made, while it has not yet put them in place or removed them, by
// their names in their directories. A slot is free,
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
// One for each temporary file a process may have at once: a run of many
// files has one a worker.
constexpr int kMostCreated = 16;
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

}  // namespace

sigset_t blockable_ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kEndingSignals) sigaddset(&set, signal);
#if defined(SIGRTMIN)
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&set, signal);
#endif
  return set;
}

namespace {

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

}  // namespace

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

void forget_created(int &slot) {
  if (slot >= 0) created[slot].state.store(kFree);
  slot = -1;
}

namespace {

// Installs the handler for every signal that would end the run.
void install_signal_handlers() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = remove_created_and_end;
  action.sa_flags = SA_RESETHAND;
  action.sa_mask = blockable_ending_signals();
  // A signal ignored by whoever started the run stays ignored: it is put
  // back at once. One call a signal, not two, as a run of a small file
  // felt the hundred; the ending signals are held off meanwhile, so that
  // none that comes is taken by the handler for the moment it is set.
  const auto handle = [&](int signal) {
    struct sigaction old;
    if (sigaction(signal, &action, &old) == 0 && old.sa_handler == SIG_IGN) {
      sigaction(signal, &old, nullptr);
    }
  };
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &action.sa_mask, &before);
  for (int signal : kEndingSignals) handle(signal);
#if defined(SIGRTMIN)
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) handle(signal);
#endif
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  // A fault is never held off; nor is one expected here.
  for (int signal : kFaultSignals) handle(signal);
}

}  // namespace

std::vector<std::string> start_run(int argc, char **argv) {
  open_missing_standard_streams();
  // The console is written as the run goes; a reader that has gone away
  // makes a write fail, and changes nothing else.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::signal(SIGPIPE, SIG_IGN);
  // A file-size limit makes the write fail, which the run reports.
  std::signal(SIGXFSZ, SIG_IGN);
  install_signal_handlers();
  process_umask();  // read now, while the run has one thread
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void keep_ending_signals_off_this_thread() {
  const sigset_t ending = blockable_ending_signals();
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
}

}  // namespace travolen
