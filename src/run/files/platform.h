// SPDX-License-Identifier: MIT
// The file-system and console calls the run needs, one small primitive
// each: the one header both systems share. Each system implements them in
// files of its own, one concern a file (posix_*.cpp, windows_*.cpp). The
// order in which they are used, and so what the user's files go through,
// is written once, in replace.cpp.
#ifndef TRAVOLEN_PLATFORM_H
#define TRAVOLEN_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "staging/text_basics.h"

namespace travolen {

// The temporary file, where the output is in the current directory; in
// another directory it is written beside the output, as kTempName, a dot
// and a suffix of its own.
inline constexpr char kTempName[] = "tv.$$$";

// What ends a directory's name in a path: "\\" is an ordinary character of
// a file name on POSIX systems, and a separator only on Windows.
#if defined(_WIN32)
inline constexpr std::string_view kPathSeparators = "/\\";
#else
inline constexpr std::string_view kPathSeparators = "/";
#endif

// The last name of a path: what follows its last separator. Only the
// system's separators count: on POSIX systems "a\b" is one name.
inline std::string_view base_of(std::string_view path) {
  const std::size_t end = path.find_last_of(kPathSeparators);
  return end == std::string_view::npos ? path : path.substr(end + 1);
}

// The directory of a path as it is written: "." for a bare name, the root
// for a name just under it.
inline std::string_view directory_of(std::string_view path) {
  const std::size_t end = path.find_last_of(kPathSeparators);
  if (end == std::string_view::npos) return ".";
  return path.substr(0, end == 0 ? 1 : end);
}

// An open file: a descriptor or a Win32 handle.
using Handle = std::intptr_t;
inline constexpr Handle kNoHandle = -1;

// The arguments after the program name, as the run reads them: as given on
// POSIX systems, in UTF-8 from the wide command line on Windows. Also sets
// the console up so that it passes bytes as they are and a closed console
// cannot end the run.
std::vector<std::string> start_run(int argc, char **argv);

// A file's identity on its system, so that a name can be checked to still
// name the file the run holds.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  bool known = false;
};

// True when both are known and the same file.
inline bool same_file(const FileId &a, const FileId &b) {
  return a.known && b.known && a.device == b.device && a.index == b.index;
}

// Where the output is replaced: its directory, held open for the whole run,
// and the names the run uses in it. Every look at the output, the creation
// of the temporary file and the move are relative to that directory, so a
// name is never looked up afresh from another one.
struct OutputPlace {
  Handle directory = kNoHandle;  // the open directory, where the system has such handles
  Handle lock = kNoHandle;       // the lock, where it is a handle of its own
  std::string directory_path;    // as the output's name gives it: "." for a bare name
  std::string name;              // the output's name in the directory, links followed
  FileId read_id;                // in place: the input read, which the name must still name
  FileId kept_id;                // the output whose metadata is kept; unknown: there was none
  Handle kept_file = kNoHandle;  // that output, held until the move, where the system needs it
  bool is_current = false;       // it is the current directory, where kTempName is used
  std::string temp_name;         // the temporary file's name in it, once created
  FileId temp_id;                // and the file that name was given to
  bool unique_temp = false;      // a name of its own even in the current directory
  bool borrowed = false;         // the directory, its lock and its sync are another place's
  int created_slot = -1;         // where a signal's handler finds the temporary file
};

// bad_link: the name is a link that cannot be followed: to nothing, in a
// loop, or one the system's rule for links in shared directories forbids.
enum class PlaceStatus { ready, no_directory, cannot_open, bad_link };

// Opens the directory of `out_path` and follows links at its name (see
// follow_links): no_directory when there is no such directory,
// cannot_open when it cannot be opened for reading (and so cannot be
// locked). Tells whether it is the current directory either way.
PlaceStatus open_output_place(std::string_view out_path, OutputPlace &place);

// Where `place.name` is a link, follows it, and the links it leads to, to
// the file at their end: the place then holds that file's directory, open
// (of its own, no longer borrowed, where it is another directory), and
// its name there. Only the last name of each link is looked at here: the
// directories on the way are the system's to follow, once, as it opens
// them.
PlaceStatus follow_links(OutputPlace &place);

// Takes the output directory's lock: runs that replace files in one
// directory take turns there, and share the temporary file's name. Held
// until the place is released. Only a holder that may write the directory
// makes a run wait: a lock held by others alone is `unlocked`, and the run
// goes on without it. With `wait`, a wait of more than a second is said
// once on standard error, naming the directory; without, a lock held
// elsewhere is `busy`.
enum class LockStatus { taken, unlocked, busy, failed };
LockStatus take_directory_lock(OutputPlace &place, bool wait = true);

// Lets the output's directory go, and its lock with it: for a run of many
// files, after each directory.
void release_output_place(OutputPlace &place);

// True, where the temporary file is kTempName, when the run's input or
// output is that file: when `in_path` or `out_path` names it (whether or
// not it exists), or `input` is that file under another name. The
// temporary file itself is looked at once.
bool is_temp_file(const OutputPlace &place, std::string_view in_path, std::string_view out_path,
                  Handle input);

// What stands at the output, following links: nothing (or a dangling
// link), a regular file, or something else (a directory, a device, a pipe,
// or a look that failed).
enum class PathKind { missing, regular, other };
PathKind output_kind(const OutputPlace &place);

// What `path` names (following links), and which file it is: for a run of
// many files to tell a file named twice, or one that is no regular file.
PathKind kind_of_path(std::string_view path, FileId &id);

// True when `path` is a directory a file can be made in.
bool is_writable_directory(std::string_view path);

// Why the last call on this thread that failed did, as the system's code:
// 0 where none failed since clear_system_error.
void clear_system_error();
int last_system_error();
// The system's words for a code, as "Permission denied"; empty for 0.
std::string system_reason(int code);
// True for a code that says there is no such file or directory.
bool says_missing(int code);

// Opens the input by its own name, for reading.
bool open_input(std::string_view path, Handle &file);

// True when the write that just failed on this thread failed because
// nothing reads the pipe any more.
bool write_lost_its_reader();

// True when standard output is the regular file `path` names.
bool standard_output_is(std::string_view path);

// A handle of the run's own on standard input or standard output, where
// that is open: closing it leaves the stream as it was.
enum class StandardStream { input, output };
bool open_standard_stream(StandardStream stream, Handle &file);

// Opens the file the place names, for the in-place form: through the
// directory the output is replaced in, never through a link, and notes it
// as the file the name must still name at the move. False when it cannot
// be opened or is no regular file.
bool open_input_in_place(OutputPlace &place, Handle &file);

// True when the output's name still names the input read in place
// (`place.read_id`).
bool names_input(const OutputPlace &place);

// True when the output's name names the file `file` holds: an input given
// by another name (or as standard input) that is the output itself.
bool names_file(const OutputPlace &place, Handle file);

// What tells that a regular file was changed: its size and change times.
struct FileStamp {
  bool known = false;  // the file could be looked at
  bool regular = false;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // nanoseconds
  std::int64_t changed = 0;
  bool operator==(const FileStamp &) const = default;
};
FileStamp stamp_of(Handle file);

// Watches the input for writes from before its first read to after its
// last, where its stamp `before` cannot tell them: the file changed so
// lately that a write now could leave its change time as it is, within
// one grain of the file system's clock. A watch that does not depend on
// that grain, where the system has one (`known` false otherwise, where
// none is needed, and where it cannot be had).
struct WriteWatch {
  Handle watch = kNoHandle;
  std::uint64_t overflows = 0;  // events the watches had lost when it began
  bool known = false;
};
WriteWatch watch_for_writes(Handle file, const FileStamp &before);

// What the watch has seen so far: no write (or no watch), a write (or so
// many that it lost count), or nothing it could tell. It goes on watching.
enum class WatchResult { none, written, unknown };
WatchResult writes_seen(const WriteWatch &watch);

// Ends the watch.
void end_watch(WriteWatch &watch);

// Creates the temporary file anew in the output's directory, readable by
// its owner only: kTempName in the current directory where there is none
// or it is the user's own (a stale one, or a link, goes first), else a new
// name of its own. It is never
// reached through a link, and is removed if a signal ends the run.
bool create_temp(OutputPlace &place, Handle &file);

// Leaves an empty kTempName in the current directory, unless a file of
// that name is there already.
void leave_temp_in_current_directory();

// Removes the temporary file, if its name still names the file the run
// created; false when it is there and cannot be removed, or when it cannot
// be told whether it is.
bool remove_temp(OutputPlace &place);

// The temporary file no longer needs removing if a signal ends the run:
// it is gone, in place, or kept on purpose.
void forget_temp(OutputPlace &place);

// A second handle to `file` that keeps the file itself from going once
// `file` is closed, where the system would otherwise give its identity to
// the next new file: while a name is checked against that identity, no
// other file can pass for it. kNoHandle where the system needs none.
Handle hold_file(Handle file);

// Closes a handle of hold_file, if it is one.
void let_go(Handle hold);

// Reads up to `size` bytes: how many, 0 at the end, -1 on an error.
long read_some(Handle file, char *buffer, std::size_t size);
bool write_all(Handle file, const char *data, std::size_t size);

#if defined(TRAVOLEN_CONVERTS_IN_PARTS)
// Reads up to `size` bytes from `offset`, as read_some does, and writes
// `size` bytes at `offset`, as write_all does; safe to call from several
// threads at once.
long read_at(Handle file, char *buffer, std::size_t size, std::uint64_t offset);
bool write_all_at(Handle file, const char *data, std::size_t size, std::uint64_t offset);

// Lets the cached pages of the regular file at the output go, unless it is
// the file `except` (or is not there, or cannot be read). Its content is
// not touched. Ending signals do not reach the thread that calls it.
void drop_cached_pages(const OutputPlace &place, Handle except);

// How many processors this process may run on: those of its affinity
// mask, no more than a CPU quota of its control group allows.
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

// True when standard output is a pipe (or socket) whose reader has gone,
// found without writing to it: a table that writes nothing for a while
// learns so between reads. False where it cannot be told cheaply.
bool standard_output_gone();

// Puts the temporary file in place of the output in one step, if its name
// still names the file the run created and the output's name still names
// the file the run read or looked at (`refused` when either does not, or
// the move fails); and then looks again: `overtaken` when the output's
// name no longer names the temporary file, as another writer of the
// directory may have made it.
enum class MoveStatus { moved, refused, overtaken };
MoveStatus move_temp_over_output(OutputPlace &place);

// Makes a finished move last across a crash; false if that may not hold.
// It covers a backup made beside the output too.
bool sync_output_directory(const OutputPlace &place);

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

// Reads what the output should keep: what the regular file at the output
// has (in the in-place form, the input, which it must still be), without
// following a link, and notes it in `place.kept_id`. An output that is
// missing is a new file, which gets what a new file in its directory
// gets. False when the output cannot be looked at, or is no longer the
// input.
bool read_kept(OutputPlace &place, KeptMetadata &kept);

// Gives a file that will be moved in place what the output keeps, where
// the system lets a file carry it through a move. False on a failure that
// would lose what the user had.
bool keep_before_move(Handle file, const KeptMetadata &kept);

// Gives the output, once moved, what could not go with the move.
void keep_after_move(const OutputPlace &place, const KeptMetadata &kept);

// The identity of an open file; unknown when it cannot be looked at.
FileId identity_of(Handle file);

// Keeps the old output (`place.kept_id`, which the run holds) under
// `backup_name` in its directory, right before the move: a second link to
// it or, where the file system has none, a copy (given what the output
// keeps, `kept`, and synced). It is made at a name of its own first, then
// moved over the backup's name in one step, so an earlier backup is never
// gone before the new one is there; and the name is looked at afterwards.
// False, with nothing of the run's left at a new name, when it cannot be
// made, when the name is a directory, a device or anything a move cannot
// replace, or when it names the temporary file or the file `input` (which
// it would lose). A name that already names the old output keeps it.
bool keep_backup(const OutputPlace &place, const std::string &backup_name, const FileId &input,
                 const KeptMetadata &kept);

}  // namespace travolen

#endif
