// SPDX-License-Identifier: MIT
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

// Reads the input a handle holds: the source a stream is converted from.
long read_file(void *context, char *buffer, std::size_t size) {
  return read_some(*static_cast<Handle *>(context), buffer, size);
}

// True when the writes may have a thread of their own: with a processor
// for it. On one, the thread only took turns with the conversion, and
// copied each buffer once more: 0.93 of the time without it.
bool writer_thread_worth_it(TempFile &temp) {
#if defined(TRAVOLEN_CONVERTS_IN_PARTS)
  if (temp.processors == 0) temp.processors = processors_available();
  return temp.processors > 1;
#else
  (void)temp;
  return true;
#endif
}

// Writes the output to the temporary file: the sink of a stream.
bool write_temp(void *context, const char *buffer, std::size_t size) {
  auto &temp = *static_cast<TempFile *>(context);
  // The writer hands on a full buffer once it has less than kOutputMargin
  // free. A first write of one means more will follow: only then is a
  // thread worth its start.
  const bool full = size >= kChunkSize - kOutputMargin;
  if (!temp.writer && temp.written == 0 && full && writer_thread_worth_it(temp)) {
    temp.writer = start_background_write(temp.file);
  }
  if (temp.writer) return write_in_background(*temp.writer, buffer, size);
  // Less is a small file's output, written through a smaller window (or a
  // large file's last piece), and left to the sync that follows at once:
  // starting its writeback first made a run of many small files slower.
  if (!full) {
    if (!write_all(temp.file, buffer, size)) return false;
    temp.written += size;
    return true;
  }
  return write_and_start_writeback(temp.file, buffer, size, temp.written);
}

// The file a handle holds, as a source.
Source file_source(Handle &file) {
  return Source{read_file, &file};
}

// The temporary file, as a sink.
Sink temp_sink(TempFile &temp) {
  return Sink{write_temp, &temp};
}

#if defined(TRAVOLEN_CONVERTS_IN_PARTS)

// An input of fewer parts than this is converted as a stream.
constexpr std::uint64_t kFewestParts = 4;
// More workers than this gain nothing: the writes to the one file, which
// the file system makes one at a time, are then what the run waits for.
constexpr unsigned kMostWorkers = 4;

// Reads the input by position: the source of a conversion in parts.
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

}  // namespace

bool discard_temp(TempFile &temp) {
  finish_writes(temp);
  // Held while its name is looked at, so that no new file there can pass
  // for it and be removed in its place.
  const Handle hold = hold_file(temp.file);
  if (temp.file != kNoHandle) close_temp(temp);
  if (temp.exists && !remove_temp(temp.place)) temp.removal_failed = true;
  let_go(hold);
  temp.exists = false;
  return !temp.removal_failed;
}

TempFile::~TempFile() {
  discard_temp(*this);
}

ConvertStatus convert_into_temp(TempFile &temp, Handle input, std::uint64_t input_size,
                                const Arguments &args, ConvertFindings &findings, bool in_parts) {
  const FrameRequest frames = args.frames;
  std::size_t chunk = kChunkSize;
#if !defined(TRAVOLEN_CONVERTS_IN_PARTS)
  (void)input_size, (void)in_parts;  // a stream always
#else
  PartPlan plan;
  plan.input_size = input_size;
  plan.on_worker_start = keep_ending_signals_off_this_thread;
  // Only a large file asks how many processors there are here (and a
  // stream whose output fills the writer's buffer, in write_temp): the
  // question reads the control group's files, a small file's run over
  // again.
  const bool large = in_parts && plan.input_size >= kFewestParts * plan.part_size;
  if (large) {
    temp.processors = processors_available();
    plan.workers = std::min(temp.processors, kMostWorkers);
  }
  if (large && plan.workers > 1) {
    // The output that will be replaced need not keep its pages in memory;
    // let them go now, beside the conversion, rather than in the move.
    std::thread dropping;
    if (!in_place(args)) {
      try {
        dropping = std::thread(drop_cached_pages, std::cref(temp.place), input);
      } catch (const std::system_error &) {
        // Nothing lost: the move lets them go instead.
      }
    }
    Handle file = input;
    const ConvertStatus status =
        convert_in_parts(PositionedSource{read_file_at, &file},
                         PositionedSink{write_temp_at, &temp}, frames, plan, nullptr, &findings);
    if (dropping.joinable()) dropping.join();
    return status;
  }
  // A small file is read, and its output written, through buffers of about
  // its size and at most kSmallChunk: full ones cost a small run more to
  // fault in and unmap than its conversion, and a run of many files reuses
  // small ones.
  constexpr std::size_t kPage = 4096;
  constexpr std::size_t kSmallChunk = std::size_t{64} * 1024;
  if (plan.input_size > 0 && plan.input_size < kChunkSize) {
    chunk =
        std::min(static_cast<std::size_t>(plan.input_size + kPage) / kPage * kPage, kSmallChunk);
  }
#endif
  return convert(file_source(input), temp_sink(temp), frames, chunk, nullptr, nullptr, &findings);
}

Outcome open_temp(TempFile &temp, Handle input, const Arguments &args) {
  OutputPlace &place = temp.place;
  if (is_temp_file(place, args.in_name, args.out_name, input)) return Outcome::cannot_open_temp;
  if (!create_temp(place, temp.file)) return temp_failure(place);
  temp.exists = true;
  return Outcome::converted;
}

void keep_temp(TempFile &temp) {
  finish_writes(temp);
  if (temp.file != kNoHandle) close_temp(temp);
  if (temp.place.is_current && temp.place.temp_name == kTempName) {
    forget_temp(temp.place);
    temp.exists = false;
    return;
  }
  discard_temp(temp);
  leave_temp_in_current_directory();
}

namespace {

// Looks at the input once more, right before the move: in place, a write
// to it since it was read would be lost with it.
Outcome input_as_read(const OutputPlace &place, Handle input, const InputLook &look) {
  if (!look.in_place || !look.before.regular) return Outcome::converted;
  // A new file saved over the input (an editor's save) is left as it is.
  if (!names_input(place)) return Outcome::cannot_write_output;
  const FileStamp now = stamp_of(input);
  const WatchResult written = look.watch != nullptr ? writes_seen(*look.watch) : WatchResult::none;
  if (!now.known || written == WatchResult::unknown) return Outcome::read_error;
  if (written == WatchResult::written || !(now == look.before)) return Outcome::input_changed;
  return Outcome::converted;
}

// Keeps the old output under its name and `suffix`, right before the move,
// where the run has one to keep and was asked to.
Outcome keep_old_output(const OutputPlace &place, std::string_view suffix, const FileId &input,
                        const KeptMetadata &kept) {
  if (suffix.empty() || !place.kept_id.known) return Outcome::converted;
  return keep_backup(place, place.name + std::string(suffix), input, kept)
             ? Outcome::converted
             : Outcome::cannot_make_backup;
}

// Moves the finished, closed temporary file over the output.
Outcome move_into_place(TempFile &temp, const KeptMetadata &kept) {
  switch (move_temp_over_output(temp.place)) {
    case MoveStatus::refused:
      return Outcome::cannot_write_output;
    case MoveStatus::overtaken:
      temp.exists = false;  // its name is no longer the run's
      return Outcome::overtaken;
    case MoveStatus::moved:
      break;
  }
  temp.exists = false;
  keep_after_move(temp.place, kept);
  // A borrowed directory is synced by its lender, once all its files moved.
  if (temp.place.borrowed) return Outcome::converted;
  return sync_output_directory(temp.place) ? Outcome::converted : Outcome::not_synced;
}

}  // namespace

Outcome replace_output(TempFile &temp, Handle &input, const InputLook &look,
                       std::string_view backup_suffix) {
  KeptMetadata kept;
  const bool written = finish_writes(temp);
  const bool looked = written && read_kept(temp.place, kept);
  const bool finished = looked && keep_before_move(temp.file, kept) && sync_file(temp.file);
  const Outcome as_read = finished ? input_as_read(temp.place, input, look) : Outcome::converted;
  // The input and the temporary file stay held until the move has been
  // looked at, so that no new file can take the identity either is checked
  // by; the handles themselves are closed, as some systems move nothing
  // over a file that is open.
  const Handle input_hold = hold_file(input);
  const Handle temp_hold = hold_file(temp.file);
  // Asked only for a backup, which must not take the input's name.
  const FileId input_id = backup_suffix.empty() ? FileId{} : identity_of(input);
  close_file(input);
  input = kNoHandle;
  const bool closed = close_temp(temp);
  Outcome outcome = Outcome::converted;
  if (written && !looked) {
    outcome = Outcome::cannot_write_output;
  } else if (!closed || !finished) {
    outcome = Outcome::write_error;
  } else if (as_read != Outcome::converted) {
    outcome = as_read;
  } else {
    outcome = keep_old_output(temp.place, backup_suffix, input_id, kept);
    if (outcome == Outcome::converted) outcome = move_into_place(temp, kept);
  }
  let_go(temp.place.kept_file);
  temp.place.kept_file = kNoHandle;
  let_go(temp_hold);
  let_go(input_hold);
  return outcome;
}

}  // namespace travolen
