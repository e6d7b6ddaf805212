// SPDX-License-Identifier: MIT
// The byte classification of a block: the AVX2 and SSE2 kernels and the
// portable one find the same spaces, line ends, first letters and stray CRs.
#include "staging/byte_classes.h"

#include <gtest/gtest.h>

#include <string>

namespace travolen {
namespace {

// A block of text padded to a whole block, as the reader's tail pads it.
std::string block_of(const std::string &text) {
  std::string block = text;
  block.resize(kBlockSize, '\0');
  return block;
}

std::uint64_t bits_where(const std::string &block, char c) {
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < block.size(); ++i) bits |= block[i] == c ? std::uint64_t{1} << i : 0;
  return bits;
}

// Where the keyword FRAMES, or a word like it, may begin: F, f or a tab.
std::uint64_t first_bytes(const std::string &block) {
  return bits_where(block, 'F') | bits_where(block, 'f') | bits_where(block, '\t');
}

const std::string kBlocks[] = {
    "",
    "FRAMES 1 30\n",
    "  FRAMES  1   30\r\n\tFRAMES\n",
    std::string(64, ' '),
    std::string(64, '\n'),
    std::string(64, 'F'),
    "x\xff\x80 F\n" + std::string(50, 'y') + " F\nF",
    std::string(63, 'a') + "F",
    // Both cases and tabs, beside the bytes one bit away from them.
    "frames Frames\tfRaMeS \xe6\xc6\x86\x46\x66\x29\x09\x0b\x08 FF ff",
};

TEST(ByteClasses, BothKernelsFindSpacesLineEndsAndTheFirstLetter) {
  for (const std::string &text : kBlocks) {
    const std::string block = block_of(text);
    const ByteClasses expected{bits_where(block, ' '), bits_where(block, '\n'), first_bytes(block)};
    const ByteClasses portable = classify_portable(block.data(), 'F');
    EXPECT_EQ(portable.space, expected.space) << '"' << text << '"';
    EXPECT_EQ(portable.newline, expected.newline) << '"' << text << '"';
    EXPECT_EQ(portable.first, expected.first) << '"' << text << '"';
#if defined(TRAVOLEN_HAVE_SSE2)
    const ByteClasses sse2 = classify_sse2(block.data(), 'F');
    EXPECT_EQ(sse2.space, expected.space) << '"' << text << '"';
    EXPECT_EQ(sse2.newline, expected.newline) << '"' << text << '"';
    EXPECT_EQ(sse2.first, expected.first) << '"' << text << '"';
#endif
#if defined(TRAVOLEN_HAVE_AVX2)
    if (text_width_available(TextWidth::avx2)) {
      const ByteClasses avx2 = classify_avx2(block.data(), 'F');
      EXPECT_EQ(avx2.space, expected.space) << '"' << text << '"';
      EXPECT_EQ(avx2.newline, expected.newline) << '"' << text << '"';
      EXPECT_EQ(avx2.first, expected.first) << '"' << text << '"';
    }
#endif
  }
}

TEST(ByteClasses, BothKernelsTellAStrayCr) {
  struct Case {
    std::string text;
    bool cr_before_lf_only;
  };
  const Case cases[] = {
      {"", true},
      {"A\r\nB\r\n", true},
      {"A\rB", false},
      {std::string(15, 'x') + "\r\n", true},
      {std::string(15, 'x') + "\rx", false},  // the CR ends one 16-byte step, its byte the next
      {std::string(16, 'x') + "\r\n" + std::string(20, 'x'), true},
      {std::string(40, 'x') + "\r" + std::string(20, 'x'), false},
      // Around the 64-byte steps of AVX2 and the 16-byte steps after them.
      {std::string(63, 'x') + "\rx" + std::string(80, 'x'), false},
      {std::string(31, 'x') + "\rx" + std::string(80, 'x'), false},
      {std::string(64, 'x') + "\r\n" + std::string(64, 'x') + "\r\n", true},
      {std::string(64, 'x') + "\r\n" + std::string(70, 'x') + "\rx", false},
      {std::string(127, 'x') + "\r\n", true},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(cr_before_lf_only_portable(c.text.data(), c.text.size()), c.cr_before_lf_only)
        << '"' << c.text << '"';
#if defined(TRAVOLEN_HAVE_SSE2)
    EXPECT_EQ(cr_before_lf_only_sse2(c.text.data(), c.text.size()), c.cr_before_lf_only)
        << '"' << c.text << '"';
#endif
#if defined(TRAVOLEN_HAVE_AVX2)
    if (text_width_available(TextWidth::avx2)) {
      EXPECT_EQ(cr_before_lf_only_avx2(c.text.data(), c.text.size()), c.cr_before_lf_only)
          << '"' << c.text << '"';
    }
#endif
  }
}

}  // namespace
}  // namespace travolen
