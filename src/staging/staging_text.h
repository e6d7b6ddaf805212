// Reading and writing staging text: DOS text in, one token at a time,
// tokens and numbers out, each followed by one space, lines ended by CR LF.
#ifndef TRAVOLEN_STAGING_TEXT_H
#define TRAVOLEN_STAGING_TEXT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace travolen {

// A frame number or frame total.
using frame_t = std::int16_t;

// Where raw input bytes come from. `read` fills up to `size` bytes and
// returns how many it gave, 0 at the end of the input, or -1 on an error.
struct Source {
  long (*read)(void *context, char *buffer, std::size_t size);
  void *context;
};

// Where output bytes go. `write` takes all `size` bytes or returns false.
struct Sink {
  bool (*write)(void *context, const char *buffer, std::size_t size);
  void *context;
};

inline constexpr std::size_t kChunkSize = 64 * 1024;

// The input side. Lines are handed out as views that stay valid until the
// next read_line; a line that spans chunks is gathered in `carry`.
struct TextReader {
  Source source;
  std::array<char, kChunkSize> chunk;
  std::size_t begin = 0;
  std::size_t end = 0;
  bool source_done = false;  // end of input, a Ctrl-Z or an error was met
  bool failed = false;       // the source reported an error
  std::string carry;
};

// The output side: buffered, and silent after the first failed write.
struct TextWriter {
  Sink sink;
  std::array<char, kChunkSize> buffer;
  std::size_t used = 0;
  bool failed = false;
};

// The unconsumed rest of a line. The newline is not part of `line`: the
// line ends where the view ends.
struct LineCursor {
  std::string_view line;
  std::size_t pos = 0;
};

// Reads the next line without its newline. CR bytes are dropped, the first
// Ctrl-Z ends the input, and a last line without a newline still counts.
// Returns false at the end of the input and on a read error (see `failed`).
bool read_line(TextReader &reader, std::string_view &line);

// True when nothing but the newline is left of the line.
inline bool at_line_end(const LineCursor &cursor) {
  return cursor.pos >= cursor.line.size();
}

// Skips spaces, then takes the run of bytes up to the next space or the end
// of the line. Gives the empty token when the line holds no further one.
std::string_view next_token(LineCursor &cursor);

// Writes `text` and one space.
void write_token(TextWriter &writer, std::string_view text);

// Writes `value` in decimal and one space.
void write_number(TextWriter &writer, frame_t value);

// Writes the line end, CR LF.
void end_line(TextWriter &writer);

// Hands everything buffered to the sink. False if any write failed.
bool flush(TextWriter &writer);

// Reads a number the way the DOS tool did: white space, an optional sign,
// digits; wraps in 32 bits and keeps the low 16. Never fails.
frame_t parse_number(std::string_view text);

// An in-memory source over `text`, handing out at most `step` bytes a read
// (so that tests and the fuzzer can cut the input anywhere).
struct MemorySource {
  std::string_view text;
  std::size_t step = kChunkSize;
};
Source memory_source(MemorySource &memory);

// An in-memory sink that appends to `text`.
Sink string_sink(std::string &text);

}  // namespace travolen

#endif
