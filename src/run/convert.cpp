// SPDX-License-Identifier: MIT
#include "convert.h"

#include <algorithm>
#include <memory>
#include <new>

#include "conversion.h"
#include "staging/number_text.h"

namespace travolen {

namespace {

// Everything one conversion of a stream owns, allocated once.
struct Conversion {
  TextReader reader;
  TextWriter writer;
  ScaledEnds ends;  // the rescaler's: set when the conversion starts
  Rescaler rescaler;
  BodyNotes notes;
};

// Skips the spaces before the header line's next token.
void skip_spaces(TextReader &reader) {
  for (std::string_view text = line_text(reader); !text.empty() && text.front() == ' ';
       text = line_text(reader)) {
    consume(reader, std::min(text.find_first_not_of(' '), text.size()));
  }
}

// Hands the header line's next token to `take` a piece at a time, as the
// buffer holds it: a header line is never held whole. An empty token, at
// the line's end, is no piece at all.
template <typename Take>
void take_token(TextReader &reader, Take take) {
  skip_spaces(reader);
  for (std::string_view text = line_text(reader); !text.empty() && text.front() != ' ';
       text = line_text(reader)) {
    const std::string_view piece = text.substr(0, std::min(text.find(' '), text.size()));
    take(piece);
    consume(reader, piece.size());
  }
}

// True when the header line's next token is exactly `word`.
bool token_is(TextReader &reader, std::string_view word) {
  std::size_t size = 0;
  bool same = true;
  take_token(reader, [&](std::string_view piece) {
    same = same && size + piece.size() <= word.size() && word.substr(size, piece.size()) == piece;
    size += piece.size();
  });
  return same && size == word.size();
}

}  // namespace

ConvertStatus read_status(const TextReader &reader) {
  return reader.out_of_memory ? ConvertStatus::out_of_memory : ConvertStatus::read_error;
}

// Of the two header lines only the leading tokens count: the first must be
// "STAGE", the second's first is copied and its second is the old total.
// A missing line reads as an empty one.
ConvertStatus convert_header(TextReader &reader, TextWriter &writer, Rescaler &rescaler,
                             const FrameRequest &frames, std::uint64_t &body_line) {
  const bool staging = token_is(reader, "STAGE");
  body_line = skip_line(reader) ? 2 : 1;
  if (reader.failed) return read_status(reader);
  if (!staging) return ConvertStatus::not_staging;
  write_token(writer, "STAGE");
  end_line(writer);

  take_token(reader, [&](std::string_view piece) { write_text(writer, piece); });
  write_text(writer, " ");
  NumberScan old_total;
  take_token(reader, [&](std::string_view piece) { scan_more(old_total, piece); });
  body_line += skip_line(reader) ? 1 : 0;
  if (reader.failed) return read_status(reader);
  // No total of 0 frames can be scaled: it ends the run as it would
  // without a fraction.
  frame_t new_total = frames.total;
  if (scanned_number(old_total) != 0) {
    const ConvertStatus total = total_for(frames, scanned_number(old_total), new_total);
    if (total != ConvertStatus::ok) return total;
  }
  write_number(writer, new_total);
  end_line(writer);

  if (!begin_rescale(rescaler, new_total, scanned_number(old_total))) {
    return ConvertStatus::zero_total;
  }
  return ConvertStatus::ok;
}

ConvertStatus total_for(const FrameRequest &request, frame_t old_total, frame_t &new_total) {
  new_total = request.total;
  if (request.denominator == 0) return ConvertStatus::ok;
  if (old_total <= 0) return ConvertStatus::too_few_frames;
  // The fraction's terms are at most nine digits each (see the command
  // line), so the product fits with room to spare.
  const std::uint64_t twice = 2 * static_cast<std::uint64_t>(old_total) * request.numerator;
  const std::uint64_t rounded = (twice + request.denominator) / (2 * request.denominator);
  if (rounded < 2) return ConvertStatus::too_few_frames;
  if (rounded > static_cast<std::uint64_t>(kMostFrames)) return ConvertStatus::too_many_frames;
  new_total = static_cast<frame_t>(rounded);
  return ConvertStatus::ok;
}

void convert_body(TextReader &reader, Rescaler &rescaler, TextWriter &writer, BodyNotes &notes) {
  ReaderLines lines;
  while (read_lines(reader, lines, kFramesEntry)) {
    rewrite_body_lines(rescaler, lines, writer, notes);
    if (writer.failed) return;
  }
}

namespace {

// Fills in what a finished stream conversion found: the words like FRAMES,
// and what follows a Ctrl-Z, read to the input's end.
void find_in_stream(Conversion &state, std::uint64_t body_line, ConvertFindings &findings) {
  findings.entries = state.rescaler.entries;
  findings.old_total = state.rescaler.old_total;
  findings.new_total = state.rescaler.new_total;
  add_lookalikes(findings, state.notes, body_line);
  TextReader &reader = state.reader;
  if (!reader.met_ctrl_z) return;
  AfterCtrlZ after{reader.after_ctrl_z, reader.text_after_ctrl_z};
  read_after_ctrl_z(reader.source, reader.buffer, reader.capacity, after);
  if (!after.text) return;
  // The reader's own LF, given to a last line without one, stands on the
  // Ctrl-Z's line.
  findings.ctrl_z_line = body_line + state.notes.line_ends - (reader.gave_newline ? 1 : 0);
  findings.after_ctrl_z = after.bytes;
}

}  // namespace

void read_after_ctrl_z(Source source, char *buffer, std::size_t size, AfterCtrlZ &after) {
  for (;;) {
    const long got = source.read(source.context, buffer, size);
    if (got <= 0) return;
    const auto count = static_cast<std::size_t>(got);
    after.bytes += count;
    for (std::size_t i = 0; i < count && !after.text; ++i) after.text = buffer[i] != kCtrlZ;
  }
}

void add_lookalikes(ConvertFindings &findings, const BodyNotes &notes, std::uint64_t body_line) {
  findings.lookalikes += notes.lookalikes;
  const FirstLines &lines = notes.lookalike_lines;
  for (std::size_t i = 0; i < lines.kept; ++i) {
    add_line(findings.lookalike_lines, body_line + lines.lines[i]);
  }
  findings.lookalike_lines.more = findings.lookalike_lines.more || lines.more;
}

ConvertStatus convert(Source input, Sink output, FrameRequest frames, std::size_t chunk,
                      EntryLog *log, std::uint64_t *entries, ConvertFindings *findings) {
  if (findings != nullptr) *findings = ConvertFindings{};
  // The buffers need no zeroing; without memory for them there is no run.
  auto state = std::unique_ptr<Conversion>(new (std::nothrow) Conversion);
  if (!state) return ConvertStatus::out_of_memory;
  state->reader.source = input;
  state->reader.chunk = chunk;
  state->writer.window = std::clamp(chunk, kSmallestWindow, kChunkSize);
  state->writer.sink = output;
  state->rescaler.ends = &state->ends;
  std::uint64_t body_line = 0;
  const ConvertStatus header =
      convert_header(state->reader, state->writer, state->rescaler, frames, body_line);
  if (header != ConvertStatus::ok) return header;
  if (log != nullptr) {
    log->entries.reserve(log->limit);
    state->rescaler.log = log;
  }
  convert_body(state->reader, state->rescaler, state->writer, state->notes);
  if (entries != nullptr) *entries = state->rescaler.entries;
  if (state->writer.failed) return ConvertStatus::write_error;
  if (state->reader.failed) return read_status(state->reader);
  if (!flush(state->writer)) return ConvertStatus::write_error;
  if (findings != nullptr) find_in_stream(*state, body_line, *findings);
  return ConvertStatus::ok;
}

}  // namespace travolen
