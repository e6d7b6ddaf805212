// SPDX-License-Identifier: MIT
// Links at the names: followed to the file at their end, which is
// replaced and keeps what it had, and never replaced themselves; refused
// where they lead to no regular file, or where a shared directory's rule
// forbids following them. And what a replaced or new file gets of its
// directory's default ACL.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "scratch_test.h"

namespace travolen::testing {
namespace {

using Files = std::map<std::string, std::string>;

void shell(const std::string &command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The attribute's value, of any size, not following a link; "<none>".
std::string xattr_of(const std::string &path, const char *name) {
  const ssize_t size = lgetxattr(path.c_str(), name, nullptr, 0);
  if (size < 0) return "<none>";
  std::string value(static_cast<std::size_t>(size), '\0');
  const ssize_t got = lgetxattr(path.c_str(), name, value.data(), value.size());
  return got >= 0 ? value.substr(0, static_cast<std::size_t>(got)) : "<none>";
}

// Where the link at `path` points, or "<no link>".
std::string link_of(const std::string &path) {
  char target[4096];
  const ssize_t size = readlink(path.c_str(), target, sizeof target);
  return size >= 0 ? std::string(target, static_cast<std::size_t>(size)) : "<no link>";
}

struct Owner {
  uid_t uid;
  gid_t gid;
  bool operator==(const Owner &) const = default;
};

Owner owner_of(const std::string &path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return Owner{static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
  return Owner{info.st_uid, info.st_gid};
}

// Every temporary file under the directories named, by path.
std::string temps_in(const std::vector<std::string> &directories) {
  std::string text;
  for (const std::string &directory : directories) {
    for (const auto &[name, content] : directory_content(directory)) {
      if (name.rfind("tv.$$$", 0) == 0) text += directory + "/" + name + " ";
    }
  }
  return text;
}

using Links = MaskedScratchTest;

TEST_F(Links, ALinkToAFileIsFollowedAndStaysALink) {
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> links;  // name, where it points
    std::vector<std::string> args;
    std::string file;  // the file at the end of the links
  };
  const Case cases[] = {
      {"in place, beside it", {{"shot.stg", "v003.stg"}}, {"shot.stg", "-120"}, "v003.stg"},
      {"in place, into a directory",
       {{"shot.stg", "sub/real.stg"}},
       {"shot.stg", "-120"},
       "sub/real.stg"},
      {"in place, a chain of two",
       {{"shot.stg", "mid.stg"}, {"mid.stg", "sub/real.stg"}},
       {"shot.stg", "-120"},
       "sub/real.stg"},
      {"an output into a directory",
       {{"out.stg", "sub/real.stg"}},
       {"in.stg", "out.stg", "-120"},
       "sub/real.stg"},
      {"an output, a chain of two",
       {{"out.stg", "mid.stg"}, {"mid.stg", "sub/real.stg"}},
       {"in.stg", "out.stg", "-120"},
       "sub/real.stg"},
      // A link's target is read from the link's own directory.
      {"an output in a directory, to another",
       {{"sub/out.stg", "../other/real.stg"}},
       {"in.stg", "sub/out.stg", "-120"},
       "other/real.stg"},
      {"an output, an absolute link",
       {{"out.stg", "<dir>/other/real.stg"}},
       {"in.stg", "out.stg", "-120"},
       "other/real.stg"},
  };
  const bool acl = have_setfacl();
  for (const Case &c : cases) {
    remove_tree(dir);
    dir = make_scratch_directory();
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("other").c_str(), 0755), 0);
    const bool in_place = c.args.size() == 2;
    write_file(path("in.stg"), test_scene(2));
    const std::string file = path(c.file);
    write_file(file, in_place ? test_scene(3) : "old output");
    // What the file keeps: an owner of its own (root can give it one),
    // its mode, a user attribute and an ACL.
    if (running_as_root()) {
      ASSERT_EQ(chown(file.c_str(), kOther, kOtherGroup), 0);
    }
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    if (setxattr(file.c_str(), kNote, "kept", 4, 0) != 0) {
      GTEST_SKIP() << "this file system keeps no user attributes";
    }
    if (acl) shell("setfacl -m u:" + std::to_string(kOther) + ":rw '" + file + "'");
    const Owner owner = owner_of(file);
    const unsigned mode = mode_of(file);
    const std::string file_acl = xattr_of(file, kAcl);
    for (const auto &[name, target] : c.links) {
      std::string to = target;
      if (to.rfind("<dir>", 0) == 0) to = dir + to.substr(5);
      ASSERT_EQ(symlink(to.c_str(), path(name).c_str()), 0) << c.name;
    }

    const ToolResult result = run_tool(dir, c.args);
    EXPECT_EQ(result.out, kBanner) << c.name;
    EXPECT_EQ(result.status, 0) << c.name;
    EXPECT_EQ(read_file(file), in_place ? test_scene_at(3, 120) : test_scene_at(2, 120)) << c.name;
    struct stat kept;
    ASSERT_EQ(lstat(file.c_str(), &kept), 0);
    EXPECT_TRUE(S_ISREG(kept.st_mode)) << c.name;
    EXPECT_EQ(owner_of(file), owner) << c.name;
    EXPECT_EQ(mode_of(file), mode) << c.name;
    EXPECT_EQ(xattr_of(file, kNote), "kept") << c.name;
    EXPECT_EQ(xattr_of(file, kAcl), file_acl) << c.name;
    for (const auto &[name, target] : c.links) {
      const std::string to = target.rfind("<dir>", 0) == 0 ? dir + target.substr(5) : target;
      EXPECT_EQ(link_of(path(name)), to) << c.name << ": " << name;
    }
    EXPECT_EQ(read_file(path("in.stg")), test_scene(2)) << c.name;
    EXPECT_EQ(temps_in({dir, path("sub"), path("other")}), "") << c.name;
  }
}

TEST_F(Links, ALinkToNoRegularFileIsRefused) {
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> links;  // name, where it points
  };
  const Case cases[] = {
      {"to a directory", {{"out.stg", "sub"}}},
      {"to a pipe", {{"out.stg", "pipe"}}},
      {"to a device", {{"out.stg", "/dev/null"}}},
      {"to nothing", {{"out.stg", "missing.stg"}}},
      {"to a link to nothing", {{"out.stg", "mid.stg"}, {"mid.stg", "sub/missing.stg"}}},
      {"in a loop", {{"out.stg", "loop.stg"}, {"loop.stg", "out.stg"}}},
  };
  for (const Case &c : cases) {
    remove_tree(dir);
    dir = make_scratch_directory();
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
    write_file(path("in.stg"), test_scene(2));
    for (const auto &[name, target] : c.links) {
      ASSERT_EQ(symlink(target.c_str(), path(name).c_str()), 0) << c.name;
    }
    const Files before = directory_content(dir);

    const ToolResult result = run_tool(dir, {"in.stg", "out.stg", "-120"});
    EXPECT_EQ(after_banner(result), "Cannot write output file out.stg.\n") << c.name;
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(directory_content(dir), before) << c.name;
    EXPECT_EQ(directory_content(path("sub")), Files{}) << c.name;
    for (const auto &[name, target] : c.links) {
      EXPECT_EQ(link_of(path(name)), target) << c.name << ": " << name;
    }
    struct stat null;
    ASSERT_EQ(lstat("/dev/null", &null), 0);
    EXPECT_TRUE(S_ISCHR(null.st_mode));
  }
}

// Puts back a link of /dev that a run may have replaced.
void restore_console_link(const char *name, const char *target) {
  struct stat info;
  if (lstat(name, &info) == 0 && S_ISLNK(info.st_mode)) return;
  const std::string spare = std::string(name) + ".restored";
  unlink(spare.c_str());
  if (symlink(target, spare.c_str()) == 0) rename(spare.c_str(), name);
}

TEST_F(Links, TheConsoleNamedByItsLinkIsTheFileItIs) {
  for (const char *name : {"/dev/stdin", "/dev/stdout"}) {
    struct stat info;
    if (lstat(name, &info) != 0 || !S_ISLNK(info.st_mode)) {
      GTEST_SKIP() << "needs " << name << " to be a link";
    }
  }
  // The shell opens the file as the console, as `travolen ... > f` does.
  struct Case {
    const char *name;
    const char *redirect;
    std::vector<std::string> args;
    std::string out;  // what the tool's own standard output shows
  };
  const Case cases[] = {
      {"standard input, in place", "<", {"/dev/stdin", "-120"}, kBanner},
      // The banner goes to the file the name held before the move.
      {"standard output", ">", {"in.stg", "/dev/stdout", "-120"}, ""},
  };
  for (const Case &c : cases) {
    write_file(path("in.stg"), test_scene(2));
    write_file(path("f"), test_scene(3));
    const std::string link = c.args[c.args.size() - 2];
    const std::string target = link_of(link);
    ToolOptions options;
    options.wrapper = {"sh", "-c", std::string("exec \"$@\" ") + c.redirect + " f", "sh"};
    const ToolResult result = run_tool(dir, c.args, options);
    const std::string still = link_of(link);
    restore_console_link(link.c_str(), target.c_str());
    EXPECT_EQ(still, target) << c.name;
    EXPECT_EQ(result.out, c.out) << c.name;
    EXPECT_EQ(result.status, 0) << c.name;
    EXPECT_EQ(directory_content(dir),
              (Files{{"in.stg", test_scene(2)},
                     {"f", c.args.size() == 2 ? test_scene_at(3, 120) : test_scene_at(2, 120)}}))
        << c.name;
  }
}

TEST_F(Links, AnotherUsersLinkInAStickyDirectoryIsNotFollowed) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to give a link to another user";
  // A directory like /tmp: anyone may put a link there, which must not
  // lead the run to a file of the runner's. A link is followed when it is
  // the runner's own, or the directory owner's.
  struct Case {
    const char *name;
    uid_t directory_owner, link_owner;
    std::vector<std::string> args;  // run in the shared directory
    bool followed;
  };
  const Case cases[] = {
      {"another user's link, in place", 0, kOther, {"link", "-120"}, false},
      {"another user's link as the output", 0, kOther, {"in.stg", "link", "-120"}, false},
      {"the user's own link, in place", 0, 0, {"link", "-120"}, true},
      {"the directory owner's link as the output",
       kOther,
       kOther,
       {"in.stg", "link", "-120"},
       true},
  };
  const std::string shared = path("shared");
  for (const Case &c : cases) {
    remove_tree(shared);
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(chown(shared.c_str(), c.directory_owner, c.directory_owner), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    write_file(shared + "/in.stg", test_scene(2));
    write_file(shared + "/target.stg", test_scene(3));
    ASSERT_EQ(symlink("target.stg", (shared + "/link").c_str()), 0);
    ASSERT_EQ(lchown((shared + "/link").c_str(), c.link_owner, c.link_owner), 0);
    const bool in_place = c.args.size() == 2;

    const ToolResult result = run_tool(shared, c.args);
    if (c.followed) {
      EXPECT_EQ(result.out, kBanner) << c.name;
      EXPECT_EQ(result.status, 0) << c.name;
      EXPECT_EQ(read_file(shared + "/target.stg"),
                in_place ? test_scene_at(3, 120) : test_scene_at(2, 120))
          << c.name;
    } else {
      const std::string message = after_banner(result);
      EXPECT_TRUE(message == "Cannot write output file link.\n" ||
                  (in_place && message == "Cannot open input file LINK\n"))
          << c.name << ": " << message;
      EXPECT_EQ(result.status, 1) << c.name;
      EXPECT_EQ(read_file(shared + "/target.stg"), test_scene(3)) << c.name;
    }
    EXPECT_EQ(link_of(shared + "/link"), "target.stg") << c.name;
    EXPECT_EQ(owner_of(shared + "/link"), (Owner{c.link_owner, c.link_owner})) << c.name;
    EXPECT_EQ(owner_of(shared + "/target.stg"), (Owner{0, 0})) << c.name;
    EXPECT_EQ(read_file(shared + "/in.stg"), test_scene(2)) << c.name;
    EXPECT_EQ(temps_in({shared}), "") << c.name;
  }
}

TEST_F(Links, AnotherUsersLinkOnTheWayToTheOutputIsNotFollowed) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to give a link to another user";
  // The same rule for a link that leads to the output's directory: in a
  // directory like /tmp, st/dl leads to L/sub, a directory of root's.
  // Whatever the system's own setting for such links, the run follows
  // another user's no further, by the output's name or through the
  // output's own link.
  struct Case {
    const char *name;
    uid_t link_owner;
    std::string out;  // the output named, from the working directory
    bool followed;
  };
  const Case cases[] = {
      {"another user's link, in the output's name", kOther, "st/dl/g.stg", false},
      {"another user's link, where the output's link leads", kOther, "mylink", false},
      {"the runner's own link", 0, "st/dl/g.stg", true},
  };
  for (const Case &c : cases) {
    remove_tree(dir);
    dir = make_scratch_directory();
    ASSERT_EQ(mkdir(path("st").c_str(), 01777), 0);
    ASSERT_EQ(chmod(path("st").c_str(), 01777), 0);
    ASSERT_EQ(mkdir(path("L").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("L/sub").c_str(), 0755), 0);
    write_file(path("L/sub/g.stg"), test_scene(3));
    write_file(path("in.stg"), test_scene(2));
    ASSERT_EQ(symlink(path("L/sub").c_str(), path("st/dl").c_str()), 0);
    ASSERT_EQ(lchown(path("st/dl").c_str(), c.link_owner, c.link_owner), 0);
    ASSERT_EQ(symlink("st/dl/g.stg", path("mylink").c_str()), 0);

    const ToolResult result = run_tool(dir, {"in.stg", c.out, "-120"});
    if (c.followed) {
      EXPECT_EQ(result.out, kBanner) << c.name;
      EXPECT_EQ(result.status, 0) << c.name;
      EXPECT_EQ(read_file(path("L/sub/g.stg")), test_scene_at(2, 120)) << c.name;
    } else {
      EXPECT_EQ(after_banner(result), "Cannot write output file " + c.out + ".\n") << c.name;
      EXPECT_EQ(result.status, 1) << c.name;
      EXPECT_EQ(directory_content(path("L/sub")), (Files{{"g.stg", test_scene(3)}})) << c.name;
    }
    EXPECT_EQ(link_of(path("st/dl")), path("L/sub")) << c.name;
    EXPECT_EQ(link_of(path("mylink")), "st/dl/g.stg") << c.name;
    EXPECT_EQ(temps_in({dir, path("st"), path("L/sub")}), "") << c.name;
  }
}

// Makes a file as `touch` does: mode 0666, through the umask or the
// directory's default ACL.
void touch(const std::string &path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(fd, 0) << path;
  close(fd);
}

// In `folder`, a directory whose default ACL was set after its files were
// made: a replaced file keeps exactly its own ACL (or none), a new output
// gets what a file made there with touch gets. `scene` is the working
// directory's, for the outputs made from it.
void check_default_acl(const std::string &scene_dir, const std::string &folder,
                       const std::string &default_acl) {
  write_file(folder + "/bare", test_scene(3));
  ASSERT_EQ(chmod((folder + "/bare").c_str(), 0640), 0);
  write_file(folder + "/old", "old output");
  ASSERT_EQ(chmod((folder + "/old").c_str(), 0604), 0);
  write_file(folder + "/own", test_scene(3));
  shell("setfacl -m u:" + std::to_string(kOther) + ":r '" + folder + "/own'");
  ASSERT_EQ(symlink("old", (folder + "/link").c_str()), 0);
  const std::string own_acl = xattr_of(folder + "/own", kAcl);
  const unsigned own_mode = mode_of(folder + "/own");
  ASSERT_EQ(xattr_of(folder + "/bare", kAcl), "<none>");
  shell("setfacl -d -m '" + default_acl + "' '" + folder + "'");
  touch(folder + "/made");

  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string file;     // the file written, in `folder`
    std::string content;  // what it holds after the run
    std::string acl;      // and its ACL
    unsigned mode;
  };
  const std::string made_acl = xattr_of(folder + "/made", kAcl);
  const unsigned made_mode = mode_of(folder + "/made");
  const Case cases[] = {
      {"in place, no ACL",
       {folder + "/bare", "-120"},
       "bare",
       test_scene_at(3, 120),
       "<none>",
       0640},
      {"over an output with no ACL",
       {"in.stg", folder + "/old", "-120"},
       "old",
       test_scene_at(2, 120),
       "<none>",
       0604},
      {"through a link, to a file with no ACL",
       {"in.stg", folder + "/link", "-120"},
       "old",
       test_scene_at(2, 120),
       "<none>",
       0604},
      {"in place, an ACL of its own",
       {folder + "/own", "-120"},
       "own",
       test_scene_at(3, 120),
       own_acl,
       own_mode},
      {"a new output",
       {"in.stg", folder + "/new", "-120"},
       "new",
       test_scene_at(2, 120),
       made_acl,
       made_mode},
  };
  write_file(scene_dir + "/in.stg", test_scene(2));
  for (const Case &c : cases) {
    const ToolResult result = run_tool(scene_dir, c.args);
    EXPECT_EQ(result.status, 0) << c.name << ": " << result.out;
    const std::string file = folder + "/" + c.file;
    EXPECT_EQ(read_file(file), c.content) << c.name;
    EXPECT_EQ(mode_of(file), c.mode) << c.name << std::oct << " mode " << mode_of(file);
    EXPECT_EQ(xattr_of(file, kAcl) == c.acl, true)
        << c.name << ": " << xattr_of(file, kAcl).size() << " bytes of ACL, not " << c.acl.size();
  }
  EXPECT_EQ(link_of(folder + "/link"), "old");
  EXPECT_EQ(temps_in({folder, scene_dir}), "");
}

TEST_F(Links, AReplacedFileKeepsExactlyItsOwnAcl) {
  TRAVOLEN_NEEDS_TOOL(have_setfacl(), "needs setfacl");
  ASSERT_EQ(mkdir(path("shared").c_str(), 0755), 0);
  check_default_acl(dir, path("shared"), "u:" + std::to_string(kOther) + ":rw");
}

TEST_F(Links, ADefaultAclOfManyEntriesIsWhatANewFileGets) {
  TRAVOLEN_NEEDS_TOOL(have_setfacl(), "needs setfacl");
  // Named users 20000 to 20600: more than a page of ACL, as the system
  // stores it. Not every file system holds that many (ext4 does not); a
  // tmpfs does.
  std::string acl;
  for (int user = 20000; user <= 20600; ++user) {
    acl += (acl.empty() ? "" : ",") + ("u:" + std::to_string(user) + ":rw");
  }
  std::string place = path("big");
  ASSERT_EQ(mkdir(place.c_str(), 0755), 0);
  // A directory on a tmpfs, where this one cannot hold it; removed
  // however the test ends.
  struct Removed {
    std::string path;
    ~Removed() {
      if (!path.empty()) remove_tree(path);
    }
  } other;
  const auto holds = [&](const std::string &where) {
    return std::system(("setfacl -d -m '" + acl + "' '" + where + "' 2>/dev/null").c_str()) == 0;
  };
  if (!holds(place)) {
    other.path = other_file_system(dir);
    if (other.path.empty()) GTEST_SKIP() << "needs a file system that holds an ACL of 601 entries";
    place = other.path + "/big";
    ASSERT_EQ(mkdir(place.c_str(), 0755), 0);
    if (!holds(place)) GTEST_SKIP() << "needs a file system that holds an ACL of 601 entries";
  }
  shell("setfacl -k '" + place + "'");  // set again below, after the files
  check_default_acl(dir, place, acl);
}

}  // namespace
}  // namespace travolen::testing
