// SPDX-License-Identifier: MIT
#include "memory_io.h"

#include <algorithm>
#include <cstring>

namespace travolen {

namespace {

// Adapts memory to the callbacks that sources and sinks carry. The factories pair a function with
// a pointer to the caller's object, or null where it needs none; the object is not copied and must
// outlive the use. Reads return a byte count, 0 at the end and -1 on failure. The streaming source
// uses up its view, so a second pass needs a fresh one, while the positioned source stays
// unchanged.
long read_memory(void *context, char *buffer, std::size_t size) {
  auto &memory = *static_cast<MemorySource *>(context);
  const std::size_t n = std::min({size, memory.step, memory.text.size()});
  // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
  if (n > 0) std::memcpy(buffer, memory.text.data(), n);
  memory.text.remove_prefix(n);
  return static_cast<long>(n);
}

long read_memory_at(void *context, char *buffer, std::size_t size, std::uint64_t offset) {
  const auto &file = *static_cast<const MemoryFile *>(context);
  // Keeps the subtraction below from wrapping around.
  if (offset >= file.text.size()) return 0;
  const auto at = static_cast<std::size_t>(offset);
  const std::size_t n = std::min({size, file.step, file.text.size() - at});
  // Judged on the shortened read: with failing_at 10, two bytes at 8 succeed and three fail.
  if (file.failing_at != std::string_view::npos && at + n > file.failing_at) return -1;
  std::memcpy(buffer, file.text.data() + at, n);
  return static_cast<long>(n);
}

bool write_memory_at(void *context, const char *buffer, std::size_t size, std::uint64_t offset) {
  auto &output = *static_cast<MemoryOutput *>(context);
  // Held through the copy, since another thread's resize may move the buffer.
  const std::lock_guard<std::mutex> lock(output.mutex);
  if (output.failing) return false;
  const auto at = static_cast<std::size_t>(offset);
  // Writes may come out of order: three bytes at 5 into empty text make eight, the first five zero
  // until written.
  if (output.text.size() < at + size) output.text.resize(at + size);
  std::memcpy(output.text.data() + at, buffer, size);
  return true;
}

bool write_string(void *context, const char *buffer, std::size_t size) {
  static_cast<std::string *>(context)->append(buffer, size);
  return true;
}

bool write_nowhere(void *, const char *, std::size_t) {
  return true;
}

bool write_nowhere_at(void *, const char *, std::size_t, std::uint64_t) {
  return true;
}

long read_failing(void *, char *, std::size_t) {
  return -1;
}

bool write_failing(void *, const char *, std::size_t) {
  return false;
}

}  // namespace

Source memory_source(MemorySource &memory) {
  return Source{read_memory, &memory};
}

PositionedSource memory_file(MemoryFile &file) {
  return PositionedSource{read_memory_at, &file};
}

PositionedSink memory_output(MemoryOutput &output) {
  return PositionedSink{write_memory_at, &output};
}

Sink string_sink(std::string &text) {
  return Sink{write_string, &text};
}

Sink discarding_sink() {
  return Sink{write_nowhere, nullptr};
}

PositionedSink discarding_output() {
  return PositionedSink{write_nowhere_at, nullptr};
}

Source failing_source() {
  return Source{read_failing, nullptr};
}

Sink failing_sink() {
  return Sink{write_failing, nullptr};
}

}  // namespace travolen
