// SPDX-License-Identifier: MIT
#include "byte_classes.h"

#include <atomic>

// The wider widths are asked of an x86-64 processor at run time.
#if defined(TRAVOLEN_HAVE_SSE2) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TRAVOLEN_ASKS_PROCESSOR 1
#include <cpuid.h>
#if __has_include(<sys/platform/x86.h>)
// The header is C: its _Bool is bool, as GCC's <stdbool.h> makes it in C++
// and clang's does not.
#if defined(__clang__)
#define _Bool bool  // NOLINT(bugprone-reserved-identifier)
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
// Its first version, in glibc 2.32, had no CPU_FEATURE_ACTIVE.
#if defined(CPU_FEATURE_ACTIVE)
#define TRAVOLEN_ASKS_GLIBC 1
#endif
#endif
#endif

namespace travolen {

namespace {

// The width in use, one more than its value; 0 until the first look. Set
// once and read by every worker, so atomic (constant-initialized: no code
// runs before main).
std::atomic<unsigned> chosen_width{0};

#if defined(TRAVOLEN_ASKS_PROCESSOR)
// What the processor and the system offer of the wider widths. In a
// virtual machine each question to the processor is a trip to the host
// that costs some 10 microseconds, and the compiler's own check asks a
// dozen of them at the start of every process; the C library has asked
// them all before the run begins, so its answers are used where it gives
// them, and only elsewhere is the processor asked, in three questions.
struct VectorSupport {
  bool ssse3 = false;
  bool avx2 = false;
  bool avx512 = false;
};

#if defined(TRAVOLEN_ASKS_GLIBC)
// "Active" is what the processor has and the system saves the state of.
VectorSupport ask_processor() {
  VectorSupport support;
  support.ssse3 = CPU_FEATURE_ACTIVE(SSSE3);
  support.avx2 = CPU_FEATURE_ACTIVE(AVX2);
  support.avx512 = support.avx2 && CPU_FEATURE_ACTIVE(POPCNT) && CPU_FEATURE_ACTIVE(BMI1) &&
                   CPU_FEATURE_ACTIVE(BMI2) && CPU_FEATURE_ACTIVE(AVX512F) &&
                   CPU_FEATURE_ACTIVE(AVX512BW) && CPU_FEATURE_ACTIVE(AVX512_VBMI) &&
                   CPU_FEATURE_ACTIVE(AVX512_VBMI2);
  return support;
}
#else
VectorSupport ask_processor() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return {};
  VectorSupport support;
  support.ssse3 = (ecx >> 9 & 1) != 0;
  const bool os_saves = (ecx >> 27 & 1) != 0;  // OSXSAVE: the system tells what it saves
  const bool popcnt = (ecx >> 23 & 1) != 0;
  if (!os_saves || (ecx >> 28 & 1) == 0) return support;  // no AVX
  unsigned low = 0, high = 0;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  const bool ymm_saved = (low & 0x6) == 0x6;    // the SSE and AVX state
  const bool zmm_saved = (low & 0xe0) == 0xe0;  // the mask registers and the upper ZMM state
  if (!ymm_saved || __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return support;
  const auto bit = [](unsigned word, int at) { return (word >> at & 1) != 0; };
  support.avx2 = bit(ebx, 5);
  support.avx512 = support.avx2 && zmm_saved && popcnt && bit(ebx, 3) && bit(ebx, 8) &&
                   bit(ebx, 16) && bit(ebx, 30) && bit(ecx, 1) && bit(ecx, 6);
  return support;
}
#endif

// The answer, asked once: 0 not yet, else 1 + ssse3 + 2 * avx2 + 4 * avx512.
std::atomic<unsigned> vector_support{0};

VectorSupport processor_support() {
  unsigned known = vector_support.load(std::memory_order_relaxed);
  if (known == 0) {
    const VectorSupport asked = ask_processor();
    known = 1 + (asked.ssse3 ? 1 : 0) + (asked.avx2 ? 2 : 0) + (asked.avx512 ? 4 : 0);
    vector_support.store(known, std::memory_order_relaxed);
  }
  return {((known - 1) & 1) != 0, ((known - 1) & 2) != 0, ((known - 1) & 4) != 0};
}
#endif

TextWidth widest_available() {
#if defined(TRAVOLEN_NO_SIMD)
  return TextWidth::portable;
#else
  if (text_width_available(TextWidth::avx512)) return TextWidth::avx512;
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
#elif defined(TRAVOLEN_HAVE_SSSE3) && defined(TRAVOLEN_ASKS_PROCESSOR)
  return processor_support().ssse3;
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
    return processor_support().avx2;
#else
    return false;
#endif
  }
  if (width == TextWidth::avx512) {
#if defined(TRAVOLEN_HAVE_AVX512)
    return processor_support().avx512;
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
