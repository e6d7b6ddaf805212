// SPDX-License-Identifier: MIT
// travolen: retimes an Imagine staging file to a new number of frames.
#include <string>
#include <vector>

#include "command_line.h"
#include "convert.h"
#include "convert_files.h"
#include "many_files.h"
#include "messages.h"
#include "outcome.h"
#include "run/files/platform.h"
#include "table.h"

namespace travolen {

namespace {

[[noreturn]] void run(int argc, char **argv) {
  const std::vector<std::string> given = start_run(argc, argv);
  std::vector<const char *> words;
  words.reserve(given.size());
  for (const std::string &word : given) words.push_back(word.c_str());
  Arguments args;
  Outcome outcome = outcome_of(parse_arguments(static_cast<int>(words.size()), words.data(), args));
  // Where standard output carries the file, or JSON, that is all there is
  // there: the banner and every message go to standard error.
  if (to_standard_output(args) || args.json) keep_standard_output_for_data();
  // Nor does anything go into an input the table is appended to: the run
  // is refused, and says so on standard error.
  if (outcome == Outcome::converted && args.table != TableForm::none &&
      output_is_a_table_input(args)) {
    keep_standard_output_for_data();
    outcome = Outcome::output_is_input;
  }
  print_banner();
  Handle input = kNoHandle;
  FileRun file_run;
  if (outcome == Outcome::converted && args.table != TableForm::none) {
    run_tables(args);
  } else if (outcome == Outcome::converted && !args.files.empty()) {
    end_many(convert_many(args));
  } else if (outcome == Outcome::converted && to_standard_output(args)) {
    outcome = convert_to_standard_output(args, input, file_run);
  } else if (outcome == Outcome::converted) {
    outcome = convert_files(args, input, file_run);
  }
  if (!file_run.temp_left.empty()) {
    print(Console::out, "Cannot remove temp file " + file_run.temp_left + ".\n");
  }
  // What the conversion found is said where its output is in place.
  if (outcome == Outcome::converted || outcome == Outcome::not_synced) {
    print_findings(file_run.found);
  }
  if (outcome == Outcome::text_after_ctrl_z) {
    fatal(row_of(outcome).status, ctrl_z_refusal(file_run.found.ctrl_z_line));
  }
  end_run(outcome, args.in_name, args.out_name, args.backup_suffix);
}

}  // namespace

}  // namespace travolen

int main(int argc, char **argv) {
  travolen::run(argc, argv);
}
