// SPDX-License-Identifier: MIT
// The command line: `travolen <filename> [outputfile] -<number of frames>`,
// and the options before the names.
#ifndef TRAVOLEN_COMMAND_LINE_H
#define TRAVOLEN_COMMAND_LINE_H

#include <string_view>
#include <vector>

#include "convert.h"

namespace travolen {

// What the table shows: every entry, or each file's summary line alone.
enum class TableForm { none, rows, summary };

struct Arguments {
  std::string_view in_name;   // "-" for standard input
  std::string_view out_name;  // the input's own name in the in-place form; "-" for standard output
  FrameRequest frames;        // -<n>, or --scale NEW/OLD
  // --table, --summary, --check, --json: the preview, which writes no file.
  TableForm table = TableForm::none;
  bool check = false;           // --check: status 1 where an entry or text wants a look
  bool json = false;            // --json: JSON Lines, one object per entry and per file
  bool tables_of_many = false;  // the count came before the names: each table under its name
  // --backup[=SUFFIX]: the replaced output is kept as its name and the suffix.
  bool backup = false;
  std::string_view backup_suffix;
  bool verbose = false;  // --verbose: a line for each file converted of many
  // --into <directory> or --each: the files to convert, each on its own;
  // with the table, the files to show.
  std::vector<std::string_view> files;
  std::string_view into;  // the directory each is written into; empty for --each
  bool each = false;
};

enum class ArgumentsStatus {
  ok,
  usage,
  many_usage,  // the usage of --into and --each
  too_few_frames,
  too_many_frames,
  help,
  version,
  dash_name,  // a file of many that begins with a minus sign, before "--"
};

// The name that stands for standard input or output.
inline constexpr std::string_view kStreamName = "-";

// Reads the arguments after the program name. The options come first:
// --backup[=SUFFIX], --scale NEW/OLD, --verbose, --table, --summary,
// --check, --json, --into <directory> and --each, "--" ending them. Then
// `<filename> [outputfile]` and the count, -<n> or --scale NEW/OLD, last;
// a second argument that begins with a minus sign (but "-") is the count
// of the in-place form, and must be the last. For many files, and for the
// tables of many, the count comes before the files, and names that begin
// with a minus sign go after "--". `--help` or `--version` alone asks for
// that. An empty name, of a file or of the directory, is a usage error.
ArgumentsStatus parse_arguments(int count, const char *const *args, Arguments &parsed);

// True when the output is the input itself: the same name, byte for byte,
// which is not "-".
inline bool in_place(const Arguments &parsed) {
  return parsed.in_name == parsed.out_name && parsed.in_name != kStreamName;
}

inline bool to_standard_output(const Arguments &parsed) {
  return parsed.out_name == kStreamName;
}

inline bool from_standard_input(const Arguments &parsed) {
  return parsed.in_name == kStreamName;
}

}  // namespace travolen

#endif
