// SPDX-License-Identifier: MIT
// travolen: retimes an Imagine staging file to a new number of frames.
#include <string>
#include <vector>

#include "command_line.h"
#include "convert.h"
#include "messages.h"
#include "outcome.h"
#include "platform.h"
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

// Converts the input into the temporary file and puts that in place of the
// output. Whatever it returns, the temporary file is gone by then unless
// the outcome keeps it, or `temp_left` names it: it could not be removed.
Outcome convert_files(const Arguments &args, Handle &input, std::string &temp_left,
                      bool &lookalikes) {
  OutputPlace place;
  Outcome outcome = take_output_place(args, place);
  if (outcome != Outcome::converted) return outcome;
  // Only a regular file is replaced: never a device, a pipe or a directory.
  if (output_kind(place) == PathKind::other) return Outcome::cannot_write_output;
  if (!open_input(args.in_name, input)) return Outcome::cannot_open_input;
  const FileStamp before = stamp_of(input);
  TempFile temp(place);
  outcome = open_temp(temp, input, args);
  if (outcome != Outcome::converted) return outcome;

  std::uint64_t entries = 0;
  outcome = outcome_of(convert_into_temp(temp, input, args, entries));
  const FileStamp after = stamp_of(input);
  if (outcome == Outcome::converted && before.regular &&
      (after.size != before.size || after.modified != before.modified ||
       after.changed != before.changed)) {
    outcome = Outcome::input_changed;
  }
  if (row_of(outcome).keeps_temp) keep_temp(temp);
  // A file whose body rewrote no entry at all may hold entries that are
  // none as written; the user is told, and nothing else changes.
  if (outcome == Outcome::converted && entries == 0) {
    lookalikes = only_lookalikes(input, args.new_total);
  }
  if (outcome == Outcome::converted) outcome = replace_output(temp, input);
  if (!discard_temp(temp)) {
    temp_left = place.is_current ? place.temp_name : place.directory_path + "/" + place.temp_name;
  }
  return outcome;
}

[[noreturn]] void run(int argc, char **argv) {
  const std::vector<std::string> given = start_run(argc, argv);
  std::vector<const char *> words;
  words.reserve(given.size());
  for (const std::string &word : given) words.push_back(word.c_str());
  print_banner();

  Arguments args;
  Outcome outcome = outcome_of(parse_arguments(static_cast<int>(words.size()), words.data(), args));
  Handle input = kNoHandle;
  std::string temp_left;
  bool lookalikes = false;
  if (outcome == Outcome::converted && args.table) {
    outcome = show_table(args);
  } else if (outcome == Outcome::converted) {
    outcome = convert_files(args, input, temp_left, lookalikes);
  }
  if (!temp_left.empty()) print(Console::out, "Cannot remove temp file " + temp_left + ".\n");
  if (lookalikes) print(Console::err, std::string(kLookalikeNote) + "\n");
  end_run(outcome, args.in_name, args.out_name);
}

}  // namespace

}  // namespace travolen

int main(int argc, char **argv) {
  travolen::run(argc, argv);
}
