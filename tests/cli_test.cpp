// SPDX-License-Identifier: MIT
// The tool as a user meets it: console text, exit status and every file
// left behind in the directory it ran in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace travolen::testing {
namespace {

using Files = std::map<std::string, std::string>;

// Total 60 and two entries that join up, 1 to 30 and 31 to 60. The indent before FRAMES is part of
// the input on purpose: a conversion drops those spaces, which the expected texts show. Many cases
// also list this string in their final files, to prove that a refused run left the input byte for
// byte as it was.
const std::string kScene =
    "STAGE\r\nMAXFRAMES 60\r\nACTOR ball\r\n  FRAMES 1 30\r\n  FRAMES 31 60\r\n";
// kScene at 180 frames, a ratio of 3: the first end is 30 * 3 = 90, the next start follows it at
// 91, and 60 * 3 = 180 is the new total. Each line also gains a space before its CR LF. The cases
// for -180, --scale 3 and --scale=3/1 share this text, since all of them come to 180 frames.
const std::string kConverted =
    "STAGE \r\nMAXFRAMES 180 \r\nACTOR ball \r\nFRAMES 1 90 \r\nFRAMES 91 180 \r\n";
// Strings at namespace scope are initialized in the order they are defined, so this one must stay
// above kLargeAfterCtrlZ, kLargeCtrlZLine and kCases, which are built from it.
const std::string kLargeScene = test_scene(40000);
// The first number must match that of kLargeScene, and the second the -120 that the large cases
// pass; changing one alone makes those cases fail.
const std::string kLargeConverted = test_scene_at(40000, 120);
// Expected on standard output, with status 1, when the arguments are refused. The --help case
// builds on the same string and expects status 0, so an edit here changes both expectations.
const std::string kUsage =
    "Usage:     travolen <filename> [outputfile] -<number of frames>\n"
    "Input filename should be staging file in ASCII format.\n"
    "Ex: travolen stage stage.1 -180\n";
// The usage for the forms that take many files. Here the count has to come before the names, so
// "--into out scene -24" gets this text and not kUsage.
const std::string kManyUsage =
    "Usage:     travolen --into <directory> -<number of frames> <file>...\n"
    "           travolen --each -<number of frames> <file>...\n"
    "The count, or --scale NEW/OLD, comes before the files; names that begin\n"
    "with - go after --.\n";
// A count that is no number, such as -x, gets this message too, while a count without its minus
// gets the usage. A scaled total is held to the same limit: 60 frames at 1/60 come to 1 and are
// refused. The smallest count accepted is 2.
const std::string kTooFew = "You cannot use numbers less than 2 for frames.\n";
// Entries that end backwards, start again after the chain reached the
// total, and are held to the total (the last past the old total as well).
const std::string kPreviewScene =
    "STAGE\r\nMAXFRAMES 60\r\nACTOR \"ball\"\r\n  FRAMES 1 20\r\n  FRAMES 21 40\r\n"
    "ACTOR \"lamp\"\r\n  FRAMES 10 30\r\n  FRAMES 31 60\r\n  FRAMES 5 70\r\n";
// Shared by each expected table that has rows. The columns are matched byte for byte, so a change
// of width here must be made in the rows as well.
const std::string kTableHead =
    "    line old start old end new start new end  marks                     actor\n";
const std::string kPreviewTable =
    "60 frames to 120: ratio 2\n" + kTableHead +
    "       4         1      20         1      40  -                         \"ball\"\n"
    "       5        21      40        41      80  -                         \"ball\"\n"
    "       7        10      30        81      60  reversed                  \"lamp\"\n"
    "       8        31      60        61     120  -                         \"lamp\"\n"
    "       9         5      70         1     120  restarts,capped,past-total  \"lamp\"\n"
    "5 entries, 1 reversed, 1 restarts, 1 capped, 0 late, 0 early, 1 past-total, 0 "
    "not-an-entry.\n";
// At 300 frames to 240 the ratio is held a little above 0.8: an end of 300
// lands on the total either way, 75 one frame later than exact, and 301
// is past the old total (and marked so). The actor's name is quoted, or holds an escape.
const std::string kMarksScene =
    "STAGE\r\nMAXFRAMES 300\r\nACTOR \"Main Camera\"\r\nFRAMES 1 300\r\nFRAMES 1 75\r\n"
    "ACTOR \x1b[31mred\tx\r\nFRAMES 1 301\r\n\tFRAMES 5 6\r\n";
const std::string kMarksTable =
    "300 frames to 240: ratio 0.800000011920929\n" + kTableHead +
    "       4         1     300         1     240  -                         \"Main Camera\"\n"
    "       5         1      75         1      61  late                      \"Main Camera\"\n"
    "       7         1     301         1     240  capped,past-total         \\x1b[31mred\\x09x\n"
    "       8         5       6         5       6  not-an-entry              \\x1b[31mred\\x09x\n"
    "3 entries, 0 reversed, 0 restarts, 1 capped, 1 late, 0 early, 1 past-total, 1 "
    "not-an-entry.\n"
    "1 word looks like a FRAMES entry but is not (a FRAMES after a tab, or not in upper case), on "
    "line 8; it was left as it was.\n";
const std::string kLookalikes = "STAGE\r\nH 60\r\n\tFRAMES 1 20\r\nframes 2 3\r\n";
// The table prints this on standard output after its summary, while a conversion puts it on
// standard error. Both still end with status 0.
const std::string kLookalikeNote =
    "No FRAMES entries found; 2 words look like FRAMES entries but are not (a FRAMES after a tab, "
    "or not in upper case), on lines 3, 4; they were left as they were.\n";
const std::string kLookalikesBeside =
    "STAGE\r\nH 60\r\nFRAMES 1 30\r\n\tFRAMES 1 20\r\nframes 2 3\r\n";
// Text after a Ctrl-Z, which the conversion leaves out.
const std::string kAfterCtrlZ =
    "STAGE\r\nH 60\r\nFRAMES 1 30\r\n\x1a"
    "FRAMES 31 60\r\n";
// The Ctrl-Z itself is not carried into the output. The case whose input ends in two Ctrl-Z bytes
// expects this same text in place, with no message.
const std::string kCtrlZConverted = "STAGE \r\nH 120 \r\nFRAMES 1 60 \r\n";
// The literal is split before the A because a hex escape takes every hex digit that follows it:
// "\x1aA" would be read as one escape. Two bytes follow the first Ctrl-Z, the second Ctrl-Z and
// the A, which is the count the separate case expects.
const std::string kLargeAfterCtrlZ = kLargeScene +
                                     "\x1a\x1a"
                                     "A";
const std::string kLargeCtrlZLine =
    std::to_string(1 + std::count(kLargeScene.begin(), kLargeScene.end(), '\n'));
// 32767 is the largest count accepted. 65538 is tried because it would become 2 if cut to 16 bits,
// a count the tool accepts. A scaled total meets the same limit: 60 * 600 = 36000 is refused.
const std::string kTooMany = "You cannot use numbers greater than 32767 for frames.\n";
// An empty input gets this as well. The refusal comes before any output is touched: an old output
// file keeps its content and no temporary file is left.
const std::string kNotStaging = "Input file is not Imagine Staging Language file.\n";

// One run of the tool and all that can be seen of it. The cases fill the fields by position, and
// out and err have the same type, so swapping those two still compiles.
struct Case {
  // Becomes the test's name once case_name has replaced spaces and signs, so two names must differ
  // in more than those.
  const char *name;
  // File names and their content, put into an otherwise unused directory before the run. The names
  // are relative to it, as the arguments are.
  Files before;
  std::vector<std::string> args;
  // Compared whole, so an empty string means that nothing but the banner may be printed. Messages
  // that name the input have its ASCII letters in upper case and its other bytes unchanged.
  std::string out;  // after the banner
  // Also compared whole: a case that leaves this empty fails on any note or warning.
  std::string err;
  // 0 when the run did its work, notes or not; 1 when it was refused; 3 when the input's total is
  // zero.
  int status;
  // The whole directory after the run, not just the files of interest. A case must list its
  // unchanged inputs too, and a leftover file that is not listed makes it fail.
  Files after;
};

// A conversion that meets a zero total leaves an empty tv.$$$ behind, and those cases list it; a
// table of the same input leaves none, and a conversion that succeeds removes even a stale one.
// For --scale 3/8 the new total is 60 * 3 / 8 = 22.5, rounded to 23; the first entry then ends at
// 12 and the second runs from 13 to 23.
const Case kCases[] = {
    {"no arguments", {}, {}, kUsage, "", 1, {}},
    {"one argument", {{"scene", kScene}}, {"scene"}, kUsage, "", 1, {{"scene", kScene}}},
    {"output but no frames",
     {{"scene", kScene}},
     {"scene", "out"},
     kUsage,
     "",
     1,
     {{"scene", kScene}}},
    {"frames without a minus",
     {{"scene", kScene}},
     {"scene", "out", "180"},
     kUsage,
     "",
     1,
     {{"scene", kScene}}},
    {"-1 in place", {{"scene", kScene}}, {"scene", "-1"}, kTooFew, "", 1, {{"scene", kScene}}},
    {"-0 in place", {{"scene", kScene}}, {"scene", "-0"}, kTooFew, "", 1, {{"scene", kScene}}},
    {"-x in place", {{"scene", kScene}}, {"scene", "-x"}, kTooFew, "", 1, {{"scene", kScene}}},
    {"-1 separate",
     {{"scene", kScene}},
     {"scene", "out", "-1"},
     kTooFew,
     "",
     1,
     {{"scene", kScene}}},
    {"-x separate",
     {{"scene", kScene}},
     {"scene", "out", "-x"},
     kTooFew,
     "",
     1,
     {{"scene", kScene}}},
    {"frames refused before the input is looked at", {}, {"missing", "-1"}, kTooFew, "", 1, {}},
    {"in place", {{"scene", kScene}}, {"scene", "-180"}, "", "", 0, {{"scene", kConverted}}},
    {"separate output",
     {{"scene", kScene}},
     {"scene", "out", "-180"},
     "",
     "",
     0,
     {{"scene", kScene}, {"out", kConverted}}},
    {"separate output replaces an old one",
     {{"scene", kScene}, {"out", "old"}},
     {"scene", "out", "-180"},
     "",
     "",
     0,
     {{"scene", kScene}, {"out", kConverted}}},
    {"same name twice",
     {{"scene", kScene}},
     {"scene", "scene", "-180"},
     "",
     "",
     0,
     {{"scene", kConverted}}},
    {"an output after the frame argument is refused",
     {{"scene", kScene}},
     {"scene", "-24", "scene24.stg"},
     kUsage,
     "",
     1,
     {{"scene", kScene}}},
    {"an argument after the frame argument of the separate form is refused",
     {{"scene", kScene}, {"out", "old output"}},
     {"scene", "out", "-180", "--dry-run"},
     kUsage,
     "",
     1,
     {{"scene", kScene}, {"out", "old output"}}},
    {"32768 frames are refused, not wrapped",
     {{"scene", kScene}},
     {"scene", "-32768"},
     kTooMany,
     "",
     1,
     {{"scene", kScene}}},
    {"65538 frames are not 2",
     {{"scene", kScene}},
     {"scene", "out", "-65538"},
     kTooMany,
     "",
     1,
     {{"scene", kScene}}},
    {"32767 frames are accepted",
     {{"scene", "STAGE\nH 1\nFRAMES 1 1\n"}},
     {"scene", "-32767"},
     "",
     "",
     0,
     {{"scene", "STAGE \r\nH 32767 \r\nFRAMES 1 32767 \r\n"}}},
    // --scale: each file's own total times the fraction, to the nearest
    // frame, halves up.
    {"--scale in place",
     {{"scene", kScene}},
     {"scene", "--scale", "3"},
     "",
     "",
     0,
     {{"scene", kConverted}}},
    {"--scale before the names",
     {{"scene", kScene}},
     {"--scale=3/1", "scene", "out"},
     "",
     "",
     0,
     {{"scene", kScene}, {"out", kConverted}}},
    {"--scale as a decimal",
     {{"scene", kScene}},
     {"scene", "out", "--scale", "1.5"},
     "",
     "",
     0,
     {{"scene", kScene},
      {"out", "STAGE \r\nMAXFRAMES 90 \r\nACTOR ball \r\nFRAMES 1 45 \r\nFRAMES 46 90 \r\n"}}},
    {"--scale rounds half a frame up",
     {{"scene", kScene}},
     {"scene", "out", "--scale", "3/8"},
     "",
     "",
     0,
     {{"scene", kScene},
      {"out", "STAGE \r\nMAXFRAMES 23 \r\nACTOR ball \r\nFRAMES 1 12 \r\nFRAMES 13 23 \r\n"}}},
    {"--scale to fewer than 2 frames",
     {{"scene", kScene}},
     {"scene", "out", "--scale", "1/60"},
     kTooFew,
     "",
     1,
     {{"scene", kScene}}},
    {"--scale past the most frames",
     {{"scene", kScene}},
     {"--scale", "600", "scene"},
     kTooMany,
     "",
     1,
     {{"scene", kScene}}},
    {"--scale of a zero total is the zero total's failure",
     {{"scene", "STAGE\r\nH 0\r\n"}},
     {"scene", "--scale", "2"},
     "",
     "Floating point error: Divide by 0.\nAbnormal program termination\n",
     3,
     {{"scene", "STAGE\r\nH 0\r\n"}, {"tv.$$$", ""}}},
    {"--scale and a count",
     {{"scene", kScene}},
     {"--scale", "2", "scene", "-24"},
     kUsage,
     "",
     1,
     {{"scene", kScene}}},
    {"--scale of nothing",
     {{"scene", kScene}},
     {"scene", "--scale", "0"},
     kUsage,
     "",
     1,
     {{"scene", kScene}}},
    {"--scale over nothing",
     {{"scene", kScene}},
     {"scene", "--scale", "2/0"},
     kUsage,
     "",
     1,
     {{"scene", kScene}}},
    {"--scale of a word",
     {{"scene", kScene}},
     {"scene", "--scale", "2x"},
     kUsage,
     "",
     1,
     {{"scene", kScene}}},
    {"--scale twice",
     {{"scene", kScene}},
     {"--scale", "2", "scene", "--scale", "2"},
     kUsage,
     "",
     1,
     {{"scene", kScene}}},
    {"an option the tool does not know",
     {{"scene", kScene}},
     {"--dry-run", "scene", "-24"},
     kUsage,
     "",
     1,
     {{"scene", kScene}}},
    {"the count after the files of many",
     {{"scene", kScene}},
     {"--into", "out", "scene", "-24"},
     kManyUsage,
     "",
     1,
     {{"scene", kScene}}},
    {"--help",
     {},
     {"--help"},
     kUsage + "Without an outputfile the input file itself is converted, in place.\n"
              "A conversion cannot be undone: keep a copy of the input, or use --backup.\n"
              "Options, before the names:\n"
              "  --scale NEW/OLD    in place of -<number of frames>: each file's own total\n"
              "                     times NEW/OLD, to the nearest frame (--scale 24/30)\n"
              "  --backup[=SUFFIX]  keeps each file a run replaces beside it, under its\n"
              "                     name and SUFFIX (.bak unless given)\n"
              "  -                  as the outputfile, standard output (the messages go\n"
              "                     to standard error); as the filename, standard input\n"
              "travolen --table <filename> -<number of frames> shows each FRAMES entry\n"
              "as it would be converted, and writes nothing; it marks the ends that\n"
              "single precision puts a frame late or early.\n"
              "travolen --table -<number of frames> <file>... shows each file's table\n"
              "under its name; --summary shows each file's summary line alone; --json\n"
              "writes JSON Lines, an object per entry and per file. --check exits 1\n"
              "when an entry ends reversed or lies past the old total, a word looks like\n"
              "an entry, or text follows a Ctrl-Z; alone it shows the summaries.\n"
              "Words like FRAMES after a tab or not in upper case are no entries: they\n"
              "are left as they are, and named on standard error.\n"
              "The first Ctrl-Z ends the input. A file with text after it is not\n"
              "converted in place; an outputfile gets the text before it, and a note.\n"
              "travolen --into <directory> -<number of frames> <file>... writes each file\n"
              "converted into the directory; travolen --each -<number of frames> <file>...\n"
              "converts each in place. Names that begin with - go after --. With\n"
              "--verbose, each file converted is named with its totals.\n",
     "",
     0,
     {}},
    {"--version", {}, {"--version"}, "", "", 0, {}},
    {"--help with more is a usage error", {}, {"--help", "x"}, kUsage, "", 1, {}},
    {"an unknown word alone", {}, {"--frobnicate"}, kUsage, "", 1, {}},
    {"-2 is accepted",
     {{"scene", "STAGE\nH 4\nFRAMES 1 4\n"}},
     {"scene", "-2"},
     "",
     "",
     0,
     {{"scene", "STAGE \r\nH 2 \r\nFRAMES 1 2 \r\n"}}},
    {"a missing input",
     {},
     {"no_such-1.Stg", "-180"},
     "Cannot open input file NO_SUCH-1.STG\n",
     "",
     1,
     {}},
    {"a missing input with a long, non-ASCII name",
     {},
     {"sc\xc3\xa8ne-of-a-very-long-name-indeed.stg", "out", "-180"},
     "Cannot open input file SC\xc3\xa8NE-OF-A-VERY-LONG-NAME-INDEED.STG\n",
     "",
     1,
     {}},
    {"not a staging file",
     {{"scene", "HELLO\r\n"}, {"out", "old"}},
     {"scene", "out", "-180"},
     kNotStaging,
     "",
     1,
     {{"scene", "HELLO\r\n"}, {"out", "old"}}},
    {"an empty input", {{"scene", ""}}, {"scene", "-180"}, kNotStaging, "", 1, {{"scene", ""}}},
    {"a zero total",
     {{"scene", "STAGE\r\n"}, {"out", "old"}},
     {"scene", "out", "-180"},
     "",
     "Floating point error: Divide by 0.\nAbnormal program termination\n",
     3,
     {{"scene", "STAGE\r\n"}, {"out", "old"}, {"tv.$$$", ""}}},
    {"a zero total in place",
     {{"scene", "STAGE\r\nH x\r\n"}},
     {"scene", "-180"},
     "",
     "Floating point error: Divide by 0.\nAbnormal program termination\n",
     3,
     {{"scene", "STAGE\r\nH x\r\n"}, {"tv.$$$", ""}}},
    {"a stale temporary file",
     {{"scene", kScene}, {"tv.$$$", "stale"}},
     {"scene", "-180"},
     "",
     "",
     0,
     {{"scene", kConverted}}},
    // The preview writes nothing, not even a temporary file.
    {"a table of the entries",
     {{"scene", kPreviewScene}},
     {"--table", "scene", "-120"},
     kPreviewTable,
     "",
     0,
     {{"scene", kPreviewScene}}},
    {"a table of a file that is not there",
     {},
     {"--table", "scene", "-120"},
     "Cannot open input file SCENE\n",
     "",
     1,
     {}},
    {"a table of no staging file",
     {{"scene", "HELLO\n"}},
     {"--table", "scene", "-120"},
     kNotStaging,
     "",
     1,
     {{"scene", "HELLO\n"}}},
    {"a table of a zero total leaves no file",
     {{"scene", "STAGE\nH 0\n"}},
     {"--table", "scene", "-120"},
     "",
     "Floating point error: Divide by 0.\nAbnormal program termination\n",
     3,
     {{"scene", "STAGE\nH 0\n"}}},
    {"a table with an output named is a usage error",
     {{"scene", kScene}},
     {"--table", "scene", "out", "-120"},
     kUsage,
     "",
     1,
     {{"scene", kScene}}},
    {"a table of no entries but words that look like them",
     {{"scene", kLookalikes}},
     {"--table", "scene", "-120"},
     "60 frames to 120: ratio 2\n" + kTableHead +
         "       3         1      20         1      20  not-an-entry              \n"
         "       4         2       3         2       3  not-an-entry              \n"
         "0 entries, 0 reversed, 0 restarts, 0 capped, 0 late, 0 early, 0 past-total, 2 "
         "not-an-entry.\n" +
         kLookalikeNote,
     "",
     0,
     {{"scene", kLookalikes}}},
    // The conversion says so too, on standard error; all else is as ever.
    {"a conversion of no entries but words that look like them",
     {{"scene", kLookalikes}},
     {"scene", "out", "-120"},
     "",
     kLookalikeNote,
     0,
     {{"scene", kLookalikes}, {"out", "STAGE \r\nH 120 \r\n\tFRAMES 1 20 \r\nframes 2 3 \r\n"}}},
    {"a table's marks, a quoted actor and one that holds escapes",
     {{"scene", kMarksScene}},
     {"--table", "scene", "-240"},
     kMarksTable,
     "",
     0,
     {{"scene", kMarksScene}}},
    {"words that look like entries beside entries",
     {{"scene", kLookalikesBeside}},
     {"scene", "out", "-120"},
     "",
     "2 words look like FRAMES entries but are not (a FRAMES after a tab, or not in upper "
     "case), on lines 4, 5; they were left as they were.\n",
     0,
     {{"scene", kLookalikesBeside},
      {"out", "STAGE \r\nH 120 \r\nFRAMES 1 60 \r\n\tFRAMES 1 20 \r\nframes 2 3 \r\n"}}},
    // In place, text after the Ctrl-Z would be lost: the file is kept.
    {"text after the Ctrl-Z, in place",
     {{"scene", kAfterCtrlZ}},
     {"scene", "-120"},
     "Text follows the Ctrl-Z on line 4; the file was not converted.\n",
     "",
     1,
     {{"scene", kAfterCtrlZ}}},
    {"text after the Ctrl-Z, separate",
     {{"scene", kAfterCtrlZ}},
     {"scene", "out", "-120"},
     "",
     "Text follows the Ctrl-Z on line 4: 14 bytes after it were not converted.\n",
     0,
     {{"scene", kAfterCtrlZ}, {"out", kCtrlZConverted}}},
    {"a Ctrl-Z last, and more Ctrl-Z bytes, say nothing",
     {{"scene", "STAGE\r\nH 60\r\nFRAMES 1 30\r\n\x1a\x1a"}},
     {"scene", "-120"},
     "",
     "",
     0,
     {{"scene", kCtrlZConverted}}},
    {"text after the Ctrl-Z of a large file, in place",
     {{"scene", kLargeAfterCtrlZ}},
     {"scene", "-120"},
     "Text follows the Ctrl-Z on line " + kLargeCtrlZLine + "; the file was not converted.\n",
     "",
     1,
     {{"scene", kLargeAfterCtrlZ}}},
    {"text after the Ctrl-Z of a large file, separate",
     {{"scene", kLargeAfterCtrlZ}},
     {"scene", "out", "-120"},
     "",
     "Text follows the Ctrl-Z on line " + kLargeCtrlZLine +
         ": 2 bytes after it were not converted.\n",
     0,
     {{"scene", kLargeAfterCtrlZ}, {"out", kLargeConverted}}},
    // A file of some megabytes is converted in parts, by several threads.
    {"a large file, separate",
     {{"scene", kLargeScene}, {"out", "old output"}},
     {"scene", "out", "-120"},
     "",
     "",
     0,
     {{"scene", kLargeScene}, {"out", kLargeConverted}}},
    {"a large file, in place",
     {{"scene", kLargeScene}},
     {"scene", "-120"},
     "",
     "",
     0,
     {{"scene", kLargeConverted}}},
};

// gtest looks for this name to print a case.
void PrintTo(const Case &c, std::ostream *os) {  // NOLINT(readability-identifier-naming)
  *os << c.name;
}

// Holds no state: the test body makes and removes its own directory, so cases do not depend on
// each other or on their order.
class Cli : public ::testing::TestWithParam<Case> {};

// Sets up the files, runs the tool once and compares all it left. The checks are EXPECTs, so one
// failure still shows the others and the directory is still removed; an ASSERT would return before
// remove_tree.
TEST_P(Cli, ConsoleStatusAndFiles) {
  const Case &c = GetParam();
  const std::string dir = make_scratch_directory();
  for (const auto &[name, content] : c.before) write_file(dir + "/" + name, content);
  // The expected files name no path, and the arguments are bare names such as "scene", so the tool
  // has to run inside the scratch directory.
  const ToolResult result = run_tool(dir, c.args);
  // The banner is expected first in every case, refusals included. For --version it is the entire
  // output.
  EXPECT_EQ(result.out, kBanner + c.out);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.status, c.status);
  // Has to come before remove_tree. Both sides are maps sorted by name, so the order in which the
  // directory lists its files does not matter.
  EXPECT_EQ(directory_content(dir), c.after);
  remove_tree(dir);
}

// gtest accepts only letters, digits and underscores in a parameter's name, and no name twice. "-1
// in place" becomes "_1_in_place"; a second case called "+1 in place" would collide with it.
std::string case_name(const ::testing::TestParamInfo<Case> &info) {
  std::string name;
  for (const char *p = info.param.name; *p != 0; ++p) {
    // The cast matters where char is signed: isalnum is undefined for negative values other than
    // EOF, which a non-ASCII byte would give.
    name += std::isalnum(static_cast<unsigned char>(*p)) != 0 ? *p : '_';
  }
  return name;
}

// Each case becomes a test of its own, such as Cases/Cli.ConsoleStatusAndFiles/_1_in_place, so one
// can be run alone with a filter. Without case_name, gtest would number them, and adding a case in
// the middle would rename those after it.
INSTANTIATE_TEST_SUITE_P(Cases, Cli, ::testing::ValuesIn(kCases), case_name);

}  // namespace
}  // namespace travolen::testing
