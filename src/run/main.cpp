// travolen: retimes an Imagine staging file to a new number of frames.
#include <string>
#include <vector>

#include "command_line.h"
#include "convert.h"
#include "messages.h"
#include "outcome.h"
#include "platform.h"
#include "replace.h"

namespace travolen {

namespace {

Outcome outcome_of(ArgumentsStatus status) {
  switch (status) {
    case ArgumentsStatus::ok:
      return Outcome::converted;
    case ArgumentsStatus::usage:
      return Outcome::usage;
    case ArgumentsStatus::too_few_frames:
      return Outcome::too_few_frames;
    case ArgumentsStatus::too_many_frames:
      return Outcome::too_many_frames;
    case ArgumentsStatus::help:
      return Outcome::help;
    case ArgumentsStatus::version:
      return Outcome::version;
  }
  return Outcome::usage;  // not reached: every status has its case
}

Outcome outcome_of(ConvertStatus status) {
  switch (status) {
    case ConvertStatus::ok:
      return Outcome::converted;
    case ConvertStatus::not_staging:
      return Outcome::not_staging;
    case ConvertStatus::zero_total:
      return Outcome::zero_total;
    case ConvertStatus::read_error:
      return Outcome::read_error;
    case ConvertStatus::write_error:
      return Outcome::write_error;
  }
  return Outcome::write_error;  // not reached: every status has its case
}

// Converts the input into the temporary file and puts that in place of the
// output. Whatever it returns, the temporary file is gone by then unless
// the outcome keeps it.
Outcome convert_files(const Arguments &args, Handle &input) {
  // The turn comes first, so that no other run changes the input or the
  // output between this one's reading and replacing them.
  if (!take_turn()) return Outcome::cannot_open_temp;
  // Only a regular file is replaced: never a device, a pipe or a directory.
  if (kind_of(args.out_name) == PathKind::other) return Outcome::cannot_write_output;
  if (!open_input(args.in_name, input)) return Outcome::cannot_open_input;
  TempFile temp;
  Outcome outcome = open_temp(temp, input, args);
  if (outcome != Outcome::converted) return outcome;

  outcome = outcome_of(convert(file_source(input), temp_sink(temp), args.new_total));
  if (row_of(outcome).keeps_temp) keep_temp(temp);
  if (outcome != Outcome::converted) return outcome;
  return replace_output(temp, input, args);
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
  if (outcome == Outcome::converted) outcome = convert_files(args, input);
  end_run(outcome, args.in_name, args.out_name);
}

}  // namespace

}  // namespace travolen

int main(int argc, char **argv) {
  travolen::run(argc, argv);
}
