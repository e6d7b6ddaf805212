// SPDX-License-Identifier: MIT
// What the run holds while it converts: the output's directory, the input,
// the temporary file and the lock. Others who change the names meanwhile,
// a writer of the input, a reader of the directory, a signal, a look that
// fails: the run either converts or says what went wrong, and never lands
// someone else's file at the output or leaves its own behind unsaid.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "scratch_test.h"

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace travolen::testing {
namespace {

using Files = std::map<std::string, std::string>;

// Large enough to be converted in parts, by several threads.
constexpr int kLargeScene = 30000;

// Exchanges two names of `directory` in one step, as renameat2 does.
bool exchange(int directory, const char *a, const char *b) {
  return syscall(SYS_renameat2, directory, a, directory, b, RENAME_EXCHANGE) == 0;
}

// Users with no name on the system, for root to act as: one who may only
// read where the tests put it, and a group for it to be a member of.
constexpr uid_t kReader = 64101;
constexpr gid_t kNamedGroup = 64102;

// Makes this process the user `uid` of group `gid`, a member of `groups`
// besides. For a child of root's only.
bool become_user(uid_t uid, gid_t gid, const std::vector<gid_t> &groups = {}) {
  return setgroups(groups.size(), groups.data()) == 0 && setgid(gid) == 0 && setuid(uid) == 0;
}

// Makes this process the other user, when root runs the tests; else it
// stays the user running them. For a child only.
bool become_other_user() {
  if (!running_as_root()) return true;
  return become_user(kOther, kOtherGroup);
}

// A wrapper that runs the tool as the user `uid`, of the group of that number.
std::vector<std::string> as_user(uid_t uid) {
  return {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
          "--clear-groups"};
}

// A process of the test's own, running `body` until it returns or is
// stopped; stopped when it goes out of scope.
class Helper {
 public:
  explicit Helper(const std::function<void()> &body) {
    pid_ = fork();
    if (pid_ == 0) {
      body();
      _exit(0);
    }
  }
  ~Helper() { stop(); }
  Helper(const Helper &) = delete;
  Helper &operator=(const Helper &) = delete;
  bool started() const { return pid_ > 0; }
  // Ends it, if it still runs; true when it had ended by itself with 0.
  bool stop() {
    if (pid_ <= 0) return finished_well_;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      finished_well_ = false;
    } else {
      finished_well_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    pid_ = -1;
    return finished_well_;
  }
  // Waits for it to end by itself; true when it did with 0.
  bool wait() {
    if (pid_ <= 0) return finished_well_;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    finished_well_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return finished_well_;
  }

 private:
  pid_t pid_ = -1;
  bool finished_well_ = false;
};

// A helper that exchanges names `a` and `b` of `directory` over and over,
// as the other user when root runs the tests.
std::function<void()> exchanging(int directory, const char *a, const char *b) {
  return [=] {
    if (!become_other_user()) _exit(1);
    for (;;) exchange(directory, a, b);
  };
}

// The process strace runs the tool in: the child of `strace_pid` that
// runs another program than strace (whose own children probe the system).
int traced_tool(int strace_pid) {
  const std::string self = "/proc/" + std::to_string(strace_pid) + "/task/";
  for (int i = 0; i < 20000; ++i, usleep(1000)) {
    std::ifstream children(self + std::to_string(strace_pid) + "/children");
    for (int child = 0; children >> child;) {
      std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
      std::string name;
      if (comm >> name && name != "strace") return child;
    }
  }
  return -1;
}

// A thread of `pid` in one of the system calls `calls`, and the calls'
// arguments, as /proc shows a thread that is held in one.
struct InCall {
  bool found = false;
  std::vector<unsigned long> args;
};

InCall in_call(int pid, std::initializer_list<long> calls) {
  InCall result;
  std::error_code error;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto &task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream file(task.path() / "syscall");
    long number = -1;
    if (!(file >> number)) continue;  // "running", or gone
    for (long call : calls) result.found = result.found || number == call;
    if (!result.found) continue;
    std::string word;
    while (file >> word) result.args.push_back(std::stoul(word, nullptr, 16));
    return result;
  }
  return result;
}

// Waits until a thread of `pid` is in one of `calls`, as strace holds it.
bool wait_in_call(int pid, std::initializer_list<long> calls) {
  for (int i = 0; i < 20000; ++i) {
    if (in_call(pid, calls).found) return true;
    usleep(1000);
  }
  return false;
}

// Keeps process `pid` (none, if not positive), held by strace in a call,
// from going on once strace lets it: a stop signal waits for it as it
// leaves the call. What the test does until it is let go (or the scope
// ends) then comes before the process's next step, however slow the test.
class Stopped {
 public:
  explicit Stopped(int pid) : pid_(pid) {
    if (pid_ > 0) kill(pid_, SIGSTOP);
  }
  ~Stopped() { go_on(); }
  Stopped(const Stopped &) = delete;
  Stopped &operator=(const Stopped &) = delete;
  void go_on() {
    if (pid_ > 0) kill(pid_, SIGCONT);
    pid_ = -1;
  }

 private:
  int pid_;
};

// Waits, polling, until `done` says so; false when it never did.
bool wait_until(const std::function<bool()> &done) {
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    usleep(1000);
  }
  return false;
}

// True when `fd` of process `pid` is the file at `path`.
bool is_file_of(int pid, unsigned long fd, const std::string &path) {
  struct stat open_file, named;
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  return stat(link.c_str(), &open_file) == 0 && stat(path.c_str(), &named) == 0 &&
         open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

// True when process `pid` has the descriptor `fd` open.
bool is_open_in(int pid, unsigned long fd) {
  struct stat link;
  return lstat(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str(), &link) == 0;
}

// Where in its file the descriptor `fd` of process `pid` reads next; -1
// when that cannot be told.
long long position_of(int pid, unsigned long fd) {
  std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  std::string word;
  long long position = -1;
  while (info >> word && word != "pos:") {
  }
  return info >> position ? position : -1;
}

// The inode number of the file at `path` (not following a link), 0 when
// there is none.
ino_t inode_of(const std::string &path) {
  struct stat file;
  return lstat(path.c_str(), &file) == 0 ? file.st_ino : 0;
}

// A wrapper that runs the tool under strace (following its threads, its
// own output thrown away) with each of `injections` ("CALLS:INJECT")
// done; with `only`, to the calls alone that name that file or use a
// descriptor of it (strace's -P). `only` is then an absolute path with no
// link on the way, as the system shows a descriptor's file.
std::vector<std::string> strace_injecting(const std::vector<std::string> &injections,
                                          const std::string &only = "") {
  std::string calls;
  for (const std::string &injection : injections) {
    calls += (calls.empty() ? "" : ",") + injection.substr(0, injection.find(':'));
  }
  std::vector<std::string> wrapper = {"strace", "-f", "-qq", "-o", "/dev/null"};
  if (!only.empty()) wrapper.insert(wrapper.end(), {"-P", only});
  wrapper.insert(wrapper.end(), {"-e", "trace=" + calls});
  for (const std::string &injection : injections) {
    wrapper.insert(wrapper.end(), {"-e", "inject=" + injection});
  }
  return wrapper;
}

// The path `path` names, every link on the way followed.
std::string real_path(const std::string &path) {
  char *real = realpath(path.c_str(), nullptr);
  std::string result = real != nullptr ? real : path;
  std::free(real);
  return result;
}

// The numbers of the processes that took the flock locks on `directory`,
// as the system's table of locks names them.
std::vector<pid_t> lock_takers(const std::string &directory) {
  std::vector<pid_t> takers;
  std::ifstream locks("/proc/locks");
  const std::string inode = ":" + std::to_string(inode_of(directory)) + " ";
  for (std::string line; std::getline(locks, line);) {
    char kind[16] = "";
    int taker = 0;
    if (std::sscanf(line.c_str(), "%*d: %15s %*s %*s %d", kind, &taker) == 2 &&
        std::string(kind) == "FLOCK" && line.find(inode) != std::string::npos) {
      takers.push_back(taker);
    }
  }
  return takers;
}

// Starts a process of root's numbered `wanted`, a copy of this one that
// waits until it is killed: clone3 gives a new process the number asked
// for, to root. Its number, or -1 when it cannot be had.
pid_t start_numbered(pid_t wanted) {
  struct {
    std::uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid,
        set_tid_size;
  } args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<std::uintptr_t>(&wanted);
  args.set_tid_size = 1;
  const long pid = syscall(SYS_clone3, &args, sizeof args);
  if (pid == 0) {
    for (;;) pause();
  }
  return static_cast<pid_t>(pid);
}

// Every temporary file of a run's own making in `directory`: tv.$$$ and
// tv.$$$.XXXXXX.
std::vector<std::string> temp_files(const std::string &directory) {
  std::vector<std::string> names;
  for (const auto &[name, content] : directory_content(directory)) {
    if (name.rfind("tv.$$$", 0) == 0) names.push_back(name);
  }
  return names;
}

// The temporary files of each of `directories`, by path, in one line.
std::string temps_in(std::initializer_list<std::string> directories) {
  std::string text;
  for (const std::string &directory : directories) {
    for (const std::string &name : temp_files(directory)) text += directory + "/" + name + " ";
  }
  return text;
}

using HeldHandles = MaskedScratchTest;

TEST_F(HeldHandles, TheFileReadAndTheNameReplacedAreInOneDirectory) {
  TRAVOLEN_NEEDS_TOOL(have_strace(), "needs strace to widen the race");
  // `link` names A or B, exchanged with `spare` all the while; the run
  // converts link/x.stg in place. Whichever directory it took, it reads
  // and replaces the file there: never one's content in the other.
  ASSERT_EQ(mkdir(path("A").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("B").c_str(), 0755), 0);
  ASSERT_EQ(symlink("A", path("link").c_str()), 0);
  ASSERT_EQ(symlink("B", path("spare").c_str()), 0);
  const int directory = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  const std::string a = test_scene(1), b = test_scene(2);
  const std::string a_converted = test_scene_at(1, 120), b_converted = test_scene_at(2, 120);
  ToolOptions slowed;
  // Each open held a little after it is made: the name is resolved, then
  // the link changes before anything else is opened.
  slowed.wrapper = under_strace("openat", "delay_exit=2000");
  int converted = 0;
  for (int run = 0; run < 100; ++run) {
    write_file(path("A/x.stg"), a);
    write_file(path("B/x.stg"), b);
    ToolResult result;
    {
      Helper swapper([directory] {
        for (;;) exchange(directory, "link", "spare");
      });
      ASSERT_TRUE(swapper.started());
      result = run_tool(dir, {"link/x.stg", "-120"}, slowed);
    }
    const std::string now_a = read_file(path("A/x.stg")), now_b = read_file(path("B/x.stg"));
    const std::string context = "run " + std::to_string(run) + ": " + result.out;
    EXPECT_TRUE(now_a == a || now_a == a_converted) << context << "A holds\n" << now_a;
    EXPECT_TRUE(now_b == b || now_b == b_converted) << context << "B holds\n" << now_b;
    if (result.status == 0) {
      ++converted;
      EXPECT_TRUE((now_a == a_converted) != (now_b == b_converted)) << context;
    } else {
      EXPECT_EQ(result.status, 1) << context;
      EXPECT_TRUE(now_a == a && now_b == b) << context;
    }
    EXPECT_EQ(temps_in({path("A"), path("B"), dir}), "") << context;
    if (HasFailure()) break;
  }
  close(directory);
  EXPECT_GT(converted, 0);
}

TEST_F(HeldHandles, AFileSavedOverTheInputDuringTheRunStaysAtItsName) {
  TRAVOLEN_NEEDS_TOOL(have_strace(), "needs strace to hold the run at its sync");
  // An editor saves the file while the run converts it in place: a new
  // file renamed over the input's name, while the run is held at the sync
  // of its temporary file.
  struct Case {
    const char *name;
    std::string folder;  // where the file is, from the working directory
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"in place", ".", {"scene", "-120"}},
      {"named twice", ".", {"scene", "scene", "-120"}},
      {"in another directory", "sub", {"sub/scene", "-120"}},
  };
  const std::string edited = "STAGE\r\nMAXFRAMES 60\r\nACTOR \"edited\"\r\n";
  for (const Case &c : cases) {
    remove_tree(dir);
    dir = make_scratch_directory();
    if (c.folder != ".") {
      ASSERT_EQ(mkdir(path(c.folder).c_str(), 0755), 0);
    }
    const std::string folder = path(c.folder);
    write_file(folder + "/scene", test_scene(3));
    ToolOptions held;
    held.wrapper = under_strace("fsync", "delay_enter=400000:when=1");
    const RunningTool tool = start_tool(dir, c.args, held);
    const int pid = traced_tool(tool.pid);
    ASSERT_TRUE(pid > 0 && wait_in_call(pid, {SYS_fsync})) << c.name;
    write_file(folder + "/scene.new", edited);
    ASSERT_EQ(rename((folder + "/scene.new").c_str(), (folder + "/scene").c_str()), 0);
    const ToolResult result = finish_tool(tool);
    const std::string out_name = c.args[c.args.size() - 2];
    EXPECT_EQ(after_banner(result), "Cannot write output file " + out_name + ".\n") << c.name;
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(directory_content(folder), (Files{{"scene", edited}})) << c.name;
    if (c.folder != ".") {
      EXPECT_EQ(directory_content(dir), (Files{{c.folder, "<dir>"}})) << c.name;
    }
  }
}

TEST_F(HeldHandles, AWriteToTheInputAfterItWasReadIsKept) {
  TRAVOLEN_NEEDS_TOOL(have_strace(), "needs strace to hold the run at its sync");
  // In place, held at the sync of its temporary file: the input has been
  // read and converted, and a write to it now would be lost with the
  // move. Its last change long past, the run keeps no watch on it; its
  // times and size alone tell.
  const std::string scene = test_scene(3);
  std::string overwritten = scene;
  overwritten.replace(scene.size() / 2, 5, "FRAME");
  struct Case {
    const char *name;
    std::string after;  // what the write makes of the file
  };
  const Case cases[] = {
      {"appended", scene + "ACTOR \"late\"\r\n"},
      {"overwritten", overwritten},
      {"truncated", scene.substr(0, scene.size() / 2)},
  };
  for (const Case &c : cases) write_file(path(c.name), scene);
  // One wait for them all, until their change is older than any watch.
  const timespec pause = {3, 500000000L};
  nanosleep(&pause, nullptr);
  for (const Case &c : cases) {
    struct stat file;
    ASSERT_EQ(stat(path(c.name).c_str(), &file), 0);
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    ASSERT_GT((now.tv_sec - file.st_ctim.tv_sec) * 1000000000L + now.tv_nsec - file.st_ctim.tv_nsec,
              3000000000L)
        << c.name << ": changed too lately";
    ToolOptions held;
    held.wrapper = under_strace("fsync", "delay_enter=200000:when=1");
    const RunningTool tool = start_tool(dir, {c.name, "-120"}, held);
    const int pid = traced_tool(tool.pid);
    ASSERT_TRUE(pid > 0 && wait_in_call(pid, {SYS_fsync})) << c.name;
    Stopped stopped(pid);
    // Only what differs is written, the size set first.
    std::size_t same = 0;
    while (same < c.after.size() && same < scene.size() && c.after[same] == scene[same]) ++same;
    const int writer = open(path(c.name).c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    if (c.after.size() < scene.size()) {
      ASSERT_EQ(ftruncate(writer, static_cast<off_t>(c.after.size())), 0);
    }
    const std::string rest = c.after.substr(same);
    ASSERT_EQ(pwrite(writer, rest.data(), rest.size(), static_cast<off_t>(same)),
              static_cast<ssize_t>(rest.size()));
    close(writer);
    stopped.go_on();
    const ToolResult result = finish_tool(tool);
    EXPECT_EQ(after_banner(result), "Input file changed while it was read.\n") << c.name;
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(read_file(path(c.name)), c.after) << c.name;
    EXPECT_EQ(temps_in({dir}), "") << c.name;
  }
}

TEST_F(HeldHandles, AFileExchangedForTheTemporaryFileAtTheMoveIsCaught) {
  TRAVOLEN_NEEDS_TOOL(have_strace(), "needs strace to hold the run at its move");
  // The working directory is the group's to write, not sticky: another
  // user may exchange tv.$$$ with a file of theirs at any moment, even
  // within the move.
  struct Case {
    const char *name;
    std::vector<std::string> args;
    bool once;  // exchanged once, while the move is held; else in a loop all the while
    int runs;
  };
  const Case cases[] = {
      {"a separate output, exchanged at the move", {"scene", "out", "-120"}, true, 1},
      {"in place, exchanged at the move", {"scene", "-120"}, true, 1},
      {"a separate output, exchanged in a loop", {"scene", "out", "-120"}, false, 20},
  };
  const std::string scene = test_scene(3), converted = test_scene_at(3, 120);
  const std::string theirs = "another user's";
  for (const Case &c : cases) {
    const std::string out = c.args[c.args.size() - 2];
    const std::string overtaken = "Another file took the place of output file " + out + ".\n";
    const std::string refused = "Cannot write output file " + out + ".\n";
    for (int run = 0; run < c.runs; ++run) {
      remove_tree(dir);
      dir = make_scratch_directory();
      ASSERT_EQ(chmod(dir.c_str(), 0770), 0);
      write_file(path("scene"), scene);
      if (out != "scene") write_file(path(out), "old output");
      write_file(path("theirs"), theirs);
      if (running_as_root()) {
        ASSERT_EQ(chown(dir.c_str(), static_cast<uid_t>(-1), kOtherGroup), 0);
        ASSERT_EQ(chown(path("theirs").c_str(), kOther, kOtherGroup), 0);
      }
      const int directory = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(directory, 0);
      ToolOptions held;
      held.wrapper =
          under_strace("renameat,renameat2", c.once ? "delay_enter=300000" : "delay_enter=20000");
      ToolResult result;
      if (c.once) {
        const RunningTool tool = start_tool(dir, c.args, held);
        const int pid = traced_tool(tool.pid);
        ASSERT_TRUE(pid > 0 && wait_in_call(pid, {SYS_renameat, SYS_renameat2})) << c.name;
        Helper once([directory] {
          if (!become_other_user() || !exchange(directory, "tv.$$$", "theirs")) _exit(1);
        });
        EXPECT_TRUE(once.wait()) << c.name;
        result = finish_tool(tool);
      } else {
        Helper loop(exchanging(directory, "tv.$$$", "theirs"));
        result = run_tool(dir, c.args, held);
      }
      close(directory);
      const std::string now = read_file(path(out));
      const std::string context = std::string(c.name) + ", run " + std::to_string(run) + ": ";
      if (c.once) {
        EXPECT_EQ(after_banner(result), overtaken) << context;
        EXPECT_EQ(result.status, 1) << context;
        EXPECT_EQ(now, theirs) << context;
      } else if (result.status == 0) {
        EXPECT_EQ(now, converted) << context << result.out;
      } else {
        EXPECT_EQ(result.status, 1) << context << result.out;
        if (now == theirs) {
          EXPECT_EQ(after_banner(result), overtaken) << context;
        } else {
          EXPECT_EQ(after_banner(result), refused) << context;
          EXPECT_EQ(now, "old output") << context;
        }
      }
      if (HasFailure()) return;
    }
  }
}

// A test in a directory of a file system of its own, made on a loop
// device: where no one else makes or removes files, so that what the
// file system does (which inode number a new file gets, say) is known.
// Root alone can mount one; the mount and the device go with the test,
// whatever its end.
class LoopMounted : public MaskedScratchTest {
 protected:
  LoopMounted(std::string type, std::string mkfs_options)
      : type_(std::move(type)), mkfs_options_(std::move(mkfs_options)) {}
  void SetUp() override {
    MaskedScratchTest::SetUp();
    if (dir.empty()) return;  // skipped
    if (!running_as_root()) GTEST_SKIP() << "needs root to mount a file system";
    TRAVOLEN_NEEDS_TOOL(have_strace(), "needs strace to hold the run");
    TRAVOLEN_NEEDS_TOOL(std::system(("command -v mkfs." + type_ + " >/dev/null").c_str()) == 0,
                        "needs mkfs." + type_ + " (e2fsprogs) to make a file system");
    const std::string image = path("image");
    { std::ofstream made(image, std::ios::binary); }
    if (truncate(image.c_str(), 24L * 1024 * 1024) != 0 ||
        std::system(
            ("mkfs." + type_ + " -q -F " + mkfs_options_ + " '" + image + "' >/dev/null 2>&1")
                .c_str()) != 0) {
      GTEST_SKIP() << "needs mkfs." << type_ << " to make a file system";
    }
    if (std::FILE *found =
            popen(("losetup --find --show '" + image + "' 2>/dev/null").c_str(), "r")) {
      char line[256] = "";
      if (std::fgets(line, sizeof line, found) != nullptr) device_ = line;
      pclose(found);
    }
    while (!device_.empty() && (device_.back() == '\n' || device_.back() == ' ')) {
      device_.pop_back();
    }
    if (device_.empty()) GTEST_SKIP() << "needs a loop device (losetup)";
    mount_point_ = path("mnt");
    ASSERT_EQ(mkdir(mount_point_.c_str(), 0755), 0);
    if (std::system(("mount -t " + type_ + " '" + device_ + "' '" + mount_point_ + "' 2>/dev/null")
                        .c_str()) != 0) {
      GTEST_SKIP() << "needs to mount an " << type_ << " file system";
    }
    mounted_ = true;
    work = real_path(mount_point_) + "/work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  }
  void TearDown() override {
    if (mounted_ && std::system(("umount '" + mount_point_ + "'").c_str()) != 0) {
      std::system(("umount -l '" + mount_point_ + "'").c_str());
    }
    if (!device_.empty()) std::system(("losetup -d '" + device_ + "'").c_str());
    MaskedScratchTest::TearDown();
  }
  std::string work;  // a directory in the file system, by its real path

 private:
  std::string type_, mkfs_options_;
  std::string device_, mount_point_;
  bool mounted_ = false;
};

// An ext2 file system whose times have a grain of one second: 128-byte
// inodes hold times in whole seconds.
class OneSecondClock : public LoopMounted {
 protected:
  OneSecondClock() : LoopMounted("ext2", "-I 128") {}
  void SetUp() override {
    LoopMounted::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The premise: a file's times there are whole seconds.
    write_file(work + "/probe", "probe");
    struct stat probe;
    ASSERT_EQ(stat((work + "/probe").c_str(), &probe), 0);
    ASSERT_EQ(probe.st_mtim.tv_nsec, 0) << "the file system keeps times finer than a second";
    ASSERT_EQ(unlink((work + "/probe").c_str()), 0);
  }
};

// A fresh ext4 file system, as most systems' own: a new file there takes
// the lowest inode number free in its directory's group, which is the one
// last freed.
class FreshExt4 : public LoopMounted {
 protected:
  FreshExt4() : LoopMounted("ext4", "") {}
};

// Waits for the start of the next second of the clock, and a little more,
// so that what follows within a fraction of a second gets the same times.
void wait_for_a_fresh_second() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const long wait_ns = 1000000000L - now.tv_nsec + 30000000L;
  const timespec pause = {wait_ns / 1000000000L, wait_ns % 1000000000L};
  nanosleep(&pause, nullptr);
}

TEST_F(OneSecondClock, AnInputRewrittenWithinTheSameSecondIsCaught) {
  // Same size, same times: only the bytes in the middle change, while the
  // run is held at a read of the input.
  struct Case {
    const char *name;
    int actors;
    std::vector<std::string> args;
    const char *call;
    long number;
  };
  const Case cases[] = {
      {"a small file", 3, {"scene", "out", "-120"}, "read", SYS_read},
      {"a large file, in place", kLargeScene, {"scene", "-120"}, "pread64", SYS_pread64},
  };
  for (const Case &c : cases) {
    for (const auto &[name, content] : directory_content(work)) unlink((work + "/" + name).c_str());
    const bool in_place = c.args.size() == 2;
    if (!in_place) write_file(work + "/out", "old output");
    const std::string scene = test_scene(c.actors);
    std::string changed = scene;
    changed.replace(changed.size() / 2, 5, "FRAME");
    ToolOptions held;
    held.wrapper = under_strace(c.call, "delay_enter=200000");
    wait_for_a_fresh_second();
    write_file(work + "/scene", scene);
    const RunningTool tool = start_tool(work, c.args, held);
    const int pid = traced_tool(tool.pid);
    ASSERT_GT(pid, 0);
    bool rewritten = false;
    for (int i = 0; i < 20000 && !rewritten; ++i, usleep(500)) {
      const InCall call = in_call(pid, {c.number});
      if (!call.found || call.args.empty() || !is_file_of(pid, call.args[0], work + "/scene")) {
        continue;
      }
      const int writer = open((work + "/scene").c_str(), O_WRONLY);
      ASSERT_GE(writer, 0);
      const off_t middle = static_cast<off_t>(scene.size() / 2);
      ASSERT_EQ(pwrite(writer, changed.data() + middle, 5, middle), 5);
      close(writer);
      rewritten = true;
    }
    ASSERT_TRUE(rewritten) << c.name;
    const ToolResult result = finish_tool(tool);
    EXPECT_EQ(after_banner(result), "Input file changed while it was read.\n") << c.name;
    EXPECT_EQ(result.status, 1) << c.name;
    // Compared whole, not shown: a large scene would fill the screen.
    std::string names;
    for (const auto &[name, content] : directory_content(work)) names += name + " ";
    EXPECT_TRUE(
        directory_content(work) ==
        (in_place ? Files{{"scene", changed}} : Files{{"scene", changed}, {"out", "old output"}}))
        << c.name << ": " << names;
  }
}

TEST_F(OneSecondClock, WithoutAWatchAnInputRewrittenDuringTheReadIsNeverTorn) {
  // No watch on the input can be had, and it changed within the second:
  // a write now need not change its times. The run is held at a read of
  // it, part of it read, and all of it is rewritten, same size: the run
  // says so, or converts one whole version of it, never a mix of both.
  constexpr int kActors = 2000;  // read a piece at a time
  const std::string before = test_scene(kActors);
  std::string after = before;
  for (std::size_t at = 0; (at = after.find("\"a", at)) != std::string::npos;) after[++at] = 'b';
  std::string after_converted = test_scene_at(kActors, 120);
  for (std::size_t at = 0; (at = after_converted.find("\"a", at)) != std::string::npos;) {
    after_converted[++at] = 'b';
  }
  ToolOptions held;
  held.wrapper = strace_injecting({"read:delay_enter=200000", "inotify_add_watch:error=ENOSPC"});
  write_file(work + "/out", "old output");
  wait_for_a_fresh_second();
  write_file(work + "/scene", before);
  const RunningTool tool = start_tool(work, {"scene", "out", "-120"}, held);
  const int pid = traced_tool(tool.pid);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_until([&] {
    const InCall call = in_call(pid, {SYS_read});
    return call.found && !call.args.empty() && is_file_of(pid, call.args[0], work + "/scene") &&
           position_of(pid, call.args[0]) > 0;
  }));
  {
    const Stopped stopped(pid);
    const int writer = open((work + "/scene").c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(pwrite(writer, after.data(), after.size(), 0), static_cast<ssize_t>(after.size()));
    close(writer);
  }
  const ToolResult result = finish_tool(tool);
  const std::string out = read_file(work + "/out");
  if (result.status == 0) {
    // Where it is torn, its first and last actors tell.
    const std::size_t first = out.find("ACTOR"), last = out.rfind("ACTOR");
    EXPECT_TRUE(out == test_scene_at(kActors, 120) || out == after_converted)
        << "the output's first actor: " << out.substr(first, 12) << ", its last "
        << out.substr(last, 15);
  } else {
    EXPECT_EQ(after_banner(result), "Input file changed while it was read.\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(out, "old output");
  }
  EXPECT_EQ(temp_files(work), std::vector<std::string>{});
}

TEST_F(FreshExt4, AFileFreedDuringTheRunCannotPassForTheRunsOwn) {
  // In place, held right after it closed its temporary file, and before
  // that the input: a file freed now gives its inode number to the next
  // new file there, which the checks before the move would take for the
  // run's own, were the run's files not held.
  const std::string scene = test_scene(3), theirs = "STAGE\r\nMAXFRAMES 24\r\n";
  const std::string saved = "STAGE\r\nMAXFRAMES 60\r\nACTOR \"saved\"\r\n";
  const std::string saved_again = "STAGE\r\nMAXFRAMES 60\r\nACTOR \"saved again\"\r\n";
  // The other user removes the run's temporary file and makes one of
  // their own.
  const auto their_temp = [&] {
    const int directory = open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Helper other([&] {
      if (!become_other_user() || unlinkat(directory, "tv.$$$", 0) != 0) _exit(1);
      const int made = openat(directory, "tv.$$$", O_WRONLY | O_CREAT | O_EXCL, 0644);
      const auto size = static_cast<ssize_t>(theirs.size());
      _exit(made >= 0 && write(made, theirs.data(), theirs.size()) == size ? 0 : 1);
    });
    const bool done = directory >= 0 && other.wait();
    if (directory >= 0) close(directory);
    return done;
  };
  // An editor saves twice: a new file renamed over the input frees it,
  // and the second save's file may take its number.
  const auto two_saves = [&] {
    bool done = true;
    for (const std::string &save : {saved, saved_again}) {
      write_file(work + "/scene.new", save);
      done = done && rename((work + "/scene.new").c_str(), (work + "/scene").c_str()) == 0;
    }
    return done;
  };
  struct Case {
    const char *name;
    mode_t mode;                      // the directory's
    std::function<bool()> meanwhile;  // done while the run is held; false if it could not be
    std::string checked;              // the file whose number the run checks
    Files after;
  };
  const Case cases[] = {
      // Anyone may remove root's files there, the temporary file too.
      {"another user's new temporary file",
       0777,
       their_temp,
       "tv.$$$",
       {{"scene", scene}, {"tv.$$$", theirs}}},
      {"an editor's second save", 0755, two_saves, "scene", {{"scene", saved_again}}},
  };
  for (const Case &c : cases) {
    for (const auto &[name, content] : directory_content(work)) unlink((work + "/" + name).c_str());
    ASSERT_EQ(chmod(work.c_str(), c.mode), 0);
    write_file(work + "/scene", scene);
    // Held at the sync of the temporary file, which tells its descriptor,
    // then once that descriptor is closed.
    ToolOptions held;
    held.wrapper =
        strace_injecting({"fsync:delay_enter=200000", "close:delay_exit=200000"}, work + "/tv.$$$");
    const RunningTool tool = start_tool(work, {"scene", "-120"}, held);
    const int pid = traced_tool(tool.pid);
    ASSERT_TRUE(pid > 0 && wait_in_call(pid, {SYS_fsync})) << c.name;
    const unsigned long fd = in_call(pid, {SYS_fsync}).args.at(0);
    ASSERT_TRUE(wait_until([&] {
      const InCall call = in_call(pid, {SYS_close});
      return call.found && !call.args.empty() && call.args[0] == fd && !is_open_in(pid, fd);
    })) << c.name;
    std::string numbers;
    {
      const Stopped stopped(pid);
      const ino_t number = inode_of(work + "/" + c.checked);
      EXPECT_TRUE(c.meanwhile()) << c.name;
      numbers = "; " + c.checked + " was inode " + std::to_string(number) + ", the new one is " +
                std::to_string(inode_of(work + "/" + c.checked));
    }
    const ToolResult result = finish_tool(tool);
    EXPECT_EQ(after_banner(result), "Cannot write output file scene.\n") << c.name << numbers;
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(directory_content(work), c.after) << c.name << numbers;
  }
}

TEST_F(HeldHandles, AReaderOfTheDirectoryCannotHoldARunOff) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to act as a user who may only read";
  // Whoever may open a directory may lock it; one who cannot change it
  // does not make a run wait. The lock's holder is the other user, a
  // member of kNamedGroup besides; the run, root's, is given far longer
  // than it needs.
  struct Case {
    const char *name;
    int kind;         // LOCK_SH or LOCK_EX
    bool here;        // the working directory, else shared/
    std::string acl;  // entries setfacl adds to shared/, of mode 0755
    // The lock is taken by a child of the holder's, which ends; its
    // number then goes to a process of root's, who may write anywhere but
    // has not the directory open.
    bool taker_ends;
  };
  const std::string group = std::to_string(kNamedGroup);
  const Case cases[] = {
      {"a shared lock", LOCK_SH, false, "", false},
      {"an exclusive lock", LOCK_EX, false, "", false},
      {"an exclusive lock on the working directory", LOCK_EX, true, "", false},
      // The group's entry would let it write, the mask does not; the
      // mode's bits for everyone else would.
      {"a member of a group whom the mask denies writing", LOCK_SH, false,
       "g:" + group + ":rwx,m::r-x,o::rwx", false},
      {"a lock whose taker has ended, its number now root's", LOCK_SH, false, "", true},
  };
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);  // root's, which the other user may read
  ToolOptions limited;
  limited.wrapper = {"timeout", "-s", "KILL", "10"};
  for (const Case &c : cases) {
    if (!c.acl.empty() && !have_setfacl()) {
      std::fprintf(stderr, "Left out, for want of setfacl: %s\n", c.name);
      continue;
    }
    const std::string locked = c.here ? dir : path("shared");
    if (!c.here) {
      remove_tree(locked);
      ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    }
    if (!c.acl.empty()) {
      ASSERT_EQ(std::system(("setfacl -m '" + c.acl + "' '" + locked + "'").c_str()), 0);
    }
    write_file(locked + "/x.stg", test_scene(2));
    struct Report {
      bool held, may_write;
      pid_t taker;
    };
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    ToolResult result;
    {
      Helper holder([&] {
        close(ready[0]);
        Report report{false, false, getpid()};
        const int fd = become_user(kOther, kOtherGroup, {kNamedGroup})
                           ? open(locked.c_str(), O_RDONLY | O_DIRECTORY)
                           : -1;
        report.may_write = access(locked.c_str(), W_OK) == 0;
        if (fd >= 0 && c.taker_ends) {
          report.taker = fork();
          if (report.taker == 0) _exit(flock(fd, c.kind) == 0 ? 0 : 1);
          int status = 0;
          report.held = report.taker > 0 && waitpid(report.taker, &status, 0) == report.taker &&
                        WIFEXITED(status) && WEXITSTATUS(status) == 0;
        } else {
          report.held = fd >= 0 && flock(fd, c.kind) == 0;
        }
        if (write(ready[1], &report, sizeof report) != sizeof report) _exit(1);
        pause();
      });
      close(ready[1]);
      Report report{};
      ASSERT_EQ(read(ready[0], &report, sizeof report), static_cast<ssize_t>(sizeof report));
      close(ready[0]);
      ASSERT_TRUE(report.held) << c.name;
      ASSERT_FALSE(report.may_write) << c.name << ": the holder may write there";
      pid_t root_process = -1;
      if (c.taker_ends) {
        const std::vector<pid_t> takers = lock_takers(locked);
        ASSERT_EQ(std::count(takers.begin(), takers.end(), report.taker), 1)
            << c.name << ": the table of locks does not name the taker";
        root_process = start_numbered(report.taker);
        if (root_process != report.taker) {
          std::fprintf(stderr, "Left out, for want of a process numbered at will: %s\n", c.name);
          continue;
        }
      }
      result = run_tool(dir, {c.here ? "x.stg" : "shared/x.stg", "-120"}, limited);
      if (root_process > 0) {
        kill(root_process, SIGKILL);
        waitpid(root_process, nullptr, 0);
      }
    }
    EXPECT_EQ(result.status, 0) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
    EXPECT_EQ(read_file(locked + "/x.stg"), test_scene_at(2, 120)) << c.name;
    EXPECT_EQ(temps_in({locked}), "") << c.name;
  }
}

TEST_F(HeldHandles, TwoRunsBesideAReadersLockLoseNoFile) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to act as other users";
  TRAVOLEN_NEEDS_TOOL(have_strace(), "needs strace to hold the runs");
  // A reader's lock on the directory holds no run off: two runs of one
  // user who may write there go on side by side. The first is held at its
  // move while the second converts another file and is held at its sync:
  // neither takes the other's temporary file for its own, or for a stale
  // one to remove.
  struct Case {
    const char *name;
    uid_t runner;     // who runs both, in a directory of root's of mode 0755
    std::string acl;  // entries setfacl adds to the directory, if any
    uid_t reader;     // who holds a shared lock on it, and may only read it
  };
  const Case cases[] = {
      {"root's runs", 0, "", kOther},
      {"the runs of a user whom an ACL entry lets write", kOther,
       "u:" + std::to_string(kOther) + ":rwx", kReader},
  };
  const std::string a = test_scene(1), b = test_scene(2);
  for (const Case &c : cases) {
    if (!c.acl.empty() && !have_setfacl()) {
      std::fprintf(stderr, "Left out, for want of setfacl: %s\n", c.name);
      continue;
    }
    remove_tree(dir);
    dir = make_scratch_directory();
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    if (!c.acl.empty()) {
      ASSERT_EQ(std::system(("setfacl -m '" + c.acl + "' '" + dir + "'").c_str()), 0);
    }
    write_file(path("a.stg"), a);
    write_file(path("b.stg"), b);
    for (const char *name : {"a.stg", "b.stg"}) {
      ASSERT_EQ(chown(path(name).c_str(), c.runner, c.runner), 0);
    }
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    Helper reader([&] {
      close(ready[0]);
      const int fd =
          become_user(c.reader, c.reader) ? open(dir.c_str(), O_RDONLY | O_DIRECTORY) : -1;
      // Held, and by one who may not write there.
      const char held =
          fd >= 0 && flock(fd, LOCK_SH) == 0 && access(dir.c_str(), W_OK) != 0 ? 'y' : 'n';
      if (write(ready[1], &held, 1) != 1) _exit(1);
      pause();
    });
    close(ready[1]);
    char held = 'n';
    ASSERT_EQ(read(ready[0], &held, 1), 1);
    close(ready[0]);
    ASSERT_EQ(held, 'y') << c.name;

    const std::vector<std::string> runner =
        c.runner == 0 ? std::vector<std::string>{} : as_user(c.runner);
    ToolOptions first, second;
    first.wrapper = under_strace("renameat,renameat2", "delay_enter=1000000");
    first.wrapper.insert(first.wrapper.end(), runner.begin(), runner.end());
    second.wrapper = under_strace("fsync", "delay_enter=200000:when=1");
    second.wrapper.insert(second.wrapper.end(), runner.begin(), runner.end());
    const RunningTool run_a = start_tool(dir, {"a.stg", "-120"}, first);
    const int pid_a = traced_tool(run_a.pid);
    ASSERT_TRUE(pid_a > 0 && wait_in_call(pid_a, {SYS_renameat, SYS_renameat2})) << c.name;
    const RunningTool run_b = start_tool(dir, {"b.stg", "-120"}, second);
    const int pid_b = traced_tool(run_b.pid);
    // The second run at its sync, its temporary file written, is kept
    // there until the first has ended; one that waits for the lock is
    // left to wait.
    ASSERT_TRUE(pid_b > 0 && wait_in_call(pid_b, {SYS_fsync, SYS_nanosleep, SYS_clock_nanosleep}))
        << c.name;
    Stopped second_held(in_call(pid_b, {SYS_fsync}).found ? pid_b : -1);
    const ToolResult result_a = finish_tool(run_a);
    second_held.go_on();
    const ToolResult result_b = finish_tool(run_b);
    reader.stop();
    const std::string context =
        std::string(c.name) + ":\n" + after_banner(result_a) + after_banner(result_b);
    EXPECT_EQ(read_file(path("a.stg")), test_scene_at(1, 120)) << context;
    EXPECT_EQ(read_file(path("b.stg")), test_scene_at(2, 120)) << context;
    EXPECT_EQ(result_a.status, 0) << context;
    EXPECT_EQ(result_b.status, 0) << context;
    EXPECT_EQ(temps_in({dir}), "") << context;
  }
}

TEST_F(HeldHandles, AnotherUsersTemporaryFileInAStickyDirectoryIsLeftAsItWas) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to act as two users";
  // A directory like /tmp, with a tv.$$$ of root's that the other user
  // cannot remove: their run writes a temporary file of its own instead.
  ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
  ToolOptions as_other;
  as_other.wrapper = {"setpriv", "--reuid=" + std::to_string(kOther),
                      "--regid=" + std::to_string(kOtherGroup), "--clear-groups"};
  const std::string scene = test_scene(2), converted = test_scene_at(2, 120);
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"scene", "-120"}, {"scene", "out", "-120"}}) {
    unlink(path("out").c_str());
    write_file(path("scene"), scene);
    write_file(path("tv.$$$"), "another user's");
    ASSERT_EQ(chown(path("scene").c_str(), kOther, kOtherGroup), 0);
    const ToolResult result = run_tool(dir, args, as_other);
    EXPECT_EQ(result.out, kBanner) << args.size();
    EXPECT_EQ(result.status, 0) << args.size();
    EXPECT_EQ(directory_content(dir),
              args.size() == 2
                  ? (Files{{"scene", converted}, {"tv.$$$", "another user's"}})
                  : (Files{{"scene", scene}, {"out", converted}, {"tv.$$$", "another user's"}}))
        << args.size();
    struct stat theirs;
    ASSERT_EQ(lstat(path("tv.$$$").c_str(), &theirs), 0);
    EXPECT_EQ(theirs.st_uid, 0u);
  }
}

class FailedLooks : public HeldHandles {
 protected:
  void SetUp() override {
    TRAVOLEN_NEEDS_TOOL(have_strace(), "needs strace to inject failures");
    if (tool_is_sanitized()) {
      GTEST_SKIP() << "the sanitizers' runtime makes calls of its own, which would fail too";
    }
    HeldHandles::SetUp();
  }
};

TEST_F(FailedLooks, ATemporaryFileThatCannotBeLookedAtIsNotLeftUnsaid) {
  // From the `when`th on, every look at a name fails: sooner or later
  // every look the run takes after its temporary file is made. A
  // temporary file that it cannot tell as its own is removed, or named.
  const std::vector<std::string> forms[] = {{"scene", "-120"}, {"scene", "sub/out", "-120"}};
  const std::string scene = test_scene(3), converted = test_scene_at(3, 120);
  for (const std::vector<std::string> &args : forms) {
    bool converted_once = false;
    for (int when = 1; when <= 40 && !converted_once; ++when) {
      remove_tree(dir);
      dir = make_scratch_directory();
      ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
      write_file(path("scene"), scene);
      write_file(path("sub/out"), "old output");
      ToolOptions options;
      options.wrapper = under_strace("newfstatat", "error=EIO:when=" + std::to_string(when) + "+");
      const ToolResult result = run_tool(dir, args, options);
      const std::string context =
          args[args.size() - 2] + ", from newfstatat #" + std::to_string(when) + ": " + result.out;
      for (const std::string folder : {"", "sub/"}) {
        for (const std::string &left : temp_files(path(folder))) {
          const std::string named = folder + left;
          EXPECT_NE(result.out.find("Cannot remove temp file " + named + ".\n"), std::string::npos)
              << context << " leaves " << named;
        }
      }
      if (result.status == 0) {
        converted_once = true;
        EXPECT_EQ(read_file(path(args[args.size() - 2])), converted) << context;
      }
      if (HasFailure()) return;
    }
    EXPECT_TRUE(converted_once) << args[args.size() - 2];
  }
}

TEST_F(FailedLooks, AFailedLookAtTheInputIsAReadErrorNotAChange) {
  // Each look at a file fails in turn, one at a time; the input never
  // changes, so no run says it did. Among them is the look at the input
  // after its reading, which is a read error.
  const std::string scene = test_scene(3), converted = test_scene_at(3, 120);
  const Files before = {{"scene", scene}, {"out", "old output"}};
  bool read_error = false;
  for (const std::string call : {"newfstatat", "statx"}) {
    for (int when = 1; when <= 16; ++when) {
      remove_tree(dir);
      dir = make_scratch_directory();
      for (const auto &[name, content] : before) write_file(path(name), content);
      ToolOptions options;
      options.wrapper = under_strace(call, "error=EIO:when=" + std::to_string(when));
      const ToolResult result = run_tool(dir, {"scene", "out", "-120"}, options);
      const std::string context = call + " #" + std::to_string(when) + ": " + result.out;
      EXPECT_EQ(result.out.find("Input file changed while it was read."), std::string::npos)
          << context;
      if (after_banner(result) == "Error reading input file.\n") {
        read_error = true;
        EXPECT_EQ(result.status, 1) << context;
        EXPECT_EQ(directory_content(dir), before) << context;
      } else if (result.status == 0) {
        EXPECT_EQ(read_file(path("out")), converted) << context;
      }
      if (HasFailure()) return;
    }
  }
  EXPECT_TRUE(read_error);
}

}  // namespace
}  // namespace travolen::testing
