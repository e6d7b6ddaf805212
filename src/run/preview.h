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
// and what may surprise in it.
struct PreviewEntry {
  std::uint64_t line = 0;  // of the file, the first line being 1
  std::string_view actor;  // the word after the last ACTOR before it, as written; may be empty
  frame_t old_start = 0, old_end = 0, new_start = 0, new_end = 0;
  bool reversed = false;  // the new end comes before the new start
  bool restarts =
      false;  // a chained entry that starts at 1 again, the chain having reached the total
  bool capped = false;  // the end was held to the new total
};

struct PreviewSummary {
  std::uint64_t entries = 0, reversed = 0, restarts = 0, capped = 0;
  // No entry at all, but words that would be one with spaces for tabs or
  // in upper case: a tab before FRAMES, or frames in lower case.
  bool lookalikes = false;
};

struct PreviewSink {
  void (*entry)(void *context, const PreviewEntry &entry);
  void *context;
};

// Reads the staging file as the conversion does, with the same status,
// and hands each entry to `sink`, in order.
ConvertStatus preview(Source input, frame_t new_total, PreviewSink sink, PreviewSummary &summary);

// True when a word of body text (a token) would be an entry's keyword but
// for a tab or its case: after its leading tabs, FRAMES in any case, alone
// or before a tab. FRAMES itself is no such word.
bool looks_like_entry(std::string_view token);

}  // namespace travolen

#endif
