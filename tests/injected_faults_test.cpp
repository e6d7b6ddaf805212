// A system call that fails, injected at every call of a run in turn: a
// failure is never reported as success, and a failed run leaves every
// file as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "scratch_test.h"

namespace travolen::testing {
namespace {

using Files = std::map<std::string, std::string>;

bool have_strace() {
  return access("/usr/bin/strace", X_OK) == 0;
}

// strace running the tool with the `when`th call of `call` (in each
// thread) failing with `error`.
std::vector<std::string> failing(const std::string &call, int when,
                                 const std::string &error = "EIO") {
  return {"strace",
          "-f",
          "-qq",
          "-o",
          "/dev/null",
          "-e",
          "trace=" + call,
          "-e",
          "inject=" + call + ":error=" + error + ":when=" + std::to_string(when)};
}

// The names and sizes of the files, for a message that stays short.
std::string summary(const Files &files) {
  std::string text;
  for (const auto &[name, content] : files)
    text += name + ":" + std::to_string(content.size()) + " ";
  return text;
}

std::string after_banner(const ToolResult &result) {
  const std::string banner(kBanner);
  return result.out.compare(0, banner.size(), banner) == 0 ? result.out.substr(banner.size())
                                                           : result.out;
}

class InjectedFaults : public PosixScratchTest {
 protected:
  void SetUp() override {
    if (!have_strace()) GTEST_SKIP() << "needs strace to inject failures";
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
      const std::string context = call + " #" + std::to_string(when) + ": " + result.out;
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
};

// Large enough to be converted in parts, by several threads.
constexpr int kLargeScene = 30000;

TEST_F(InjectedFaults, AFailedReadOrWriteOfALargeFileIsNeverASuccess) {
  const std::string scene = test_scene(kLargeScene);
  const std::string converted = test_scene_at(kLargeScene, 120);
  const std::vector<std::string> messages = {"Error reading input file.\n",
                                             "Error writing temp file.\n"};
  for (const std::string call : {"pread64", "pwrite64", "read", "write"}) {
    fail_each(call, 30, {"scene", "out", "-120"}, {{"scene", scene}, {"out", "old output"}},
              {{"scene", scene}, {"out", converted}}, messages);
    fail_each(call, 30, {"scene", "-120"}, {{"scene", scene}}, {{"scene", converted}}, messages);
  }
}

}  // namespace
}  // namespace travolen::testing
