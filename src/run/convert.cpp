#include "convert.h"

#include <memory>

#include "staging/keyframe_rescale.h"

namespace travolen {

namespace {

// Everything one conversion owns, allocated once.
struct Conversion {
  TextReader reader;
  TextWriter writer;
  Rescaler rescaler;
};

// Reads a header line; a missing one counts as an empty line.
std::string_view read_header_line(TextReader &reader) {
  std::string_view line;
  if (!read_line(reader, line)) return {};
  return line;
}

}  // namespace

ConvertStatus convert(Source input, Sink output, frame_t new_total, std::size_t chunk,
                      EntryLog *log) {
  auto state = std::unique_ptr<Conversion>(new Conversion);  // the buffers need no zeroing
  TextReader &reader = state->reader;
  TextWriter &writer = state->writer;
  reader.source = input;
  reader.chunk = chunk;
  writer.sink = output;

  LineCursor first{read_header_line(reader)};
  if (reader.failed) return ConvertStatus::read_error;
  if (next_token(first) != "STAGE") return ConvertStatus::not_staging;
  write_token(writer, "STAGE");
  end_line(writer);

  LineCursor second{read_header_line(reader)};
  if (reader.failed) return ConvertStatus::read_error;
  write_token(writer, next_token(second));
  const frame_t old_total = parse_number(next_token(second));
  write_number(writer, new_total);
  end_line(writer);

  if (!begin_rescale(state->rescaler, new_total, old_total)) return ConvertStatus::zero_total;
  if (log != nullptr) {
    log->entries.reserve(log->limit);
    state->rescaler.log = log;
  }

  ReaderLines lines;
  while (read_lines(reader, lines, kFramesEntry)) {
    rewrite_body_lines(state->rescaler, lines, writer);
    if (writer.failed) return ConvertStatus::write_error;
  }
  if (reader.failed) return ConvertStatus::read_error;
  return flush(writer) ? ConvertStatus::ok : ConvertStatus::write_error;
}

}  // namespace travolen
