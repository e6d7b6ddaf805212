// SPDX-License-Identifier: MIT
// libFuzzer entry: any bytes through the conversion once for every width
// of the text code the processor runs (portable, SSE2, SSSE3, AVX2,
// AVX-512), which must
// give the same bytes, the same status and the same findings. The first
// three bytes choose the new frame total, how the input is cut into reads
// and how large the reader's buffer is, and the parts of the conversion in
// parts, which each width runs too; the rest is the staging file.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "memory_io.h"
#include "run/convert.h"
#include "staging/byte_classes.h"

namespace {

using travolen::ConvertStatus;
using travolen::TextWidth;

void require(bool holds) {
  if (!holds) std::abort();
}

// What one conversion gives, as a stream and in parts.
struct Result {
  ConvertStatus status = ConvertStatus::ok;
  std::string out;
  travolen::ConvertFindings found;
  std::uint64_t entries = 0;
  ConvertStatus status_in_parts = ConvertStatus::ok;
  std::string out_in_parts;
};

Result convert_with(TextWidth width, std::string_view input, travolen::frame_t new_total,
                    std::size_t step, std::size_t chunk, const travolen::PartPlan &plan) {
  require(travolen::force_text_width(width));
  travolen::MemorySource memory{input, step};
  Result result;
  result.status =
      travolen::convert(travolen::memory_source(memory), travolen::string_sink(result.out),
                        new_total, chunk, nullptr, &result.entries, &result.found);
  travolen::MemoryFile file{input, step};
  travolen::MemoryOutput parted;
  result.status_in_parts = travolen::convert_in_parts(
      travolen::memory_file(file), travolen::memory_output(parted), new_total, plan);
  result.out_in_parts = parted.text;
  return result;
}

bool same(const Result &a, const Result &b) {
  const auto &x = a.found;
  const auto &y = b.found;
  return a.status == b.status && a.out == b.out && a.entries == b.entries &&
         a.status_in_parts == b.status_in_parts && a.out_in_parts == b.out_in_parts &&
         x.entries == y.entries && x.ctrl_z_line == y.ctrl_z_line &&
         x.after_ctrl_z == y.after_ctrl_z && x.lookalikes == y.lookalikes &&
         x.lookalike_lines.kept == y.lookalike_lines.kept &&
         x.lookalike_lines.lines == y.lookalike_lines.lines &&
         x.lookalike_lines.more == y.lookalike_lines.more;
}

}  // namespace

// The name libFuzzer calls.
// NOLINTNEXTLINE(readability-identifier-naming)
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 3) return 0;
  const auto new_total = static_cast<travolen::frame_t>(2 + (data[0] | data[1] << 8) % 32766);
  const std::size_t step = (data[2] & 31) == 0 ? travolen::kChunkSize : (data[2] & 31);
  const std::size_t chunk =
      (data[2] >> 5) == 0 ? travolen::kChunkSize : std::size_t{8} << (data[2] >> 5);
  const std::string_view input(reinterpret_cast<const char *>(data + 3), size - 3);

  travolen::PartPlan plan;
  plan.input_size = input.size();
  plan.part_size = 1 + (data[1] & 63);
  plan.workers = 1 + (data[0] & 3);

  const TextWidth own = travolen::text_width();
  const Result portable = convert_with(TextWidth::portable, input, new_total, step, chunk, plan);
  for (TextWidth width : travolen::kTextWidths) {
    if (width == TextWidth::portable || !travolen::text_width_available(width)) continue;
    require(same(convert_with(width, input, new_total, step, chunk, plan), portable));
  }
  travolen::force_text_width(own);
  return 0;
}
