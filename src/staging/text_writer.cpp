#include "text_writer.h"

#include <cstring>

namespace travolen {

namespace {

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

}  // namespace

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
  char text[2 * kNumberStore];
  char *const end = text + kNumberStore;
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
  if (writer.buffer.size() - writer.used >= kNumberStore) {
    // One store of kNumberStore bytes: what lies past `size` is overwritten later.
    std::memcpy(writer.buffer.data() + writer.used, p, kNumberStore);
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

}  // namespace travolen
