// SPDX-License-Identifier: MIT
// The preview gives, entry for entry, the pairs the conversion writes, and
// marks what may surprise.
#include "run/preview.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "conversion_model.h"
#include "memory_io.h"
#include "staging/keyframe_rescale.h"

namespace travolen {
namespace {

struct Row {
  std::uint64_t line;
  std::string actor;
  EntryChange pair;
  bool reversed, restarts, capped;
};

void keep_row(void *context, const PreviewEntry &entry) {
  static_cast<std::vector<Row> *>(context)->push_back(
      {entry.line,
       std::string(entry.actor),
       {entry.old_start, entry.old_end, entry.new_start, entry.new_end},
       entry.reversed,
       entry.restarts,
       entry.capped});
}

ConvertStatus rows_of(const std::string &input, frame_t total, std::vector<Row> &rows,
                      PreviewSummary &summary, std::size_t step = kChunkSize) {
  MemorySource memory{input, step};
  return preview(memory_source(memory), total, PreviewSink{keep_row, &rows}, summary);
}

TEST(Preview, GivesThePairsTheConversionWrites) {
  // Text that the reader cuts into pieces, read in steps of several sizes.
  const std::string alphabet = "FRAMES     \n\n\r\t0123456789-+xA\x1a";
  std::mt19937 random(22);
  for (int round = 0; round < 400; ++round) {
    std::string input = "STAGE\r\nMAXFRAMES 60\r\n";
    const std::size_t size = random() % (round % 40 == 0 ? 3000000 : 400);
    for (std::size_t i = 0; i < size; ++i) {
      input += random() % 6 == 0 ? std::string("FRAMES ")
                                 : std::string(1, alphabet[random() % alphabet.size()]);
    }
    const auto total = static_cast<frame_t>(2 + random() % 400);
    EntryLog log;
    log.limit = 1 << 20;
    MemorySource memory{input};
    std::string out;
    ASSERT_EQ(convert(memory_source(memory), string_sink(out), total, kChunkSize, &log),
              ConvertStatus::ok);
    for (std::size_t step : {std::size_t{7}, kChunkSize}) {
      std::vector<Row> rows;
      PreviewSummary summary;
      ASSERT_EQ(rows_of(input, total, rows, summary, step), ConvertStatus::ok);
      ASSERT_EQ(rows.size(), log.entries.size()) << "round " << round;
      ASSERT_EQ(summary.entries, rows.size());
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const EntryChange &want = log.entries[i];
        const EntryChange &got = rows[i].pair;
        ASSERT_TRUE(got.old_start == want.old_start && got.old_end == want.old_end &&
                    got.new_start == want.new_start && got.new_end == want.new_end)
            << "round " << round << ", entry " << i;
        ASSERT_EQ(rows[i].reversed, got.new_end < got.new_start);
      }
    }
  }
}

// The pairs the plain model of the rules writes: in each body line of its
// output, the two numbers after each FRAMES (which the output holds only as
// a keyword).
std::vector<std::pair<int, int>> model_pairs(const std::string &input, frame_t total) {
  const auto [status, out] = model_convert(input, total);
  std::vector<std::pair<int, int>> pairs;
  const std::vector<std::string> lines = model_lines(out);
  for (std::size_t i = 2; i < lines.size(); ++i) {
    LineCursor cursor{lines[i]};
    while (!at_line_end(cursor)) {
      if (next_token(cursor) != "FRAMES") continue;
      const int start = parse_number(next_token(cursor));
      pairs.emplace_back(start, parse_number(next_token(cursor)));
    }
  }
  return pairs;
}

TEST(Preview, GivesThePairsOfThePlainModel) {
  const std::string alphabet = "FRAMES     \n\n\t0123456789-+xA";
  std::mt19937 random(1995);
  for (int round = 0; round < 300; ++round) {
    std::string input = "STAGE\r\nMAXFRAMES 48\r\n";
    for (std::size_t i = 0, size = random() % 300; i < size; ++i) {
      input += random() % 5 == 0 ? std::string("FRAMES ")
                                 : std::string(1, alphabet[random() % alphabet.size()]);
    }
    const auto total = static_cast<frame_t>(2 + random() % 300);
    std::vector<Row> rows;
    PreviewSummary summary;
    ASSERT_EQ(rows_of(input, total, rows, summary), ConvertStatus::ok);
    const std::vector<std::pair<int, int>> pairs = model_pairs(input, total);
    ASSERT_EQ(rows.size(), pairs.size()) << "round " << round;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      ASSERT_EQ(rows[i].pair.new_start, pairs[i].first) << "round " << round << ", entry " << i;
      ASSERT_EQ(rows[i].pair.new_end, pairs[i].second) << "round " << round << ", entry " << i;
    }
  }
}

TEST(Preview, TellsWhereEachEntryStandsAndWhatSurprises) {
  // At 40 frames of 60: a chain that runs backwards, one that ends on the
  // total and starts again, an end held to the total, an entry at frame 1
  // that reaches the total (the next chained one restarts too), a repeat.
  const std::string input =
      "STAGE\r\nMAXFRAMES 60\r\nACTOR \"a b\" x\r\n FRAMES 1 30\r\n FRAMES 40 20\r\n"
      "ACTOR\r\n FRAMES 31 60 FRAMES 2 9\r\nACTOR lamp\r\nFRAMES 1 90\r\n FRAMES 7 1\r\n"
      " FRAMES 8 15\r\n";
  std::vector<Row> rows;
  PreviewSummary summary;
  ASSERT_EQ(rows_of(input, 40, rows, summary), ConvertStatus::ok);
  const std::vector<Row> expected = {
      {4, "\"a", {1, 30, 1, 21}, false, false, false},
      {5, "\"a", {40, 20, 22, 14}, true, false, false},
      {7, "", {31, 60, 15, 40}, false, false, true},
      {7, "", {2, 9, 1, 7}, false, true, false},
      {9, "lamp", {1, 90, 1, 40}, false, false, true},
      {10, "lamp", {7, 1, 1, 40}, false, false, false},
      {11, "lamp", {8, 15, 1, 11}, false, true, false},
  };
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row &got = rows[i], &want = expected[i];
    EXPECT_EQ(got.line, want.line) << i;
    EXPECT_EQ(got.actor, want.actor) << i;
    EXPECT_EQ(got.pair.old_start, want.pair.old_start) << i;
    EXPECT_EQ(got.pair.old_end, want.pair.old_end) << i;
    EXPECT_EQ(got.pair.new_start, want.pair.new_start) << i;
    EXPECT_EQ(got.pair.new_end, want.pair.new_end) << i;
    EXPECT_EQ(got.reversed, want.reversed) << i;
    EXPECT_EQ(got.restarts, want.restarts) << i;
    EXPECT_EQ(got.capped, want.capped) << i;
  }
  EXPECT_EQ(summary.entries, 7u);
  EXPECT_EQ(summary.reversed, 1u);
  EXPECT_EQ(summary.restarts, 2u);
  EXPECT_EQ(summary.capped, 2u);
  EXPECT_FALSE(summary.lookalikes);
}

TEST(Preview, TellsWordsThatAreNoEntriesButLookLikeThem) {
  const std::string header = "STAGE\r\nMAXFRAMES 60\r\n";
  const struct {
    std::string body;
    bool lookalikes;
  } cases[] = {
      {"\tFRAMES 1 20\r\n", true},   {"frames 1 20\r\n", true},
      {"x Frames\t1\t20\r\n", true}, {"\t\tfRaMeS\r\n", true},
      {"FRAMESX 1 2\r\n", false},    {"xFRAMES 1 2\r\n", false},
      {"ACTOR a\r\n", false},        {"frames 1 2\r\nFRAMES 1 2\r\n", false},  // one entry
  };
  for (const auto &c : cases) {
    std::vector<Row> rows;
    PreviewSummary summary;
    ASSERT_EQ(rows_of(header + c.body, 120, rows, summary), ConvertStatus::ok);
    EXPECT_EQ(summary.lookalikes, c.lookalikes) << c.body;
  }
  // The header lines are no body.
  std::vector<Row> rows;
  PreviewSummary summary;
  ASSERT_EQ(rows_of("STAGE frames\r\nH 60 \tFRAMES\r\n", 120, rows, summary), ConvertStatus::ok);
  EXPECT_FALSE(summary.lookalikes);
}

TEST(Preview, EndsAsTheConversionEnds) {
  const struct {
    std::string input;
    ConvertStatus status;
  } cases[] = {
      {"STAGEX\r\nH 60\r\nFRAMES 1 2\r\n", ConvertStatus::not_staging},
      {"STAGE\r\nH 0\r\nFRAMES 1 2\r\n", ConvertStatus::zero_total},
      {"", ConvertStatus::not_staging},
  };
  for (const auto &c : cases) {
    std::vector<Row> rows;
    PreviewSummary summary;
    EXPECT_EQ(rows_of(c.input, 120, rows, summary), c.status);
    EXPECT_TRUE(rows.empty());
  }
  PreviewSummary summary;
  EXPECT_EQ(preview(failing_source(), 120, PreviewSink{keep_row, nullptr}, summary),
            ConvertStatus::read_error);
}

}  // namespace
}  // namespace travolen
