// SPDX-License-Identifier: MIT
// The user's files under faults: full disks, read errors, outputs that
// cannot be replaced, links, modes, other file systems and runs at once.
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

// The input of n actors. Tests that vary n give each file a content of its own, so a mixed-up
// result shows in the comparison.
std::string scene(int actors) {
  return test_scene(actors);
}

// What a run with "-120" must make of scene(n), so it fits only the tests that pass that argument.
std::string converted(int actors) {
  return test_scene_at(actors, 120);
}

using Safety = ScratchTest;

// Compares the whole directory before and after, which covers three things at once: the input is
// intact, the old output is intact, and no temporary file stays behind.
TEST_F(Safety, AWriteFailureLeavesEveryFileAsItWas) {
  struct Case {
    const char *name;
    int actors;
    long limit;  // bytes the temporary file may grow to
    std::vector<std::string> args;
  };
  const Case cases[] = {
      // The limit is a shell's ulimit -f: the tool sees a failed write, not a signal.
      {"mid-stream, in place", 4000, 100000, {"scene", "-120"}},
      {"mid-stream, separate", 4000, 100000, {"scene", "out", "-120"}},
      // Output of more than one buffer is written by a thread of its own.
      {"by the writer thread, in place", 8000, 600000, {"scene", "-120"}},
      {"by the writer thread, separate", 8000, 600000, {"scene", "out", "-120"}},
      // A file of some megabytes is converted in parts, by several threads.
      {"by the workers of a large file, in place", 30000, 1500000, {"scene", "-120"}},
      {"by the workers of a large file, separate", 30000, 1500000, {"scene", "out", "-120"}},
      {"at the final flush, in place", 3, 40, {"scene", "-120"}},
      {"at the final flush, separate", 3, 40, {"scene", "out", "-120"}},
  };
  for (const Case &c : cases) {
    // "out" is there in the in-place cases too, where no argument names it, and must come through
    // them unchanged as well.
    const Files before = {{"scene", scene(c.actors)}, {"out", "old output"}};
    for (const auto &[name, content] : before) write_file(path(name), content);
    ToolOptions options;
    // The limit goes to the tool's run through its options. The test itself writes the inputs, so
    // these may be larger than the limit.
    options.file_size_limit = c.limit;
    const ToolResult result = run_tool(dir, c.args, options);
    EXPECT_EQ(after_banner(result), "Error writing temp file.\n") << c.name;
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(directory_content(dir), before) << c.name;
  }
}

// On POSIX a directory can be opened for reading, but read() on it fails with EISDIR. That gives a
// read error after a successful open, with no faulty disk needed.
TEST_F(Safety, AReadErrorTouchesNothing) {
  ASSERT_EQ(mkdir(path("scene").c_str(), 0755), 0);
  write_file(path("out"), "old output");
  const ToolResult result = run_tool(dir, {"scene", "out", "-120"});
  EXPECT_EQ(after_banner(result), "Error reading input file.\n");
  EXPECT_EQ(result.status, 1);
  // The parentheses around Files{...} are needed: the preprocessor does not group by braces, so
  // the commas inside would split the macro's arguments.
  EXPECT_EQ(directory_content(dir), (Files{{"scene", "<dir>"}, {"out", "old output"}}));
}

// Three ways for an output to be impossible: its directory does not exist, its name belongs to a
// directory, or its parent is a plain file. The input is good each time, so the message must be
// about the output, and nothing may be left over from the attempt.
TEST_F(Safety, AnOutputThatCannotBeReplacedIsReported) {
  ASSERT_EQ(mkdir(path("taken").c_str(), 0755), 0);
  write_file(path("scene"), scene(2));
  write_file(path("file"), "a file");
  for (const std::string out : {"missing/out", "taken", "file/out"}) {
    const ToolResult result = run_tool(dir, {"scene", out, "-120"});
    EXPECT_EQ(after_banner(result), "Cannot write output file " + out + ".\n");
    EXPECT_EQ(result.status, 1) << out;
    EXPECT_EQ(directory_content(dir),
              (Files{{"scene", scene(2)}, {"taken", "<dir>"}, {"file", "a file"}}))
        << out;
  }
}

// The first link leads to an existing file, which writing through the link would overwrite. The
// second dangles in a directory that does not exist, so opening through it would fail. Both runs
// must succeed, with the link gone afterwards; symlink() in the second round also relies on that,
// since it fails when the name is taken.
TEST_F(Safety, NeverWritesThroughALinkNamedLikeTheTemporaryFile) {
  write_file(path("scene"), scene(2));
  write_file(path("victim"), "precious");
  for (const std::string target : {"victim", "nowhere/at/all"}) {
    ASSERT_EQ(symlink(target.c_str(), path("tv.$$$").c_str()), 0);
    const ToolResult result = run_tool(dir, {"scene", "out", "-120"});
    EXPECT_EQ(result.status, 0) << target;
    EXPECT_EQ(directory_content(dir),
              (Files{{"scene", scene(2)}, {"victim", "precious"}, {"out", converted(2)}}))
        << target;
    // Removed so that the second round's output can only come from the second run.
    unlink(path("out").c_str());
  }
}

// The same file is named in several ways: plainly, through "./", through "sub/..", and by a hard
// link. Comparing the spelling of paths would miss some of these; the file itself has to be
// recognised.
TEST_F(Safety, RefusesTheTemporaryFileAsInputOrOutput) {
  // "sub" has to exist, because POSIX resolves "sub/../tv.$$$" by going through it.
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
  const Files before = {{"scene", scene(1)}, {"tv.$$$", scene(1)}, {"sub", "<dir>"}};
  for (const auto &[name, content] : before) {
    if (content != "<dir>") write_file(path(name), content);
  }
  // A second name for the same inode. It is added to `expected` only, since the loop above would
  // write an entry of `before` as a separate file.
  ASSERT_EQ(link(path("tv.$$$").c_str(), path("alias").c_str()), 0);
  Files expected = before;
  expected["alias"] = scene(1);
  const std::vector<std::vector<std::string>> refused = {
      {"tv.$$$", "-120"},          {"./tv.$$$", "out", "-120"},
      {"scene", "tv.$$$", "-120"}, {"scene", "sub/../tv.$$$", "-120"},
      {"alias", "-120"},           {"scene", "alias", "-120"},
  };
  for (const auto &args : refused) {
    const ToolResult result = run_tool(dir, args);
    EXPECT_EQ(after_banner(result), "Error opening temp file.\n") << args[0] << ' ' << args[1];
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(directory_content(dir), expected) << args[0] << ' ' << args[1];
  }
}

TEST_F(Safety, KeepsThePermissionsOfTheReplacedFile) {
  if (tool_is_windows()) GTEST_SKIP() << "Windows files have attributes, not POSIX modes";
  // With this mask, which the tool inherits, a file created with 0666 gets 0666 & ~022 = 0644. The
  // modes set below differ from that and from each other, so a kept mode cannot be confused with a
  // default one.
  const mode_t old_mask = umask(022);
  write_file(path("scene"), scene(1));
  write_file(path("old"), "old output");
  chmod(path("scene").c_str(), 0640);
  chmod(path("old").c_str(), 0604);
  EXPECT_EQ(run_tool(dir, {"scene", "-120"}).status, 0);
  EXPECT_EQ(mode_of(path("scene")), 0640u);
  // The input has mode 0640 by now, so this also shows that the output keeps its own 0604 and does
  // not take the input's mode.
  EXPECT_EQ(run_tool(dir, {"scene", "old", "-120"}).status, 0);
  EXPECT_EQ(mode_of(path("old")), 0604u);
  EXPECT_EQ(run_tool(dir, {"scene", "new", "-120"}).status, 0);
  EXPECT_EQ(mode_of(path("new")), 0644u);
  // The mask belongs to the whole process, so later tests would inherit it. The checks above are
  // EXPECT, which carry on after a failure and still reach this line.
  umask(old_mask);
}

// Wine keeps a file's DOS attributes in this extended attribute, as text.
constexpr const char *kDosAttributes = "user.DOSATTRIB";

// Gives an empty string when the attribute is missing or cannot be read, so a lost attribute fails
// the comparison with a plain difference.
std::string dos_attributes(const std::string &path) {
  char value[32] = {};
  const ssize_t size = getxattr(path.c_str(), kDosAttributes, value, sizeof value - 1);
  return size > 0 ? std::string(value, static_cast<std::size_t>(size)) : "";
}

TEST_F(Safety, KeepsTheAttributesOfTheReplacedFile) {
  if (!tool_is_windows()) GTEST_SKIP() << "POSIX files have modes, tested above";
  const char hidden[] = "0x2";
  for (const std::string name : {"inplace", "old"}) {
    write_file(path(name), scene(1));
    // Length 3 stores "0x2" without its terminating NUL, the same form that dos_attributes gives
    // back.
    if (setxattr(path(name).c_str(), kDosAttributes, hidden, 3, 0) != 0) {
      GTEST_SKIP() << "this file system keeps no extended attributes";
    }
  }
  write_file(path("scene"), scene(1));
  EXPECT_EQ(run_tool(dir, {"inplace", "-120"}).status, 0);
  EXPECT_EQ(run_tool(dir, {"scene", "old", "-120"}).status, 0);
  for (const std::string name : {"inplace", "old"}) {
    EXPECT_EQ(read_file(path(name)), converted(1)) << name;
    EXPECT_EQ(dos_attributes(path(name)), hidden) << name;
  }
}

// All runs share one directory, and so the name of the temporary file. Even runs convert in place
// and odd ones into a file of their own. Every scene has a different number of actors, so output
// that ended up under another run's name would be noticed.
TEST_F(Safety, RunsStartedAtOnceTakeTurns) {
  constexpr int kRuns = 12;
  for (int i = 0; i < kRuns; ++i) write_file(path("s" + std::to_string(i)), scene(20000 + i));
  std::vector<RunningTool> running;
  for (int i = 0; i < kRuns; ++i) {
    const std::string name = "s" + std::to_string(i);
    running.push_back(i % 2 == 0 ? start_tool(dir, {name, "-120"})
                                 : start_tool(dir, {name, name + ".out", "-120"}));
  }
  for (const RunningTool &tool : running) EXPECT_EQ(finish_tool(tool).status, 0);
  // Six in-place runs leave one file each and six separate runs leave two, 18 in all; a leftover
  // temporary file would be one too many.
  Files expected;
  for (int i = 0; i < kRuns; ++i) {
    const std::string name = "s" + std::to_string(i);
    if (i % 2 == 0) {
      expected[name] = converted(20000 + i);
    } else {
      expected[name] = scene(20000 + i);
      expected[name + ".out"] = converted(20000 + i);
    }
  }
  EXPECT_EQ(directory_content(dir), expected);
}

// rename() cannot move a file from one file system to another (EXDEV), so a finished temporary
// file in `dir` cannot simply be renamed over these outputs. A new output, an existing one and an
// in-place run are each tried.
TEST_F(Safety, ReplacesAnOutputOnAnotherFileSystem) {
  const std::string other = other_file_system(dir);
  if (other.empty()) GTEST_SKIP() << "no second file system (a tmpfs at /dev/shm) on this machine";
  write_file(path("scene"), scene(3));
  write_file(other + "/kept", "old output");
  write_file(other + "/inplace", scene(3));
  chmod((other + "/kept").c_str(), 0604);
  chmod((other + "/inplace").c_str(), 0640);

  EXPECT_EQ(run_tool(dir, {"scene", other + "/new", "-120"}).status, 0);
  EXPECT_EQ(run_tool(dir, {"scene", other + "/kept", "-120"}).status, 0);
  EXPECT_EQ(run_tool(dir, {other + "/inplace", "-120"}).status, 0);

  EXPECT_EQ(directory_content(dir), (Files{{"scene", scene(3)}}));
  EXPECT_EQ(directory_content(other),
            (Files{{"new", converted(3)}, {"kept", converted(3)}, {"inplace", converted(3)}}));
  if (!tool_is_windows()) {  // Windows files have attributes, not POSIX modes
    EXPECT_EQ(mode_of(other + "/kept"), 0604u);
    EXPECT_EQ(mode_of(other + "/inplace"), 0640u);
  }
  remove_tree(other);
}

TEST_F(Safety, KeepsTheAttributesOfTheReplacedFileWithoutProc) {
  // In a chroot without /proc the attributes are read through the file.
  if (tool_is_windows()) GTEST_SKIP() << "POSIX attributes";
  if (tool_is_sanitized()) GTEST_SKIP() << "the sanitizers' runtime reads /proc itself";
  // Tries unshare beforehand, so that a machine that forbids new mount namespaces skips the test
  // and does not fail it.
  if (!running_as_root() || std::system("unshare -m true 2>/dev/null") != 0) {
    GTEST_SKIP() << "needs root and unshare to hide /proc";
  }
  write_file(path("scene"), scene(1));
  write_file(path("old"), "old output");
  if (setxattr(path("old").c_str(), "user.travolen.note", "kept", 4, 0) != 0) {
    GTEST_SKIP() << "this file system keeps no user attributes";
  }
  ToolOptions without_proc;
  // The empty tmpfs covers /proc only inside the private mount namespace. The last "sh" becomes
  // the script's $0, which leaves "$@" as exactly the command that follows the wrapper.
  without_proc.wrapper = {"unshare", "-m", "sh", "-c", "mount -t tmpfs none /proc && exec \"$@\"",
                          "sh"};
  EXPECT_EQ(run_tool(dir, {"scene", "old", "-120"}, without_proc).status, 0);
  EXPECT_EQ(read_file(path("old")), converted(1));
  char value[16] = {};
  // The size is 4 because the value was stored without a NUL; the zeroed rest of `value` ends the
  // string for the comparison below.
  EXPECT_EQ(getxattr(path("old").c_str(), "user.travolen.note", value, sizeof value), 4);
  EXPECT_STREQ(value, "kept");
}

// Writes `head`, then `hole` bytes that take no room on the disk (they read
// as NUL bytes, which are part of a word), then `tail`.
void write_sparse(const std::string &path, const std::string &head, std::size_t hole,
                  const std::string &tail) {
  write_file(path, head);
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // Writing past the end of a file leaves a gap that reads as zeros. With the 28-byte head of the
  // case "a word" and its hole of 33554432 bytes, the tail starts at offset 33554460.
  ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(head.size() + hole)),
            static_cast<ssize_t>(tail.size()));
  close(fd);
}

TEST_F(Safety, AWordOrHeaderLineOfAnyLengthTakesLittleMemory) {
  if (tool_is_windows()) GTEST_SKIP() << "the memory a process holds is measured on POSIX";
  write_file(path("small"), scene(3));
  // The peak of a tiny conversion stands for what the tool needs anyway. The margin of 4096 KiB
  // allowed over it below is far less than even the smallest hole, 32 MiB, so holding a whole word
  // in memory would exceed it.
  const long baseline = run_tool(dir, {"small", "small.out", "-120"}).peak_kib;
  constexpr std::size_t kHuge = std::size_t{256} << 20;
  // Going from 60 frames to 120 turns the entry 1 30 into 1 60. The holes in the header lines do
  // not show up here, as the output keeps nothing of them.
  const std::string converted_entry = "STAGE \r\nH 120 \r\nFRAMES 1 60 \r\n";
  struct Case {
    const char *name;
    std::string head;
    std::size_t hole;
    std::string tail, converted;  // converted: what the output holds, after the hole
  };
  // In "an entry's number" the digits end at the first NUL, so the number is 3 and becomes 6, and
  // the NULs after it are dropped.
  const Case cases[] = {
      {"the first header line", "STAGE ", kHuge, "\r\nH 60\r\nFRAMES 1 30\r\n", converted_entry},
      {"the second header line", "STAGE\r\nH 60 ", kHuge, "\r\nFRAMES 1 30\r\n", converted_entry},
      {"an entry's number", "STAGE\r\nH 60\r\nFRAMES 1 30\r\nFRAMES 1 3", kHuge, " x\r\n",
       converted_entry + "FRAMES 1 6 x \r\n"},
      // The output holds the word too, on the disk: a smaller one.
      {"a word", "STAGE\r\nH 60\r\nFRAMES 1 30\r\nA ", kHuge / 8, "B\r\n", ""},
  };
  for (const Case &c : cases) {
    write_sparse(path("scene"), c.head, c.hole, c.tail);
    const ToolResult result = run_tool(dir, {"scene", "out", "-120"});
    EXPECT_EQ(result.status, 0) << c.name;
    EXPECT_LE(result.peak_kib, baseline + 4096) << c.name << ", against " << baseline;
    const std::string out = read_file(path("out"));
    // An empty `converted` marks the case whose hole is copied to the output. It is checked by its
    // size and both ends: the 4 bytes added are "B \r\n", where B ends the long word.
    if (c.converted.empty()) {
      const std::string start = converted_entry + "A ";
      EXPECT_EQ(out.size(), start.size() + c.hole + 4) << c.name;
      EXPECT_EQ(out.substr(0, start.size()), start) << c.name;
      EXPECT_EQ(out.substr(out.size() - 4), "B \r\n") << c.name;
    } else {
      EXPECT_EQ(out, c.converted) << c.name;
    }
    unlink(path("out").c_str());
  }
}

}  // namespace
}  // namespace travolen::testing
