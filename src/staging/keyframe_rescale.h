// SPDX-License-Identifier: MIT
// The keyframe rule: every FRAMES entry of a body line is stretched by
// new total / old total, its end rounded up and kept within the new total,
// and entries that do not begin at frame 1 are laid end to end.
#ifndef TRAVOLEN_KEYFRAME_RESCALE_H
#define TRAVOLEN_KEYFRAME_RESCALE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "staging_text.h"

namespace travolen {

// An entry: the keyword, then its start frame and its end frame.
inline constexpr EntryShape kFramesEntry{"FRAMES", 2};
static_assert(kFramesEntry.followers <= kMaxFollowers);

// One entry as read and as written.
struct EntryChange {
  frame_t old_start, old_end, new_start, new_end;
};

// The entries of a run, for a caller that shows them: the first `limit`
// of them, and how many there were. Its room is taken once, up front.
struct EntryLog {
  std::vector<EntryChange> entries;
  std::size_t limit = 0;
  std::size_t count = 0;
};

// What the rule carries from entry to entry: all that one part of a file
// needs of the entries before it.
struct Chain {
  frame_t prev_end = 0;   // the last computed end, or 0 once an end reached the total
  frame_t out_start = 0;  // the pair last written
  frame_t out_end = 0;
};

struct OpenChain;

// The scaled ends of a run, each worked out the first time its end is met:
// a scene's entries use a few frame numbers over and over. Ends 0 to
// kSize - 1 are kept, each with its text as written and the text of the
// start an entry laid after it gets; only the bits saying which are known
// start zeroed, so that a small file's run touches no more of it than it
// uses.
struct ScaledEnds {
  static constexpr std::size_t kSize = 4096;
  struct Kept {
    NumberWord text;        // the scaled end, written
    NumberWord next_start;  // the start of an entry chained after it, written
    frame_t scaled;
  };
  std::array<std::uint64_t, kSize / 64> known{};  // bit e % 64 of word e / 64: kept[e] is set
  std::array<Kept, kSize> kept;
};

// What the rule holds over one run, or one part of it.
struct Rescaler {
  frame_t new_total = 0;
  frame_t old_total = 0;
  float frame_ratio = 0;  // single precision on purpose: its rounding shows in the output
  Chain chain;
  std::uint64_t entries = 0;   // rewritten so far
  EntryLog *log = nullptr;     // where entries are noted, if anywhere
  OpenChain *open = nullptr;   // set while the chain before this part is not known
  ScaledEnds *ends = nullptr;  // the scaled ends its owner keeps for it, if any
  // The start an entry laid after `next_start_after` gets, written: the
  // chain's next start, as long as its prev_end is that.
  frame_t next_start_after = 0;
  NumberWord next_start = number_word(1);
};

// Forms the ratio and starts a fresh chain. False when `old_total` is 0.
bool begin_rescale(Rescaler &rescaler, frame_t new_total, frame_t old_total);

// `end` times the ratio, rounded up, no greater than the new total and no
// less than the smallest frame number.
frame_t scaled_end(const Rescaler &rescaler, frame_t end);

// The end the exact ratio new total / old total would give: `end` times
// it, rounded up, held as scaled_end holds its end. For telling the user
// where the single-precision ratio lands elsewhere; never written, as
// converted files depend on the single-precision ends.
frame_t exact_scaled_end(const Rescaler &rescaler, frame_t end);

// True when even the exact ratio takes `end` past the new total (an end
// past the old total), so that scaled_end holds it to the total: a 16-bit
// end that the exact ratio takes past the total, the single-precision one
// takes past it too. An end that only the single-precision ratio lifts
// past the total lands on the total both ways, and is not capped.
bool end_is_capped(const Rescaler &rescaler, frame_t end);

// Applies the rule to one entry: sets out_start, out_end and prev_end,
// keeping the scaled end in `ends` if the rescaler has them.
void rescale_entry(Rescaler &rescaler, frame_t start, frame_t end);

// A part of a file converted before the parts ahead of it: until an entry
// fixes the chain, an entry's pair depends on the entries before the part.
// Such entries are written as if the chain were fresh, and noted, so that
// their pairs can be put right once that chain is known. The text before
// the part's first byte needs room for them to grow.
inline constexpr std::size_t kMaxOpenEntries = 8;
inline constexpr std::size_t kOpenChainRoom = kMaxOpenEntries * (2 * kNumberStore - 4);

struct OpenChain {
  struct Noted {
    std::size_t at;  // where its pair was written in the output buffer
    std::size_t width;
    frame_t start, end;  // as read
  };
  std::array<Noted, kMaxOpenEntries> noted;
  std::size_t count = 0;
  bool end_known = false;  // the chain's prev_end is the part's own
  bool settled = false;    // every pair from here on is known
};

// Starts `rescaler` on a part whose chain is not known yet, noting into `open`.
void open_chain(Rescaler &rescaler, OpenChain &open);

// Now that `before` is the chain the part begins with: works out the noted
// entries' pairs, writes them over the provisional ones in `buffer`, moving
// the text ahead of them (which begins at `text_begin`) back or forth, and
// goes on from the chain they end with. Returns where the text now begins.
std::size_t close_chain(Rescaler &rescaler, OpenChain &open, const Chain &before, char *buffer,
                        std::size_t text_begin);

// Writes body lines, as read_lines hands them out for kFramesEntry, with
// every FRAMES entry rescaled and every line ended; notes their line ends
// and the words like FRAMES in `notes`.
void rewrite_body_lines(Rescaler &rescaler, const ReaderLines &lines, TextWriter &writer,
                        BodyNotes &notes);

}  // namespace travolen

#endif
