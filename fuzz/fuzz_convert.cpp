// SPDX-License-Identifier: MIT
// libFuzzer entry: any bytes through the whole conversion, in memory. The
// first three bytes choose the new frame total, how the input is cut into
// reads and how large the reader's buffer is; the rest is the staging file.
// Checks what always holds, and that the result, and what the conversion
// found beside it, are what the plain model of the rules gives, both from
// the stream and from the conversion in parts (parts of a size and a
// number of workers the same bytes choose).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "conversion_model.h"

namespace {

using travolen::ConvertStatus;
using travolen::frame_t;

void require(bool holds) {
  if (!holds) std::abort();
}

// Every line ends with CR LF; a line is its tokens, each with one space
// after it (so no leading space, no doubled space but an empty last token's);
// no FRAMES end passes the total.
void check_output(std::string_view out, std::size_t input_lines, frame_t new_total) {
  std::size_t lines = 0;
  while (!out.empty()) {
    const std::size_t crlf = out.find("\r\n");
    require(crlf != std::string_view::npos);
    const std::string_view line = out.substr(0, crlf);
    out.remove_prefix(crlf + 2);
    require(line.find_first_of("\r\n") == std::string_view::npos);
    if (!line.empty()) {
      require(line.back() == ' ');
      require(line.front() != ' ' || line == " ");
      const std::size_t doubled = line.find("  ");
      require(doubled == std::string_view::npos || doubled + 2 == line.size());
    }
    if (lines++ < 2) continue;  // the header lines hold no entries
    std::size_t at = 0;
    while ((at = line.find("FRAMES ", at)) != std::string_view::npos) {
      const bool starts_token = at == 0 || line[at - 1] == ' ';
      at += 7;
      if (!starts_token) continue;
      const std::size_t end_at = line.find(' ', at) + 1;
      require(std::atoi(std::string(line.substr(end_at)).c_str()) <= new_total);
      at = line.find(' ', end_at);
    }
  }
  require(lines == std::max<std::size_t>(input_lines, 2));
}

// True when no word of the text is longer than the words like FRAMES that
// are told wherever the text is cut: the model takes every word whole.
bool words_are_short(std::string_view input) {
  for (const std::string &line : travolen::model_lines(input)) {
    travolen::LineCursor cursor{line};
    while (!travolen::at_line_end(cursor)) {
      if (travolen::next_token(cursor).size() > travolen::kLongestLookalike) return false;
    }
  }
  return true;
}

// What the conversion found against the model: all of it where the words
// are short, else what follows the Ctrl-Z and the entries.
void check_findings(const travolen::ConvertFindings &found,
                    const travolen::ConvertFindings &expected, bool short_words) {
  require(found.entries == expected.entries);
  require(found.ctrl_z_line == expected.ctrl_z_line);
  require(found.after_ctrl_z == expected.after_ctrl_z);
  if (!short_words) return;
  require(found.lookalikes == expected.lookalikes);
  require(found.lookalike_lines.kept == expected.lookalike_lines.kept);
  require(found.lookalike_lines.lines == expected.lookalike_lines.lines);
  require(found.lookalike_lines.more == expected.lookalike_lines.more);
}

}  // namespace

// The name libFuzzer calls.
// NOLINTNEXTLINE(readability-identifier-naming)
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 3) return 0;
  const auto new_total = static_cast<frame_t>(2 + (data[0] | data[1] << 8) % 32766);
  // The low bits choose a read size; the high ones a buffer of 16 bytes to
  // the usual size, so that small buffers cut lines into pieces and grow.
  const std::size_t step = (data[2] & 31) == 0 ? travolen::kChunkSize : (data[2] & 31);
  const std::size_t chunk =
      (data[2] >> 5) == 0 ? travolen::kChunkSize : std::size_t{8} << (data[2] >> 5);
  const std::string_view input(reinterpret_cast<const char *>(data + 3), size - 3);

  travolen::MemorySource memory{input, step};
  std::string out;
  travolen::ConvertFindings found;
  const ConvertStatus status =
      travolen::convert(travolen::memory_source(memory), travolen::string_sink(out), new_total,
                        chunk, nullptr, nullptr, &found);
  const auto [expected_status, expected] = travolen::model_convert(input, new_total);
  const travolen::ConvertFindings expected_findings = travolen::model_findings(input);
  const bool short_words = words_are_short(input);
  require(status == expected_status);
  if (status == ConvertStatus::ok) {
    require(out == expected);
    check_output(out, travolen::model_lines(input).size(), new_total);
    check_findings(found, expected_findings, short_words);
  }

  travolen::MemoryFile file{input, step};
  travolen::MemoryOutput parted;
  travolen::PartPlan plan;
  plan.input_size = input.size();
  plan.part_size = 1 + (data[1] & 63);
  plan.workers = 1 + (data[0] & 3);
  travolen::ConvertFindings found_in_parts;
  require(travolen::convert_in_parts(travolen::memory_file(file), travolen::memory_output(parted),
                                     new_total, plan, nullptr, &found_in_parts) == expected_status);
  if (expected_status == ConvertStatus::ok) {
    require(parted.text == expected);
    check_findings(found_in_parts, expected_findings, short_words);
  }
  return 0;
}
