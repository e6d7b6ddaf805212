// SPDX-License-Identifier: MIT
#include "many_files.h"

#include <string>
#include <vector>

#include "convert_files.h"
#include "messages.h"
#include "platform.h"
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

// Says every reason to refuse the names as given; true when there is none.
bool names_are_sound(const Arguments &args) {
  bool sound = true;
  if (!args.into.empty() && !is_writable_directory(args.into)) {
    say("Cannot write into output directory " + std::string(args.into) + ".");
    sound = false;
  }
  std::vector<FileId> inputs;
  std::vector<std::string> outputs;
  for (std::string_view file : args.files) {
    FileId id;
    const PathKind kind = kind_of_path(file, id);
    if (kind == PathKind::other) {
      say(std::string(file) + " is not a regular file.");
      sound = false;
    }
    bool twice = false;
    for (const FileId &seen : inputs) {
      twice =
          twice || (id.known && seen.known && id.device == seen.device && id.index == seen.index);
    }
    const std::string out = output_of(args, file);
    for (const std::string &seen : outputs) twice = twice || seen == out;
    if (twice) {
      say(std::string(file) + " is named twice.");
      sound = false;
    }
    inputs.push_back(id);
    outputs.push_back(out);
  }
  return sound;
}

}  // namespace

ManyResult convert_many(const Arguments &args) {
  ManyResult result;
  if (!names_are_sound(args)) {
    result.refused = true;
    return result;
  }
  for (std::string_view file : args.files) {
    const std::string out = output_of(args, file);
    Arguments one = args;
    one.files.clear();
    one.in_name = file;
    // Naming the same file twice is the in-place form, as on the command line.
    one.out_name = out == file ? file : std::string_view(out);
    Handle input = kNoHandle;
    FileRun run;
    run.keep_temp = false;  // a file that fails is left as it was
    const Outcome outcome = convert_files(one, input, run);
    if (input != kNoHandle) close_file(input);
    release_output_place(run.place);
    if (!run.temp_left.empty())
      say(std::string(file) + ": Cannot remove temp file " + run.temp_left + ".");
    if (run.lookalikes)
      print(Console::err, std::string(file) + ": " + std::string(kLookalikeNote) + "\n");
    if (row_of(outcome).status == 0) {
      ++result.converted;
      continue;
    }
    ++result.failed;
    say(std::string(file) + ": " + outcome_message(outcome, one.in_name, one.out_name));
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
