// SPDX-License-Identifier: MIT
// Writing the common bytes of body text sixteen at a time, with no branch
// for a line end or a run of spaces: every token of a line and one space,
// then CR LF, is each byte of the line kept or dropped, and a byte added
// after some of them. That is a compaction, done with a byte shuffle per
// eight bytes of output looked up by which of them are kept. Only a byte
// that may begin the keyword stops it.
#ifndef TRAVOLEN_COMMON_TEXT_H
#define TRAVOLEN_COMMON_TEXT_H

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "byte_classes.h"

namespace travolen {

// What the writer makes of byte i of body text, with its neighbours (the
// reader's text, where a CR stands only right before a LF):
// - a space that follows a space or a LF, or begins the text after a space
//   (`after_space`), is dropped, as is every CR; any other byte is kept,
//   and a LF is written as CR;
// - after it comes a LF, when it is a LF, or a space, when it is neither a
//   CR nor a LF and a CR or LF follows: the space after the line's last
//   token, or the empty token's after its trailing spaces. A line with no
//   byte but its line end gets none.
// The rule a byte at a time: the model of the vector step, for its tests.
inline char *write_common_portable(const char *text, std::size_t size, char *out,
                                   bool &after_space) {
  for (std::size_t i = 0; i < size; ++i) {
    const char c = text[i];
    const char next = text[i + 1];
    const bool ends = c == '\r' || c == '\n';
    if (c == '\n') {
      *out++ = '\r';
      *out++ = '\n';
    } else if (c != '\r' && !(c == ' ' && after_space)) {
      *out++ = c;
    }
    if (!ends && (next == '\r' || next == '\n')) *out++ = ' ';
    after_space = c == ' ' || c == '\n';
  }
  return out;
}

#if defined(TRAVOLEN_HAVE_AVX2)

namespace common_text_detail {

// For each set of kept bytes among eight, the shuffle that packs them to
// the front, in order (0x80, which shuffles in a zero, for the rest), and
// how many there are.
struct PackTable {
  std::array<std::uint64_t, 256> shuffle{};
  std::array<std::uint8_t, 256> count{};
};

constexpr PackTable make_pack_table() {
  PackTable table;
  for (unsigned kept = 0; kept < 256; ++kept) {
    std::uint64_t shuffle = 0;
    unsigned count = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
      if ((kept >> bit & 1) != 0) shuffle |= std::uint64_t{bit} << (8 * count++);
    }
    for (unsigned rest = count; rest < 8; ++rest) shuffle |= std::uint64_t{0x80} << (8 * rest);
    table.shuffle[kept] = shuffle;
    table.count[kept] = static_cast<std::uint8_t>(count);
  }
  return table;
}

inline constexpr PackTable kPack = make_pack_table();

// Writes the bytes of `slots` whose bits are set in `kept` at `out`, in
// order, and returns the end of what it wrote; it stores 16 bytes' worth,
// which the margin has room for.
TRAVOLEN_AVX2 inline char *pack_slots(__m128i slots, unsigned kept, char *out) {
  const unsigned low = kept & 0xff, high = kept >> 8;
  const __m128i shuffle = _mm_add_epi8(
      _mm_set_epi64x(static_cast<long long>(kPack.shuffle[high]),
                     static_cast<long long>(kPack.shuffle[low])),
      _mm_set_epi64x(0x0808080808080808, 0));
  const __m128i packed = _mm_shuffle_epi8(slots, shuffle);
  _mm_storel_epi64(reinterpret_cast<__m128i *>(out), packed);
  out += kPack.count[low];
  _mm_storel_epi64(reinterpret_cast<__m128i *>(out), _mm_unpackhi_epi64(packed, packed));
  return out + kPack.count[high];
}

}  // namespace common_text_detail

// Where write_common_avx2 stopped, and what it saw on the way.
struct CommonText {
  const char *at;           // where it stopped
  bool keyword;             // at a byte that may begin the keyword, or like it
  std::uint64_t line_ends;  // the LFs it wrote
};

// Writes the text from `p` as write_common_portable would, sixteen bytes a
// step, as long as a whole step lies before `limit`; stops early at a byte
// that begins a token and may begin the keyword or a word like it (the
// keyword's first byte `first` in either case, or a tab), which it leaves
// unwritten. `after_space` says whether the byte before `p` counts as a
// space, and is left saying it of the byte where it stops.
TRAVOLEN_AVX2 inline CommonText write_common_avx2(const char *p, const char *limit, char *&out,
                                                  bool &after_space, char first) {
  using common_text_detail::pack_slots;
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i letter = _mm_set1_epi8(static_cast<char>(first | kCaseBit));
  const __m128i case_bit = _mm_set1_epi8(kCaseBit);
  const __m128i tab = _mm_set1_epi8('\t');
  // Byte 15 of the step before: a space or a LF.
  __m128i before = after_space ? _mm_set1_epi8(-1) : _mm_setzero_si128();
  std::uint64_t line_ends = 0;
  char *o = out;
  while (limit - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 1));
    const __m128i is_space = _mm_cmpeq_epi8(bytes, space);
    const __m128i is_lf = _mm_cmpeq_epi8(bytes, lf);
    const __m128i is_cr = _mm_cmpeq_epi8(bytes, cr);
    const __m128i space_or_lf = _mm_or_si128(is_space, is_lf);
    const __m128i follows = _mm_alignr_epi8(space_or_lf, before, 15);  // the byte before is one
    const __m128i may_be_keyword = _mm_and_si128(
        follows, _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(bytes, case_bit), letter),
                              _mm_cmpeq_epi8(bytes, tab)));
    const auto keyword_bits = static_cast<unsigned>(_mm_movemask_epi8(may_be_keyword));
    // Kept: not a CR, and no space after a space. Added after: a LF after a
    // LF, a space after a byte that a line end follows.
    const __m128i dropped = _mm_or_si128(_mm_and_si128(is_space, follows), is_cr);
    const __m128i next_ends =
        _mm_or_si128(_mm_cmpeq_epi8(next, cr), _mm_cmpeq_epi8(next, lf));
    const __m128i added = _mm_or_si128(is_lf, _mm_andnot_si128(_mm_or_si128(is_lf, is_cr), next_ends));
    const __m128i kept = _mm_xor_si128(dropped, _mm_set1_epi8(-1));
    // Each byte's slot, then the slot for what comes after it.
    const __m128i own = _mm_xor_si128(bytes, _mm_and_si128(is_lf, _mm_set1_epi8('\n' ^ '\r')));
    const __m128i after = _mm_xor_si128(space, _mm_and_si128(is_lf, _mm_set1_epi8(' ' ^ '\n')));
    auto kept_low = static_cast<unsigned>(_mm_movemask_epi8(_mm_unpacklo_epi8(kept, added)));
    auto kept_high = static_cast<unsigned>(_mm_movemask_epi8(_mm_unpackhi_epi8(kept, added)));
    auto lf_bits = static_cast<unsigned>(_mm_movemask_epi8(is_lf));
    if (keyword_bits != 0) {
      // Only the bytes before it, and their slots.
      const unsigned at = static_cast<unsigned>(std::countr_zero(keyword_bits));
      const std::uint32_t slots = (std::uint32_t{1} << (2 * at)) - 1;
      kept_low &= slots;
      kept_high &= slots >> 16;
      lf_bits &= (1u << at) - 1;
      o = pack_slots(_mm_unpacklo_epi8(own, after), kept_low, o);
      o = pack_slots(_mm_unpackhi_epi8(own, after), kept_high, o);
      line_ends += static_cast<unsigned>(std::popcount(lf_bits));
      out = o;
      after_space = true;
      return {p + at, true, line_ends};
    }
    o = pack_slots(_mm_unpacklo_epi8(own, after), kept_low, o);
    o = pack_slots(_mm_unpackhi_epi8(own, after), kept_high, o);
    line_ends += static_cast<unsigned>(std::popcount(lf_bits));
    before = space_or_lf;
    p += 16;
  }
  out = o;
  after_space = _mm_movemask_epi8(before) >> 15 != 0;
  return {p, false, line_ends};
}

#endif

}  // namespace travolen

#endif
