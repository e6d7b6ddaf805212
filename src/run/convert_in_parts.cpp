// SPDX-License-Identifier: MIT
// The conversion of a file in parts, by several threads at once: the input
// divided into parts, and the parts handed to the workers.
//
// The first part, number 0, is the header and the text after it up to a
// first boundary; part k > 0 is the text that begins in the k-th share of
// `part_size` bytes after it. A part begins at a cut: a line start, or a
// word that follows a space where no entry is open (the reader cuts a long
// line into pieces at the same places), so that a line of any length is
// converted in parts too. Text that runs past its part's share belongs to
// the part it began in, so a part ends at the first cut at or after its
// share's end. Each part is read with the text rules afresh, as the reader
// holds nothing at a cut, and written into its worker's own buffer.
//
// A worker takes a slot, a writer's buffer of a shared pool, before it
// takes a part, and converts the part into it; the turn then splices the
// parts into the output in order (part_splices.cpp).
#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "parts_shared.h"

namespace travolen {

namespace {

// Reads a part's input by position, up to the cut where the next part
// begins: the source its reader reads.
long read_part(void *context, char *buffer, std::size_t size) {
  auto &part = *static_cast<PartInput *>(context);
  if (part.next >= part.end) return 0;
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, part.end - part.next));
  const long got = part.file.read_at(part.file.context, buffer, want, part.next);
  if (got > 0) part.next += static_cast<std::uint64_t>(got);
  return got;
}

// How far back a cut looks for an open entry; where that is not enough to
// tell, the place is no cut.
constexpr std::size_t kLookback = 1024;

// True when an entry may be open at the end of [begin, end), text that
// holds no LF after its first byte: when the keyword is among the last
// kFramesEntry.followers words, or the text runs out before they are
// seen (unless it starts the file: `at_file_start`). CRs are not counted,
// as the reader drops them.
bool entry_may_be_open(const char *begin, const char *end, bool at_file_start) {
  const std::string_view keyword = kFramesEntry.keyword;
  const char *p = end;
  for (std::size_t word = 0; word < kFramesEntry.followers; ++word) {
    while (p > begin && (p[-1] == ' ' || p[-1] == '\r')) --p;
    if (p > begin && p[-1] == '\n') return false;  // the line begins here
    if (p == begin) return !at_file_start;
    std::size_t size = 0;  // of the word, without CRs, as far as it matches the keyword
    bool matches = true;
    for (; p > begin && p[-1] != ' ' && p[-1] != '\n'; --p) {
      if (p[-1] == '\r') continue;
      matches = matches && size < keyword.size() && keyword[keyword.size() - 1 - size] == p[-1];
      ++size;
    }
    if (p == begin && !at_file_start) return true;  // the word may go on before the text
    if (matches && size == keyword.size()) return true;
  }
  return false;
}

// The first cut in [from, to), or kNoEnd; `mid_line` tells whether it is
// inside a line. False on a read error.
bool first_cut(PositionedSource file, std::uint64_t from, std::uint64_t to, std::uint64_t &cut,
               bool &mid_line) {
  constexpr std::size_t kProbe = 4096;
  char window[kLookback + kProbe + 1];
  cut = kNoEnd;
  for (std::uint64_t at = from; at < to;) {
    // [at - kLookback, at + kProbe], or from the file's start.
    const std::uint64_t window_start = at > kLookback ? at - kLookback : 0;
    const long got = file.read_at(file.context, window, sizeof window, window_start);
    if (got < 0) return false;
    const std::uint64_t window_end = window_start + static_cast<std::uint64_t>(got);
    if (window_end <= at) return true;  // the input ends before
    const std::uint64_t last = std::min(to, window_end);
    for (std::uint64_t c = at; c < last; ++c) {
      const char *const here = window + (c - window_start);
      if (here[-1] == '\n') {
        cut = c;
        mid_line = false;
        return true;
      }
      if (here[-1] != ' ' || here[0] == ' ' || here[0] == '\n' || here[0] == '\r' ||
          here[0] == '\x1a') {
        continue;
      }
      const std::uint64_t look_from = c > kLookback ? c - kLookback : 0;
      if (!entry_may_be_open(window + (look_from - window_start), here, look_from == 0)) {
        cut = c;
        mid_line = true;
        return true;
      }
    }
    if (window_end < window_start + sizeof window) return true;  // the input has ended
    at = last;
  }
  return true;
}

// Where part k's share begins; the share of the last part runs to the end.
std::uint64_t boundary(const Parts &parts, std::size_t k) {
  if (k >= parts.count) return kNoEnd;
  return parts.first_boundary + (k - 1) * static_cast<std::uint64_t>(parts.plan.part_size);
}

// Takes a slot from the pool, waiting until one is free, for a part the
// worker has yet to take: so a worker that waits holds no part, and the
// part in its turn always has one.
void take_slot(Worker &worker) {
  Parts &parts = *worker.parts;
  std::unique_lock<std::mutex> lock(parts.mutex);
  parts.changed.wait(lock, [&] { return !parts.free_slots.empty(); });
  worker.slot = parts.free_slots.back();
  parts.free_slots.pop_back();
  worker.slot->writer.sink = Sink{write_part, &worker};
}

// Converts part k > 0 into the worker's slot.
void convert_part(Worker &worker, std::size_t k) {
  Parts &parts = *worker.parts;
  Slot &slot = *worker.slot;
  slot.part = k;
  slot.writer.failed = false;
  slot.writer.used = slot.text_begin = kOpenChainRoom;
  slot.rescaler = parts.fresh;
  slot.rescaler.ends = &slot.ends;
  slot.notes = BodyNotes{};
  open_chain(slot.rescaler, slot.open);
  slot.chain_open = true;
  worker.input = PartInput{parts.file, 0, 0};  // empty until its first cut is found

  const std::uint64_t to = boundary(parts, k + 1);
  std::uint64_t start = kNoEnd, end = kNoEnd;
  bool mid_line = false, ends_mid_line = false;
  bool probed = parts.stopped || first_cut(parts.file, boundary(parts, k), to, start, mid_line);
  if (probed && start != kNoEnd && to != kNoEnd) {
    probed = first_cut(parts.file, to, kNoEnd, end, ends_mid_line);
  }
  if (start != kNoEnd) worker.input = PartInput{parts.file, start, end};
  restart_reader(worker.reader, Source{read_part, &worker.input}, start != kNoEnd ? start : 0);
  worker.reader.ends_mid_line = ends_mid_line;
  if (!probed) {
    // The part is not read at all: its failure is the reader's.
    worker.reader.failed = true;
    worker.reader.source_done = true;
  }
  if (!parts.stopped) convert_body(worker.reader, slot.rescaler, slot.writer, slot.notes);
  finish_part(worker);
}

// Takes parts until none is left.
void take_parts(Worker &worker) {
  Parts &parts = *worker.parts;
  for (;;) {
    take_slot(worker);
    const std::size_t k = parts.next_part.fetch_add(1);
    if (k >= parts.count) {
      const std::lock_guard<std::mutex> lock(parts.mutex);
      parts.free_slots.push_back(worker.slot);
      worker.slot = nullptr;
      parts.changed.notify_all();
      return;
    }
    convert_part(worker, k);
  }
}

// A part is read in one go as a rule: its share, and room for the line
// that runs past the share's end.
std::size_t read_size(const PartPlan &plan) {
  return plan.part_size + std::max<std::size_t>(plan.part_size / 16, 2);
}

// A helper thread: its start, as the plan asks, then parts until none is
// left.
void run_worker_thread(Worker &worker) {
  if (worker.parts->plan.on_worker_start != nullptr) worker.parts->plan.on_worker_start();
  take_parts(worker);
}

// Fills in what the parts placed found and, where a Ctrl-Z ended the
// input, what follows it, read to the input's end in one of the slots,
// all of which are free by now.
void find_in_parts(Parts &parts, ConvertFindings &findings) {
  findings = parts.found;
  findings.entries = parts.entries;
  findings.old_total = parts.fresh.old_total;
  findings.new_total = parts.fresh.new_total;
  if (!parts.met_ctrl_z) return;
  PartInput rest{parts.file, parts.ctrl_z_at + 1, kNoEnd};
  TextWriter &spare = parts.slots.front()->writer;
  AfterCtrlZ after;
  read_after_ctrl_z(Source{read_part, &rest}, spare.buffer.data(), spare.buffer.size(), after);
  if (!after.text) return;
  findings.ctrl_z_line = parts.ctrl_z_line;
  findings.after_ctrl_z = after.bytes;
}

// Fills the pool: a slot for each worker and two spares, so that a worker
// done before its part's turn goes on; fewer where memory is short.
bool fill_pool(Parts &parts, unsigned workers) {
  const std::size_t wanted = std::min<std::size_t>(kMaxSlots, std::size_t{workers} + 2);
  parts.slots.reserve(wanted);
  parts.free_slots.reserve(wanted);
  for (std::size_t i = 0; i < wanted; ++i) {
    std::unique_ptr<Slot> slot(new (std::nothrow) Slot);
    if (!slot) break;
    slot->rescaler.ends = &slot->ends;
    parts.free_slots.push_back(slot.get());
    parts.slots.push_back(std::move(slot));
  }
  parts.ready.assign(std::max<std::size_t>(parts.slots.size(), 1), nullptr);
  return !parts.slots.empty();
}

}  // namespace

ConvertStatus convert_in_parts(PositionedSource input, PositionedSink output, FrameRequest frames,
                               const PartPlan &plan, std::uint64_t *entries,
                               ConvertFindings *findings) {
  if (findings != nullptr) *findings = ConvertFindings{};
  Parts parts;
  parts.file = input;
  parts.output = output;
  parts.plan = plan;
  const unsigned most = std::max(1u, std::min<unsigned>(plan.workers, kMaxSlots - 2));
  // Without memory for one slot and one worker there is no run; without it
  // for more, or without threads, fewer share the parts.
  std::vector<std::unique_ptr<Worker>> workers;
  workers.reserve(most);
  workers.emplace_back(new (std::nothrow) Worker);
  if (!workers.front() || !fill_pool(parts, most)) return ConvertStatus::out_of_memory;

  // The caller converts part 0 (the header first) and then takes parts as
  // any worker does.
  Worker &first = *workers.front();
  first.parts = &parts;
  first.holds_turn = true;
  first.input = PartInput{input, 0, kNoEnd};
  first.reader.chunk = read_size(plan);
  first.reader.source = Source{read_part, &first.input};
  take_slot(first);
  Slot &slot = *first.slot;
  slot.notes = BodyNotes{};
  const ConvertStatus header =
      convert_header(first.reader, slot.writer, slot.rescaler, frames, parts.line);
  if (header != ConvertStatus::ok) return header;

  // The first part keeps what the reader has taken in for the header.
  parts.fresh = slot.rescaler;
  parts.fresh.ends = nullptr;  // each slot keeps its own
  parts.first_boundary = std::max<std::uint64_t>(plan.part_size, first.input.next + 1);
  parts.count = 1;
  if (plan.input_size > parts.first_boundary) {
    parts.count += (plan.input_size - parts.first_boundary + plan.part_size - 1) / plan.part_size;
    bool ends_mid_line = false;
    if (!first_cut(input, parts.first_boundary, kNoEnd, first.input.end, ends_mid_line)) {
      return ConvertStatus::read_error;
    }
    first.reader.ends_mid_line = ends_mid_line;
  }

  const std::size_t helpers = std::min<std::size_t>(most, parts.count) - 1;
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  for (std::size_t i = 0; i < helpers; ++i) {
    std::unique_ptr<Worker> worker(new (std::nothrow) Worker);
    if (!worker) break;
    worker->parts = &parts;
    worker->reader.chunk = read_size(plan);
    try {
      threads.emplace_back(run_worker_thread, std::ref(*worker));
    } catch (const std::exception &) {
      break;  // no thread to be had: the parts are shared out all the same
    }
    workers.push_back(std::move(worker));
  }

  slot.part = 0;
  convert_body(first.reader, slot.rescaler, slot.writer, slot.notes);
  finish_part(first);
  take_parts(first);
  for (std::thread &thread : threads) thread.join();
  if (entries != nullptr) *entries = parts.entries;
  if (parts.status == ConvertStatus::ok && parts.write_failed) return ConvertStatus::write_error;
  if (parts.status == ConvertStatus::ok && findings != nullptr) find_in_parts(parts, *findings);
  return parts.status;
}

}  // namespace travolen
