// SPDX-License-Identifier: MIT
// travolen replaces only a regular file. A link at the output is followed
// to the file it names; a device, a pipe or a directory, named or reached
// through a link, and a link to nothing are refused before the input is
// opened, and every file is left as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "scratch_test.h"

namespace travolen::testing {
namespace {

using Files = std::map<std::string, std::string>;

using OutputKinds = PosixScratchTest;

bool is_char_device(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode);
}

TEST_F(OutputKinds, AnOutputThatIsNoRegularFileIsRefusedBeforeTheInputIsRead) {
  // Each device, pipe and directory is made here, in the scratch
  // directory, so that a run that wrote to one would change nothing
  // outside it: the null and full devices (mknod needs root), a link to
  // standard output, a pipe, a directory, and links to them.
  const bool root = running_as_root();
  if (root) {
    ASSERT_EQ(mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(mknod(path("full").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
    ASSERT_EQ(symlink("null", path("to-null").c_str()), 0);
  }
  ASSERT_EQ(symlink("/proc/self/fd/1", path("stdout").c_str()), 0);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink("sub", path("to-dir").c_str()), 0);
  ASSERT_EQ(symlink("fifo", path("to-fifo").c_str()), 0);
  write_file(path("scene"), test_scene(2));
  const Files before = directory_content(dir);

  std::vector<std::vector<std::string>> refused = {
      {"scene", "stdout", "-120"},
      {"scene", "fifo", "-120"},
      {"scene", "to-fifo", "-120"},
      {"scene", "sub", "-120"},
      {"scene", "to-dir", "-120"},
      // In place, the pipe is the input too. It is refused unopened, as
      // opening a pipe would wait for a writer.
      {"fifo", "-120"},
  };
  if (root) {
    for (const std::string out : {"null", "full", "to-null"})
      refused.push_back({"scene", out, "-120"});
  }
  for (const auto &args : refused) {
    const std::string out = args.size() == 3 ? args[1] : args[0];
    const ToolResult result = run_tool(dir, args);
    EXPECT_EQ(result.out, kBanner + ("Cannot write output file " + out + ".\n")) << out;
    EXPECT_EQ(result.status, 1) << out;
    EXPECT_EQ(directory_content(dir), before) << out;
  }
  if (root) {
    EXPECT_TRUE(is_char_device(path("null")));
    EXPECT_TRUE(is_char_device(path("full")));
  }
}

TEST_F(OutputKinds, ALinkIsFollowedToTheFileItNamesAndALinkToNothingIsRefused) {
  // The link stays a link, and the file it names holds the conversion; a
  // link to nothing names no file to write, and no file is made for it.
  write_file(path("scene"), test_scene(2));
  write_file(path("target"), "the target");
  ASSERT_EQ(symlink("target", path("to-target").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", path("dangling").c_str()), 0);
  EXPECT_EQ(run_tool(dir, {"scene", "to-target", "-120"}).status, 0);
  const ToolResult dangling = run_tool(dir, {"scene", "dangling", "-120"});
  EXPECT_EQ(after_banner(dangling), "Cannot write output file dangling.\n");
  EXPECT_EQ(dangling.status, 1);
  EXPECT_EQ(directory_content(dir), (Files{{"scene", test_scene(2)},
                                           {"target", test_scene_at(2, 120)},
                                           {"to-target", "<link>"},
                                           {"dangling", "<link>"}}));
}

}  // namespace
}  // namespace travolen::testing
