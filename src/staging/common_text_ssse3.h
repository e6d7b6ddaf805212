// SPDX-License-Identifier: MIT
// Writing the common bytes of body text 16 at a time with SSSE3, the
// compaction of common_text.h in one 16-byte lane: for processors without
// AVX2, and for WebAssembly, where Emscripten makes each of these steps a
// SIMD128 instruction (the byte shuffle is i8x16.swizzle).
#ifndef TRAVOLEN_COMMON_TEXT_SSSE3_H
#define TRAVOLEN_COMMON_TEXT_SSSE3_H

#include <bit>
#include <cstddef>
#include <cstdint>

#include "byte_classes.h"
#include "common_text.h"

#if defined(TRAVOLEN_HAVE_SSSE3)
#include <tmmintrin.h>

namespace travolen {

namespace common_text_ssse3_detail {

using common_text_detail::kPack;  // the table of shuffles the AVX2 writer uses too

// Packs the 16 slots of `slots` by the 16 bits of `kept`, a half at a time:
// the slots of each half whose bits are set, to the front of it; then
// writes them at `out` as the AVX2 writer writes a lane (store_lane), and
// returns the end of what it wrote.
TRAVOLEN_SSSE3 inline char *pack_and_store(__m128i slots, unsigned kept, char *out) {
  const unsigned low = kept & 0xff;
  const unsigned high = kept >> 8;
  const __m128i shuffle = _mm_add_epi8(_mm_set_epi64x(static_cast<long long>(kPack.shuffle[high]),
                                                      static_cast<long long>(kPack.shuffle[low])),
                                       _mm_set_epi64x(0x0808080808080808, 0));
  return common_text_detail::store_lane(_mm_shuffle_epi8(slots, shuffle), low, high, out);
}

}  // namespace common_text_ssse3_detail

// Writes the text from `p` as write_common_portable would, 16 bytes a
// step, as long as a whole step lies before `limit`; stops early at a byte
// that begins a token and may begin the keyword or a word like it (the
// keyword's first byte `first` in either case, or a tab), which it leaves
// unwritten, unless `take` takes the entry there (see TakeNoEntry).
// `after_space` says whether the byte before `p` counts as a space, and
// is left saying it of the byte where it stops.
template <typename TakeEntry = TakeNoEntry>
TRAVOLEN_SSSE3 inline CommonText write_common_ssse3(const char *p, const char *limit, char *&out,
                                                    bool &after_space, char first,
                                                    TakeEntry &&take = TakeEntry{}) {
  using namespace common_text_ssse3_detail;
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i letter = _mm_set1_epi8(static_cast<char>(first | kCaseBit));
  const __m128i case_bit = _mm_set1_epi8(kCaseBit);
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i ones = _mm_set1_epi8(-1);
  // Byte 15 of the step before: a space or a LF.
  __m128i before = after_space ? ones : _mm_setzero_si128();
  std::uint64_t line_ends = 0;
  char *o = out;
  while (limit - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 1));
    const __m128i is_space = _mm_cmpeq_epi8(bytes, space);
    const __m128i is_lf = _mm_cmpeq_epi8(bytes, lf);
    const __m128i is_cr = _mm_cmpeq_epi8(bytes, cr);
    const __m128i space_or_lf = _mm_or_si128(is_space, is_lf);
    // The byte before is a space or a LF: each byte's class moved up one.
    const __m128i follows = _mm_alignr_epi8(space_or_lf, before, 15);
    const __m128i may_be_keyword =
        _mm_and_si128(follows, _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(bytes, case_bit), letter),
                                            _mm_cmpeq_epi8(bytes, tab)));
    const auto keyword_bits = static_cast<unsigned>(_mm_movemask_epi8(may_be_keyword));
    // Kept: not a CR, and no space after a space. Added after: a LF after a
    // LF, a space after a byte that a line end follows.
    __m128i kept = _mm_andnot_si128(_mm_or_si128(_mm_and_si128(is_space, follows), is_cr), ones);
    const __m128i next_ends = _mm_or_si128(_mm_cmpeq_epi8(next, cr), _mm_cmpeq_epi8(next, lf));
    __m128i added = _mm_or_si128(is_lf, _mm_andnot_si128(_mm_or_si128(is_lf, is_cr), next_ends));
    auto lf_bits = static_cast<unsigned>(_mm_movemask_epi8(is_lf));
    unsigned at = 16;
    if (keyword_bits != 0) {  // only the bytes before it
      at = static_cast<unsigned>(std::countr_zero(keyword_bits));
      const __m128i before_it =
          _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(at)),
                         _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
      kept = _mm_and_si128(kept, before_it);
      added = _mm_and_si128(added, before_it);
      lf_bits &= (1u << at) - 1;
    }
    // Each byte's slot, then the slot for what comes after it: bytes 0-7
    // in `low`, 8-15 in `high`.
    const __m128i own = _mm_xor_si128(bytes, _mm_and_si128(is_lf, _mm_set1_epi8('\n' ^ '\r')));
    const __m128i after = _mm_xor_si128(space, _mm_and_si128(is_lf, _mm_set1_epi8(' ' ^ '\n')));
    const auto kept_low = static_cast<unsigned>(_mm_movemask_epi8(_mm_unpacklo_epi8(kept, added)));
    const auto kept_high = static_cast<unsigned>(_mm_movemask_epi8(_mm_unpackhi_epi8(kept, added)));
    o = pack_and_store(_mm_unpacklo_epi8(own, after), kept_low, o);
    o = pack_and_store(_mm_unpackhi_epi8(own, after), kept_high, o);
    line_ends += static_cast<unsigned>(std::popcount(lf_bits));
    if (keyword_bits != 0) {
      if (const char *const after_entry = take(p + at, o)) {
        before = ones;  // spaces after an entry are leading ones
        p = after_entry;
        continue;
      }
      out = o;
      after_space = true;
      return {p + at, true, line_ends};
    }
    before = space_or_lf;
    p += 16;
  }
  out = o;
  after_space = static_cast<unsigned>(_mm_movemask_epi8(before)) >> 15 != 0;
  return {p, false, line_ends};
}

// The SSSE3 width: the SSE2 classification, with the writer above for
// common text.
struct Ssse3Classes {
  static constexpr bool kVector = true;
  static constexpr bool kCommon = true;
  TRAVOLEN_SSSE3 static ByteClasses classify(const char *block, char first) {
    return classify_sse2(block, first);
  }
};

template <>
struct CommonWriter<Ssse3Classes> {
  static constexpr std::size_t kOverrun = 8;
  TRAVOLEN_SSSE3 static CommonText write(const char *p, const char *limit, char *&out,
                                         bool &after_space, char first) {
    return write_common_ssse3(p, limit, out, after_space, first);
  }
  template <typename TakeEntry>
  TRAVOLEN_SSSE3 static CommonText write_taking(const char *p, const char *limit, char *&out,
                                                bool &after_space, char first, TakeEntry &take) {
    return write_common_ssse3(p, limit, out, after_space, first, take);
  }
};

}  // namespace travolen

#endif

#endif
