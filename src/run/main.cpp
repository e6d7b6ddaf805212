// travolen: retimes an Imagine staging file to a new number of frames.
#include <string>
#include <vector>

#include "command_line.h"
#include "convert.h"
#include "messages.h"
#include "platform.h"

namespace travolen {

namespace {

// Takes the arguments apart, or ends the run with the usage text or the
// frame-count message.
Arguments read_arguments(const std::vector<const char *> &words) {
  Arguments args;
  switch (parse_arguments(static_cast<int>(words.size()), words.data(), args)) {
    case ArgumentsStatus::ok:
      break;
    case ArgumentsStatus::usage:
      fatal(kExitFailure, kUsage);
    case ArgumentsStatus::too_few_frames:
      fatal(kExitFailure, "You cannot use numbers less than 2 for frames.");
  }
  return args;
}

// Ends a failed conversion: the temporary file goes, except after the
// zero-total failure, which leaves it behind as the DOS tool did.
[[noreturn]] void fail_conversion(ConvertStatus status, TempFile &temp) {
  if (status == ConvertStatus::zero_total) {
    fatal(kExitFloatingPoint, "Floating point error: Divide by 0.\nAbnormal program termination",
          stderr);
  }
  discard_temp(temp);
  switch (status) {
    case ConvertStatus::not_staging:
      fatal(kExitFailure, "Input file is not Imagine Staging Language file.");
    case ConvertStatus::read_error:
      fatal(kExitFailure, "Error reading input file.");
    default:
      fatal(kExitFailure, "Error writing temp file.");
  }
}

int run(int argc, char **argv) {
  const std::vector<std::string> given = command_arguments(argc, argv);
  std::vector<const char *> words;
  words.reserve(given.size());
  for (const std::string &word : given) words.push_back(word.c_str());
  print_banner();
  const Arguments args = read_arguments(words);

  InputFile input;
  if (!open_input(args.in_name, input)) fatal(kExitFailure, cannot_open_input(args.in_name));
  TempFile temp;
  if (!create_temp(input, args.in_name, args.out_name, temp)) {
    fatal(kExitFailure, "Error opening temp file.");
  }

  const ConvertStatus status = convert(input_source(input), temp_sink(temp), args.new_total);
  if (status != ConvertStatus::ok) fail_conversion(status, temp);
  if (!finish_temp(temp, input, args.out_name, in_place(args))) {
    discard_temp(temp);
    fatal(kExitFailure, "Error writing temp file.");
  }
  close_input(input);

  switch (replace_output(temp, args.out_name)) {
    case ReplaceStatus::ok:
      return 0;
    case ReplaceStatus::write_error:
      fatal(kExitFailure, "Error writing temp file.");
    case ReplaceStatus::cannot_write:
      break;
  }
  fatal(kExitFailure, "Cannot write output file " + std::string(args.out_name) + ".");
}

}  // namespace

}  // namespace travolen

int main(int argc, char **argv) {
  return travolen::run(argc, argv);
}
