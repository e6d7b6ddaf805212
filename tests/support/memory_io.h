// SPDX-License-Identifier: MIT
// Sources and sinks in memory, for tests, the fuzzer and the benchmark to
// drive the conversion without files.
#ifndef TRAVOLEN_MEMORY_IO_H
#define TRAVOLEN_MEMORY_IO_H

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "run/convert.h"
#include "staging/text_basics.h"

namespace travolen {

// An in-memory source over `text`, handing out at most `step` bytes a read
// (so that the input can be cut anywhere).
struct MemorySource {
  std::string_view text;
  std::size_t step = kChunkSize;
};
Source memory_source(MemorySource &memory);

// An in-memory file read by position, at most `step` bytes a read; a read
// that would reach `failing_at` fails.
struct MemoryFile {
  std::string_view text;
  std::size_t step = kChunkSize;
  std::size_t failing_at = std::string_view::npos;
};
PositionedSource memory_file(MemoryFile &file);

// An in-memory output written by position, from any thread; with
// `failing`, every write fails.
struct MemoryOutput {
  std::mutex mutex;
  std::string text;
  bool failing = false;
};
PositionedSink memory_output(MemoryOutput &output);

// An in-memory sink that appends to `text`.
Sink string_sink(std::string &text);

// A sink, and an output by position, that take everything and keep nothing.
Sink discarding_sink();
PositionedSink discarding_output();

// A source whose every read fails, and a sink whose every write does.
Source failing_source();
Sink failing_sink();

}  // namespace travolen

#endif
