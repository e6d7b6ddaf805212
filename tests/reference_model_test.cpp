// The conversion against a model of the old rules, written the plain way:
// the whole text in memory, CRs dropped, cut at the first Ctrl-Z, split
// into lines, and each line taken token by token.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "run/convert.h"
#include "staging/keyframe_rescale.h"

namespace travolen {
namespace {

std::vector<std::string> model_lines(std::string_view input) {
  std::string text;
  for (char c : input.substr(0, input.find('\x1a'))) {
    if (c != '\r') text += c;
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string::npos) lf = text.size();
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

// The status and the text the conversion should give (for a failure, what
// it would have written before stopping).
std::pair<ConvertStatus, std::string> model_convert(std::string_view input, frame_t new_total) {
  const std::vector<std::string> lines = model_lines(input);
  std::string out;
  auto token = [](LineCursor &cursor) { return std::string(next_token(cursor)); };
  LineCursor first{lines.size() > 0 ? lines[0] : std::string_view()};
  if (token(first) != "STAGE") return {ConvertStatus::not_staging, ""};
  LineCursor second{lines.size() > 1 ? lines[1] : std::string_view()};
  out += "STAGE \r\n" + token(second) + " " + std::to_string(new_total) + " \r\n";
  Rescaler rescaler;
  if (!begin_rescale(rescaler, new_total, parse_number(token(second)))) {
    return {ConvertStatus::zero_total, ""};
  }
  for (std::size_t i = 2; i < lines.size(); ++i) {
    LineCursor cursor{lines[i]};
    while (!at_line_end(cursor)) {
      const std::string t = token(cursor);
      out += t + " ";
      if (t != "FRAMES") continue;
      const frame_t start = parse_number(token(cursor));
      const frame_t end = parse_number(token(cursor));
      rescale_entry(rescaler, start, end);
      out += std::to_string(rescaler.out_start) + " " + std::to_string(rescaler.out_end) + " ";
    }
    out += "\r\n";
  }
  return {ConvertStatus::ok, out};
}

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
      input += random() % 8 == 0 ? std::string("FRAMES ") : std::string(1, alphabet[random() % alphabet.size()]);
    }
    expect_like_model(input, static_cast<frame_t>(2 + random() % 400), "round " + std::to_string(round));
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace travolen
