// SPDX-License-Identifier: MIT
// How a run can end, and for each way what the user is told, where, with
// what exit status, and whether the temporary file stays.
#ifndef TRAVOLEN_OUTCOME_H
#define TRAVOLEN_OUTCOME_H

#include <string_view>

#include "command_line.h"
#include "convert.h"

namespace travolen {

enum class Outcome {
  converted,
  help,
  version,
  usage,
  many_usage,
  too_few_frames,
  too_many_frames,
  cannot_open_input,
  cannot_open_temp,
  not_staging,
  zero_total,
  read_error,
  write_error,
  stream_write_error,  // standard output, as the output, could not be written
  output_is_input,     // standard output is the input file: it would grow as it is read
  cannot_write_output,
  input_changed,
  out_of_memory,
  not_synced,
  dash_name,
  overtaken,           // after the move, the output's name named another file
  directory_busy,      // a run of many files finds a file's directory locked elsewhere: later
  text_after_ctrl_z,   // in place, text after the Ctrl-Z would be lost: the file stays as it was
  input_not_regular,   // a file of many is a directory, a device or a pipe: it alone fails
  cannot_make_backup,  // --backup: the old output could not be kept; nothing was moved
};

// What a message ends with, after its fixed text.
enum class MessageName {
  none,
  input_upper,  // the input's name, a to z in upper case
  output,       // the output's name, then a full stop
  backup,       // the output's name and the backup's suffix, then a full stop
};

enum class Console { out, err };

struct OutcomeRow {
  int status;
  std::string_view message;  // empty: nothing is printed
  MessageName name;
  Console console;
  bool keeps_temp;  // the temporary file is left behind on purpose
};

inline constexpr std::string_view kUsage =
    "Usage:     travolen <filename> [outputfile] -<number of frames>\n"
    "Input filename should be staging file in ASCII format.\n"
    "Ex: travolen stage stage.1 -180";

// The usage of many files, for a command line that begins as theirs.
inline constexpr std::string_view kManyUsage =
    "Usage:     travolen --into <directory> -<number of frames> <file>...\n"
    "           travolen --each -<number of frames> <file>...\n"
    "The count, or --scale NEW/OLD, comes before the files; names that begin\n"
    "with - go after --.";

// --help: the usage, and what the form without an output file does.
inline constexpr std::string_view kHelp =
    "Usage:     travolen <filename> [outputfile] -<number of frames>\n"
    "Input filename should be staging file in ASCII format.\n"
    "Ex: travolen stage stage.1 -180\n"
    "Without an outputfile the input file itself is converted, in place.\n"
    "A conversion cannot be undone: keep a copy of the input, or use --backup.\n"
    "Options, before the names:\n"
    "  --scale NEW/OLD    in place of -<number of frames>: each file's own total\n"
    "                     times NEW/OLD, to the nearest frame (--scale 24/30)\n"
    "  --backup[=SUFFIX]  keeps each file a run replaces beside it, under its\n"
    "                     name and SUFFIX (.bak unless given)\n"
    "  -                  as the outputfile, standard output (the messages go\n"
    "                     to standard error); as the filename, standard input\n"
    "travolen --table <filename> -<number of frames> shows each FRAMES entry\n"
    "as it would be converted, and writes nothing; it marks the ends that\n"
    "single precision puts a frame late or early.\n"
    "travolen --table -<number of frames> <file>... shows each file's table\n"
    "under its name; --summary shows each file's summary line alone; --json\n"
    "writes JSON Lines, an object per entry and per file. --check exits 1\n"
    "when an entry ends reversed or lies past the old total, a word looks like\n"
    "an entry, or text follows a Ctrl-Z; alone it shows the summaries.\n"
    "Words like FRAMES after a tab or not in upper case are no entries: they\n"
    "are left as they are, and named on standard error.\n"
    "The first Ctrl-Z ends the input. A file with text after it is not\n"
    "converted in place; an outputfile gets the text before it, and a note.\n"
    "travolen --into <directory> -<number of frames> <file>... writes each file\n"
    "converted into the directory; travolen --each -<number of frames> <file>...\n"
    "converts each in place. Names that begin with - go after --. With\n"
    "--verbose, each file converted is named with its totals.";

// The one table of how a run ends. A switch, not an array, so that the
// compiler (with -Werror=switch) refuses an Outcome that has no row.
constexpr OutcomeRow row_of(Outcome outcome) {
  constexpr Console kOut = Console::out;
  constexpr MessageName kNone = MessageName::none;
  switch (outcome) {
    case Outcome::converted:
      return {0, "", kNone, kOut, false};
    case Outcome::help:
      return {0, kHelp, kNone, kOut, false};
    case Outcome::version:
      return {0, "", kNone, kOut, false};  // the banner says it
    case Outcome::usage:
      return {1, kUsage, kNone, kOut, false};
    case Outcome::many_usage:
      return {1, kManyUsage, kNone, kOut, false};
    case Outcome::too_few_frames:
      return {1, "You cannot use numbers less than 2 for frames.", kNone, kOut, false};
    case Outcome::too_many_frames:
      return {1, "You cannot use numbers greater than 32767 for frames.", kNone, kOut, false};
    case Outcome::cannot_open_input:
      return {1, "Cannot open input file ", MessageName::input_upper, kOut, false};
    case Outcome::cannot_open_temp:
      return {1, "Error opening temp file.", kNone, kOut, false};
    case Outcome::not_staging:
      return {1, "Input file is not Imagine Staging Language file.", kNone, kOut, false};
    case Outcome::zero_total:
      // Nothing of the output is flushed and the temporary file stays behind;
      // the next run in the directory removes it.
      return {3, "Floating point error: Divide by 0.\nAbnormal program termination", kNone,
              Console::err, true};
    case Outcome::read_error:
      return {1, "Error reading input file.", kNone, kOut, false};
    case Outcome::write_error:
      return {1, "Error writing temp file.", kNone, kOut, false};
    case Outcome::stream_write_error:
      // A full disk, say; a reader that has gone ends a table quietly.
      return {1, "Error writing standard output.", kNone, Console::err, false};
    case Outcome::output_is_input:
      // Said on standard error, which is not that file.
      return {1, "Standard output is the input file.", kNone, Console::err, false};
    case Outcome::cannot_write_output:
      return {1, "Cannot write output file ", MessageName::output, kOut, false};
    case Outcome::input_changed:
      return {1, "Input file changed while it was read.", kNone, kOut, false};
    case Outcome::out_of_memory:
      return {1, "Not enough memory.", kNone, kOut, false};
    case Outcome::dash_name:
      return {1,
              "A file name that begins with - goes after --, as in: travolen --each -24 -- -a.stg",
              kNone, kOut, false};
    case Outcome::overtaken:
      // Whoever may write the directory moved another file there meanwhile.
      return {1, "Another file took the place of output file ", MessageName::output, kOut, false};
    case Outcome::directory_busy:
      return {1, "", kNone, kOut, false};  // never ends a run: the file is converted again later
    case Outcome::not_synced:
      // The output holds the converted file, but its move may not last a crash.
      return {2, "Cannot sync the directory of output file ", MessageName::output, kOut, false};
    case Outcome::input_not_regular:
      return {1, "Input file is not a regular file.", kNone, kOut, false};
    case Outcome::text_after_ctrl_z:
      // A single run names the Ctrl-Z's line (see ctrl_z_refusal).
      return {1, "Text follows the Ctrl-Z; the file was not converted.", kNone, kOut, false};
    case Outcome::cannot_make_backup:
      return {1, "Cannot make backup file ", MessageName::backup, kOut, false};
  }
  return {1, "", kNone, kOut, false};  // not reached: every Outcome has its case
}

// How a run ends for what the command line or the conversion found.
constexpr Outcome outcome_of(ArgumentsStatus status) {
  switch (status) {
    case ArgumentsStatus::ok:
      return Outcome::converted;
    case ArgumentsStatus::usage:
      return Outcome::usage;
    case ArgumentsStatus::many_usage:
      return Outcome::many_usage;
    case ArgumentsStatus::too_few_frames:
      return Outcome::too_few_frames;
    case ArgumentsStatus::too_many_frames:
      return Outcome::too_many_frames;
    case ArgumentsStatus::help:
      return Outcome::help;
    case ArgumentsStatus::version:
      return Outcome::version;
    case ArgumentsStatus::dash_name:
      return Outcome::dash_name;
  }
  return Outcome::usage;  // not reached: every status has its case
}

constexpr Outcome outcome_of(ConvertStatus status) {
  switch (status) {
    case ConvertStatus::ok:
      return Outcome::converted;
    case ConvertStatus::not_staging:
      return Outcome::not_staging;
    case ConvertStatus::zero_total:
      return Outcome::zero_total;
    case ConvertStatus::too_few_frames:
      return Outcome::too_few_frames;
    case ConvertStatus::too_many_frames:
      return Outcome::too_many_frames;
    case ConvertStatus::read_error:
      return Outcome::read_error;
    case ConvertStatus::write_error:
      return Outcome::write_error;
    case ConvertStatus::out_of_memory:
      return Outcome::out_of_memory;
  }
  return Outcome::write_error;  // not reached: every status has its case
}

}  // namespace travolen

#endif
