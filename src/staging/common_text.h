// SPDX-License-Identifier: MIT
// Writing the common bytes of body text 32 at a time (64 with AVX-512), with no branch
// for a line end or a run of spaces: every token of a line and one space,
// then CR LF, is each byte of the line kept or dropped, and a byte added
// after some of them. That is a compaction, done with a byte shuffle per
// eight bytes of output looked up by which of them are kept (with AVX-512,
// one byte compress per 64 slots). Only a byte that may begin the keyword
// stops it.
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

// Where a vector writer of common text stopped, and what it saw on the way.
struct CommonText {
  const char *at;           // where it stopped
  bool keyword;             // at a byte that may begin the keyword, or like it
  std::uint64_t line_ends;  // the LFs it wrote
};

// What a vector writer of common text does at a byte that may begin the
// keyword: `take(at, out)` writes the entry that begins there, if it
// takes it, and returns where the entry ends, `out` moved past what it
// wrote and with the writer's margin free after it; or returns null, and
// the writer stops there. Taken inside the step, an entry costs no return
// to the caller and no new start. This one takes none.
struct TakeNoEntry {
  const char *operator()(const char *, char *&) const { return nullptr; }
};

namespace common_text_detail {

// For each set of kept bytes among eight, the shuffle that packs them to
// the front, in order (0x80, which shuffles in a zero, for the rest), and
// how many there are: for every writer that packs eight bytes at a time.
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

#if defined(TRAVOLEN_HAVE_SSE2)
// Writes a packed 16-byte lane at `out`: the kept bytes of its first half,
// whose bits are `low`, then of its second; returns the end of what it
// wrote. It stores eight bytes a half, which the margin has room for.
inline char *store_lane(__m128i packed, unsigned low, unsigned high, char *out) {
  _mm_storel_epi64(reinterpret_cast<__m128i *>(out), packed);
  out += kPack.count[low];
  _mm_storel_epi64(reinterpret_cast<__m128i *>(out), _mm_unpackhi_epi64(packed, packed));
  return out + kPack.count[high];
}
#endif

}  // namespace common_text_detail

#if defined(TRAVOLEN_HAVE_AVX2)

namespace common_text_detail {

// The indices 0 to 31.
TRAVOLEN_AVX2 inline __m256i byte_indices() {
  return _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                          21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
}

// Packs each 16-byte lane of `slots`, by the 16 bits of `kept` it has in
// turn: the bytes of each half whose bits are set, to the front of it.
TRAVOLEN_AVX2 inline __m256i pack_halves(__m256i slots, std::uint32_t kept) {
  const __m256i shuffle =
      _mm256_add_epi8(_mm256_set_epi64x(static_cast<long long>(kPack.shuffle[kept >> 24]),
                                        static_cast<long long>(kPack.shuffle[kept >> 16 & 0xff]),
                                        static_cast<long long>(kPack.shuffle[kept >> 8 & 0xff]),
                                        static_cast<long long>(kPack.shuffle[kept & 0xff])),
                      _mm256_set_epi64x(0x0808080808080808, 0, 0x0808080808080808, 0));
  return _mm256_shuffle_epi8(slots, shuffle);
}

}  // namespace common_text_detail

// Writes the text from `p` as write_common_portable would, 32 bytes a
// step, as long as a whole step lies before `limit`; stops early at a byte
// that begins a token and may begin the keyword or a word like it (the
// keyword's first byte `first` in either case, or a tab), which it leaves
// unwritten. `after_space` says whether the byte before `p` counts as a
// space, and is left saying it of the byte where it stops.
// An entry that `take` takes is written at once (see TakeNoEntry), and
// the writer goes on after it.
template <typename TakeEntry = TakeNoEntry>
TRAVOLEN_AVX2 inline CommonText write_common_avx2(const char *p, const char *limit, char *&out,
                                                  bool &after_space, char first,
                                                  TakeEntry &&take = TakeEntry{}) {
  using namespace common_text_detail;
  const __m256i space = _mm256_set1_epi8(' ');
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i cr = _mm256_set1_epi8('\r');
  const __m256i letter = _mm256_set1_epi8(static_cast<char>(first | kCaseBit));
  const __m256i case_bit = _mm256_set1_epi8(kCaseBit);
  const __m256i tab = _mm256_set1_epi8('\t');
  const __m256i ones = _mm256_set1_epi8(-1);
  // Byte 31 of the step before: a space or a LF.
  __m256i before = after_space ? ones : _mm256_setzero_si256();
  std::uint64_t line_ends = 0;
  char *o = out;
  while (limit - p >= 32) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 1));
    const __m256i is_space = _mm256_cmpeq_epi8(bytes, space);
    const __m256i is_lf = _mm256_cmpeq_epi8(bytes, lf);
    const __m256i is_cr = _mm256_cmpeq_epi8(bytes, cr);
    const __m256i space_or_lf = _mm256_or_si256(is_space, is_lf);
    // The byte before is a space or a LF: each byte's class moved up one.
    const __m256i follows =
        _mm256_alignr_epi8(space_or_lf, _mm256_permute2x128_si256(before, space_or_lf, 0x21), 15);
    const __m256i may_be_keyword = _mm256_and_si256(
        follows, _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_or_si256(bytes, case_bit), letter),
                                 _mm256_cmpeq_epi8(bytes, tab)));
    const auto keyword_bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(may_be_keyword));
    // Kept: not a CR, and no space after a space. Added after: a LF after a
    // LF, a space after a byte that a line end follows.
    __m256i kept =
        _mm256_andnot_si256(_mm256_or_si256(_mm256_and_si256(is_space, follows), is_cr), ones);
    const __m256i next_ends =
        _mm256_or_si256(_mm256_cmpeq_epi8(next, cr), _mm256_cmpeq_epi8(next, lf));
    __m256i added =
        _mm256_or_si256(is_lf, _mm256_andnot_si256(_mm256_or_si256(is_lf, is_cr), next_ends));
    auto lf_bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(is_lf));
    unsigned at = 32;
    if (keyword_bits != 0) {  // only the bytes before it
      at = static_cast<unsigned>(std::countr_zero(keyword_bits));
      const __m256i before_it =
          _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(at)), byte_indices());
      kept = _mm256_and_si256(kept, before_it);
      added = _mm256_and_si256(added, before_it);
      lf_bits &= (std::uint32_t{1} << at) - 1;
    }
    // Each byte's slot, then the slot for what comes after it: bytes 0-7
    // and 16-23 in `low`, 8-15 and 24-31 in `high`.
    const __m256i own =
        _mm256_xor_si256(bytes, _mm256_and_si256(is_lf, _mm256_set1_epi8('\n' ^ '\r')));
    const __m256i after =
        _mm256_xor_si256(space, _mm256_and_si256(is_lf, _mm256_set1_epi8(' ' ^ '\n')));
    const auto kept_low =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_unpacklo_epi8(kept, added)));
    const auto kept_high =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_unpackhi_epi8(kept, added)));
    const __m256i low = pack_halves(_mm256_unpacklo_epi8(own, after), kept_low);
    const __m256i high = pack_halves(_mm256_unpackhi_epi8(own, after), kept_high);
    o = store_lane(_mm256_castsi256_si128(low), kept_low & 0xff, kept_low >> 8 & 0xff, o);
    o = store_lane(_mm256_castsi256_si128(high), kept_high & 0xff, kept_high >> 8 & 0xff, o);
    o = store_lane(_mm256_extracti128_si256(low, 1), kept_low >> 16 & 0xff, kept_low >> 24, o);
    o = store_lane(_mm256_extracti128_si256(high, 1), kept_high >> 16 & 0xff, kept_high >> 24, o);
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
    p += 32;
  }
  out = o;
  after_space = static_cast<std::uint32_t>(_mm256_movemask_epi8(before)) >> 31 != 0;
  return {p, false, line_ends};
}

#endif

#if defined(TRAVOLEN_HAVE_AVX512)

namespace common_text_detail {

// The permutation that lays bytes `from` to `from` + 31 of one vector and
// of another side by side: byte i of the first to slot 2i, of the second
// to slot 2i + 1.
TRAVOLEN_AVX512 inline __m512i side_by_side(unsigned from) {
  alignas(64) std::uint8_t index[64];
  for (std::size_t i = 0; i < 32; ++i) {
    index[2 * i] = static_cast<std::uint8_t>(from + i);
    index[2 * i + 1] = static_cast<std::uint8_t>(64 + from + i);
  }
  return _mm512_load_si512(index);
}

// The slots that are written, of 32 bytes whose own byte is kept where
// `kept` says and whose byte after it is added where `added` says.
TRAVOLEN_AVX512 inline std::uint64_t slots_written(std::uint32_t kept, std::uint32_t added) {
  return _pdep_u64(kept, 0x5555555555555555) | _pdep_u64(added, 0xaaaaaaaaaaaaaaaa);
}

}  // namespace common_text_detail

// write_common_avx2 with 64 bytes a step: the same masks, each byte and what
// comes after it laid side by side and the slots written packed by a
// compress. Each of its two stores writes 64 bytes, as many as 64 of them
// past what it wrote.
template <typename TakeEntry = TakeNoEntry>
TRAVOLEN_AVX512 inline CommonText write_common_avx512(const char *p, const char *limit, char *&out,
                                                      bool &after_space, char first,
                                                      TakeEntry &&take = TakeEntry{}) {
  using namespace common_text_detail;
  const __m512i space = _mm512_set1_epi8(' ');
  const __m512i lf = _mm512_set1_epi8('\n');
  const __m512i cr = _mm512_set1_epi8('\r');
  const __m512i letter = _mm512_set1_epi8(static_cast<char>(first | kCaseBit));
  const __m512i case_bit = _mm512_set1_epi8(kCaseBit);
  const __m512i tab = _mm512_set1_epi8('\t');
  const __m512i low_slots = side_by_side(0);
  const __m512i high_slots = side_by_side(32);
  std::uint64_t before = after_space ? 1 : 0;  // byte 63 of the step before: a space or a LF
  std::uint64_t line_ends = 0;
  char *o = out;
  while (limit - p >= 64) {
    const __m512i bytes = _mm512_loadu_si512(p);
    const __m512i next = _mm512_loadu_si512(p + 1);
    const std::uint64_t is_space = _mm512_cmpeq_epi8_mask(bytes, space);
    const std::uint64_t is_lf = _mm512_cmpeq_epi8_mask(bytes, lf);
    const std::uint64_t is_cr = _mm512_cmpeq_epi8_mask(bytes, cr);
    const std::uint64_t space_or_lf = is_space | is_lf;
    const std::uint64_t follows = space_or_lf << 1 | before;
    const std::uint64_t keyword_bits =
        follows & (_mm512_cmpeq_epi8_mask(_mm512_or_si512(bytes, case_bit), letter) |
                   _mm512_cmpeq_epi8_mask(bytes, tab));
    const std::uint64_t next_ends =
        _mm512_cmpeq_epi8_mask(next, cr) | _mm512_cmpeq_epi8_mask(next, lf);
    std::uint64_t kept = ~((is_space & follows) | is_cr);
    std::uint64_t added = is_lf | (~(is_lf | is_cr) & next_ends);
    std::uint64_t lf_bits = is_lf;
    unsigned at = 64;
    if (keyword_bits != 0) {  // only the bytes before it
      at = static_cast<unsigned>(std::countr_zero(keyword_bits));
      const std::uint64_t before_it = (std::uint64_t{1} << at) - 1;
      kept &= before_it;
      added &= before_it;
      lf_bits &= before_it;
    }
    // A LF is written as CR, and a LF comes after it; after any other byte
    // that is followed at all, a space.
    const __m512i own = _mm512_mask_mov_epi8(bytes, is_lf, cr);
    const __m512i after = _mm512_mask_mov_epi8(space, is_lf, lf);
    const std::uint64_t low =
        slots_written(static_cast<std::uint32_t>(kept), static_cast<std::uint32_t>(added));
    const std::uint64_t high = slots_written(static_cast<std::uint32_t>(kept >> 32),
                                             static_cast<std::uint32_t>(added >> 32));
    _mm512_storeu_si512(
        o, _mm512_maskz_compress_epi8(low, _mm512_permutex2var_epi8(own, low_slots, after)));
    o += std::popcount(low);
    _mm512_storeu_si512(
        o, _mm512_maskz_compress_epi8(high, _mm512_permutex2var_epi8(own, high_slots, after)));
    o += std::popcount(high);
    line_ends += static_cast<unsigned>(std::popcount(lf_bits));
    if (keyword_bits != 0) {
      if (const char *const after_entry = take(p + at, o)) {
        before = 1;  // spaces after an entry are leading ones
        p = after_entry;
        continue;
      }
      out = o;
      after_space = true;
      return {p + at, true, line_ends};
    }
    before = space_or_lf >> 63;
    p += 64;
  }
  out = o;
  after_space = before != 0;
  return {p, false, line_ends};
}

#endif

// The vector writer of common text of each width whose kCommon is set:
// `write` is that width's write_common, `write_taking` the same with
// `take` at each byte that may begin the keyword (see TakeNoEntry), and
// `kOverrun` how many bytes past what it wrote a step may store.
template <typename Width>
struct CommonWriter;

#if defined(TRAVOLEN_HAVE_AVX2)
template <>
struct CommonWriter<Avx2Classes> {
  static constexpr std::size_t kOverrun = 8;
  TRAVOLEN_AVX2 static CommonText write(const char *p, const char *limit, char *&out,
                                        bool &after_space, char first) {
    return write_common_avx2(p, limit, out, after_space, first);
  }
  template <typename TakeEntry>
  TRAVOLEN_AVX2 static CommonText write_taking(const char *p, const char *limit, char *&out,
                                               bool &after_space, char first, TakeEntry &take) {
    return write_common_avx2(p, limit, out, after_space, first, take);
  }
};
#endif

#if defined(TRAVOLEN_HAVE_AVX512)
template <>
struct CommonWriter<Avx512Classes> {
  static constexpr std::size_t kOverrun = 64;
  TRAVOLEN_AVX512 static CommonText write(const char *p, const char *limit, char *&out,
                                          bool &after_space, char first) {
    return write_common_avx512(p, limit, out, after_space, first);
  }
  template <typename TakeEntry>
  TRAVOLEN_AVX512 static CommonText write_taking(const char *p, const char *limit, char *&out,
                                                 bool &after_space, char first, TakeEntry &take) {
    return write_common_avx512(p, limit, out, after_space, first, take);
  }
};
#endif

}  // namespace travolen

#endif
