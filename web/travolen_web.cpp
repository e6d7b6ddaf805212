// SPDX-License-Identifier: MIT
// The conversion core for the browser page and for Node: the same
// conversion as the tool's, with the input and output streamed through
// JavaScript, so that the module's memory holds only the core's buffers.
#include <emscripten.h>

#include <cstdint>
#include <string>

#include "run/command_line.h"
#include "run/convert.h"
#include "run/outcome.h"
#include "run/preview.h"
#include "staging/keyframe_rescale.h"

namespace {

// The streams travolen.mjs sets on the module for a conversion: it fills
// the buffer with up to `size` bytes and says how many (0 at the end, -1
// when the input could not be read), and takes each piece of the output,
// copied, saying whether it could.
EM_JS(long, read_input, (char *buffer, std::size_t size),
      { return Module.travolenRead(buffer, size); });

EM_JS(int, write_output, (const char *buffer, std::size_t size),
      { return Module.travolenWrite(buffer, size) ? 1 : 0; });

// Hands one previewed entry to travolen.mjs; marks: 1 reversed, 2
// restarts, 4 capped.
EM_JS(void, note_entry,
      (double line, const char *actor, std::size_t actor_size, int old_start, int old_end,
       int new_start, int new_end, int marks),
      {
        Module.travolenEntry(line, HEAPU8.subarray(actor, actor + actor_size), old_start, old_end,
                             new_start, new_end, marks);
      });

void entry_to_page(void *, const travolen::PreviewEntry &entry) {
  const int marks = (entry.reversed ? 1 : 0) | (entry.restarts ? 2 : 0) | (entry.capped ? 4 : 0);
  note_entry(static_cast<double>(entry.line), entry.actor.data(), entry.actor.size(),
             entry.old_start, entry.old_end, entry.new_start, entry.new_end, marks);
}

long read_from_page(void *, char *buffer, std::size_t size) {
  return read_input(buffer, size);
}

bool write_to_page(void *, const char *buffer, std::size_t size) {
  return write_output(buffer, size) != 0;
}

// What the last conversion said, the count it used, and the entries it noted.
std::string last_message;
travolen::frame_t last_frames = 0;
travolen::EntryLog last_entries;

// Reads `frames` as the command line reads "-<frames>": the count into
// `total`, and Outcome::converted when it is one the tool takes.
travolen::Outcome frame_count(const char *frames, travolen::frame_t &total) {
  using namespace travolen;
  const std::string frame_argument = std::string("-") + frames;
  const char *words[] = {"input", frame_argument.c_str()};
  Arguments args;
  const Outcome outcome = outcome_of(parse_arguments(2, words, args));
  total = outcome == Outcome::converted ? args.new_total : 0;
  return outcome;
}

}  // namespace

extern "C" {

// Converts the input that travolen.mjs holds to the frame count that
// `frames` gives, read as the command line reads "-<frames>"; returns the
// tool's exit status. Up to `entry_limit` entries are noted.
EMSCRIPTEN_KEEPALIVE int travolen_convert(const char *frames, int entry_limit) {
  using namespace travolen;
  Outcome outcome = frame_count(frames, last_frames);
  last_entries = EntryLog{};
  last_entries.limit = entry_limit > 0 ? static_cast<std::size_t>(entry_limit) : 0;
  if (outcome == Outcome::converted) {
    outcome = outcome_of(convert(Source{read_from_page, nullptr}, Sink{write_to_page, nullptr},
                                 last_frames, kChunkSize, &last_entries));
  }
  last_message = std::string(row_of(outcome).message);
  return row_of(outcome).status;
}

// The preview of the same conversion: each entry with the line it stands
// on, its actor and its marks, handed to travolen.mjs as it is read;
// returns the tool's exit status.
EMSCRIPTEN_KEEPALIVE int travolen_preview(const char *frames) {
  using namespace travolen;
  frame_t total = 0;
  Outcome outcome = frame_count(frames, total);
  if (outcome == Outcome::converted) {
    PreviewSummary summary;
    outcome = outcome_of(preview(Source{read_from_page, nullptr}, total,
                                 PreviewSink{entry_to_page, nullptr}, summary));
  }
  return row_of(outcome).status;
}

EMSCRIPTEN_KEEPALIVE const char *travolen_message() {
  return last_message.c_str();
}

// The frame count the last conversion used, read from its text; 0 when
// the text was refused.
EMSCRIPTEN_KEEPALIVE int travolen_frames_used() {
  return last_frames;
}

EMSCRIPTEN_KEEPALIVE int travolen_entry_count() {
  return static_cast<int>(last_entries.count);
}

// The noted entries: four 16-bit numbers each, old start, old end, new
// start, new end.
EMSCRIPTEN_KEEPALIVE const travolen::EntryChange *travolen_entries() {
  return last_entries.entries.data();
}

EMSCRIPTEN_KEEPALIVE int travolen_entries_noted() {
  return static_cast<int>(last_entries.entries.size());
}
}
