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

#include <csignal>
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

// Makes this process the other user, when root runs the tests; else it
// stays the user running them. For a child only.
bool become_other_user() {
  if (!running_as_root()) return true;
  return setgroups(0, nullptr) == 0 && setgid(kOtherGroup) == 0 && setuid(kOther) == 0;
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

// Every file of a run's own making in `directory`: tv.$$$, tv.$$$.XXXXXX
// and the lock's file.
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
  if (!have_strace()) GTEST_SKIP() << "needs strace to widen the race";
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
  if (!have_strace()) GTEST_SKIP() << "needs strace to hold the run at its sync";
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

TEST_F(HeldHandles, AFileExchangedForTheTemporaryFileAtTheMoveIsCaught) {
  if (!have_strace()) GTEST_SKIP() << "needs strace to hold the run at its move";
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

// A test in a directory of an ext2 file system of its own, on a loop
// device, whose times have a grain of one second. Root alone can mount
// one; the mount and the device go with the test, whatever its end.
class OneSecondClock : public MaskedScratchTest {
 protected:
  void SetUp() override {
    MaskedScratchTest::SetUp();
    if (dir.empty()) return;  // skipped
    if (!running_as_root()) GTEST_SKIP() << "needs root to mount a file system";
    if (!have_strace()) GTEST_SKIP() << "needs strace to hold the run at its read";
    const std::string image = path("image");
    { std::ofstream made(image, std::ios::binary); }
    // 128-byte inodes hold times in whole seconds.
    if (truncate(image.c_str(), 24L * 1024 * 1024) != 0 ||
        std::system(("mkfs.ext2 -q -F -I 128 '" + image + "' >/dev/null 2>&1").c_str()) != 0) {
      GTEST_SKIP() << "needs mkfs.ext2 to make a file system";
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
    if (std::system(
            ("mount -t ext2 '" + device_ + "' '" + mount_point_ + "' 2>/dev/null").c_str()) != 0) {
      GTEST_SKIP() << "needs to mount an ext2 file system";
    }
    mounted_ = true;
    work = mount_point_ + "/work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    // The premise: a file's times there are whole seconds.
    write_file(work + "/probe", "probe");
    struct stat probe;
    ASSERT_EQ(stat((work + "/probe").c_str(), &probe), 0);
    ASSERT_EQ(probe.st_mtim.tv_nsec, 0) << "the file system keeps times finer than a second";
    ASSERT_EQ(unlink((work + "/probe").c_str()), 0);
  }
  void TearDown() override {
    if (mounted_ && std::system(("umount '" + mount_point_ + "'").c_str()) != 0) {
      std::system(("umount -l '" + mount_point_ + "'").c_str());
    }
    if (!device_.empty()) std::system(("losetup -d '" + device_ + "'").c_str());
    MaskedScratchTest::TearDown();
  }
  std::string work;  // a directory in the file system

 private:
  std::string device_, mount_point_;
  bool mounted_ = false;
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

// True when `fd` of process `pid` is the file at `path`.
bool is_file_of(int pid, unsigned long fd, const std::string &path) {
  struct stat open_file, named;
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  return stat(link.c_str(), &open_file) == 0 && stat(path.c_str(), &named) == 0 &&
         open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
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

TEST_F(HeldHandles, AReaderOfTheDirectoryCannotHoldARunOff) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to act as a user who may only read";
  // Whoever may open a directory may lock it; one who cannot change it
  // does not make a run wait. The run is given far longer than it needs.
  struct Case {
    const char *name;
    int kind;   // LOCK_SH or LOCK_EX
    bool here;  // the working directory, else shared/
  };
  const Case cases[] = {
      {"a shared lock", LOCK_SH, false},
      {"an exclusive lock", LOCK_EX, false},
      {"an exclusive lock on the working directory", LOCK_EX, true},
  };
  // Both root's, which the other user may read and not write.
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("shared").c_str(), 0755), 0);
  ToolOptions limited;
  limited.wrapper = {"timeout", "-s", "KILL", "10"};
  for (const Case &c : cases) {
    const std::string locked = c.here ? dir : path("shared");
    write_file(locked + "/x.stg", test_scene(2));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const int kind = c.kind;
    ToolResult result;
    {
      Helper holder([&] {
        close(ready[0]);
        const int fd = become_other_user() ? open(locked.c_str(), O_RDONLY | O_DIRECTORY) : -1;
        const char held = fd >= 0 && flock(fd, kind) == 0 ? 'y' : 'n';
        if (write(ready[1], &held, 1) != 1) _exit(1);
        pause();
      });
      close(ready[1]);
      char held = 'n';
      ASSERT_EQ(read(ready[0], &held, 1), 1);
      close(ready[0]);
      ASSERT_EQ(held, 'y') << c.name;
      result = run_tool(dir, {c.here ? "x.stg" : "shared/x.stg", "-120"}, limited);
    }
    EXPECT_EQ(result.status, 0) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
    EXPECT_EQ(read_file(locked + "/x.stg"), test_scene_at(2, 120)) << c.name;
    EXPECT_EQ(temps_in({locked}), "") << c.name;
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

TEST_F(HeldHandles, EveryEndingSignalLeavesNoTemporaryFile) {
  // A pipe as input holds the run mid-conversion. The signals that end a
  // process by default, some with a core, which none is to be left of.
  const rlimit no_core{0, 0};
  rlimit old_core;
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &old_core), 0);
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);
  for (int signal :
       {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF}) {
    std::signal(signal, SIG_DFL);  // as a shell starts the run
    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
    write_file(path("out"), "old output");
    const RunningTool tool = start_tool(dir, {"pipe", "out", "-120"});
    const int feed = open(path("pipe").c_str(), O_WRONLY);
    ASSERT_GE(feed, 0);
    ASSERT_EQ(write(feed, "STAGE\r\nMAXFRAMES 60\r\n", 21), 21);
    ASSERT_TRUE(wait_for_file(path("tv.$$$")));
    kill(tool.pid, signal);
    const ToolResult result = finish_tool(tool);
    close(feed);
    EXPECT_EQ(result.signal, signal) << strsignal(signal);
    EXPECT_EQ(directory_content(dir), (Files{{"pipe", "<fifo>"}, {"out", "old output"}}))
        << strsignal(signal);
    unlink(path("pipe").c_str());
    unlink(path("tv.$$$").c_str());
  }
  setrlimit(RLIMIT_CORE, &old_core);
}

class FailedLooks : public HeldHandles {
 protected:
  void SetUp() override {
    if (!have_strace()) GTEST_SKIP() << "needs strace to inject failures";
    if (tool_is_sanitized()) {
      GTEST_SKIP() << "the sanitizers' runtime makes calls of its own, which would fail too";
    }
    HeldHandles::SetUp();
  }
};

TEST_F(FailedLooks, ATemporaryFileThatCannotBeLookedAtIsNotLeftUnsaid) {
  // From the `when`th on, every look at a name fails: sooner or later
  // every look the run takes after its temporary file is made. A file of
  // its own making (the temporary file, the lock's) that it cannot tell
  // as its own is removed, or named.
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
          const bool lock = named.size() > 5 && named.compare(named.size() - 5, 5, ".lock") == 0;
          EXPECT_NE(result.out.find("Cannot remove temp file " + named + ".\n"), std::string::npos)
              << context << " leaves " << (lock ? "its lock's file " : "") << named;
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
