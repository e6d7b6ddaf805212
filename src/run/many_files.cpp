// SPDX-License-Identifier: MIT
#include "many_files.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>
#if defined(TRAVOLEN_CONVERTS_IN_PARTS)
#include <thread>
#endif

#include "convert_files.h"
#include "messages.h"
#include "platform.h"
#include "replace.h"
#include "table.h"

namespace travolen {

namespace {

std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void say(const std::string &line) {
  print(Console::out, line + "\n");
}

// Where each file is written: into the directory under its own name, or
// over itself.
std::string output_of(const Arguments &args, std::string_view file) {
  if (args.into.empty()) return std::string(file);
  std::string out(args.into);
  if (out.back() != '/' && out.back() != '\\') out += '/';
  out += base_name(file);
  return out;
}

// Says every reason to refuse the names as given, and the outputs they
// are written to; true when there is none.
bool names_are_sound(const Arguments &args, const std::vector<std::string> &outputs) {
  bool sound = true;
  if (!args.into.empty() && !is_writable_directory(args.into)) {
    say("Cannot write into output directory " + std::string(args.into) + ".");
    sound = false;
  }
  std::vector<FileId> inputs;
  for (std::size_t i = 0; i < args.files.size(); ++i) {
    const std::string_view file = args.files[i];
    FileId id;
    const PathKind kind = kind_of_path(file, id);
    if (kind == PathKind::other) {
      say(std::string(file) + " is not a regular file.");
      sound = false;
    }
    bool twice = false;
    for (const FileId &seen : inputs) twice = twice || same_file(id, seen);
    for (std::size_t seen = 0; seen < i; ++seen) twice = twice || outputs[seen] == outputs[i];
    if (twice) {
      say(std::string(file) + " is named twice.");
      sound = false;
    }
    inputs.push_back(id);
  }
  return sound;
}

// How one file's run ended, said once all have.
struct FileResult {
  Outcome outcome = Outcome::converted;
  std::string temp_left;
  bool lookalikes = false;
};

// The output directories of the run, each opened and locked once, in the
// order of their identity: two runs of many files then never wait on each
// other. `directory_of[i]` is file i's, or none when it cannot be opened.
struct Directories {
  std::vector<OutputPlace> places;
  std::vector<std::size_t> directory_of;
  std::vector<Outcome> failure;  // why file i's directory could not be had
};

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

Directories lock_directories(const std::vector<std::string> &outputs) {
  Directories dirs;
  dirs.directory_of.assign(outputs.size(), kNone);
  dirs.failure.assign(outputs.size(), Outcome::converted);
  std::vector<FileId> ids;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    OutputPlace place;
    const PlaceStatus status = open_output_place(outputs[i], place);
    if (status != PlaceStatus::ready) {
      dirs.failure[i] =
          status == PlaceStatus::no_directory ? Outcome::cannot_write_output : temp_failure(place);
      continue;
    }
    // A directory that cannot be told from the others would be locked
    // twice, and this run would wait on itself.
    const FileId id = directory_id(place);
    if (!id.known) {
      dirs.failure[i] = temp_failure(place);
      release_output_place(place);
      continue;
    }
    std::size_t found = kNone;
    for (std::size_t d = 0; d < ids.size() && found == kNone; ++d) {
      if (same_file(ids[d], id)) found = d;
    }
    if (found != kNone) {
      release_output_place(place);
    } else {
      found = dirs.places.size();
      ids.push_back(id);
      dirs.places.push_back(std::move(place));
    }
    dirs.directory_of[i] = found;
  }
  std::vector<std::size_t> order(dirs.places.size());
  for (std::size_t d = 0; d < order.size(); ++d) order[d] = d;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return ids[a].device != ids[b].device ? ids[a].device < ids[b].device
                                          : ids[a].index < ids[b].index;
  });
  std::vector<bool> locked(dirs.places.size(), false);
  for (std::size_t d : order) {
    locked[d] = take_directory_lock(dirs.places[d]) == LockStatus::taken;
  }
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const std::size_t d = dirs.directory_of[i];
    if (d != kNone && !locked[d]) {
      dirs.failure[i] = temp_failure(dirs.places[d]);
      dirs.directory_of[i] = kNone;
    }
  }
  return dirs;
}

// Converts file i, in its directory, held for the run.
FileResult convert_one(const Arguments &args, std::string_view file, const std::string &out,
                       const Directories &dirs, std::size_t i) {
  FileResult result;
  const std::size_t d = dirs.directory_of[i];
  if (d == kNone) {
    result.outcome = dirs.failure[i];
    return result;
  }
  Arguments one = args;
  one.files.clear();
  one.in_name = file;
  // Naming the same file twice is the in-place form, as on the command line.
  one.out_name = out == file ? file : std::string_view(out);
  FileRun run;
  const OutputPlace &directory = dirs.places[d];
  run.place.directory = directory.directory;
  run.place.lock = directory.lock;
  run.place.directory_path = directory.directory_path;
  run.place.is_current = directory.is_current;
  run.place.name = std::string(base_name(out));
  run.place.borrowed = true;
  // Files convert side by side, so each has a temporary name of its own,
  // and a stream each: no threads within threads.
  run.place.unique_temp = true;
  run.keep_temp = false;  // a file that fails is left as it was
  run.in_parts = false;
  Handle input = kNoHandle;
  result.outcome = convert_in_place(one, input, run);
  if (input != kNoHandle) close_file(input);
  result.temp_left = run.temp_left;
  result.lookalikes = run.lookalikes;
  return result;
}

// Syncs each directory once its files are in place, where any moved: a
// file is converted only once its move is on the disk too.
void sync_directories(const Directories &dirs, std::vector<FileResult> &results) {
  for (std::size_t d = 0; d < dirs.places.size(); ++d) {
    bool moved = false;
    for (std::size_t i = 0; i < results.size(); ++i) {
      moved = moved || (dirs.directory_of[i] == d && results[i].outcome == Outcome::converted);
    }
    if (!moved || sync_output_directory(dirs.places[d])) continue;
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (dirs.directory_of[i] == d && results[i].outcome == Outcome::converted) {
        results[i].outcome = Outcome::not_synced;
      }
    }
  }
}

// The most files converted at once.
constexpr unsigned kMostAtOnce = 8;

}  // namespace

ManyResult convert_many(const Arguments &args) {
  ManyResult result;
  std::vector<std::string> outputs;
  for (std::string_view file : args.files) outputs.push_back(output_of(args, file));
  if (!names_are_sound(args, outputs)) {
    result.refused = true;
    return result;
  }
  Directories dirs = lock_directories(outputs);
  std::vector<FileResult> results(args.files.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < args.files.size(); i = next.fetch_add(1)) {
      results[i] = convert_one(args, args.files[i], outputs[i], dirs, i);
    }
  };
#if defined(TRAVOLEN_CONVERTS_IN_PARTS)
  std::vector<std::thread> threads;
  const std::size_t helpers =
      std::min<std::size_t>(std::min(processors_available(), kMostAtOnce), args.files.size()) - 1;
  for (std::size_t i = 0; i < helpers; ++i) {
    try {
      threads.emplace_back([&] {
        keep_ending_signals_off_this_thread();
        work();
      });
    } catch (const std::exception &) {
      break;  // fewer at once
    }
  }
#endif
  work();
#if defined(TRAVOLEN_CONVERTS_IN_PARTS)
  for (std::thread &thread : threads) thread.join();
#endif
  sync_directories(dirs, results);
  for (OutputPlace &place : dirs.places) release_output_place(place);

  for (std::size_t i = 0; i < args.files.size(); ++i) {
    const std::string file(args.files[i]);
    const FileResult &one = results[i];
    if (!one.temp_left.empty()) say(file + ": Cannot remove temp file " + one.temp_left + ".");
    if (one.lookalikes) print(Console::err, file + ": " + std::string(kLookalikeNote) + "\n");
    if (row_of(one.outcome).status == 0) {
      ++result.converted;
      continue;
    }
    ++result.failed;
    say(file + ": " + outcome_message(one.outcome, file, outputs[i]));
  }
  return result;
}

void end_many(const ManyResult &result) {
  if (result.refused) fatal(1, "No file was converted.");
  const std::string counts = std::to_string(result.converted) + " converted, " +
                             std::to_string(result.failed) + " failed.";
  fatal(result.failed == 0 ? 0 : 1, counts);
}

}  // namespace travolen
