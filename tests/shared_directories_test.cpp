// SPDX-License-Identifier: MIT
// Directories that other users may write: what they plant there during a
// run never lands at the output, and what the output keeps is never taken
// from a file a link points to.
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

std::string xattr_of(const std::string &path, const char *name) {
  char value[256];
  const ssize_t size = lgetxattr(path.c_str(), name, value, sizeof value);
  return size >= 0 ? std::string(value, static_cast<std::size_t>(size)) : "<none>";
}

void shell(const std::string &command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Runs `command` as the other user when the tests run as root, else as
// the user running them.
std::string as_other(const std::string &command) {
  if (!running_as_root()) return command;
  return "setpriv --reuid=" + std::to_string(kOther) + " --regid=" + std::to_string(kOtherGroup) +
         " --clear-groups " + command;
}

// The first entry of `directory` that begins with `prefix`, or "".
std::string entry_starting(const std::string &directory, const std::string &prefix) {
  for (const auto &[name, content] : directory_content(directory)) {
    if (name.compare(0, prefix.size(), prefix) == 0) return name;
  }
  return "";
}

using SharedDirectories = MaskedScratchTest;

TEST_F(SharedDirectories, AFilePlantedAtTheTemporaryNameNeverLandsAtTheOutput) {
  struct Case {
    const char *name;
    std::string out;    // where the output goes
    std::string temp;   // where the run writes: its temporary file's directory and prefix
    std::string plant;  // what another user puts at tv.$$$ in the working directory
    bool converts;      // the run goes on, as the plant is not where it writes
  };
  const Case cases[] = {
      {"a file, output here", "out", "tv.$$$", "file", false},
      {"a link, output here", "out", "tv.$$$", "link", false},
      {"a file, output in a private directory", "private/out", "private/tv.$$$.", "file", true},
      {"a link, output in a private directory", "private/out", "private/tv.$$$.", "link", true},
  };
  // The working directory is anyone's to write, and not sticky.
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  const std::string scene = test_scene(3);
  for (const Case &c : cases) {
    ASSERT_EQ(mkdir(path("private").c_str(), 0700), 0);
    write_file(path(c.out), "old output");
    write_file(path("theirs"), "another user's");
    ASSERT_EQ(chmod(path("theirs").c_str(), 0666), 0);
    if (running_as_root()) {
      ASSERT_EQ(chown(path("theirs").c_str(), kOther, kOtherGroup), 0);
    }
    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);

    // A pipe as input holds the run mid-conversion.
    const RunningTool tool = start_tool(dir, {"pipe", c.out, "-120"});
    const int feed = open(path("pipe").c_str(), O_WRONLY);
    ASSERT_GE(feed, 0);
    ASSERT_EQ(write(feed, scene.data(), 30), 30);
    const std::size_t slash = c.temp.rfind('/');
    const std::string temp_dir = slash == std::string::npos ? dir : path(c.temp.substr(0, slash));
    const std::string prefix = slash == std::string::npos ? c.temp : c.temp.substr(slash + 1);
    for (int i = 0; i < 4000 && entry_starting(temp_dir, prefix).empty(); ++i) usleep(5000);
    ASSERT_FALSE(entry_starting(temp_dir, prefix).empty()) << c.name;
    if (std::string(c.plant) == "link") {
      shell(as_other("ln -sfn theirs '" + path("tv.$$$") + "'"));
    } else {
      shell(as_other("mv -f '" + path("theirs") + "' '" + path("tv.$$$") + "'"));
    }
    ASSERT_EQ(write(feed, scene.data() + 30, scene.size() - 30),
              static_cast<ssize_t>(scene.size() - 30));
    close(feed);
    const ToolResult result = finish_tool(tool);

    if (c.converts) {
      EXPECT_EQ(result.status, 0) << c.name;
      EXPECT_EQ(read_file(path(c.out)), test_scene_at(3, 120)) << c.name;
    } else {
      EXPECT_EQ(result.out, kBanner + ("Cannot write output file " + c.out + ".\n")) << c.name;
      EXPECT_EQ(result.status, 1) << c.name;
      EXPECT_EQ(read_file(path(c.out)), "old output") << c.name;
    }
    struct stat out;
    ASSERT_EQ(lstat(path(c.out).c_str(), &out), 0);
    EXPECT_TRUE(S_ISREG(out.st_mode)) << c.name;
    EXPECT_EQ(out.st_uid, geteuid()) << c.name;
    // What was planted is left where it was put, and the run's own
    // temporary file is gone.
    EXPECT_EQ(read_file(path("tv.$$$")), "another user's") << c.name;
    EXPECT_EQ(entry_starting(path("private"), "tv.$$$"), "") << c.name;
    unlink(path("pipe").c_str());
    unlink(path("tv.$$$").c_str());
    unlink(path("theirs").c_str());
    unlink(path("out").c_str());
    remove_tree(path("private"));
  }
}

TEST_F(SharedDirectories, ALinkAtTheOutputLeadsToTheFileThatKeepsWhatItHas) {
  write_file(path("scene"), test_scene(2));
  ASSERT_EQ(mkdir(path("versions").c_str(), 0755), 0);
  const std::string target = path("versions/v003");
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"scene", "out", "-120"}, {"out", "-120"}}) {
    write_file(target, args.size() == 2 ? test_scene(2) : "the old version");
    ASSERT_EQ(setxattr(target.c_str(), kNote, "theirs", 6, 0) == 0 || errno == ENOTSUP, true);
    if (have_setfacl()) {
      shell("setfacl -m u:" + std::to_string(kOther) + ":rw '" + target + "'");
    }
    if (running_as_root()) {
      ASSERT_EQ(chown(target.c_str(), kOther, kOtherGroup), 0);
    }
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    const std::string note = xattr_of(target, kNote);
    const std::string acl = xattr_of(target, kAcl);
    const unsigned mode = mode_of(target);
    unlink(path("out").c_str());
    ASSERT_EQ(symlink("versions/v003", path("out").c_str()), 0);

    const ToolResult result = run_tool(dir, args);
    EXPECT_EQ(result.status, 0) << args.size();
    EXPECT_EQ(read_file(target), test_scene_at(2, 120)) << args.size();
    struct stat out;
    ASSERT_EQ(lstat(path("out").c_str(), &out), 0);
    EXPECT_TRUE(S_ISLNK(out.st_mode)) << args.size();
    struct stat kept;
    ASSERT_EQ(stat(target.c_str(), &kept), 0);
    EXPECT_EQ(kept.st_uid, running_as_root() ? kOther : geteuid()) << args.size();
    EXPECT_EQ(mode_of(target), mode) << args.size();
    EXPECT_EQ(xattr_of(target, kNote), note) << args.size();
    EXPECT_EQ(xattr_of(target, kAcl), acl) << args.size();
    // The temporary file was made beside the file it replaced, and is gone.
    EXPECT_EQ(directory_content(path("versions")).size(), 1u) << args.size();
  }
}

TEST_F(SharedDirectories, ANewOutputGetsWhatANewFileInItsOwnDirectoryGets) {
  TRAVOLEN_NEEDS_TOOL(have_setfacl(), "needs setfacl");
  write_file(path("scene"), test_scene(2));
  // The working directory gives its new files to another user too.
  shell("setfacl -d -m u:" + std::to_string(kOther) + ":rw '" + dir + "'");
  ASSERT_EQ(mkdir(path("private").c_str(), 0700), 0);
  shell("setfacl -b -k '" + path("private") + "'");
  ASSERT_EQ(mkdir(path("shared").c_str(), 0755), 0);
  shell("setfacl -d -m g:" + std::to_string(kOtherGroup) + ":r '" + path("shared") + "'");

  for (const std::string place : {"private", "shared", "."}) {
    const std::string made = path(place + "/made");
    const int fd = open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0);
    close(fd);
    const ToolResult result = run_tool(dir, {"scene", place + "/new", "-120"});
    EXPECT_EQ(result.status, 0) << place;
    const std::string made_new = path(place + "/new");
    EXPECT_EQ(mode_of(made_new), mode_of(made)) << place;
    EXPECT_EQ(xattr_of(made_new, kAcl), xattr_of(made, kAcl)) << place;
  }
  EXPECT_EQ(xattr_of(path("private/new"), kAcl), "<none>");
}

TEST_F(SharedDirectories, TheTemporaryFileHasNoRightsWiderThanTheOutputsAtAnyMoment) {
  TRAVOLEN_NEEDS_TOOL(have_setfacl(), "needs setfacl");
  TRAVOLEN_NEEDS_TOOL(have_strace(), "needs strace to hold the run as it sets the ACL");
  write_file(path("scene"), test_scene(2));
  write_file(path("old"), "old output");
  // A group with fewer rights than the named user; the mode shows the mask.
  ASSERT_EQ(chmod(path("old").c_str(), 0640), 0);
  shell("setfacl -m u:" + std::to_string(kOther) + ":rw '" + path("old") + "'");
  const std::string acl = xattr_of(path("old"), kAcl);

  ToolOptions held;
  held.wrapper = under_strace("fsetxattr", "delay_enter=300000");
  const RunningTool tool = start_tool(dir, {"scene", "old", "-120"}, held);
  // Until the move, whenever the file allows anything to others, it has the
  // output's ACL, which holds the group to its own rights.
  int looks = 0;
  for (int i = 0; i < 400; ++i, usleep(2000)) {
    struct stat temp;
    if (lstat(path("tv.$$$").c_str(), &temp) != 0) continue;
    ++looks;
    if ((temp.st_mode & 077) == 0) continue;
    const std::string temp_acl = xattr_of(path("tv.$$$"), kAcl);
    struct stat still;
    if (lstat(path("tv.$$$").c_str(), &still) != 0) continue;  // moved in place meanwhile
    EXPECT_EQ(temp_acl, acl) << "mode " << std::oct << (temp.st_mode & 07777);
  }
  EXPECT_GT(looks, 0);
  EXPECT_EQ(finish_tool(tool).status, 0);
  EXPECT_EQ(xattr_of(path("old"), kAcl), acl);
}

TEST_F(SharedDirectories, RunsOnOneFileFromTwoWorkingDirectoriesTakeTurns) {
  TRAVOLEN_NEEDS_TOOL(have_strace(), "needs strace to hold the run at its sync");
  // 60 to 7 frames makes an end of 31 into 4, and 7 to 60 makes that 35;
  // a second run that read the file before the first replaced it would
  // write 31 and lose the first run's work.
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
  write_file(path("sub/scene"), "STAGE\r\nH 60\r\nFRAMES 1 31\r\n");
  ToolOptions held;
  held.wrapper = under_strace("fsync", "delay_enter=2000000:when=1");
  const RunningTool first = start_tool(dir, {"sub/scene", "-7"}, held);
  for (int i = 0; i < 4000 && entry_starting(path("sub"), "tv.$$$.").empty(); ++i) usleep(5000);
  const RunningTool second = start_tool(path("sub"), {"scene", "-60"});
  EXPECT_EQ(finish_tool(first).status, 0);
  const ToolResult waited = finish_tool(second);
  EXPECT_EQ(waited.status, 0);
  EXPECT_EQ(waited.err, "Waiting for another run in the current directory to finish.\n");
  EXPECT_EQ(directory_content(path("sub")),
            (Files{{"scene", "STAGE \r\nH 60 \r\nFRAMES 1 35  \r\n"}}));
}

}  // namespace
}  // namespace travolen::testing
