// SPDX-License-Identifier: MIT
#include "convert_files.h"

#include "replace.h"
#include "table.h"

namespace travolen {

namespace {

// Opens the output's directory and waits for its lock: no other run then
// changes the input or the output between this one's reading and
// replacing them.
Outcome take_output_place(const Arguments &args, OutputPlace &place) {
  switch (open_output_place(args.out_name, place)) {
    case PlaceStatus::ready:
      break;
    case PlaceStatus::no_directory:
      return Outcome::cannot_write_output;
    case PlaceStatus::cannot_open:
      return temp_failure(place);  // nor can it be locked
  }
  return take_directory_lock(place) ? Outcome::converted : temp_failure(place);
}

}  // namespace

Outcome convert_files(const Arguments &args, Handle &input, FileRun &run) {
  const Outcome outcome = take_output_place(args, run.place);
  if (outcome != Outcome::converted) return outcome;
  return convert_in_place(args, input, run);
}

Outcome convert_in_place(const Arguments &args, Handle &input, FileRun &run) {
  OutputPlace &place = run.place;
  Outcome outcome = Outcome::converted;
  // Only a regular file is replaced: never a device, a pipe or a directory.
  if (output_kind(place) == PathKind::other) return Outcome::cannot_write_output;
  if (!open_input(args.in_name, input)) return Outcome::cannot_open_input;
  const FileStamp before = stamp_of(input);
  TempFile temp(place);
  outcome = open_temp(temp, input, args);
  if (outcome != Outcome::converted) return outcome;

  std::uint64_t entries = 0;
  outcome = outcome_of(convert_into_temp(temp, input, before.size, args, entries, run.in_parts));
  const FileStamp after = stamp_of(input);
  if (outcome == Outcome::converted && before.regular && !(after == before)) {
    outcome = Outcome::input_changed;
  }
  if (row_of(outcome).keeps_temp && run.keep_temp) keep_temp(temp);
  // A file whose body rewrote no entry at all may hold entries that are
  // none as written; the user is told, and nothing else changes.
  if (outcome == Outcome::converted && entries == 0) {
    run.lookalikes = only_lookalikes(input, args.new_total);
  }
  if (outcome == Outcome::converted) outcome = replace_output(temp, input);
  if (!discard_temp(temp)) {
    run.temp_left =
        place.is_current ? place.temp_name : place.directory_path + "/" + place.temp_name;
  }
  return outcome;
}

}  // namespace travolen
