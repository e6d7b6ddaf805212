#include "text_reader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "byte_classes.h"

namespace travolen {

namespace {

constexpr char kCtrlZ = 0x1a;

// Removes every CR from the first `size` bytes of `data`; returns the new size.
std::size_t drop_cr(char *data, std::size_t size) {
  char *out = data;
  for (std::size_t i = 0; i < size; ++i) {
    *out = data[i];
    out += data[i] != '\r' ? 1 : 0;
  }
  return static_cast<std::size_t>(out - data);
}

// Makes room for at least half a chunk after `end`, moving the unused text
// to the front or growing the buffer. False when memory runs out.
bool make_room(TextReader &reader) {
  if (reader.begin > 0) {
    std::memmove(reader.buffer, reader.buffer + reader.begin, reader.end - reader.begin);
    reader.end -= reader.begin;
    reader.searched -= reader.begin;
    reader.begin = 0;
  }
  if (reader.capacity - reader.end >= reader.chunk / 2) return true;
  // realloc moves a large block without copying it, so that the buffer
  // grows in linear time and in about the size it needs.
  const std::size_t capacity = std::max(reader.chunk, 2 * reader.capacity);
  void *grown = std::realloc(reader.buffer, capacity + kReadableTail);
  if (grown == nullptr) return false;
  reader.buffer = static_cast<char *>(grown);
  reader.capacity = capacity;
  return true;
}

// Reads more input after `end`. False at the end of the input or on an error.
bool refill(TextReader &reader) {
  while (!reader.source_done) {
    if (!make_room(reader)) {
      reader.failed = true;
      reader.source_done = true;
      return false;
    }
    char *fresh = reader.buffer + reader.end;
    const long got = reader.source.read(reader.source.context, fresh, reader.capacity - reader.end);
    if (got <= 0) {
      reader.failed = got < 0;
      reader.source_done = true;
      return false;
    }
    std::size_t size = static_cast<std::size_t>(got);
    if (const void *z = std::memchr(fresh, kCtrlZ, size)) {
      size = static_cast<std::size_t>(static_cast<const char *>(z) - fresh);
      reader.source_done = true;  // nothing behind a Ctrl-Z is read
    }
    // A CR that ends a read would need the next one to tell whether a LF
    // follows; as every CR is dropped in the end, it can go now.
    while (size > 0 && fresh[size - 1] == '\r') --size;
    if (size > 0 && !cr_before_lf_only(fresh, size)) size = drop_cr(fresh, size);
    reader.end += size;
    // What is looked at past the text is never used, but is never left unset.
    std::memset(reader.buffer + reader.end, 0, kReadableTail);
    if (size > 0) return true;
  }
  return false;
}

// The last LF in [from, to), or null.
const char *last_newline(const char *from, const char *to) {
  // Within a long line there is none at all; memchr tells that fastest.
  if (from == to || std::memchr(from, '\n', static_cast<std::size_t>(to - from)) == nullptr) {
    return nullptr;
  }
  while (to > from) {
    if (*--to == '\n') return to;
  }
  return nullptr;
}

// The start of the token that ends at `end` (or goes on past it), within
// [begin, end).
const char *token_start(const char *begin, const char *end) {
  while (end > begin && end[-1] != ' ') --end;
  return end;
}

// Where a piece of the long line [begin, end) may end: where a token begins,
// with no keyword among the `entry.followers` tokens before it, so that a
// keyword's followers are never cut off. Null when there is no such place.
const char *piece_end(const char *begin, const char *end, const EntryShape &entry) {
  // The last token may go on in the next read, and trailing spaces may be
  // all the line has left: the cut goes before the last token there is.
  const char *cut = end;
  while (cut > begin && cut[-1] == ' ') --cut;
  cut = token_start(begin, cut);
  while (cut > begin) {
    const char *earliest_keyword = nullptr;
    const char *p = cut;
    for (std::size_t back = 0; back < entry.followers && p > begin; ++back) {
      while (p > begin && p[-1] == ' ') --p;
      const char *const token_end = p;
      p = token_start(begin, p);
      if (std::string_view(p, static_cast<std::size_t>(token_end - p)) == entry.keyword) {
        earliest_keyword = p;
      }
    }
    if (earliest_keyword == nullptr) return cut;
    cut = earliest_keyword;
  }
  return nullptr;
}

}  // namespace

TextReader::~TextReader() {
  std::free(buffer);
}

bool read_line(TextReader &reader, std::string_view &line) {
  for (;;) {
    const char *lf = nullptr;
    if (reader.searched < reader.end) {
      lf = static_cast<const char *>(
          std::memchr(reader.buffer + reader.searched, '\n', reader.end - reader.searched));
    }
    if (lf != nullptr) {
      const std::size_t start = reader.begin;
      std::size_t stop = static_cast<std::size_t>(lf - reader.buffer);
      reader.begin = reader.searched = stop + 1;
      if (stop > start && reader.buffer[stop - 1] == '\r') --stop;
      line = std::string_view(reader.buffer + start, stop - start);
      return true;
    }
    reader.searched = reader.end;
    if (!refill(reader)) {
      if (reader.failed || reader.begin == reader.end) return false;
      line = std::string_view(reader.buffer + reader.begin, reader.end - reader.begin);
      reader.begin = reader.searched = reader.end;
      return true;
    }
  }
}

bool read_lines(TextReader &reader, ReaderLines &lines, const EntryShape &entry) {
  for (;;) {
    const char *last = last_newline(reader.buffer + reader.searched, reader.buffer + reader.end);
    if (last == nullptr) {
      reader.searched = reader.end;
      if (reader.end - reader.begin >= reader.chunk / 2) {
        const char *const begin = reader.buffer + reader.begin;
        if (const char *cut = piece_end(begin, reader.buffer + reader.end, entry)) {
          reader.begin = static_cast<std::size_t>(cut - reader.buffer);
          lines = ReaderLines(std::string_view(begin, static_cast<std::size_t>(cut - begin)));
          return true;
        }
      }
      if (refill(reader)) continue;
      if (reader.failed || reader.begin == reader.end) return false;
      reader.buffer[reader.end++] = '\n';  // the readable tail has room for it
      last = reader.buffer + reader.end - 1;
    }
    const std::size_t start = reader.begin;
    reader.begin = reader.searched = static_cast<std::size_t>(last - reader.buffer) + 1;
    lines = ReaderLines(std::string_view(reader.buffer + start, reader.begin - start));
    return true;
  }
}

}  // namespace travolen
