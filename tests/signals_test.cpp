// SPDX-License-Identifier: MIT
// A run ended by a signal, and a console that fails: what the user's files
// and the exit status show.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "scratch_test.h"

namespace travolen::testing {
namespace {

using Files = std::map<std::string, std::string>;

using Signals = PosixScratchTest;

// strace running the tool with its `when`th fsync held for two seconds.
std::vector<std::string> slow_fsync(int when) {
  return under_strace("fsync", "delay_enter=2000000:when=" + std::to_string(when));
}

// The one child of `pid` (the tool under strace), or `pid` if none.
int child_of(int pid) {
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                         "/children");
  int child = 0;
  return children >> child ? child : pid;
}

// The first entry of `directory` that begins with `prefix`, or "".
std::string entry_starting(const std::string &directory, const std::string &prefix) {
  for (const auto &[name, content] : directory_content(directory)) {
    if (name.compare(0, prefix.size(), prefix) == 0) return name;
  }
  return "";
}

TEST_F(Signals, AnEndingSignalLeavesNoTemporaryFile) {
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

TEST_F(Signals, ASignalIgnoredByWhoStartedTheRunStaysIgnored) {
  // As nohup starts it: the run goes on through them, and converts.
  const int ignored[] = {SIGHUP, SIGTERM, SIGRTMIN + 1};
  std::string trap = "trap '' HUP TERM " + std::to_string(SIGRTMIN + 1) + "; exec \"$0\" \"$@\"";
  ToolOptions ignoring;
  ignoring.wrapper = {"sh", "-c", trap};
  ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
  const RunningTool tool = start_tool(dir, {"pipe", "out", "-120"}, ignoring);
  const int feed = open(path("pipe").c_str(), O_WRONLY);
  ASSERT_GE(feed, 0);
  ASSERT_EQ(write(feed, "STAGE\r\nMAXFRAMES 60\r\n", 21), 21);
  ASSERT_TRUE(wait_for_file(path("tv.$$$")));
  for (int signal : ignored) kill(tool.pid, signal);
  ASSERT_EQ(write(feed, "  FRAMES 1 30\r\n", 15), 15);
  close(feed);
  const ToolResult result = finish_tool(tool);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read_file(path("out")), "STAGE \r\nMAXFRAMES 120 \r\nFRAMES 1 60 \r\n");
}

TEST_F(Signals, ASignalLeavesNoTemporaryFileBesideAnOutputElsewhere) {
  TRAVOLEN_NEEDS_TOOL(have_strace(), "needs strace to hold the run at its sync");
  const std::string other = other_file_system(dir);
  if (other.empty()) GTEST_SKIP() << "no second file system (a tmpfs at /dev/shm) here";
  write_file(path("scene"), test_scene(3));
  write_file(other + "/out", "old output");
  ToolOptions options;
  options.wrapper = slow_fsync(1);  // the sync of the temporary file, written beside the output
  const RunningTool tool = start_tool(dir, {"scene", other + "/out", "-120"}, options);
  std::string copy;
  for (int i = 0; i < 4000 && copy.empty(); ++i) {
    copy = entry_starting(other, "tv.$$$.");
    usleep(5000);
  }
  ASSERT_FALSE(copy.empty());
  kill(child_of(tool.pid), SIGTERM);
  const ToolResult result = finish_tool(tool);
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_EQ(directory_content(dir), (Files{{"scene", test_scene(3)}}));
  EXPECT_EQ(directory_content(other), (Files{{"out", "old output"}}));
  remove_tree(other);
}

TEST_F(Signals, TwoRunsOnOneFileTakeTurnsFromBeforeTheInputIsRead) {
  TRAVOLEN_NEEDS_TOOL(have_strace(), "needs strace to hold the run at its sync");
  // 60 to 7 frames makes an end of 31 into 4, and 7 to 60 makes that 35
  // (the first run's line ends with a space, so the second adds an empty token);
  // a second run that read the file before the first replaced it would
  // write 31 and lose the first run's work.
  write_file(path("scene"), "STAGE\r\nH 60\r\nFRAMES 1 31\r\n");
  ToolOptions held;
  held.wrapper = slow_fsync(1);
  const RunningTool first = start_tool(dir, {"scene", "-7"}, held);
  ASSERT_TRUE(wait_for_file(path("tv.$$$")));
  const RunningTool second = start_tool(dir, {"scene", "-60"});
  EXPECT_EQ(finish_tool(first).status, 0);
  EXPECT_EQ(finish_tool(second).status, 0);
  EXPECT_EQ(directory_content(dir), (Files{{"scene", "STAGE \r\nH 60 \r\nFRAMES 1 35  \r\n"}}));
}

TEST_F(Signals, TheConsoleIsWrittenAsTheRunGoesAndItsFailuresChangeNothing) {
  struct Case {
    const char *name;
    Console console;
    std::vector<std::string> args;
    int status;
    std::string out;  // what the one pipe holds, in the order written
  };
  const std::string zero_total =
      "Floating point error: Divide by 0.\nAbnormal program termination\n";
  const Case cases[] = {
      {"banner before the failure", Console::one_pipe, {"zero", "-120"}, 3, kBanner + zero_total},
      {"a reader gone, in place", Console::closed_out, {"scene", "-120"}, 0, ""},
      {"a reader gone, separate", Console::closed_out, {"scene", "out", "-120"}, 0, ""},
      {"a reader gone, a usage error", Console::closed_out, {"scene"}, 1, ""},
      {"a full console", Console::full_out, {"scene", "-120"}, 0, ""},
  };
  for (const Case &c : cases) {
    write_file(path("scene"), test_scene(2));
    write_file(path("zero"), "STAGE\r\n");
    ToolOptions options;
    options.console = c.console;
    const ToolResult result = run_tool(dir, c.args, options);
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.signal, 0) << c.name;
    if (c.console == Console::one_pipe) {
      EXPECT_EQ(result.out, c.out) << c.name;
    }
    if (c.status == 0) {
      EXPECT_EQ(read_file(path(c.args.size() == 3 ? "out" : "scene")), test_scene_at(2, 120))
          << c.name;
    }
    remove_tree(dir);
    dir = make_scratch_directory();
  }
}

}  // namespace
}  // namespace travolen::testing
