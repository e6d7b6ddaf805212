// Writing staging text: tokens and numbers, each followed by one space,
// and CR LF line ends, through a buffer, to a sink.
#ifndef TRAVOLEN_TEXT_WRITER_H
#define TRAVOLEN_TEXT_WRITER_H

#include <array>
#include <cstddef>
#include <string_view>

#include "reader_lines.h"
#include "text_basics.h"

namespace travolen {

// Room the block writer makes in the output buffer before each block. A
// block of kBlockSize bytes grows to at most three times that (every byte
// a LF, each written as a space and CR LF), a copy may run a step past its
// end, and an entry adds its keyword's space and its numbers.
inline constexpr std::size_t kOutputMargin = 1024;
// The widest a number is written: a sign, five digits, a space, and the
// rest of the one 8-byte store that write_number makes.
inline constexpr std::size_t kNumberStore = 8;
static_assert(kOutputMargin >= 3 * kBlockSize + kCopyStep + 1 + kMaxFollowers * kNumberStore,
              "a block or an entry may overrun the output margin");

// The output side: buffered, and silent after the first failed write.
struct TextWriter {
  Sink sink;
  std::array<char, kChunkSize> buffer;
  std::size_t used = 0;
  bool failed = false;
};

// Writes `text` and one space.
void write_token(TextWriter &writer, std::string_view text);

// Writes `value` in decimal and one space.
void write_number(TextWriter &writer, frame_t value);

// Writes the line end, CR LF.
void end_line(TextWriter &writer);

// Hands everything buffered to the sink. False if any write failed.
bool flush(TextWriter &writer);

// Makes sure kOutputMargin bytes are free at `used`. After a failed write
// the buffer is reused and its bytes dropped: the run fails anyway.
inline void keep_margin(TextWriter &writer) {
  if (writer.buffer.size() - writer.used < kOutputMargin && !flush(writer)) writer.used = 0;
}

}  // namespace travolen

#endif
