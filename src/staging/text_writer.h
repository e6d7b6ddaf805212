// SPDX-License-Identifier: MIT
// Writing staging text: tokens and numbers, each followed by one space,
// and CR LF line ends, through a buffer, to a sink.
#ifndef TRAVOLEN_TEXT_WRITER_H
#define TRAVOLEN_TEXT_WRITER_H

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "reader_lines.h"
#include "text_basics.h"

namespace travolen {

// Room the block writer makes in the output buffer before each block. A
// block of kBlockSize bytes grows to at most three times that (every byte
// a LF, each written as a space and CR LF), a copy may run a step past its
// end, and an entry adds its keyword's space and its numbers, each stored
// as a whole word (see NumberWord).
inline constexpr std::size_t kOutputMargin = 1024;
// The most a number takes written: a sign, five digits and a space.
inline constexpr std::size_t kNumberStore = 7;
static_assert(kOutputMargin >=
                  3 * kBlockSize + kCopyStep + 1 + kMaxFollowers * sizeof(std::uint64_t),
              "a block or an entry may overrun the output margin");
// The smallest window of the output buffer: room for many blocks.
inline constexpr std::size_t kSmallestWindow = 16 * kOutputMargin;

// The output side: buffered, and silent after the first failed write.
struct TextWriter {
  Sink sink;
  std::array<char, kChunkSize> buffer;
  // How much of the buffer fills before it goes to the sink, at least
  // kSmallestWindow: a small file's run fills less of it, and so touches
  // fewer pages.
  std::size_t window = kChunkSize;
  std::size_t used = 0;
  bool failed = false;
};

// Writes `text` and one space.
void write_token(TextWriter &writer, std::string_view text);

// Writes `text` alone: a piece of a token that comes in pieces.
void write_text(TextWriter &writer, std::string_view text);

// Writes `value` in decimal and one space.
void write_number(TextWriter &writer, frame_t value);

namespace text_writer_detail {

inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline void put_pair(char *out, unsigned pair) {
  std::memcpy(out, kDigitPairs + std::size_t{2} * pair, 2);
}

}  // namespace text_writer_detail

// Writes `value` in decimal and one space at `out`, which has room for
// kNumberStore bytes; returns how many it wrote.
inline std::size_t format_number(char *out, frame_t value) {
  using text_writer_detail::put_pair;
  char *p = out;
  unsigned m = static_cast<unsigned>(value < 0 ? -static_cast<int>(value) : value);
  if (value < 0) *p++ = '-';
  if (m < 10) {
    *p++ = static_cast<char>('0' + m);
  } else if (m < 100) {
    put_pair(p, m);
    p += 2;
  } else if (m < 1000) {
    *p = static_cast<char>('0' + m / 100);
    put_pair(p + 1, m % 100);
    p += 3;
  } else if (m < 10000) {
    put_pair(p, m / 100);
    put_pair(p + 2, m % 100);
    p += 4;
  } else {
    *p = static_cast<char>('0' + m / 10000);
    put_pair(p + 1, m / 100 % 100);
    put_pair(p + 3, m % 100);
    p += 5;
  }
  *p++ = ' ';
  return static_cast<std::size_t>(p - out);
}

// A number as format_number writes it, in the first bytes of a word, and
// its length in the last: written with one store of the whole word.
// No default value: the table of kept ends holds thousands of them, and
// leaves each untouched (its memory never paged in) until it is set.
struct NumberWord {
  std::uint64_t bytes;
};
static_assert(kNumberStore < sizeof(std::uint64_t));

inline NumberWord number_word(frame_t value) {
  char text[sizeof(std::uint64_t)] = {};
  text[sizeof text - 1] = static_cast<char>(format_number(text, value));
  NumberWord word;
  std::memcpy(&word.bytes, text, sizeof text);
  return word;
}

// Writes `word`'s number at `out`, which has room for the whole word;
// returns the number's length.
inline std::size_t put_number_word(char *out, NumberWord word) {
  std::memcpy(out, &word.bytes, sizeof word.bytes);
  return static_cast<std::size_t>(std::endian::native == std::endian::little ? word.bytes >> 56
                                                                             : word.bytes & 0xff);
}

// Writes the line end, CR LF.
void end_line(TextWriter &writer);

// Hands everything buffered to the sink. False if any write failed.
bool flush(TextWriter &writer);

// Makes sure kOutputMargin bytes are free at `used`. After a failed write
// the buffer is reused and its bytes dropped: the run fails anyway.
inline void keep_margin(TextWriter &writer) {
  if (writer.window - writer.used < kOutputMargin && !flush(writer)) writer.used = 0;
}

}  // namespace travolen

#endif
