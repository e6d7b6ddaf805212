// SPDX-License-Identifier: MIT
// The preview on the console: a table of the entries as a conversion would
// write them, and a summary.
#ifndef TRAVOLEN_TABLE_H
#define TRAVOLEN_TABLE_H

#include <string_view>

#include "command_line.h"
#include "outcome.h"
#include "platform.h"

namespace travolen {

// What a conversion that rewrote no entry says, where the file holds words
// that would be entries with spaces for tabs or in upper case.
inline constexpr std::string_view kLookalikeNote =
    "No FRAMES entries found; a FRAMES after a tab, or not in upper case, is not an entry.";

// Reads the input and prints its table; writes no file.
Outcome show_table(const Arguments &args);

// True when the input, read again from its start, holds no entry but words
// that look like them; false too where it cannot be read again.
bool only_lookalikes(Handle input, frame_t new_total);

}  // namespace travolen

#endif
