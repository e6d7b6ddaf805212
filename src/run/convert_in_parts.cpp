// SPDX-License-Identifier: MIT
// The conversion of a file in parts, by several threads at once.
//
// The first part, number 0, is the header and the lines after it up to a
// first boundary; part k > 0 is the lines that begin in the k-th share of `part_size` bytes after
// it. A line that runs past its part's share belongs to the part it began
// in, so a part ends with the first LF at or after its share's last byte.
// Each part is read with the text rules afresh, as a line start is a place
// where the reader holds nothing, and written into its worker's own buffer.
//
// Only the keyframe chain and the place of its output tie a part to the
// ones before it. A part's first entries are written as if the chain were
// fresh and noted (see OpenChain). The turn passes from part to part in
// order: in its turn, a part takes the chain and the output offset the part
// before left, puts the noted pairs right, and passes both on; its output
// is written after that, beside the other parts' conversions.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "conversion.h"
#include "convert.h"

namespace travolen {

namespace {

constexpr std::uint64_t kNoEnd = UINT64_MAX;

// The input of one part: read by position from its first line on, ending
// with the first LF at or after `end_from`, or with the input.
struct PartInput {
  PositionedSource file;
  std::uint64_t next = 0;  // where the next read starts
  std::uint64_t end_from = kNoEnd;
  bool ended = false;  // the part's last byte has been given
};

long read_part(void *context, char *buffer, std::size_t size) {
  auto &part = *static_cast<PartInput *>(context);
  if (part.ended) return 0;
  const long got = part.file.read_at(part.file.context, buffer, size, part.next);
  if (got <= 0) {
    part.ended = got == 0;
    return got;
  }
  auto given = static_cast<std::size_t>(got);
  if (part.next + given > part.end_from) {
    const auto from = static_cast<std::size_t>(std::max(part.end_from, part.next) - part.next);
    if (const void *lf = std::memchr(buffer + from, '\n', given - from)) {
      given = static_cast<std::size_t>(static_cast<const char *>(lf) - buffer) + 1;
      part.ended = true;
    }
  }
  part.next += given;
  return static_cast<long>(given);
}

// Finds where the first line that begins in [from, to) begins: just past
// the first LF in [from - 1, to - 1). `start` is kNoEnd when none begins
// there. False on a read error.
bool first_line_start(PositionedSource file, std::uint64_t from, std::uint64_t to,
                      std::uint64_t &start) {
  char probe[4096];
  start = kNoEnd;
  for (std::uint64_t at = from - 1; at < to - 1;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof probe, to - 1 - at));
    const long got = file.read_at(file.context, probe, want, at);
    if (got < 0) return false;
    if (got == 0) return true;
    if (const void *lf = std::memchr(probe, '\n', static_cast<std::size_t>(got))) {
      start = at + static_cast<std::size_t>(static_cast<const char *>(lf) - probe) + 1;
      return true;
    }
    at += static_cast<std::uint64_t>(got);
  }
  return true;
}

// What the workers share: the layout, and the turn, which passes from part
// to part in order with the chain and the output offset each part leaves.
struct Parts {
  PositionedSource file;
  PositionedSink output;
  PartPlan plan;
  Rescaler fresh;                         // the ratio and total, which every part starts from
  std::uint64_t first_boundary;           // where part 1's share begins
  std::size_t count;                      // how many parts there are
  std::atomic<std::size_t> next_part{1};  // the next part no worker has taken
  std::atomic<bool> stopped{false};       // a part ended the input or failed: no more output
  std::atomic<bool> write_failed{false};  // a part's write, made after its turn, failed

  std::atomic<std::size_t> turn{0};  // the part that may use what follows
  Chain chain;                       // the chain that part begins with
  std::uint64_t output_offset = 0;   // where its output goes
  ConvertStatus status = ConvertStatus::ok;
};

// A pause for a processor that waits for another: kinder to the other
// thread on the same core than a bare loop.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Waits until it is part k's turn. The turn comes soon as a rule, and a
// thread put to sleep takes a long time to wake here, so the wait spins
// for a while before it sleeps.
void wait_for_turn(Parts &parts, std::size_t k) {
  constexpr int kSpins = 1 << 16;
  for (int i = 0; i < kSpins; ++i) {
    if (parts.turn.load(std::memory_order_acquire) == k) return;
    relax();
  }
  for (std::size_t turn = parts.turn.load(std::memory_order_acquire); turn != k;
       turn = parts.turn.load(std::memory_order_acquire)) {
    parts.turn.wait(turn, std::memory_order_acquire);
  }
}

// Where part k's share begins; the share of the last part runs to the end.
std::uint64_t boundary(const Parts &parts, std::size_t k) {
  if (k >= parts.count) return kNoEnd;
  return parts.first_boundary + (k - 1) * static_cast<std::uint64_t>(parts.plan.part_size);
}

struct Worker {
  Parts *parts = nullptr;
  std::unique_ptr<Conversion> state{new (std::nothrow) Conversion};  // null: no memory
  PartInput input;
  OpenChain open;
  std::size_t part = 0;
  bool holds_turn = false;
  bool chain_open = false;     // the part began with an open chain, not yet closed
  std::size_t text_begin = 0;  // where the part's output begins in the writer's buffer
};

// Waits for the worker's part's turn and closes its chain. False when an
// earlier part has stopped the output.
bool take_turn(Worker &worker) {
  Parts &parts = *worker.parts;
  wait_for_turn(parts, worker.part);
  worker.holds_turn = true;
  if (parts.stopped) return false;
  if (worker.chain_open) {
    worker.chain_open = false;
    Conversion &state = *worker.state;
    worker.text_begin = close_chain(state.rescaler, worker.open, parts.chain,
                                    state.writer.buffer.data(), worker.text_begin);
  }
  return true;
}

// In the turn: where the next `size` bytes of output go.
std::uint64_t take_output_place(Parts &parts, std::size_t size) {
  const std::uint64_t offset = parts.output_offset;
  parts.output_offset += size;
  return offset;
}

bool write_output(Parts &parts, const char *data, std::size_t size, std::uint64_t offset) {
  return size == 0 || parts.output.write_at(parts.output.context, data, size, offset);
}

// The sink of a worker's writer, for a part whose output fills the buffer
// more than once: the part takes its turn at the first flush and holds it
// to the end.
bool write_part(void *context, const char *data, std::size_t size) {
  auto &worker = *static_cast<Worker *>(context);
  if (!worker.holds_turn && !take_turn(worker)) return false;
  if (data == worker.state->writer.buffer.data()) {
    data += worker.text_begin;
    size -= worker.text_begin;
  }
  worker.text_begin = 0;
  Parts &parts = *worker.parts;
  return write_output(parts, data, size, take_output_place(parts, size));
}

// Passes the turn on, with the chain the part leaves, unless the output has
// stopped: through a failure, or the part's ending the input.
void pass_turn(Worker &worker, ConvertStatus status, bool input_goes_on) {
  Parts &parts = *worker.parts;
  if (!parts.stopped) {
    parts.chain = worker.state->rescaler.chain;
    parts.status = status;
    if (status != ConvertStatus::ok || !input_goes_on) parts.stopped = true;
  }
  worker.holds_turn = false;
  parts.turn.store(worker.part + 1, std::memory_order_release);
  parts.turn.notify_all();
}

// Converts what the worker's reader holds and gives; in its turn, takes
// the place of what is left in the buffer and passes the turn on; then
// writes it there.
void convert_and_pass(Worker &worker) {
  Parts &parts = *worker.parts;
  Conversion &state = *worker.state;
  if (!parts.stopped) convert_body(state);
  ConvertStatus status = ConvertStatus::ok;
  if (state.writer.failed) {
    status = ConvertStatus::write_error;
  } else if (state.reader.failed) {
    status = read_status(state.reader);
  }
  const bool input_goes_on = !state.reader.met_ctrl_z;
  const bool writing = (worker.holds_turn || take_turn(worker)) && status == ConvertStatus::ok;
  const char *const rest = state.writer.buffer.data() + worker.text_begin;
  const std::size_t size = writing ? state.writer.used - worker.text_begin : 0;
  const std::uint64_t offset = take_output_place(parts, size);
  pass_turn(worker, status, input_goes_on);
  if (!write_output(parts, rest, size, offset)) {
    parts.write_failed = true;
    parts.stopped = true;
  }
}

// Converts part k > 0.
void convert_part(Worker &worker, std::size_t k) {
  Parts &parts = *worker.parts;
  Conversion &state = *worker.state;
  worker.part = k;
  worker.input = PartInput{parts.file, 0, kNoEnd, true};  // empty until a line start is found
  state.writer.failed = false;
  state.writer.used = worker.text_begin = kOpenChainRoom;
  state.rescaler = parts.fresh;
  open_chain(state.rescaler, worker.open);
  worker.chain_open = true;

  const std::uint64_t to = boundary(parts, k + 1);
  std::uint64_t start = kNoEnd;
  const bool probed = parts.stopped || first_line_start(parts.file, boundary(parts, k), to, start);
  if (start != kNoEnd)
    worker.input = PartInput{parts.file, start, to == kNoEnd ? kNoEnd : to - 1, false};
  restart_reader(state.reader, Source{read_part, &worker.input}, start != kNoEnd ? start : 0);
  if (!probed) {
    // The part is not read at all: its failure is the reader's.
    state.reader.failed = true;
    state.reader.source_done = true;
  }
  convert_and_pass(worker);
}

// Takes parts until none is left.
void take_parts(Worker &worker) {
  Parts &parts = *worker.parts;
  for (;;) {
    const std::size_t k = parts.next_part.fetch_add(1);
    if (k >= parts.count) return;
    convert_part(worker, k);
  }
}

// A part is read in one go as a rule: its share, and room for the line
// that runs past the share's end.
std::size_t read_size(const PartPlan &plan) {
  return plan.part_size + std::max<std::size_t>(plan.part_size / 16, 2);
}

void run_worker_thread(Worker &worker) {
  if (worker.parts->plan.on_worker_start != nullptr) worker.parts->plan.on_worker_start();
  take_parts(worker);
}

}  // namespace

ConvertStatus convert_in_parts(PositionedSource input, PositionedSink output, frame_t new_total,
                               const PartPlan &plan) {
  Parts parts;
  parts.file = input;
  parts.output = output;
  parts.plan = plan;

  // The caller converts part 0 (the header first) and then takes parts as
  // any worker does.
  // Without memory for the first worker there is no run; without it for
  // more, or without threads, fewer workers share the parts.
  std::vector<std::unique_ptr<Worker>> workers;
  workers.reserve(plan.workers);
  workers.emplace_back(new (std::nothrow) Worker);
  if (!workers.front() || !workers.front()->state) return ConvertStatus::out_of_memory;
  Worker &first = *workers.front();
  first.parts = &parts;
  first.holds_turn = true;
  first.input = PartInput{input, 0, kNoEnd, false};
  Conversion &state = *first.state;
  state.reader.chunk = read_size(plan);
  state.reader.source = Source{read_part, &first.input};
  state.writer.sink = Sink{write_part, &first};
  const ConvertStatus header = convert_header(state, new_total);
  if (header != ConvertStatus::ok) return header;

  // The first part keeps what the reader has taken in for the header.
  parts.fresh = state.rescaler;
  parts.first_boundary = std::max<std::uint64_t>(plan.part_size, first.input.next + 1);
  parts.count = 1;
  if (plan.input_size > parts.first_boundary) {
    parts.count += (plan.input_size - parts.first_boundary + plan.part_size - 1) / plan.part_size;
    first.input.end_from = parts.first_boundary - 1;
  }

  const std::size_t helpers = std::min<std::size_t>(plan.workers, parts.count) - 1;
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  for (std::size_t i = 0; i < helpers; ++i) {
    std::unique_ptr<Worker> worker(new (std::nothrow) Worker);
    if (!worker || !worker->state) break;
    worker->parts = &parts;
    worker->state->reader.chunk = read_size(plan);
    worker->state->writer.sink = Sink{write_part, worker.get()};
    try {
      threads.emplace_back(run_worker_thread, std::ref(*worker));
    } catch (const std::exception &) {
      break;  // no thread to be had: the parts are shared out all the same
    }
    workers.push_back(std::move(worker));
  }

  convert_and_pass(first);
  take_parts(first);
  for (std::thread &thread : threads) thread.join();
  if (parts.status == ConvertStatus::ok && parts.write_failed) return ConvertStatus::write_error;
  return parts.status;
}

}  // namespace travolen
