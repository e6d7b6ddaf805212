// SPDX-License-Identifier: MIT
// The temporary file of a run and its replacement of the output: written
// once, over the primitives of platform.h.
#ifndef TRAVOLEN_REPLACE_H
#define TRAVOLEN_REPLACE_H

#include <string>

#include "background_write.h"
#include "platform.h"
#include "run/command_line.h"
#include "run/convert.h"
#include "run/outcome.h"

namespace travolen {

// The temporary file, owned by the run: when the run ends it is removed,
// unless it was put in place or is kept on purpose.
struct TempFile {
  OutputPlace &place;  // where it is, and its name there
  Handle file = kNoHandle;
  bool exists = false;
  bool removal_failed = false;  // it was to be removed, and could not be
  std::uint64_t written = 0;    // bytes written so far, where there is no writer thread
  BackgroundWriter writer;      // null: writes are made at once (a small file, or no threads)
  unsigned processors = 0;      // those its writes may use (1 beside other files), once known

  explicit TempFile(OutputPlace &where) : place(where) {}
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;
  ~TempFile();
};

// How a run ends that cannot have its temporary file: in the current
// directory that is the temporary file's failure; in another, where it is
// written beside the output, the output's.
inline Outcome temp_failure(const OutputPlace &place) {
  return place.is_current ? Outcome::cannot_open_temp : Outcome::cannot_write_output;
}

// Creates the temporary file, unless the input or the output is the
// temporary file itself.
Outcome open_temp(TempFile &temp, Handle input, const Arguments &args);

// Converts the input into the temporary file: a large regular file in
// parts, by several threads at once where there are processors for them,
// anything else as a stream; what it found beside the text (the entries,
// a Ctrl-Z with text after it, words like entries) goes into `findings`.
// `input_size` is the input's size as a regular file, 0 for anything else.
ConvertStatus convert_into_temp(TempFile &temp, Handle input, std::uint64_t input_size,
                                const Arguments &args, ConvertFindings &findings,
                                bool in_parts = true);

// Leaves the temporary file behind: as it is, where it is kTempName in the
// current directory; where it has a name of its own, it goes, and an empty
// kTempName is left in the current directory instead, unless one is there.
void keep_temp(TempFile &temp);

// Closes and removes the temporary file if it is still there; false when
// it could not be removed.
bool discard_temp(TempFile &temp);

// What the run knows of the input it read, for a last look at it right
// before the move.
struct InputLook {
  FileStamp before;                   // as it stood before the first read
  const WriteWatch *watch = nullptr;  // the watch on it, if it has one
  bool in_place = false;              // it is the output: a write since would be lost
};

// Gives the finished temporary file what the output keeps, syncs it and,
// unless an input converted in place was written since it was read, puts
// it in place of the output in one step, closing the input on the way.
// With a `backup_suffix`, the old output is first kept under its name and
// that suffix (none is made where there was no output), and a backup that
// cannot be kept fails the run. Until that step the output is as it was;
// afterwards no temporary file is left.
Outcome replace_output(TempFile &temp, Handle &input, const InputLook &look,
                       std::string_view backup_suffix = {});

}  // namespace travolen

#endif
