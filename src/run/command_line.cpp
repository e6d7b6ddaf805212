// SPDX-License-Identifier: MIT
#include "command_line.h"

#include "staging/number_text.h"

namespace travolen {

namespace {

bool is_frame_argument(std::string_view arg) {
  return !arg.empty() && arg.front() == '-';
}

// Reads the frame count after the minus sign as numbers in a file are read,
// but refuses one that would not fit rather than let it wrap: -65538 is
// not 2 frames.
ArgumentsStatus frame_count(std::string_view arg, frame_t &frames) {
  const std::string_view number = arg.substr(1);
  const NumberParts parts = scan_number_parts(number.data(), number.data() + number.size());
  // Past its leading zeros, a count of six digits or more is too large,
  // whatever its 32-bit value wrapped to; up to five, the value is exact.
  const char *significant = parts.digits;
  while (significant < parts.digits_end && *significant == '0') ++significant;
  const bool too_long = parts.digits_end - significant > 5;
  if (parts.negative || (!too_long && parts.value < 2)) return ArgumentsStatus::too_few_frames;
  if (too_long || parts.value > kMostFrames) return ArgumentsStatus::too_many_frames;
  frames = static_cast<frame_t>(parts.value);
  return ArgumentsStatus::ok;
}

}  // namespace

ArgumentsStatus parse_arguments(int count, const char *const *args, Arguments &parsed) {
  if (count == 1 && std::string_view(args[0]) == "--help") return ArgumentsStatus::help;
  if (count == 1 && std::string_view(args[0]) == "--version") return ArgumentsStatus::version;
  const std::string_view first = count >= 1 ? std::string_view(args[0]) : std::string_view();
  if (first == "--into" || first == "--each") {
    // The frame argument, then the files; a name that begins with a minus
    // sign only after "--", and never a second frame argument.
    const int frames_at = first == "--into" ? 2 : 1;
    if (count <= frames_at + 1 || !is_frame_argument(args[frames_at])) {
      return ArgumentsStatus::usage;
    }
    if (first == "--into") parsed.into = args[1];
    // An empty directory names none; read as no directory at all, it would
    // turn --into into --each and convert every file in place.
    if (first == "--into" && parsed.into.empty()) return ArgumentsStatus::usage;
    bool names_only = false;
    for (int i = frames_at + 1; i < count; ++i) {
      const std::string_view name = args[i];
      if (!names_only && name == "--") {
        names_only = true;
        continue;
      }
      if (!names_only && is_frame_argument(name)) return ArgumentsStatus::dash_name;
      if (name.empty()) return ArgumentsStatus::usage;
      parsed.files.push_back(name);
    }
    if (parsed.files.empty()) return ArgumentsStatus::usage;
    return frame_count(args[frames_at], parsed.new_total);
  }
  if (first == "--table") {
    // The preview: a file and a frame argument, and nothing else.
    if (count != 3 || !is_frame_argument(args[2])) return ArgumentsStatus::usage;  // NOLINT
    if (std::string_view(args[1]).empty()) return ArgumentsStatus::usage;
    parsed.in_name = parsed.out_name = args[1];
    parsed.table = true;
    return frame_count(args[2], parsed.new_total);
  }
  if (count < 2) return ArgumentsStatus::usage;
  parsed.in_name = args[0];
  const std::string_view second = args[1];
  // An empty name names no file; taken as one, it would reach the system
  // as a name the user never gave.
  if (parsed.in_name.empty() || second.empty()) return ArgumentsStatus::usage;
  if (is_frame_argument(second)) {
    // An argument after the count is most often an output name given in
    // the wrong place; converting in place would lose the input's timing.
    if (count > 2) return ArgumentsStatus::usage;
    parsed.out_name = parsed.in_name;
    return frame_count(second, parsed.new_total);
  }
  // Nothing after the count: an option put last (--dry-run, say) would
  // otherwise be ignored while the output is written.
  if (count != 3 || !is_frame_argument(args[2])) return ArgumentsStatus::usage;
  parsed.out_name = second;
  return frame_count(args[2], parsed.new_total);
}

}  // namespace travolen
