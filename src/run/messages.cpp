// SPDX-License-Identifier: MIT
#include "messages.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "run/files/platform.h"

namespace travolen {

namespace {

// Set once, before any thread starts, when standard output carries data.
bool messages_to_error = false;

}  // namespace

// Once keep_standard_output_for_data has run, Console::out goes to standard error as well. The
// flush after each text keeps messages in order across the two streams.
void print(Console console, std::string_view text) {
  std::FILE *to = console == Console::err || messages_to_error ? stderr : stdout;
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

// Control bytes and DEL become \x and two hex digits, so a newline in a name cannot start a line
// of its own. Bytes from 0x80 up pass unchanged, which keeps UTF-8 names readable.
void add_shown(std::string &out, std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  const auto is_shown = [](char c) {
    // Where char is signed, a byte from 0x80 up would compare as negative and be escaped without
    // this cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte != 0x7f;
  };
  // The bytes shown as they are go on in runs, each added at once: a
  // table shows a name for every few rows.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t run = at;
    while (run < text.size() && is_shown(text[run])) ++run;
    out.append(text.data() + at, run - at);
    // The text ended within a shown run: there is no byte at `run` to escape.
    if (run == text.size()) break;
    const auto byte = static_cast<unsigned char>(text[run]);
    // A newline, 0x0a, gives kHex[0] and kHex[10], so \x0a. The array has no terminating zero, so
    // its size is the four characters to append.
    const char escaped[] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
    out.append(escaped, sizeof escaped);
    at = run + 1;
  }
}

std::string shown(std::string_view text) {
  std::string out;
  add_shown(out, text);
  return out;
}

// Call this before the first print, the banner included: what is already written stays on standard
// output, and nothing sets the flag back.
void keep_standard_output_for_data() {
  messages_to_error = true;
}

bool write_data(std::string_view text, bool &reader_gone) {
  errno = 0;
  // fwrite may only fill the buffer, so a full disk or a closed pipe can first show at the flush;
  // both must succeed.
  const bool written =
      std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
  reader_gone = !written && write_lost_its_reader();
  return written;
}

void print_banner() {
  print(Console::out, kBanner);
}

std::string outcome_message(Outcome outcome, std::string_view in_name, std::string_view out_name,
                            std::string_view backup_suffix) {
  const OutcomeRow row = row_of(outcome);
  std::string message(row.message);
  switch (row.name) {
    case MessageName::none:
      break;
    case MessageName::input_upper:
      // Only ASCII letters change, whatever the locale; other bytes of the name are kept.
      for (char c : in_name)
        message += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      break;
    case MessageName::output:
      message += out_name;
      message += '.';
      break;
    case MessageName::backup:
      message += out_name;
      message += backup_suffix;
      message += '.';
      break;
  }
  return message;
}

// The word count and the line list choose their plurals apart: a count of 2 with one line kept and
// no more reads "2 words look like" but "on line".
std::string lookalike_note(std::uint64_t count, const FirstLines &lines, bool no_entries) {
  const bool one = count == 1;
  std::string note = no_entries ? "No FRAMES entries found; " : "";
  note += std::to_string(count);
  note += one ? " word looks like a FRAMES entry but is not"
              : " words look like FRAMES entries but are not";
  note += " (a FRAMES after a tab, or not in upper case), on line";
  note += lines.kept > 1 || lines.more ? "s " : " ";
  for (std::size_t i = 0; i < lines.kept; ++i) {
    if (i > 0) note += ", ";
    note += std::to_string(lines.lines[i]);
  }
  if (lines.more) note += " and others";
  note += one ? "; it was left as it was." : "; they were left as they were.";
  return note;
}

std::string ctrl_z_refusal(std::uint64_t line) {
  return "Text follows the Ctrl-Z on line " + std::to_string(line) +
         "; the file was not converted.";
}

std::string ctrl_z_note(std::uint64_t line, std::uint64_t bytes) {
  return "Text follows the Ctrl-Z on line " + std::to_string(line) + ": " + std::to_string(bytes) +
         (bytes == 1 ? " byte after it was" : " bytes after it were") + " not converted.";
}

// A ctrl_z_line of 0 means there is nothing to note, so default findings print nothing.
void print_findings(const ConvertFindings &findings, std::string_view prefix) {
  const std::string before(prefix);
  if (findings.ctrl_z_line != 0) {
    print(Console::err, before + ctrl_z_note(findings.ctrl_z_line, findings.after_ctrl_z) + "\n");
  }
  if (findings.lookalikes != 0) {
    print(Console::err,
          before +
              lookalike_note(findings.lookalikes, findings.lookalike_lines, findings.entries == 0) +
              "\n");
  }
}

// std::exit does not unwind the stack: destructors of the callers' locals never run, so whatever
// they must release has to be released before this call.
void fatal(int status, std::string_view message, Console console) {
  if (!message.empty()) {
    std::string line(message);
    line += '\n';
    print(console, line);
  }
  std::exit(status);
}

void end_run(Outcome outcome, std::string_view in_name, std::string_view out_name,
             std::string_view backup_suffix) {
  const OutcomeRow row = row_of(outcome);
  fatal(row.status, outcome_message(outcome, in_name, out_name, backup_suffix), row.console);
}

}  // namespace travolen
