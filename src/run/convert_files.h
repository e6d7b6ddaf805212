// SPDX-License-Identifier: MIT
// The run of one file: its output's directory locked, the input converted
// into the temporary file, and that put in place of the output.
#ifndef TRAVOLEN_CONVERT_FILES_H
#define TRAVOLEN_CONVERT_FILES_H

#include <string>

#include "command_line.h"
#include "outcome.h"
#include "run/files/platform.h"

namespace travolen {

// What a run of one file leaves to say, and holds until it ends.
struct FileRun {
  OutputPlace place;        // the output's directory, locked while it is open
  bool keep_temp = true;    // a zero total leaves the temporary file, as a single run does
  bool own_threads = true;  // threads of its own may convert a large file and write a stream
  ConvertFindings found;    // what the conversion found, to tell the user
  std::string temp_left;    // a temporary file that could not be removed
  int input_error = 0;      // why the input could not be opened, where the system said
};

// Converts args.in_name into the temporary file and puts that in place of
// args.out_name. Whatever it returns, the temporary file is gone by then
// unless the outcome keeps it, or `run.temp_left` names it.
Outcome convert_files(const Arguments &args, Handle &input, FileRun &run);

// The same in `run.place`, whose directory is open and locked already.
Outcome convert_in_place(const Arguments &args, Handle &input, FileRun &run);

// Converts args.in_name to standard output, where nothing is replaced.
Outcome convert_to_standard_output(const Arguments &args, Handle &input, FileRun &run);

// How a reading of `input` that ended with `read` ends for what the input
// did meanwhile: a regular file read must be as it was at its first read,
// `before`, and the watch on it must have seen no write; a change is told
// over what a changed file read as.
Outcome look_after_reading(Outcome read, Handle input, const FileStamp &before,
                           const WriteWatch &watch);

// How the input stood before its first read. Standard input that cannot
// be looked at (a redirected file under some systems) is read as the
// stream it is, with no stamp to hold it to.
FileStamp stamp_of_input(bool standard_input, Handle input);

// True when standard output is the file `input` holds; for a regular
// input (the caller asks only for one), writing there would grow it as it
// is read.
bool output_is_the_input(Handle input);

// Opens the input the run is given by name: "-" is standard input.
bool open_named_input(std::string_view name, Handle &input);

// The path a file of many is reached by: among them "-" (after "--") is a
// file of that name, never standard input.
inline std::string_view path_of_many(std::string_view name) {
  return name == kStreamName ? std::string_view("./-") : name;
}

}  // namespace travolen

#endif
