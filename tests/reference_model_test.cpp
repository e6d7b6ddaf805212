// The conversion against the plain model of its rules.
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>

#include "conversion_model.h"

namespace travolen {
namespace {

// Converts `input` read in steps of several sizes, into buffers of several
// sizes (small ones cut lines into pieces and grow for long tokens), and
// compares each result with the model's.
void expect_like_model(const std::string &input, frame_t new_total, const std::string &what) {
  const auto [status, expected] = model_convert(input, new_total);
  const std::pair<std::size_t, std::size_t> reads[] = {
      {7, kChunkSize}, {4096, kChunkSize}, {kChunkSize, kChunkSize}, {3, 64}, {kChunkSize, 100}};
  for (const auto &[step, chunk] : reads) {
    MemorySource memory{input, step};
    std::string out;
    EXPECT_EQ(convert(memory_source(memory), string_sink(out), new_total, chunk), status) << what;
    if (status == ConvertStatus::ok) {
      ASSERT_EQ(out, expected) << what << ", read " << step << " bytes at a time into " << chunk;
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

TEST(ReferenceModel, LinesTooLongToHoldConvertInPieces) {
  // Entries, chains of keywords and runs of spaces everywhere, so that the
  // pieces are cut next to them in every way.
  const std::string words[] = {"FRAMES", "FRAMES", "1", "22", "-5", "x", "FRAMESX", "\t7"};
  std::mt19937 random(60);
  for (int round = 0; round < 3; ++round) {
    std::string input = "STAGE\r\nMAXFRAMES 60\r\n";
    while (input.size() < 3 * kChunkSize) {
      input += words[random() % std::size(words)];
      input += std::string(1 + random() % 3, ' ');
      if (random() % 200000 == 0) input += "\r\n";
    }
    for (std::size_t step : {std::size_t{4093}, std::size_t{65536}, kChunkSize}) {
      MemorySource memory{input, step};
      std::string out;
      ASSERT_EQ(convert(memory_source(memory), string_sink(out), 180), ConvertStatus::ok);
      ASSERT_EQ(out, model_convert(input, 180).second) << "round " << round << ", step " << step;
    }
  }
}

TEST(ReferenceModel, AgreesAcrossBlockEdgesAndPieceCuts) {
  // Each thing that the block writer or the piece cutter treats apart,
  // put at every offset around the first two block edges and the piece
  // thresholds of the small buffers (half of 64 and of 100 bytes).
  const std::string things[] = {"FRAMES 1 30", "FRAMES 31 60", "\r\n",           "      ",
                                "\n",          "FRAMES\r\n",   "x\r\nFRAMES 5 9"};
  const std::string fillers[] = {"y", " ", "y "};
  for (const std::string &thing : things) {
    for (const std::string &filler : fillers) {
      for (std::size_t offset = 0; offset < 140; ++offset) {
        std::string body;
        while (body.size() < offset) body += filler;
        body.resize(offset);
        body += thing + " z FRAMES 2 7\r\n";
        expect_like_model(
            "STAGE\r\nMAXFRAMES 60\r\n" + body, 180,
            "\"" + thing + "\" at " + std::to_string(offset) + " after \"" + filler + "\"");
        if (HasFailure()) return;
      }
    }
  }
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
