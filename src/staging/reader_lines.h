// SPDX-License-Identifier: MIT
// What the reader promises the block writer about the text it hands out.
// The block writer is fast because it may look past the text and need not
// check for the end at every byte; these rules are what make that safe, and
// only the reader can make text that keeps them.
#ifndef TRAVOLEN_READER_LINES_H
#define TRAVOLEN_READER_LINES_H

#include <cstddef>
#include <string_view>

#include "text_basics.h"

namespace travolen {

// The block writer looks at this many bytes at a time,
inline constexpr std::size_t kBlockSize = 64;
// and copies this many at a time, so a copy may run this far past its end.
inline constexpr std::size_t kCopyStep = 16;
// Bytes the reader keeps allocated (and set) past the end of its text: a
// block that starts at the text's last byte is read whole, and a copy that
// starts there may run a step further. The first of them may take the LF
// that the reader gives a last line without one.
inline constexpr std::size_t kReadableTail = 128;
static_assert(kReadableTail - 1 >= kBlockSize + kCopyStep, "a block or copy reads past the tail");
static_assert(kBlockSize % kCopyStep == 0 && kBlockSize <= 64, "a block's classes fit 64 bits");

struct TextReader;

// Whole lines, or a piece of a line too long to hold, as the reader hands
// them out:
// - at least kBlockSize + kCopyStep readable bytes follow the text;
// - a CR stands only right before a LF;
// - the text ends with a LF, or (a piece) right before a token begins, or
//   (a piece of a token too long to hold) inside a token that is neither
//   a keyword nor a keyword's follower, so a scan over spaces always stops
//   within the text or at its end;
// - the text begins at a line start, where a token begins, or (after a
//   piece that ended inside a token) inside that token, then
//   `begins_inside_token`;
// - no entry is cut: a keyword and its followers are in one piece.
// Valid until the next read.
class ReaderLines {
 public:
  ReaderLines() = default;
  std::string_view text() const { return text_; }
  bool begins_inside_token() const { return inside_; }

 private:
  friend bool read_lines(TextReader &reader, ReaderLines &lines, const EntryShape &entry);
  ReaderLines(std::string_view text, bool inside) : text_(text), inside_(inside) {}
  std::string_view text_;
  bool inside_ = false;
};

}  // namespace travolen

#endif
