// SPDX-License-Identifier: MIT
// A system call that fails, injected at every call of a run in turn: a
// failure is never reported as success, and a failed run leaves every
// file as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "scratch_test.h"

namespace travolen::testing {
namespace {

using Files = std::map<std::string, std::string>;

// strace running the tool with the `when`th call of `call` (in each
// thread) failing with `error`.
std::vector<std::string> failing(const std::string &call, int when,
                                 const std::string &error = "EIO") {
  return under_strace(call, "error=" + error + ":when=" + std::to_string(when));
}

// The names and sizes of the files, for a message that stays short.
std::string summary(const Files &files) {
  std::string text;
  for (const auto &[name, content] : files)
    text += name + ":" + std::to_string(content.size()) + " ";
  return text;
}

class InjectedFaults : public PosixScratchTest {
 protected:
  void SetUp() override {
    TRAVOLEN_NEEDS_TOOL(have_strace(), "needs strace to inject failures");
    if (tool_is_sanitized()) {
      GTEST_SKIP() << "the sanitizers' runtime makes calls of its own, which would fail too";
    }
    PosixScratchTest::SetUp();
  }

  // Runs the tool with each of the first `calls` calls of `call` failing
  // in turn: the run either converts or fails as a whole.
  void fail_each(const std::string &call, int calls, const std::vector<std::string> &args,
                 const Files &before, const Files &converted,
                 const std::vector<std::string> &messages) {
    for (int when = 1; when <= calls; ++when) {
      remove_tree(dir);
      dir = make_scratch_directory();
      for (const auto &[name, content] : before) write_file(path(name), content);
      ToolOptions options;
      options.wrapper = failing(call, when);
      const ToolResult result = run_tool(dir, args, options);
      const std::string context =
          call + " #" + std::to_string(when) + ": " + result.out + result.err;
      const Files after = directory_content(dir);
      if (result.status == 0) {
        EXPECT_TRUE(after == converted) << context << summary(after);
      } else {
        EXPECT_EQ(result.status, 1) << context;
        EXPECT_NE(std::find(messages.begin(), messages.end(), after_banner(result)), messages.end())
            << context;
        EXPECT_TRUE(after == before) << context << summary(after);
      }
      if (HasFailure()) return;
    }
  }

  void fail_reads_and_writes(int actors, std::initializer_list<const char *> calls, int count);
};

// Large enough to be converted in parts, by several threads.
constexpr int kLargeScene = 30000;

// Each of the first `count` calls of each of `calls` fails in turn, in a run
// on a scene of `actors` actors to another file and in one in place.
void InjectedFaults::fail_reads_and_writes(int actors, std::initializer_list<const char *> calls,
                                           int count) {
  const std::string scene = test_scene(actors);
  const std::string converted = test_scene_at(actors, 120);
  const std::vector<std::string> messages = {"Error reading input file.\n",
                                             "Error writing temp file.\n"};
  for (const std::string call : calls) {
    fail_each(call, count, {"scene", "out", "-120"}, {{"scene", scene}, {"out", "old output"}},
              {{"scene", scene}, {"out", converted}}, messages);
    fail_each(call, count, {"scene", "-120"}, {{"scene", scene}}, {{"scene", converted}}, messages);
  }
}

TEST_F(InjectedFaults, AFailedReadOrWriteOfALargeFileIsNeverASuccess) {
  fail_reads_and_writes(kLargeScene, {"pread64", "pwrite64", "read", "write"}, 30);
}

TEST_F(InjectedFaults, AFailedReadOrWriteOfASmallFileInPiecesIsNeverASuccess) {
  // Small enough to be converted as a stream, large enough to be read, and
  // its output written, in several pieces.
  fail_reads_and_writes(2400, {"read", "write"}, 12);
}

std::string note_of(const std::string &path) {
  char value[64];
  const ssize_t size = getxattr(path.c_str(), kNote, value, sizeof value);
  return size >= 0 ? std::string(value, static_cast<std::size_t>(size)) : "<none>";
}

// As `failing`, where the output's attributes cannot be read through
// /proc, as in a chroot without it: the run reads them through the file.
std::vector<std::string> failing_without_proc(const std::string &call, int when,
                                              const std::string &error) {
  std::vector<std::string> wrapper = under_strace("listxattr", "error=ENOENT");
  // The last trace set is the one strace follows: both calls are in it.
  const std::vector<std::string> also = {
      "-e", "trace=listxattr," + call, "-e",
      "inject=" + call + ":error=" + error + ":when=" + std::to_string(when)};
  wrapper.insert(wrapper.end(), also.begin(), also.end());
  return wrapper;
}

TEST_F(InjectedFaults, AFailedLookAtTheOutputNeverLosesWhatItKeeps) {
  // Each look at a file (newfstatat, the opening of the output's directory
  // and of the output itself, the reading of its attributes, through /proc
  // or through the file) fails in turn.
  struct Look {
    std::string call, error;
    bool without_proc;
  };
  const Look looks[] = {
      {"newfstatat", "EIO", false}, {"openat", "EIO", false},      {"listxattr", "EIO", false},
      {"getxattr", "EIO", false},   {"getxattr", "ENOENT", false}, {"openat", "EIO", true},
      {"flistxattr", "EIO", true},  {"fgetxattr", "EIO", true},
  };
  const std::string scene = test_scene(3);
  for (const auto &[call, error, without_proc] : looks) {
    bool converted = false;  // by a run whose failing call came too late to be made
    for (int when = 1; when <= 12; ++when) {
      remove_tree(dir);
      dir = make_scratch_directory();
      write_file(path("scene"), scene);
      write_file(path("out"), "old output");
      ASSERT_EQ(chmod(path("out").c_str(), 0600), 0);
      if (setxattr(path("out").c_str(), kNote, "kept", 4, 0) != 0) {
        GTEST_SKIP() << "this file system keeps no user attributes";
      }
      ToolOptions options;
      options.wrapper =
          without_proc ? failing_without_proc(call, when, error) : failing(call, when, error);
      const ToolResult result = run_tool(dir, {"scene", "out", "-120"}, options);
      const std::string context = call + " " + error + (without_proc ? " without /proc" : "") +
                                  " #" + std::to_string(when) + ": " + result.out;
      if (result.status == 0) {
        converted = true;
        EXPECT_EQ(read_file(path("out")), test_scene_at(3, 120)) << context;
      } else {
        EXPECT_EQ(result.status, 1) << context;
        EXPECT_EQ(directory_content(dir), (Files{{"scene", scene}, {"out", "old output"}}))
            << context;
      }
      EXPECT_EQ(mode_of(path("out")), 0600u) << context;
      EXPECT_EQ(note_of(path("out")), "kept") << context;
    }
    EXPECT_TRUE(converted) << call << " " << error << (without_proc ? " without /proc" : "");
  }
}

TEST_F(InjectedFaults, TheEndOfARunThatFailsIsNeverASuccess) {
  struct Case {
    const char *name;
    std::vector<std::string> wrapper;
    std::string scene;
    std::string out;  // the message after the banner
    int status;
    Files after;
    bool other_owner = false;  // the old output is another user's: root gives it back
  };
  const std::string scene = test_scene(3), converted = test_scene_at(3, 120);
  const std::string not_staging = "STAGED\r\n";
  const Case cases[] = {
      {"the owner cannot be given back",
       failing("fchown", 1),
       scene,
       "Error writing temp file.\n",
       1,
       {{"scene", scene}, {"out", "old output"}},
       true},
      {"the quota refuses the owner",
       failing("fchown", 1, "EDQUOT"),
       scene,
       "Error writing temp file.\n",
       1,
       {{"scene", scene}, {"out", "old output"}},
       true},
      {"the file's sync fails",
       failing("fsync", 1),
       scene,
       "Error writing temp file.\n",
       1,
       {{"scene", scene}, {"out", "old output"}}},
      // The output holds the converted file, but the move may not last a crash.
      {"the directory's sync fails",
       failing("fsync", 2),
       scene,
       "Cannot sync the directory of output file out.\n",
       2,
       {{"scene", scene}, {"out", converted}}},
      // The first unlinkat removes this run's temporary file (a stale one,
      // when there is one, goes first).
      {"the temporary file cannot be removed",
       failing("unlinkat", 1),
       not_staging,
       "Cannot remove temp file tv.$$$.\nInput file is not Imagine Staging Language file.\n",
       1,
       {{"scene", not_staging}, {"out", "old output"}, {"tv.$$$", ""}}},
  };
  for (const Case &c : cases) {
    // Only a file of another owner is given one.
    if (c.other_owner && !running_as_root()) continue;
    remove_tree(dir);
    dir = make_scratch_directory();
    write_file(path("scene"), c.scene);
    write_file(path("out"), "old output");
    if (c.other_owner) {
      ASSERT_EQ(chown(path("out").c_str(), 65534, 65534), 0);
    }
    ToolOptions options;
    options.wrapper = c.wrapper;
    const ToolResult result = run_tool(dir, {"scene", "out", "-120"}, options);
    EXPECT_EQ(after_banner(result), c.out) << c.name;
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_TRUE(directory_content(dir) == c.after)
        << c.name << ": " << summary(directory_content(dir));
  }
}

TEST_F(InjectedFaults, NoThreadOrLittleMemoryStillConvertsOrSaysSo) {
  const std::string scene = test_scene(kLargeScene);
  const std::string converted = test_scene_at(kLargeScene, 120);
  struct Case {
    std::string name;
    ToolOptions options;
  };
  std::vector<Case> cases;
  // A user at their process limit gets no thread.
  ToolOptions no_threads;
  no_threads.wrapper = under_strace("clone,clone3", "error=EAGAIN");
  cases.push_back({"no thread", no_threads});
  // Below some size, about that of the program, the program itself cannot
  // be loaded, and its start-up fails before a line of it runs: such a
  // limit is left out, found as the one where --version cannot run.
  for (long kibibytes : {1536, 2048, 2560, 3072, 4096, 6144, 8192, 16384, 65536}) {
    ToolOptions limited;
    limited.memory_limit = kibibytes * 1024;
    if (run_tool(dir, {"--version"}, limited).signal != 0) continue;
    cases.push_back({std::to_string(kibibytes) + " KiB", limited});
  }
  EXPECT_GT(cases.size(), 5u) << "the program loads under none of the smaller limits";
  for (const Case &c : cases) {
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"scene", "out", "-120"}, {"scene", "-120"}}) {
      remove_tree(dir);
      dir = make_scratch_directory();
      const Files before = {{"scene", scene}, {"out", "old output"}};
      for (const auto &[name, content] : before) write_file(path(name), content);
      const ToolResult result = run_tool(dir, args, c.options);
      const std::string context =
          c.name + ", " + std::to_string(args.size()) + " arguments: " + result.out + result.err;
      const Files after = directory_content(dir);
      EXPECT_EQ(result.signal, 0) << context;
      if (result.status == 0) {
        EXPECT_EQ(after.at(args[args.size() - 2]), converted) << context;
        EXPECT_EQ(after.size(), 2u) << context;
      } else {
        EXPECT_EQ(after_banner(result), "Not enough memory.\n") << context;
        EXPECT_EQ(result.status, 1) << context;
        EXPECT_TRUE(after == before) << context << summary(after);
      }
    }
  }
}

TEST_F(InjectedFaults, AnInputChangedWhileItIsReadEndsTheRun) {
  // The run is held at a read for half a second, while the input changes.
  struct Case {
    const char *name;
    int actors;
    std::string held_call;
    int when;
    bool truncate;  // else rewritten in place, at the same size
  };
  const Case cases[] = {
      {"a small file, truncated", 3, "read", 2, true},
      {"a small file, rewritten", 3, "read", 2, false},
      {"a large file, truncated", kLargeScene, "pread64", 3, true},
      {"a large file, rewritten", kLargeScene, "pread64", 3, false},
  };
  for (const Case &c : cases) {
    remove_tree(dir);
    dir = make_scratch_directory();
    const std::string scene = test_scene(c.actors);
    write_file(path("scene"), scene);
    write_file(path("out"), "old output");
    ToolOptions held;
    held.wrapper = under_strace(c.held_call, "delay_enter=500000:when=" + std::to_string(c.when));
    const RunningTool tool = start_tool(dir, {"scene", "out", "-120"}, held);
    // Once the temporary file is there the input is open and its stamp
    // taken: a change from then on is one made while it is read.
    ASSERT_TRUE(wait_for_file(path("tv.$$$"))) << c.name;
    std::string changed = scene;
    if (c.truncate) {
      changed.resize(scene.size() / 2);
      ASSERT_EQ(truncate(path("scene").c_str(), static_cast<off_t>(changed.size())), 0);
    } else {
      changed.replace(changed.size() / 2, 5, "FRAME");
      write_file(path("scene"), changed);
    }
    const ToolResult result = finish_tool(tool);
    EXPECT_EQ(after_banner(result), "Input file changed while it was read.\n") << c.name;
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_TRUE(directory_content(dir) == (Files{{"scene", changed}, {"out", "old output"}}))
        << c.name << ": " << summary(directory_content(dir));
  }
}

TEST_F(InjectedFaults, AFailureInARunOfManyFilesFailsThatFileAlone) {
  // Three files in two directories, side by side; each call of the run
  // fails in turn (in each thread). Every file is then converted or as it
  // was, no temporary file stays, and the last line counts them right.
  const std::vector<std::string> names = {"a", "sub/b", "c"};
  for (const std::string call : {"openat", "newfstatat", "write", "fsync", "renameat", "flock"}) {
    for (int when = 1; when <= 8; ++when) {
      remove_tree(dir);
      dir = make_scratch_directory();
      ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
      for (std::size_t i = 0; i < names.size(); ++i)
        write_file(path(names[i]), test_scene(static_cast<int>(i) + 1));
      ToolOptions options;
      options.wrapper = failing(call, when);
      std::vector<std::string> args = {"--each", "-120"};
      args.insert(args.end(), names.begin(), names.end());
      const ToolResult result = run_tool(dir, args, options);
      const std::string context = call + " #" + std::to_string(when) + ": " + result.out;
      // A file whose directory could not be synced after its move is
      // converted, and named all the same; the run then ends with 2.
      // A look at the names that fails refuses the run before it touches any.
      // Failures are told on standard error, the count on standard output.
      // A failed write to the console drops a line of it (in any thread, so
      // also the line naming a file that failed), and changes nothing else.
      const bool refused = result.err.find("No file was converted.") != std::string::npos;
      const bool lines_may_drop = call == "write";
      std::size_t named_count = 0;
      std::size_t unchanged = 0;
      std::size_t not_synced = 0;
      for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string now = read_file(path(names[i]));
        const bool unsynced =
            ("\n" + result.err).find("\n" + names[i] + ": Cannot sync the directory") !=
            std::string::npos;
        const bool named =
            refused || ("\n" + result.err).find("\n" + names[i] + ": ") != std::string::npos;
        const bool kept = now == test_scene(static_cast<int>(i) + 1);
        named_count += named && !unsynced ? 1 : 0;
        unchanged += kept ? 1 : 0;
        not_synced += unsynced ? 1 : 0;
        EXPECT_TRUE(now == test_scene_at(static_cast<int>(i) + 1, 120) ||
                    (kept && (named || lines_may_drop)))
            << context << names[i];
      }
      for (const std::string folder : {"", "sub"}) {
        for (const auto &[name, content] : directory_content(path(folder))) {
          EXPECT_EQ(name.rfind("tv.$$$", 0), std::string::npos) << context << name;
        }
      }
      const std::size_t failed = lines_may_drop ? unchanged : named_count;
      const std::string counts = std::to_string(names.size() - failed) + " converted, " +
                                 std::to_string(failed) + " failed.\n";
      const bool counted =
          result.out.size() >= counts.size() &&
          result.out.compare(result.out.size() - counts.size(), counts.size(), counts) == 0;
      if (refused) {
        EXPECT_EQ(result.status, 1) << context;
      } else if (lines_may_drop) {
        EXPECT_TRUE(counted || result.out.find(" converted, ") == std::string::npos) << context;
      } else {
        EXPECT_EQ(result.status, failed != 0 ? 1 : not_synced != 0 ? 2 : 0) << context;
        EXPECT_TRUE(counted) << context;
      }
      if (HasFailure()) return;
    }
  }
}

TEST_F(InjectedFaults, AFailureOnTheWayThroughALinkOrAtTheLockOrTheWatchIsNeverASuccess) {
  // In place through a link to a file in another directory, each call of
  // the way there, of the lock and of the watch on the input fails in turn. A watch that cannot be
  // had leaves the times and sizes to tell a changed input; anything else fails the run with every
  // file as it was.
  const std::string scene = test_scene(3);
  const std::string converted = test_scene_at(3, 120);
  const Files top = {{"shot", "<link>"}, {"v", "<dir>"}};
  for (const std::string call : {"openat", "newfstatat", "fstat", "readlinkat", "flock", "unlinkat",
                                 "inotify_init1", "inotify_add_watch", "fremovexattr"}) {
    for (int when = 1; when <= 6; ++when) {
      remove_tree(dir);
      dir = make_scratch_directory();
      ASSERT_EQ(mkdir(path("v").c_str(), 0755), 0);
      write_file(path("v/v003"), scene);
      ASSERT_EQ(symlink("v/v003", path("shot").c_str()), 0);
      ToolOptions options;
      options.wrapper = failing(call, when);
      const ToolResult result = run_tool(dir, {"shot", "-120"}, options);
      const std::string context = call + " #" + std::to_string(when) + ": " + result.out;
      EXPECT_TRUE(directory_content(dir) == top) << context << summary(directory_content(dir));
      const Files versions = directory_content(path("v"));
      if (result.status == 0) {
        EXPECT_TRUE(versions == (Files{{"v003", converted}})) << context << summary(versions);
      } else {
        EXPECT_EQ(result.status, 1) << context;
        EXPECT_NE(after_banner(result), "") << context;
        EXPECT_TRUE(versions == (Files{{"v003", scene}})) << context << summary(versions);
      }
      const bool watch = call.rfind("inotify", 0) == 0;
      if (watch) {
        EXPECT_EQ(result.status, 0) << context;
      }
      if (HasFailure()) return;
    }
  }
}

TEST_F(InjectedFaults, AFailureOnAStreamIsNeverASuccess) {
  // Each call of the ways in and out of the standard streams fails in
  // turn: from standard input into a file, and from a file (or standard
  // input) out to standard output. A run either gives the converted file
  // whole, or fails, says so and leaves no file of its own.
  const std::string scene = test_scene(3000);
  const std::string converted = test_scene_at(3000, 120);
  struct Form {
    std::vector<std::string> args;
    bool input_stream;
  };
  const Form forms[] = {
      {{"-", "out", "-120"}, true}, {{"scene", "-", "-120"}, false}, {{"-", "-", "-120"}, true}};
  for (const Form &form : forms) {
    for (const std::string call : {"fcntl", "read", "write", "fstat", "close"}) {
      for (int when = 1; when <= 4; ++when) {
        remove_tree(dir);
        dir = make_scratch_directory();
        write_file(path("scene"), scene);
        ToolOptions options;
        options.wrapper = failing(call, when);
        options.input_from = form.input_stream ? path("scene") : "";
        options.output_to = path("stream");
        const ToolResult result = run_tool(dir, form.args, options);
        const std::string context = form.args[0] + " " + form.args[1] + " " + call + " #" +
                                    std::to_string(when) + ": " + result.out + result.err;
        Files after = directory_content(dir);
        const std::string stream = after["stream"];
        after.erase("stream");
        const bool to_file = form.args[1] == "out";
        if (result.status == 0) {
          EXPECT_EQ(to_file ? after["out"] : stream, converted) << context;
        } else {
          EXPECT_EQ(result.status, 1) << context;
          EXPECT_TRUE(after == (Files{{"scene", scene}})) << context << summary(after);
        }
        if (result.status == 0 && to_file) {
          EXPECT_TRUE(after == (Files{{"out", converted}, {"scene", scene}})) << context;
        }
        if (HasFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace travolen::testing
