// SPDX-License-Identifier: MIT
// The keyframe rule: each entry rescaled and chained, ends rounded up in
// single precision, a zero total refused, and body lines rewritten.
#include "staging/keyframe_rescale.h"

#include "body_written.h"
#include "memory_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace travolen {
namespace {

struct Entry {
  frame_t start, end;          // as read
  frame_t out_start, out_end;  // as written
};

struct EntryChain {
  const char *name;
  frame_t new_total, old_total;
  std::vector<Entry> entries;
};

TEST(RescaleEntry, FollowsTheKeyframeRule) {
  const EntryChain chains[] = {
      {"ratio 3, chained up to the total and afresh",
       180,
       60,
       {{1, 30, 1, 90}, {31, 45, 91, 135}, {46, 60, 136, 180}, {10, 20, 1, 60}}},
      {"40/60 is held a little above two thirds",
       40,
       60,
       {{1, 30, 1, 21}, {31, 60, 22, 40}, {1, 15, 1, 11}, {1, 59, 1, 40}}},
      {"100/60 is held a little below five thirds", 100, 60, {{1, 30, 1, 50}, {31, 60, 51, 100}}},
      {"FRAMES 1 1", 180, 60, {{1, 1, 1, 3}}},
      {"FRAMES 1 1 at ratio one half", 30, 60, {{1, 1, 1, 1}}},
      {"ends far beyond the total", 30000, 10, {{1, 20000, 1, 30000}, {5, 32767, 1, 30000}}},
      {"a bare keyword is 0 0", 180, 60, {{1, 10, 1, 30}, {0, 0, 31, 0}, {0, 0, 1, 0}}},
      {"start not 1, end 1, repeats the last pair",
       180,
       60,
       {{5, 1, 0, 0}, {1, 10, 1, 30}, {7, 1, 1, 30}, {11, 20, 31, 60}}},
      {"negative old total", 180, -60, {{1, 30, 1, -90}, {2, 2, -89, -6}}},
      {"scaled ends below -32768 are held there", 32767, 1, {{1, -2, 1, -32768}}},
  };
  // Each chain twice over, with a table of scaled ends the second time, so
  // that ends are looked up as well as worked out.
  for (const EntryChain &chain : chains) {
    ScaledEnds ends;
    Rescaler rescaler;
    rescaler.ends = &ends;
    ASSERT_TRUE(begin_rescale(rescaler, chain.new_total, chain.old_total));
    for (int pass = 0; pass < 2; ++pass) {
      rescaler.chain = Chain{};
      for (const Entry &e : chain.entries) {
        rescale_entry(rescaler, e.start, e.end);
        EXPECT_EQ(rescaler.chain.out_start, e.out_start)
            << chain.name << ": " << e.start << ' ' << e.end << ", pass " << pass;
        EXPECT_EQ(rescaler.chain.out_end, e.out_end)
            << chain.name << ": " << e.start << ' ' << e.end << ", pass " << pass;
      }
    }
  }
}

TEST(ScaledEnd, RoundsUpExactlyForEveryFrameNumber) {
  // Every 16-bit end, at ratios above and below one, whole and not,
  // negative too, against the plain formula with the library's ceiling.
  const std::pair<frame_t, frame_t> totals[] = {{40, 60},   {100, 60},  {180, 60}, {24, 60},
                                                {32767, 1}, {2, 32767}, {7, -3},   {32767, -32768}};
  for (const auto &[new_total, old_total] : totals) {
    Rescaler rescaler;
    ASSERT_TRUE(begin_rescale(rescaler, new_total, old_total));
    // An entry that starts at 1 ends at the scaled end, worked out or
    // kept from the first time its end was met.
    ScaledEnds ends;
    Rescaler kept = rescaler;
    kept.ends = &ends;
    for (int pass = 0; pass < 2; ++pass) {
      for (int end = -32768; end <= 32767; ++end) {
        const double up = std::ceil(end * static_cast<double>(rescaler.frame_ratio));
        const auto held =
            static_cast<frame_t>(std::max(std::min(up, static_cast<double>(new_total)), -32768.0));
        ASSERT_EQ(scaled_end(rescaler, static_cast<frame_t>(end)), held)
            << new_total << '/' << old_total << ", end " << end;
        rescale_entry(kept, 1, static_cast<frame_t>(end));
        ASSERT_EQ(kept.chain.out_end, held)
            << new_total << '/' << old_total << ", end " << end << ", pass " << pass;
      }
    }
  }
}

TEST(BeginRescale, RefusesAZeroTotal) {
  Rescaler rescaler;
  EXPECT_FALSE(begin_rescale(rescaler, 180, 0));
}

TEST(BeginRescale, HoldsTheRatioInSinglePrecision) {
  Rescaler rescaler;
  ASSERT_TRUE(begin_rescale(rescaler, 40, 60));
  EXPECT_EQ(rescaler.frame_ratio, 11184811.0f / 16777216.0f);
  ASSERT_TRUE(begin_rescale(rescaler, 100, 60));
  EXPECT_EQ(static_cast<double>(rescaler.frame_ratio), 1.66666662693023681640625);
}

// Body text as written at ratio 3, starting from a fresh chain, read
// `step` bytes at a time.
std::string rewritten(std::string_view body, std::size_t step = kChunkSize) {
  Rescaler rescaler;
  EXPECT_TRUE(begin_rescale(rescaler, 180, 60));
  return body_written(body, kFramesEntry, step,
                      [&](const ReaderLines &lines, TextWriter &writer, BodyNotes &notes) {
                        rewrite_body_lines(rescaler, lines, writer, notes);
                      });
}

TEST(RewriteBodyLines, RewritesEveryEntryAndNormalisesSpacing) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\n", "\r\n"},
      {"   \n", " \r\n"},
      {"   A   B\n", "A B \r\n"},
      {"A B  \n", "A B  \r\n"},
      {" FRAMES 1 30\n", "FRAMES 1 90 \r\n"},
      {"FRAMES 1 30 FRAMES 31 45 x\n", "FRAMES 1 90 FRAMES 91 135 x \r\n"},
      {"FRAMES 1 30 \n", "FRAMES 1 90  \r\n"},
      {"FRAMES 1 30   x  \n", "FRAMES 1 90 x  \r\n"},
      {"FRAMES\n", "FRAMES 1 0 \r\n"},
      {"FRAMES   \n", "FRAMES 1 0 \r\n"},
      {"FRAMES\r\nFRAMES 1 3\r\n", "FRAMES 1 0 \r\nFRAMES 1 9 \r\n"},
      {"\tFRAMES 1 30\n", "\tFRAMES 1 30 \r\n"},
      {"frames 1 30 FRAMESX 1 30 FRAME 1 30 FFRAMES\n",
       "frames 1 30 FRAMESX 1 30 FRAME 1 30 FFRAMES \r\n"},
      {"FRAMES 1 30abc junk\n", "FRAMES 1 90 junk \r\n"},
      {"FRAMES 1\n30\n", "FRAMES 1 0 \r\n30 \r\n"},  // an entry ends with its line
      {"A\r\n\r\n", "A \r\n\r\n"},
      {"A\rB\r\r\nC", "AB \r\nC \r\n"},
      {"FRA\rMES 1 30\n", "FRAMES 1 90 \r\n"},
  };
  for (const auto &[body, expected] : cases) {
    for (std::size_t step : {std::size_t{1}, std::size_t{5}, kChunkSize}) {
      EXPECT_EQ(rewritten(body, step), expected) << '"' << body << "\" step " << step;
    }
  }
}

}  // namespace
}  // namespace travolen
