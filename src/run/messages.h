// SPDX-License-Identifier: MIT
// What the tool says on the console, and its one way out.
#ifndef TRAVOLEN_MESSAGES_H
#define TRAVOLEN_MESSAGES_H

#include <string>
#include <string_view>

#include "outcome.h"

namespace travolen {

inline constexpr std::string_view kBanner =
    "\n"
    "Travolen utility for Imagine using Imaging Staging Language.\n"
    "Version 1.0, Jan 1995\n"
    "\n";

// Writes to the console as the run goes; a failed write (a closed pipe, a
// full disk) is ignored, as the console is not where the user's data goes.
void print(Console console, std::string_view text);

void print_banner();

// The message of `outcome`, names filled in; empty when it has none.
std::string outcome_message(Outcome outcome, std::string_view in_name, std::string_view out_name);

// Prints `message` and a newline (unless it is empty), then ends the
// process with `status`.
[[noreturn]] void fatal(int status, std::string_view message, Console console = Console::out);

// Ends the run as its table row says.
[[noreturn]] void end_run(Outcome outcome, std::string_view in_name, std::string_view out_name);

}  // namespace travolen

#endif
