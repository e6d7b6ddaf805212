// SPDX-License-Identifier: MIT
#include "command_line.h"

#include "staging/number_text.h"

namespace travolen {

namespace {

// A frame argument is one that begins with a minus sign; "-" alone names
// a stream.
bool is_frame_argument(std::string_view arg) {
  return !arg.empty() && arg.front() == '-' && arg != kStreamName;
}

// Reads the frame count after the minus sign as numbers in a file are read,
// but refuses one that would not fit rather than let it wrap: -65538 is
// not 2 frames.
ArgumentsStatus frame_count(std::string_view arg, FrameRequest &frames) {
  const std::string_view number = arg.substr(1);
  const NumberParts parts = scan_number_parts(number.data(), number.data() + number.size());
  // Past its leading zeros, a count of six digits or more is too large,
  // whatever its 32-bit value wrapped to; up to five, the value is exact.
  const char *significant = parts.digits;
  while (significant < parts.digits_end && *significant == '0') ++significant;
  const bool too_long = parts.digits_end - significant > 5;
  if (parts.negative || (!too_long && parts.value < 2)) return ArgumentsStatus::too_few_frames;
  if (too_long || parts.value > kMostFrames) return ArgumentsStatus::too_many_frames;
  frames = FrameRequest(static_cast<frame_t>(parts.value));
  return ArgumentsStatus::ok;
}

// A term of a scale: up to six digits, then perhaps a point and up to
// three more, not zero; as `digits` over `unit`. Its bounds keep a file's
// total times the fraction well within 64 bits.
bool scale_term(std::string_view text, std::uint64_t &digits, std::uint64_t &unit) {
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view part = point == std::string_view::npos ? "" : text.substr(point + 1);
  if (whole.size() > 6 || part.size() > 3 || (whole.empty() && part.empty())) return false;
  if (point != std::string_view::npos && part.empty()) return false;
  digits = 0;
  unit = 1;
  for (const char c : whole) {
    if (c < '0' || c > '9') return false;
    digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
  }
  for (const char c : part) {
    if (c < '0' || c > '9') return false;
    digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
    unit *= 10;
  }
  return digits != 0;
}

// Reads --scale's NEW/OLD, or NEW alone for NEW/1: 24/30, 2, 0.8.
bool scale_of(std::string_view text, FrameRequest &frames) {
  const std::size_t slash = text.find('/');
  std::uint64_t new_digits = 0, new_unit = 1, old_digits = 1, old_unit = 1;
  if (!scale_term(text.substr(0, slash), new_digits, new_unit)) return false;
  if (slash != std::string_view::npos &&
      !scale_term(text.substr(slash + 1), old_digits, old_unit)) {
    return false;
  }
  frames = FrameRequest::scaled(new_digits * old_unit, old_digits * new_unit);
  return true;
}

// The words of the command line, read from the front.
struct Words {
  const char *const *args;
  int count;
  int next = 0;

  bool more() const { return next < count; }
  std::string_view peek() const { return more() ? std::string_view(args[next]) : ""; }
  int left() const { return count - next; }
};

bool asks_for_frames(const Arguments &parsed) {
  return parsed.frames.total != 0 || parsed.frames.denominator != 0;
}

// Takes --scale and its fraction, as one word (--scale=24/30) or two.
ArgumentsStatus take_scale(Words &words, Arguments &parsed) {
  std::string_view word = words.peek();
  ++words.next;
  std::string_view fraction;
  if (word.size() > 7 && word[7] == '=') {
    fraction = word.substr(8);
  } else if (words.more()) {
    fraction = words.peek();
    ++words.next;
  } else {
    return ArgumentsStatus::usage;
  }
  if (asks_for_frames(parsed) || !scale_of(fraction, parsed.frames)) return ArgumentsStatus::usage;
  return ArgumentsStatus::ok;
}

// True for a suffix that keeps a backup beside its file, under a name of
// its own: not empty, no directory in it.
bool is_backup_suffix(std::string_view suffix) {
  return !suffix.empty() && suffix.find('/') == std::string_view::npos &&
         suffix.find('\\') == std::string_view::npos && suffix.find(':') == std::string_view::npos;
}

// Takes one option of those before the names; `usage` for a word that
// begins with "--" and a letter but is none.
ArgumentsStatus take_option(Words &words, Arguments &parsed) {
  const std::string_view word = words.peek();
  const auto table = [&](TableForm form) {
    if (form == TableForm::rows || parsed.table == TableForm::none) parsed.table = form;
  };
  if (word == "--scale" || word.substr(0, 8) == "--scale=") return take_scale(words, parsed);
  ++words.next;
  if (word == "--backup") {
    parsed.backup = true;
    parsed.backup_suffix = ".bak";
  } else if (word.substr(0, 9) == "--backup=") {
    parsed.backup = true;
    parsed.backup_suffix = word.substr(9);
    if (!is_backup_suffix(parsed.backup_suffix)) return ArgumentsStatus::usage;
  } else if (word == "--verbose") {
    parsed.verbose = true;
  } else if (word == "--table") {
    table(TableForm::rows);
  } else if (word == "--summary") {
    table(TableForm::summary);
  } else if (word == "--check") {
    parsed.check = true;
    table(TableForm::summary);
  } else if (word == "--json") {
    parsed.json = true;
    table(TableForm::rows);
  } else if (word == "--each" && !parsed.each && parsed.into.empty()) {
    parsed.each = true;
  } else if (word == "--into" && !parsed.each && parsed.into.empty() && words.more()) {
    parsed.into = words.peek();
    ++words.next;
    // An empty directory names none; read as no directory at all, it would
    // turn --into into --each and convert every file in place.
    if (parsed.into.empty()) return ArgumentsStatus::usage;
  } else {
    return ArgumentsStatus::usage;
  }
  return ArgumentsStatus::ok;
}

// True for a word that is an option: "--" and a letter. "--5" is a frame
// argument, as a count is read (it asks for -5 frames).
bool is_option(std::string_view word) {
  return word.size() > 2 && word.substr(0, 2) == "--" &&
         ((word[2] >= 'a' && word[2] <= 'z') || (word[2] >= 'A' && word[2] <= 'Z'));
}

// Takes the count where the form has it: -<n>, or --scale and its fraction.
ArgumentsStatus take_count(Words &words, Arguments &parsed) {
  const std::string_view word = words.peek();
  if (word == "--scale" || word.substr(0, 8) == "--scale=") return take_scale(words, parsed);
  if (!is_frame_argument(word) || asks_for_frames(parsed)) return ArgumentsStatus::usage;
  ++words.next;
  return frame_count(word, parsed.frames);
}

// The files of many: a name that begins with a minus sign only after
// "--", and never a second count.
ArgumentsStatus take_files(Words &words, Arguments &parsed) {
  bool names_only = false;
  for (; words.more(); ++words.next) {
    const std::string_view name = words.peek();
    if (!names_only && name == "--") {
      names_only = true;
      continue;
    }
    if (!names_only && (is_frame_argument(name) || name == kStreamName)) {
      return ArgumentsStatus::dash_name;
    }
    if (name.empty()) return ArgumentsStatus::usage;
    parsed.files.push_back(name);
  }
  return parsed.files.empty() ? ArgumentsStatus::usage : ArgumentsStatus::ok;
}

// --into and --each: the count (unless --scale came before), then the files.
ArgumentsStatus take_many(Words &words, Arguments &parsed) {
  if (!asks_for_frames(parsed)) {
    if (!is_frame_argument(words.peek()) && !is_option(words.peek())) {
      return ArgumentsStatus::many_usage;
    }
    const ArgumentsStatus count = take_count(words, parsed);
    if (count == ArgumentsStatus::usage) return ArgumentsStatus::many_usage;
    if (count != ArgumentsStatus::ok) {
      // A count that cannot be had still says so, once the names are sound.
      const ArgumentsStatus files = take_files(words, parsed);
      return files == ArgumentsStatus::ok ? count : files;
    }
  }
  const ArgumentsStatus files = take_files(words, parsed);
  return files == ArgumentsStatus::usage ? ArgumentsStatus::many_usage : files;
}

// The preview: `<filename>` and the count after it, or the count (or
// --scale before) and then any number of files, each shown under its name.
ArgumentsStatus take_tables(Words &words, Arguments &parsed) {
  if (asks_for_frames(parsed) || is_frame_argument(words.peek())) {
    parsed.tables_of_many = true;
    const ArgumentsStatus count =
        asks_for_frames(parsed) ? ArgumentsStatus::ok : take_count(words, parsed);
    const ArgumentsStatus files = take_files(words, parsed);
    return count != ArgumentsStatus::ok ? count : files;
  }
  if (words.left() < 2 || words.peek().empty()) return ArgumentsStatus::usage;
  parsed.in_name = parsed.out_name = words.peek();
  ++words.next;
  const ArgumentsStatus count = take_count(words, parsed);
  return count == ArgumentsStatus::ok && words.more() ? ArgumentsStatus::usage : count;
}

// `<filename> [outputfile]` and the count, which comes last (or before,
// as --scale).
ArgumentsStatus take_names(Words &words, Arguments &parsed) {
  if (words.left() < 1) return ArgumentsStatus::usage;
  parsed.in_name = words.peek();
  ++words.next;
  const std::string_view second = words.peek();
  // An empty name names no file; taken as one, it would reach the system
  // as a name the user never gave.
  if (parsed.in_name.empty() || (words.more() && second.empty())) return ArgumentsStatus::usage;
  ArgumentsStatus count = ArgumentsStatus::ok;
  if (!words.more() || is_frame_argument(second) || is_option(second)) {
    // Standard input cannot be replaced.
    if (parsed.in_name == kStreamName) return ArgumentsStatus::usage;
    parsed.out_name = parsed.in_name;
  } else {
    parsed.out_name = second;
    ++words.next;
  }
  if (words.more() || !asks_for_frames(parsed)) count = take_count(words, parsed);
  // Nothing after the count: an argument there is most often an output
  // name given in the wrong place, or an option put last (--dry-run, say),
  // which would otherwise be ignored while the output is written.
  if (count == ArgumentsStatus::ok && words.more()) return ArgumentsStatus::usage;
  return count;
}

// Refuses the options that have no meaning in the form chosen.
ArgumentsStatus check_options(const Arguments &parsed) {
  const bool many = parsed.each || !parsed.into.empty();
  const bool table = parsed.table != TableForm::none;
  if (table && (many || parsed.backup || parsed.verbose)) return ArgumentsStatus::usage;
  if (!many && parsed.verbose) return ArgumentsStatus::usage;
  // Nothing is replaced when the output is a stream.
  if (!table && parsed.backup && to_standard_output(parsed)) return ArgumentsStatus::usage;
  return ArgumentsStatus::ok;
}

}  // namespace

ArgumentsStatus parse_arguments(int count, const char *const *args, Arguments &parsed) {
  if (count == 1 && std::string_view(args[0]) == "--help") return ArgumentsStatus::help;
  if (count == 1 && std::string_view(args[0]) == "--version") return ArgumentsStatus::version;
  Words words{args, count};
  while (words.more() && is_option(words.peek())) {
    const std::string_view word = words.peek();
    const ArgumentsStatus option = take_option(words, parsed);
    // A command line of many files, gone wrong, is told their usage.
    const bool many = parsed.each || !parsed.into.empty() || word == "--into";
    if (option != ArgumentsStatus::ok) return many ? ArgumentsStatus::many_usage : option;
  }
  if (words.peek() == "--") ++words.next;
  const bool many = parsed.each || !parsed.into.empty();
  ArgumentsStatus status = ArgumentsStatus::ok;
  if (many) {
    status = take_many(words, parsed);
  } else if (parsed.table != TableForm::none) {
    status = take_tables(words, parsed);
  } else {
    status = take_names(words, parsed);
  }
  if (status != ArgumentsStatus::ok && status != ArgumentsStatus::too_few_frames &&
      status != ArgumentsStatus::too_many_frames) {
    return status;
  }
  const ArgumentsStatus options = check_options(parsed);
  return options != ArgumentsStatus::ok ? options : status;
}

}  // namespace travolen
