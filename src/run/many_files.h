// SPDX-License-Identifier: MIT
// Many files in one run: `--into <directory>` writes each converted file
// into the directory under its own name, `--each` converts each in place.
#ifndef TRAVOLEN_MANY_FILES_H
#define TRAVOLEN_MANY_FILES_H

#include <cstddef>

#include "command_line.h"

namespace travolen {

struct ManyResult {
  std::size_t converted = 0;   // not_synced among them
  std::size_t not_synced = 0;  // converted, but their directory could not be synced
  std::size_t failed = 0;
  bool refused = false;  // the names were refused before any file was touched
};

// Checks the names, then converts each file as a run of its own would,
// side by side, a directory at a time; a file that fails is named in its
// message and the others go on. The messages come in the order of the
// names, once every file has had its turn.
ManyResult convert_many(const Arguments &args);

// Ends the run: a last line of how many converted and failed; status 1
// when any failed, else 2 when a directory could not be synced, else 0.
[[noreturn]] void end_many(const ManyResult &result);

}  // namespace travolen

#endif
