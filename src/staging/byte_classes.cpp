// SPDX-License-Identifier: MIT
#include "byte_classes.h"

#include <atomic>

namespace travolen {

namespace {

// The width in use, one more than its value; 0 until the first look. Set
// once and read by every worker, so atomic (constant-initialized: no code
// runs before main).
std::atomic<unsigned> chosen_width{0};

TextWidth widest_available() {
#if defined(TRAVOLEN_NO_SIMD)
  return TextWidth::portable;
#else
  if (text_width_available(TextWidth::avx2)) return TextWidth::avx2;
#if defined(__SSSE3__)
  // Only where the build targets it, as the WebAssembly core's does: on
  // x86-64 the 16-byte writer of common text is no faster than the SSE2
  // block loop (50 against 47 ms for the benchmark's 64 MiB scene).
  if (text_width_available(TextWidth::ssse3)) return TextWidth::ssse3;
#endif
  if (text_width_available(TextWidth::sse2)) return TextWidth::sse2;
  return TextWidth::portable;
#endif
}

// SSSE3: in the build, or asked of the processor.
bool ssse3_available() {
#if defined(TRAVOLEN_HAVE_SSSE3) && defined(__SSSE3__)
  return true;
#elif defined(TRAVOLEN_HAVE_SSSE3)
  return static_cast<bool>(__builtin_cpu_supports("ssse3"));
#else
  return false;
#endif
}

}  // namespace

bool text_width_available(TextWidth width) {
#if defined(TRAVOLEN_HAVE_SSE2)
  constexpr bool kSse2 = true;
#else
  constexpr bool kSse2 = false;
#endif
  if (width == TextWidth::sse2) return kSse2;
  if (width == TextWidth::ssse3) return ssse3_available();
  if (width == TextWidth::avx2) {
#if defined(TRAVOLEN_HAVE_AVX2)
    return static_cast<bool>(__builtin_cpu_supports("avx2"));
#else
    return false;
#endif
  }
  return true;  // the portable code runs everywhere
}

TextWidth text_width() {
  unsigned chosen = chosen_width.load(std::memory_order_relaxed);
  if (chosen == 0) {
    chosen = static_cast<unsigned>(widest_available()) + 1;
    chosen_width.store(chosen, std::memory_order_relaxed);
  }
  return static_cast<TextWidth>(chosen - 1);
}

bool force_text_width(TextWidth width) {
  if (!text_width_available(width)) return false;
  chosen_width.store(static_cast<unsigned>(width) + 1, std::memory_order_relaxed);
  return true;
}

}  // namespace travolen
