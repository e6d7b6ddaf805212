// SPDX-License-Identifier: MIT
// What the two halves of the conversion in parts share: a part's input,
// the slots its output is converted into, the workers, and the state of
// the turn; and the calls by which a converted part is spliced into the
// output in its turn (part_splices.cpp).
#ifndef TRAVOLEN_PARTS_SHARED_H
#define TRAVOLEN_PARTS_SHARED_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "conversion.h"
#include "convert.h"

namespace travolen {

// No end: a part that runs to the input's end, or a cut not found.
inline constexpr std::uint64_t kNoEnd = UINT64_MAX;

// The most slots a pool holds: one for each of up to fourteen workers, and
// two spares.
inline constexpr std::size_t kMaxSlots = 16;

// The input of one part: read by position from its first byte to the
// cut where the next part begins.
struct PartInput {
  PositionedSource file;
  std::uint64_t next = 0;  // where the next read starts
  std::uint64_t end = kNoEnd;
};

// The output of one part, from its conversion until it is written.
struct Slot {
  TextWriter writer;
  ScaledEnds ends;  // the slot's own: a slot is in one worker's hands at a time
  Rescaler rescaler;
  OpenChain open;
  std::size_t part = 0;
  bool chain_open = false;     // the part began with an open chain, not yet closed
  std::size_t text_begin = 0;  // where the part's output begins in the writer's buffer
  ConvertStatus status = ConvertStatus::ok;
  bool input_goes_on = true;  // no Ctrl-Z ended the input in this part
  BodyNotes notes;            // the part's line ends and words like FRAMES
  bool gave_newline = false;  // its reader gave the input's last line a LF
  std::uint64_t ctrl_z_at = 0;
};

// What the workers share: the layout, the pool of slots, and the turn,
// which passes from part to part in order with the chain and the output
// offset each part leaves.
struct Parts {
  PositionedSource file;
  PositionedSink output;
  PartPlan plan;
  Rescaler fresh;                         // the ratio and total, which every part starts from
  std::uint64_t first_boundary = 0;       // where part 1's share begins
  std::size_t count = 0;                  // how many parts there are
  std::atomic<std::size_t> next_part{1};  // the next part no worker has taken
  std::atomic<bool> stopped{false};       // a part ended the input or failed: no more output

  std::mutex mutex;                 // guards everything below
  std::condition_variable changed;  // the turn moved on, or a slot came free
  std::size_t turn = 0;             // the part that may use what follows
  Chain chain;                      // the chain that part begins with
  std::uint64_t output_offset = 0;  // where its output goes
  ConvertStatus status = ConvertStatus::ok;
  std::uint64_t entries = 0;  // in the parts placed
  std::uint64_t line = 0;     // the line that part begins on
  ConvertFindings found;      // in the parts placed, but what follows a Ctrl-Z
  bool met_ctrl_z = false;    // a part placed ended at a Ctrl-Z, which stands at:
  std::uint64_t ctrl_z_at = 0;
  std::uint64_t ctrl_z_line = 0;
  bool write_failed = false;       // a part's write, made after its turn, failed
  std::vector<Slot *> ready;       // parts done before their turn, at part % size
  std::vector<Slot *> free_slots;  // slots no part is in
  std::vector<std::unique_ptr<Slot>> slots;
};

// A thread that converts parts, the caller's among them: its reader, the
// input of its part, and the slot it converts that part into.
struct Worker {
  Parts *parts = nullptr;
  TextReader reader;
  PartInput input;
  Slot *slot = nullptr;     // the slot of the part being converted
  bool holds_turn = false;  // a part whose output filled its buffer holds the turn
};

// The end of a part's conversion: in its turn, places it and every part
// ready after it, and writes them; else leaves it ready for its turn.
void finish_part(Worker &worker);

// The sink of a part whose output fills its buffer: the part waits for its
// turn, asleep, at the first flush, and holds it to its end, writing each
// buffer at once. False when an earlier part has stopped the output.
bool write_part(void *context, const char *data, std::size_t size);

}  // namespace travolen

#endif
