// SPDX-License-Identifier: MIT
#include "many_files.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <utility>
#include <vector>
#if defined(TRAVOLEN_CONVERTS_IN_PARTS)
#include <thread>
#endif

#include "convert_files.h"
#include "messages.h"
#include "run/files/platform.h"
#include "run/files/replace.h"
#include "table.h"

namespace travolen {

namespace {

// Prints a line of the run's results, on standard output: the count, and
// with --verbose each file converted. The names in it are the user's or
// a directory's: shown so that none makes a line of its own.
void say(std::string_view line) {
  print(Console::out, shown(line) + "\n");
}

// Prints a failure or a note, on standard error, as say does.
void tell(std::string_view line) {
  print(Console::err, shown(line) + "\n");
}

// Where each file is written: into the directory under its own name, or
// over itself.
std::string output_of(std::string_view into, std::string_view file) {
  if (into.empty()) return std::string(file);
  std::string out(into);
  if (kPathSeparators.find(out.back()) == std::string_view::npos) out += '/';
  out += base_of(file);
  return out;
}

// Gives each of `candidates` (indices in the order of the names) whose key
// an earlier one has that earliest one, in `first_of`. Sorted stably, the
// first of equal keys is the earliest, so each name is compared with its
// neighbours only.
template <typename Less>
void mark_repeats(std::vector<std::size_t> candidates, Less less,
                  std::vector<std::size_t> &first_of) {
  std::stable_sort(candidates.begin(), candidates.end(), less);
  std::size_t first = 0;
  for (std::size_t k = 1; k < candidates.size(); ++k) {
    if (less(candidates[k - 1], candidates[k])) {
      first = k;
    } else {
      first_of[candidates[k]] = candidates[first];
    }
  }
}

// The order files are sorted in to find one named twice.
bool id_before(const FileId &a, const FileId &b) {
  return a.device != b.device ? a.device < b.device : a.index < b.index;
}

// Says why the output directory cannot be written into, if it cannot.
bool directory_is_sound(std::string_view into) {
  clear_system_error();
  if (is_writable_directory(into)) return true;
  const int code = last_system_error();
  const std::string directory(into);
  if (says_missing(code)) {
    tell("Output directory " + directory + " does not exist.");
  } else {
    const std::string reason = code != 0 ? system_reason(code) : "not a directory";
    tell("Cannot write into output directory " + directory + ": " + reason + ".");
  }
  return false;
}

// With --backup, says of each output whose backup (its name and the
// suffix) is another file of the run, an input or an output: the old
// output would take its place, and a file converted or to be read would be
// lost. True when there is none.
bool backups_are_sound(const Arguments &args, const std::vector<std::string> &outputs,
                       const std::vector<FileId> &ids) {
  if (!args.backup) return true;
  std::vector<std::string_view> names(outputs.begin(), outputs.end());
  names.insert(names.end(), args.files.begin(), args.files.end());
  std::sort(names.begin(), names.end());
  std::vector<FileId> inputs;
  for (const FileId &id : ids) {
    if (id.known) inputs.push_back(id);
  }
  std::sort(inputs.begin(), inputs.end(), id_before);
  bool sound = true;
  for (const std::string &output : outputs) {
    const std::string backup = output + std::string(args.backup_suffix);
    FileId id;
    kind_of_path(backup, id);
    const bool named = std::binary_search(names.begin(), names.end(), std::string_view(backup));
    const bool read = id.known && std::binary_search(inputs.begin(), inputs.end(), id, id_before);
    if (named || read) {
      std::string line = "The backup of ";
      line.append(output).append(" would be ").append(backup).append(", a file of this run.");
      tell(line);
      sound = false;
    }
  }
  return sound;
}

// Says every reason to refuse the names as given, and the outputs they
// are written to, and marks each name that is no regular file, which
// fails alone; true when there is no reason.
bool names_are_sound(const Arguments &args, const std::vector<std::string> &outputs,
                     std::vector<bool> &not_regular) {
  bool sound = args.into.empty() || directory_is_sound(args.into);
  const std::size_t count = args.files.size();
  std::vector<FileId> ids(count);
  not_regular.assign(count, false);
  std::vector<std::size_t> known;  // the files there are, which may be named twice
  std::vector<std::size_t> all(count);
  for (std::size_t i = 0; i < count; ++i) {
    not_regular[i] = kind_of_path(args.files[i], ids[i]) == PathKind::other;
    if (ids[i].known) known.push_back(i);
    all[i] = i;
  }
  // Two files that would land on one output: each later one is named with
  // the first.
  std::vector<std::size_t> first(count, count);
  mark_repeats(
      std::move(all), [&](std::size_t a, std::size_t b) { return outputs[a] < outputs[b]; }, first);
  // In place, one file under two names would be converted twice over.
  std::vector<std::size_t> same(count, count);
  if (args.into.empty()) {
    mark_repeats(
        std::move(known), [&](std::size_t a, std::size_t b) { return id_before(ids[a], ids[b]); },
        same);
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::string file(args.files[i]);
    if (first[i] != count) {
      tell(std::string(args.files[first[i]]) + " and " + file + " would both be written to " +
           outputs[i] + ".");
    } else if (same[i] != count) {
      tell(std::string(args.files[same[i]]) + " and " + file +
           " are one file, which would be converted twice.");
    }
    sound = sound && first[i] == count && same[i] == count;
  }
  return backups_are_sound(args, outputs, ids) && sound;
}

// The files of the run by their output's directory, as the names write
// it: each group's files in the order of the names, the groups in the
// order of their first files.
struct Groups {
  std::vector<std::size_t> files;                           // a group's files side by side
  std::vector<std::pair<std::size_t, std::size_t>> ranges;  // [begin, end) of each in `files`
};

// Groups the files to convert by sorting them on their output's
// directory, stably, then puts the groups in the order of their first
// files.
Groups group_by_directory(const std::vector<std::string> &outputs,
                          const std::vector<bool> &not_regular) {
  Groups groups;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (!not_regular[i]) groups.files.push_back(i);
  }
  std::stable_sort(groups.files.begin(), groups.files.end(), [&](std::size_t a, std::size_t b) {
    return directory_of(outputs[a]) < directory_of(outputs[b]);
  });
  for (std::size_t k = 0; k < groups.files.size();) {
    const std::string_view directory = directory_of(outputs[groups.files[k]]);
    std::size_t end = k + 1;
    while (end < groups.files.size() && directory_of(outputs[groups.files[end]]) == directory) {
      ++end;
    }
    groups.ranges.emplace_back(k, end);
    k = end;
  }
  std::sort(groups.ranges.begin(), groups.ranges.end(), [&](const auto &a, const auto &b) {
    return groups.files[a.first] < groups.files[b.first];
  });
  return groups;
}

// How one file's run ended, said once all have.
struct FileResult {
  Outcome outcome = Outcome::converted;
  bool lent = false;      // replaced in its group's directory, which the group syncs
  ConvertFindings found;  // what its conversion found, said once it is in place
  std::string temp_left;
  int input_error = 0;  // why its input could not be opened, where the system said
};

// What one file's run needs of the command line: its two names and the
// count, never the list of every file, which a copy per file would repeat.
Arguments file_arguments(std::string_view file, std::string_view out, const Arguments &many) {
  Arguments one;
  one.in_name = path_of_many(file);
  // Naming the same file twice is the in-place form, as on the command line.
  one.out_name = path_of_many(out);
  one.frames = many.frames;
  one.backup = many.backup;
  one.backup_suffix = many.backup_suffix;
  return one;
}

// What every file's run of many differs in from a single run.
void set_many_run(FileRun &run) {
  // Files convert side by side, so each has a temporary name of its own,
  // and a stream each, written at once: no threads within threads.
  run.place.unique_temp = true;
  run.keep_temp = false;  // a file that fails is left as it was
  run.own_threads = false;
}

// Lends the group's open, locked directory to a file's run. The names go
// first: should a copy fail, the place holds none of the lender's handles,
// which its release would otherwise close.
void lend_place(const OutputPlace &lender, std::string_view out, OutputPlace &place) {
  place.directory_path = lender.directory_path;
  place.name = std::string(base_of(out));
  place.is_current = lender.is_current;
  place.borrowed = true;
  place.directory = lender.directory;
  place.lock = lender.lock;
}

// Ends a file's run: its input closed, a directory of its own (where its
// name was a link into another) let go, and what it left to say kept.
void finish_file(FileRun &run, Handle input, FileResult &result) {
  if (input != kNoHandle) close_file(input);
  result.lent = run.place.borrowed;
  if (!run.place.borrowed) release_output_place(run.place);
  result.temp_left = std::move(run.temp_left);
  result.found = run.found;
  result.input_error = run.input_error;
}

// Converts a file: in its group's directory, open and locked already,
// where `lender` is that; else as a run of its own, its directory opened,
// locked (with a wait), synced and let go, for a file whose directory was
// busy while its group was converted. Out of memory, the file fails
// alone: its temporary file goes as its guard unwinds, and the file is as
// it was.
FileResult convert_file(std::string_view file, std::string_view out, const Arguments &many,
                        const OutputPlace *lender) {
  FileResult result;
  FileRun run;
  Handle input = kNoHandle;
  try {
    const Arguments one = file_arguments(file, out, many);
    set_many_run(run);
    if (lender != nullptr) lend_place(*lender, out, run.place);
    result.outcome =
        lender != nullptr ? convert_in_place(one, input, run) : convert_files(one, input, run);
  } catch (const std::bad_alloc &) {
    result.outcome = Outcome::out_of_memory;
  }
  finish_file(run, input, result);
  return result;
}

// Opens a group's directory and waits for its lock. It is opened through
// its own entry ".", not through a file's name: a name may be a link,
// which open_output_place follows, to a directory of the link's.
Outcome take_group_place(std::string_view directory, OutputPlace &place) {
  std::string entry(directory);
  if (kPathSeparators.find(entry.back()) == std::string_view::npos) entry += '/';
  entry += '.';
  switch (open_output_place(entry, place)) {
    case PlaceStatus::ready:
      break;
    case PlaceStatus::no_directory:
      return Outcome::cannot_write_output;
    case PlaceStatus::cannot_open:
    case PlaceStatus::bad_link:
      return temp_failure(place);  // nor can it be locked
  }
  // A lock held by others alone, who may not write the directory, is no
  // reason to wait: the run goes on without it, as a single run does.
  const LockStatus lock = take_directory_lock(place);
  return lock == LockStatus::taken || lock == LockStatus::unlocked ? Outcome::converted
                                                                   : temp_failure(place);
}

// The run's names, outputs and results, which every group's files share.
struct ManyRun {
  const Arguments &args;
  const std::vector<std::string> &outputs;
  std::vector<FileResult> &results;
};

#if defined(TRAVOLEN_CONVERTS_IN_PARTS)
// Memory held while the helpers start, and let go once they have: where
// memory is short fewer start, and their stacks leave room for one file's
// run (its buffers of at most 64 KiB and 512 KiB, and the system's share).
constexpr std::size_t kRoomForOne = std::size_t{2} * 1024 * 1024;

// Starts up to `wanted` threads that run `work`, fewer where memory or
// threads are short.
template <typename Work>
void start_helpers(std::vector<std::thread> &threads, std::size_t wanted, const Work &work) {
  // Never touched, so it costs only its address space.
  void *const room = wanted == 0 ? nullptr : ::operator new(kRoomForOne, std::nothrow);
  if (room == nullptr) return;
  for (std::size_t i = 0; i < wanted; ++i) {
    try {
      threads.emplace_back([&work] {
        keep_ending_signals_off_this_thread();
        work();
      });
    } catch (const std::exception &) {
      break;  // no memory or thread for more: fewer at once
    }
  }
  ::operator delete(room);
}
#endif

// Converts a group's files side by side in its directory, by `workers`
// threads at most, this one among them. Those that ran out of memory are
// converted again one at a time once the others have joined, with the
// memory the others held.
void convert_group(ManyRun &many, const std::size_t *files, std::size_t count,
                   const OutputPlace &place, unsigned workers) {
  const auto convert = [&](std::size_t i) {
    return convert_file(many.args.files[i], many.outputs[i], many.args, &place);
  };
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t k = next.fetch_add(1); k < count; k = next.fetch_add(1)) {
      many.results[files[k]] = convert(files[k]);
    }
  };
#if defined(TRAVOLEN_CONVERTS_IN_PARTS)
  std::vector<std::thread> threads;
  start_helpers(threads, std::min<std::size_t>(workers, count) - 1, work);
#else
  (void)workers;
#endif
  work();
#if defined(TRAVOLEN_CONVERTS_IN_PARTS)
  for (std::thread &thread : threads) thread.join();
#endif
  for (std::size_t k = 0; k < count; ++k) {
    FileResult &result = many.results[files[k]];
    if (result.outcome != Outcome::out_of_memory) continue;
    FileResult again = convert(files[k]);
    // A temporary file the first try could not remove is still named.
    if (again.temp_left.empty()) again.temp_left = std::move(result.temp_left);
    result = std::move(again);
  }
}

// Syncs a group's directory once, where any of its files moved into it:
// a file is converted only once its move is on the disk too.
void sync_group(ManyRun &many, const std::size_t *files, std::size_t count,
                const OutputPlace &place) {
  const auto moved = [&](std::size_t i) {
    return many.results[i].lent && many.results[i].outcome == Outcome::converted;
  };
  bool any = false;
  for (std::size_t k = 0; k < count; ++k) any = any || moved(files[k]);
  if (!any || sync_output_directory(place)) return;
  for (std::size_t k = 0; k < count; ++k) {
    if (moved(files[k])) many.results[files[k]].outcome = Outcome::not_synced;
  }
}

// The most files converted at once.
constexpr unsigned kMostAtOnce = 8;

// Converts the groups one after the other, each directory open and locked
// only while its own files are converted: a run holds one directory's
// lock at a time, so two runs never wait on each other, and the run's
// descriptors do not grow with its directories.
void convert_groups(ManyRun &many, const Groups &groups) {
#if defined(TRAVOLEN_CONVERTS_IN_PARTS)
  const unsigned workers = std::max(1u, std::min(processors_available(), kMostAtOnce));
#else
  const unsigned workers = 1;
#endif
  for (const auto &[begin, end] : groups.ranges) {
    const std::size_t *files = groups.files.data() + begin;
    const std::size_t count = end - begin;
    OutputPlace place;
    Outcome failure = Outcome::converted;
    try {
      failure = take_group_place(directory_of(many.outputs[files[0]]), place);
    } catch (const std::bad_alloc &) {
      failure = Outcome::out_of_memory;
    }
    if (failure == Outcome::converted) {
      convert_group(many, files, count, place, workers);
      sync_group(many, files, count, place);
    } else {
      for (std::size_t k = 0; k < count; ++k) many.results[files[k]].outcome = failure;
    }
    release_output_place(place);
  }
  // A file whose name leads into a directory another run held meanwhile
  // is converted as a run of its own, now that this one holds no lock.
  for (std::size_t i = 0; i < many.results.size(); ++i) {
    if (many.results[i].outcome != Outcome::directory_busy) continue;
    many.results[i] = convert_file(many.args.files[i], many.outputs[i], many.args, nullptr);
  }
}

// What a file's line says of how its run ended: its outcome's message,
// but that a header of no frames only says so (the run goes on, and ends
// with its count), and text after a Ctrl-Z names its line.
std::string file_message(const FileResult &one, std::string_view file, std::string_view out,
                         std::string_view backup_suffix) {
  if (one.outcome == Outcome::text_after_ctrl_z) return ctrl_z_refusal(one.found.ctrl_z_line);
  std::string message = outcome_message(one.outcome, file, out, backup_suffix);
  const std::size_t first_line = message.find('\n');
  if (one.outcome == Outcome::zero_total && first_line != std::string::npos) {
    message.resize(first_line);
  }
  // Why the input could not be opened, as the system says it, before the
  // message's full stop.
  if (one.input_error != 0) {
    const bool stop = !message.empty() && message.back() == '.';
    if (stop) message.pop_back();
    message += ": " + system_reason(one.input_error) + (stop ? "." : "");
  }
  return message;
}

// With --verbose, what a converted file's line says: where it went, and
// its totals and entries.
std::string converted_line(const FileResult &one, std::string_view file, std::string_view out) {
  std::string line(file);
  if (out != file) line += " -> " + std::string(out);
  const ConvertFindings &found = one.found;
  line += ": " + std::to_string(found.old_total) + " frames to " + std::to_string(found.new_total) +
          ", " + std::to_string(found.entries) + (found.entries == 1 ? " entry." : " entries.");
  return line;
}

}  // namespace

ManyResult convert_many(const Arguments &args) {
  ManyResult result;
  std::vector<std::string> outputs;
  std::vector<FileResult> results;
  std::vector<bool> not_regular;
  Groups groups;
  try {
    outputs.reserve(args.files.size());
    for (std::string_view file : args.files) outputs.push_back(output_of(args.into, file));
    if (!names_are_sound(args, outputs, not_regular)) {
      result.refused = true;
      return result;
    }
    groups = group_by_directory(outputs, not_regular);
    results.resize(args.files.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (not_regular[i]) results[i].outcome = Outcome::input_not_regular;
    }
  } catch (const std::bad_alloc &) {
    tell(row_of(Outcome::out_of_memory).message);
    result.refused = true;
    return result;
  }
  ManyRun many{args, outputs, results};
  convert_groups(many, groups);

  for (std::size_t i = 0; i < args.files.size(); ++i) {
    const std::string file(args.files[i]);
    const FileResult &one = results[i];
    if (!one.temp_left.empty()) tell(file + ": Cannot remove temp file " + one.temp_left + ".");
    // What a conversion found is said where its output is in place.
    if (row_of(one.outcome).status == 0 || one.outcome == Outcome::not_synced) {
      print_findings(one.found, shown(file) + ": ");
    }
    if (one.outcome == Outcome::converted) {
      ++result.converted;
      if (args.verbose) say(converted_line(one, file, outputs[i]));
      continue;
    }
    // A file whose directory could not be synced holds its conversion: it
    // is converted, and said so as a single run says it.
    if (one.outcome == Outcome::not_synced) {
      ++result.converted;
      ++result.not_synced;
    } else {
      ++result.failed;
    }
    tell(file + ": " + file_message(one, file, outputs[i], args.backup_suffix));
  }
  return result;
}

void end_many(const ManyResult &result) {
  if (result.refused) fatal(1, "No file was converted.", Console::err);
  const std::string counts = std::to_string(result.converted) + " converted, " +
                             std::to_string(result.failed) + " failed.";
  const int status = result.failed != 0       ? 1
                     : result.not_synced != 0 ? row_of(Outcome::not_synced).status
                                              : 0;
  fatal(status, counts);
}

}  // namespace travolen
