// The few file-system calls of the run, kept in one place: open the input,
// create the temporary file, and put it in place of the output.
#ifndef TRAVOLEN_PLATFORM_H
#define TRAVOLEN_PLATFORM_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "staging/staging_text.h"

namespace travolen {

// The temporary file, in the current directory.
inline constexpr char kTempName[] = "tv.$$$";

struct InputFile {
  std::intptr_t handle = -1;
};

struct TempFile {
  std::intptr_t handle = -1;
  std::intptr_t lock = -1;            // held until the process ends, so runs take turns
  std::uint32_t kept_attributes = 0;  // what the replaced file had, where the system
                                      // sets it apart from the content
};

enum class ReplaceStatus { ok, write_error, cannot_write };

// The arguments after the program name, as the run reads them: as given on
// POSIX systems, in UTF-8 from the wide command line on Windows. Also sets
// the console streams to pass bytes as they are.
std::vector<std::string> command_arguments(int argc, char **argv);

// Opens the input for reading. False when it cannot be opened.
bool open_input(std::string_view in_name, InputFile &input);

// Reads the input in chunks; a read error (a directory, say) reads as -1.
Source input_source(InputFile &input);

void close_input(InputFile &input);

// Waits for the temporary file's turn in this directory, removes a stale
// one and creates it anew, exclusively. False when it cannot be created, or
// when the input or the output is the temporary file itself.
bool create_temp(const InputFile &input, std::string_view in_name, std::string_view out_name,
                 TempFile &temp);

Sink temp_sink(TempFile &temp);

// Gives the temporary file the permission bits (or attributes) of the file
// it will replace, syncs it to disk and closes it. False on any failure.
bool finish_temp(TempFile &temp, const InputFile &input, std::string_view out_name, bool in_place);

// Closes and deletes the temporary file.
void discard_temp(TempFile &temp);

// Puts the finished temporary file in place of `out_name` in one step (by a
// copy beside the output when it lies on another file system). On failure
// the output is as it was and no temporary file is left.
ReplaceStatus replace_output(TempFile &temp, std::string_view out_name);

}  // namespace travolen

#endif
