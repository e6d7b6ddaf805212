#include "staging_text.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

// SSE2 is part of every x86-64; elsewhere, or with TRAVOLEN_NO_SIMD, the
// same work is done a byte at a time.
#if defined(__SSE2__) && !defined(TRAVOLEN_NO_SIMD)
#define TRAVOLEN_SSE2 1
#include <emmintrin.h>
#endif

namespace travolen {

namespace {

constexpr char kCtrlZ = 0x1a;

// Bytes kept readable past the end of the text: the body writer looks at 64
// bytes at a time and copies 16 at a time, and a last line may get a LF.
constexpr std::size_t kSpare = 128;

// Removes every CR from the first `size` bytes of `data`; returns the new size.
std::size_t drop_cr(char *data, std::size_t size) {
  char *out = data;
  for (std::size_t i = 0; i < size; ++i) {
    *out = data[i];
    out += data[i] != '\r' ? 1 : 0;
  }
  return static_cast<std::size_t>(out - data);
}

// True when every CR of `data` stands right before a LF, as in plain DOS
// text; those are left for the line ends to drop, with no extra pass. The
// last byte is not a CR.
bool cr_before_lf_only(const char *data, std::size_t size) {
  std::size_t i = 0;
#if defined(TRAVOLEN_SSE2)
  // Sixteen at a time: a CR at byte k needs a LF at byte k + 1.
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  for (; i + 17 <= size; i += 16) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i + 1));
    const __m128i stray = _mm_andnot_si128(_mm_cmpeq_epi8(next, lf), _mm_cmpeq_epi8(here, cr));
    if (_mm_movemask_epi8(stray) != 0) return false;
  }
#endif
  for (; i + 1 < size; ++i) {
    if (data[i] == '\r' && data[i + 1] != '\n') return false;
  }
  return true;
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
  void *grown = std::realloc(reader.buffer, capacity + kSpare);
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
    std::memset(reader.buffer + reader.end, 0, kSpare);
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
// with neither of the two tokens before it equal to `stop`, so that a stop
// token's followers are never cut off. Null when there is no such place.
const char *piece_end(const char *begin, const char *end, std::string_view stop) {
  // The last token may go on in the next read, and trailing spaces may be
  // all the line has left: the cut goes before the last token there is.
  const char *cut = end;
  while (cut > begin && cut[-1] == ' ') --cut;
  cut = token_start(begin, cut);
  while (cut > begin) {
    const char *earliest_stop = nullptr;
    const char *p = cut;
    for (int back = 0; back < 2 && p > begin; ++back) {
      while (p > begin && p[-1] == ' ') --p;
      const char *const token_end = p;
      p = token_start(begin, p);
      if (std::string_view(p, static_cast<std::size_t>(token_end - p)) == stop) earliest_stop = p;
    }
    if (earliest_stop == nullptr) return cut;
    cut = earliest_stop;
  }
  return nullptr;
}

// Where the bytes of 64 that start at `p` are spaces, LFs and `first`.
struct ByteClasses {
  std::uint64_t space = 0, newline = 0, first = 0;
};

ByteClasses classify(const char *p, char first) {
  ByteClasses classes;
#if defined(TRAVOLEN_SSE2)
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i newline = _mm_set1_epi8('\n');
  const __m128i letter = _mm_set1_epi8(first);
  for (std::size_t i = 0; i < 4; ++i) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i));
    const auto bits = [&](__m128i c) {
      return static_cast<std::uint64_t>(
                 static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, c))))
             << (16 * i);
    };
    classes.space |= bits(space);
    classes.newline |= bits(newline);
    classes.first |= bits(letter);
  }
#else
  for (int i = 0; i < 64; ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    classes.space |= p[i] == ' ' ? bit : 0;
    classes.newline |= p[i] == '\n' ? bit : 0;
    classes.first |= p[i] == first ? bit : 0;
  }
#endif
  return classes;
}

// Copies `size` bytes, 16 at a time: both sides have room for the excess.
void copy_run(char *out, const char *from, std::size_t size) {
  for (std::size_t i = 0; i < size; i += 16) std::memcpy(out + i, from + i, 16);
}

// True when the token at `p` is exactly `stop`. In the reader's buffer a
// CR stands only right before a LF, so both end a line.
bool token_is(const char *p, const char *end, std::string_view stop) {
  if (static_cast<std::size_t>(end - p) <= stop.size()) return false;
  for (std::size_t i = 1; i < stop.size(); ++i) {  // the first byte is known to match
    if (p[i] != stop[i]) return false;
  }
  const char after = p[stop.size()];
  return after == ' ' || after == '\n' || after == '\r';
}

// Appends bytes to the output buffer, going to the sink when it is full.
void put_bytes(TextWriter &writer, const char *data, std::size_t size) {
  if (size == 0) return;  // an empty view may have no data at all
  if (writer.used + size <= writer.buffer.size()) {
    std::memcpy(writer.buffer.data() + writer.used, data, size);
    writer.used += size;
    return;
  }
  if (!flush(writer)) return;
  if (size >= writer.buffer.size()) {
    writer.failed = !writer.sink.write(writer.sink.context, data, size);
    return;
  }
  std::memcpy(writer.buffer.data(), data, size);
  writer.used = size;
}

long read_memory(void *context, char *buffer, std::size_t size) {
  auto &memory = *static_cast<MemorySource *>(context);
  const std::size_t n = std::min({size, memory.step, memory.text.size()});
  std::memcpy(buffer, memory.text.data(), n);
  memory.text.remove_prefix(n);
  return static_cast<long>(n);
}

bool write_string(void *context, const char *buffer, std::size_t size) {
  static_cast<std::string *>(context)->append(buffer, size);
  return true;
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

bool read_lines(TextReader &reader, std::string_view &lines, std::string_view stop) {
  for (;;) {
    const char *last = last_newline(reader.buffer + reader.searched, reader.buffer + reader.end);
    if (last == nullptr) {
      reader.searched = reader.end;
      if (reader.end - reader.begin >= reader.chunk / 2) {
        const char *const begin = reader.buffer + reader.begin;
        if (const char *cut = piece_end(begin, reader.buffer + reader.end, stop)) {
          reader.begin = static_cast<std::size_t>(cut - reader.buffer);
          lines = std::string_view(begin, static_cast<std::size_t>(cut - begin));
          return true;
        }
      }
      if (refill(reader)) continue;
      if (reader.failed || reader.begin == reader.end) return false;
      reader.buffer[reader.end++] = '\n';  // the spare tail has room for it
      last = reader.buffer + reader.end - 1;
    }
    const std::size_t start = reader.begin;
    reader.begin = reader.searched = static_cast<std::size_t>(last - reader.buffer) + 1;
    lines = std::string_view(reader.buffer + start, reader.begin - start);
    return true;
  }
}

std::string_view next_token(LineCursor &cursor) {
  const std::string_view line = cursor.line;
  std::size_t pos = cursor.pos;
  while (pos < line.size() && line[pos] == ' ') ++pos;
  const std::size_t start = pos;
  while (pos < line.size() && line[pos] != ' ') ++pos;
  cursor.pos = pos;
  return line.substr(start, pos - start);
}

void write_lines(TextWriter &writer, std::string_view lines, std::string_view stop,
                 StopHandler handler, void *context) {
  // Writing each token of a line with one space after it, then CR LF, is
  // copying the line with every space dropped that follows a space or
  // begins the line, and one space added at its end unless it was empty.
  // Only those spaces, the line ends and the first byte of a token that may
  // be `stop` need a look of their own: the rest is copied as it is, in
  // blocks of 64 bytes.
  const char *const base = lines.data();
  const char *const limit = base + lines.size();
  const char *segment = base;  // where the text since the last space written began
  const char *p = base;
  while (p < limit) {
    if (writer.buffer.size() - writer.used < 1024 && !flush(writer)) writer.used = 0;
    char *out = writer.buffer.data() + writer.used;
    const char *const block = p;
    const std::size_t size = std::min<std::size_t>(64, limit - block);
    const ByteClasses classes = classify(block, stop.front());
    const bool block_follows_space = block == segment || block[-1] == ' ' || block[-1] == '\n';
    const std::uint64_t follows_space =
        ((classes.space | classes.newline) << 1) | (block_follows_space ? 1u : 0u);
    // Spaces to drop come in runs; each run is one event.
    const std::uint64_t in_lines = size < 64 ? (std::uint64_t{1} << size) - 1 : ~std::uint64_t{0};
    const std::uint64_t dropped = classes.space & follows_space & in_lines;
    std::uint64_t events =
        (classes.newline | (dropped & ~(dropped << 1)) | (classes.first & follows_space)) &
        in_lines;
    const char *run = block;  // copied up to the next event
    for (; events != 0; events &= events - 1) {
      const int at = std::countr_zero(events);
      const char *event = block + at;
      if (event < run) continue;  // among text already passed
      const char c = *event;
      if (c == ' ') {
        copy_run(out, run, static_cast<std::size_t>(event - run));
        out += event - run;
        run = event + std::countr_one(dropped >> at);
      } else if (c == '\n') {
        // A CR stands only right before a LF, and goes with it.
        const char *content_end = event;
        if (content_end > segment && content_end[-1] == '\r') --content_end;
        if (content_end > run) {
          copy_run(out, run, static_cast<std::size_t>(content_end - run));
          out += content_end - run;
        }
        if (content_end > segment) *out++ = ' ';  // the last token's space, or the empty token's
        *out++ = '\r';
        *out++ = '\n';
        run = segment = event + 1;
        if (at < 63) run += std::countr_one(dropped >> (at + 1));  // the next line's indent goes
      } else if (token_is(event, limit, stop)) {
        const char *const token_end = event + stop.size();
        copy_run(out, run, static_cast<std::size_t>(token_end - run));
        out += token_end - run;
        *out++ = ' ';
        writer.used = static_cast<std::size_t>(out - writer.buffer.data());
        run = segment =
            base + handler(context, lines, static_cast<std::size_t>(token_end - base), writer);
        while (*run == ' ') ++run;  // spaces after what the handler wrote are leading ones
        if (writer.buffer.size() - writer.used < 1024 && !flush(writer)) writer.used = 0;
        out = writer.buffer.data() + writer.used;
      }  // else a token that only starts like `stop`: it goes on with the run
    }
    // A CR that ends the block is left for its LF, in the next one.
    const char *const block_end = block + size;
    const char *const copy_end = block_end[-1] == '\r' ? block_end - 1 : block_end;
    if (run < copy_end) {
      copy_run(out, run, static_cast<std::size_t>(copy_end - run));
      out += copy_end - run;
    }
    writer.used = static_cast<std::size_t>(out - writer.buffer.data());
    p = std::max(block_end, run);
  }
}

frame_t next_line_number(LinesCursor &cursor) {
  const char *const base = cursor.lines.data();
  const char *p = base + cursor.pos;
  while (*p == ' ') ++p;
  // Plain digits, the common case, are read on the way; anything else is
  // left to parse_number.
  const char *const start = p;
  std::uint32_t value = 0;
  for (unsigned digit; (digit = static_cast<unsigned char>(*p) - unsigned{'0'}) <= 9; ++p) {
    value = value * 10u + digit;
  }
  const bool plain = p > start || (*p != '+' && *p != '-' && (*p < '\t' || *p > '\r'));
  while (*p != ' ' && *p != '\n' && *p != '\r') ++p;
  cursor.pos = static_cast<std::size_t>(p - base);
  if (plain) return static_cast<frame_t>(static_cast<std::uint16_t>(value));
  return parse_number(std::string_view(start, static_cast<std::size_t>(p - start)));
}

void write_token(TextWriter &writer, std::string_view text) {
  put_bytes(writer, text.data(), text.size());
  put_bytes(writer, " ", 1);
}

void write_number(TextWriter &writer, frame_t value) {
  // Two digits at a time, from the right, into the end of `text`.
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char text[16];
  char *const end = text + 8;
  char *p = end;
  *--p = ' ';
  std::size_t magnitude = value < 0 ? std::size_t{0} - static_cast<std::size_t>(value)
                                    : static_cast<std::size_t>(value);
  while (magnitude >= 100) {
    p -= 2;
    std::memcpy(p, kPairs + 2 * (magnitude % 100), 2);
    magnitude /= 100;
  }
  if (magnitude >= 10) {
    p -= 2;
    std::memcpy(p, kPairs + 2 * magnitude, 2);
  } else {
    *--p = static_cast<char>('0' + magnitude);
  }
  if (value < 0) *--p = '-';
  const std::size_t size = static_cast<std::size_t>(end - p);
  if (writer.buffer.size() - writer.used >= 8) {
    std::memcpy(writer.buffer.data() + writer.used, p,
                8);  // one store: what is past `size` is overwritten later
    writer.used += size;
    return;
  }
  put_bytes(writer, p, size);
}

void end_line(TextWriter &writer) {
  put_bytes(writer, "\r\n", 2);
}

bool flush(TextWriter &writer) {
  if (!writer.failed && writer.used > 0) {
    writer.failed = !writer.sink.write(writer.sink.context, writer.buffer.data(), writer.used);
  }
  writer.used = 0;
  return !writer.failed;
}

frame_t parse_number(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size() && (text[pos] == ' ' || (text[pos] >= '\t' && text[pos] <= '\r'))) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  std::uint32_t value = 0;  // wraps on overflow, as the 32-bit original did
  for (; pos < text.size(); ++pos) {
    const unsigned digit = static_cast<unsigned char>(text[pos]) - unsigned{'0'};
    if (digit > 9) break;
    value = value * 10u + digit;
  }
  if (negative) value = 0u - value;
  return static_cast<frame_t>(
      static_cast<std::uint16_t>(value));  // the low 16 bits, two's complement
}

Source memory_source(MemorySource &memory) {
  return Source{read_memory, &memory};
}

Sink string_sink(std::string &text) {
  return Sink{write_string, &text};
}

}  // namespace travolen
