// SPDX-License-Identifier: MIT
#include "conversion_model.h"

#include "staging/keyframe_rescale.h"

namespace travolen {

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
      out += std::to_string(rescaler.chain.out_start) + " " +
             std::to_string(rescaler.chain.out_end) + " ";
    }
    out += "\r\n";
  }
  return {ConvertStatus::ok, out};
}

}  // namespace travolen
