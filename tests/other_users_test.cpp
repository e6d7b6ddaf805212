// SPDX-License-Identifier: MIT
// The user's files on a machine shared with others, and when root runs the
// tool: what others can see, who owns the result, what runs are refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "scratch_test.h"

namespace travolen::testing {
namespace {

using Files = std::map<std::string, std::string>;

struct Owner {
  uid_t uid;
  gid_t gid;
  bool operator==(const Owner &) const = default;
};

Owner owner_of(const std::string &path) {
  struct stat info;
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return Owner{info.st_uid, info.st_gid};
}

std::string xattr_of(const std::string &path, const char *name) {
  char value[256];
  const ssize_t size = getxattr(path.c_str(), name, value, sizeof value);
  return size >= 0 ? std::string(value, static_cast<std::size_t>(size)) : "<none>";
}

using OtherUsers = MaskedScratchTest;

TEST_F(OtherUsers, TheTemporaryFileIsPrivateFromTheStart) {
  // A pipe as input holds the run mid-conversion, with the file open.
  umask(0);
  ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
  const RunningTool tool = start_tool(dir, {"pipe", "out", "-120"});
  const int feed = open(path("pipe").c_str(), O_WRONLY);
  ASSERT_GE(feed, 0);
  const std::string scene = test_scene(3);
  ASSERT_EQ(write(feed, scene.data(), 30), 30);
  ASSERT_TRUE(wait_for_file(path("tv.$$$")));
  EXPECT_EQ(mode_of(path("tv.$$$")), 0600u);
  ASSERT_EQ(write(feed, scene.data() + 30, scene.size() - 30),
            static_cast<ssize_t>(scene.size() - 30));
  close(feed);
  EXPECT_EQ(finish_tool(tool).status, 0);
  EXPECT_EQ(read_file(path("out")), test_scene_at(3, 120));
  EXPECT_EQ(mode_of(path("out")), 0666u);  // what a new file gets, with this umask

  // A temporary file that stays behind on purpose is private too.
  write_file(path("zero"), "STAGE\r\n");
  EXPECT_EQ(run_tool(dir, {"zero", "-120"}).status, 3);
  EXPECT_EQ(mode_of(path("tv.$$$")), 0600u);
}

TEST_F(OtherUsers, TheReplacedFileKeepsOwnerGroupModeAndAttributes) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string kept;  // the file whose owner, mode and attributes are kept
  };
  const Case cases[] = {
      {"in place", {"scene", "-120"}, "scene"},
      {"over an old output", {"scene", "old", "-120"}, "old"},
  };
  // Root gives the files to another user; others keep their own, in a
  // group of theirs other than their first if they have one.
  Owner owner{getuid(), getgid()};
  if (running_as_root()) {
    owner = Owner{kOther, kOtherGroup};
  } else {
    gid_t groups[64];
    const int count = getgroups(64, groups);
    for (int i = 0; i < count; ++i) {
      if (groups[i] != getgid()) owner.gid = groups[i];
    }
  }
  const bool has_acl = std::system("command -v setfacl >/dev/null") == 0;
  for (const Case &c : cases) {
    write_file(path("scene"), test_scene(2));
    write_file(path("old"), "old output");
    const std::string kept = path(c.kept);
    ASSERT_EQ(chown(kept.c_str(), owner.uid, owner.gid), 0);
    ASSERT_EQ(chmod(kept.c_str(), 02640), 0);
    if (setxattr(kept.c_str(), kNote, "kept", 4, 0) != 0) {
      GTEST_SKIP() << "this file system keeps no user attributes";
    }
    if (has_acl) {
      const std::string command = "setfacl -m u:" + std::to_string(kOther) + ":rw '" + kept + "'";
      ASSERT_EQ(std::system(command.c_str()), 0);
    }
    const std::string acl = xattr_of(kept, "system.posix_acl_access");
    const unsigned mode = mode_of(kept);

    const ToolResult result = run_tool(dir, c.args);
    EXPECT_EQ(result.status, 0) << c.name;
    EXPECT_EQ(read_file(kept), test_scene_at(2, 120)) << c.name;
    EXPECT_EQ(owner_of(kept), owner) << c.name;
    EXPECT_EQ(mode_of(kept), mode) << c.name;
    EXPECT_EQ(xattr_of(kept, kNote), "kept") << c.name;
    EXPECT_EQ(xattr_of(kept, "system.posix_acl_access"), acl) << c.name;
  }

  // A new output is the running user's, with what a new file gets.
  EXPECT_EQ(run_tool(dir, {"scene", "new", "-120"}).status, 0);
  EXPECT_EQ(owner_of(path("new")), (Owner{geteuid(), getegid()}));
  EXPECT_EQ(mode_of(path("new")), 0644u);
  EXPECT_EQ(xattr_of(path("new"), kNote), "<none>");
}

TEST_F(OtherUsers, RunsThatWouldNeedAnotherUsersRightsAreRefused) {
  if (running_as_root()) GTEST_SKIP() << "root passes every permission check";
  struct Case {
    const char *name;
    std::vector<std::string> args;
    mode_t dir_mode, scene_mode, sub_mode;
    std::string message;
  };
  const Case cases[] = {
      {"an input no one may read",
       {"scene", "-120"},
       0700,
       0,
       0700,
       "Cannot open input file SCENE"},
      {"a directory no one may write",
       {"scene", "-120"},
       0500,
       0644,
       0700,
       "Error opening temp file."},
      // Without read permission the directory cannot be locked, and no run
      // goes on without holding it.
      {"a directory no one may list",
       {"scene", "out", "-120"},
       0300,
       0644,
       0700,
       "Error opening temp file."},
      {"an output in a directory no one may write",
       {"scene", "sub/out", "-120"},
       0700,
       0644,
       0500,
       "Cannot write output file sub/out."},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
    write_file(path("scene"), test_scene(2));
    write_file(path("sub/out"), "old output");
    const Files before = directory_content(dir);
    chmod(path("scene").c_str(), c.scene_mode);
    chmod(path("sub").c_str(), c.sub_mode);
    chmod(dir.c_str(), c.dir_mode);
    const ToolResult result = run_tool(dir, c.args);
    chmod(dir.c_str(), 0700);
    chmod(path("sub").c_str(), 0700);
    chmod(path("scene").c_str(), 0644);
    EXPECT_EQ(after_banner(result), c.message + "\n") << c.name;
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(directory_content(dir), before) << c.name;
    EXPECT_EQ(read_file(path("sub/out")), "old output") << c.name;
    remove_tree(path("sub"));
  }
}

TEST_F(OtherUsers, AnotherUsersTemporaryFileInASharedDirectoryIsLeftAlone) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to act as two users";
  // A sticky directory like /tmp: another user's stale file cannot be
  // removed, and is not the run's to use; the run takes a name of its own
  // beside it, and leaves it as it was.
  ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
  write_file(path("scene"), test_scene(2));
  write_file(path("tv.$$$"), "another user's");
  ASSERT_EQ(chown(path("scene").c_str(), kOther, kOtherGroup), 0);
  ToolOptions as_other;
  as_other.wrapper = {"setpriv", "--reuid=" + std::to_string(kOther),
                      "--regid=" + std::to_string(kOtherGroup), "--clear-groups"};
  const ToolResult converted = run_tool(dir, {"scene", "-120"}, as_other);
  EXPECT_EQ(after_banner(converted), "");
  EXPECT_EQ(converted.status, 0);
  EXPECT_EQ(directory_content(dir),
            (Files{{"scene", test_scene_at(2, 120)}, {"tv.$$$", "another user's"}}));

  // The user's own stale file goes, as anywhere.
  write_file(path("scene"), test_scene(2));
  ASSERT_EQ(chown(path("scene").c_str(), kOther, kOtherGroup), 0);
  ASSERT_EQ(chown(path("tv.$$$").c_str(), kOther, kOtherGroup), 0);
  EXPECT_EQ(run_tool(dir, {"scene", "-120"}, as_other).status, 0);
  EXPECT_EQ(directory_content(dir), (Files{{"scene", test_scene_at(2, 120)}}));
  EXPECT_EQ(owner_of(path("scene")), (Owner{kOther, kOtherGroup}));
}

}  // namespace
}  // namespace travolen::testing
