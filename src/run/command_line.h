// SPDX-License-Identifier: MIT
// The command line: `travolen <filename> [outputfile] -<number of frames>`.
#ifndef TRAVOLEN_COMMAND_LINE_H
#define TRAVOLEN_COMMAND_LINE_H

#include <string_view>
#include <vector>

#include "staging/text_basics.h"

namespace travolen {

struct Arguments {
  std::string_view in_name;
  std::string_view out_name;  // the input's own name in the in-place form
  frame_t new_total = 0;
  bool table = false;  // --table: show the entries as converted, and write nothing
  // --into <directory> or --each: the files to convert, each on its own.
  std::vector<std::string_view> files;
  std::string_view into;  // the directory each is written into; empty for --each
};

enum class ArgumentsStatus {
  ok,
  usage,
  too_few_frames,
  too_many_frames,
  help,
  version,
  dash_name,  // a file of many that begins with a minus sign, before "--"
};

// The most frames a staging file can hold: frame numbers are 16 bits.
inline constexpr long kMostFrames = 32767;

// Reads the arguments after the program name. A second argument that begins
// with a minus sign is the frame count of the in-place form, and must be the
// last, as in the separate form.
// `--help` or `--version` alone asks for that; `--table <filename> -<n>`
// for the preview; `--into <directory> -<n> <file>...` and
// `--each -<n> <file>...` for many files, names that begin with a minus
// sign after `--`. An empty name, of a file or of the directory, is a
// usage error.
ArgumentsStatus parse_arguments(int count, const char *const *args, Arguments &parsed);

// True when the output is the input itself: the same name, byte for byte.
inline bool in_place(const Arguments &parsed) {
  return parsed.in_name == parsed.out_name;
}

}  // namespace travolen

#endif
