#include "convert.h"

#include <memory>
#include <new>

#include "conversion.h"

namespace travolen {

namespace {

// Reads a header line; a missing one counts as an empty line.
std::string_view read_header_line(TextReader &reader) {
  std::string_view line;
  if (!read_line(reader, line)) return {};
  return line;
}

}  // namespace

ConvertStatus read_status(const TextReader &reader) {
  return reader.out_of_memory ? ConvertStatus::out_of_memory : ConvertStatus::read_error;
}

ConvertStatus convert_header(Conversion &state, frame_t new_total) {
  TextReader &reader = state.reader;
  TextWriter &writer = state.writer;
  LineCursor first{read_header_line(reader)};
  if (reader.failed) return read_status(reader);
  if (next_token(first) != "STAGE") return ConvertStatus::not_staging;
  write_token(writer, "STAGE");
  end_line(writer);

  LineCursor second{read_header_line(reader)};
  if (reader.failed) return read_status(reader);
  write_token(writer, next_token(second));
  const frame_t old_total = parse_number(next_token(second));
  write_number(writer, new_total);
  end_line(writer);

  if (!begin_rescale(state.rescaler, new_total, old_total)) return ConvertStatus::zero_total;
  return ConvertStatus::ok;
}

void convert_body(Conversion &state) {
  ReaderLines lines;
  while (read_lines(state.reader, lines, kFramesEntry)) {
    rewrite_body_lines(state.rescaler, lines, state.writer);
    if (state.writer.failed) return;
  }
}

ConvertStatus convert(Source input, Sink output, frame_t new_total, std::size_t chunk,
                      EntryLog *log) {
  // The buffers need no zeroing; without memory for them there is no run.
  auto state = std::unique_ptr<Conversion>(new (std::nothrow) Conversion);
  if (!state) return ConvertStatus::out_of_memory;
  state->reader.source = input;
  state->reader.chunk = chunk;
  state->writer.sink = output;
  const ConvertStatus header = convert_header(*state, new_total);
  if (header != ConvertStatus::ok) return header;
  if (log != nullptr) {
    log->entries.reserve(log->limit);
    state->rescaler.log = log;
  }
  convert_body(*state);
  if (state->writer.failed) return ConvertStatus::write_error;
  if (state->reader.failed) return read_status(state->reader);
  return flush(state->writer) ? ConvertStatus::ok : ConvertStatus::write_error;
}

}  // namespace travolen
