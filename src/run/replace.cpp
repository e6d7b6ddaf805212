#include "replace.h"

#include <algorithm>
#include <memory>
#include <string>
#include <system_error>
#if defined(TRAVOLEN_CONVERTS_IN_PARTS)
#include <thread>
#endif

#include "staging/text_writer.h"  // kOutputMargin

namespace travolen {

namespace {

long read_file(void *context, char *buffer, std::size_t size) {
  return read_some(*static_cast<Handle *>(context), buffer, size);
}

bool write_temp(void *context, const char *buffer, std::size_t size) {
  auto &temp = *static_cast<TempFile *>(context);
  // A first write of a full buffer means more will follow: only then is a
  // thread worth its start. A small file is written at once.
  if (!temp.writer && temp.written == 0 && size >= kChunkSize - kOutputMargin) {
    temp.writer = start_background_write(temp.file);
  }
  if (temp.writer) return write_in_background(*temp.writer, buffer, size);
  return write_and_start_writeback(temp.file, buffer, size, temp.written);
}

Source file_source(Handle &file) {
  return Source{read_file, &file};
}

Sink temp_sink(TempFile &temp) {
  return Sink{write_temp, &temp};
}

#if defined(TRAVOLEN_CONVERTS_IN_PARTS)

// An input of fewer parts than this is converted as a stream.
constexpr std::uint64_t kFewestParts = 4;
// More workers than this gain nothing: the writes to the one file, which
// the file system makes one at a time, are then what the run waits for.
constexpr unsigned kMostWorkers = 4;

long read_file_at(void *context, char *buffer, std::size_t size, std::uint64_t offset) {
  return read_at(*static_cast<Handle *>(context), buffer, size, offset);
}

// Writeback is started a window at a time: started for every part, the
// writeback contends with the writes of the other parts for the file.
constexpr std::uint64_t kWritebackWindow = std::uint64_t{4} * 1024 * 1024;

// Writes a part's output at its place; once a write reaches past the end
// of a window, starts that window's writeback.
bool write_temp_at(void *context, const char *buffer, std::size_t size, std::uint64_t offset) {
  const Handle file = static_cast<TempFile *>(context)->file;
  if (!write_all_at(file, buffer, size, offset)) return false;
  const std::uint64_t window_end = (offset + size) / kWritebackWindow * kWritebackWindow;
  if (window_end > offset) start_writeback(file, window_end - kWritebackWindow, kWritebackWindow);
  return true;
}

#endif

// Waits for the writer thread, if there is one; false if a write failed.
bool finish_writes(TempFile &temp) {
  const bool written = !temp.writer || finish_background_write(*temp.writer);
  temp.writer.reset();
  return written;
}

// Closes the temporary file; false if anything written may be lost.
bool close_temp(TempFile &temp) {
  const Handle file = temp.file;
  temp.file = kNoHandle;
  return close_file(file);
}

void remove_temp(TempFile &temp) {
  finish_writes(temp);
  if (temp.file != kNoHandle) close_temp(temp);
  if (temp.exists) {
    remove_file(kTempName);
    forget_created(kTempName);
  }
  temp.exists = false;
}

// Copies the temporary file into `to`; false on a read or write error.
bool copy_temp(Handle to) {
  Handle from = kNoHandle;
  if (!open_for_reading(kTempName, from)) return false;
  const auto buffer = std::make_unique<char[]>(kChunkSize);
  bool ok = true;
  for (;;) {
    const long got = read_some(from, buffer.get(), kChunkSize);
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    if (!write_all(to, buffer.get(), static_cast<std::size_t>(got))) {
      ok = false;
      break;
    }
  }
  close_file(from);
  return ok;
}

// Puts the temporary file in place of an output on another file system:
// copies it into a new file beside the output, then moves that over it.
Outcome replace_across(TempFile &temp, const KeptMetadata &kept, const std::string &out) {
  Handle beside_file = kNoHandle;
  std::string beside;
  if (!create_beside(out, beside_file, beside)) return Outcome::cannot_write_output;
  const bool copied =
      copy_temp(beside_file) && keep_before_move(beside_file, kept) && sync_file(beside_file);
  const bool closed = close_file(beside_file);
  remove_temp(temp);
  if (!copied || !closed || move_over(beside, out) != MoveResult::moved) {
    remove_file(beside);
    forget_created(beside);
    return copied && closed ? Outcome::cannot_write_output : Outcome::write_error;
  }
  forget_created(beside);
  sync_directory_of(out);
  keep_after_move(out, kept);
  return Outcome::converted;
}

}  // namespace

TempFile::~TempFile() {
  remove_temp(*this);
}

ConvertStatus convert_into_temp(TempFile &temp, Handle input, const Arguments &args) {
  const frame_t new_total = args.new_total;
#if defined(TRAVOLEN_CONVERTS_IN_PARTS)
  PartPlan plan;
  plan.input_size = regular_file_size(input);
  plan.workers = std::min(processors_available(), kMostWorkers);
  plan.on_worker_start = keep_ending_signals_off_this_thread;
  if (plan.input_size >= kFewestParts * plan.part_size && plan.workers > 1) {
    // The output that will be replaced need not keep its pages in memory;
    // let them go now, beside the conversion, rather than in the move.
    std::thread dropping;
    if (!in_place(args)) {
      try {
        dropping = std::thread(drop_cached_pages, std::string(args.out_name), input);
      } catch (const std::system_error &) {
        // Nothing lost: the move lets them go instead.
      }
    }
    Handle file = input;
    const ConvertStatus status =
        convert_in_parts(PositionedSource{read_file_at, &file},
                         PositionedSink{write_temp_at, &temp}, new_total, plan);
    if (dropping.joinable()) dropping.join();
    return status;
  }
#endif
  return convert(file_source(input), temp_sink(temp), new_total);
}

Outcome open_temp(TempFile &temp, Handle input, const Arguments &args) {
  if (is_temp_file(args.in_name) || is_temp_file(args.out_name) || is_temp_file(input)) {
    return Outcome::cannot_open_temp;
  }
  if (!create_temp(temp.file)) return Outcome::cannot_open_temp;
  temp.exists = true;
  return Outcome::converted;
}

void keep_temp(TempFile &temp) {
  finish_writes(temp);
  if (temp.file != kNoHandle) close_temp(temp);
  forget_created(kTempName);
  temp.exists = false;
}

Outcome replace_output(TempFile &temp, Handle &input, const Arguments &args) {
  KeptMetadata kept;
  const bool finished = finish_writes(temp) &&
                        read_kept(input, args.out_name, in_place(args), kept) &&
                        keep_before_move(temp.file, kept) && sync_file(temp.file);
  // Some systems move nothing over a file that is open.
  close_file(input);
  input = kNoHandle;
  if (!close_temp(temp) || !finished) return Outcome::write_error;

  const std::string out(args.out_name);
  switch (move_over(kTempName, out)) {
    case MoveResult::moved:
      forget_created(kTempName);
      temp.exists = false;
      sync_directory_of(out);
      keep_after_move(out, kept);
      return Outcome::converted;
    case MoveResult::other_device:
      return replace_across(temp, kept, out);
    case MoveResult::failed:
      return Outcome::cannot_write_output;
  }
  return Outcome::cannot_write_output;  // not reached: every result has its case
}

}  // namespace travolen
