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

// True when standard output is one of the files the table is to read:
// nothing of the run, the banner neither, may then go there.
bool output_is_a_table_input(const Arguments &args);

// Reads each input and prints its table (or its summary, or JSON); writes
// no file, and ends the run with the table's status.
[[noreturn]] void run_tables(const Arguments &args);

}  // namespace travolen

#endif
