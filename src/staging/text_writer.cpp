// SPDX-License-Identifier: MIT
#include "text_writer.h"

#include <cstring>

namespace travolen {

namespace {

// Appends bytes to the output buffer, going to the sink when it is full.
void put_bytes(TextWriter &writer, const char *data, std::size_t size) {
  if (size == 0) return;  // an empty view may have no data at all
  if (writer.used + size <= writer.window) {
    std::memcpy(writer.buffer.data() + writer.used, data, size);
    writer.used += size;
    return;
  }
  if (!flush(writer)) return;
  if (size >= writer.window) {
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

void write_text(TextWriter &writer, std::string_view text) {
  put_bytes(writer, text.data(), text.size());
}

void write_number(TextWriter &writer, frame_t value) {
  if (writer.window - writer.used >= kNumberStore) {
    writer.used += format_number(writer.buffer.data() + writer.used, value);
    return;
  }
  char text[kNumberStore];
  put_bytes(writer, text, format_number(text, value));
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
