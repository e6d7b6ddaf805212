#include "staging/staging_text.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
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

TEST(ParseNumber, ReadsLikeTheDosTool) {
  struct Case {
    std::string text;
    frame_t value;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 0},
      {"12abc", 12},
      {"-5", -5},
      {"+5", 5},
      {"-", 0},
      {"\t7", 7},
      {" \n\v\f\r9", 9},
      {"70000", 4464},
      {"65538", 2},
      {"32767", 32767},
      {"32768", -32768},
      {"-32768", -32768},
      {"-32769", 32767},
      {"4294967297", 1},
      {"99999999999999999999", -1},
      {"+-5", 0},
      {"0x10", 0},
      {"\0"
       "5"s,
       0},
  };
  for (const Case &c : cases) EXPECT_EQ(parse_number(c.text), c.value) << '"' << c.text << '"';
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

long failing_read(void *, char *, std::size_t) {
  return -1;
}

TEST(ReadLine, ReportsAReadError) {
  auto reader = std::make_unique<TextReader>();
  reader->source = Source{failing_read, nullptr};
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

bool failing_write(void *, const char *, std::size_t) {
  return false;
}

TEST(Writers, ReportAFailedWrite) {
  auto writer = std::make_unique<TextWriter>();
  writer->sink = Sink{failing_write, nullptr};
  write_token(*writer, "STAGE");
  EXPECT_FALSE(flush(*writer));
  EXPECT_TRUE(writer->failed);
}

}  // namespace
}  // namespace travolen
