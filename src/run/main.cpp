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

  outcome = outcome_of(convert_into_temp(temp, input, args));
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
