// SPDX-License-Identifier: MIT
#include "text_reader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "byte_classes.h"
#include "number_text.h"

namespace travolen {

namespace {

// Removes every CR from the first `size` bytes of `data`; returns the new size.
std::size_t drop_cr(char *data, std::size_t size) {
  char *out = data;
  for (std::size_t i = 0; i < size; ++i) {
    *out = data[i];
    out += data[i] != '\r' ? 1 : 0;
  }
  return static_cast<std::size_t>(out - data);
}

// A read into memory at another place within a page than its file offset
// was measured several times slower, so the reader keeps the two alike;
// for the small buffers of tests, where a page would not fit, it does not.
constexpr std::size_t kPage = 4096;
constexpr std::size_t kSmallestAlignedChunk = 16 * kPage;

std::size_t alignment(const TextReader &reader) {
  return reader.chunk >= kSmallestAlignedChunk ? kPage : 1;
}

// Gives the reader a buffer of `capacity` bytes (and the tail) that keeps
// the text read so far. False when memory runs out.
bool grow(TextReader &reader, std::size_t capacity) {
  const std::size_t page = alignment(reader);
  char *const storage = static_cast<char *>(std::malloc(capacity + kReadableTail + page));
  if (storage == nullptr) return false;
  const std::size_t skip = (page - reinterpret_cast<std::uintptr_t>(storage) % page) % page;
  char *const buffer = storage + skip;
  if (reader.end > 0) std::memcpy(buffer, reader.buffer, reader.end);
  std::free(reader.storage);
  reader.storage = storage;
  reader.buffer = buffer;
  reader.capacity = capacity;
  return true;
}

// Makes room for at least half a chunk after `end`, moving the unused text
// to the front (where the next read lands as its file offset lies in a
// page) or growing the buffer. False when memory runs out.
bool make_room(TextReader &reader) {
  const std::size_t unused = reader.end - reader.begin;
  auto front = static_cast<std::size_t>((reader.offset - unused) % alignment(reader));
  if (front + unused > reader.capacity) front = 0;  // a long line: room comes first
  if (reader.buffer != nullptr && reader.begin != front) {
    std::memmove(reader.buffer + front, reader.buffer + reader.begin, unused);
    reader.searched = reader.searched - reader.begin + front;
    reader.begin = front;
    reader.end = front + unused;
  }
  if (reader.capacity - reader.end >= reader.chunk / 2) return true;
  return grow(reader, std::max(reader.chunk, 2 * reader.capacity));
}

// Notes the Ctrl-Z at `z`, the first of the input, and the `size` - 1 bytes
// after it that the same read gave.
void note_ctrl_z(TextReader &reader, const char *z, std::size_t size) {
  reader.met_ctrl_z = true;
  reader.ctrl_z_at = reader.offset - size;
  reader.after_ctrl_z = size - 1;
  for (std::size_t i = 1; i < size && !reader.text_after_ctrl_z; ++i) {
    reader.text_after_ctrl_z = z[i] != kCtrlZ;
  }
}

// Reads more input after `end`. False at the end of the input or on an error.
bool refill(TextReader &reader) {
  while (!reader.source_done) {
    if (!make_room(reader)) {
      reader.failed = true;
      reader.out_of_memory = true;
      reader.source_done = true;
      return false;
    }
    char *fresh = reader.buffer + reader.end;
    const long got = reader.source.read(reader.source.context, fresh, reader.capacity - reader.end);
    if (got <= 0) {
      // A failure met before (by the caller, or by an earlier read) stays.
      if (got < 0) reader.failed = true;
      reader.source_done = true;
      return false;
    }
    reader.offset += static_cast<std::uint64_t>(got);
    std::size_t size = static_cast<std::size_t>(got);
    const ReadLook look = look_at_read(fresh, size);
    if (look.ctrl_z < size) {
      size = look.ctrl_z;
      note_ctrl_z(reader, fresh + size, static_cast<std::size_t>(got) - size);
      reader.source_done = true;  // nothing behind a Ctrl-Z is converted
    }
    // A CR that ends a read would need the next one to tell whether a LF
    // follows; as every CR is dropped in the end, it can go now.
    while (size > 0 && fresh[size - 1] == '\r') --size;
    if (size > 0 && look.lone_cr) size = drop_cr(fresh, size);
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

// Squeezes every run of spaces in the unused text to one space: a run reads
// as one wherever it stands (between tokens, before a line's first, after
// its last, around an entry's numbers).
void squeeze_spaces(TextReader &reader) {
  char *const text = reader.buffer;
  std::size_t out = reader.begin;
  for (std::size_t at = reader.begin; at < reader.end; ++at) {
    if (text[at] == ' ' && out > reader.begin && text[out - 1] == ' ') continue;
    text[out++] = text[at];
  }
  reader.end = reader.searched = out;
  std::memset(reader.buffer + reader.end, 0, kReadableTail);
}

// The last token of the unused text (which holds no LF), as the block
// writer will take it.
struct LastToken {
  std::size_t start = 0, end = 0;  // end is the text's end when it may go on
  bool follower = false;           // read as one of an entry's numbers
  bool entry_open = false;         // a keyword whose numbers are still to come
  bool may_be_keyword = false;     // it runs to the text's end and may yet be the keyword
  std::size_t entry = 0;           // where that entry's keyword begins
};

LastToken last_token(const TextReader &reader, const EntryShape &entry) {
  const char *const text = reader.buffer;
  std::size_t at = reader.begin;
  LastToken last;
  last.start = last.end = at;
  if (reader.inside_token) {  // the rest of a token that is read as text
    while (at < reader.end && text[at] != ' ') ++at;
    last.end = at;
  }
  std::size_t pending = 0;  // numbers still to come for the entry at `entry_at`
  std::size_t entry_at = at;
  for (;;) {
    while (at < reader.end && text[at] == ' ') ++at;
    if (at == reader.end) return last;
    const std::size_t start = at;
    while (at < reader.end && text[at] != ' ') ++at;
    const std::string_view token(text + start, at - start);
    last = LastToken{start, at, pending > 0, false, false, entry_at};
    if (pending > 0) {
      last.entry_open = --pending > 0;
    } else if (at == reader.end && entry.keyword.substr(0, token.size()) == token) {
      last.may_be_keyword = true;
    } else if (token == entry.keyword) {
      pending = entry.followers;
      last.entry = entry_at = start;
      last.entry_open = true;
    }
  }
}

// Rewrites the entry at the front of the unused text (its keyword and as
// many of its numbers as have come) short: each number as the short text
// that reads as it does, so that numbers of any length are never held.
void shorten_entry(TextReader &reader, const EntryShape &entry) {
  char *const text = reader.buffer;
  const bool ends_in_space = text[reader.end - 1] == ' ';
  std::size_t out = reader.begin + entry.keyword.size();
  std::size_t at = out;
  for (;;) {
    while (at < reader.end && text[at] == ' ') ++at;
    if (at == reader.end) break;
    const std::size_t start = at;
    while (at < reader.end && text[at] != ' ') ++at;
    NumberScan scan;
    scan_more(scan, std::string_view(text + start, at - start));
    char number[kShortNumberText];
    const std::size_t size = write_short_number(scan, number);
    text[out++] = ' ';
    std::memcpy(text + out, number, size);  // never longer than the text it reads as
    out += size;
  }
  if (ends_in_space) text[out++] = ' ';
  reader.end = reader.searched = out;
  std::memset(reader.buffer + reader.end, 0, kReadableTail);
}

// For unused text of at least half the buffer with no LF and no place
// where a piece may end before a token: squeezes its spaces, then finds
// where a piece may end after all (before the last token, or inside a long
// token but for its last byte: `inside`), or shortens the entry the text
// is. False when there is room to read on instead.
bool long_text_cut(TextReader &reader, const EntryShape &entry, std::size_t &cut, bool &inside) {
  squeeze_spaces(reader);
  if (reader.end - reader.begin < reader.chunk / 2) return false;
  const LastToken last = last_token(reader, entry);
  inside = false;
  if (last.follower || last.entry_open) {
    if (last.entry == reader.begin) {
      shorten_entry(reader, entry);
      return false;
    }
    cut = last.entry;
  } else if (last.start > reader.begin || last.may_be_keyword) {
    cut = last.start;
  } else if (last.end >= reader.begin + 2 &&
             (reader.inside_token ||
              !may_look_like_keyword(reader.buffer + last.start, last.end - last.start,
                                     entry.keyword))) {
    cut = last.end - 1;  // a byte of the token is left, so the next piece goes on with it
    inside = true;
  } else {
    return false;  // spaces alone, a byte, or a short word that may be like the keyword: read on
  }
  return cut > reader.begin;
}

}  // namespace

TextReader::~TextReader() {
  std::free(storage);
}

void restart_reader(TextReader &reader, Source source, std::uint64_t offset) {
  reader.source = source;
  reader.offset = offset;
  reader.begin = reader.end = reader.searched = 0;
  reader.source_done = false;
  reader.failed = false;
  reader.out_of_memory = false;
  reader.met_ctrl_z = false;
  reader.gave_newline = false;
  reader.ctrl_z_at = reader.after_ctrl_z = 0;
  reader.text_after_ctrl_z = false;
  reader.inside_token = false;
  reader.ends_mid_line = false;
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
        std::size_t cut = 0;
        bool inside = false;
        if (const char *before_token = piece_end(begin, reader.buffer + reader.end, entry)) {
          cut = static_cast<std::size_t>(before_token - reader.buffer);
        } else if (!long_text_cut(reader, entry, cut, inside)) {
          cut = 0;
        }
        if (cut > 0) {
          lines = ReaderLines(std::string_view(begin, cut - reader.begin), reader.inside_token);
          reader.begin = cut;
          reader.inside_token = inside;
          return true;
        }
      }
      if (refill(reader)) continue;
      if (reader.failed || reader.begin == reader.end) return false;
      if (reader.ends_mid_line && !reader.met_ctrl_z) {
        // The line goes on after the source's end, with a word: its text so
        // far is a piece.
        const std::size_t start = reader.begin;
        reader.begin = reader.searched = reader.end;
        lines = ReaderLines(std::string_view(reader.buffer + start, reader.end - start),
                            reader.inside_token);
        reader.inside_token = false;
        return true;
      }
      reader.buffer[reader.end++] = '\n';  // the readable tail has room for it
      reader.gave_newline = true;
      last = reader.buffer + reader.end - 1;
    }
    const std::size_t start = reader.begin;
    reader.begin = reader.searched = static_cast<std::size_t>(last - reader.buffer) + 1;
    lines = ReaderLines(std::string_view(reader.buffer + start, reader.begin - start),
                        reader.inside_token);
    reader.inside_token = false;
    return true;
  }
}

std::string_view line_text(TextReader &reader) {
  if (reader.begin == reader.end && !refill(reader)) return {};
  const char *const text = reader.buffer + reader.begin;
  const std::size_t size = reader.end - reader.begin;
  std::size_t line = 0;
  while (line < size && text[line] != '\n' && text[line] != '\r') ++line;
  return std::string_view(text, line);
}

void consume(TextReader &reader, std::size_t size) {
  reader.begin += size;
  reader.searched = std::max(reader.searched, reader.begin);
}

bool skip_line(TextReader &reader) {
  do {
    const char *const text = reader.buffer + reader.begin;
    const std::size_t size = reader.end - reader.begin;
    const void *const lf = size > 0 ? std::memchr(text, '\n', size) : nullptr;
    if (lf != nullptr) {
      consume(reader, static_cast<std::size_t>(static_cast<const char *>(lf) - text) + 1);
      return true;
    }
    consume(reader, size);
  } while (refill(reader));
  return false;
}

}  // namespace travolen
