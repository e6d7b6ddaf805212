// SPDX-License-Identifier: MIT
// The steps a conversion goes through, shared by the conversion of a
// stream, the conversion in parts and the preview.
#ifndef TRAVOLEN_CONVERSION_H
#define TRAVOLEN_CONVERSION_H

#include "convert.h"
#include "staging/keyframe_rescale.h"
#include "staging/staging_text.h"

namespace travolen {

// What a failed reader ends the conversion with.
ConvertStatus read_status(const TextReader &reader);

// Reads the two header lines and writes them anew; on `ok` the rescaler
// holds the ratio and a fresh chain, and the body follows, beginning on
// line `body_line`.
ConvertStatus convert_header(TextReader &reader, TextWriter &writer, Rescaler &rescaler,
                             const FrameRequest &frames, std::uint64_t &body_line);

// Rewrites body lines until the input ends, a read fails or a write does.
void convert_body(TextReader &reader, Rescaler &rescaler, TextWriter &writer, BodyNotes &notes);

// What follows the first Ctrl-Z: how many bytes, and whether any is not a
// Ctrl-Z.
struct AfterCtrlZ {
  std::uint64_t bytes = 0;
  bool text = false;
};

// Reads `source` to its end through `buffer`, adding what it gives to
// `after`. A failed read ends it: the bytes were never to be converted.
void read_after_ctrl_z(Source source, char *buffer, std::size_t size, AfterCtrlZ &after);

// Puts the body's lookalikes, noted from line `body_line` on, among the
// findings.
void add_lookalikes(ConvertFindings &findings, const BodyNotes &notes, std::uint64_t body_line);

}  // namespace travolen

#endif
