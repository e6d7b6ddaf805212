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

inline constexpr std::size_t kChunkSize = std::size_t{512} * 1024;

// The input side: a buffer of text read and not yet used. The text rules
// are applied as the bytes arrive: the first Ctrl-Z ends the input, and
// every CR is dropped, except that a CR right before a LF is left for the
// line-end handling to drop. The buffer grows only for a header line, or a
// single token, longer than half of it, and then by about that length.
struct TextReader {
  Source source;
  std::size_t chunk = kChunkSize;  // how much a read asks for; tests make it small
  char *buffer = nullptr;          // `capacity` bytes and a spare tail (see kSpare)
  std::size_t capacity = 0;
  std::size_t begin = 0;  // [begin, end) is read and not yet used
  std::size_t end = 0;
  std::size_t searched = 0;  // [begin, searched) holds no LF
  bool source_done = false;  // end of input, a Ctrl-Z or an error was met
  bool failed = false;       // a read error, or no memory for a line

  TextReader() = default;
  TextReader(const TextReader &) = delete;
  TextReader &operator=(const TextReader &) = delete;
  ~TextReader();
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

// Reads the next line, without its line end; a last line without a newline
// still counts. False at the end of the input and on a read error (see
// `failed`). The view is valid until the next read.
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

// Reads every whole line that the buffer holds (at least one; a last line
// without a newline is given one), each ending with its LF. A line longer
// than half the buffer comes in pieces instead, each ending where a token
// begins, so that it is never held whole; a `stop` token and the two tokens
// after it always come in one piece. False at the end of the input and on a
// read error. Valid until the next read.
bool read_lines(TextReader &reader, std::string_view &lines, std::string_view stop);

// Called after each token that equals the stop token has been written, with
// `pos` just past it in `lines`: writes what stands for the text from there
// on, and returns where the lines go on (within the same line, at a space
// or its end).
using StopHandler = std::size_t (*)(void *context, std::string_view lines, std::size_t pos,
                                    TextWriter &writer);

// Writes lines (or a piece of a line) from read_lines as next_token,
// write_token and end_line would: every token of a line and one space, then
// CR LF. After each token
// equal to `stop` (not empty, and not beginning with a space), `handler`
// takes over.
void write_lines(TextWriter &writer, std::string_view lines, std::string_view stop,
                 StopHandler handler, void *context);

// A place in lines from read_lines, for a stop handler to read tokens.
struct LinesCursor {
  std::string_view lines;
  std::size_t pos = 0;
};

// Takes the next token of the current line, as next_token would (the empty
// one at the line end), and reads it as parse_number does.
frame_t next_line_number(LinesCursor &cursor);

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
