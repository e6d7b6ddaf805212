// SPDX-License-Identifier: MIT
// The conversion of one staging file, from a source to a sink, with no
// files, console or exit statuses of its own.
#ifndef TRAVOLEN_CONVERT_H
#define TRAVOLEN_CONVERT_H

#include <cstdint>

#include "staging/staging_text.h"

namespace travolen {

enum class ConvertStatus {
  ok,           // everything written and flushed
  not_staging,  // the first token is not "STAGE"; nothing was flushed
  zero_total,   // the header states 0 frames; nothing more is flushed
  // A scaled total below 2 or above the most frames; nothing was flushed.
  too_few_frames,
  too_many_frames,
  read_error,
  write_error,
  out_of_memory,
};

struct EntryLog;

// The most frames a staging file can hold: frame numbers are 16 bits.
inline constexpr long kMostFrames = 32767;

// The frame count a conversion is asked for: a number of frames, or a
// fraction of the total each file's header states (--scale NEW/OLD).
struct FrameRequest {
  frame_t total = 0;  // the count itself; 0 where a fraction is asked
  std::uint64_t numerator = 0, denominator = 0;

  FrameRequest() = default;
  FrameRequest(frame_t frames)
      : total(frames) {}  // NOLINT(google-explicit-constructor): a count is a request
  static FrameRequest scaled(std::uint64_t numerator, std::uint64_t denominator) {
    FrameRequest request;
    request.numerator = numerator;
    request.denominator = denominator;
    return request;
  }
};

// The new total for a header's `old_total`: the count asked for, or the
// old total times the fraction, rounded to the nearest frame (halves up).
// A scaled total must come out from 2 to the most frames a file can hold;
// else `too_few_frames` or `too_many_frames`.
ConvertStatus total_for(const FrameRequest &request, frame_t old_total, frame_t &new_total);

// What a conversion that ended `ok` found beside the text it converted,
// for its caller to tell the user. Lines count from 1.
struct ConvertFindings {
  frame_t old_total = 0, new_total = 0;  // as the header stated it, and as it was written
  std::uint64_t entries = 0;             // rewritten
  // Text after the first Ctrl-Z, which ends the input: the line the Ctrl-Z
  // stands on, 0 when nothing but further Ctrl-Z bytes follows it (or
  // there is none), and how many bytes follow it, as far as they could be
  // read. Finding them reads the input to its end.
  std::uint64_t ctrl_z_line = 0;
  std::uint64_t after_ctrl_z = 0;
  // Words of the body like FRAMES but no entry, left as they are.
  std::uint64_t lookalikes = 0;
  FirstLines lookalike_lines;
};

// Converts a whole staging file to the `frames` asked for, reading `chunk`
// bytes at a time (at least 2) and writing about as much at a time,
// noting the entries in `log` if one is given, and counting them into
// `entries` if that is given. What it found goes into `findings`, if that
// is given.
ConvertStatus convert(Source input, Sink output, FrameRequest frames,
                      std::size_t chunk = kChunkSize, EntryLog *log = nullptr,
                      std::uint64_t *entries = nullptr, ConvertFindings *findings = nullptr);

// An input read by position, as a regular file can be. `read_at` fills up
// to `size` bytes from `offset` and returns how many it gave, 0 at the end
// of the input, or -1 on an error; it may be called from several threads.
struct PositionedSource {
  long (*read_at)(void *context, char *buffer, std::size_t size, std::uint64_t offset);
  void *context;
};

// Where output bytes go by position: `write_at` takes all `size` bytes at
// `offset` or returns false; it may be called from several threads at once,
// for ranges that never overlap.
struct PositionedSink {
  bool (*write_at)(void *context, const char *buffer, std::size_t size, std::uint64_t offset);
  void *context;
};

// Parts are a quarter of a megabyte: few enough that handing them on costs
// nothing to speak of, small enough that a handful of workers stay within a
// few megabytes.
inline constexpr std::size_t kPartSize = std::size_t{256} * 1024;

// How a conversion in parts is laid out. A part is the lines that begin in
// its share of the input; each worker converts one part at a time into its
// own buffers, and the parts go to the sink in order.
struct PartPlan {
  std::uint64_t input_size = 0;         // as the input stood at the start
  std::size_t part_size = kPartSize;    // bytes of input to a part
  unsigned workers = 1;                 // converting at once, the caller among them
  void (*on_worker_start)() = nullptr;  // what each thread does first, if anything
};

// Converts as `convert` does, with the same result to the byte, the same
// status (but for which of two failures is told) and the same findings,
// in parts converted by `plan.workers` threads at once, each part written
// at its place.
ConvertStatus convert_in_parts(PositionedSource input, PositionedSink output, FrameRequest frames,
                               const PartPlan &plan, std::uint64_t *entries = nullptr,
                               ConvertFindings *findings = nullptr);

}  // namespace travolen

#endif
