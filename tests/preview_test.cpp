// SPDX-License-Identifier: MIT
// The preview gives, entry for entry, the pairs the conversion writes, and
// marks what may surprise.
#include "run/preview.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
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
  bool reversed, restarts, capped, late = false, early = false, lookalike = false;
  bool past_total = false;
};

void keep_row(void *context, const PreviewEntry &entry) {
  static_cast<std::vector<Row> *>(context)->push_back(
      {entry.line,
       std::string(entry.actor),
       {entry.old_start, entry.old_end, entry.new_start, entry.new_end},
       entry.reversed,
       entry.restarts,
       entry.capped,
       entry.late,
       entry.early,
       entry.lookalike,
       entry.past_total});
}

// The entries as rows, and with `words` the words like FRAMES too, among
// them in order.
ConvertStatus rows_of(const std::string &input, frame_t total, std::vector<Row> &rows,
                      PreviewSummary &summary, std::size_t step = kChunkSize, bool words = false) {
  MemorySource memory{input, step};
  return preview(memory_source(memory), total,
                 PreviewSink{keep_row, &rows, words ? keep_row : nullptr}, summary);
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
  // The ratio is held a little above two thirds, so ends that two thirds
  // would take to a whole frame land one later.
  const std::string input =
      "STAGE\r\nMAXFRAMES 60\r\nACTOR \"a b\" x\r\n FRAMES 1 30\r\n FRAMES 40 20\r\n"
      "ACTOR\r\n FRAMES 31 60 FRAMES 2 9\r\nACTOR lamp\r\nFRAMES 1 90\r\n FRAMES 7 1\r\n"
      " FRAMES 8 15\r\n";
  std::vector<Row> rows;
  PreviewSummary summary;
  ASSERT_EQ(rows_of(input, 40, rows, summary), ConvertStatus::ok);
  const std::vector<Row> expected = {
      {4, "\"a b\"", {1, 30, 1, 21}, false, false, false, true},
      {5, "\"a b\"", {40, 20, 22, 14}, true, false, false},
      {7, "", {31, 60, 15, 40}, false, false, false},  // 60 is the old total: no end past it
      {7, "", {2, 9, 1, 7}, false, true, false, true},
      {9, "lamp", {1, 90, 1, 40}, false, false, true},
      {10, "lamp", {7, 1, 1, 40}, false, false, false},
      {11, "lamp", {8, 15, 1, 11}, false, true, false, true},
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
    EXPECT_EQ(got.late, want.late) << i;
    EXPECT_EQ(got.early, want.early) << i;
  }
  EXPECT_EQ(summary.entries, 7u);
  EXPECT_EQ(summary.reversed, 1u);
  EXPECT_EQ(summary.restarts, 2u);
  EXPECT_EQ(summary.capped, 1u);
  EXPECT_EQ(summary.late, 3u);
  EXPECT_EQ(summary.early, 0u);
  EXPECT_EQ(summary.lookalikes, 0u);
  EXPECT_EQ(summary.old_total, 60);
  EXPECT_EQ(summary.new_total, 40);
  EXPECT_EQ(static_cast<double>(summary.ratio), 0.666666686534881591796875);
}

// The smallest whole number no less than a / b, for b > 0.
std::int64_t ceiling(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if (q * b < a) ++q;
  return q;
}

TEST(Preview, MarksAgreeWithExactArithmetic) {
  // Random scenes and totals, negative old totals and ends among them; the
  // marks against the ratio new / old as a fraction of 64-bit integers.
  std::mt19937 random(300);
  std::uint64_t late = 0, early = 0, capped = 0;
  for (int round = 0; round < 3000; ++round) {
    const auto old_total = static_cast<frame_t>(
        round % 7 == 0 ? -static_cast<int>(1 + random() % 500) : 1 + random() % 32767);
    const auto new_total = static_cast<frame_t>(2 + random() % 32766);
    std::string input = "STAGE\r\nMAXFRAMES " + std::to_string(old_total) + "\r\n";
    for (int i = 0; i < 20; ++i) {
      const int end = random() % 8 == 0
                          ? static_cast<int>(random() % 65536) - 32768
                          : static_cast<int>(random() % (2 * std::abs(old_total) + 2));
      input += "FRAMES " + std::to_string(random() % 3 == 0 ? 1 : 2) + " " + std::to_string(end) +
               "\r\n";
    }
    std::vector<Row> rows;
    PreviewSummary summary;
    ASSERT_EQ(rows_of(input, new_total, rows, summary), ConvertStatus::ok);
    for (const Row &row : rows) {
      if (row.pair.old_start != 1 && row.pair.old_end == 1) {  // a repeat: no end of its own
        ASSERT_FALSE(row.capped || row.late || row.early);
        continue;
      }
      std::int64_t numerator = std::int64_t{row.pair.old_end} * new_total;
      std::int64_t denominator = old_total;
      if (denominator < 0) numerator = -numerator, denominator = -denominator;
      const std::int64_t exact = std::max<std::int64_t>(
          std::min<std::int64_t>(ceiling(numerator, denominator), new_total), -32768);
      const std::string what = std::to_string(row.pair.old_end) + " at " +
                               std::to_string(old_total) + " -> " + std::to_string(new_total);
      ASSERT_EQ(row.capped, numerator > std::int64_t{new_total} * denominator) << what;
      ASSERT_EQ(row.late, row.pair.new_end > exact) << what;
      ASSERT_EQ(row.early, row.pair.new_end < exact) << what;
      late += row.late ? 1 : 0;
      early += row.early ? 1 : 0;
      capped += row.capped ? 1 : 0;
    }
  }
  // Each mark was met, so that each was held to the model.
  EXPECT_GT(late, 0u);
  EXPECT_GT(early, 0u);
  EXPECT_GT(capped, 0u);
}

TEST(Preview, ShowsAQuotedActorWhole) {
  const std::string header = "STAGE\r\nMAXFRAMES 60\r\n";
  const struct {
    std::string actor_line;
    std::string actor;
  } cases[] = {
      {"ACTOR \"Main Camera\"", "\"Main Camera\""},
      {"ACTOR  \"a   b c\" x", "\"a b c\""},  // written as the conversion writes it
      {"ACTOR \"\" x", "\"\""},
      {"ACTOR plain words", "plain"},
      {"ACTOR \"open", "\"open"},             // a line ends the name
      {"ACTOR \"open FRAMES 3 4", "\"open"},  // and so does an entry
      {"ACTOR \"x\"y z\"", "\"x\"y z\""},
  };
  for (const auto &c : cases) {
    std::vector<Row> rows;
    PreviewSummary summary;
    ASSERT_EQ(rows_of(header + c.actor_line + "\r\nFRAMES 1 2\r\n", 120, rows, summary),
              ConvertStatus::ok);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().actor, c.actor) << c.actor_line;
  }
}

TEST(Preview, TellsWordsThatAreNoEntriesButLookLikeThem) {
  const std::string header = "STAGE\r\nMAXFRAMES 60\r\n";
  const struct {
    std::string body;
    std::uint64_t lookalikes;
  } cases[] = {
      {"\tFRAMES 1 20\r\n", 1},   {"frames 1 20\r\n", 1},
      {"x Frames\t1\t20\r\n", 1}, {"\t\tfRaMeS\r\n", 1},
      {"FRAMESX 1 2\r\n", 0},     {"xFRAMES 1 2\r\n", 0},
      {"ACTOR a\r\n", 0},         {"frames 1 2\r\nFRAMES 1 2\r\n", 1},  // beside an entry
      {"FRAMES frames 2\r\n", 0},  // an entry's number is no word of its own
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
  EXPECT_EQ(summary.lookalikes, 0u);
}

TEST(Preview, GivesTheWordsLikeFramesAsRowsWhereTheConversionFindsThem) {
  // Rows of their own among the entries, their numbers as they stay, on
  // the lines the conversion names.
  const std::string input =
      "STAGE\r\nMAXFRAMES 60\r\nACTOR cam\r\n\tFRAMES 1 20\r\nFRAMES 1 30 frames 7\r\n"
      "\r\nFrames\tx 5 6\r\n";
  std::vector<Row> rows;
  PreviewSummary summary;
  ASSERT_EQ(rows_of(input, 120, rows, summary, kChunkSize, true), ConvertStatus::ok);
  const std::vector<Row> expected = {
      {4, "cam", {1, 20, 1, 20}, false, false, false, false, false, true},
      {5, "cam", {1, 30, 1, 60}, false, false, false},
      {5, "cam", {7, 0, 7, 0}, false, false, false, false, false, true},
      {7, "cam", {5, 6, 5, 6}, false, false, false, false, false, true},
  };
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].line, expected[i].line) << i;
    EXPECT_EQ(rows[i].lookalike, expected[i].lookalike) << i;
    EXPECT_EQ(rows[i].pair.old_start, expected[i].pair.old_start) << i;
    EXPECT_EQ(rows[i].pair.old_end, expected[i].pair.old_end) << i;
    EXPECT_EQ(rows[i].pair.new_start, expected[i].pair.new_start) << i;
    EXPECT_EQ(rows[i].pair.new_end, expected[i].pair.new_end) << i;
  }
  EXPECT_EQ(summary.lookalikes, 3u);
  // The same words, and lines, as the conversion finds, on random text.
  const std::string words[] = {"FRAMES ", "frames ", "\tFRAMES ", "Frames\t", "1 ",
                               " ",       "\n",      "\r\n",      "ACTOR ",   "x"};
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    std::string text = "STAGE\r\nMAXFRAMES 60\r\n";
    for (int i = 0, size = static_cast<int>(random() % 80); i < size; ++i) {
      text += words[random() % std::size(words)];
    }
    MemorySource memory{text};
    std::string out;
    ConvertFindings found;
    ASSERT_EQ(
        convert(memory_source(memory), string_sink(out), 120, kChunkSize, nullptr, nullptr, &found),
        ConvertStatus::ok);
    std::vector<Row> all;
    ASSERT_EQ(rows_of(text, 120, all, summary, kChunkSize, true), ConvertStatus::ok);
    FirstLines lines;
    std::uint64_t count = 0;
    for (const Row &row : all) {
      if (!row.lookalike) continue;
      ++count;
      add_line(lines, row.line);
    }
    ASSERT_EQ(count, found.lookalikes) << text;
    ASSERT_EQ(summary.lookalikes, found.lookalikes) << text;
    ASSERT_EQ(lines.kept, found.lookalike_lines.kept) << text;
    ASSERT_EQ(lines.lines, found.lookalike_lines.lines) << text;
    ASSERT_EQ(lines.more, found.lookalike_lines.more) << text;
  }
}

// Where each entry stands and whose it is, the plain way: the input
// split into lines and words, each word taken in turn. The word after
// ACTOR names the actor; a name that opens a double quote takes the words
// up to the one that closes it, within its line, or to an entry. The two
// words after an entry are its numbers.
struct PlainRow {
  std::uint64_t line;
  std::string actor;
  bool lookalike;
};

std::vector<PlainRow> plain_rows(const std::string &input) {
  std::vector<PlainRow> rows;
  std::string actor;
  std::uint64_t line = 1;
  std::size_t at = 0;
  while (at < input.size()) {
    std::size_t end = input.find('\n', at);
    if (end == std::string::npos) end = input.size();
    std::string text = input.substr(at, end - at);
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    std::vector<std::string> words;
    for (std::size_t w = 0; w < text.size();) {
      const std::size_t next = std::min(text.find(' ', w), text.size());
      if (next > w) words.push_back(text.substr(w, next - w));
      w = next + 1;
    }
    bool actor_next = false, quoted = false;
    for (std::size_t w = 0; line > 2 && w < words.size(); ++w) {
      const std::string &word = words[w];
      const bool entry = word == "FRAMES";
      if (actor_next) {
        actor = word;
        quoted = word[0] == '"' && (word.size() == 1 || word.back() != '"');
        actor_next = false;
      } else if (quoted && !entry) {
        actor += " " + word;
        quoted = word.back() != '"';
      } else if (word == "ACTOR") {
        actor.clear();
        actor_next = true;
      }
      std::string upper = word.substr(std::min(word.find_first_not_of('\t'), word.size()));
      for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (entry) {
        quoted = false;
        rows.push_back({line, actor, false});
        w += 2;  // its numbers, whatever they are
      } else if (upper == "FRAMES") {
        rows.push_back({line, actor, true});
      }
    }
    ++line;
    at = end + 1;
  }
  return rows;
}

TEST(Preview, TellsTheLinesAndActorsOfAPlainReading) {
  // Words the walk looks at, words that only begin like them, and others.
  const char *const words[] = {"ACTOR",    "ACTORS", "xACTOR", "\"a",      "b\"",     "\"c\"",
                               "\"",       "FRAMES", "frames", "\tFRAMES", "FRAMESx", "Frames",
                               "FOO",      "A",      "ALIGN",  "1",        "20",      "\t",
                               "POSITION", "xF",     "f",      "\"d"};
  std::mt19937 random(64);
  for (int round = 0; round < 300; ++round) {
    std::string input = "STAGE\r\nMAXFRAMES 60\r\n";
    for (std::size_t i = 0, size = random() % 400; i < size; ++i) {
      const unsigned pick = random() % 30;
      if (pick < std::size(words)) {
        input += words[pick];
        input += random() % 4 == 0 ? "  " : " ";
      } else {
        input += pick % 2 == 0 ? "\r\n" : "\n";
      }
    }
    const std::vector<PlainRow> want = plain_rows(input);
    for (std::size_t step : {std::size_t{1}, std::size_t{13}, kChunkSize}) {
      std::vector<Row> rows;
      PreviewSummary summary;
      ASSERT_EQ(rows_of(input, 120, rows, summary, step, true), ConvertStatus::ok);
      ASSERT_EQ(rows.size(), want.size()) << "round " << round;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].line, want[i].line) << "round " << round << ", row " << i;
        ASSERT_EQ(rows[i].actor, want[i].actor) << "round " << round << ", row " << i;
        ASSERT_EQ(rows[i].lookalike, want[i].lookalike) << "round " << round << ", row " << i;
      }
    }
  }
}

// The preview in parts, as the table takes a large file: the input cut
// at `cuts` (line starts, the first past the header), each part walked on
// its own, then taken in order until one fails or meets the Ctrl-Z.
ConvertStatus rows_in_parts(const std::string &input, frame_t total,
                            const std::vector<std::size_t> &cuts, std::vector<Row> &rows,
                            PreviewSummary &summary) {
  std::vector<PreviewPart> parts(cuts.size() + 1);
  PartWalker walker;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t begin = i == 0 ? 0 : cuts[i - 1];
    const std::size_t end = i == cuts.size() ? input.size() : cuts[i];
    MemorySource memory{std::string_view(input).substr(begin, end - begin), 5};
    walk_part(walker, memory_source(memory), begin, total, parts[i]);
  }
  summary = PreviewSummary{};
  PartsChain chain;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].status != ConvertStatus::ok) return parts[i].status;
    if (i == 0) start_parts(chain, parts[0]);
    // As the table takes them: the chain passed on in order, and the rows
    // made from the chain the part began with, which they leave the same.
    PartsChain rows_chain = chain;
    pass_part(chain, parts[i]);
    PreviewSummary counts;
    take_part(rows_chain, parts[i], PreviewSink{keep_row, &rows, keep_row}, &counts);
    add_counts(summary, counts);
    const Chain &passed = chain.rescaler.chain, &taken = rows_chain.rescaler.chain;
    EXPECT_TRUE(passed.prev_end == taken.prev_end && passed.out_start == taken.out_start &&
                passed.out_end == taken.out_end &&
                chain.reset_by_total == rows_chain.reset_by_total &&
                chain.line == rows_chain.line && chain.actor == rows_chain.actor)
        << "part " << i;
    if (parts[i].met_ctrl_z) {
      summary.ctrl_z_line = chain.line - (parts[i].gave_newline ? 1 : 0);
      break;
    }
  }
  return ConvertStatus::ok;
}

TEST(Preview, InPartsGivesTheRowsOfTheWhole) {
  const char *const words[] = {"ACTOR", "\"a", "b\"", "x", "FRAMES", "frames", "\tFRAMES",
                               "1",     "20",  "45",  "7", "\x1a",   "A",      "\"c\""};
  std::mt19937 random(4096);
  for (int round = 0; round < 300; ++round) {
    std::string input = "STAGE\r\nMAXFRAMES 60\r\n";
    const std::size_t header = input.size();
    for (std::size_t i = 0, size = random() % 300; i < size; ++i) {
      const unsigned pick = random() % 20;
      if (pick < std::size(words) && (pick != 11 || random() % 60 == 0)) {
        input += words[pick];
        input += ' ';
      } else {
        input += "\r\n";
      }
    }
    if (random() % 2 == 0) input += "FRAMES 1 2";  // a last line with no LF
    std::vector<std::size_t> cuts;
    for (std::size_t at = header; at < input.size(); ++at) {
      if (input[at - 1] == '\n' && random() % 3 == 0) cuts.push_back(at);
    }
    std::vector<Row> whole, in_parts;
    PreviewSummary whole_summary, parts_summary;
    MemorySource memory{input};
    ASSERT_EQ(
        preview(memory_source(memory), 24, PreviewSink{keep_row, &whole, keep_row}, whole_summary),
        ConvertStatus::ok);
    ASSERT_EQ(rows_in_parts(input, 24, cuts, in_parts, parts_summary), ConvertStatus::ok);
    ASSERT_EQ(in_parts.size(), whole.size()) << "round " << round;
    for (std::size_t i = 0; i < whole.size(); ++i) {
      const Row &a = in_parts[i], &b = whole[i];
      ASSERT_TRUE(a.line == b.line && a.actor == b.actor && a.pair.old_start == b.pair.old_start &&
                  a.pair.old_end == b.pair.old_end && a.pair.new_start == b.pair.new_start &&
                  a.pair.new_end == b.pair.new_end && a.reversed == b.reversed &&
                  a.restarts == b.restarts && a.capped == b.capped && a.late == b.late &&
                  a.early == b.early && a.lookalike == b.lookalike && a.past_total == b.past_total)
          << "round " << round << ", row " << i << ": line " << a.line << " " << b.line << ", "
          << a.actor << " / " << b.actor << ", " << a.pair.new_start << " " << b.pair.new_start;
    }
    const PreviewSummary &a = parts_summary, &b = whole_summary;
    ASSERT_TRUE(a.entries == b.entries && a.reversed == b.reversed && a.restarts == b.restarts &&
                a.capped == b.capped && a.late == b.late && a.early == b.early &&
                a.past_total == b.past_total && a.lookalikes == b.lookalikes &&
                a.lookalike_lines.kept == b.lookalike_lines.kept &&
                a.lookalike_lines.more == b.lookalike_lines.more &&
                a.lookalike_lines.lines == b.lookalike_lines.lines)
        << "round " << round;
    if (b.ctrl_z_line != 0) {
      ASSERT_EQ(a.ctrl_z_line, b.ctrl_z_line) << "round " << round;
    }
  }
  // A line long enough to come in pieces, which may be cut between a word
  // like FRAMES and its numbers: every row still gives both, whole or in
  // parts, and a number that goes on past the cut is read whole.
  std::string input = "STAGE\r\nMAXFRAMES 60\r\n";
  const std::size_t header = input.size();
  for (int i = 0; input.size() < 3 * kChunkSize; ++i) {
    input += i % 2 == 0 ? "frames 5 6 " : "frames 0005 000000006 ";
  }
  input += "\r\n";
  std::vector<Row> whole, in_parts;
  PreviewSummary whole_summary, parts_summary;
  ASSERT_EQ(rows_of(input, 24, whole, whole_summary, 4093, true), ConvertStatus::ok);
  ASSERT_EQ(rows_in_parts(input, 24, {header}, in_parts, parts_summary), ConvertStatus::ok);
  ASSERT_EQ(whole.size(), whole_summary.lookalikes);
  ASSERT_EQ(in_parts.size(), whole.size());
  for (const std::vector<Row> *rows : {&whole, &in_parts}) {
    for (const Row &row : *rows) {
      ASSERT_TRUE(row.pair.old_start == 5 && row.pair.old_end == 6 && row.pair.new_start == 5 &&
                  row.pair.new_end == 6);
    }
  }
  // A header that is not a staging file's, or of no frames, ends it as it
  // ends the whole.
  for (const std::string input : {"STAGEX\r\nH 60\r\nFRAMES 1 2\r\n", "STAGE\r\nH 0\r\n"}) {
    std::vector<Row> rows;
    PreviewSummary summary;
    MemorySource memory{input};
    EXPECT_EQ(rows_in_parts(input, 24, {}, rows, summary),
              preview(memory_source(memory), 24, PreviewSink{keep_row, &rows}, summary));
  }
}

TEST(Preview, MarksTheEntriesPastTheOldTotal) {
  // A start or an end past the 60 frames the header states, whichever way
  // the entry is read (chained, at 1, a repeat), and the totals themselves.
  const std::string input =
      "STAGE\r\nMAXFRAMES 60\r\nFRAMES 1 60\r\nFRAMES 1 61\r\nFRAMES 61 1\r\nFRAMES 70 60\r\n"
      "FRAMES 60 60\r\n\tFRAMES 1 99\r\n";
  const bool past[] = {false, true, true, true, false, false};
  std::vector<Row> rows;
  PreviewSummary summary;
  ASSERT_EQ(rows_of(input, 24, rows, summary, kChunkSize, true), ConvertStatus::ok);
  ASSERT_EQ(rows.size(), std::size(past));
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].past_total, past[i]) << i;
  EXPECT_EQ(summary.past_total, 3u);
}

TEST(Preview, FindsTextAfterACtrlZAsTheConversionDoes) {
  // Text after the Ctrl-Z, on a line of its own or of the last entry's,
  // with a last line that has no LF, only Ctrl-Z bytes after it, and a
  // large file, read in steps that cut it anywhere.
  const std::string large = "STAGE\r\nH 60\r\n" + std::string(3000, 'x') + "\r\nFRAMES 1 30\r\n";
  const struct {
    std::string input;
    std::uint64_t line;  // of the Ctrl-Z, where text follows it
  } cases[] = {
      {"STAGE\r\nH 60\r\nFRAMES 1 30\r\n\x1a"
       "FRAMES 31 60\r\n",
       4},
      {"STAGE\r\nH 60\r\nFRAMES 1 30\x1a\x1a"
       "a",
       3},
      {"STAGE\r\nH 60\r\nFRAMES 1 30\r\n\x1a\x1a", 0},
      {"STAGE\r\nH 60\r\n\x1a"
       "FRAMES 1 30\r\n",
       3},
      {"STAGE\r\nH 60\r\nFRAMES 1 30\r\n", 0},
      {large + "\x1a" + std::string(5000, 'y'), 5},
  };
  for (const auto &[input, line] : cases) {
    MemorySource memory{input};
    std::string out;
    ConvertFindings found;
    ASSERT_EQ(
        convert(memory_source(memory), string_sink(out), 120, kChunkSize, nullptr, nullptr, &found),
        ConvertStatus::ok);
    ASSERT_EQ(found.ctrl_z_line, line) << input.substr(0, 40);
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, kChunkSize}) {
      std::vector<Row> rows;
      PreviewSummary summary;
      ASSERT_EQ(rows_of(input, 120, rows, summary, step), ConvertStatus::ok);
      EXPECT_EQ(summary.ctrl_z_line, found.ctrl_z_line) << input.substr(0, 40) << ", step " << step;
      EXPECT_EQ(summary.after_ctrl_z, found.after_ctrl_z)
          << input.substr(0, 40) << ", step " << step;
    }
  }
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
