// SPDX-License-Identifier: MIT
// The preview of a conversion: every FRAMES entry as the conversion would
// write it, read from a source and written nowhere.
#ifndef TRAVOLEN_PREVIEW_H
#define TRAVOLEN_PREVIEW_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "convert.h"
#include "staging/keyframe_rescale.h"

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

// The preview in parts: a large file's body cut at line starts, each part
// walked on its own (by several threads at once), then taken in order,
// where the chain, the line and the actor the parts before leave are
// known. The same rows and summary as `preview`.

// An entry (or a word like one) of a part, as read: its numbers are
// rescaled once the chain before it is known.
struct PartEntry {
  std::uint64_t line;   // from the part's first line, which is 0
  std::uint32_t actor;  // how many actors' names the part had given by then; 0: the one before it
  frame_t start, end;
  bool lookalike;
};

struct PreviewPart {
  ConvertStatus status = ConvertStatus::ok;
  std::vector<PartEntry> entries;
  std::string names;                   // the actors' names the part gives, one after another
  std::vector<std::size_t> name_ends;  // where each ends in `names`
  bool names_actor = false;            // an ACTOR in the part changes the actor
  std::string last_actor;              // then its name at the part's end
  std::uint64_t lines = 0;             // the line ends the part holds
  bool met_ctrl_z = false;             // the first Ctrl-Z, which ends the input, is here
  std::uint64_t ctrl_z_at = 0;         // where in the file
  bool gave_newline = false;           // the input's last line had no LF of its own
  // The first part reads the header: the rescaler it sets up, and the line
  // the body begins on.
  Rescaler rescaler;
  std::uint64_t body_line = 0;
};

// What the parts taken so far leave to the next one.
struct PartsChain {
  Rescaler rescaler;
  bool reset_by_total = false;
  std::uint64_t line = 0;  // the line the next part begins on
  std::string actor;       // the actor's name where it begins
};

// The reader a thread walks its parts with, kept from part to part of one
// file.
struct PreviewText;
struct PartWalker {
  PreviewText *text = nullptr;
  PartWalker() = default;
  PartWalker(const PartWalker &) = delete;
  PartWalker &operator=(const PartWalker &) = delete;
  ~PartWalker();
};

// Walks the part that `input` gives, from a line start at `offset` of the
// file to its end; the first part (at offset 0) reads the header too, for
// `frames`.
void walk_part(PartWalker &walker, Source input, std::uint64_t offset, FrameRequest frames,
               PreviewPart &part);

// The chain a file's first part leaves its body with: its header's.
void start_parts(PartsChain &chain, const PreviewPart &first);

// Takes a part's entries in order on `chain`, which it leaves as the next
// part begins: each row to `sink`, if it has an entry handler, and counted
// into `summary`, if one is given.
void take_part(PartsChain &chain, const PreviewPart &part, PreviewSink sink,
               PreviewSummary *summary);

// Leaves `chain` as take_part would, from the part's last entries alone:
// the parts' turn, taken in order, costs a few entries a part, and each
// part's rows are then made beside the others' from the chain it began with.
void pass_part(PartsChain &chain, const PreviewPart &part);

// Adds the counts of a part's rows, taken after the parts before it, to
// `total`: the entries, their marks, the words like FRAMES and their lines.
void add_counts(PreviewSummary &total, const PreviewSummary &part);

}  // namespace travolen

#endif
