// SPDX-License-Identifier: MIT
#include "table.h"

#include <cstdio>
#include <string>

#include "messages.h"
#include "preview.h"

namespace travolen {

namespace {

long read_input(void *context, char *buffer, std::size_t size) {
  return read_some(*static_cast<Handle *>(context), buffer, size);
}

// The rows go out a block at a time: a table of many thousand entries is
// not one write a row.
struct TableOut {
  std::string text;
  void flush() {
    print(Console::out, text);
    text.clear();
  }
};

constexpr std::size_t kTableBlock = std::size_t{64} * 1024;

// Adds text of the file as the console is to show it: a control byte (below
// 0x20, or 0x7F) as \xHH, so that a file cannot send the terminal control
// sequences.
void add_shown(std::string &out, std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out += c;
      continue;
    }
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    out += escaped;
  }
}

// Room for the marks of a row: every one of them at once, and the commas.
constexpr std::size_t kMarksRoom = 64;

// The marks of a row, as one word ("-" for none), into `marks`.
void marks_of(const PreviewEntry &entry, char (&marks)[kMarksRoom]) {
  std::size_t used = 0;
  const auto add = [&](bool set, std::string_view name) {
    if (!set) return;
    if (used > 0) marks[used++] = ',';
    name.copy(marks + used, name.size());
    used += name.size();
  };
  add(entry.lookalike, "not-an-entry");
  add(entry.reversed, "reversed");
  add(entry.restarts, "restarts");
  add(entry.capped, "capped");
  add(entry.late, "late");
  add(entry.early, "early");
  if (used == 0) marks[used++] = '-';
  marks[used] = '\0';
}

// The columns: numbers right-aligned in fixed widths, the marks as one
// word, and the actor, as written, last.
void add_row(TableOut &out, const PreviewEntry &entry) {
  char marks[kMarksRoom];
  marks_of(entry, marks);
  char numbers[128];
  std::snprintf(numbers, sizeof numbers, "%8llu %9d %7d %9d %7d  %-24s  ",
                static_cast<unsigned long long>(entry.line), entry.old_start, entry.old_end,
                entry.new_start, entry.new_end, marks);
  out.text += numbers;
  add_shown(out.text, entry.actor);
  out.text += '\n';
  if (out.text.size() >= kTableBlock) out.flush();
}

void on_entry(void *context, const PreviewEntry &entry) {
  add_row(*static_cast<TableOut *>(context), entry);
}

// Above the rows: the totals, and the ratio as the conversion holds it, in
// single precision (shown to 15 digits), which is what the marks late and
// early come from.
void on_totals(void *context, const PreviewSummary &summary) {
  auto &out = *static_cast<TableOut *>(context);
  char line[96];
  std::snprintf(line, sizeof line, "%d frames to %d: ratio %.15g\n", summary.old_total,
                summary.new_total, static_cast<double>(summary.ratio));
  out.text += line;
  out.text += "    line old start old end new start new end  marks                     actor\n";
}

std::string summary_line(const PreviewSummary &summary) {
  const auto count = [](std::uint64_t n) { return std::to_string(n); };
  return count(summary.entries) + (summary.entries == 1 ? " entry, " : " entries, ") +
         count(summary.reversed) + " reversed, " + count(summary.restarts) + " restarts, " +
         count(summary.capped) + " capped, " + count(summary.late) + " late, " +
         count(summary.early) + " early, " + count(summary.lookalikes) + " not-an-entry.\n";
}

}  // namespace

Outcome show_table(const Arguments &args) {
  Handle input = kNoHandle;
  if (!open_input(args.in_name, input)) return Outcome::cannot_open_input;
  TableOut out;
  PreviewSummary summary;
  const ConvertStatus status = preview(Source{read_input, &input}, args.frames,
                                       PreviewSink{on_entry, &out, on_entry, on_totals}, summary);
  close_file(input);
  if (status != ConvertStatus::ok) return outcome_of(status);
  out.text += summary_line(summary);
  if (summary.lookalikes != 0) {
    out.text += lookalike_note(summary.lookalikes, summary.lookalike_lines, summary.entries == 0);
    out.text += '\n';
  }
  out.flush();
  return Outcome::converted;
}

}  // namespace travolen
