// SPDX-License-Identifier: MIT
// Reading DOS text: the first Ctrl-Z ends the input, every CR is dropped,
// and a LF ends a line. Lines come one at a time (for the header) or as
// many whole lines as the buffer holds (for the body).
#ifndef TRAVOLEN_TEXT_READER_H
#define TRAVOLEN_TEXT_READER_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "reader_lines.h"
#include "text_basics.h"

namespace travolen {

// A buffer of text read and not yet used. The text rules are applied as the
// bytes arrive: the first Ctrl-Z ends the input, and every CR is dropped,
// except that a CR right before a LF is left for the line-end handling to
// drop. The buffer grows only for a header line, or a single token, longer
// than half of it, and then by about that length.
struct TextReader {
  Source source;
  std::size_t chunk = kChunkSize;  // how much a read asks for; tests make it small
  char *buffer = nullptr;          // `capacity` bytes and kReadableTail more
  char *storage = nullptr;         // the allocation `buffer` lies in, aligned within it
  std::size_t capacity = 0;
  std::uint64_t offset = 0;  // how many bytes the source has given
  std::size_t begin = 0;     // [begin, end) is read and not yet used
  std::size_t end = 0;
  std::size_t searched = 0;    // [begin, searched) holds no LF
  bool source_done = false;    // end of input, a Ctrl-Z or an error was met
  bool failed = false;         // a read error, or no memory for a line
  bool out_of_memory = false;  // the failure was no memory
  bool met_ctrl_z = false;     // the input ended at a Ctrl-Z
  bool gave_newline = false;   // the last line had no LF, and the reader gave it one
  // Where in the file the Ctrl-Z stands, once met; how many bytes the read
  // that met it held after it, and whether any of them is not a Ctrl-Z.
  // Nothing after it is converted; the caller may want to tell the user.
  std::uint64_t ctrl_z_at = 0;
  std::uint64_t after_ctrl_z = 0;
  bool text_after_ctrl_z = false;
  bool inside_token = false;   // the text at `begin` goes on with a token already given
  bool ends_mid_line = false;  // the source ends inside a line, which goes on elsewhere

  TextReader() = default;
  TextReader(const TextReader &) = delete;
  TextReader &operator=(const TextReader &) = delete;
  ~TextReader();
};

// Starts the reader over on `source`, whose first byte lies at `offset` of
// the file, keeping its buffer (and chunk) for the new text.
void restart_reader(TextReader &reader, Source source, std::uint64_t offset);

// Reads the next line, without its line end; a last line without a newline
// still counts. False at the end of the input and on a read error (see
// `failed`). The view is valid until the next read.
bool read_line(TextReader &reader, std::string_view &line);

// A line read a little at a time, never held whole, as the header is: the
// unread text of the current line as far as the buffer holds it (reading
// more when it holds none), up to its line end; empty once the line or the
// input has ended.
std::string_view line_text(TextReader &reader);

// Drops the first `size` bytes of what line_text gave.
void consume(TextReader &reader, std::size_t size);

// Drops the rest of the current line and its line end; true when the line
// had one (a LF), false when the input ended first.
bool skip_line(TextReader &reader);

// The unconsumed rest of a line from read_line.
struct LineCursor {
  std::string_view line;
  std::size_t pos = 0;
};

// True when nothing but the newline is left of the line.
inline bool at_line_end(const LineCursor &cursor) {
  return cursor.pos >= cursor.line.size();
}

// Skips spaces, then takes the run of bytes up to the next space or the end
// of the line: only the space separates tokens, a tab is part of one. Gives
// the empty token when the line holds no further one.
inline std::string_view next_token(LineCursor &cursor) {
  const std::string_view line = cursor.line;
  std::size_t pos = cursor.pos;
  while (pos < line.size() && line[pos] == ' ') ++pos;
  const std::size_t start = pos;
  while (pos < line.size() && line[pos] != ' ') ++pos;
  cursor.pos = pos;
  return line.substr(start, pos - start);
}

// Reads every whole line that the buffer holds (at least one; a last line
// without a newline is given one), each ending with its LF. A line longer
// than half the buffer comes in pieces instead, each ending where a token
// begins, so that it is never held whole; an entry's keyword and its
// followers always come in one piece. False at the end of the input and on
// a read error.
bool read_lines(TextReader &reader, ReaderLines &lines, const EntryShape &entry);

}  // namespace travolen

#endif
