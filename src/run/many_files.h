// SPDX-License-Identifier: MIT
// Many files in one run: `--into <directory>` writes each converted file
// into the directory under its own name, `--each` converts each in place.
#ifndef TRAVOLEN_MANY_FILES_H
#define TRAVOLEN_MANY_FILES_H

#include <cstddef>

#include "command_line.h"

namespace travolen {

struct ManyResult {
  std::size_t converted = 0;
  std::size_t failed = 0;
  bool refused = false;  // the names were refused before any file was touched
};

// Checks the names, then converts each file as a run of its own would,
// one after the other; a file that fails is named in its message and the
// others go on.
ManyResult convert_many(const Arguments &args);

// Ends the run: a last line of how many converted and failed; status 0
// when every file converted, else 1.
[[noreturn]] void end_many(const ManyResult &result);

}  // namespace travolen

#endif
