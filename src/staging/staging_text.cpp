#include "staging_text.h"

#include <algorithm>
#include <cstring>

namespace travolen {

namespace {

constexpr char kCtrlZ = 0x1a;

// Removes every CR from the first `size` bytes of `data`; returns the new size.
std::size_t drop_cr(char *data, std::size_t size) {
  char *cr = static_cast<char *>(std::memchr(data, '\r', size));
  if (cr == nullptr) return size;
  char *out = cr;
  const char *in = cr + 1;
  const char *stop = data + size;
  while (in < stop) {
    const char *next = static_cast<const char *>(std::memchr(in, '\r', stop - in));
    const char *run_end = next != nullptr ? next : stop;
    std::memmove(out, in, run_end - in);
    out += run_end - in;
    in = run_end + 1;
  }
  return out - data;
}

// Reads the next chunk that has any bytes left after the text rules.
// False at the end of the input or on an error.
bool refill(TextReader &reader) {
  while (!reader.source_done) {
    long got = reader.source.read(reader.source.context, reader.chunk.data(), reader.chunk.size());
    if (got <= 0) {
      reader.failed = got < 0;
      reader.source_done = true;
      return false;
    }
    std::size_t size = static_cast<std::size_t>(got);
    if (const void *z = std::memchr(reader.chunk.data(), kCtrlZ, size)) {
      size = static_cast<const char *>(z) - reader.chunk.data();
      reader.source_done = true;  // nothing behind a Ctrl-Z is read
    }
    size = drop_cr(reader.chunk.data(), size);
    if (size > 0) {
      reader.begin = 0;
      reader.end = size;
      return true;
    }
  }
  return false;
}

// Appends bytes to the output buffer, going to the sink when it is full.
void put_bytes(TextWriter &writer, const char *data, std::size_t size) {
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
  std::size_t n = std::min({size, memory.step, memory.text.size()});
  std::memcpy(buffer, memory.text.data(), n);
  memory.text.remove_prefix(n);
  return static_cast<long>(n);
}

bool write_string(void *context, const char *buffer, std::size_t size) {
  static_cast<std::string *>(context)->append(buffer, size);
  return true;
}

}  // namespace

bool read_line(TextReader &reader, std::string_view &line) {
  bool gathering = false;
  reader.carry.clear();
  for (;;) {
    if (reader.begin == reader.end && !refill(reader)) {
      if (reader.failed || !gathering) return false;
      line = reader.carry;  // a last line without a newline
      return true;
    }
    const char *start = reader.chunk.data() + reader.begin;
    std::size_t available = reader.end - reader.begin;
    const char *lf = static_cast<const char *>(std::memchr(start, '\n', available));
    if (lf == nullptr) {
      reader.carry.append(start, available);
      reader.begin = reader.end;
      gathering = true;
      continue;
    }
    std::size_t length = lf - start;
    reader.begin += length + 1;
    if (!gathering) {
      line = std::string_view(start, length);
    } else {
      reader.carry.append(start, length);
      line = reader.carry;
    }
    return true;
  }
}

std::string_view next_token(LineCursor &cursor) {
  const std::string_view line = cursor.line;
  std::size_t pos = cursor.pos;
  while (pos < line.size() && line[pos] == ' ') ++pos;
  std::size_t start = pos;
  while (pos < line.size() && line[pos] != ' ') ++pos;
  cursor.pos = pos;
  return line.substr(start, pos - start);
}

void write_token(TextWriter &writer, std::string_view text) {
  if (writer.used + text.size() < writer.buffer.size()) {
    std::memcpy(writer.buffer.data() + writer.used, text.data(), text.size());
    writer.used += text.size();
    writer.buffer[writer.used++] = ' ';
    return;
  }
  put_bytes(writer, text.data(), text.size());
  put_bytes(writer, " ", 1);
}

void write_number(TextWriter &writer, frame_t value) {
  char digits[8];
  char *end = digits + sizeof digits;
  char *p = end;
  *--p = ' ';
  int magnitude = value < 0 ? -int{value} : int{value};
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--p = '-';
  put_bytes(writer, p, end - p);
}

void end_line(TextWriter &writer) { put_bytes(writer, "\r\n", 2); }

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
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    value = value * 10u + static_cast<std::uint32_t>(text[pos] - '0');
  }
  if (negative) value = 0u - value;
  const std::uint32_t low = value & 0xffffu;
  return static_cast<frame_t>(low >= 0x8000u ? static_cast<int>(low) - 0x10000 : static_cast<int>(low));
}

Source memory_source(MemorySource &memory) { return Source{read_memory, &memory}; }

Sink string_sink(std::string &text) { return Sink{write_string, &text}; }

}  // namespace travolen
