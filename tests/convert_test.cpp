// SPDX-License-Identifier: MIT
// The conversion of a stream: the header and body rewritten, the chain
// kept across lines, the entries noted, what it finds beside the text, and
// read and write errors.
#include "run/convert.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "memory_io.h"
#include "staging/keyframe_rescale.h"

namespace travolen {
namespace {

using namespace std::string_literals;

// Runs convert() on strings held in memory and checks the status it returns, the text it writes
// and the optional records it fills. The helper pairs the status with the output of one run, while
// tests that need an EntryLog or ConvertFindings call convert() directly and pass a pointer. The
// two larger tables go through every case with a step of 1 and of kChunkSize and expect the same
// result, so nothing may depend on the step.
struct Converted {
  ConvertStatus status;
  std::string output;
};

// The output comes back whatever the status is, so a case can also check that a refused input
// wrote nothing.
Converted converted(std::string_view input, frame_t new_total, std::size_t step = kChunkSize) {
  MemorySource memory{input, step};
  Converted result;
  result.status = convert(memory_source(memory), string_sink(result.output), new_total);
  return result;
}

TEST(Convert, RewritesHeaderAndBody) {
  struct Case {
    const char *name;
    std::string input;
    frame_t new_total;
    ConvertStatus status;
    // Each token is followed by a space and each line ends in CRLF, even where the input had a
    // bare LF. An empty line stays empty, but one of blanks keeps a single space. A refused header
    // leaves no output at all.
    std::string output;
  };
  // The literal with Ctrl-Z before B is split in two because a hex escape takes every hex digit
  // that follows: joined, \x1aB would be read as one escape.
  const Case cases[] = {
      {"a short scene", "STAGE\r\nMAXFRAMES 60\r\nACTOR a\r\n FRAMES 1 30\r\n FRAMES 31 60\r\n",
       180, ConvertStatus::ok,
       "STAGE \r\nMAXFRAMES 180 \r\nACTOR a \r\nFRAMES 1 90 \r\nFRAMES 91 180 \r\n"},
      {"extra header tokens are dropped", "  STAGE 2 3\nHDR 60 junk\n", 30, ConvertStatus::ok,
       "STAGE \r\nHDR 30 \r\n"},
      {"FRAMES in the header is no entry", "STAGE\nFRAMES 60\nFRAMES 1 30\n", 120,
       ConvertStatus::ok, "STAGE \r\nFRAMES 120 \r\nFRAMES 1 60 \r\n"},
      {"a last line without a newline", "STAGE\nH 60\nFRAMES 1 60", 2, ConvertStatus::ok,
       "STAGE \r\nH 2 \r\nFRAMES 1 2 \r\n"},
      {"Ctrl-Z ends the input",
       "STAGE\nH 60\nA\n\x1a"
       "B\n",
       2, ConvertStatus::ok, "STAGE \r\nH 2 \r\nA \r\n"},
      {"empty and blank body lines", "STAGE\nH 60\n\n   \n", 2, ConvertStatus::ok,
       "STAGE \r\nH 2 \r\n\r\n \r\n"},
      {"a lower-case header", "stage\nH 60\n", 2, ConvertStatus::not_staging, ""},
      {"STAGE glued to more", "STAGEX\nH 60\n", 2, ConvertStatus::not_staging, ""},
      {"an empty input", "", 2, ConvertStatus::not_staging, ""},
      {"a Ctrl-Z first", "\x1aSTAGE\nH 60\n", 2, ConvertStatus::not_staging, ""},
      {"no second line", "STAGE\n", 2, ConvertStatus::zero_total, ""},
      {"an empty second line", "STAGE\n\n", 2, ConvertStatus::zero_total, ""},
      {"a blank second line", "STAGE\n  \n", 2, ConvertStatus::zero_total, ""},
      {"a total that is no number", "STAGE\nH x\nFRAMES 1 2\n", 2, ConvertStatus::zero_total, ""},
  };
  for (const Case &c : cases) {
    for (std::size_t step : {std::size_t{1}, kChunkSize}) {
      const Converted got = converted(c.input, c.new_total, step);
      EXPECT_EQ(got.status, c.status) << c.name;
      EXPECT_EQ(got.output, c.output) << c.name;
    }
  }
}

TEST(Convert, KeepsTheChainAcrossLines) {
  // Going from 60 to 180 multiplies by 3, so 30, 45 and 60 become 90, 135 and 180, and each
  // following start is the last new end plus one, also across the line break. The last entry goes
  // back to 10, and its expected range is 1 to 60.
  const std::string input =
      "STAGE\nMAXFRAMES 60\n"
      "FRAMES 1 30\nFRAMES 31 45 FRAMES 46 60\nFRAMES 10 20\n";
  EXPECT_EQ(converted(input, 180).output,
            "STAGE \r\nMAXFRAMES 180 \r\nFRAMES 1 90 \r\nFRAMES 91 135 FRAMES 136 180 \r\n"
            "FRAMES 1 60 \r\n");
}

TEST(Convert, NotesTheEntriesAsReadAndWritten) {
  const std::string input = "STAGE\nH 60\nFRAMES 1 30 FRAMES 31 60\nFRAMES 7 1\nFRAMES 10 20\n";
  MemorySource memory{input};
  std::string out;
  EntryLog log;
  // One less than the four entries of the input: the count must still reach 4 while only the first
  // three are stored.
  log.limit = 3;
  ASSERT_EQ(convert(memory_source(memory), string_sink(out), 180, kChunkSize, &log),
            ConvertStatus::ok);
  EXPECT_EQ(log.count, 4u);
  ASSERT_EQ(log.entries.size(), 3u);
  // Old start and end, then new start and end. The reversed entry 7 1 is logged as read, and its
  // new range repeats 91 to 180.
  const frame_t expected[3][4] = {{1, 30, 1, 90}, {31, 60, 91, 180}, {7, 1, 91, 180}};
  for (std::size_t i = 0; i < 3; ++i) {
    const EntryChange &e = log.entries[i];
    // The parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(
        (std::array<frame_t, 4>{e.old_start, e.old_end, e.new_start, e.new_end}),
        (std::array<frame_t, 4>{expected[i][0], expected[i][1], expected[i][2], expected[i][3]}))
        << "entry " << i;
  }
}

TEST(Convert, FindsTextAfterTheCtrlZAndWordsLikeFrames) {
  const std::string header = "STAGE\r\nH 60\r\n";
  const struct {
    const char *name;
    std::string input;
    std::uint64_t ctrl_z_line, after_ctrl_z, lookalikes;
    std::vector<std::uint64_t> lines;
    bool more;
  } cases[] = {
      {"a Ctrl-Z last", header + "FRAMES 1 2\r\n\x1a", 0, 0, 0, {}, false},
      {"Ctrl-Z bytes alone after it", header + "A\r\n\x1a\x1a\x1a", 0, 0, 0, {}, false},
      {"no Ctrl-Z", header + "A\r\nB", 0, 0, 0, {}, false},
      {"a line after it", header + "A\r\n\x1a" + "B\r\n", 4, 3, 0, {}, false},
      {"within a line", header + "A\r\nB\x1a\x1a" + "C", 4, 2, 0, {}, false},
      {"in the header's second line", "STAGE\nH 60\x1a" + std::string("\r\n"), 2, 2, 0, {}, false},
      {"a line without its LF before it", header + "A\r\nB\x1a\n", 4, 1, 0, {}, false},
      {"words like FRAMES beside entries",
       header + "FRAMES 1 2\n\tFRAMES 3 4\nACTOR frames\nx Frames\tFRAMES 1 9 fRaMeS\n",
       0,
       0,
       4,
       {4, 5, 6},
       false},
      {"no word like FRAMES: entries and their numbers",
       header + "FRAMES frames \tFRAMES\n",
       0,
       0,
       0,
       {},
       false},
      {"more lines than are named",
       header + "frames\nframes\n\n\tFRAMES\nframes\nframes\nframes\n",
       0,
       0,
       6,
       {3, 4, 6, 7, 8},
       true},
  };
  for (const auto &c : cases) {
    for (std::size_t step : {std::size_t{1}, kChunkSize}) {
      MemorySource memory{c.input, step};
      std::string out;
      ConvertFindings found;
      ASSERT_EQ(convert(memory_source(memory), string_sink(out), 120, kChunkSize, nullptr, nullptr,
                        &found),
                ConvertStatus::ok)
          << c.name;
      EXPECT_EQ(found.ctrl_z_line, c.ctrl_z_line) << c.name;
      EXPECT_EQ(found.after_ctrl_z, c.after_ctrl_z) << c.name;
      EXPECT_EQ(found.lookalikes, c.lookalikes) << c.name;
      const FirstLines &lines = found.lookalike_lines;
      // Only the first `kept` elements are compared, as the rest name no line.
      EXPECT_EQ(std::vector<std::uint64_t>(lines.lines.begin(), lines.lines.begin() + lines.kept),
                c.lines)
          << c.name;
      EXPECT_EQ(lines.more, c.more) << c.name;
    }
  }
}

TEST(Convert, ReportsReadAndWriteErrors) {
  std::string out;
  EXPECT_EQ(convert(failing_source(), string_sink(out), 2), ConvertStatus::read_error);
  // The header has to be valid, since a bad one ends the run with another status before anything
  // is written.
  MemorySource memory{"STAGE\nH 60\nA\n"};
  EXPECT_EQ(convert(memory_source(memory), failing_sink(), 2), ConvertStatus::write_error);
}

}  // namespace
}  // namespace travolen
