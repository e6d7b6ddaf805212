// SPDX-License-Identifier: MIT
// The preview of a conversion: every FRAMES entry as the conversion would
// write it, read from a source and written nowhere.
#ifndef TRAVOLEN_PREVIEW_H
#define TRAVOLEN_PREVIEW_H

#include <cstdint>
#include <string_view>

#include "convert.h"

namespace travolen {

// One entry: where it stands, its pair as read and as it would be written,
// and what may surprise in it. Or a word like FRAMES that is no entry, with
// the two numbers after it, as they stay.
struct PreviewEntry {
  std::uint64_t line = 0;  // of the file, the first line being 1
  // The actor's name after the last ACTOR before it, as written: a word,
  // or the words from an opening double quote to the closing one (each
  // after one space, as the conversion writes them); may be empty.
  std::string_view actor;
  frame_t old_start = 0, old_end = 0, new_start = 0, new_end = 0;
  bool reversed = false;  // the new end comes before the new start
  bool restarts =
      false;  // a chained entry that starts at 1 again, the chain having reached the total
  bool capped = false;  // held to the new total, as even the exact ratio would pass it
  // The single-precision ratio puts the end on a later (or an earlier)
  // frame than the exact ratio would, both held to the new total.
  bool late = false;
  bool early = false;
  bool lookalike = false;  // a word like FRAMES, not an entry: left as it is
  // The start or the end is past the header's old total: the file says
  // more frames than it claims, and the end is held to the new total.
  bool past_total = false;
};

struct PreviewSummary {
  frame_t old_total = 0, new_total = 0;
  float ratio = 0;  // as the conversion holds it, in single precision
  std::uint64_t entries = 0, reversed = 0, restarts = 0, capped = 0, late = 0, early = 0;
  std::uint64_t past_total = 0;
  // Words that would be entries with spaces for tabs or in upper case: a
  // tab before FRAMES, or frames in lower case.
  std::uint64_t lookalikes = 0;
  FirstLines lookalike_lines;
  // Text after the first Ctrl-Z, which the conversion leaves out, as the
  // conversion finds it: the Ctrl-Z's line (0 for none) and the bytes after.
  std::uint64_t ctrl_z_line = 0;
  std::uint64_t after_ctrl_z = 0;
};

struct PreviewSink {
  void (*entry)(void *context, const PreviewEntry &entry);
  void *context;
  // Each word like FRAMES, in order among the entries; none if null.
  void (*lookalike)(void *context, const PreviewEntry &word) = nullptr;
  // The totals and the ratio, once the header is read, before any entry.
  void (*totals)(void *context, const PreviewSummary &summary) = nullptr;
};

// Reads the staging file as the conversion does, with the same status,
// and hands each entry to `sink`, in order.
ConvertStatus preview(Source input, FrameRequest frames, PreviewSink sink, PreviewSummary &summary);

}  // namespace travolen

#endif
