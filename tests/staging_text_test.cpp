// SPDX-License-Identifier: MIT
// The text layer: tokens, the DOS text rules, lines of any length, the
// writers' spacing and their failures, and what the reader hands the
// block writer.
#include "staging/staging_text.h"

#include "body_written.h"
#include "memory_io.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace travolen {
namespace {

using namespace std::string_literals;

// Every line the reader gives for `input`, handed over `step` bytes a read.
std::vector<std::string> lines_of(std::string_view input, std::size_t step = kChunkSize) {
  MemorySource memory{input, step};
  auto reader = std::make_unique<TextReader>();
  reader->source = memory_source(memory);
  std::vector<std::string> lines;
  std::string_view line;
  while (read_line(*reader, line)) lines.emplace_back(line);
  return lines;
}

TEST(NextToken, SplitsOnSpacesOnly) {
  LineCursor cursor{"   A\tB   \"C D\"  "};
  EXPECT_EQ(next_token(cursor), "A\tB");
  EXPECT_EQ(next_token(cursor), "\"C");
  EXPECT_EQ(next_token(cursor), "D\"");
  EXPECT_FALSE(at_line_end(cursor));  // the trailing spaces give one more, empty token
  EXPECT_EQ(next_token(cursor), "");
  EXPECT_TRUE(at_line_end(cursor));
  EXPECT_EQ(next_token(cursor), "");  // and asking again keeps giving empty tokens
}

TEST(NextToken, KeepsNulAndLongTokensWhole) {
  const std::string long_token(100000, 'x');
  const std::string line = "a\0b "s + long_token;
  LineCursor cursor{line};
  EXPECT_EQ(next_token(cursor), "a\0b"s);
  EXPECT_EQ(next_token(cursor), long_token);
  EXPECT_TRUE(at_line_end(cursor));
}

TEST(ReadLine, AppliesTheDosTextRules) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"A\r\nB\r\n", {"A", "B"}},
      {"A\nB\n", {"A", "B"}},
      {"A\rB\r\r\nC", {"AB", "C"}},  // every CR goes; a last line needs no newline
      {"\n\n", {"", ""}},
      {"A\nB\x1a"
       "C\nD\n",
       {"A", "B"}},  // nothing behind a Ctrl-Z is read
      {"\x1a"
       "STAGE\n",
       {}},
      {"A\n\r", {"A"}},
      {"x\0y\n"s, {"x\0y"s}},
  };
  for (const Case &c : cases) {
    for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{3}, kChunkSize}) {
      EXPECT_EQ(lines_of(c.input, step), c.lines) << "step " << step;
    }
  }
}

TEST(ReadLine, TakesLinesLongerThanAChunk) {
  const std::string huge(3 * kChunkSize + 17, 'z');
  const std::vector<std::string> expected = {"a", huge, "b", huge};
  EXPECT_EQ(lines_of("a\n" + huge + "\r\nb\n" + huge), expected);
}

TEST(ReadLine, ReportsAReadError) {
  auto reader = std::make_unique<TextReader>();
  reader->source = failing_source();
  std::string_view line;
  EXPECT_FALSE(read_line(*reader, line));
  EXPECT_TRUE(reader->failed);
}

std::string written(void (*write)(TextWriter &)) {
  std::string out;
  auto writer = std::make_unique<TextWriter>();
  writer->sink = string_sink(out);
  write(*writer);
  EXPECT_TRUE(flush(*writer));
  return out;
}

TEST(Writers, EndEveryTokenWithOneSpace) {
  EXPECT_EQ(written([](TextWriter &w) {
              write_token(w, "A");
              write_token(w, "");
              write_token(w, std::string_view());  // no data at all: still one space
              write_number(w, -32768);
              write_number(w, 0);
              write_number(w, 32767);
              end_line(w);
              end_line(w);
            }),
            "A   -32768 0 32767 \r\n\r\n");
}

TEST(Writers, PassTokensLargerThanTheBuffer) {
  static const std::string big(2 * kChunkSize + 5, 'q');
  EXPECT_EQ(written([](TextWriter &w) {
              write_token(w, "head");
              write_token(w, big);
              end_line(w);
            }),
            "head " + big + " \r\n");
}

TEST(Writers, ReportAFailedWrite) {
  auto writer = std::make_unique<TextWriter>();
  writer->sink = failing_sink();
  write_token(*writer, "STAGE");
  EXPECT_FALSE(flush(*writer));
  EXPECT_TRUE(writer->failed);
}

TEST(ReadLines, AreTheOnlyTextTheBlockWriterTakes) {
  // The block writer reads past the end of its text; a plain view has no
  // room there, so it cannot be passed.
  static_assert(!std::is_constructible_v<ReaderLines, std::string_view>);
  static_assert(!std::is_convertible_v<std::string_view, ReaderLines>);
  EXPECT_TRUE(ReaderLines().text().empty());
}

TEST(ReadLines, HoldsNoMoreThanItsBufferForAWordOfAnyLength) {
  // A line of one word, and an entry with a number, each many buffers long.
  constexpr std::size_t kChunk = std::size_t{64} * 1024;
  const std::string word(40 * kChunk, 'w');
  const std::string entry = "FRAMES 1 " + std::string(40 * kChunk, '7') + "\n";
  for (const std::string &input : {word + "\n", entry}) {
    MemorySource memory{input, kChunk};
    auto reader = std::make_unique<TextReader>();
    reader->source = memory_source(memory);
    reader->chunk = kChunk;
    ReaderLines lines;
    std::string given;
    while (read_lines(*reader, lines, EntryShape{"FRAMES", 2})) given += lines.text();
    EXPECT_LE(reader->capacity, 2 * kChunk);
    if (input == entry) {
      EXPECT_EQ(given.substr(0, 9), "FRAMES 1 ");  // the number comes short
      EXPECT_LT(given.size(), kChunk);
    } else {
      EXPECT_EQ(given, input);  // in pieces, and nothing changed
    }
  }
}

TEST(LineText, ReadsALineOfAnyLengthAPieceAtATime) {
  constexpr std::size_t kChunk = std::size_t{64} * 1024;
  const std::string input = "A" + std::string(40 * kChunk, 'x') + "\r\nB\n";
  MemorySource memory{input, kChunk};
  auto reader = std::make_unique<TextReader>();
  reader->source = memory_source(memory);
  reader->chunk = kChunk;
  std::string first;
  for (std::string_view text = line_text(*reader); !text.empty(); text = line_text(*reader)) {
    first += text;
    consume(*reader, text.size());
  }
  EXPECT_EQ(first, input.substr(0, input.find('\r')));
  skip_line(*reader);
  EXPECT_EQ(line_text(*reader), "B");
  skip_line(*reader);
  EXPECT_EQ(line_text(*reader), "");
  EXPECT_LE(reader->capacity, 2 * kChunk);
}

// The body text as write_lines gives it with `Width`, each entry's numbers
// written one more than read.
template <typename Width>
std::string written_lines(std::string_view input, const EntryShape &entry) {
  return body_written(input, entry, kChunkSize,
                      [&](const ReaderLines &lines, TextWriter &writer, BodyNotes &notes) {
                        write_lines<Width>(writer, lines, entry, notes,
                                           [&](const EntryNumbers &numbers, TextWriter &w) {
                                             for (std::size_t i = 0; i < entry.followers; ++i) {
                                               write_number(w,
                                                            static_cast<frame_t>(numbers[i] + 1));
                                             }
                                           });
                      });
}

TEST(WriteLines, TakesAKeywordOfAnyLengthOnlyWhereItStandsExactly) {
  // A token that differs from the keyword in its first byte alone is no
  // entry, with every width, for a keyword shorter than eight bytes and
  // one longer; each stands where a vector step meets it.
  struct Case {
    std::string_view keyword;
    std::string_view token;
    std::string_view written;
  };
  const Case cases[] = {
      {"FRAMES", "FRAMES 1 2", "FRAMES 2 3 "},
      {"FRAMES", "fRAMES 1 2", "fRAMES 1 2 "},
      {"FRAMES", "\tRAMES 1 2", "\tRAMES 1 2 "},
      {"KEYFRAMES", "KEYFRAMES 1 2", "KEYFRAMES 2 3 "},
      {"KEYFRAMES", "kEYFRAMES 1 2", "kEYFRAMES 1 2 "},
      {"KEYFRAMES", "\tEYFRAMES 1 2", "\tEYFRAMES 1 2 "},
  };
  std::string filler;
  for (int i = 0; i < 4; ++i) filler += std::string(40, 'a') + " ";
  for (const Case &c : cases) {
    const EntryShape entry{c.keyword, 2};
    const std::string input = filler + std::string(c.token) + " " + filler + "z\n";
    const std::string expected = filler + std::string(c.written) + filler + "z \r\n";
    EXPECT_EQ(written_lines<PortableClasses>(input, entry), expected) << c.token;
#if defined(TRAVOLEN_HAVE_SSE2)
    EXPECT_EQ(written_lines<Sse2Classes>(input, entry), expected) << c.token;
#endif
#if defined(TRAVOLEN_HAVE_SSSE3)
    if (text_width_available(TextWidth::ssse3)) {
      EXPECT_EQ(written_lines<Ssse3Classes>(input, entry), expected) << c.token << " (SSSE3)";
    }
#endif
#if defined(TRAVOLEN_HAVE_AVX2)
    if (text_width_available(TextWidth::avx2)) {
      EXPECT_EQ(written_lines<Avx2Classes>(input, entry), expected) << c.token << " (AVX2)";
    }
    if (text_width_available(TextWidth::avx512)) {
      EXPECT_EQ(written_lines<Avx512Classes>(input, entry), expected) << c.token << " (AVX-512)";
    }
#endif
  }
}

}  // namespace
}  // namespace travolen
