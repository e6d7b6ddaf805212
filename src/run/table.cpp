// SPDX-License-Identifier: MIT
#include "table.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "conversion.h"
#include "convert_files.h"
#include "messages.h"
#include "preview.h"

namespace travolen {

// What is done once a file or once a run (the marks' texts, headings,
// summaries, notes, failures, the parts' set-up) is marked cold, and so
// compiled for size: the tool is linked statically, and its whole image
// must still load within the smallest address space a run can be given.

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

// A set of marks as the table writes it: one word, "-" for none, in a
// column of 24 and the two spaces after it, and spaces after that, so
// that a row copies the whole room at once. Every mark together, the
// longest, takes 61.
constexpr std::size_t kMarkColumnRoom = 64;
struct MarkColumn {
  std::array<char, kMarkColumnRoom> text;
  std::size_t size;
};

// Every set of marks as the table writes it and as JSON does (an array),
// made once for the run rather than for each row.
struct MarkTexts {
  std::array<MarkColumn, kMarkSets> column;
  std::array<std::string, kMarkSets> json;
};

[[gnu::cold]] void make_mark_texts(MarkTexts &texts) {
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
    MarkColumn &column = texts.column[marks];
    column.text.fill(' ');
    column.size = std::min(word.size(), kMarkColumnRoom);
    std::copy(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(column.size),
              column.text.begin());
    texts.json[marks] = json;
  }
}

// The digits of 0 to 99, two by two.
struct DigitPairs {
  char text[200];
};

// Made as the program is compiled: no code runs for it at the start.
constexpr DigitPairs make_digit_pairs() {
  DigitPairs pairs{};
  for (std::size_t i = 0; i < 100; ++i) {
    pairs.text[2 * i] = static_cast<char>('0' + i / 10);
    pairs.text[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}

constexpr DigitPairs kDigitPairs = make_digit_pairs();

// Writes the digits of `value` so that they end at `end`, and returns where
// they begin: two at a step, for a row's numbers are most of its making.
char *put_digits_before(char *end, unsigned long long value) {
  while (value >= 100) {
    const auto pair = static_cast<std::size_t>(value % 100);
    value /= 100;
    end -= 2;
    std::memcpy(end, kDigitPairs.text + 2 * pair, 2);
  }
  if (value >= 10) {
    end -= 2;
    std::memcpy(end, kDigitPairs.text + 2 * value, 2);
  } else {
    *--end = static_cast<char>('0' + value);
  }
  return end;
}

// Writes `value` at `p` right-aligned in `width` columns (or as many as it
// needs), as printf's %*lld does, and returns the end: the rows are the
// table's whole cost, and snprintf's parsing of its format was most of it.
char *put_number(char *p, long long value, int width) {
  char digits[24];
  char *const end = digits + sizeof digits;
  char *first = put_digits_before(end, value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                                 : static_cast<unsigned long long>(value));
  if (value < 0) *--first = '-';
  for (auto pad = width - (end - first); pad > 0; --pad) *p++ = ' ';
  return std::copy(first, end, p);
}

// The frame numbers 0 to 4095 right-aligned in 8 columns, made once for
// a large file's table: a scene uses a few frame numbers over and over,
// and a row's four then take a store each.
constexpr std::size_t kFrameTexts = 4096;
struct FrameTexts {
  std::array<std::array<char, 8>, kFrameTexts> text;
};

// Writes a frame number right-aligned in the columns that end at `end`,
// which hold spaces and are more than any 16-bit number needs, and at
// least 8 with the space before them; from `frames` where it is there.
void put_frame_before(char *end, frame_t value, const FrameTexts *frames) {
  const int wide = value;
  if (frames != nullptr && wide >= 0 && static_cast<std::size_t>(wide) < kFrameTexts) {
    std::memcpy(end - 8, frames->text[static_cast<std::size_t>(wide)].data(), 8);
    return;
  }
  char *const first = put_digits_before(end, static_cast<unsigned>(wide < 0 ? -wide : wide));
  if (wide < 0) first[-1] = '-';
}

// A row's numbers: the line in 8 columns (or as many as it needs), then,
// each after a space, the pairs in 9 and 7, and two spaces before the
// marks. The columns of the pairs are always theirs alone.
constexpr int kLineColumns = 8;
constexpr std::size_t kAfterLine = 38;
constexpr std::string_view kSpaces = "                                                ";
static_assert(kSpaces.size() >= kLineColumns + kAfterLine);

// Writes a row's numbers at `p` and returns their end.
char *put_numbers(char *p, const PreviewEntry &entry, const FrameTexts *frames) {
  if (entry.line < 100000000) {
    std::memcpy(p, kSpaces.data(), kSpaces.size());
    put_digits_before(p + kLineColumns, entry.line);
    p += kLineColumns;
  } else {
    p = put_number(p, static_cast<long long>(entry.line), kLineColumns);
    std::memcpy(p, kSpaces.data(), kAfterLine);
  }
  put_frame_before(p + 10, entry.old_start, frames);
  put_frame_before(p + 18, entry.old_end, frames);
  put_frame_before(p + 28, entry.new_start, frames);
  put_frame_before(p + 36, entry.new_end, frames);
  return p + kAfterLine;
}

constexpr char kHexDigits[] = "0123456789abcdef";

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

// A part's rows, made in place where they are written from: a buffer
// that only grows, kept from part to part, so that its pages are touched
// once.
struct RowText {
  std::unique_ptr<char[]> data;
  std::size_t size = 0, capacity = 0;
};

// Where `more` bytes can be written after what `text` holds; without
// memory for them, it throws.
char *room_in(RowText &text, std::size_t more) {
  if (text.capacity - text.size < more) {
    const std::size_t capacity = std::max(2 * text.capacity, text.size + more);
    std::unique_ptr<char[]> data(new char[capacity]);
    if (text.size != 0) std::memcpy(data.get(), text.data.get(), text.size);
    text.data = std::move(data);
    text.capacity = capacity;
  }
  return text.data.get() + text.size;
}

// Where rows are made: the table's own text, which goes out as it fills,
// or a part's; and the last actor's name as written and as shown, as rows
// of one actor follow each other, and its name is made safe for the
// console once.
struct RowMaker {
  TableRun &run;
  std::string *text;  // the table's own, or null
  RowText *rows;      // a part's, or null
  std::string actor, shown_actor;
  std::string json;                    // an entry's object, on its way to a part's rows
  const FrameTexts *frames = nullptr;  // a large file's, made once
};

// Adds `text` after the rows made so far.
void add_text(RowMaker &maker, std::string_view text) {
  if (maker.text != nullptr) {
    maker.text->append(text);
    return;
  }
  if (text.empty()) return;
  std::memcpy(room_in(*maker.rows, text.size()), text.data(), text.size());
  maker.rows->size += text.size();
}

// A row's room: the numbers (a line of up to 20 digits), the marks' room,
// an actor's name (at most 200 bytes, each shown as \xHH at worst) and a
// line end.
constexpr std::size_t kRowRoom = 1024;
constexpr std::size_t kRowNumbers = 20 + kAfterLine;
// What a row most often takes, and some more: the numbers, a mark or
// none, and an actor's name.
constexpr std::size_t kRowGuess = 128;

// Writes a row at `p`: the numbers right-aligned in fixed widths, the
// marks as one word, and the actor, as written, last; returns its end.
char *put_row(char *p, const PreviewEntry &entry, const MarkColumn &marks, std::string_view actor,
              const FrameTexts *frames) {
  p = put_numbers(p, entry, frames);
  std::memcpy(p, marks.text.data(), kMarkColumnRoom);
  p += marks.size;
  if (!actor.empty()) std::memcpy(p, actor.data(), actor.size());
  p += actor.size();
  *p++ = '\n';
  return p;
}

// Adds an entry's row: made in place in a part's rows, or where it may
// be longer than a row's room, beside them and added at once.
void add_row(RowMaker &maker, const PreviewEntry &entry) {
  if (entry.actor != maker.actor) {
    maker.actor.assign(entry.actor);
    maker.shown_actor.clear();
    add_shown(maker.shown_actor, entry.actor);
  }
  const MarkColumn &marks = maker.run.marks.column[marks_of(entry)];
  const std::size_t room = kRowNumbers + kMarkColumnRoom + maker.shown_actor.size() + 1;
  if (maker.rows != nullptr && room <= kRowRoom) {
    char *const row = room_in(*maker.rows, kRowRoom);
    maker.rows->size +=
        static_cast<std::size_t>(put_row(row, entry, marks, maker.shown_actor, maker.frames) - row);
    return;
  }
  char small[kRowRoom];
  std::string large;
  if (room > kRowRoom) large.resize(room);
  char *const row = room > kRowRoom ? large.data() : small;
  add_text(maker, std::string_view(
                      row, static_cast<std::size_t>(
                               put_row(row, entry, marks, maker.shown_actor, maker.frames) - row)));
}

void add_json_entry(const TableRun &run, std::string &text, const PreviewEntry &entry) {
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
  auto &maker = *static_cast<RowMaker *>(context);
  const TableRun &run = maker.run;
  if (run.args.table != TableForm::rows) return;
  if (run.args.json && maker.text != nullptr) {
    add_json_entry(run, *maker.text, entry);
  } else if (run.args.json) {
    maker.json.clear();
    add_json_entry(run, maker.json, entry);
    add_text(maker, maker.json);
  } else {
    add_row(maker, entry);
  }
  if (maker.text != nullptr && maker.text->size() >= kTableBlock) flush(maker.run.out);
}

// Above the rows: the file's name, in the tables of many; the totals, and
// the ratio as the conversion holds it, in single precision (shown to 15
// digits), which is what the marks late and early come from.
[[gnu::cold]] void on_totals(void *context, const PreviewSummary &summary) {
  auto &maker = *static_cast<RowMaker *>(context);
  TableRun &run = maker.run;
  if (run.args.table != TableForm::rows || run.args.json) return;
  std::string text;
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
  add_text(maker, text);
}

[[gnu::cold]] std::string summary_line(const PreviewSummary &summary) {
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
[[gnu::cold]] std::string notes_of(const PreviewSummary &summary, std::string_view prefix) {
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
[[gnu::cold]] std::string name_prefix(const TableRun &run) {
  if (!run.args.tables_of_many) return "";
  std::string prefix;
  add_shown(prefix, run.name);
  return prefix + ": ";
}

[[gnu::cold]] void add_json_summary(TableRun &run, const PreviewSummary &summary) {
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
[[gnu::cold]] void end_file(TableRun &run, const PreviewSummary &summary) {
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
    if (!run.out.stopped) print(Console::err, notes);
  }
}

// What the table says of a file it cannot show: among many, its message
// with its name on standard error, and the run goes on; alone, the run
// ends as it always has. JSON gets an object for it as well.
[[gnu::cold]] void file_failed(TableRun &run, Outcome outcome) {
  const std::string message = outcome_message(outcome, run.name, run.name);
  // A header of no frames says more than its first line only where it
  // ends the run.
  const std::string first = message.substr(0, message.find('\n'));
  // Standard output is the input: nothing more goes there.
  if (run.args.json && outcome != Outcome::output_is_input) {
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

#if defined(TRAVOLEN_CONVERTS_IN_PARTS)

// A large file's table is made in parts, by several threads at once: a
// part is the lines that begin in its share of the file, and a file of
// 4 MiB or more is taken so. Parts of half a megabyte: each holds its
// entries and rows until its turn, in one of a few slots; parts of a
// megabyte held twice as much and took no less time, and those of a
// quarter megabyte, handed on more often, were slower on a busy machine.
// No more threads than the conversion takes.
constexpr std::uint64_t kTablePart = std::uint64_t{512} * 1024;
constexpr std::uint64_t kFewestTableParts = 8;
constexpr unsigned kMostTableWorkers = 4;

// Makes the texts of the frame numbers, once for a large file's table.
[[gnu::cold]] void make_frame_texts(FrameTexts &frames) {
  for (std::size_t value = 0; value < kFrameTexts; ++value) {
    std::array<char, 8> &text = frames.text[value];
    text.fill(' ');
    put_digits_before(text.data() + text.size(), value);
  }
}

// A part's input: the file by position from the part's first line to the
// LF that ends the line it holds at `last` (or to the file's end).
struct PartInput {
  Handle file;
  std::uint64_t at;    // the next byte to read
  std::uint64_t last;  // the part's last share byte
  bool done = false;
};

long read_part(void *context, char *buffer, std::size_t size) {
  auto &input = *static_cast<PartInput *>(context);
  if (input.done) return 0;
  const long got = read_at(input.file, buffer, size, input.at);
  if (got <= 0) return got;
  auto count = static_cast<std::size_t>(got);
  if (input.at + count > input.last) {
    const std::size_t from =
        input.at >= input.last ? 0 : static_cast<std::size_t>(input.last - input.at);
    const void *lf = std::memchr(buffer + from, '\n', count - from);
    if (lf != nullptr) {
      count = static_cast<std::size_t>(static_cast<const char *>(lf) - buffer) + 1;
      input.done = true;
    }
  }
  input.at += count;
  return static_cast<long>(count);
}

// Where the first line that begins at or after `at` begins, looking only
// before `before`; `before` where none does.
[[gnu::cold]] std::uint64_t line_start(Handle file, std::uint64_t at, std::uint64_t before,
                                       bool &failed) {
  if (at == 0) return 0;
  // A line most often begins within the first bytes: a small read first.
  char buffer[16384];
  std::size_t step = 512;
  for (std::uint64_t from = at - 1; from < before; step = sizeof buffer) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(step, before - from));
    const long got = read_at(file, buffer, want, from);
    if (got < 0) failed = true;
    if (got <= 0) return before;
    const void *lf = std::memchr(buffer, '\n', static_cast<std::size_t>(got));
    if (lf != nullptr)
      return from + static_cast<std::uint64_t>(static_cast<const char *>(lf) - buffer) + 1;
    from += static_cast<std::uint64_t>(got);
  }
  return before;
}

// Where a part is on its way: walked into its slot, its chain taken in
// its turn, its rows made, and written in its turn.
enum class SlotState { free, walking, walked, chained, rowing, rowed };

// A part in the hands of the threads. A thread whose part's turn has not
// come leaves it in its slot and goes on with another: waiting for the
// turn, asleep, the threads spent a tenth to a fifth of their time, and
// more on a busy machine, where a thread that waits is slow to wake.
struct PartSlot {
  SlotState state = SlotState::free;
  std::uint64_t k = 0;  // which part
  PreviewPart part;
  PartsChain chain_in;   // the chain the part begins with, once its turn came
  bool counted = false;  // its rows count: no part before it failed or met the Ctrl-Z
  PreviewSummary counts;
  RowText rows;
};

// The parts of one file's table and their two turns: each part's chain is
// taken in order, where the parts before have left it, and then, made
// beside the others, its rows are written in order.
struct TableParts {
  TableRun &run;
  Handle file;
  std::uint64_t size;
  std::uint64_t parts;
  std::vector<std::uint64_t> starts;  // where each part's first line begins
  std::vector<PartSlot> slots;        // one for each thread, and two spare
  std::mutex mutex;
  std::condition_variable turned;
  std::uint64_t next = 0;        // the next part to take
  std::uint64_t chain_turn = 0;  // whose chain is taken next
  std::uint64_t write_turn = 0;  // whose rows are written next
  bool writing = false;          // a thread writes the parts whose turn has come
  bool stop = false;             // nothing more goes out
  bool wrote = false;            // some of the table went out
  PartsChain chain;
  PreviewSummary summary;
  ConvertStatus status = ConvertStatus::ok;
  bool ended = false;  // a part failed or met the Ctrl-Z: no part after it counts
  bool ctrl_z = false;
  std::uint64_t ctrl_z_at = 0;
  FrameTexts frames;

  TableParts(TableRun &table, Handle input, std::uint64_t bytes)
      : run(table), file(input), size(bytes), parts((bytes + kTablePart - 1) / kTablePart) {}
};

// Walks part `k`: the lines that begin in its share.
void walk_table_part(TableParts &parts, std::uint64_t k, PartWalker &walker, PreviewPart &part) {
  const std::uint64_t share_end = std::min(parts.size, (k + 1) * kTablePart);
  PartInput input{parts.file, parts.starts[k], share_end - 1};
  walk_part(walker, Source{read_part, &input}, parts.starts[k], parts.run.args.frames, part);
}

// The slot in `state`, of part `k` if given, or the first part's of those
// in it; null where none is. The lock is held.
PartSlot *slot_in(TableParts &parts, SlotState state, std::uint64_t k = ~std::uint64_t{0}) {
  PartSlot *found = nullptr;
  for (PartSlot &slot : parts.slots) {
    if (slot.state != state || (k != ~std::uint64_t{0} && slot.k != k)) continue;
    if (found == nullptr || slot.k < found->k) found = &slot;
  }
  return found;
}

// Takes a walked part's chain in its turn, and notes whether its rows
// count. The lock is held.
void take_chain(TableParts &parts, PartSlot &slot) {
  const PreviewPart &part = slot.part;
  slot.counted = !parts.ended;
  if (slot.counted && part.status != ConvertStatus::ok) {
    parts.status = part.status;
    parts.ended = true;
    slot.counted = false;
  }
  if (slot.counted) {
    if (slot.k == 0) {
      start_parts(parts.chain, part);
      parts.summary.old_total = part.rescaler.old_total;
      parts.summary.new_total = part.rescaler.new_total;
      parts.summary.ratio = part.rescaler.frame_ratio;
    }
    slot.chain_in = parts.chain;
    pass_part(parts.chain, part);
    if (part.met_ctrl_z) {
      parts.ended = parts.ctrl_z = true;
      parts.ctrl_z_at = part.ctrl_z_at;
      parts.summary.ctrl_z_line = parts.chain.line - (part.gave_newline ? 1 : 0);
    }
  }
  slot.state = SlotState::chained;
}

// Takes the chains of the walked parts whose turn has come, in order.
// The lock is held.
void take_chains(TableParts &parts) {
  bool taken = false;
  for (PartSlot *slot; (slot = slot_in(parts, SlotState::walked, parts.chain_turn)) != nullptr;) {
    take_chain(parts, *slot);
    ++parts.chain_turn;
    taken = true;
  }
  if (taken) parts.turned.notify_all();
}

// Makes a part's rows, if they count, from the chain it begins with.
void make_rows(TableParts &parts, PartSlot &slot, RowMaker &maker) {
  slot.rows.size = 0;
  if (!slot.counted) return;
  maker.rows = &slot.rows;
  room_in(slot.rows, slot.part.entries.size() * kRowGuess);
  if (slot.k == 0) on_totals(&maker, parts.summary);
  slot.counts = PreviewSummary{};
  take_part(slot.chain_in, slot.part, PreviewSink{on_entry, &maker, on_entry}, &slot.counts);
}

// Writes the rows of the parts whose turn has come, in order, and adds
// their counts, unless another thread does; the lock is held, and let go
// while a part is written, so that the others go on meanwhile.
void write_ready(TableParts &parts, std::unique_lock<std::mutex> &lock) {
  if (parts.writing) return;
  parts.writing = true;
  for (PartSlot *slot;
       !parts.stop && (slot = slot_in(parts, SlotState::rowed, parts.write_turn)) != nullptr;) {
    if (slot->counted) add_counts(parts.summary, slot->counts);
    const std::string_view text(slot->rows.data.get(), slot->rows.size);
    parts.wrote = parts.wrote || !text.empty();
    lock.unlock();
    bool gone = false;
    const bool written = text.empty() ? !standard_output_gone() : write_data(text, gone);
    if (text.empty()) gone = !written;
    lock.lock();
    if (!written) {
      parts.stop = true;
      parts.run.out.stopped = true;
      parts.run.out.reader_gone = gone;
    }
    slot->state = SlotState::free;
    ++parts.write_turn;
    parts.turned.notify_all();
  }
  parts.writing = false;
}

// What each thread does, until no part is left: makes the rows of a part
// whose chain was taken, or else takes the next part into a free slot and
// walks it, and takes the chains whose turn has come; writes what is
// ready; with nothing to do now, sleeps. Out of memory, it throws.
void make_parts_or_throw(TableParts &parts) {
  PartWalker walker;
  RowMaker maker{parts.run, nullptr, nullptr, {}, {}, {}, &parts.frames};
  std::unique_lock<std::mutex> lock(parts.mutex);
  while (!parts.stop) {
    if (PartSlot *slot = slot_in(parts, SlotState::chained)) {
      slot->state = SlotState::rowing;
      lock.unlock();
      make_rows(parts, *slot, maker);
      lock.lock();
      slot->state = SlotState::rowed;
      write_ready(parts, lock);
      continue;
    }
    PartSlot *slot = slot_in(parts, SlotState::free);
    if (slot != nullptr && parts.next < parts.parts) {
      slot->state = SlotState::walking;
      slot->k = parts.next++;
      lock.unlock();
      // Room taken at once, for the entries of a part of the benchmark's
      // scenes: grown step by step, as their rows were, each step's
      // unmapping stopped the other threads (a few percent of a table's
      // time).
      slot->part.entries.reserve(kTablePart / 64);
      walk_table_part(parts, slot->k, walker, slot->part);
      lock.lock();
      slot->state = SlotState::walked;
      take_chains(parts);
      continue;
    }
    // A part walked before its turn is taken by whoever walks the one
    // before it; this thread waits for it only while there is one.
    if (parts.next == parts.parts && slot_in(parts, SlotState::walked) == nullptr) return;
    parts.turned.wait(lock);
  }
}

// make_parts_or_throw, where running out of memory stops every thread and
// fails the file: without a part's rows the table cannot go on in order.
void make_parts(TableParts &parts) {
  try {
    make_parts_or_throw(parts);
  } catch (const std::bad_alloc &) {
    const std::lock_guard<std::mutex> lock(parts.mutex);
    parts.stop = true;
    if (parts.status == ConvertStatus::ok) parts.status = ConvertStatus::out_of_memory;
    parts.turned.notify_all();
  }
}

// The table of a large regular file, in parts; false (and nothing done)
// where the file is to be read as a stream: it is small, or not a
// regular file, there is but one processor, or its header does not end
// within the first part.
[[gnu::cold]] bool show_in_parts(TableRun &run, PreviewSummary &summary, ConvertStatus &status) {
  const FileStamp stamp = stamp_of(run.input);
  if (!stamp.known || !stamp.regular || stamp.size < kFewestTableParts * kTablePart) return false;
  const unsigned workers = std::min(processors_available(), kMostTableWorkers);
  if (workers < 2) return false;
  bool failed = false;
  const std::uint64_t body =
      line_start(run.input, line_start(run.input, 1, kTablePart, failed) + 1, kTablePart, failed);
  if (failed || body >= kTablePart) return false;
  // Every part must begin a line in its share, so that none reads far past
  // it: a line longer than a part (or a hole of no text) is read as a
  // stream, which writes its rows as it goes.
  TableParts parts(run, run.input, stamp.size);
  try {
    parts.starts.resize(parts.parts);
    parts.slots.resize(workers + 2);
  } catch (const std::bad_alloc &) {
    return false;
  }
  for (std::uint64_t k = 1; k < parts.parts; ++k) {
    const std::uint64_t share_end = std::min(stamp.size, (k + 1) * kTablePart);
    parts.starts[k] = line_start(run.input, k * kTablePart, share_end, failed);
    if (failed || parts.starts[k] >= share_end) return false;
    // The looks of a file of gigabytes take a while: nobody may be reading.
    if (k % 64 == 0 && standard_output_gone()) {
      run.out.stopped = run.out.reader_gone = true;
      return true;
    }
  }
  // What the stream did before its first read: the table so far goes out.
  flush(run.out);
  if (run.out.stopped) return true;
  make_frame_texts(parts.frames);
  const bool shown = run.shown;
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < workers; ++i) {
    try {
      threads.emplace_back([&parts] {
        keep_ending_signals_off_this_thread();
        make_parts(parts);
      });
    } catch (const std::exception &) {
      break;  // fewer threads, the same table
    }
  }
  make_parts(parts);
  for (std::thread &thread : threads) thread.join();
  // The parts hold more at once than the stream: where they ran out of
  // memory before any of the table went out, the stream shows it, with
  // their memory let go.
  if (parts.status == ConvertStatus::out_of_memory && !parts.wrote) {
    run.shown = shown;
    return false;
  }
  summary = parts.summary;
  status = parts.status;
  if (status == ConvertStatus::ok && parts.ctrl_z) {
    // What follows the Ctrl-Z is read to the file's end, as the stream does.
    summary.ctrl_z_line = 0;
    PartInput rest{run.input, parts.ctrl_z_at + 1, ~std::uint64_t{0}};
    AfterCtrlZ after;
    char buffer[16384];
    read_after_ctrl_z(Source{read_part, &rest}, buffer, sizeof buffer, after);
    if (after.text) {
      summary.ctrl_z_line = parts.summary.ctrl_z_line;
      summary.after_ctrl_z = after.bytes;
    }
  }
  return true;
}

#else

bool show_in_parts(TableRun & /*run*/, PreviewSummary & /*summary*/, ConvertStatus & /*status*/) {
  return false;  // a stream always
}

#endif

// Shows the table of the file `name` names, opened by `path`.
[[gnu::cold]] void show_file(TableRun &run, std::string_view name, std::string_view path) {
  run.name = name;
  run.json_file = "\"file\":\"";
  add_json_text(run.json_file, name);
  run.json_file += '"';
  if (!open_named_input(path, run.input)) {
    file_failed(run, Outcome::cannot_open_input);
    return;
  }
  const FileStamp before = stamp_of_input(path == kStreamName, run.input);
  // Appended to the input, the table would make it grow as it is read.
  if (before.regular && output_is_the_input(run.input)) {
    close_file(run.input);
    file_failed(run, Outcome::output_is_input);
    return;
  }
  WriteWatch watch = before.regular ? watch_for_writes(run.input, before) : WriteWatch{};
  PreviewSummary summary;
  ConvertStatus status = ConvertStatus::ok;
  try {
    // Standard input is read from where it stands, as a stream.
    if (path == kStreamName || !show_in_parts(run, summary, status)) {
      RowMaker maker{run, &run.out.text, nullptr, {}, {}, {}};
      status = preview(Source{read_input, &run}, run.args.frames,
                       PreviewSink{on_entry, &maker, on_entry, on_totals}, summary);
    }
  } catch (const std::bad_alloc &) {
    status = ConvertStatus::out_of_memory;
  }
  // A table of a file that changed meanwhile may show neither the old nor
  // the new: it fails, as a conversion would.
  const Outcome outcome = look_after_reading(outcome_of(status), run.input, before, watch);
  end_watch(watch);
  close_file(run.input);
  if (run.out.stopped) return;
  if (outcome != Outcome::converted) {
    file_failed(run, outcome);
    return;
  }
  end_file(run, summary);
}

}  // namespace

bool output_is_a_table_input(const Arguments &args) {
  if (!args.tables_of_many) return standard_output_is(args.in_name);
  for (const std::string_view file : args.files) {
    if (standard_output_is(path_of_many(file))) return true;
  }
  return false;
}

[[gnu::cold]] void run_tables(const Arguments &args) {
  MarkTexts marks;
  make_mark_texts(marks);
  TableRun run(args, marks);
  run.out.text.reserve(2 * kTableBlock);
  if (args.tables_of_many) {
    for (const std::string_view file : args.files) {
      show_file(run, file, path_of_many(file));
      if (run.out.stopped) break;
    }
  } else {
    show_file(run, args.in_name, args.in_name);
  }
  flush(run.out);
  // Where nothing reads the table any more, it ends without a word; but
  // a check that was not seen through vouches for nothing.
  if (run.out.reader_gone) fatal(args.check ? 1 : 0, "");
  if (run.out.stopped) end_run(Outcome::stream_write_error, "", "");
  fatal(run.failed || (args.check && run.flagged) ? 1 : 0, "");
}

}  // namespace travolen
