// SPDX-License-Identifier: MIT
#include "convert_files.h"

#include "run/files/replace.h"

namespace travolen {

namespace {

// How a run ends whose name is a link that cannot be followed: in place,
// there is no input to open; otherwise the output cannot be written.
Outcome bad_link_failure(const Arguments &args) {
  return in_place(args) ? Outcome::cannot_open_input : Outcome::cannot_write_output;
}

// Opens the output's directory, follows links at its name, and waits for
// the lock there: no other run then changes the input or the output
// between this one's reading and replacing them.
Outcome take_output_place(const Arguments &args, OutputPlace &place) {
  switch (open_output_place(args.out_name, place)) {
    case PlaceStatus::ready:
      break;
    case PlaceStatus::no_directory:
      return Outcome::cannot_write_output;
    case PlaceStatus::cannot_open:
      return temp_failure(place);  // nor can it be locked
    case PlaceStatus::bad_link:
      return bad_link_failure(args);
  }
  const LockStatus lock = take_directory_lock(place);
  // Without the lock, tv.$$$ may be another run's of the user's: the run
  // takes a name of its own.
  if (lock == LockStatus::unlocked) place.unique_temp = true;
  return lock == LockStatus::taken || lock == LockStatus::unlocked ? Outcome::converted
                                                                   : temp_failure(place);
}

// The input: in place, the file at the output's place, reached through
// its directory as the replacement will be; else by its own name.
bool open_the_input(const Arguments &args, OutputPlace &place, Handle &input) {
  return in_place(args) ? open_input_in_place(place, input) : open_named_input(args.in_name, input);
}

// How the input stands after its last read, against `before`.
Outcome look_after(Handle input, const FileStamp &before, const WriteWatch &watch) {
  if (!before.regular) return Outcome::converted;
  const WatchResult written = writes_seen(watch);
  const FileStamp after = stamp_of(input);
  if (!after.known || written == WatchResult::unknown) return Outcome::read_error;
  if (written == WatchResult::written || !(after == before)) return Outcome::input_changed;
  return Outcome::converted;
}

}  // namespace

Outcome look_after_reading(Outcome read, Handle input, const FileStamp &before,
                           const WriteWatch &watch) {
  // A file emptied or rewritten while it was read may read as no staging
  // file, or as one of no frames: the change is what the user is told.
  if (read != Outcome::converted && read != Outcome::not_staging && read != Outcome::zero_total) {
    return read;
  }
  const Outcome looked = look_after(input, before, watch);
  return read == Outcome::converted || looked == Outcome::input_changed ? looked : read;
}

FileStamp stamp_of_input(bool standard_input, Handle input) {
  FileStamp stamp = stamp_of(input);
  if (!stamp.known && standard_input) stamp = FileStamp{true};
  return stamp;
}

bool output_is_the_input(Handle input) {
  Handle output = kNoHandle;
  if (!open_standard_stream(StandardStream::output, output)) return false;
  const bool same = same_file(identity_of(input), identity_of(output));
  close_file(output);
  return same;
}

namespace {

long read_handle(void *context, char *buffer, std::size_t size) {
  return read_some(*static_cast<Handle *>(context), buffer, size);
}

bool write_handle(void *context, const char *data, std::size_t size) {
  return write_all(*static_cast<Handle *>(context), data, size);
}

// Converts into the temporary file and puts it in place, in a place that
// is open and locked.
Outcome convert_at_place(const Arguments &args, Handle &input, FileRun &run) {
  OutputPlace &place = run.place;
  // Only a regular file is replaced: never a device, a pipe or a directory.
  if (output_kind(place) == PathKind::other) return Outcome::cannot_write_output;
  clear_system_error();
  if (!open_the_input(args, place, input)) {
    run.input_error = last_system_error();
    return Outcome::cannot_open_input;
  }
  const FileStamp before = stamp_of_input(from_standard_input(args), input);
  if (!before.known) return Outcome::read_error;
  // Watched from before the first read, as the times may not change
  // within one tick of the file system's clock.
  WriteWatch watch = before.regular ? watch_for_writes(input, before) : WriteWatch{};
  TempFile temp(place);
  if (!run.own_threads) temp.processors = 1;  // its writes are made at once, too
  Outcome outcome = open_temp(temp, input, args);
  if (outcome != Outcome::converted) {
    end_watch(watch);
    return outcome;
  }

  // Standard input is read from where it stands, as a stream.
  const bool in_parts = run.own_threads && !from_standard_input(args);
  outcome = outcome_of(convert_into_temp(temp, input, before.size, args, run.found, in_parts));
  outcome = look_after_reading(outcome, input, before, watch);
  // In place, the text after a Ctrl-Z would be lost: the file stays as it
  // was, and its conversion goes with the temporary file. So it is where
  // the input, by another name or as standard input, is the output.
  if (outcome == Outcome::converted && run.found.ctrl_z_line != 0 &&
      (in_place(args) || names_file(place, input))) {
    outcome = Outcome::text_after_ctrl_z;
  }
  if (row_of(outcome).keeps_temp && run.keep_temp) keep_temp(temp);
  if (outcome == Outcome::converted) {
    const std::string_view backup = args.backup ? args.backup_suffix : std::string_view();
    outcome = replace_output(temp, input, InputLook{before, &watch, in_place(args)}, backup);
  }
  end_watch(watch);
  if (!discard_temp(temp)) {
    run.temp_left =
        place.is_current ? place.temp_name : place.directory_path + "/" + place.temp_name;
  }
  return outcome;
}

}  // namespace

Outcome convert_files(const Arguments &args, Handle &input, FileRun &run) {
  Outcome outcome = take_output_place(args, run.place);
  if (outcome == Outcome::converted) outcome = convert_at_place(args, input, run);
  release_output_place(run.place);
  return outcome;
}

bool open_named_input(std::string_view name, Handle &input) {
  return name == kStreamName ? open_standard_stream(StandardStream::input, input)
                             : open_input(name, input);
}

Outcome convert_to_standard_output(const Arguments &args, Handle &input, FileRun &run) {
  if (!open_named_input(args.in_name, input)) return Outcome::cannot_open_input;
  Handle output = kNoHandle;
  if (!open_standard_stream(StandardStream::output, output)) return Outcome::stream_write_error;
  const FileStamp before = stamp_of_input(from_standard_input(args), input);
  Outcome outcome = before.known ? Outcome::converted : Outcome::read_error;
  // Appended to (>>), the input would grow as fast as it is read; written
  // over (>), the shell has emptied it already, and it is no staging file.
  if (outcome == Outcome::converted && before.regular && output_is_the_input(input)) {
    outcome = Outcome::output_is_input;
  }
  WriteWatch watch = before.regular ? watch_for_writes(input, before) : WriteWatch{};
  if (outcome == Outcome::converted) {
    const ConvertStatus status = convert(Source{read_handle, &input}, Sink{write_handle, &output},
                                         args.frames, kChunkSize, nullptr, nullptr, &run.found);
    outcome =
        status == ConvertStatus::write_error ? Outcome::stream_write_error : outcome_of(status);
  }
  // What went out cannot be taken back, but a pipeline is told that it
  // may not be the file as it stood.
  outcome = look_after_reading(outcome, input, before, watch);
  end_watch(watch);
  close_file(output);
  return outcome;
}

Outcome convert_in_place(const Arguments &args, Handle &input, FileRun &run) {
  OutputPlace &place = run.place;
  if (!place.borrowed) return convert_at_place(args, input, run);
  // The directory is the run's, locked; a link at the name may lead to
  // another, which this file's run then holds and locks on its own. It
  // waits for no lock while the run holds one: a lock held elsewhere
  // leaves the file for later.
  if (follow_links(place) != PlaceStatus::ready) {
    release_output_place(place);
    return bad_link_failure(args);
  }
  if (place.borrowed) return convert_at_place(args, input, run);
  Outcome outcome = Outcome::directory_busy;
  switch (take_directory_lock(place, false)) {
    case LockStatus::taken:
    case LockStatus::unlocked:
      outcome = convert_at_place(args, input, run);
      break;
    case LockStatus::busy:
      break;
    case LockStatus::failed:
      outcome = temp_failure(place);
      break;
  }
  release_output_place(run.place);
  return outcome;
}

}  // namespace travolen
