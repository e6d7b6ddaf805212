// The file-system and console calls the run needs, one small primitive
// each, with one implementation per system (platform_posix.cpp,
// platform_windows.cpp). The order in which they are used, and so what
// the user's files go through, is written once, in replace.cpp.
#ifndef TRAVOLEN_PLATFORM_H
#define TRAVOLEN_PLATFORM_H

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "staging/text_basics.h"

namespace travolen {

// The temporary file, in the current directory.
inline constexpr char kTempName[] = "tv.$$$";

// An open file: a descriptor or a Win32 handle.
using Handle = std::intptr_t;
inline constexpr Handle kNoHandle = -1;

// The arguments after the program name, as the run reads them: as given on
// POSIX systems, in UTF-8 from the wide command line on Windows. Also sets
// the console up so that it passes bytes as they are and a closed console
// cannot end the run.
std::vector<std::string> start_run(int argc, char **argv);

// Waits for this directory's turn: runs in one directory share the
// temporary file's name. The turn is held until the process ends. False
// when the turn cannot be taken.
bool take_turn();

// True when `path` names the temporary file (whether or not it exists), or
// a file that is the temporary file under another name.
bool is_temp_file(std::string_view path);
bool is_temp_file(Handle file);

// What stands at a path, following links: nothing (or a dangling link), a
// regular file, or something else (a directory, a device, a pipe).
enum class PathKind { missing, regular, other };
PathKind kind_of(std::string_view path);

bool open_input(std::string_view path, Handle &file);

// Creates the temporary file anew, readable by its owner only: a stale one
// (or a link) of that name goes first, and the new one is never reached
// through a link. It is removed if a signal ends the run.
bool create_temp(Handle &file);

// Creates a new file of a name of its own in the directory of `path`,
// readable by its owner only, removed if a signal ends the run.
bool create_beside(std::string_view path, Handle &file, std::string &name);

// The file named `name` no longer needs removing if a signal ends the run:
// it is gone or in place.
void forget_created(const std::string &name);

bool open_for_reading(const std::string &name, Handle &file);

// Reads up to `size` bytes: how many, 0 at the end, -1 on an error.
long read_some(Handle file, char *buffer, std::size_t size);
bool write_all(Handle file, const char *data, std::size_t size);

#if defined(TRAVOLEN_CONVERTS_IN_PARTS)
// Reads up to `size` bytes from `offset`, as read_some does, and writes
// `size` bytes at `offset`, as write_all does; safe to call from several
// threads at once.
long read_at(Handle file, char *buffer, std::size_t size, std::uint64_t offset);
bool write_all_at(Handle file, const char *data, std::size_t size, std::uint64_t offset);

// The size of an open regular file; 0 for anything else.
std::uint64_t regular_file_size(Handle file);

// Lets the cached pages of the regular file at `path` go, unless it is the
// file `except` (or is not there, or cannot be read). Its content is not
// touched. Ending signals do not reach the thread that calls it.
void drop_cached_pages(const std::string &path, Handle except);

// How many processors this process may run on.
unsigned processors_available();
#endif

// Starts writing [offset, offset + size) of the file to the disk, without
// waiting, so that the sync at the end has little left to do.
void start_writeback(Handle file, std::uint64_t offset, std::size_t size);

// Lets the ending signals (SIGINT, SIGTERM, SIGHUP) reach the run's main
// thread only, where their handler is.
void keep_ending_signals_off_this_thread();

// Waits until the file's data is on the disk.
bool sync_file(Handle file);
bool close_file(Handle file);
void remove_file(const std::string &name);

enum class MoveResult { moved, other_device, failed };
// Puts `from` in place of `to` in one step.
MoveResult move_over(const std::string &from, const std::string &to);

// Makes a finished move last across a crash.
void sync_directory_of(const std::string &path);

// What a replaced file had that goes with the file rather than its content.
struct KeptMetadata {
  bool replaces = false;    // false: a new output, which gets what a new file gets
  std::uint32_t mode = 0;   // permission, set-id and sticky bits
  std::int64_t owner = -1;  // -1: not known
  std::int64_t group = -1;
  std::uint32_t attributes = 0;  // file attributes, where the system has them
  std::vector<std::pair<std::string, std::string>>
      extended;  // extended attributes, ACLs among them
};

// Reads what the output should keep: the input's own in the in-place form,
// else that of the output being replaced, if there is one.
bool read_kept(Handle input, std::string_view out_name, bool in_place, KeptMetadata &kept);

// Gives a file that will be moved in place what the output keeps, where
// the system lets a file carry it through a move. False on a failure that
// would lose what the user had.
bool keep_before_move(Handle file, const KeptMetadata &kept);

// Gives the output, once moved, what could not go with the move.
void keep_after_move(const std::string &out, const KeptMetadata &kept);

}  // namespace travolen

#endif
