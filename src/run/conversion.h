// SPDX-License-Identifier: MIT
// What a conversion owns and the steps it goes through, shared by the
// conversion of a stream and the conversion in parts.
#ifndef TRAVOLEN_CONVERSION_H
#define TRAVOLEN_CONVERSION_H

#include "convert.h"
#include "staging/keyframe_rescale.h"
#include "staging/staging_text.h"

namespace travolen {

// Everything one conversion (or one worker of it) owns, allocated once.
struct Conversion {
  TextReader reader;
  TextWriter writer;
  ScaledEnds ends;  // the rescaler's: set when the conversion starts
  Rescaler rescaler;
};

// What a failed reader ends the conversion with.
ConvertStatus read_status(const TextReader &reader);

// Reads the two header lines and writes them anew; on `ok` the rescaler
// holds the ratio and a fresh chain, and the body follows.
ConvertStatus convert_header(TextReader &reader, TextWriter &writer, Rescaler &rescaler,
                             frame_t new_total);

// Rewrites body lines until the input ends, a read fails or a write does.
void convert_body(TextReader &reader, Rescaler &rescaler, TextWriter &writer);

}  // namespace travolen

#endif
