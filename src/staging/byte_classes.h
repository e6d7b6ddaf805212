// SPDX-License-Identifier: MIT
// Finding the bytes that matter in a block of text: the portable way and,
// where the processor has them, with SSE2 (16 bytes a step) or AVX2 (32).
// Every width the build has is compiled, so that tests hold them to each
// other; the run picks the widest the processor has, once, unless
// TRAVOLEN_NO_SIMD asks for the portable one.
#ifndef TRAVOLEN_BYTE_CLASSES_H
#define TRAVOLEN_BYTE_CLASSES_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "reader_lines.h"

#if defined(__SSE2__)
#define TRAVOLEN_HAVE_SSE2 1
#include <emmintrin.h>
#endif
// SSSE3 (its byte shuffle): built in where the build targets it, as the
// WebAssembly build does, else chosen at run time on x86-64, as AVX2 is.
#if defined(TRAVOLEN_HAVE_SSE2) && defined(__SSSE3__)
#define TRAVOLEN_HAVE_SSSE3 1
#define TRAVOLEN_SSSE3
#elif defined(TRAVOLEN_HAVE_SSE2) && defined(__x86_64__) && \
    (defined(__GNUC__) || defined(__clang__))
#define TRAVOLEN_HAVE_SSSE3 1
#define TRAVOLEN_SSSE3 __attribute__((target("ssse3")))
#endif
// AVX2 is chosen at run time, on x86-64 only. Not on Windows: there GCC
// does not align the stack for the 32-byte registers it may spill.
#if defined(TRAVOLEN_HAVE_SSE2) && defined(__x86_64__) && !defined(_WIN32) && \
    (defined(__GNUC__) || defined(__clang__))
#define TRAVOLEN_HAVE_AVX2 1
#include <immintrin.h>
#define TRAVOLEN_AVX2 __attribute__((target("avx2")))
// AVX-512 with its byte instructions (VBMI, VBMI2: a byte permutation and
// a byte compress), on the same terms as AVX2.
#define TRAVOLEN_HAVE_AVX512 1
#define TRAVOLEN_AVX512 \
  __attribute__((target("avx2,avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt")))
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

// What a read brought, looked at once: where its first Ctrl-Z stands (at
// its size when it has none), and whether a CR before it may stand without
// a LF after it. False means that none does, but for a CR right before the
// Ctrl-Z or the end, which the reader drops anyway; true may be said of text
// that has none, which costs the reader only a slower way of dropping CRs.
struct ReadLook {
  std::size_t ctrl_z;
  bool lone_cr;
};

inline std::size_t first_ctrl_z(const char *data, std::size_t size) {
  const void *const found = std::memchr(data, kCtrlZ, size);
  return found == nullptr ? size
                          : static_cast<std::size_t>(static_cast<const char *>(found) - data);
}

inline ReadLook look_at_read_portable(const char *data, std::size_t size) {
  const std::size_t ctrl_z = first_ctrl_z(data, size);
  return {ctrl_z, !cr_before_lf_only_portable(data, ctrl_z)};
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

// look_at_read in one pass, 16 bytes a step, as far as the first step that
// holds a Ctrl-Z; the rest a byte at a time. (In WebAssembly the C
// library's memchr goes a word at a time.)
inline ReadLook look_at_read_sse2(const char *data, std::size_t size) {
  const __m128i ctrl_z = _mm_set1_epi8(kCtrlZ);
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  __m128i stray = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + 17 <= size; i += 16) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(here, ctrl_z)) != 0) break;
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i + 1));
    stray =
        _mm_or_si128(stray, _mm_andnot_si128(_mm_cmpeq_epi8(next, lf), _mm_cmpeq_epi8(here, cr)));
  }
  const ReadLook rest = look_at_read_portable(data + i, size - i);
  return {i + rest.ctrl_z, rest.lone_cr || _mm_movemask_epi8(stray) != 0};
}
#endif

#if defined(TRAVOLEN_HAVE_AVX2)
// The classes of 32 bytes, as bits 0 to 31.
TRAVOLEN_AVX2 inline ByteClasses classify_32_avx2(const char *bytes_at, char first) {
  const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes_at));
  const __m256i letter = _mm256_set1_epi8(static_cast<char>(first | kCaseBit));
  const __m256i folded = _mm256_or_si256(bytes, _mm256_set1_epi8(kCaseBit));
  const __m256i first_bytes = _mm256_or_si256(_mm256_cmpeq_epi8(folded, letter),
                                              _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\t')));
  ByteClasses classes;
  classes.space = static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(' '))));
  classes.newline = static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\n'))));
  classes.first = static_cast<std::uint32_t>(_mm256_movemask_epi8(first_bytes));
  return classes;
}

TRAVOLEN_AVX2 inline ByteClasses classify_avx2(const char *block, char first) {
  static_assert(kBlockSize == 64);
  const ByteClasses low = classify_32_avx2(block, first);
  const ByteClasses high = classify_32_avx2(block + 32, first);
  return {low.space | high.space << 32, low.newline | high.newline << 32,
          low.first | high.first << 32};
}

// The CRs among the 32 bytes at `at` that no LF follows.
TRAVOLEN_AVX2 inline __m256i stray_crs_avx2(const char *at) {
  const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at));
  const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at + 1));
  return _mm256_andnot_si256(_mm256_cmpeq_epi8(next, _mm256_set1_epi8('\n')),
                             _mm256_cmpeq_epi8(here, _mm256_set1_epi8('\r')));
}

TRAVOLEN_AVX2 inline bool cr_before_lf_only_avx2(const char *data, std::size_t size) {
  // Sixty-four at a time: a CR at byte k needs a LF at byte k + 1.
  std::size_t i = 0;
  for (; i + 65 <= size; i += 64) {
    const __m256i stray = _mm256_or_si256(stray_crs_avx2(data + i), stray_crs_avx2(data + i + 32));
    if (_mm256_testz_si256(stray, stray) == 0) return false;
  }
  return cr_before_lf_only_sse2(data + i, size - i);
}

// look_at_read in one pass, 64 bytes a step, as far as the first step
// that holds a Ctrl-Z; the rest the SSE2 way.
TRAVOLEN_AVX2 inline ReadLook look_at_read_avx2(const char *data, std::size_t size) {
  const __m256i ctrl_z = _mm256_set1_epi8(kCtrlZ);
  __m256i stray = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 65 <= size; i += 64) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data + i));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data + i + 32));
    const __m256i ends =
        _mm256_or_si256(_mm256_cmpeq_epi8(low, ctrl_z), _mm256_cmpeq_epi8(high, ctrl_z));
    if (_mm256_testz_si256(ends, ends) == 0) break;
    stray = _mm256_or_si256(
        stray, _mm256_or_si256(stray_crs_avx2(data + i), stray_crs_avx2(data + i + 32)));
  }
  const ReadLook rest = look_at_read_sse2(data + i, size - i);
  return {i + rest.ctrl_z, rest.lone_cr || _mm256_testz_si256(stray, stray) == 0};
}
#endif

// How many bytes the text code looks at a step: a byte, or a vector.
enum class TextWidth : unsigned char { portable, sse2, ssse3, avx2, avx512 };

// Every width, narrowest first.
inline constexpr TextWidth kTextWidths[] = {TextWidth::portable, TextWidth::sse2, TextWidth::ssse3,
                                            TextWidth::avx2, TextWidth::avx512};

// True when this build has the width and the processor can run it.
bool text_width_available(TextWidth width);

// The width the run uses: the widest available, chosen at the first call
// (the portable one under TRAVOLEN_NO_SIMD), unless a test forced another.
TextWidth text_width();

// Makes every conversion from now on use `width`, for tests that hold the
// widths to each other. False, and nothing changed, when it is not available.
bool force_text_width(TextWidth width);

// The kernels the run uses.
inline ReadLook look_at_read(const char *data, std::size_t size) {
  switch (text_width()) {
#if defined(TRAVOLEN_HAVE_AVX2)
    case TextWidth::avx2:
    case TextWidth::avx512:
      return look_at_read_avx2(data, size);
#endif
#if defined(TRAVOLEN_HAVE_SSE2)
    case TextWidth::sse2:
    case TextWidth::ssse3:
      return look_at_read_sse2(data, size);
#endif
    default:
      return look_at_read_portable(data, size);
  }
}

inline bool cr_before_lf_only(const char *data, std::size_t size) {
  switch (text_width()) {
#if defined(TRAVOLEN_HAVE_AVX2)
    case TextWidth::avx2:
    case TextWidth::avx512:
      return cr_before_lf_only_avx2(data, size);
#endif
#if defined(TRAVOLEN_HAVE_SSE2)
    case TextWidth::sse2:
    case TextWidth::ssse3:
      return cr_before_lf_only_sse2(data, size);
#endif
    default:
      return cr_before_lf_only_portable(data, size);
  }
}

// Each width's classification, as a type the block writer is compiled for.
// kVector: the width may read an entry's plain numbers as a vector too.
// kCommon: the width writes common text with a vector writer of its own
// (CommonWriter, common_text.h).
struct PortableClasses {
  static constexpr bool kVector = false;
  static constexpr bool kCommon = false;
  static ByteClasses classify(const char *block, char first) {
    return classify_portable(block, first);
  }
};
#if defined(TRAVOLEN_HAVE_SSE2)
struct Sse2Classes {
  static constexpr bool kVector = true;
  static constexpr bool kCommon = false;
  static ByteClasses classify(const char *block, char first) { return classify_sse2(block, first); }
};
#endif
#if defined(TRAVOLEN_HAVE_AVX2)
struct Avx2Classes {
  static constexpr bool kVector = true;
  static constexpr bool kCommon = true;
  TRAVOLEN_AVX2 static ByteClasses classify(const char *block, char first) {
    return classify_avx2(block, first);
  }
};
// AVX-512 classifies as AVX2 does; its gain is the writer of common text.
struct Avx512Classes {
  static constexpr bool kVector = true;
  static constexpr bool kCommon = true;
  TRAVOLEN_AVX512 static ByteClasses classify(const char *block, char first) {
    return classify_avx2(block, first);
  }
};
#endif

}  // namespace travolen

#endif
