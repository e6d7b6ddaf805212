// SPDX-License-Identifier: MIT
// The one number scanner: the same number from the command line, the
// header and an entry.
#include "staging/number_text.h"

#include <gtest/gtest.h>

#include <string>

#include "memory_io.h"
#include "run/convert.h"

namespace travolen {
namespace {

using namespace std::string_literals;

// The end frame the conversion writes for FRAMES 1 `token` at ratio one,
// which leaves every number up to 32767 as it was read: the entry's own
// way of reading numbers.
std::string end_read_in_entry(const std::string &token) {
  const std::string input = "STAGE\nH 32767\nFRAMES 1 " + token + "\n";
  MemorySource memory{input};
  std::string out;
  EXPECT_EQ(convert(memory_source(memory), string_sink(out), 32767), ConvertStatus::ok);
  const std::string head = "STAGE \r\nH 32767 \r\nFRAMES 1 ";
  EXPECT_EQ(out.substr(0, head.size()), head);
  return out.substr(head.size(), out.size() - head.size() - 3);  // less " \r\n"
}

TEST(Numbers, ReadTheSameFromTheCommandLineTheHeaderAndAnEntry) {
  struct Case {
    std::string text;
    frame_t value;
    bool one_token;  // no space or line end in it, so it can stand in an entry
  };
  const Case cases[] = {
      {"", 0, true},
      {"abc", 0, true},
      {"12abc", 12, true},
      {"-5", -5, true},
      {"+5", 5, true},
      {"-", 0, true},
      {"\t7", 7, true},
      {"\v\f\t-9x", -9, true},
      {" \n\v\f\r9", 9, false},
      {"70000", 4464, true},
      {"65538", 2, true},
      {"32767", 32767, true},
      {"32768", -32768, true},
      {"-32768", -32768, true},
      {"-32769", 32767, true},
      {"4294967297", 1, true},
      {"99999999999999999999", -1, true},
      {"+-5", 0, true},
      {"0x10", 0, true},
      {"\0"
       "5"s,
       0, true},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(parse_number(c.text), c.value) << '"' << c.text << '"';
    if (c.one_token) {
      EXPECT_EQ(end_read_in_entry(c.text), std::to_string(c.value)) << '"' << c.text << '"';
    }
  }
}

}  // namespace
}  // namespace travolen
