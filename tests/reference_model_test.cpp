// The conversion against the plain model of its rules.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "conversion_model.h"

namespace travolen {
namespace {

void expect_like_model(const std::string &input, frame_t new_total, const std::string &what) {
  const auto [status, expected] = model_convert(input, new_total);
  for (std::size_t step : {std::size_t{7}, std::size_t{4096}, kChunkSize}) {
    MemorySource memory{input, step};
    std::string out;
    EXPECT_EQ(convert(memory_source(memory), string_sink(out), new_total), status) << what;
    if (status == ConvertStatus::ok) {
      ASSERT_EQ(out, expected) << what << ", read " << step << " bytes at a time";
    }
  }
}

TEST(ReferenceModel, OneLongLineConvertsLikeManyShortOnes) {
  std::string entries;
  for (int i = 0; i < 40000; ++i) {
    entries += "FRAMES " + std::to_string(i % 7 == 0 ? 1 : 2 + i % 50) + " " +
               std::to_string(3 + i % 60) + (i % 5 == 0 ? "   " : " ") + "POSITION 1.5 -2 ";
  }
  expect_like_model("STAGE\r\nMAXFRAMES 60\r\n" + entries + "\r\n", 180, "one long line");
  expect_like_model("STAGE\r\nMAXFRAMES 60\r\n" + entries, 40, "one long last line");
}

TEST(ReferenceModel, AgreesOnRandomText) {
  // Bytes that matter to the rules, and a few that do not.
  const std::string alphabet = "FRAMES     \n\n\r\t0123456789-+x\x1a\v";
  std::mt19937 random(1995);
  for (int round = 0; round < 3000; ++round) {
    std::string input = round % 3 == 0 ? "STAGE\nH 60\n" : "STAGE\r\nMAXFRAMES 7\r\n";
    const std::size_t size = random() % (round % 50 == 0 ? 20000 : 300);
    for (std::size_t i = 0; i < size; ++i) {
      input += random() % 8 == 0 ? std::string("FRAMES ")
                                 : std::string(1, alphabet[random() % alphabet.size()]);
    }
    expect_like_model(input, static_cast<frame_t>(2 + random() % 400),
                      "round " + std::to_string(round));
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace travolen
