// SPDX-License-Identifier: MIT
#include "table.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "messages.h"
#include "preview.h"

namespace travolen {

namespace {

// The rows go out a block at a time: a table of many thousand entries is
// not one write a row.
constexpr std::size_t kTableBlock = std::size_t{64} * 1024;

// The table's text on its way to standard output, and whether it can
// still go there.
struct TableOut {
  std::string text;
  bool stopped = false;      // nothing more goes out: its reader is gone, or a write failed
  bool reader_gone = false;  // it stopped because nothing reads standard output any more
};

// Writes what the table holds, unless it has stopped.
void flush(TableOut &out) {
  bool gone = false;
  if (!out.stopped && !out.text.empty() && !write_data(out.text, gone)) {
    out.stopped = true;
    out.reader_gone = gone;
  }
  out.text.clear();
}

// The marks, in the order a row names them; a row's marks are a set of
// their bits.
constexpr std::array<std::string_view, 7> kMarkNames = {
    "not-an-entry", "reversed", "restarts", "capped", "late", "early", "past-total"};
constexpr unsigned kMarkSets = 1U << kMarkNames.size();

unsigned marks_of(const PreviewEntry &entry) {
  const auto bit = [](bool set, unsigned which) { return static_cast<unsigned>(set) << which; };
  return bit(entry.lookalike, 0) | bit(entry.reversed, 1) | bit(entry.restarts, 2) |
         bit(entry.capped, 3) | bit(entry.late, 4) | bit(entry.early, 5) | bit(entry.past_total, 6);
}

// Every set of marks as the table writes it (one word, "-" for none, in a
// column of 24 and the two spaces after it) and as JSON does (an array),
// made once for the run rather than for each row.
struct MarkTexts {
  std::array<std::string, kMarkSets> column;
  std::array<std::string, kMarkSets> json;
};

void make_mark_texts(MarkTexts &texts) {
  for (unsigned marks = 0; marks < kMarkSets; ++marks) {
    std::string word;
    std::string json = "[";
    for (std::size_t i = 0; i < kMarkNames.size(); ++i) {
      if ((marks & (1U << i)) == 0) continue;
      if (!word.empty()) {
        word += ',';
        json += ',';
      }
      word += kMarkNames[i];
      json += '"';
      json += kMarkNames[i];
      json += '"';
    }
    if (word.empty()) word += '-';
    word.append(word.size() < 24 ? 26 - word.size() : 2, ' ');
    json += ']';
    texts.column[marks] = word;
    texts.json[marks] = json;
  }
}

// Writes `value` at `p` right-aligned in `width` columns (or as many as it
// needs), as printf's %*lld does, and returns the end: the rows are the
// table's whole cost, and snprintf's parsing of its format was most of it.
char *put_number(char *p, long long value, int width) {
  char digits[24];
  int count = 0;
  auto magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                             : static_cast<unsigned long long>(value);
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) digits[count++] = '-';
  for (int pad = width - count; pad > 0; --pad) *p++ = ' ';
  while (count > 0) *p++ = digits[--count];
  return p;
}

constexpr char kHexDigits[] = "0123456789abcdef";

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
    const char escaped[] = {'\\', 'x', kHexDigits[byte >> 4], kHexDigits[byte & 15]};
    out.append(escaped, sizeof escaped);
  }
}

// The length of the UTF-8 sequence of more than one byte at [p, end), or
// 0 where none begins there: a lead byte, then its continuation bytes, no
// overlong form, no surrogate, nothing past U+10FFFF.
std::size_t utf8_sequence(const unsigned char *p, const unsigned char *end) {
  const auto follows = [&](std::size_t at, unsigned char low, unsigned char high) {
    return p + at < end && p[at] >= low && p[at] <= high;
  };
  const unsigned char lead = *p;
  if (lead >= 0xc2 && lead <= 0xdf) return follows(1, 0x80, 0xbf) ? 2 : 0;
  if (lead >= 0xe0 && lead <= 0xef) {
    const unsigned char low = lead == 0xe0 ? 0xa0 : 0x80;
    const unsigned char high = lead == 0xed ? 0x9f : 0xbf;
    return follows(1, low, high) && follows(2, 0x80, 0xbf) ? 3 : 0;
  }
  if (lead >= 0xf0 && lead <= 0xf4) {
    const unsigned char low = lead == 0xf0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xf4 ? 0x8f : 0xbf;
    return follows(1, low, high) && follows(2, 0x80, 0xbf) && follows(3, 0x80, 0xbf) ? 4 : 0;
  }
  return 0;
}

// Adds `text` as the inside of a JSON string (RFC 8259): " and \ escaped,
// control bytes as \u00XX, valid UTF-8 as it is. Imagine's files come from
// the Amiga, whose text is Latin-1: a byte that is not part of valid UTF-8
// is read as the Latin-1 character it is there, and written as \u00XX.
void add_json_text(std::string &out, std::string_view text) {
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const unsigned char *const end = p + text.size();
  while (p < end) {
    const unsigned char byte = *p;
    if (byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\') {
      out += static_cast<char>(byte);
      ++p;
      continue;
    }
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
      ++p;
      continue;
    }
    const std::size_t sequence = byte >= 0x80 ? utf8_sequence(p, end) : 0;
    if (sequence != 0) {
      out.append(reinterpret_cast<const char *>(p), sequence);
      p += sequence;
      continue;
    }
    const char escaped[] = {'\\', 'u', '0', '0', kHexDigits[byte >> 4], kHexDigits[byte & 15]};
    out.append(escaped, sizeof escaped);
    ++p;
  }
}

// Adds `"name":` and `value`, a number, to a JSON object.
void add_json_number(std::string &out, std::string_view name, long long value) {
  out += ",\"";
  out += name;
  out += "\":";
  char digits[24];
  out.append(digits, static_cast<std::size_t>(put_number(digits, value, 0) - digits));
}

// One run of the table: its form, the output, and the file being shown.
struct TableRun {
  const Arguments &args;
  const MarkTexts &marks;
  TableOut out;
  Handle input = kNoHandle;
  std::string_view name;  // of the file being shown
  // The last actor's name as written and as shown: rows of one actor
  // follow each other, and its name is made safe for the console once.
  std::string actor, shown_actor;
  std::string json_file;  // `"file":"<name>"`, as each of its objects holds it
  bool shown = false;     // a table went out: the next is set off by a blank line
  bool flagged = false;   // something wants a look (--check)
  bool failed = false;    // a file could not be read

  TableRun(const Arguments &arguments, const MarkTexts &texts) : args(arguments), marks(texts) {}
};

// Between reads of the input, what the table holds goes out; with nothing
// to write, a look tells whether standard output still has a reader. A
// table nobody reads reads no further: its input ends there.
long read_input(void *context, char *buffer, std::size_t size) {
  auto &run = *static_cast<TableRun *>(context);
  if (!run.out.text.empty()) {
    flush(run.out);
  } else if (!run.out.stopped && standard_output_gone()) {
    run.out.stopped = run.out.reader_gone = true;
  }
  if (run.out.stopped) return 0;
  return read_some(run.input, buffer, size);
}

// The longest row: the numbers, the marks, and an actor's name (at most
// 200 bytes) with every byte shown as \xHH.
constexpr std::size_t kRowRoom = 1024;

// The columns: numbers right-aligned in fixed widths, the marks as one
// word, and the actor, as written, last; made in place and added at once.
void add_row(TableRun &run, const PreviewEntry &entry) {
  if (entry.actor != run.actor) {
    run.actor.assign(entry.actor);
    run.shown_actor.clear();
    add_shown(run.shown_actor, entry.actor);
  }
  const std::string &marks = run.marks.column[marks_of(entry)];
  const std::size_t room = 64 + marks.size() + run.shown_actor.size();
  char small[kRowRoom];
  std::string large;
  if (room > kRowRoom) large.resize(room);
  char *const row = room > kRowRoom ? large.data() : small;
  char *p = put_number(row, static_cast<long long>(entry.line), 8);
  *p++ = ' ';
  p = put_number(p, entry.old_start, 9);
  *p++ = ' ';
  p = put_number(p, entry.old_end, 7);
  *p++ = ' ';
  p = put_number(p, entry.new_start, 9);
  *p++ = ' ';
  p = put_number(p, entry.new_end, 7);
  *p++ = ' ';
  *p++ = ' ';
  p = std::copy(marks.begin(), marks.end(), p);
  p = std::copy(run.shown_actor.begin(), run.shown_actor.end(), p);
  *p++ = '\n';
  run.out.text.append(row, static_cast<std::size_t>(p - row));
}

void add_json_entry(TableRun &run, const PreviewEntry &entry) {
  std::string &text = run.out.text;
  text += "{\"type\":\"entry\",";
  text += run.json_file;
  add_json_number(text, "line", static_cast<long long>(entry.line));
  text += ",\"actor\":\"";
  add_json_text(text, entry.actor);
  text += '"';
  add_json_number(text, "old_start", entry.old_start);
  add_json_number(text, "old_end", entry.old_end);
  add_json_number(text, "new_start", entry.new_start);
  add_json_number(text, "new_end", entry.new_end);
  text += ",\"marks\":";
  text += run.marks.json[marks_of(entry)];
  text += "}\n";
}

void on_entry(void *context, const PreviewEntry &entry) {
  auto &run = *static_cast<TableRun *>(context);
  if (run.args.table != TableForm::rows) return;
  if (run.args.json) {
    add_json_entry(run, entry);
  } else {
    add_row(run, entry);
  }
  if (run.out.text.size() >= kTableBlock) flush(run.out);
}

// Above the rows: the file's name, in the tables of many; the totals, and
// the ratio as the conversion holds it, in single precision (shown to 15
// digits), which is what the marks late and early come from.
void on_totals(void *context, const PreviewSummary &summary) {
  auto &run = *static_cast<TableRun *>(context);
  if (run.args.table != TableForm::rows || run.args.json) return;
  std::string &text = run.out.text;
  if (run.args.tables_of_many) {
    if (run.shown) text += '\n';
    add_shown(text, run.name);
    text += ":\n";
  }
  run.shown = true;
  char line[96];
  std::snprintf(line, sizeof line, "%d frames to %d: ratio %.15g\n", summary.old_total,
                summary.new_total, static_cast<double>(summary.ratio));
  text += line;
  text += "    line old start old end new start new end  marks                     actor\n";
}

std::string summary_line(const PreviewSummary &summary) {
  const std::pair<std::uint64_t, std::string_view> counts[] = {
      {summary.entries, summary.entries == 1 ? " entry, " : " entries, "},
      {summary.reversed, " reversed, "},
      {summary.restarts, " restarts, "},
      {summary.capped, " capped, "},
      {summary.late, " late, "},
      {summary.early, " early, "},
      {summary.past_total, " past-total, "},
      {summary.lookalikes, " not-an-entry.\n"}};
  std::string line;
  for (const auto &[count, name] : counts) {
    char digits[24];
    line.append(digits, static_cast<std::size_t>(
                            put_number(digits, static_cast<long long>(count), 0) - digits));
    line += name;
  }
  return line;
}

// The notes under a file's summary, as a conversion says them: text after
// a Ctrl-Z, words like FRAMES; each line begins with `prefix`.
std::string notes_of(const PreviewSummary &summary, std::string_view prefix) {
  std::string notes;
  if (summary.ctrl_z_line != 0) {
    notes.append(prefix);
    notes += ctrl_z_note(summary.ctrl_z_line, summary.after_ctrl_z);
    notes += '\n';
  }
  if (summary.lookalikes != 0) {
    notes.append(prefix);
    notes += lookalike_note(summary.lookalikes, summary.lookalike_lines, summary.entries == 0);
    notes += '\n';
  }
  return notes;
}

// A file's name before its line, among many: "a.stg: ".
std::string name_prefix(const TableRun &run) {
  if (!run.args.tables_of_many) return "";
  std::string prefix;
  add_shown(prefix, run.name);
  return prefix + ": ";
}

void add_json_summary(TableRun &run, const PreviewSummary &summary) {
  std::string &text = run.out.text;
  text += "{\"type\":\"summary\",";
  text += run.json_file;
  add_json_number(text, "old_total", summary.old_total);
  add_json_number(text, "new_total", summary.new_total);
  char ratio[32];
  std::snprintf(ratio, sizeof ratio, ",\"ratio\":%.9g", static_cast<double>(summary.ratio));
  text += ratio;
  const auto count = [](std::uint64_t n) { return static_cast<long long>(n); };
  add_json_number(text, "entries", count(summary.entries));
  add_json_number(text, "reversed", count(summary.reversed));
  add_json_number(text, "restarts", count(summary.restarts));
  add_json_number(text, "capped", count(summary.capped));
  add_json_number(text, "late", count(summary.late));
  add_json_number(text, "early", count(summary.early));
  add_json_number(text, "past_total", count(summary.past_total));
  add_json_number(text, "not_an_entry", count(summary.lookalikes));
  if (summary.ctrl_z_line != 0) {
    add_json_number(text, "text_after_ctrl_z", count(summary.ctrl_z_line));
  } else {
    text += ",\"text_after_ctrl_z\":null";
  }
  text += "}\n";
}

// Under the rows, or alone: the file's summary and its notes. The notes
// belong to a table of rows; beside a summary line or JSON, which a
// program may read, they go to standard error.
void end_file(TableRun &run, const PreviewSummary &summary) {
  run.flagged = run.flagged || summary.reversed != 0 || summary.past_total != 0 ||
                summary.lookalikes != 0 || summary.ctrl_z_line != 0;
  const std::string prefix = name_prefix(run);
  if (run.args.json) {
    add_json_summary(run, summary);
  } else if (run.args.table == TableForm::rows) {
    run.out.text += summary_line(summary);
    run.out.text += notes_of(summary, "");
    return;
  } else {
    run.out.text += prefix;
    run.out.text += summary_line(summary);
  }
  const std::string notes = notes_of(summary, prefix);
  if (!notes.empty()) {
    flush(run.out);
    print(Console::err, notes);
  }
}

// What the table says of a file it cannot show: among many, its message
// with its name on standard error, and the run goes on; alone, the run
// ends as it always has. JSON gets an object for it as well.
void file_failed(TableRun &run, Outcome outcome) {
  const std::string message = outcome_message(outcome, run.name, run.name);
  // A header of no frames says more than its first line only where it
  // ends the run.
  const std::string first = message.substr(0, message.find('\n'));
  if (run.args.json) {
    run.out.text += "{\"type\":\"error\",";
    run.out.text += run.json_file;
    run.out.text += ",\"message\":\"";
    add_json_text(run.out.text, first);
    run.out.text += "\"}\n";
  }
  flush(run.out);
  if (run.out.stopped) return;
  if (!run.args.tables_of_many) end_run(outcome, run.name, run.name);
  run.failed = true;
  print(Console::err, name_prefix(run) + first + "\n");
}

void show_file(TableRun &run, std::string_view name) {
  run.name = name;
  run.json_file = "\"file\":\"";
  add_json_text(run.json_file, name);
  run.json_file += '"';
  if (!open_input(name, run.input)) {
    file_failed(run, Outcome::cannot_open_input);
    return;
  }
  PreviewSummary summary;
  const ConvertStatus status = preview(Source{read_input, &run}, run.args.frames,
                                       PreviewSink{on_entry, &run, on_entry, on_totals}, summary);
  close_file(run.input);
  if (run.out.stopped) return;
  if (status != ConvertStatus::ok) {
    file_failed(run, outcome_of(status));
    return;
  }
  end_file(run, summary);
}

}  // namespace

void run_tables(const Arguments &args) {
  MarkTexts marks;
  make_mark_texts(marks);
  TableRun run(args, marks);
  run.out.text.reserve(2 * kTableBlock);
  if (args.tables_of_many) {
    for (const std::string_view file : args.files) {
      show_file(run, file);
      if (run.out.stopped) break;
    }
  } else {
    show_file(run, args.in_name);
  }
  flush(run.out);
  // Where nothing reads the table any more, it ends without a word; but
  // a check that was not seen through vouches for nothing.
  if (run.out.reader_gone) fatal(args.check ? 1 : 0, "");
  if (run.out.stopped) end_run(Outcome::cannot_write_data, "", "");
  fatal(run.failed || (args.check && run.flagged) ? 1 : 0, "");
}

}  // namespace travolen
