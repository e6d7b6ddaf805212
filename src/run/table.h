// SPDX-License-Identifier: MIT
// The preview on the console: a table of the entries as a conversion would
// write them, and a summary.
#ifndef TRAVOLEN_TABLE_H
#define TRAVOLEN_TABLE_H

#include <string_view>

#include "command_line.h"
#include "outcome.h"
#include "run/files/platform.h"

namespace travolen {

// What a file of a run of many says that rewrote no entry, where it holds
// words that would be entries with spaces for tabs or in upper case. (A
// run of one file names them: lookalike_note.)
inline constexpr std::string_view kLookalikeNote =
    "No FRAMES entries found; a FRAMES after a tab, or not in upper case, is not an entry.";

// Reads the input and prints its table; writes no file.
Outcome show_table(const Arguments &args);

}  // namespace travolen

#endif
