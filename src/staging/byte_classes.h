// SPDX-License-Identifier: MIT
// Finding the bytes that matter in a block of text: the portable way and,
// where the processor has it, with SSE2. Both are compiled wherever SSE2
// is there, so that one test holds them to each other; TRAVOLEN_NO_SIMD
// picks the portable one for the run.
#ifndef TRAVOLEN_BYTE_CLASSES_H
#define TRAVOLEN_BYTE_CLASSES_H

#include <cstddef>
#include <cstdint>

#include "reader_lines.h"

#if defined(__SSE2__)
#define TRAVOLEN_HAVE_SSE2 1
#include <emmintrin.h>
#endif

namespace travolen {

// Bit k is set where byte k of a block is a space, a LF, or a byte that
// may begin the keyword or a word like it: the keyword's first letter in
// either case, or a tab. (For a first byte that is not a letter the case
// is taken as for one, which finds a byte or so more: a look tells.)
struct ByteClasses {
  std::uint64_t space = 0, newline = 0, first = 0;
};

// Bit 5 tells a letter's cases apart.
inline constexpr char kCaseBit = 0x20;

inline ByteClasses classify_portable(const char *block, char first) {
  ByteClasses classes;
  const char folded = static_cast<char>(first | kCaseBit);
  for (std::size_t i = 0; i < kBlockSize; ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    classes.space |= block[i] == ' ' ? bit : 0;
    classes.newline |= block[i] == '\n' ? bit : 0;
    classes.first |= (block[i] | kCaseBit) == folded || block[i] == '\t' ? bit : 0;
  }
  return classes;
}

// True when every CR of [data, data + size) stands right before a LF. The
// last byte is not a CR.
inline bool cr_before_lf_only_portable(const char *data, std::size_t size) {
  for (std::size_t i = 0; i + 1 < size; ++i) {
    if (data[i] == '\r' && data[i + 1] != '\n') return false;
  }
  return true;
}

#if defined(TRAVOLEN_HAVE_SSE2)
inline ByteClasses classify_sse2(const char *block, char first) {
  ByteClasses classes;
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i newline = _mm_set1_epi8('\n');
  const __m128i case_bit = _mm_set1_epi8(kCaseBit);
  const __m128i letter = _mm_set1_epi8(static_cast<char>(first | kCaseBit));
  const __m128i tab = _mm_set1_epi8('\t');
  for (std::size_t i = 0; i < kBlockSize / 16; ++i) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16 * i));
    const auto bits = [&](__m128i where) {
      return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(where)))
             << (16 * i);
    };
    classes.space |= bits(_mm_cmpeq_epi8(bytes, space));
    classes.newline |= bits(_mm_cmpeq_epi8(bytes, newline));
    classes.first |= bits(_mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(bytes, case_bit), letter),
                                       _mm_cmpeq_epi8(bytes, tab)));
  }
  return classes;
}

inline bool cr_before_lf_only_sse2(const char *data, std::size_t size) {
  // Sixteen at a time: a CR at byte k needs a LF at byte k + 1.
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  std::size_t i = 0;
  for (; i + 17 <= size; i += 16) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i + 1));
    const __m128i stray = _mm_andnot_si128(_mm_cmpeq_epi8(next, lf), _mm_cmpeq_epi8(here, cr));
    if (_mm_movemask_epi8(stray) != 0) return false;
  }
  return cr_before_lf_only_portable(data + i, size - i);
}
#endif

// The kernels the run uses.
inline ByteClasses classify(const char *block, char first) {
#if defined(TRAVOLEN_HAVE_SSE2) && !defined(TRAVOLEN_NO_SIMD)
  return classify_sse2(block, first);
#else
  return classify_portable(block, first);
#endif
}

inline bool cr_before_lf_only(const char *data, std::size_t size) {
#if defined(TRAVOLEN_HAVE_SSE2) && !defined(TRAVOLEN_NO_SIMD)
  return cr_before_lf_only_sse2(data, size);
#else
  return cr_before_lf_only_portable(data, size);
#endif
}

}  // namespace travolen

#endif
