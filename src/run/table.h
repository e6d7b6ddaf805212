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

// Reads the input and prints its table; writes no file.
Outcome show_table(const Arguments &args);

}  // namespace travolen

#endif
