#include "keyframe_rescale.h"

#include <algorithm>
#include <cstdint>

namespace travolen {

bool begin_rescale(Rescaler &rescaler, frame_t new_total, frame_t old_total) {
  if (old_total == 0) return false;
  rescaler.new_total = new_total;
  // The double quotient of two 16-bit values, rounded once to single
  // precision, is the correctly rounded single-precision ratio.
  rescaler.frame_ratio = static_cast<float>(static_cast<double>(new_total) / old_total);
  rescaler.prev_end = 0;
  rescaler.out_start = 0;
  rescaler.out_end = 0;
  return true;
}

frame_t scaled_end(const Rescaler &rescaler, frame_t end) {
  // A 16-bit integer times a float is exact in double, so only the ceiling
  // rounds. It is taken on integers (|product| < 2^31), inline and without
  // a branch, where std::ceil is a library call on plain x86-64.
  const double product = static_cast<double>(end) * static_cast<double>(rescaler.frame_ratio);
  auto up = static_cast<std::int64_t>(product);  // toward zero
  up += static_cast<double>(up) < product ? 1 : 0;
  const std::int64_t held = std::min<std::int64_t>(up, rescaler.new_total);
  return static_cast<frame_t>(std::max<std::int64_t>(held, -32768));
}

void rescale_entry(Rescaler &rescaler, frame_t start, frame_t end) {
  if (start != 1 && end == 1) return;  // neither rule fits: repeat the last pair
  rescaler.out_start = start == 1 ? frame_t{1} : static_cast<frame_t>(rescaler.prev_end + 1);
  rescaler.out_end = scaled_end(rescaler, end);
  rescaler.prev_end = rescaler.out_end == rescaler.new_total ? frame_t{0} : rescaler.out_end;
}

namespace {

void note_entry(EntryLog &log, const EntryNumbers &numbers, const Rescaler &rescaler) {
  if (log.count++ < log.limit) {
    log.entries.push_back({numbers[0], numbers[1], rescaler.out_start, rescaler.out_end});
  }
}

}  // namespace

void rewrite_body_lines(Rescaler &rescaler, const ReaderLines &lines, TextWriter &writer) {
  write_lines(writer, lines, kFramesEntry,
              [&rescaler](const EntryNumbers &numbers, TextWriter &out) {
                rescale_entry(rescaler, numbers[0], numbers[1]);
                if (rescaler.log != nullptr) note_entry(*rescaler.log, numbers, rescaler);
                // The block writer keeps kOutputMargin bytes free: room for both numbers.
                write_number_in_margin(out, rescaler.out_start);
                write_number_in_margin(out, rescaler.out_end);
              });
}

}  // namespace travolen
