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

// The columns: numbers right-aligned in fixed widths, the marks as one
// word ("-" for none), and the actor, as written, last.
void add_row(TableOut &out, const PreviewEntry &entry) {
  std::string marks;
  for (const auto &[set, name] :
       {std::pair{entry.reversed, "reversed"}, std::pair{entry.restarts, "restarts"},
        std::pair{entry.capped, "capped"}}) {
    if (!set) continue;
    if (!marks.empty()) marks += ',';
    marks += name;
  }
  char numbers[96];
  std::snprintf(numbers, sizeof numbers, "%8llu %9d %7d %9d %7d  %-24s  ",
                static_cast<unsigned long long>(entry.line), entry.old_start, entry.old_end,
                entry.new_start, entry.new_end, marks.empty() ? "-" : marks.c_str());
  out.text += numbers;
  out.text += entry.actor;
  out.text += '\n';
  if (out.text.size() >= kTableBlock) out.flush();
}

void on_entry(void *context, const PreviewEntry &entry) {
  add_row(*static_cast<TableOut *>(context), entry);
}

void ignore_entry(void * /*context*/, const PreviewEntry & /*entry*/) {}

std::string summary_line(const PreviewSummary &summary) {
  const auto count = [](std::uint64_t n) { return std::to_string(n); };
  return count(summary.entries) + (summary.entries == 1 ? " entry, " : " entries, ") +
         count(summary.reversed) + " reversed, " + count(summary.restarts) + " restarts, " +
         count(summary.capped) + " capped.\n";
}

}  // namespace

Outcome show_table(const Arguments &args) {
  Handle input = kNoHandle;
  if (!open_input(args.in_name, input)) return Outcome::cannot_open_input;
  TableOut out;
  out.text = "    line old start old end new start new end  marks                     actor\n";
  PreviewSummary summary;
  const ConvertStatus status =
      preview(Source{read_input, &input}, args.new_total, PreviewSink{on_entry, &out}, summary);
  close_file(input);
  if (status != ConvertStatus::ok) return outcome_of(status);
  out.text += summary_line(summary);
  if (summary.lookalikes) {
    out.text += kLookalikeNote;
    out.text += '\n';
  }
  out.flush();
  return Outcome::converted;
}

bool only_lookalikes(Handle input, frame_t new_total) {
  if (!rewind_file(input)) return false;
  PreviewSummary summary;
  return preview(Source{read_input, &input}, new_total, PreviewSink{ignore_entry, nullptr},
                 summary) == ConvertStatus::ok &&
         summary.lookalikes;
}

}  // namespace travolen
