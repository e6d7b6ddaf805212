// SPDX-License-Identifier: MIT
// Body text read from memory and written by a caller's writer of lines,
// for the tests of the block writer and of the rescaler.
#ifndef TRAVOLEN_BODY_WRITTEN_H
#define TRAVOLEN_BODY_WRITTEN_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "memory_io.h"
#include "staging/line_writer.h"
#include "staging/text_reader.h"

namespace travolen {

// `body` read `step` bytes at a time as the lines of `entry`, each piece
// handed to `write(lines, writer, notes)`; what the writer wrote.
template <typename Write>
std::string body_written(std::string_view body, const EntryShape &entry, std::size_t step,
                         Write write) {
  MemorySource memory{body, step};
  auto reader = std::make_unique<TextReader>();
  reader->source = memory_source(memory);
  std::string out;
  auto writer = std::make_unique<TextWriter>();
  writer->sink = string_sink(out);
  ReaderLines lines;
  BodyNotes notes;
  while (read_lines(*reader, lines, entry)) write(lines, *writer, notes);
  EXPECT_TRUE(flush(*writer));
  return out;
}

}  // namespace travolen

#endif
