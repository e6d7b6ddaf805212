// SPDX-License-Identifier: MIT
// The conversion core for the browser page and for Node: the same
// conversion as the tool's, with the input and output streamed through
// JavaScript, so that the module's memory holds only the core's buffers.
// A read that JavaScript answers with a Promise suspends the conversion
// until it settles (the module is built with Asyncify); a write never
// does, so that the rewrite of the body, which writes as it goes, runs
// without Asyncify's bookkeeping: a write's Promise is waited for at the
// next read, and at the end.
#include <emscripten.h>

#include <array>
#include <cstdint>
#include <string>

#include "run/command_line.h"
#include "run/convert.h"
#include "run/messages.h"
#include "run/outcome.h"
#include "run/preview.h"
#include "staging/keyframe_rescale.h"

namespace {

// The streams travolen.mjs sets on the module for a conversion: it fills
// the buffer with up to `size` bytes and says how many (0 at the end, -1
// when the input could not be read), and takes each piece of the output,
// copied before the call returns, saying whether it could. A read may
// answer with a Promise of the same, which the conversion waits for: the
// call is made again as the conversion resumes, and then gives what the
// Promise gave. A write that waits is settled by travolen.mjs before the
// next read; settle_output waits for the last, and says whether every
// write was kept.
// The bodies are JavaScript, which the C++ formatter would break.
// clang-format off
EM_JS(long, read_input, (char *buffer, std::size_t size), {
  if (Asyncify.state !== Asyncify.State.Normal) return Asyncify.handleSleep(() => {});
  const got = Module.travolenRead(buffer, size);
  if (typeof got === 'number') return got;
  return Asyncify.handleSleep((wake) => { got.then(wake, () => wake(-1)); });
});

EM_JS(int, write_output, (const char *buffer, std::size_t size), {
  return Module.travolenWrite(buffer, size) ? 1 : 0;
});

EM_JS(int, settle_output, (), {
  if (Asyncify.state !== Asyncify.State.Normal) return Asyncify.handleSleep(() => {});
  const kept = Module.travolenSettle();
  if (typeof kept === 'boolean') return kept ? 1 : 0;
  return Asyncify.handleSleep((wake) => { kept.then((ok) => wake(ok ? 1 : 0), () => wake(0)); });
});
// clang-format on

// Hands one previewed entry to travolen.mjs, with its place among the
// entries; marks: 1 reversed, 2 restarts, 4 capped, 8 late, 16 early,
// 32 a word like FRAMES that is no entry, 64 a start or end past the old
// total.
EM_JS(void, note_entry,
      (double index, double line, const char *actor, std::size_t actor_size, int old_start,
       int old_end, int new_start, int new_end, int marks),
      {
        Module.travolenEntry(index, line, HEAPU8.subarray(actor, actor + actor_size), old_start,
                             old_end, new_start, new_end, marks);
      });

// CRC-32 (the polynomial of zip and PNG), eight bytes a step.
struct Crc32 {
  std::array<std::array<std::uint32_t, 256>, 8> table{};
  Crc32() {
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
      table[0][n] = c;
    }
    for (std::size_t t = 1; t < 8; ++t) {
      for (std::size_t n = 0; n < 256; ++n) {
        table[t][n] = (table[t - 1][n] >> 8) ^ table[0][table[t - 1][n] & 0xFF];
      }
    }
  }
  std::uint32_t update(std::uint32_t crc, const unsigned char *p, std::size_t size) const {
    crc = ~crc;
    for (; size >= 8; size -= 8, p += 8) {
      const std::uint32_t low = crc ^ (p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24);
      crc = table[7][low & 0xFF] ^ table[6][(low >> 8) & 0xFF] ^ table[5][(low >> 16) & 0xFF] ^
            table[4][low >> 24] ^ table[3][p[4]] ^ table[2][p[5]] ^ table[1][p[6]] ^ table[0][p[7]];
    }
    for (; size > 0; --size, ++p) crc = table[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
    return ~crc;
  }
};

const Crc32 &crc_table() {
  static const Crc32 table;
  return table;
}

// What the last conversion said, the count it used, the entries it noted
// and how many it met, and the CRC-32 of what it wrote (when asked for).
std::string last_message;
std::string last_notes;  // the notes the tool gives on standard error, a line each
travolen::frame_t last_frames = 0;
travolen::EntryLog last_entries;
std::uint64_t last_entry_count = 0;
bool crc_wanted = false;
std::uint32_t last_crc = 0;

long read_from_page(void *, char *buffer, std::size_t size) {
  return read_input(buffer, size);
}

bool write_to_page(void *, const char *buffer, std::size_t size) {
  if (crc_wanted) {
    last_crc = crc_table().update(last_crc, reinterpret_cast<const unsigned char *>(buffer), size);
  }
  return write_output(buffer, size) != 0;
}

// The preview's window: the entries (or, when `marked_only`, the marked
// ones) from `from` on, `limit` of them, go to the page; every one is
// counted into the summary.
struct PreviewWindow {
  double from = 0, limit = 0, seen = 0;
  bool marked_only = false;
};
PreviewWindow window;
travolen::PreviewSummary last_summary;

int marks_of(const travolen::PreviewEntry &entry) {
  return (entry.reversed ? 1 : 0) | (entry.restarts ? 2 : 0) | (entry.capped ? 4 : 0) |
         (entry.late ? 8 : 0) | (entry.early ? 16 : 0) | (entry.lookalike ? 32 : 0) |
         (entry.past_total ? 64 : 0);
}

void entry_to_page(void *, const travolen::PreviewEntry &entry) {
  const int marks = marks_of(entry);
  if (window.marked_only && marks == 0) return;
  const double index = window.seen++;
  if (index < window.from || index >= window.from + window.limit) return;
  note_entry(index, static_cast<double>(entry.line), entry.actor.data(), entry.actor.size(),
             entry.old_start, entry.old_end, entry.new_start, entry.new_end, marks);
}

// Reads `frames` as the command line reads "-<frames>": the count into
// `total`, and Outcome::converted when it is one the tool takes.
travolen::Outcome frame_count(const char *frames, travolen::frame_t &total) {
  using namespace travolen;
  const std::string frame_argument = std::string("-") + frames;
  const char *words[] = {"input", frame_argument.c_str()};
  Arguments args;
  const Outcome outcome = outcome_of(parse_arguments(2, words, args));
  total = outcome == Outcome::converted ? args.frames.total : 0;
  return outcome;
}

}  // namespace

extern "C" {

// Converts the input that travolen.mjs holds to the frame count that
// `frames` gives, read as the command line reads "-<frames>"; returns the
// tool's exit status. Up to `entry_limit` entries are noted; the CRC-32
// of the output is taken when `want_crc` is not 0.
EMSCRIPTEN_KEEPALIVE int travolen_convert(const char *frames, int entry_limit, int want_crc) {
  using namespace travolen;
  Outcome outcome = frame_count(frames, last_frames);
  last_entries = EntryLog{};
  last_entries.limit = entry_limit > 0 ? static_cast<std::size_t>(entry_limit) : 0;
  last_entry_count = 0;
  crc_wanted = want_crc != 0;
  last_crc = 0;
  last_notes.clear();
  ConvertFindings findings;
  if (outcome == Outcome::converted) {
    EntryLog *const log = last_entries.limit > 0 ? &last_entries : nullptr;
    outcome = outcome_of(convert(Source{read_from_page, nullptr}, Sink{write_to_page, nullptr},
                                 last_frames, kChunkSize, log, &last_entry_count, &findings));
  }
  // The writes still waiting end before the result is given; one that
  // failed fails a conversion that went well otherwise. It also came
  // before a read that failed: a read is made only once the writes before
  // it have settled, and none once one has failed (it gives -1), so the
  // conversion fails as the tool's would, where the write fails at once.
  if (settle_output() == 0 && (outcome == Outcome::converted || outcome == Outcome::read_error)) {
    outcome = Outcome::write_error;
  }
  if (outcome == Outcome::converted) {
    // As the tool says them, in its order.
    if (findings.ctrl_z_line != 0) {
      last_notes += ctrl_z_note(findings.ctrl_z_line, findings.after_ctrl_z) + "\n";
    }
    if (findings.lookalikes != 0) {
      last_notes +=
          lookalike_note(findings.lookalikes, findings.lookalike_lines, findings.entries == 0) +
          "\n";
    }
  }
  last_message = std::string(row_of(outcome).message);
  return row_of(outcome).status;
}

// The preview of the same conversion: each entry with the line it stands
// on, its actor and its marks, handed to travolen.mjs as it is read, from
// the `from`th (counting only marked ones when `marked_only`), `limit` of
// them; the totals and the counts of the marks go to the summary. Returns
// the tool's exit status.
EMSCRIPTEN_KEEPALIVE int travolen_preview(const char *frames, double from, double limit,
                                          int marked_only) {
  using namespace travolen;
  frame_t total = 0;
  Outcome outcome = frame_count(frames, total);
  window = PreviewWindow{from, limit, 0, marked_only != 0};
  last_summary = PreviewSummary{};
  if (outcome == Outcome::converted) {
    outcome = outcome_of(preview(Source{read_from_page, nullptr}, total,
                                 PreviewSink{entry_to_page, nullptr, entry_to_page, nullptr},
                                 last_summary));
  }
  last_message = std::string(row_of(outcome).message);
  return row_of(outcome).status;
}

// The last preview's summary, as numbers: the old total, the new total,
// then how many entries, reversed, restarts, capped, late, early, words
// like FRAMES, and (with `marked_only`) how many rows the window ran over.
EMSCRIPTEN_KEEPALIVE const double *travolen_summary() {
  static double numbers[10];
  const travolen::PreviewSummary &s = last_summary;
  const double values[10] = {static_cast<double>(s.old_total),  static_cast<double>(s.new_total),
                             static_cast<double>(s.entries),    static_cast<double>(s.reversed),
                             static_cast<double>(s.restarts),   static_cast<double>(s.capped),
                             static_cast<double>(s.late),       static_cast<double>(s.early),
                             static_cast<double>(s.lookalikes), window.seen};
  for (int i = 0; i < 10; ++i) numbers[i] = values[i];
  return numbers;
}

EMSCRIPTEN_KEEPALIVE const char *travolen_message() {
  return last_message.c_str();
}

// The last conversion's notes: text after the Ctrl-Z, words like FRAMES
// that are no entries; a line each, as the tool gives them.
EMSCRIPTEN_KEEPALIVE const char *travolen_notes() {
  return last_notes.c_str();
}

// The frame count the last conversion used, read from its text; 0 when
// the text was refused.
EMSCRIPTEN_KEEPALIVE int travolen_frames_used() {
  return last_frames;
}

EMSCRIPTEN_KEEPALIVE double travolen_entry_count() {
  return static_cast<double>(last_entry_count);
}

// The CRC-32 of the last conversion's output, when it was asked for.
EMSCRIPTEN_KEEPALIVE double travolen_crc() {
  return last_crc;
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
