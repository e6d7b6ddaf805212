// SPDX-License-Identifier: MIT
// The turn of the conversion in parts: each converted part spliced into
// the output in order. Only the keyframe chain and the place of its output
// tie a part to the ones before it. A part's first entries are written as
// if the chain were fresh and noted (see OpenChain). The turn passes from
// part to part in order: in its turn, a part takes the chain and the
// output offset the part before left, puts the noted pairs right in place
// in its buffer, and passes both on; its output is written after that,
// beside the other parts' conversions.
//
// No worker waits for the turn while it holds a processor. A part that is
// done before its turn is left in its slot, and its worker goes on with
// another part in a free slot. Whoever passes the turn places every part
// that is ready after it, and writes them. Only a part whose output fills
// its buffer waits for its turn, asleep, and then holds it to its end.
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "parts_shared.h"

namespace travolen {

namespace {

// A part's output to write at its place, once the turn has placed it.
struct Placed {
  Slot *slot;
  std::size_t size;
  std::uint64_t offset;
};

// In the turn, under the lock: puts the noted pairs of a part that began
// with an open chain right, now that the chain before it is known.
void close_slot_chain(const Parts &parts, Slot &slot) {
  if (!slot.chain_open) return;
  slot.chain_open = false;
  slot.text_begin = close_chain(slot.rescaler, slot.open, parts.chain, slot.writer.buffer.data(),
                                slot.text_begin);
}

// In the turn, under the lock: puts the slot's noted pairs right, gives its
// output its place and passes the turn, with the chain, to the next part.
Placed place(Parts &parts, Slot &slot) {
  Placed placed{&slot, 0, 0};
  if (!parts.stopped) {
    close_slot_chain(parts, slot);
    if (slot.status == ConvertStatus::ok) placed.size = slot.writer.used - slot.text_begin;
    placed.offset = parts.output_offset;
    parts.output_offset += placed.size;
    parts.chain = slot.rescaler.chain;
    parts.status = slot.status;
    parts.entries += slot.rescaler.entries;
    add_lookalikes(parts.found, slot.notes, parts.line);
    if (!slot.input_goes_on) {
      parts.met_ctrl_z = true;
      parts.ctrl_z_at = slot.ctrl_z_at;
      parts.ctrl_z_line = parts.line + slot.notes.line_ends - (slot.gave_newline ? 1 : 0);
    }
    parts.line += slot.notes.line_ends;
    if (slot.status != ConvertStatus::ok || !slot.input_goes_on) parts.stopped = true;
  }
  parts.turn = slot.part + 1;
  return placed;
}

// Writes `size` bytes of a part's output at `offset`; nothing to write
// is no failure.
bool write_output(Parts &parts, const char *data, std::size_t size, std::uint64_t offset) {
  return size == 0 || parts.output.write_at(parts.output.context, data, size, offset);
}

// Writes what was placed, then gives the slots back to the pool.
void write_placed(Parts &parts, const Placed *placed, std::size_t count) {
  bool failed = false;
  for (std::size_t i = 0; i < count; ++i) {
    const Slot &slot = *placed[i].slot;
    failed = failed || !write_output(parts, slot.writer.buffer.data() + slot.text_begin,
                                     placed[i].size, placed[i].offset);
  }
  if (failed) parts.stopped = true;
  const std::lock_guard<std::mutex> lock(parts.mutex);
  parts.write_failed = parts.write_failed || failed;
  for (std::size_t i = 0; i < count; ++i) parts.free_slots.push_back(placed[i].slot);
  parts.changed.notify_all();
}

}  // namespace

void finish_part(Worker &worker) {
  Parts &parts = *worker.parts;
  Slot &slot = *worker.slot;
  worker.slot = nullptr;
  slot.status = ConvertStatus::ok;
  if (slot.writer.failed) {
    slot.status = ConvertStatus::write_error;
  } else if (worker.reader.failed) {
    slot.status = read_status(worker.reader);
  }
  slot.input_goes_on = !worker.reader.met_ctrl_z;
  slot.gave_newline = worker.reader.gave_newline;
  slot.ctrl_z_at = worker.reader.ctrl_z_at;

  // At most every slot of the pool is placed at once.
  Placed placed[kMaxSlots];
  std::size_t count = 0;
  {
    std::unique_lock<std::mutex> lock(parts.mutex);
    if (!worker.holds_turn && parts.turn != slot.part) {
      parts.ready[slot.part % parts.ready.size()] = &slot;
      return;
    }
    worker.holds_turn = false;
    placed[count++] = place(parts, slot);
    for (;;) {
      Slot *&next = parts.ready[parts.turn % parts.ready.size()];
      if (next == nullptr || next->part != parts.turn) break;
      placed[count++] = place(parts, *next);
      next = nullptr;
    }
    parts.changed.notify_all();
  }
  write_placed(parts, placed, count);
}

bool write_part(void *context, const char *data, std::size_t size) {
  auto &worker = *static_cast<Worker *>(context);
  Parts &parts = *worker.parts;
  Slot &slot = *worker.slot;
  std::uint64_t offset = 0;
  {
    std::unique_lock<std::mutex> lock(parts.mutex);
    if (!worker.holds_turn) {
      parts.changed.wait(lock, [&] { return parts.turn == slot.part; });
      worker.holds_turn = true;
      if (parts.stopped) return false;
      close_slot_chain(parts, slot);
    }
    if (parts.stopped) return false;
    if (data == slot.writer.buffer.data()) {
      data += slot.text_begin;
      size -= slot.text_begin;
    }
    slot.text_begin = 0;
    offset = parts.output_offset;
    parts.output_offset += size;
  }
  return write_output(parts, data, size, offset);
}

}  // namespace travolen
