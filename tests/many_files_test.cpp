// SPDX-License-Identifier: MIT
// Many files in one run: each converted as a run of its own would convert
// it, a file that fails left as it was and named, the others going on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "scratch_test.h"

namespace travolen::testing {
namespace {

using Files = std::map<std::string, std::string>;

const std::string kScene = test_scene(2);
const std::string kConverted = test_scene_at(2, 120);
const std::string kSecond = "STAGE\r\nH 60\r\nFRAMES 1 60\r\n";
const std::string kSecondConverted = "STAGE \r\nH 120 \r\nFRAMES 1 120 \r\n";
const std::string kNotStaging = "NOT STAGE\r\n";

const std::string kUsage =
    "Usage:     travolen <filename> [outputfile] -<number of frames>\n"
    "Input filename should be staging file in ASCII format.\n"
    "Ex: travolen stage stage.1 -180\n";
const std::string kManyUsage =
    "Usage:     travolen --into <directory> -<number of frames> <file>...\n"
    "           travolen --each -<number of frames> <file>...\n"
    "The count, or --scale NEW/OLD, comes before the files; names that begin\n"
    "with - go after --.\n";

using ManyFiles = ScratchTest;

// The system's words for a missing file, as a run of many gives them after
// the message; a Windows tool has words of its own, which are left out.
const std::string kNoSuchFile = ": No such file or directory";

// What a run of many said, `expected` as one text: its failures and notes
// on standard error, then its count, the last line, on standard output;
// a run refused says so on standard error.
void expect_said(const ToolResult &result, const std::string &expected, const std::string &name) {
  const std::size_t last = expected.rfind('\n', expected.size() - 2);
  std::string count = last == std::string::npos ? expected : expected.substr(last + 1);
  if (count == "No file was converted.\n") count.clear();
  EXPECT_EQ(after_banner(result), count) << name;
  std::string err = result.err;
  std::string messages = expected.substr(0, expected.size() - count.size());
  if (tool_is_windows()) {
    for (std::string *text : {&err, &messages}) {
      for (std::size_t at = text->find(" file MISSING:"); at != std::string::npos;
           at = text->find(" file MISSING:", at + 1)) {
        text->erase(at + 13, text->find('\n', at) - (at + 13));
      }
    }
  }
  EXPECT_EQ(err, messages) << name;
}

// Every file under `root` and its directories, by its path from there,
// with its content; directories themselves are left out.
Files files_under(const std::string &root, const std::string &prefix = "") {
  Files files;
  for (const auto &[name, content] : directory_content(root + "/" + prefix)) {
    if (content == "<dir>") {
      files.merge(files_under(root, prefix + name + "/"));
    } else {
      files[prefix + name] = content;
    }
  }
  return files;
}

// The names of temporary files left anywhere under `root`.
std::string temp_files_under(const std::string &root) {
  std::string names;
  for (const auto &[name, content] : files_under(root)) {
    if (name.find("tv.$$$") != std::string::npos) names += name + " ";
  }
  return names;
}

TEST_F(ManyFiles, EachFileIsConvertedAndOneThatFailsIsNamed) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    Files before;
    std::string out;
    int status;
    Files after;
  };
  const Case cases[] = {
      {"into a directory",
       {"--into", "out", "-120", "a", "sub/b"},
       {{"a", kScene}, {"sub/b", kSecond}},
       "2 converted, 0 failed.\n",
       0,
       {{"a", kScene}, {"sub/b", kSecond}, {"out/a", kConverted}, {"out/b", kSecondConverted}}},
      {"each in place, in two directories",
       {"--each", "-120", "a", "sub/b"},
       {{"a", kScene}, {"sub/b", kSecond}},
       "2 converted, 0 failed.\n",
       0,
       {{"a", kConverted}, {"sub/b", kSecondConverted}}},
      {"one that fails, the others go on",
       {"--each", "-120", "a", "bad", "missing", "sub", "sub/b"},
       {{"a", kScene}, {"bad", "NOT STAGE\r\n"}, {"sub/b", kSecond}},
       "bad: Input file is not Imagine Staging Language file.\n"
       "missing: Cannot open input file MISSING" +
           kNoSuchFile +
           "\n"
           "sub: Input file is not a regular file.\n"
           "2 converted, 3 failed.\n",
       1,
       {{"a", kConverted}, {"bad", "NOT STAGE\r\n"}, {"sub/b", kSecondConverted}}},
      {"a zero total fails and leaves nothing",
       {"--each", "-120", "zero", "a"},
       {{"zero", "STAGE\r\nH 0\r\n"}, {"a", kScene}},
       // The run goes on: its end is the count, not the program's.
       "zero: Floating point error: Divide by 0.\n"
       "1 converted, 1 failed.\n",
       1,
       {{"zero", "STAGE\r\nH 0\r\n"}, {"a", kConverted}}},
      {"text after a Ctrl-Z in place is not lost",
       {"--each", "-120", "z", "a"},
       {{"z",
         "STAGE\r\nH 60\r\n\x1a"
         "ACTOR b\r\n"},
        {"a", kScene}},
       "z: Text follows the Ctrl-Z on line 3; the file was not converted.\n"
       "1 converted, 1 failed.\n",
       1,
       {{"z",
         "STAGE\r\nH 60\r\n\x1a"
         "ACTOR b\r\n"},
        {"a", kConverted}}},
      {"names that begin with a minus sign after --",
       {"--into", "out", "-120", "--", "-a"},
       {{"-a", kScene}},
       "1 converted, 0 failed.\n",
       0,
       {{"-a", kScene}, {"out/-a", kConverted}}},
      // Among many, - is a file of that name, never standard input.
      {"a file named - after --",
       {"--each", "-120", "--", "-"},
       {{"-", kScene}},
       "1 converted, 0 failed.\n",
       0,
       {{"-", kConverted}}},
  };
  for (const Case &c : cases) {
    remove_tree(dir);
    dir = make_scratch_directory();
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
    for (const auto &[name, content] : c.before) write_file(path(name), content);
    const ToolResult result = run_tool(dir, c.args);
    expect_said(result, c.out, c.name);
    EXPECT_EQ(result.status, c.status) << c.name;
    Files after;
    for (const std::string folder : {"", "sub/", "out/"}) {
      for (const auto &[name, content] : directory_content(path(folder))) {
        if (content != "<dir>") after[folder + name] = content;
      }
    }
    EXPECT_EQ(after, c.after) << c.name;
  }
}

TEST_F(ManyFiles, WhatEachConversionFoundIsSaidUnderItsName) {
  // Words like entries beside real ones, and text after a Ctrl-Z left out
  // of a separate output: each file's notes on standard error, its name
  // first; the files convert.
  write_file(path("look"), "STAGE\r\nH 60\r\nFRAMES 1 30\r\n\tFRAMES 1 30\r\n");
  write_file(path("cut"),
             "STAGE\r\nH 60\r\nFRAMES 1 30\r\n\x1a"
             "ACTOR b\r\n");
  ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
  const ToolResult result = run_tool(dir, {"--into", "out", "-120", "look", "cut"});
  EXPECT_EQ(after_banner(result), "2 converted, 0 failed.\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err,
            "look: 1 word looks like a FRAMES entry but is not (a FRAMES after a tab, or not in "
            "upper case), on line 4; it was left as it was.\n"
            "cut: Text follows the Ctrl-Z on line 4: 9 bytes after it were not converted.\n");
  EXPECT_EQ(read_file(path("out/cut")), "STAGE \r\nH 120 \r\nFRAMES 1 60 \r\n");
}

TEST_F(ManyFiles, AScaleGivesEachFileItsOwnTotalAndVerboseSaysEach) {
  // Two lengths, scaled by one fraction: 60 to 48 frames, 30 to 24. A file
  // the fraction takes below 2 frames fails alone.
  ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
  write_file(path("a"), "STAGE\r\nH 60\r\nFRAMES 1 60\r\n");
  write_file(path("b"), "STAGE\r\nH 30\r\nFRAMES 1 15\r\nFRAMES 16 30\r\n");
  write_file(path("c"), "STAGE\r\nH 1\r\nFRAMES 1 1\r\n");
  const ToolResult result =
      run_tool(dir, {"--verbose", "--into", "out", "--scale", "24/30", "a", "b", "c"});
  EXPECT_EQ(after_banner(result),
            "a -> out/a: 60 frames to 48, 1 entry.\n"
            "b -> out/b: 30 frames to 24, 2 entries.\n"
            "2 converted, 1 failed.\n");
  EXPECT_EQ(result.err, "c: You cannot use numbers less than 2 for frames.\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(read_file(path("out/a")), "STAGE \r\nH 48 \r\nFRAMES 1 48 \r\n");
  // The ratio in single precision puts 15 frames of 30 a frame late, as
  // any conversion to 24 does.
  EXPECT_EQ(read_file(path("out/b")), "STAGE \r\nH 24 \r\nFRAMES 1 13 \r\nFRAMES 14 24 \r\n");
  EXPECT_EQ(directory_content(path("out")).count("c"), 0u);
}

TEST_F(ManyFiles, NamesThatCannotBeRightTouchNothing) {
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
  write_file(path("a"), kScene);
  write_file(path("a.bak"), kScene);
  write_file(path("sub/a"), kSecond);
  const Files before = directory_content(dir);
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"--each", "-120", "a", "./a"}, "a and ./a are one file, which would be converted twice.\n"},
      // The old a would be kept over a converted a.bak.
      {{"--backup", "--each", "-120", "a", "a.bak"},
       "The backup of a would be a.bak, a file of this run.\n"},
      {{"--into", "nowhere", "-120", "a"}, "Output directory nowhere does not exist.\n"},
      {{"--into", "a", "-120", "sub/a"},
       "Cannot write into output directory a: not a directory.\n"},
      // Two files of one name would be written over each other.
      {{"--into", "sub", "-120", "a", "sub/a"}, "a and sub/a would both be written to sub/a.\n"},
      {{"--each", "-120", "-a"},
       "A file name that begins with - goes after --, as in: travolen --each -24 -- -a.stg\n"},
  };
  for (const Case &c : cases) {
    const ToolResult result = run_tool(dir, c.args);
    // The refusals are failures, on standard error; a name the command
    // line cannot take is told with its usage, on standard output.
    const bool refused = c.out.rfind("A file name", 0) != 0;
    EXPECT_EQ(after_banner(result), refused ? "" : c.out) << c.args[2];
    EXPECT_EQ(result.err, refused ? c.out + "No file was converted.\n" : "") << c.args[2];
    EXPECT_EQ(result.status, 1) << c.args[2];
    EXPECT_EQ(directory_content(dir), before) << c.args[2];
    EXPECT_EQ(read_file(path("sub/a")), kSecond);
  }
}

TEST_F(ManyFiles, EachFileKeepsWhatItsOwnRunWouldKeep) {
  if (tool_is_windows()) GTEST_SKIP() << "POSIX owners and modes";
  write_file(path("a"), kScene);
  write_file(path("b"), kSecond);
  ASSERT_EQ(chmod(path("a").c_str(), 0640), 0);
  ASSERT_EQ(chmod(path("b").c_str(), 0604), 0);
  const bool root = running_as_root();
  if (root) {
    ASSERT_EQ(chown(path("b").c_str(), kOther, kOtherGroup), 0);
  }
  const ToolResult result = run_tool(dir, {"--each", "-120", "a", "b"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read_file(path("a")), kConverted);
  EXPECT_EQ(read_file(path("b")), kSecondConverted);
  EXPECT_EQ(mode_of(path("a")), 0640u);
  EXPECT_EQ(mode_of(path("b")), 0604u);
  struct stat b;
  ASSERT_EQ(stat(path("b").c_str(), &b), 0);
  if (root) {
    EXPECT_EQ(b.st_uid, kOther);
  }
  EXPECT_EQ(directory_content(dir).size(), 2u);  // no temporary file left
}

TEST_F(ManyFiles, ManyFilesConvertAtOnceAsEachWouldAlone) {
  // Files in two directories, converted side by side, a few failing.
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
  std::vector<std::string> args = {"--each", "-120"};
  Files expected;
  std::string messages;
  for (int i = 0; i < 60; ++i) {
    const std::string name = (i % 2 == 0 ? "" : "sub/") + std::to_string(i);
    args.push_back(name);
    if (i % 17 == 5) {
      write_file(path(name), "NOT STAGE\r\n");
      expected[name] = "NOT STAGE\r\n";
      messages += name + ": Input file is not Imagine Staging Language file.\n";
    } else {
      write_file(path(name), test_scene(1 + i % 9));
      expected[name] = test_scene_at(1 + i % 9, 120);
    }
  }
  const ToolResult result = run_tool(dir, args);
  expect_said(result, messages + "56 converted, 4 failed.\n", "60 files");
  EXPECT_EQ(result.status, 1);
  Files after;
  for (const std::string folder : {"", "sub/"}) {
    for (const auto &[name, content] : directory_content(path(folder))) {
      if (content != "<dir>") after[folder + name] = content;
    }
  }
  EXPECT_TRUE(after == expected) << after.size() << " files";
}

TEST_F(ManyFiles, EachDirectoryIsSyncedOnceAfterItsFilesAreInPlace) {
  if (tool_is_windows()) GTEST_SKIP() << "POSIX calls, under strace";
  TRAVOLEN_NEEDS_TOOL(have_strace(), "needs strace to see the calls");
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
  std::vector<std::string> args = {"--each", "-120"};
  for (int i = 0; i < 12; ++i) {
    const std::string name = (i % 2 == 0 ? "" : "sub/") + std::to_string(i);
    write_file(path(name), test_scene(1 + i % 3));
    args.push_back(name);
  }
  const std::string trace = path("trace");
  ToolOptions options;
  options.wrapper = {"strace", "-f", "-qq", "-y", "-o", trace, "-e", "trace=fsync,renameat"};
  const ToolResult result = run_tool(dir, args, options);
  ASSERT_EQ(after_banner(result), "12 converted, 0 failed.\n");
  // The directory a call's first descriptor names, as strace -y shows it.
  const auto directory_of = [](const std::string &line, std::size_t call) {
    const std::size_t open = line.find('<', call);
    const std::size_t close = line.find('>', open);
    return open == std::string::npos || close == std::string::npos
               ? std::string()
               : line.substr(open + 1, close - open - 1);
  };
  char real[PATH_MAX];
  ASSERT_NE(realpath(dir.c_str(), real), nullptr);
  std::map<std::string, int> moves;  // by directory: moves still to come before its sync
  std::map<std::string, int> syncs;
  moves[real] = 6;
  moves[std::string(real) + "/sub"] = 6;
  std::ifstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t rename = line.find("renameat(");
    const std::size_t sync = line.find("fsync(");
    if (rename != std::string::npos) {
      const std::string folder = directory_of(line, rename);
      EXPECT_EQ(syncs[folder], 0) << "a move after its directory's sync: " << line;
      --moves[folder];
    } else if (sync != std::string::npos && moves.count(directory_of(line, sync)) != 0) {
      const std::string folder = directory_of(line, sync);
      EXPECT_EQ(moves[folder], 0) << "a sync before every move into it: " << line;
      ++syncs[folder];
    }
  }
  for (const auto &[folder, count] : syncs) EXPECT_EQ(count, 1) << folder;
  EXPECT_EQ(syncs.size(), 2u);
}

TEST_F(ManyFiles, AnEndingSignalLeavesNoTemporaryFile) {
  if (tool_is_windows()) GTEST_SKIP() << "POSIX calls, under strace";
  TRAVOLEN_NEEDS_TOOL(have_strace(), "needs strace to hold the run");
  std::vector<std::string> args = {"--into", "out", "-120"};
  ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
  for (int i = 0; i < 8; ++i) {
    write_file(path(std::to_string(i)), test_scene(3));
    args.push_back(std::to_string(i));
  }
  ToolOptions held;
  held.wrapper = under_strace("fsync", "delay_enter=1000000");
  const RunningTool tool = start_tool(dir, args, held);
  bool writing = false;
  for (int i = 0; i < 4000 && !writing; ++i, usleep(5000)) {
    for (const auto &[name, content] : directory_content(path("out"))) {
      writing = writing || name.rfind("tv.$$$", 0) == 0;
    }
  }
  ASSERT_TRUE(writing);
  // The run under strace is strace's child.
  std::ifstream children("/proc/" + std::to_string(tool.pid) + "/task/" + std::to_string(tool.pid) +
                         "/children");
  int child = tool.pid;
  children >> child;
  kill(child, SIGTERM);
  const ToolResult result = finish_tool(tool);
  for (const auto &[name, content] : directory_content(path("out"))) {
    EXPECT_EQ(name.rfind("tv.$$$", 0), std::string::npos) << name;
    EXPECT_EQ(content, test_scene_at(3, 120)) << name;  // a file in place is whole
  }
  EXPECT_NE(result.status, 0);
}

TEST_F(ManyFiles, ABackslashIsPartOfANameOnPosixSystems) {
  if (tool_is_windows()) GTEST_SKIP() << "a backslash separates names on Windows";
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string folder;  // made before the run
    Files before;
    std::string out;
    int status;
    Files after;
  };
  const Case cases[] = {
      {"in place: the file of that whole name, never the name after it",
       {"--each", "-120", "a\\b"},
       "",
       {{"a\\b", kScene}, {"b", kSecond}},
       "1 converted, 0 failed.\n",
       0,
       {{"a\\b", kConverted}, {"b", kSecond}}},
      {"into a directory: under the whole name",
       {"--into", "out", "-120", "a\\b"},
       "out",
       {{"a\\b", kScene}},
       "1 converted, 0 failed.\n",
       0,
       {{"a\\b", kScene}, {"out/a\\b", kConverted}}},
      {"into a directory whose name ends in a backslash",
       {"--into", "out\\", "-120", "x"},
       "out\\",
       {{"x", kScene}},
       "1 converted, 0 failed.\n",
       0,
       {{"x", kScene}, {"out\\/x", kConverted}}},
      {"into such a directory where there is none: never beside the input",
       {"--into", "out\\", "-120", "x"},
       "out",
       {{"x", kScene}},
       "Output directory out\\ does not exist.\nNo file was converted.\n",
       1,
       {{"x", kScene}}},
  };
  for (const Case &c : cases) {
    remove_tree(dir);
    dir = make_scratch_directory();
    if (!c.folder.empty()) {
      ASSERT_EQ(mkdir(path(c.folder).c_str(), 0755), 0);
    }
    for (const auto &[name, content] : c.before) write_file(path(name), content);
    const ToolResult result = run_tool(dir, c.args);
    expect_said(result, c.out, c.name);
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(files_under(dir), c.after) << c.name;
  }
}

TEST_F(ManyFiles, AnEmptyNameIsAUsageErrorAndTouchesNothing) {
  ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
  write_file(path("a"), kScene);
  const Files before = files_under(dir);
  const std::vector<std::string> cases[] = {
      {"a", "", "-120"},
      {"", "a", "-120"},
      {"", "-120"},
      {"--table", "", "-120"},
      {"--into", "", "-120", "a"},  // else it would be --each, in place
      {"--into", "out", "-120", "a", ""},
      {"--each", "-120", "a", ""},
      {"--each", "-120", "", "a"},
      {"--each", "-120", "a", "--", ""},
  };
  for (const std::vector<std::string> &args : cases) {
    std::string shown;
    for (const std::string &arg : args) shown += "'" + arg + "' ";
    const ToolResult result = run_tool(dir, args);
    const bool many = args[0] == "--into" || args[0] == "--each";
    EXPECT_EQ(after_banner(result), many ? kManyUsage : kUsage) << shown;
    EXPECT_EQ(result.status, 1) << shown;
    EXPECT_EQ(files_under(dir), before) << shown;
  }
}

TEST_F(ManyFiles, AFailedDirectorySyncLeavesTheFilesConverted) {
  if (tool_is_windows()) GTEST_SKIP() << "POSIX calls, under strace";
  TRAVOLEN_NEEDS_TOOL(have_strace(), "needs strace to fail the sync");
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string failing;  // the directory whose sync fails
    std::string out;
    int status;
    Files after;
  };
  const Case cases[] = {
      {"each in place, one directory of two not synced",
       {"--each", "-120", "a", "sub/b", "c"},
       "",
       "a: Cannot sync the directory of output file a.\n"
       "c: Cannot sync the directory of output file c.\n"
       "3 converted, 0 failed.\n",
       2,
       {{"a", kConverted}, {"sub/b", kSecondConverted}, {"c", kConverted}, {"bad", kNotStaging}}},
      {"into a directory",
       {"--into", "out", "-120", "a", "c"},
       "/out",
       "a: Cannot sync the directory of output file out/a.\n"
       "c: Cannot sync the directory of output file out/c.\n"
       "2 converted, 0 failed.\n",
       2,
       {{"a", kScene},
        {"c", kScene},
        {"sub/b", kSecond},
        {"bad", kNotStaging},
        {"out/a", kConverted},
        {"out/c", kConverted}}},
      {"and a file that fails",
       {"--each", "-120", "a", "bad", "sub/b"},
       "",
       "a: Cannot sync the directory of output file a.\n"
       "bad: Input file is not Imagine Staging Language file.\n"
       "2 converted, 1 failed.\n",
       1,
       {{"a", kConverted}, {"bad", kNotStaging}, {"sub/b", kSecondConverted}, {"c", kScene}}},
  };
  for (const Case &c : cases) {
    remove_tree(dir);
    dir = make_scratch_directory();
    for (const std::string folder : {"sub", "out"}) {
      ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
    }
    for (const auto &[name, content] :
         Files{{"a", kScene}, {"c", kScene}, {"sub/b", kSecond}, {"bad", kNotStaging}}) {
      write_file(path(name), content);
    }
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir.c_str(), real), nullptr);
    // Only the calls on that directory itself: the files' own syncs name
    // files in it, which strace's -P tells apart.
    ToolOptions options;
    options.wrapper = under_strace("fsync", "error=EIO");
    options.wrapper.insert(options.wrapper.begin() + 1, {"-P", std::string(real) + c.failing});
    const ToolResult result = run_tool(dir, c.args, options);
    expect_said(result, c.out, c.name);
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(files_under(dir), c.after) << c.name;
  }
}

TEST_F(ManyFiles, AFileWhoseLinkLeadsIntoABusyDirectoryWaitsTillTheOthersAreDone) {
  if (tool_is_windows()) GTEST_SKIP() << "POSIX calls, under strace";
  TRAVOLEN_NEEDS_TOOL(have_strace(), "needs strace to hold the other run");
  ASSERT_EQ(mkdir(path("other").c_str(), 0755), 0);
  write_file(path("a"), kScene);
  write_file(path("other/held"), kScene);
  write_file(path("other/t"), kSecond);
  ASSERT_EQ(symlink("other/t", path("l").c_str()), 0);
  // Another run holds the other directory, at its sync, while this one
  // converts a, then waits for that directory with no lock of its own.
  ToolOptions held;
  held.wrapper = under_strace("fsync", "delay_enter=2000000:when=1");
  const RunningTool other = start_tool(dir, {"other/held", "-120"}, held);
  bool writing = false;
  for (int i = 0; i < 4000 && !writing; ++i, usleep(5000)) {
    for (const auto &[name, content] : directory_content(path("other"))) {
      writing = writing || name.rfind("tv.$$$.", 0) == 0;
    }
  }
  ASSERT_TRUE(writing);
  const ToolResult result = run_tool(dir, {"--each", "-120", "l", "a"});
  EXPECT_EQ(finish_tool(other).status, 0);
  EXPECT_EQ(after_banner(result), "2 converted, 0 failed.\n");
  EXPECT_EQ(result.err, "Waiting for another run in the directory other to finish.\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(files_under(dir), (Files{{"a", kConverted},
                                     {"l", "<link>"},
                                     {"other/held", kConverted},
                                     {"other/t", kSecondConverted}}));
}

TEST_F(ManyFiles, LittleMemoryFailsAFileAloneAndNeverEndsTheRun) {
  if (tool_is_sanitized()) GTEST_SKIP() << "the sanitizers' runtime takes address space of its own";
  if (tool_is_windows()) GTEST_SKIP() << "an address-space limit is a POSIX process's";
  // Files of up to 160 KB, converted side by side: their threads' stacks
  // and buffers outgrow the limit at one point or another.
  constexpr int kCount = 40;
  std::vector<std::string> args = {"--into", "out", "-120"};
  for (int i = 0; i < kCount; ++i) {
    write_file(path("f" + std::to_string(i)), test_scene(1 + 50 * i));
    args.push_back("f" + std::to_string(i));
  }
  ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
  // From where the program itself is barely loaded to where every thread
  // has its stack; a file's run alone needs about 2 MiB.
  for (long mebibytes = 2; mebibytes <= 68; mebibytes += 2) {
    ToolOptions limited;
    limited.memory_limit = mebibytes * 1024 * 1024;
    const ToolResult result = run_tool(dir, args, limited);
    const std::string context = std::to_string(mebibytes) + " MiB: " + result.err;
    const std::string out = after_banner(result);
    EXPECT_EQ(result.signal, 0) << context;
    EXPECT_EQ(temp_files_under(dir), "") << context;
    int converted = 0;
    for (int i = 0; i < kCount; ++i) {
      const std::string name = "f" + std::to_string(i);
      const std::string output = read_file(path("out/" + name));
      if (output == test_scene_at(1 + 50 * i, 120)) {
        ++converted;
      } else {
        EXPECT_EQ(output, "") << context << name;  // never part of a file
        EXPECT_NE(("\n" + result.err).find("\n" + name + ": "), std::string::npos)
            << context << name;
      }
    }
    if (out.find(" converted, ") != std::string::npos) {
      EXPECT_NE(out.find(std::to_string(converted) + " converted, " +
                         std::to_string(kCount - converted) + " failed.\n"),
                std::string::npos)
          << context << out;
    }
    // With room for one file's run, the files that ran out of memory
    // beside the others are converted once those are done.
    if (mebibytes >= 8) {
      EXPECT_EQ(converted, kCount) << context << out;
      EXPECT_EQ(result.status, 0) << context;
    }
    remove_tree(path("out"));
    ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
  }
}

TEST_F(ManyFiles, FilesInMoreDirectoriesThanDescriptorsAllConvert) {
  if (tool_is_windows()) GTEST_SKIP() << "descriptor limits of POSIX systems";
  // Each directory is open only while its own files are converted, so
  // more directories than the run may hold descriptors (as 1,100 under a
  // limit of 1,024) all convert.
  constexpr int kFolders = 100;
  std::vector<std::string> args = {"--each", "-120"};
  Files expected;
  for (int i = 0; i < kFolders; ++i) {
    const std::string folder = "d" + std::to_string(i);
    ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
    write_file(path(folder + "/s"), kSecond);
    args.push_back(folder + "/s");
    expected[folder + "/s"] = kSecondConverted;
  }
  ToolOptions options;
  options.open_files_limit = 64;
  const ToolResult result = run_tool(dir, args, options);
  EXPECT_EQ(after_banner(result), std::to_string(kFolders) + " converted, 0 failed.\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(files_under(dir) == expected) << temp_files_under(dir);
}

}  // namespace
}  // namespace travolen::testing
