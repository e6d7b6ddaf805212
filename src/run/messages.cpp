// SPDX-License-Identifier: MIT
#include "messages.h"

#include <cstdio>
#include <cstdlib>

namespace travolen {

void print(Console console, std::string_view text) {
  std::FILE *to = console == Console::err ? stderr : stdout;
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

void print_banner() {
  print(Console::out, kBanner);
}

std::string outcome_message(Outcome outcome, std::string_view in_name, std::string_view out_name) {
  const OutcomeRow row = row_of(outcome);
  std::string message(row.message);
  switch (row.name) {
    case MessageName::none:
      break;
    case MessageName::input_upper:
      for (char c : in_name)
        message += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      break;
    case MessageName::output:
      message += out_name;
      message += '.';
      break;
  }
  return message;
}

void fatal(int status, std::string_view message, Console console) {
  if (!message.empty()) {
    std::string line(message);
    line += '\n';
    print(console, line);
  }
  std::exit(status);
}

void end_run(Outcome outcome, std::string_view in_name, std::string_view out_name) {
  const OutcomeRow row = row_of(outcome);
  fatal(row.status, outcome_message(outcome, in_name, out_name), row.console);
}

}  // namespace travolen
