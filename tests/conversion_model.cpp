// SPDX-License-Identifier: MIT
#include "conversion_model.h"

#include <algorithm>
#include <cctype>

#include "staging/keyframe_rescale.h"

namespace travolen {

// A slow, direct statement of the conversion gives tests an expected result. The input is first
// cleaned and split into lines; the conversion then rebuilds the output token by token, while the
// findings walk the same lines again and count. Both treat the first two lines as the header and
// start the body at index 2. Tokens, number parsing and the rescaling itself come from the staging
// code, so the model restates how text is handled and not the frame arithmetic.
std::vector<std::string> model_lines(std::string_view input) {
  std::string text;
  for (char c : input.substr(0, input.find('\x1a'))) {
    if (c != '\r') text += c;
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A final newline adds no empty line: "a\n" gives one line and "a\n\n" gives two.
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
  // This takes the second line's first word, so that the next token, read below, is the old total.
  // For "MAXFRAMES 60" and 180 it writes "MAXFRAMES 180". Further words of both header lines are
  // dropped.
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
      // Two statements keep the order fixed; as arguments of one call the two reads could happen
      // in either order.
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

namespace {

// A tab before FRAMES, or FRAMES in another case: after the word's leading
// tabs, the six letters in any case, then nothing more or a tab.
bool model_lookalike(std::string word) {
  // The word is kept with its tabs, because "\tFRAMES" becomes exactly FRAMES once they are erased
  // and must still count, while a true FRAMES must not.
  const std::string plain = word;
  word.erase(0, word.find_first_not_of('\t'));
  if (word.size() < 6) return false;
  for (std::size_t i = 0; i < 6; ++i) {
    if (std::toupper(static_cast<unsigned char>(word[i])) != "FRAMES"[i]) return false;
  }
  return (word.size() == 6 && plain != "FRAMES") || (word.size() > 6 && word[6] == '\t');
}

}  // namespace

ConvertFindings model_findings(std::string_view input) {
  ConvertFindings found;
  const std::vector<std::string> lines = model_lines(input);
  for (std::size_t i = 2; i < lines.size(); ++i) {
    LineCursor cursor{lines[i]};
    while (!at_line_end(cursor)) {
      const std::string word(next_token(cursor));
      if (word == "FRAMES") {
        ++found.entries;
        next_token(cursor);  // its numbers are no words of their own
        next_token(cursor);
      } else if (model_lookalike(word)) {
        ++found.lookalikes;
        add_line(found.lookalike_lines, i + 1);
      }
    }
  }
  // Searched in the raw input, since model_lines has already cut the text here.
  const std::size_t ctrl_z = input.find('\x1a');
  if (ctrl_z == std::string_view::npos) return found;
  const std::string_view after = input.substr(ctrl_z + 1);
  // Further Ctrl-Z bytes alone are not reported. If anything else follows, the size below counts
  // all bytes after the first Ctrl-Z, later ones included.
  if (after.find_first_not_of('\x1a') == std::string_view::npos) return found;
  const std::string_view before = input.substr(0, ctrl_z);
  found.ctrl_z_line =
      1 + static_cast<std::uint64_t>(std::count(before.begin(), before.end(), '\n'));
  found.after_ctrl_z = after.size();
  return found;
}

std::string findings_text(const ConvertFindings &found) {
  std::string text = std::to_string(found.entries) + " entries; Ctrl-Z line " +
                     std::to_string(found.ctrl_z_line) + ", " + std::to_string(found.after_ctrl_z) +
                     " bytes after; " + std::to_string(found.lookalikes) + " lookalikes on lines";
  for (std::size_t i = 0; i < found.lookalike_lines.kept; ++i) {
    text += ' ';
    text += std::to_string(found.lookalike_lines.lines[i]);
  }
  return text + (found.lookalike_lines.more ? " and more" : "");
}

}  // namespace travolen
