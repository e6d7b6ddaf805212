// SPDX-License-Identifier: MIT
// How many threads a large file is converted by: no more than the
// processors a control group's CPU quota allows, as in a container or a
// systemd slice where every processor is visible; none at all on one
// processor.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "scratch_test.h"

namespace travolen::testing {
namespace {

// A new control group with the cpu controller, for root; "" where none can
// be made. `v2` tells which kind it is.
std::string make_cpu_group(bool &v2) {
  const std::string name = "/travolen-test-" + std::to_string(getpid());
  std::ifstream v2_controllers("/sys/fs/cgroup/cgroup.subtree_control");
  std::string controllers;
  std::getline(v2_controllers, controllers);
  v2 = (" " + controllers + " ").find(" cpu ") != std::string::npos;
  const std::string group = (v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/cpu") + name;
  return mkdir(group.c_str(), 0755) == 0 ? group : "";
}

bool set_quota(const std::string &group, bool v2, long quota, long period) {
  if (v2) {
    std::ofstream max(group + "/cpu.max");
    max << quota << ' ' << period << '\n';
    return static_cast<bool>(max.flush());
  }
  std::ofstream period_file(group + "/cpu.cfs_period_us");
  period_file << period << '\n';
  std::ofstream quota_file(group + "/cpu.cfs_quota_us");
  quota_file << quota << '\n';
  return period_file.flush() && quota_file.flush();
}

// `first`, then strace noting the threads the run starts in `trace`.
std::vector<std::string> tracing_threads(std::vector<std::string> first, const std::string &trace) {
  first.insert(first.end(), {"strace", "-f", "-qq", "-o", trace, "-e", "trace=clone,clone3"});
  return first;
}

// How many threads the traced run started.
int threads_started(const std::string &trace) {
  std::ifstream lines(trace);
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("clone") != std::string::npos && line.find("= -1") == std::string::npos) {
      ++count;
    }
  }
  return count;
}

using Workers = PosixScratchTest;

TEST_F(Workers, ACpuQuotaBelowTwoProcessorsConvertsWithoutWorkers) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to make a control group";
  TRAVOLEN_NEEDS_TOOL(have_strace(), "needs strace to count the threads");
  if (tool_is_sanitized()) GTEST_SKIP() << "the sanitizers' runtime starts threads of its own";
  bool v2 = false;
  const std::string group = make_cpu_group(v2);
  if (group.empty()) GTEST_SKIP() << "no control group with the cpu controller can be made here";
  // Large enough to be converted in parts, where processors allow.
  const std::string scene = test_scene(30000);
  write_file(path("scene"), scene);
  struct Case {
    const char *name;
    long quota;  // microseconds of a 100 ms period; -1 for none
    bool workers;
  };
  const Case cases[] = {{"a fifth of a processor", 20000, false}, {"no quota", -1, true}};
  for (const Case &c : cases) {
    ASSERT_TRUE(set_quota(group, v2, c.quota, 100000)) << c.name;
    ToolOptions in_group;
    in_group.wrapper = tracing_threads(
        {"sh", "-c", "echo $$ > '" + group + "/cgroup.procs' && exec \"$@\"", "sh"}, path("trace"));
    const ToolResult result = run_tool(dir, {"scene", "out", "-120"}, in_group);
    EXPECT_EQ(result.status, 0) << c.name;
    EXPECT_TRUE(read_file(path("out")) == test_scene_at(30000, 120)) << c.name;
    // Without workers, no writer thread either.
    const int threads = threads_started(path("trace"));
    if (c.workers) {
      EXPECT_GT(threads, 1) << c.name;
    } else {
      EXPECT_EQ(threads, 0) << c.name;
    }
  }
  rmdir(group.c_str());
}

// The first processor this process may run on.
int a_processor_of_ours() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) return cpu;
  }
  return 0;
}

// On one processor the writes are made at once, as a thread of their own
// would only take turns with the conversion: a large file, and a stream
// whose output fills the writer's buffer more than once.
TEST_F(Workers, OneProcessorConvertsAndWritesWithoutThreads) {
  TRAVOLEN_NEEDS_TOOL(have_strace(), "needs strace to count the threads");
  TRAVOLEN_NEEDS_TOOL(access("/usr/bin/taskset", X_OK) == 0, "needs taskset to pin the run");
  if (tool_is_sanitized()) GTEST_SKIP() << "the sanitizers' runtime starts threads of its own";
  for (const int actors : {30000, 8000}) {
    write_file(path("scene"), test_scene(actors));
    ToolOptions pinned;
    pinned.wrapper =
        tracing_threads({"taskset", "-c", std::to_string(a_processor_of_ours())}, path("trace"));
    const ToolResult result = run_tool(dir, {"scene", "out", "-120"}, pinned);
    EXPECT_EQ(result.status, 0) << actors;
    EXPECT_TRUE(read_file(path("out")) == test_scene_at(actors, 120)) << actors;
    EXPECT_EQ(threads_started(path("trace")), 0) << actors;
  }
}

// Files converted side by side, each a stream whose output fills the
// writer's buffer more than once, are written at once: no threads but the
// run's own helpers.
TEST_F(Workers, FilesConvertedSideBySideAreWrittenWithoutThreadsOfTheirOwn) {
  TRAVOLEN_NEEDS_TOOL(have_strace(), "needs strace to count the threads");
  if (tool_is_sanitized()) GTEST_SKIP() << "the sanitizers' runtime starts threads of its own";
  write_file(path("a"), test_scene(8000));
  write_file(path("b"), test_scene(8000));
  ASSERT_EQ(mkdir(path("into").c_str(), 0755), 0);
  ToolOptions traced;
  traced.wrapper = tracing_threads({}, path("trace"));
  const ToolResult result = run_tool(dir, {"--into", "into", "-120", "a", "b"}, traced);
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(read_file(path("into/a")) == test_scene_at(8000, 120));
  EXPECT_TRUE(read_file(path("into/b")) == test_scene_at(8000, 120));
  EXPECT_LE(threads_started(path("trace")), 1);  // a helper for the second file, at most
}

}  // namespace
}  // namespace travolen::testing
