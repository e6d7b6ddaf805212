// SPDX-License-Identifier: MIT
// The table as a user meets it: many files each under its name, their
// summaries, the check's status, JSON read back by a real parser, a reader
// that goes away early, and a standard output that cannot be written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

#include <cctype>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "scratch_test.h"

namespace travolen::testing {
namespace {

using Files = std::map<std::string, std::string>;

const std::string kHead =
    "    line old start old end new start new end  marks                     actor\n";

const std::string kClean = "STAGE\r\nMAXFRAMES 60\r\nACTOR ball\r\nFRAMES 1 30\r\nFRAMES 31 60\r\n";
const std::string kCleanSummary =
    "2 entries, 0 reversed, 0 restarts, 0 capped, 0 late, 0 early, 0 past-total, 0 "
    "not-an-entry.\n";
const std::string kCleanRows =
    "       4         1      30         1      60  -                         ball\n"
    "       5        31      60        61     120  -                         ball\n";
const std::string kCleanTable = "60 frames to 120: ratio 2\n" + kHead + kCleanRows + kCleanSummary;
// A chained entry that ends before it starts, at twice the frames.
const std::string kReversed = "STAGE\r\nH 60\r\nFRAMES 1 40\r\nFRAMES 10 30\r\n";
const std::string kReversedSummary =
    "2 entries, 1 reversed, 0 restarts, 0 capped, 0 late, 0 early, 0 past-total, 0 "
    "not-an-entry.\n";
const std::string kReversedTable = "60 frames to 120: ratio 2\n" + kHead +
                                   "       3         1      40         1      80  -  "
                                   "                       \n"
                                   "       4        10      30        81      60  reversed"
                                   "                  \n" +
                                   kReversedSummary;
// An end past the 60 frames the header states.
const std::string kPast = "STAGE\r\nH 60\r\nFRAMES 1 70\r\n";
const std::string kPastSummary =
    "1 entry, 0 reversed, 0 restarts, 1 capped, 0 late, 0 early, 1 past-total, 0 not-an-entry.\n";
const std::string kLookalike = "STAGE\r\nH 60\r\nFRAMES 1 30\r\nframes 2 3\r\n";
const std::string kLookalikeSummary =
    "1 entry, 0 reversed, 0 restarts, 0 capped, 0 late, 0 early, 0 past-total, 1 not-an-entry.\n";
const std::string kLookalikeNote =
    "1 word looks like a FRAMES entry but is not (a FRAMES after a tab, or not in upper case), on "
    "line 4; it was left as it was.\n";
const std::string kCtrlZ =
    "STAGE\r\nH 60\r\nFRAMES 1 30\r\n\x1a"
    "FRAMES 31 60\r\n";
const std::string kOneEntrySummary =
    "1 entry, 0 reversed, 0 restarts, 0 capped, 0 late, 0 early, 0 past-total, 0 not-an-entry.\n";
const std::string kCtrlZNote =
    "Text follows the Ctrl-Z on line 4: 14 bytes after it were not converted.\n";
const std::string kCtrlZTable = "60 frames to 120: ratio 2\n" + kHead +
                                "       3         1      30         1      60  -  "
                                "                       \n" +
                                kOneEntrySummary + kCtrlZNote;
// Half the frames of the clean one, for a fraction of each file's own total.
const std::string kShort = "STAGE\r\nH 30\r\nFRAMES 1 30\r\n";
// Numbers that fill their columns, wrapped to 16 bits, and the longest
// actor's name there is to show: 200 bytes (of more), each shown as \xHH.
const std::string kWide = "STAGE\r\nH 300\r\nACTOR " + std::string(250, '\x01') +
                          "\r\nFRAMES 1 40000\r\nFRAMES -5 -32768\r\nFRAMES 7 1\r\n"
                          "FRAMES 70000 300\r\n";
std::string wide_rows() {
  std::string actor;
  for (int i = 0; i < 200; ++i) actor += "\\x01";
  return "300 frames to 240: ratio 0.800000011920929\n" + kHead +
         "       4         1  -25536         1  -20428  reversed                  " + actor + "\n" +
         "       5        -5  -32768    -20427  -26214  reversed                  " + actor + "\n" +
         "       6         7       1    -20427  -26214  reversed                  " + actor + "\n" +
         "       7      4464     300    -26213     240  past-total                " + actor + "\n" +
         "4 entries, 3 reversed, 0 restarts, 0 capped, 0 late, 0 early, 1 past-total, 0 "
         "not-an-entry.\n";
}

const Files kFiles = {
    {"clean.stg", kClean}, {"clean2.stg", kClean},   {"reversed.stg", kReversed},
    {"past.stg", kPast},   {"look.stg", kLookalike}, {"ctrlz.stg", kCtrlZ},
    {"short.stg", kShort}, {"not.stg", "HELLO\r\n"}, {"zero.stg", "STAGE\r\nH 0\r\n"},
    {"wide.stg", kWide}};

struct Case {
  const char *name;
  std::vector<std::string> args;
  std::string out;  // after the banner
  std::string err;
  int status;
};

const Case kCases[] = {
    {"the tables of many, each under its name",
     {"--table", "-120", "clean.stg", "reversed.stg"},
     "clean.stg:\n" + kCleanTable + "\nreversed.stg:\n" + kReversedTable,
     "",
     0},
    {"each file's summary line",
     {"--summary", "-120", "clean.stg", "past.stg", "look.stg"},
     "clean.stg: " + kCleanSummary + "past.stg: " + kPastSummary + "look.stg: " + kLookalikeSummary,
     "look.stg: " + kLookalikeNote,
     0},
    {"a check of a clean file",
     {"--check", "-120", "clean.stg"},
     "clean.stg: " + kCleanSummary,
     "",
     0},
    {"a check of a reversed entry",
     {"--check", "-120", "clean.stg", "reversed.stg"},
     "clean.stg: " + kCleanSummary + "reversed.stg: " + kReversedSummary,
     "",
     1},
    {"a check of an entry past its total",
     {"--check", "-120", "past.stg"},
     "past.stg: " + kPastSummary,
     "",
     1},
    {"a check of a word like an entry",
     {"--check", "-120", "look.stg"},
     "look.stg: " + kLookalikeSummary,
     "look.stg: " + kLookalikeNote,
     1},
    {"a check of text after a Ctrl-Z",
     {"--check", "-120", "ctrlz.stg"},
     "ctrlz.stg: " + kOneEntrySummary,
     "ctrlz.stg: " + kCtrlZNote,
     1},
    {"a check with a missing file among good ones",
     {"--check", "-120", "clean.stg", "missing.stg", "clean2.stg"},
     "clean.stg: " + kCleanSummary + "clean2.stg: " + kCleanSummary,
     "missing.stg: Cannot open input file MISSING.STG\n",
     1},
    {"a check that shows the table",
     {"--check", "--table", "-120", "reversed.stg"},
     "reversed.stg:\n" + kReversedTable,
     "",
     1},
    {"a check of the single form", {"--check", "clean.stg", "-120"}, kCleanSummary, "", 0},
    {"a summary of the single form", {"--summary", "past.stg", "-120"}, kPastSummary, "", 0},
    {"files that cannot be shown, among one that can",
     {"--table", "--scale", "2", "not.stg", "zero.stg", "clean.stg"},
     "clean.stg:\n" + kCleanTable,
     "not.stg: Input file is not Imagine Staging Language file.\n"
     "zero.stg: Floating point error: Divide by 0.\n",
     1},
    {"a scaled total too large for one file, not for another",
     {"--summary", "--scale", "1000", "clean.stg", "short.stg"},
     "short.stg: " + kOneEntrySummary,
     "clean.stg: You cannot use numbers greater than 32767 for frames.\n",
     1},
    {"a scaled total too small",
     {"--summary", "--scale", "1/60", "clean.stg"},
     "",
     "clean.stg: You cannot use numbers less than 2 for frames.\n",
     1},
    {"each file's own total scaled, in its head line",
     {"--scale", "2", "--table", "clean.stg", "short.stg"},
     "clean.stg:\n" + kCleanTable + "\nshort.stg:\n30 frames to 60: ratio 2\n" + kHead +
         "       3         1      30         1      60  -                         \n" +
         kOneEntrySummary,
     "",
     0},
    {"a scale in the single form", {"--table", "clean.stg", "--scale", "2"}, kCleanTable, "", 0},
    {"the note of text after a Ctrl-Z, in the table",
     {"--table", "-120", "ctrlz.stg"},
     "ctrlz.stg:\n" + kCtrlZTable,
     "",
     0},
    {"numbers that fill their columns, and the longest name",
     {"--table", "wide.stg", "-240"},
     wide_rows(),
     "",
     0},
    {"the note of text after a Ctrl-Z, in the single form",
     {"--table", "ctrlz.stg", "-120"},
     kCtrlZTable,
     "",
     0},
};

// gtest looks for this name to print a case.
void PrintTo(const Case &c, std::ostream *os) {  // NOLINT(readability-identifier-naming)
  *os << c.name;
}

class Table : public ::testing::TestWithParam<Case> {};

TEST_P(Table, ConsoleAndStatus) {
  const Case &c = GetParam();
  const std::string dir = make_scratch_directory();
  for (const auto &[name, content] : kFiles) write_file(dir + "/" + name, content);
  const ToolResult result = run_tool(dir, c.args);
  EXPECT_EQ(result.out, kBanner + c.out);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(directory_content(dir), kFiles);  // nothing written
  remove_tree(dir);
}

std::string case_name(const ::testing::TestParamInfo<Case> &info) {
  std::string name;
  for (const char *p = info.param.name; *p != 0; ++p) {
    name += std::isalnum(static_cast<unsigned char>(*p)) != 0 ? *p : '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, Table, ::testing::ValuesIn(kCases), case_name);

using TableRun = ScratchTest;

// A standard output that is gone ends the table quietly, with success but
// for a check, which vouched for nothing; one that cannot be written says so.
TEST_F(TableRun, AGoneReaderEndsItQuietlyAndAFullOneSaysSo) {
  const std::string banner = kBanner;
  const std::string error = "Error writing standard output.\n";
  const struct {
    std::vector<std::string> args;
    Console console;
    std::string err;
    int status;
  } cases[] = {
      {{"--table", "-120", "clean.stg"}, Console::closed_out, "", 0},
      {{"--table", "clean.stg", "-120"}, Console::closed_out, "", 0},
      {{"--check", "-120", "clean.stg"}, Console::closed_out, "", 1},
      {{"--json", "-120", "clean.stg"}, Console::closed_out, banner, 0},
      {{"--table", "-120", "clean.stg"}, Console::full_out, error, 1},
      {{"--table", "clean.stg", "-120"}, Console::full_out, error, 1},
      {{"--summary", "-120", "clean.stg", "clean.stg"}, Console::full_out, error, 1},
      {{"--json", "-120", "clean.stg"}, Console::full_out, banner + error, 1},
  };
  write_file(path("clean.stg"), kClean);
  for (const auto &c : cases) {
    ToolOptions options;
    options.console = c.console;
    const ToolResult result = run_tool(dir, c.args, options);
    const std::string context = c.args[0] + " " + c.args[1];
    EXPECT_EQ(result.signal, 0) << context;
    EXPECT_EQ(result.err, c.err) << context;
    EXPECT_EQ(result.status, c.status) << context;
  }
}

// Reads `fd` until `text` has come, or it ends; what came.
std::string read_until(int fd, const std::string &text) {
  std::string got;
  char buffer[4096];
  while (got.find(text) == std::string::npos) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// Waits for the tool to end, for up to `seconds`; false (and the tool
// killed) when it has not. Only a guard: the input it would read otherwise
// is larger than a disk could give in any test's time.
bool ends_within(const RunningTool &tool, int seconds) {
  for (int waited = 0; waited < seconds * 100; ++waited) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(tool.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == tool.pid) {
      return true;
    }
    usleep(10000);
  }
  kill(tool.pid, SIGKILL);
  return false;
}

// A reader that goes after the first lines, while the table reads a hole
// of many terabytes that holds no entry, and so writes nothing: the run
// sees between its reads that nothing reads its table, and ends.
TEST_F(TableRun, EndsWhenItsReaderGoesThoughItWritesNothing) {
  if (tool_is_windows()) GTEST_SKIP() << "a pipe's gone reader is found by a write on Windows";
  const std::string scene = path("hole.stg");
  write_file(scene, "STAGE\r\nMAXFRAMES 60\r\nACTOR ball\r\nFRAMES 1 30\r\n");
  // 4 TiB: read at 10 GB/s, still some minutes.
  const int fd = open(scene.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const bool sparse = ftruncate(fd, off_t{1} << 42) == 0;
  close(fd);
  if (!sparse) GTEST_SKIP() << "the scratch directory's file system holds no file of 4 TiB";
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"--table", "-120", "hole.stg", "hole.stg"},
        {"--summary", "-120", "hole.stg"}}) {
    RunningTool tool = start_tool(dir, args);
    const std::string first = read_until(tool.out_fd, "\n\n");  // the banner
    close(tool.out_fd);
    tool.out_fd = -1;
    const bool ended = ends_within(tool, 120);
    const ToolResult result = finish_tool(tool);
    ASSERT_TRUE(ended) << args[0] << ": the table read on after its reader had gone";
    EXPECT_EQ(first.substr(0, std::string(kBanner).size()), kBanner) << args[0];
    EXPECT_EQ(result.status, 0) << args[0];
    EXPECT_EQ(result.err, "") << args[0];
  }
}

// The same as it writes its rows, piped into a reader that takes a line
// and goes, as `| head -1` does.
TEST_F(TableRun, EndsWhenItsReaderGoesMidTable) {
  if (tool_is_windows()) GTEST_SKIP() << "the same on Windows but for the hole, tested above";
  const std::string scene = path("big.stg");
  write_file(scene, test_scene(20000));
  const int fd = open(scene.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const bool sparse = ftruncate(fd, off_t{1} << 42) == 0;
  close(fd);
  if (!sparse) GTEST_SKIP() << "the scratch directory's file system holds no file of 4 TiB";
  RunningTool tool = start_tool(dir, {"--table", "big.stg", "-120"});
  const std::string first = read_until(tool.out_fd, "frames to 120");
  close(tool.out_fd);
  tool.out_fd = -1;
  const bool ended = ends_within(tool, 120);
  const ToolResult result = finish_tool(tool);
  ASSERT_TRUE(ended) << "the table read on after its reader had gone";
  EXPECT_EQ(first.substr(0, std::string(kBanner).size()), kBanner);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
}

// A scene of some megabytes (past four), which the table takes in parts: actors
// quoted and plain, and some of the longest name shown, numbers that fill
// their columns, chains that turn back and start again, words like
// entries, a stretch of entries longer than a part with no ACTOR in it,
// a line longer than a part, and, if asked, text after a Ctrl-Z.
std::string large_scene(bool ctrl_z) {
  std::string scene = "STAGE\r\nMAXFRAMES 300\r\n";
  for (int block = 0; block < 18000; ++block) {
    scene += block % 3 == 0 ? "ACTOR \"actor " + std::to_string(block) + "\"\r\n"
                            : "ACTOR a" + std::to_string(block) + "\r\n";
    scene += "  FRAMES 1 " + std::to_string(block % 300 + 1) + "\r\n  POSITION 1.0 2.0 3.0\r\n";
    scene += "  FRAMES 40 " + std::to_string((block * 7) % 320) + "\r\n\tFRAMES 2 3\r\n";
    scene += "frames 9 9 FRAMES 5 1\n  FRAMES 77 300\r\n";
    if (block % 1000 == 999) {
      scene += "ACTOR " + std::string(250, '\x01') + "\r\nFRAMES -5 -32768 FRAMES 9 40000\r\n";
    }
  }
  for (int i = 0; i < 90000; ++i) scene += "FRAMES " + std::to_string(i % 301) + " 299\r\n";
  for (int i = 0; i < 40000; ++i) scene += "FRAMES 1 " + std::to_string(i % 300 + 2) + " ";
  scene += "\r\nACTOR last\r\n";
  for (int i = 0; i < 20000; ++i) scene += "FRAMES 2" + std::to_string(i % 9) + " 30\r\n";
  if (ctrl_z) scene += "FRAMES 1 2\x1a" + std::string(1000, 'x');
  return scene + "FRAMES 3 4";
}

// The table of a large file, made in parts by several threads, is the
// table of the same bytes read as a stream, through a pipe.
TEST_F(TableRun, InPartsIsTheTableOfTheStream) {
  if (tool_is_windows()) GTEST_SKIP() << "reads the stream from /dev/stdin";
  for (const bool ctrl_z : {false, true}) {
    write_file(path("large.stg"), large_scene(ctrl_z));
    for (const std::string form : {"--table", "--json", "--summary", "--check"}) {
      // The tables go to files: the console's pipes are read only once the
      // tool has ended.
      ToolOptions to_file;
      to_file.wrapper = {"sh", "-c", "exec \"$0\" \"$@\" >parts.txt"};
      ToolResult parts = run_tool(dir, {form, "large.stg", "-240"}, to_file);
      parts.out = read_file(path("parts.txt"));
      ToolOptions piped;
      piped.wrapper = {"sh", "-c", "cat large.stg | \"$0\" \"$1\" /dev/stdin -240 >stream.txt"};
      ToolResult stream = run_tool(dir, {form}, piped);
      stream.out = read_file(path("stream.txt"));
      for (std::string *text : {&stream.out, &stream.err}) {
        std::string named;
        std::size_t from = 0;
        for (std::size_t at; (at = text->find("/dev/stdin", from)) != std::string::npos;) {
          named.append(*text, from, at - from).append("large.stg");
          from = at + 10;
        }
        *text = named.append(*text, from);
      }
      const std::string context = form + (ctrl_z ? ", text after a Ctrl-Z" : "");
      EXPECT_GT(parts.out.size(), std::string(kBanner).size() + 50) << context;
      EXPECT_TRUE(parts.out == stream.out) << context;
      EXPECT_EQ(parts.err, stream.err) << context;
      EXPECT_EQ(parts.status, stream.status) << context;
    }
  }
}

// The calls the table in parts makes, failed: no thread, fewer threads,
// a read by position. It shows the same, or names the file and goes on.
TEST_F(TableRun, InPartsEachCallFailedIsToldOrChangesNothing) {
  if (tool_is_windows() || !have_strace()) GTEST_SKIP() << "needs strace to fail the calls";
  if (tool_is_sanitized()) {
    GTEST_SKIP() << "the sanitizers' runtime makes calls of its own, which would fail too";
  }
  write_file(path("large.stg"), large_scene(true));
  write_file(path("clean.stg"), kClean);
  const std::vector<std::string> args = {"--summary", "-240", "large.stg", "clean.stg"};
  const ToolResult clean = run_tool(dir, args);
  ASSERT_EQ(clean.status, 0);
  ASSERT_NE(clean.err.find("large.stg: Text follows the Ctrl-Z"), std::string::npos);
  std::vector<std::pair<std::string, std::string>> faults = {
      {"clone,clone3", "error=EAGAIN"}, {"clone,clone3", "error=EAGAIN:when=2"}};
  for (int when : {1, 2, 3, 4, 5, 8, 13, 21}) {
    faults.emplace_back("pread64", "error=EIO:when=" + std::to_string(when));
  }
  for (const auto &[calls, inject] : faults) {
    ToolOptions options;
    options.wrapper = under_strace(calls, inject);
    const ToolResult result = run_tool(dir, args, options);
    const std::string context = calls + ":" + inject;
    if (result.err == "large.stg: Error reading input file.\n") {
      EXPECT_EQ(result.status, 1) << context;
      EXPECT_EQ(result.out, kBanner + std::string("clean.stg: ") + kCleanSummary) << context;
    } else {
      EXPECT_EQ(result.out, clean.out) << context;
      EXPECT_EQ(result.err, clean.err) << context;
      EXPECT_EQ(result.status, clean.status) << context;
    }
  }
}

// True when jq is there to read the JSON back.
bool have_jq() {
  return std::system("command -v jq >/dev/null 2>&1") == 0;
}

// What `jq -c FILTER` makes of `file`, or "jq failed" when it cannot parse it.
std::string jq(const std::string &filter, const std::string &file) {
  const std::string command = "jq -c '" + filter + "' '" + file + "'";
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "jq failed";
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  return pclose(pipe) == 0 ? out : "jq failed: " + out;
}

// JSON Lines, read back by jq: every field of the entries, the summaries
// and the errors, an actor's name in Latin-1 and one in UTF-8 with a
// control byte, quotes and a backslash, and no banner among them.
TEST_F(TableRun, WritesJsonLinesThatAParserReads) {
  if (!have_jq()) GTEST_SKIP() << "needs jq to read the JSON";
  write_file(path("marks.stg"),
             "STAGE\r\nMAXFRAMES 300\r\nACTOR caf\xe9\r\nFRAMES 1 75\r\nFRAMES 76 301\r\n"
             "ACTOR \"\xc3\xa9t\xc3\xa9\x01\\\"\r\n\tFRAMES 5 6\r\nFRAMES 1 30\x1a!");
  write_file(path("clean.stg"), kClean);
  const ToolResult result = run_tool(dir, {"--json", "-240", "marks.stg", "gone.stg", "clean.stg"});
  EXPECT_EQ(result.status, 0 + 1);  // the missing file
  EXPECT_EQ(result.err, kBanner +
                            std::string("marks.stg: Text follows the Ctrl-Z on line 8: 1 byte "
                                        "after it was not converted.\n") +
                            "marks.stg: 1 word looks like a FRAMES entry but is not (a FRAMES "
                            "after a tab, or not in upper case), on line 7; it was left as it "
                            "was.\n"
                            "gone.stg: Cannot open input file GONE.STG\n");
  write_file(path("out.json"), result.out);
  EXPECT_EQ(jq("[.type, .file]", path("out.json")),
            "[\"entry\",\"marks.stg\"]\n[\"entry\",\"marks.stg\"]\n[\"entry\",\"marks.stg\"]\n"
            "[\"entry\",\"marks.stg\"]\n[\"summary\",\"marks.stg\"]\n[\"error\",\"gone.stg\"]\n"
            "[\"entry\",\"clean.stg\"]\n[\"entry\",\"clean.stg\"]\n[\"summary\",\"clean.stg\"]\n");
  EXPECT_EQ(jq("select(.type == \"entry\") | [.line, .actor, .old_start, .old_end, .new_start, "
               ".new_end, .marks]",
               path("out.json")),
            "[4,\"caf\xc3\xa9\",1,75,1,61,[\"late\"]]\n"
            "[5,\"caf\xc3\xa9\",76,301,62,240,[\"capped\",\"past-total\"]]\n"
            "[7,\"\\\"\xc3\xa9t\xc3\xa9\\u0001\\\\\\\"\",5,6,5,6,[\"not-an-entry\"]]\n"
            "[8,\"\\\"\xc3\xa9t\xc3\xa9\\u0001\\\\\\\"\",1,30,1,25,[\"late\"]]\n"
            "[4,\"ball\",1,30,1,120,[]]\n[5,\"ball\",31,60,121,240,[]]\n");
  EXPECT_EQ(jq("select(.type == \"summary\") | [.old_total, .new_total, .ratio, .entries, "
               ".reversed, .restarts, .capped, .late, .early, .past_total, .not_an_entry, "
               ".text_after_ctrl_z]",
               path("out.json")),
            "[300,240,0.800000012,3,0,0,1,2,0,1,1,8]\n[60,240,4,2,0,0,0,0,0,0,0,null]\n");
  EXPECT_EQ(jq("select(.type == \"error\") | .message", path("out.json")),
            "\"Cannot open input file GONE.STG\"\n");
  // The single form, and a file that fails there.
  const ToolResult single = run_tool(dir, {"--json", "gone.stg", "-240"});
  EXPECT_EQ(single.status, 1);
  EXPECT_EQ(single.out,
            "{\"type\":\"error\",\"file\":\"gone.stg\",\"message\":\"Cannot open input "
            "file GONE.STG\"}\n");
  EXPECT_EQ(single.err, kBanner + std::string("Cannot open input file GONE.STG\n"));
}

// Each system call the table makes, failed: the file it was for is named
// and the others go on; a failed look at standard output changes nothing;
// a failed write ends the run, quietly where its reader is gone.
TEST_F(TableRun, EachCallFailedIsToldOrChangesNothing) {
  if (tool_is_windows() || !have_strace()) GTEST_SKIP() << "needs strace to fail the calls";
  if (tool_is_sanitized()) {
    GTEST_SKIP() << "the sanitizers' runtime makes calls of its own, which would fail too";
  }
  write_file(path("a.stg"), kClean);
  write_file(path("b.stg"), kPast);
  const std::string both = "a.stg: " + kCleanSummary + "b.stg: " + kPastSummary;
  const struct {
    std::string calls, inject;
    std::vector<std::string> args;
    std::string out;  // after the banner
    std::string err;
    int status;
  } cases[] = {
      {"openat",
       "error=EACCES:when=1",
       {"--summary", "-120", "a.stg", "b.stg"},
       "b.stg: " + kPastSummary,
       "a.stg: Cannot open input file A.STG\n",
       1},
      {"read",
       "error=EIO:when=1",
       {"--summary", "-120", "a.stg", "b.stg"},
       "b.stg: " + kPastSummary,
       "a.stg: Error reading input file.\n",
       1},
      {"read",
       "error=EIO:when=2",
       {"--summary", "-120", "a.stg", "b.stg"},
       "b.stg: " + kPastSummary,
       "a.stg: Error reading input file.\n",
       1},
      {"poll", "error=EINVAL", {"--summary", "-120", "a.stg", "b.stg"}, both, "", 0},
      {"close", "error=EIO", {"--summary", "-120", "a.stg", "b.stg"}, both, "", 0},
      {"write",
       "error=ENOSPC:when=2",
       {"--summary", "-120", "a.stg", "b.stg"},
       "",
       "Error writing standard output.\n",
       1},
      {"write", "error=EPIPE:when=2", {"--summary", "-120", "a.stg", "b.stg"}, "", "", 0},
      {"write", "error=EPIPE:when=2", {"--check", "-120", "a.stg"}, "", "", 1},
      {"write",
       "error=EIO:when=2",
       {"--table", "a.stg", "-120"},
       "",
       "Error writing standard output.\n",
       1},
  };
  for (const auto &c : cases) {
    ToolOptions options;
    options.wrapper = under_strace(c.calls, c.inject);
    const ToolResult result = run_tool(dir, c.args, options);
    const std::string context = c.calls + ":" + c.inject + " " + c.args[0];
    EXPECT_EQ(result.out, kBanner + c.out) << context;
    EXPECT_EQ(result.err, c.err) << context;
    EXPECT_EQ(result.status, c.status) << context;
  }
}

TEST_F(TableRun, LittleMemoryFailsTheFileAndNeverEndsTheProcess) {
  if (tool_is_sanitized()) GTEST_SKIP() << "the sanitizers' runtime takes address space of its own";
  if (tool_is_windows()) GTEST_SKIP() << "under Wine the limit is Wine's";
  // Rows in parts, held for their turn, take memory: without it the file
  // fails with the message, whatever thread ran out.
  write_file(path("large.stg"), large_scene(false));
  for (long mebibytes = 16; mebibytes <= 64; mebibytes += 8) {
    ToolOptions limited;
    limited.memory_limit = mebibytes * 1024 * 1024;
    limited.wrapper = {"sh", "-c", "exec \"$0\" \"$@\" >/dev/null"};
    const ToolResult result = run_tool(dir, {"--json", "-240", "large.stg"}, limited);
    const std::string context = std::to_string(mebibytes) + " MiB: " + result.err;
    EXPECT_EQ(result.signal, 0) << context;
    if (result.status != 0) {
      EXPECT_EQ(result.status, 1) << context;
      EXPECT_NE(result.err.find("Not enough memory."), std::string::npos) << context;
    }
  }
}

TEST_F(TableRun, MemoryTheStreamHasIsEnoughForTheParts) {
  if (tool_is_sanitized()) GTEST_SKIP() << "the sanitizers' runtime takes address space of its own";
  if (tool_is_windows()) GTEST_SKIP() << "under Wine the limit is Wine's";
  // The parts' threads and slots run out of memory before their first
  // row where a stream has room to spare: the table is the stream's.
  // Where the threads get as far as a row first (a few runs in a hundred,
  // with the moment they run out), the file fails as any table that runs
  // out of memory does, and a run again shows the stream's.
  write_file(path("large.stg"), large_scene(false));
  ToolOptions to_file;
  to_file.wrapper = {"sh", "-c", "exec \"$0\" \"$@\" >table.txt"};
  ASSERT_EQ(run_tool(dir, {"--table", "large.stg", "-240"}, to_file).status, 0);
  const std::string whole = read_file(path("table.txt"));
  ToolOptions limited = to_file;
  limited.memory_limit = 24L * 1024 * 1024;
  bool shown = false;
  for (int run = 0; run < 5 && !shown; ++run) {
    const ToolResult result = run_tool(dir, {"--table", "large.stg", "-240"}, limited);
    const std::string table = read_file(path("table.txt"));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.signal, 0);
    shown = result.status == 0;
    if (shown) {
      EXPECT_TRUE(table == whole);
    } else {
      EXPECT_EQ(result.status, 1);
      EXPECT_NE(table.find("Not enough memory."), std::string::npos);
    }
  }
  EXPECT_TRUE(shown) << "five runs out of memory in parts, none shown as a stream";
}

TEST_F(TableRun, AFileChangedWhileItIsReadFails) {
  TRAVOLEN_NEEDS_TOOL(have_strace(), "needs strace to hold the run at its last read");
  if (tool_is_windows()) GTEST_SKIP() << "POSIX calls, under strace";
  // Held at the read that finds the end, after the first: the file is
  // changed meanwhile, and its table may be neither the old nor the new.
  if (tool_is_sanitized()) GTEST_SKIP() << "the sanitizers' runtime reads files of its own";
  write_file(path("scene"), test_scene(3));
  char real[PATH_MAX];
  ASSERT_NE(realpath(path("scene").c_str(), real), nullptr);
  ToolOptions held;
  held.wrapper = under_strace("read", "delay_enter=1500000:when=2");
  // Only the reads of the scene itself, which strace's -P tells apart.
  held.wrapper.insert(held.wrapper.begin() + 1, {"-P", real});
  const RunningTool tool = start_tool(dir, {"--check", "-120", "scene"}, held);
  usleep(500000);
  write_file(path("scene"), test_scene(3) + "\tFRAMES 1 2\r\n");
  const ToolResult result = finish_tool(tool);
  EXPECT_EQ(result.err, "scene: Input file changed while it was read.\n");
  EXPECT_EQ(result.status, 1);
}

}  // namespace
}  // namespace travolen::testing
