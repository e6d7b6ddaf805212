// SPDX-License-Identifier: MIT
// --backup: the replaced output kept beside it as its name and the
// suffix, a second link to the same file (a copy where no link can be
// had), or the run fails before anything moves; under injected failures
// and against another user who changes the backup's name meanwhile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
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

const std::string kScene = test_scene(2);
const std::string kConverted = test_scene_at(2, 120);
const std::string kOld = "old output";
const std::string kOlder = "older backup";

// Every entry under `root` and its directories, by its path from there:
// a file's content, or what directory_content says of the rest.
Files files_under(const std::string &root, const std::string &prefix = "") {
  Files files;
  for (const auto &[name, content] : directory_content(root + "/" + prefix)) {
    files[prefix + name] = content;
    if (content == "<dir>") files.merge(files_under(root, prefix + name + "/"));
  }
  return files;
}

// Makes each entry: "<dir>" a directory, "<fifo>" a pipe, "-> NAME" a
// link to NAME, anything else a file of that content; a directory before
// what is in it, as the map's order has it.
void make_files(const std::string &root, const Files &files) {
  for (const auto &[name, content] : files) {
    const std::string path = root + "/" + name;
    if (content == "<dir>") {
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << name;
    } else if (content == "<fifo>") {
      ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << name;
    } else if (content.rfind("-> ", 0) == 0) {
      ASSERT_EQ(symlink(content.substr(3).c_str(), path.c_str()), 0) << name;
    } else {
      write_file(path, content);
    }
  }
}

std::string summary(const Files &files) {
  std::string text;
  for (const auto &[name, content] : files)
    text += name + ":" + std::to_string(content.size()) + " ";
  return text;
}

// The inode of what `path` names, not following a link; 0 if nothing.
ino_t inode_of(const std::string &path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

using Backup = ScratchTest;

TEST_F(Backup, TheReplacedOutputIsKeptAsItsNameAndTheSuffix) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    Files before;
    Files after;
    std::string out;  // after the banner
    int status = 0;
    bool posix_only = false;  // pipes and links to make
  };
  const std::string no_backup = "Cannot make backup file ";
  const Case cases[] = {
      {"in place",
       {"--backup", "scene", "-120"},
       {{"scene", kScene}},
       {{"scene", kConverted}, {"scene.bak", kScene}},
       ""},
      {"a separate output",
       {"--backup", "scene", "out", "-120"},
       {{"scene", kScene}, {"out", kOld}},
       {{"scene", kScene}, {"out", kConverted}, {"out.bak", kOld}},
       ""},
      {"a separate output not there yet: no backup",
       {"--backup", "scene", "out", "-120"},
       {{"scene", kScene}},
       {{"scene", kScene}, {"out", kConverted}},
       ""},
      {"a suffix of the user's",
       {"--backup=~1", "scene", "-120"},
       {{"scene", kScene}},
       {{"scene", kConverted}, {"scene~1", kScene}},
       ""},
      {"an earlier backup replaced",
       {"--backup", "scene", "-120"},
       {{"scene", kScene}, {"scene.bak", kOlder}},
       {{"scene", kConverted}, {"scene.bak", kScene}},
       ""},
      {"in another directory",
       {"--backup=.old", "scene", "sub/out", "-120"},
       {{"scene", kScene}, {"sub", "<dir>"}, {"sub/out", kOld}},
       {{"scene", kScene}, {"sub", "<dir>"}, {"sub/out", kConverted}, {"sub/out.old", kOld}},
       ""},
      {"each in place",
       {"--backup", "--each", "-120", "a", "sub/b"},
       {{"a", kScene}, {"sub", "<dir>"}, {"sub/b", kScene}, {"sub/b.bak", kOlder}},
       {{"a", kConverted},
        {"a.bak", kScene},
        {"sub", "<dir>"},
        {"sub/b", kConverted},
        {"sub/b.bak", kScene}},
       "2 converted, 0 failed.\n"},
      {"into a directory",
       {"--backup", "--into", "sub", "-120", "a", "b"},
       {{"a", kScene}, {"b", kScene}, {"sub", "<dir>"}, {"sub/a", kOld}},
       {{"a", kScene},
        {"b", kScene},
        {"sub", "<dir>"},
        {"sub/a", kConverted},
        {"sub/a.bak", kOld},
        {"sub/b", kConverted}},
       "2 converted, 0 failed.\n"},
      {"the backup's name is the input",
       {"--backup", "scene.bak", "scene", "-120"},
       {{"scene", kOld}, {"scene.bak", kScene}},
       {{"scene", kOld}, {"scene.bak", kScene}},
       no_backup + "scene.bak.\n",
       1},
      {"the backup's name is a directory",
       {"--backup", "scene", "out", "-120"},
       {{"scene", kScene}, {"out", kOld}, {"out.bak", "<dir>"}},
       {{"scene", kScene}, {"out", kOld}, {"out.bak", "<dir>"}},
       no_backup + "out.bak.\n",
       1},
      {"the backup's name is a pipe",
       {"--backup", "scene", "-120"},
       {{"scene", kScene}, {"scene.bak", "<fifo>"}},
       {{"scene", kScene}, {"scene.bak", "<fifo>"}},
       no_backup + "scene.bak.\n",
       1,
       true},
      {"the backup's name is a link: the link is replaced, not what it names",
       {"--backup", "scene", "-120"},
       {{"scene", kScene}, {"scene.bak", "-> kept"}, {"kept", kOlder}},
       {{"scene", kConverted}, {"scene.bak", kScene}, {"kept", kOlder}},
       "",
       0,
       true},
  };
  for (const Case &c : cases) {
    if (c.posix_only && tool_is_windows()) continue;
    remove_tree(dir);
    dir = make_scratch_directory();
    make_files(dir, c.before);
    const ToolResult result = run_tool(dir, c.args);
    EXPECT_EQ(after_banner(result), c.out) << c.name;
    EXPECT_EQ(result.status, c.status) << c.name;
    const Files after = files_under(dir);
    EXPECT_TRUE(after == c.after) << c.name << ": " << summary(after);
  }
}

TEST_F(Backup, ABackupNamedTheTemporaryFileIsRefused) {
  // kTempName in the current directory, which the run writes: "tv" and
  // the suffix ".$$$" name it.
  write_file(path("tv"), kScene);
  const ToolResult result = run_tool(dir, {"--backup=.$$$", "tv", "-120"});
  EXPECT_EQ(after_banner(result), "Cannot make backup file tv.$$$.\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(directory_content(dir) == (Files{{"tv", kScene}})) << summary(directory_content(dir));
}

TEST_F(Backup, TheBackupIsTheOldOutputItselfUnderASecondName) {
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"--backup", "scene", "-120"},
        {"--backup", "other", "scene", "-120"}}) {
    remove_tree(dir);
    dir = make_scratch_directory();
    write_file(path("scene"), kScene);
    write_file(path("other"), kScene);
    const ino_t old = inode_of(path("scene"));
    const ToolResult result = run_tool(dir, args);
    EXPECT_EQ(result.status, 0) << args.size() << result.out;
    EXPECT_EQ(inode_of(path("scene.bak")), old) << args.size();
    EXPECT_NE(inode_of(path("scene")), old) << args.size();
    EXPECT_EQ(read_file(path("scene")), kConverted) << args.size();
  }
}

class BackupFaults : public PosixScratchTest {
 protected:
  void SetUp() override {
    TRAVOLEN_NEEDS_TOOL(have_strace(), "needs strace to inject failures");
    if (tool_is_sanitized()) {
      GTEST_SKIP() << "the sanitizers' runtime makes calls of its own, which would fail too";
    }
    PosixScratchTest::SetUp();
  }
};

// strace running the tool with every link failing with EPERM, as where
// the file system has none, and `call` failing with `error` at its
// `when`th call (none for 0).
std::vector<std::string> without_links(const std::string &call = "", int when = 0,
                                       const std::string &error = "EIO") {
  std::vector<std::string> wrapper = under_strace("linkat", "error=EPERM");
  if (when > 0) {
    const std::vector<std::string> also = {
        "-e", "trace=linkat," + call, "-e",
        "inject=" + call + ":error=" + error + ":when=" + std::to_string(when)};
    wrapper.insert(wrapper.end(), also.begin(), also.end());
  }
  return wrapper;
}

TEST_F(BackupFaults, WithoutLinksTheBackupIsACopyWithTheOutputsMode) {
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"--backup", "scene", "-120"},
        {"--backup", "other", "scene", "-120"}}) {
    remove_tree(dir);
    dir = make_scratch_directory();
    write_file(path("scene"), kScene);
    write_file(path("other"), kScene);
    write_file(path("scene.bak"), kOlder);
    ASSERT_EQ(chmod(path("scene").c_str(), 0640), 0);
    const ino_t old = inode_of(path("scene"));
    ToolOptions options;
    options.wrapper = without_links();
    const ToolResult result = run_tool(dir, args, options);
    EXPECT_EQ(after_banner(result), "") << args.size();
    EXPECT_EQ(result.status, 0) << args.size();
    EXPECT_EQ(read_file(path("scene.bak")), kScene) << args.size();
    EXPECT_NE(inode_of(path("scene.bak")), old) << args.size();
    EXPECT_NE(inode_of(path("scene.bak")), inode_of(path("scene"))) << args.size();
    EXPECT_EQ(mode_of(path("scene.bak")), 0640u) << args.size();
    EXPECT_EQ(read_file(path("scene")), kConverted) << args.size();
    EXPECT_EQ(directory_content(dir).size(), 3u) << summary(directory_content(dir));
  }
}

TEST_F(BackupFaults, AFailureAtAnyCallOfTheBackupNeverLosesTheOutput) {
  // Each call the backup makes fails in turn, through a link and through
  // a copy, in place and to a separate output. A run either succeeds
  // with the backup made or fails with the output as it was; the earlier
  // backup is there, or the old output took its name; no other file stays.
  struct Call {
    std::string call;
    bool copy;  // links fail: the copy's calls
    int calls;  // how many of them a run makes, and some beyond
  };
  const Call calls[] = {
      {"linkat", false, 2},     {"renameat", false, 3}, {"newfstatat", false, 26},
      {"getrandom", false, 3},  {"openat", true, 8},    {"read", true, 8},
      {"write", true, 4},       {"fsync", true, 4},     {"renameat", true, 3},
      {"newfstatat", true, 30}, {"fchmod", true, 3},    {"close", true, 10},
  };
  const std::string message = "Cannot make backup file scene.bak.\n";
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"--backup", "scene", "-120"},
        {"--backup", "other", "scene", "-120"}}) {
    const Files before = args.size() == 3
                             ? Files{{"scene", kScene}, {"scene.bak", kOlder}}
                             : Files{{"other", kScene}, {"scene", kOld}, {"scene.bak", kOlder}};
    const std::string old = before.at("scene");
    for (const auto &[call, copy, count] : calls) {
      int backups_refused = 0;
      for (int when = 1; when <= count; ++when) {
        remove_tree(dir);
        dir = make_scratch_directory();
        make_files(dir, before);
        ToolOptions options;
        options.wrapper = copy ? without_links(call, when)
                               : under_strace(call, "error=EIO:when=" + std::to_string(when));
        const ToolResult result = run_tool(dir, args, options);
        const std::string context = call + (copy ? " in the copy" : "") + " #" +
                                    std::to_string(when) + ", " + std::to_string(args.size()) +
                                    " arguments: " + result.out;
        Files after = directory_content(dir);
        const std::string backup = after["scene.bak"];
        EXPECT_TRUE(backup == kOlder || backup == old) << context;
        after.erase("scene.bak");
        Files expected = before;
        expected.erase("scene.bak");
        // A failed write to the console changes nothing else; after the
        // move, a failed sync of the directory is said with status 2, and
        // a failed look at the output's name as another file's there.
        const bool moved = result.status == 0 || result.status == 2 ||
                           after_banner(result).rfind("Another file took the place", 0) == 0;
        if (moved) {
          expected["scene"] = kConverted;
          EXPECT_EQ(backup, old) << context;
        }
        if (result.status != 0) {
          EXPECT_TRUE(result.status == 1 || result.status == 2) << context;
          EXPECT_NE(after_banner(result), "") << context;
          backups_refused += after_banner(result) == message ? 1 : 0;
        }
        EXPECT_TRUE(after == expected) << context << summary(after);
        if (HasFailure()) return;
      }
      // The failures reached the backup.
      if (call != "close" && call != "getrandom") {
        EXPECT_GT(backups_refused, 0) << call << (copy ? " in the copy" : "");
      }
    }
  }
}

// Exchanges two names of `directory` in one step, as renameat2 does.
bool exchange(int directory, const char *a, const char *b) {
  return syscall(SYS_renameat2, directory, a, directory, b, RENAME_EXCHANGE) == 0;
}

// A process of the test's own running `body`, killed when it goes out of
// scope.
class Helper {
 public:
  explicit Helper(const std::function<void()> &body) {
    pid_ = fork();
    if (pid_ == 0) {
      body();
      _exit(0);
    }
  }
  ~Helper() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Helper(const Helper &) = delete;
  Helper &operator=(const Helper &) = delete;

 private:
  pid_t pid_ = -1;
};

TEST_F(BackupFaults, AnotherUserExchangingTheBackupsNameMeanwhileGetsNoWrongSuccess) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to act as other users";
  // A directory like /tmp. The other user has a file at the backup's name
  // and one beside it, and exchanges them over and over, while the run
  // is held at its link. Run by root, the backup replaces whichever of
  // them is at its name, which is then root's and stays; run by a third
  // user, whom the sticky bit keeps from replacing their file, it is
  // refused, and their files are as they were. Either way the output is
  // converted only with the old output at the backup's name, and nothing
  // of the run's is left at another name.
  constexpr uid_t kThird = 64103;
  struct Case {
    const char *name;
    uid_t runner;
    bool refused;
  };
  const Case cases[] = {{"run by root", 0, false}, {"run by a third user", kThird, true}};
  const std::string theirs = "their file", also_theirs = "their other file";
  for (const Case &c : cases) {
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--backup", "scene", "-120"},
          {"--backup", "other", "scene", "-120"}}) {
      for (int run = 0; run < 5; ++run) {
        remove_tree(dir);
        dir = make_scratch_directory();
        ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
        const std::string old = args.size() == 3 ? kScene : kOld;
        make_files(dir, {{"scene", old}, {"scene.bak", theirs}, {"swap", also_theirs}});
        if (args.size() == 4) write_file(path("other"), kScene);
        for (const char *name : {"scene", "other"}) {
          chown(path(name).c_str(), c.runner, c.runner);
        }
        for (const char *name : {"scene.bak", "swap"}) {
          ASSERT_EQ(chown(path(name).c_str(), kOther, kOtherGroup), 0);
        }
        const int directory = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(directory, 0);
        ToolOptions options;
        options.wrapper = under_strace("linkat", "delay_enter=100000");
        if (c.runner != 0) {
          const std::vector<std::string> as_runner = {
              "setpriv", "--reuid=" + std::to_string(c.runner),
              "--regid=" + std::to_string(c.runner), "--clear-groups"};
          options.wrapper.insert(options.wrapper.end(), as_runner.begin(), as_runner.end());
        }
        ToolResult result;
        {
          Helper loop([directory] {
            if (setgid(kOtherGroup) != 0 || setuid(kOther) != 0) _exit(1);
            for (;;) exchange(directory, "scene.bak", "swap");
          });
          result = run_tool(dir, args, options);
        }
        close(directory);
        const std::string context = std::string(c.name) + ", " + std::to_string(args.size()) +
                                    " arguments, run " + std::to_string(run) + ": " + result.out;
        Files after = directory_content(dir);
        const Files theirs_after = {{"scene.bak", after["scene.bak"]}, {"swap", after["swap"]}};
        if (c.refused) {
          EXPECT_EQ(after_banner(result), "Cannot make backup file scene.bak.\n") << context;
          EXPECT_EQ(result.status, 1) << context;
          EXPECT_EQ(after["scene"], old) << context;
          EXPECT_TRUE(theirs_after == (Files{{"scene.bak", theirs}, {"swap", also_theirs}}) ||
                      theirs_after == (Files{{"scene.bak", also_theirs}, {"swap", theirs}}))
              << context;
        } else {
          EXPECT_EQ(after_banner(result), "") << context;
          EXPECT_EQ(result.status, 0) << context;
          EXPECT_EQ(after["scene"], kConverted) << context;
          EXPECT_EQ(after["scene.bak"], old) << context;
          EXPECT_TRUE(after["swap"] == theirs || after["swap"] == also_theirs) << context;
        }
        EXPECT_EQ(after.size(), args.size() == 3 ? 3u : 4u) << context << summary(after);
        if (HasFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace travolen::testing
