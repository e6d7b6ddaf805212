// SPDX-License-Identifier: MIT
// What the tool says on the console, and its one way out.
#ifndef TRAVOLEN_MESSAGES_H
#define TRAVOLEN_MESSAGES_H

#include <cstdint>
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

// From now on, what the run says to standard output goes to standard
// error instead: standard output carries the converted file alone, or
// the table as JSON.
void keep_standard_output_for_data();

// Writes `text`, the run's data (a table), to standard output: false when
// it could not all be written, with `reader_gone` set where that is
// because nothing reads it any more (a pipe closed at the other end).
bool write_data(std::string_view text, bool &reader_gone);

// Adds `text` (a name, an actor) as the console is to show it: a control
// byte (below 0x20, or 0x7F) as \xHH, so that a file or its name cannot
// send the terminal control sequences, nor a line of its own.
void add_shown(std::string &out, std::string_view text);

// `text` as add_shown gives it.
std::string shown(std::string_view text);

// The message of `outcome`, names filled in; empty when it has none.
// `backup_suffix` is that of --backup, which a backup's name ends with.
std::string outcome_message(Outcome outcome, std::string_view in_name, std::string_view out_name,
                            std::string_view backup_suffix = {});

// The note of words like FRAMES that are no entries and were left as they
// are: how many, and the first lines they stand on. One that rewrote no
// entry at all says that first.
std::string lookalike_note(std::uint64_t count, const FirstLines &lines, bool no_entries);

// What a conversion in place says of text after the Ctrl-Z on `line`,
// which it would lose: the file is left as it was.
std::string ctrl_z_refusal(std::uint64_t line);

// What a conversion to a separate output says of the `bytes` after the
// Ctrl-Z on `line`, which it left out.
std::string ctrl_z_note(std::uint64_t line, std::uint64_t bytes);

// Says on standard error what a conversion found that the user would
// want to know: text left out after a Ctrl-Z, words like FRAMES; each
// line begins with `prefix` (a file's name, in a run of many).
void print_findings(const ConvertFindings &findings, std::string_view prefix = "");

// Prints `message` and a newline (unless it is empty), then ends the
// process with `status`.
[[noreturn]] void fatal(int status, std::string_view message, Console console = Console::out);

// Ends the run as its table row says.
[[noreturn]] void end_run(Outcome outcome, std::string_view in_name, std::string_view out_name,
                          std::string_view backup_suffix = {});

}  // namespace travolen

#endif
