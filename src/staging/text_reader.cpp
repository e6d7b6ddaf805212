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
    if (const void *z = std::memchr(fresh, kCtrlZ, size)) {
      size = static_cast<std::size_t>(static_cast<const char *>(z) - fresh);
      reader.source_done = true;  // nothing behind a Ctrl-Z is read
      reader.met_ctrl_z = true;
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
