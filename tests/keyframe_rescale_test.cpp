#include "staging/keyframe_rescale.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace travolen {
namespace {

struct Entry {
  frame_t start, end;        // as read
  frame_t out_start, out_end;  // as written
};

struct Chain {
  const char *name;
  frame_t new_total, old_total;
  std::vector<Entry> entries;
};

TEST(RescaleEntry, FollowsTheKeyframeRule) {
  const Chain chains[] = {
      {"ratio 3, chained up to the total and afresh",
       180, 60, {{1, 30, 1, 90}, {31, 45, 91, 135}, {46, 60, 136, 180}, {10, 20, 1, 60}}},
      {"40/60 is held a little above two thirds",
       40, 60, {{1, 30, 1, 21}, {31, 60, 22, 40}, {1, 15, 1, 11}, {1, 59, 1, 40}}},
      {"100/60 is held a little below five thirds", 100, 60, {{1, 30, 1, 50}, {31, 60, 51, 100}}},
      {"FRAMES 1 1", 180, 60, {{1, 1, 1, 3}}},
      {"FRAMES 1 1 at ratio one half", 30, 60, {{1, 1, 1, 1}}},
      {"ends far beyond the total", 30000, 10, {{1, 20000, 1, 30000}, {5, 32767, 1, 30000}}},
      {"a bare keyword is 0 0", 180, 60, {{1, 10, 1, 30}, {0, 0, 31, 0}, {0, 0, 1, 0}}},
      {"start not 1, end 1, repeats the last pair",
       180, 60, {{5, 1, 0, 0}, {1, 10, 1, 30}, {7, 1, 1, 30}, {11, 20, 31, 60}}},
      {"negative old total", 180, -60, {{1, 30, 1, -90}, {2, 2, -89, -6}}},
      {"scaled ends below -32768 are held there", 32767, 1, {{1, -2, 1, -32768}}},
  };
  for (const Chain &chain : chains) {
    Rescaler rescaler;
    ASSERT_TRUE(begin_rescale(rescaler, chain.new_total, chain.old_total));
    for (const Entry &e : chain.entries) {
      rescale_entry(rescaler, e.start, e.end);
      EXPECT_EQ(rescaler.out_start, e.out_start) << chain.name << ": " << e.start << ' ' << e.end;
      EXPECT_EQ(rescaler.out_end, e.out_end) << chain.name << ": " << e.start << ' ' << e.end;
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

// A body line as written at ratio 3, starting from a fresh chain.
std::string rewritten(std::string_view line) {
  Rescaler rescaler;
  EXPECT_TRUE(begin_rescale(rescaler, 180, 60));
  std::string out;
  auto writer = std::make_unique<TextWriter>();
  writer->sink = string_sink(out);
  rewrite_body_line(rescaler, line, *writer);
  EXPECT_TRUE(flush(*writer));
  return out;
}

TEST(RewriteBodyLine, RewritesEveryEntryAndNormalisesSpacing) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"   ", " "},
      {"   A   B", "A B "},
      {"A B  ", "A B  "},
      {" FRAMES 1 30", "FRAMES 1 90 "},
      {"FRAMES 1 30 FRAMES 31 45 x", "FRAMES 1 90 FRAMES 91 135 x "},
      {"FRAMES 1 30 ", "FRAMES 1 90  "},
      {"FRAMES", "FRAMES 1 0 "},
      {"FRAMES   ", "FRAMES 1 0 "},
      {"\tFRAMES 1 30", "\tFRAMES 1 30 "},
      {"frames 1 30 FRAMESX 1 30", "frames 1 30 FRAMESX 1 30 "},
      {"FRAMES 1 30abc junk", "FRAMES 1 90 junk "},
  };
  for (const auto &[line, expected] : cases) EXPECT_EQ(rewritten(line), expected) << '"' << line << '"';
}

}  // namespace
}  // namespace travolen
