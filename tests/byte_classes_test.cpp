// SPDX-License-Identifier: MIT
// The byte classification of a block: the AVX2 and SSE2 kernels and the
// portable one find the same spaces, line ends, first letters and stray CRs;
// and the common text, written 32 (AVX2) or 16 (SSSE3) bytes a step as a
// byte at a time.
#include "staging/byte_classes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "staging/common_text.h"
#include "staging/common_text_ssse3.h"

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

TEST(ByteClasses, OneLookAtAReadFindsTheCtrlZAndEveryLoneCrBeforeIt) {
  struct Case {
    std::string text;
    std::size_t ctrl_z;
    bool lone_cr;
  };
  const std::string lines = std::string(20, 'x') + "\r\n";
  const Case cases[] = {
      {"", 0, false},
      {"\x1a", 0, false},
      {"A\r\nB\x1a\rC", 4, false},  // a lone CR after the Ctrl-Z is never read
      {"A\rB\x1a", 3, true},
      {lines + lines + lines + "\x1a" + std::string(80, 'y'), 66, false},
      {std::string(63, 'x') + "\rx" + std::string(80, 'x'), 145, true},
      {std::string(64, 'x') + "\r\n" + std::string(70, 'x') + "\rx", 138, true},
      {std::string(70, 'x') + "\x1a" + std::string(70, 'x') + "\rx", 70, false},
      {std::string(130, 'x') + "\x1a" + "\x1a", 130, false},
      {std::string(127, 'x') + "\r\n", 129, false},
  };
  for (const Case &c : cases) {
    const ReadLook portable = look_at_read_portable(c.text.data(), c.text.size());
    EXPECT_EQ(portable.ctrl_z, c.ctrl_z) << '"' << c.text << '"';
    EXPECT_EQ(portable.lone_cr, c.lone_cr) << '"' << c.text << '"';
#if defined(TRAVOLEN_HAVE_SSE2)
    const ReadLook sse2 = look_at_read_sse2(c.text.data(), c.text.size());
    EXPECT_EQ(sse2.ctrl_z, c.ctrl_z) << '"' << c.text << '"';
    EXPECT_EQ(sse2.lone_cr, c.lone_cr) << '"' << c.text << '"';
#endif
#if defined(TRAVOLEN_HAVE_AVX2)
    if (text_width_available(TextWidth::avx2)) {
      const ReadLook avx2 = look_at_read_avx2(c.text.data(), c.text.size());
      EXPECT_EQ(avx2.ctrl_z, c.ctrl_z) << '"' << c.text << '"';
      EXPECT_EQ(avx2.lone_cr, c.lone_cr) << '"' << c.text << '"';
    }
#endif
  }
}

#if defined(TRAVOLEN_HAVE_AVX2) || defined(TRAVOLEN_HAVE_SSSE3)
// A vector writer of common text, and the bytes of its step.
struct VectorCommon {
  const char *name;
  CommonText (*write)(const char *, const char *, char *&, bool &, char);
  std::size_t step;
};

// The vector writers of common text the processor runs.
std::vector<VectorCommon> vector_writers() {
  std::vector<VectorCommon> writers;
#if defined(TRAVOLEN_HAVE_AVX2)
  if (text_width_available(TextWidth::avx2)) {
    writers.push_back({"AVX2", CommonWriter<Avx2Classes>::write, 32});
  }
#endif
#if defined(TRAVOLEN_HAVE_AVX512)
  if (text_width_available(TextWidth::avx512)) {
    writers.push_back({"AVX-512", CommonWriter<Avx512Classes>::write, 64});
  }
#endif
#if defined(TRAVOLEN_HAVE_SSSE3)
  if (text_width_available(TextWidth::ssse3)) {
    writers.push_back({"SSSE3", CommonWriter<Ssse3Classes>::write, 16});
  }
#endif
  return writers;
}

// True when the byte at `i` begins a token that may be the keyword FRAMES or
// like it; `after_space` says whether the byte before `from` is a space.
bool may_begin_keyword(const std::string &text, std::size_t i, std::size_t from, bool after_space) {
  const bool follows = i == from ? after_space : text[i - 1] == ' ' || text[i - 1] == '\n';
  return follows && (text[i] == 'F' || text[i] == 'f' || text[i] == '\t');
}

// Writes `text` (padded as the reader pads it) from `from` with the vector
// writer and with the byte rule, and expects the same bytes, the same stop
// and the same state after it.
void expect_common_like_bytes(const VectorCommon &writer, const std::string &text, std::size_t from,
                              bool after_space) {
  std::string padded = text;
  padded.append(kReadableTail, '\0');
  const char *const begin = padded.data() + from;
  const char *const limit = padded.data() + text.size();
  std::string vector_out(4 * text.size() + 64, '\0');
  char *out = vector_out.data();
  bool vector_after = after_space;
  const CommonText common = writer.write(begin, limit, out, vector_after, 'F');
  // The byte rule stops at the first possible keyword, or at the last whole step.
  std::size_t stop = from;
  bool keyword = false;
  while (text.size() - stop >= writer.step && !keyword) {
    for (std::size_t i = stop; i < stop + writer.step && !keyword; ++i) {
      keyword = may_begin_keyword(text, i, from, after_space);
      if (keyword) stop = i;
    }
    if (!keyword) stop += writer.step;
  }
  std::string byte_out(4 * text.size() + 64, '\0');
  bool byte_after = after_space;
  char *const byte_end = write_common_portable(begin, stop - from, byte_out.data(), byte_after);
  if (keyword) byte_after = true;
  const std::string what =
      std::string(writer.name) + ": \"" + text + "\" from " + std::to_string(from);
  ASSERT_EQ(common.at - padded.data(), static_cast<std::ptrdiff_t>(stop)) << what;
  EXPECT_EQ(common.keyword, keyword) << what;
  EXPECT_EQ(std::string(vector_out.data(), out), std::string(byte_out.data(), byte_end)) << what;
  EXPECT_EQ(vector_after, byte_after) << what;
  EXPECT_EQ(common.line_ends,
            static_cast<std::uint64_t>(std::count(begin, limit - text.size() + stop, '\n')))
      << what;
}

TEST(ByteClasses, CommonTextIsWrittenAsTheByteRuleWritesIt) {
  const std::vector<VectorCommon> writers = vector_writers();
  if (writers.empty()) GTEST_SKIP() << "no vector writer of common text";
  // Line ends at and around the steps' edges and the lanes', runs of spaces
  // across them, empty lines, lines of spaces, possible keywords at every
  // place, and a CR before every LF or none.
  const std::string alphabet = "ab     \n\n\n\tFfx.";
  std::mt19937 random(32);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const std::size_t size = random() % 200;
    for (std::size_t i = 0; i < size; ++i) {
      const char c = alphabet[random() % alphabet.size()];
      if (c == '\n' && round % 2 == 0) text += '\r';
      // Fewer possible keywords, so that most steps run whole.
      if ((c == 'F' || c == 'f' || c == '\t') && random() % 8 != 0) continue;
      text += c;
    }
    const std::size_t from = text.empty() ? 0 : random() % (text.size() / 4 + 1);
    const bool after_space = random() % 2 == 0;
    for (const VectorCommon &writer : writers)
      expect_common_like_bytes(writer, text, from, after_space);
    if (HasFailure()) return;
  }
  // A line end at every byte of the first two steps of the widest writer.
  for (std::size_t at = 0; at < 2 * 64 + 6; ++at) {
    std::string text(2 * 64 + 36, 'y');
    for (std::size_t i = 1; i < at; i += 7) text[i] = ' ';
    text.replace(at, 2, "\r\n");
    for (const VectorCommon &writer : writers) {
      expect_common_like_bytes(writer, text, 0, true);
      expect_common_like_bytes(writer, "  " + text, 0, true);
    }
  }
}
#endif

}  // namespace
}  // namespace travolen
