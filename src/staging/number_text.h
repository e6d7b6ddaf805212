// SPDX-License-Identifier: MIT
// Reading frame numbers from text. One scanner serves the command line,
// the header and the entries of the body, so the rules are written once.
#ifndef TRAVOLEN_NUMBER_TEXT_H
#define TRAVOLEN_NUMBER_TEXT_H

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text_basics.h"

namespace travolen {

// The white space a number may start with: tab to CR, and the space.
inline bool is_number_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Reads the number at the start of [p, end): white space, an optional
// sign, then digits up to the first byte that is not one. No digits read
// as 0. The value wraps in 32 bits and its low 16 bits, two's complement,
// are the number: 70000 reads as 4464. Files converted so far depend on
// exactly this reading. Never fails.
// Adds the decimal digits at the start of [p, end) to `value`, wrapping in
// 32 bits; returns where they end.
inline const char *scan_digits(const char *p, const char *end, std::uint32_t &value) {
  for (; p < end; ++p) {
    const unsigned digit = static_cast<unsigned char>(*p) - unsigned{'0'};
    if (digit > 9) break;
    value = value * 10u + digit;
  }
  return p;
}

// The number a wrapped 32-bit value stands for: its low 16 bits.
inline frame_t low_16_bits(std::uint32_t value) {
  return static_cast<frame_t>(static_cast<std::uint16_t>(value));
}

// The value of `count` (1 to 8) decimal digits at `p`, eight at a time:
// the digits are moved to the top of a word, below them zeros, and pairs,
// then fours, then the eight are joined by multiplying.
inline std::uint32_t eight_digits_value(const char *p, unsigned count) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  // No byte below the digits borrows: each is a digit, at least '0'.
  word -= 0x3030303030303030u;
  word <<= 8 * (8 - count);
  word = word * 10 + (word >> 8);
  word = (((word & 0x000000ff000000ffu) * (100 + (1000000ull << 32))) +
          (((word >> 16) & 0x000000ff000000ffu) * (1 + (10000ull << 32)))) >>
         32;
  return static_cast<std::uint32_t>(word);
}

#if defined(__SSE2__)
// Reads the two numbers of an entry at `p` (just past its keyword) in the
// plain form nearly every entry has: one space, digits, one space, digits,
// then a space or a line end, at most 8 digits each, within 16 bytes. Sets
// `first`, `second` and `end` (where the second token ends) as the scalar
// reading would; false, and nothing set, for any other form. Reads 16 bytes.
inline bool read_plain_pair_sse2(const char *p, std::uint32_t &first, std::uint32_t &second,
                                 const char *&end) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8('0' - 1)),
                                      _mm_cmplt_epi8(bytes, _mm_set1_epi8('9' + 1)));
  const __m128i space = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(' '));
  const __m128i line_end = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\r')),
                                        _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n')));
  const auto digits = static_cast<unsigned>(_mm_movemask_epi8(digit));
  const auto spaces = static_cast<unsigned>(_mm_movemask_epi8(space));
  const unsigned ends = spaces | static_cast<unsigned>(_mm_movemask_epi8(line_end));
  // Bits past the 16 are clear, so every count stops within them.
  const auto first_count = static_cast<unsigned>(std::countr_one(digits >> 1));
  const unsigned second_at = first_count + 2;
  const auto second_count = static_cast<unsigned>(std::countr_one(digits >> second_at));
  const unsigned after = second_at + second_count;
  const bool plain = (spaces & 1) != 0 && first_count - 1 < 8 &&
                     (spaces >> (first_count + 1) & 1) != 0 && second_count - 1 < 8 && after < 16 &&
                     (ends >> after & 1) != 0;
  if (!plain) return false;
  first = eight_digits_value(p + 1, first_count);
  second = eight_digits_value(p + second_at, second_count);
  end = p + after;
  return true;
}
#endif

// A number's text taken apart: its sign, where its digits stand, and their
// value wrapped in 32 bits.
struct NumberParts {
  bool negative = false;
  const char *digits = nullptr;
  const char *digits_end = nullptr;
  std::uint32_t value = 0;
};

inline NumberParts scan_number_parts(const char *p, const char *end) {
  NumberParts parts;
  while (p < end && is_number_space(*p)) ++p;
  if (p < end && (*p == '+' || *p == '-')) {
    parts.negative = *p == '-';
    ++p;
  }
  parts.digits = p;
  parts.digits_end = scan_digits(p, end, parts.value);
  return parts;
}

inline frame_t scan_number(const char *p, const char *end) {
  const NumberParts parts = scan_number_parts(p, end);
  return low_16_bits(parts.negative ? 0u - parts.value : parts.value);
}

inline frame_t parse_number(std::string_view text) {
  return scan_number(text.data(), text.data() + text.size());
}

// Reads a number as scan_number does, from text that comes in pieces, so
// that a token of any length is read without being held.
struct NumberScan {
  enum class Phase { space, digits, done } phase = Phase::space;
  bool signed_ = false;  // a sign was read
  bool negative = false;
  bool has_digits = false;
  std::uint32_t value = 0;
};

inline void scan_more(NumberScan &scan, std::string_view text) {
  using Phase = NumberScan::Phase;
  const char *p = text.data();
  const char *const end = p + text.size();
  if (scan.phase == Phase::space) {
    while (p < end && is_number_space(*p)) ++p;
    if (p == end) return;
    scan.phase = Phase::digits;
    if (*p == '+' || *p == '-') {
      scan.signed_ = true;
      scan.negative = *p++ == '-';
    }
  }
  if (scan.phase == Phase::digits) {
    const char *const digits = p;
    p = scan_digits(p, end, scan.value);
    scan.has_digits = scan.has_digits || p > digits;
    if (p < end) scan.phase = Phase::done;
  }
}

inline frame_t scanned_number(const NumberScan &scan) {
  return low_16_bits(scan.negative ? 0u - scan.value : scan.value);
}

// The most a number's text takes when written short: a sign, five digits
// and a byte that ends the digits.
inline constexpr std::size_t kShortNumberText = 7;

// Writes at `out` a short text that reads as what `scan` has read so far,
// and goes on reading as it would: the leading white space as one tab, the
// digits as their value's low 16 bits (all that the number keeps, even as
// more digits follow), and what ends the digits as an 'x'. Returns its size.
inline std::size_t write_short_number(const NumberScan &scan, char *out) {
  using Phase = NumberScan::Phase;
  char *p = out;
  if (scan.phase == Phase::space) {
    *p++ = '\t';
    return 1;
  }
  if (scan.signed_) *p++ = scan.negative ? '-' : '+';
  if (scan.has_digits) {
    char digits[5];
    std::size_t count = 0;
    for (unsigned v = scan.value & 0xffffu; count == 0 || v > 0; v /= 10) {
      digits[count++] = static_cast<char>('0' + v % 10);
    }
    while (count > 0) *p++ = digits[--count];
  }
  if (scan.phase == Phase::done) *p++ = 'x';
  return static_cast<std::size_t>(p - out);
}

}  // namespace travolen

#endif
