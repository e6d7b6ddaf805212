// SPDX-License-Identifier: MIT
// The conversion in parts must give what the conversion of the whole stream
// gives, to the byte and in status, wherever the parts are cut and however
// many workers convert them.
#include "run/convert.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "conversion_model.h"
#include "memory_io.h"
#include "staging/byte_classes.h"

namespace travolen {
namespace {

// The same input is converted once as a stream and then in parts, and the two results are compared
// by status, output bytes and findings rendered as text. The stream's result is the reference; the
// tests vary the part size, the worker count, the text and the size that the plan claims. Inputs
// range from hand-written edge cases through seeded random text to files of several chunks. The
// error test calls the conversion in parts directly, since it needs a file or an output that
// fails.
struct Result {
  ConvertStatus status;
  std::string output;
  std::string findings;
};

Result whole(std::string_view input, frame_t new_total) {
  MemorySource memory{input, kChunkSize};
  Result result;
  ConvertFindings found;
  result.status = convert(memory_source(memory), string_sink(result.output), new_total, kChunkSize,
                          nullptr, nullptr, &found);
  result.findings = findings_text(found);
  return result;
}

// The input size is a parameter of its own, not taken from the file, so that a test can claim a
// size that does not match the text.
Result in_parts(MemoryFile &file, frame_t new_total, std::size_t part_size, unsigned workers,
                std::uint64_t input_size) {
  PartPlan plan;
  plan.input_size = input_size;
  plan.part_size = part_size;
  plan.workers = workers;
  MemoryOutput output;
  ConvertFindings found;
  const ConvertStatus status =
      convert_in_parts(memory_file(file), memory_output(output), new_total, plan, nullptr, &found);
  return Result{status, output.text, findings_text(found)};
}

// Holds every cut of `input` into parts of the given sizes, by one and by
// several workers, to the conversion of the whole: its output and what it
// found.
void expect_like_whole(const std::string &input, frame_t new_total, const std::string &what,
                       std::initializer_list<std::size_t> part_sizes = {1, 2, 3, 5, 8, 13, 31, 64,
                                                                        200}) {
  // Converted once, then held against every combination of part size and worker count.
  const Result expected = whole(input, new_total);
  for (std::size_t part_size : part_sizes) {
    for (unsigned workers : {1u, 2u, 5u}) {
      MemoryFile file{input, 7};
      const Result got = in_parts(file, new_total, part_size, workers, input.size());
      ASSERT_EQ(got.status, expected.status)
          << what << ", parts of " << part_size << ", " << workers << " workers";
      // After a failure just the status has to agree; what was written before it is not compared.
      if (expected.status != ConvertStatus::ok) continue;
      ASSERT_EQ(got.output, expected.output)
          << what << ", parts of " << part_size << ", " << workers << " workers";
      ASSERT_EQ(got.findings, expected.findings)
          << what << ", parts of " << part_size << ", " << workers << " workers";
    }
  }
}

TEST(ConvertInParts, GivesWhatTheWholeConversionGives) {
  const std::string header = "STAGE\r\nMAXFRAMES 60\r\n";
  std::string many_repeats = header + "FRAMES 1 30\r\nFRAMES 31 40\r\n";
  for (int i = 0; i < 30; ++i) many_repeats += "FRAMES 7 1\r\n";
  many_repeats += "FRAMES 41 60\r\n";
  // Some literals are split right after \x1a on purpose. A hex escape takes all hex digits that
  // follow, so "\x1a5" or "\x1aF" would be read as one longer escape and not as Ctrl-Z and a
  // character.
  const struct {
    const char *name;
    std::string input;
  } cases[] = {
      {"a chained scene",
       header + "ACTOR a\r\n FRAMES 1 30\r\n FRAMES 31 45\r\n FRAMES 46 60\r\nACTOR b\r\n"
                "  FRAMES 1 20   POSITION 1 2\r\n FRAMES 21 60\r\n"},
      {"repeats and chains at every cut",
       header + "FRAMES 1 30\nFRAMES 5 1\nFRAMES 31 40\nFRAMES 9 1\nFRAMES 2 1\nFRAMES 41 50\n"
                "FRAMES 51 60\nFRAMES 1 60\nFRAMES 3 1\n"},
      {"more repeats in a row than are noted", many_repeats},
      {"several entries to a line",
       header + "FRAMES 1 10 FRAMES 11 20 FRAMES 4 1 FRAMES 21 60\r\nFRAMES FRAMES 3 FRAMES\r\n"},
      {"bare keywords and signs", header + "FRAMES\nFRAMES -5 +7\nFRAMES 2\n FRAMES 1 -3\n"},
      {"a Ctrl-Z in a line", header + "FRAMES 1 30\nFRAMES 31 4\x1a"
                                      "5\nFRAMES 1 2\n"},
      {"a Ctrl-Z after a line", header + "FRAMES 1 30\n\x1a"
                                         "FRAMES 31 45\n"},
      {"Ctrl-Z bytes alone after the first", header + "FRAMES 1 30\n\x1a\x1a\x1a"},
      {"a Ctrl-Z in the header",
       "STAGE\nH 60\x1a"
       "FRAMES 1 2\n"},
      {"text after a Ctrl-Z far on",
       header + std::string(300, '\n') + "A\x1a\x1a" + std::string(200, 'x') + "\x1a"},
      {"words like FRAMES beside entries",
       header + "\tFRAMES 1 2 frames 3 4\r\nFRAMES 1 30 Frames\tx\n\n\t\tfRaMeS FRAMES 2 9\n"
                "x FRAMES\tFRAMES 5 6 FRAMES frames 7\n"},
      {"stray CRs", header + "FRAMES\r 1 30\r\r\nFRA\rMES 31 45\rX\r\n\r"},
      // A part may begin inside a line, at a word after a space where no
      // entry is open: this one is cut everywhere.
      {"one line of entries and words",
       header + "a FRAMES 1 10 b FRA\rMES 11 20  c\r FRAMES FRAMES 4 1 d FRAMES 21 60  e " +
           "FRAMES 61 5 FRAMES\r 1 f   FRAMES 9 \r\n"},
      {"blank, empty and indented lines", header + "\n\n   \n  FRAMES 1 2  \n\t\n"},
      {"no newline at the end", header + "FRAMES 1 30\nFRAMES 31 60"},
      {"no body", header},
      {"a header only, no newline", "STAGE\r\nMAXFRAMES 60"},
      {"a header longer than parts", "STAGE " + std::string(300, 'x') + "\nMAXFRAMES 60 " +
                                         std::string(300, ' ') + "\nFRAMES 1 30\nFRAMES 31 60\n"},
      {"no staging file", "STAGEX\nH 60\nFRAMES 1 2\n"},
      {"a zero total", "STAGE\nH 0\nFRAMES 1 2\n"},
      {"an empty input", ""},
  };
  for (const auto &c : cases) {
    expect_like_whole(c.input, 180, c.name);
    // A failed ASSERT returns from expect_like_whole alone, so the loop has to ask for itself
    // whether to stop.
    if (HasFatalFailure()) return;
  }
}

TEST(ConvertInParts, APieceThatEndsAtAVectorStepGivesNoSpaceOfItsOwnInEveryWidth) {
  // In parts of 32 bytes read whole, the piece before the last cut,
  // "  ALIGN 0.0 0.0 ", fills one 16-byte step, and the byte after it in
  // the reader's buffer is not the text's: a step that looked at it added
  // a space after the last one.
  const std::string input =
      "STAGE\nH 1\nMES 0 0  POS 1 2 3 \xff\xff\xff\xff\xff .0 -400.0 120\xae"
      "0\r\n  ALIGN 0.0 0.0 0";
  const Result expected = whole(input, 30000);
  // The forced width outlives this test's loop, so the width in use is kept here and put back at
  // the end.
  const TextWidth own = text_width();
  for (TextWidth width : kTextWidths) {
    // A width that cannot be forced is skipped, not failed.
    if (!force_text_width(width)) continue;
    // The sizes lie on and just beside multiples of 16, so that pieces end both at a step's edge
    // and next to it.
    for (std::size_t part_size : {16, 31, 32, 33, 48, 64}) {
      MemoryFile file{input, kChunkSize};
      // EXPECT and not ASSERT: a return from here would leave the forced width in place for later
      // tests.
      EXPECT_EQ(in_parts(file, 30000, part_size, 1, input.size()).output, expected.output)
          << "width " << static_cast<int>(width) << ", parts of " << part_size;
    }
  }
  force_text_width(own);
}

TEST(ConvertInParts, AgreesOnRandomText) {
  // The pieces are joined with nothing between them, so they also form words not listed: "1" and
  // "7 " make 17, and "x" before "FRAMES " hides the keyword. FRAMES stands twice to make entries
  // more frequent.
  const std::string words[] = {"FRAMES ", "FRAMES ", "1 ",   "7 ", "1",  "30 ", "-2 ",   " ",
                               "   ",     "\n",      "\r\n", "x",  "\r", "\t",  "frames"};
  // The fixed seed makes a failing round number repeatable.
  std::mt19937 random(2026);
  for (int round = 0; round < 200; ++round) {
    std::string input = "STAGE\r\nMAXFRAMES 60\r\n";
    const std::size_t size = random() % 400;
    for (std::size_t i = 0; i < size; ++i) input += words[random() % std::size(words)];
    // About one round in ten gets a Ctrl-Z, which may land in the header too, as the position is
    // drawn from the whole text.
    if (random() % 10 == 0) {
      const std::size_t at = random() % input.size();
      input = input.substr(0, at) + '\x1a' + input.substr(at);
    }
    // New totals run from 2 to 401, so the old total of 60 is both shrunk and stretched.
    expect_like_whole(input, static_cast<frame_t>(2 + random() % 400),
                      "round " + std::to_string(round), {1, 4, 9, 40});
    if (HasFatalFailure()) return;
  }
}

TEST(ConvertInParts, AgreesOnLargeInputsWithLongLines) {
  // Parts that fill the output buffer many times over, and a line far
  // longer than a part, which its first part writes in pieces.
  std::string input = "STAGE\r\nMAXFRAMES 60\r\n";
  std::mt19937 random(7);
  while (input.size() < 3 * kChunkSize) {
    // About a third of the entries start at 1 and the others at 2 to 51, with ends from 0 to 60,
    // so many ends lie before their starts.
    input += "  FRAMES " + std::to_string(random() % 3 == 0 ? 1 : 2 + random() % 50) + " " +
             std::to_string(random() % 61) + "   POSITION 1.5 -2\r\n";
  }
  // One line of 60000 entries, each at least 11 bytes, is over 660000 bytes long, so even parts of
  // 65536 bytes have several cuts inside it.
  for (int i = 0; i < 60000; ++i) input += "FRAMES 9 " + std::to_string(i % 59) + " ";
  input += "\r\n";
  for (int i = 0; i < 9000; ++i) input += " FRAMES 8 1 \r\n";
  expect_like_whole(input, 33, "large", {4096, 65536});
}

TEST(ConvertInParts, AnInputThatChangedSizeIsReadToItsEnd) {
  const std::string input = "STAGE\nH 60\nFRAMES 1 30\nFRAMES 31 40\nFRAMES 41 60\n";
  const Result expected = whole(input, 180);
  // The text is 49 bytes long. A claim of 0 leaves nothing to plan for, 20 falls between the two
  // numbers of the first entry, and 500 lies far past the end; the output must be the same for all
  // three.
  for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{20}, std::uint64_t{500}}) {
    MemoryFile file{input, 5};
    const Result got = in_parts(file, 180, 8, 3, size);
    EXPECT_EQ(got.status, ConvertStatus::ok) << size;
    EXPECT_EQ(got.output, expected.output) << size;
  }
}

TEST(ConvertInParts, ReportsReadAndWriteErrors) {
  std::string input = "STAGE\nH 60\n";
  for (int i = 0; i < 200; ++i) input += "FRAMES 1 30 \n";
  // With parts of 64 bytes, offset 3 is in the first part, 100 in the second, and the last byte in
  // the final one, so the error must come through from early and late parts alike.
  for (std::size_t failing_at : {std::size_t{3}, std::size_t{100}, input.size() - 1}) {
    for (unsigned workers : {1u, 4u}) {
      MemoryFile file{input, 64, failing_at};
      MemoryOutput out;
      // Filled by position: input size, part size, workers.
      PartPlan plan{input.size(), 64, workers};
      EXPECT_EQ(convert_in_parts(memory_file(file), memory_output(out), 180, plan),
                ConvertStatus::read_error)
          << failing_at << ", " << workers << " workers";
    }
  }
  // Here the file reads well and the output fails, and the status must name the write, with one
  // worker or four.
  for (unsigned workers : {1u, 4u}) {
    MemoryFile file{input};
    MemoryOutput failing;
    failing.failing = true;
    PartPlan plan{input.size(), 64, workers};
    EXPECT_EQ(convert_in_parts(memory_file(file), memory_output(failing), 180, plan),
              ConvertStatus::write_error)
        << workers << " workers";
  }
}

}  // namespace
}  // namespace travolen
