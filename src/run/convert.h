// The conversion of one staging file, from a source to a sink, with no
// files, console or exit statuses of its own.
#ifndef TRAVOLEN_CONVERT_H
#define TRAVOLEN_CONVERT_H

#include "staging/staging_text.h"

namespace travolen {

enum class ConvertStatus {
  ok,           // everything written and flushed
  not_staging,  // the first token is not "STAGE"; nothing was flushed
  zero_total,   // the header states 0 frames; nothing more is flushed
  read_error,
  write_error,
};

struct EntryLog;

// Converts a whole staging file to `new_total` frames, reading `chunk`
// bytes at a time (at least 2), noting the entries in `log` if one is given.
ConvertStatus convert(Source input, Sink output, frame_t new_total, std::size_t chunk = kChunkSize,
                      EntryLog *log = nullptr);

}  // namespace travolen

#endif
