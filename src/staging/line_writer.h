// SPDX-License-Identifier: MIT
// Writing body text from the reader as the token rules would, a block at a
// time, and handing each entry to its caller. A template, so that the
// caller's entry handler is compiled into the loop.
#ifndef TRAVOLEN_LINE_WRITER_H
#define TRAVOLEN_LINE_WRITER_H

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "byte_classes.h"
#include "common_text.h"
#include "common_text_ssse3.h"
#include "number_text.h"
#include "reader_lines.h"
#include "text_writer.h"

namespace travolen {

// The numbers that follow an entry's keyword, as read.
using EntryNumbers = std::array<frame_t, kMaxFollowers>;

// The first few lines that hold something, each named once, and whether
// further lines do: all that a user is shown of where the things are.
struct FirstLines {
  static constexpr std::size_t kKept = 5;
  std::array<std::uint64_t, kKept> lines{};
  std::size_t kept = 0;
  bool more = false;
};

// Adds `line`, which is no less than the lines added before it.
inline void add_line(FirstLines &first, std::uint64_t line) {
  if (first.kept > 0 && first.lines[first.kept - 1] == line) return;
  if (first.kept < FirstLines::kKept) {
    first.lines[first.kept++] = line;
  } else {
    first.more = true;
  }
}

// What the block writer notes beside the text it writes: the line ends
// (the LFs of the text), and the words like the keyword, which it leaves
// as they are. Lines count from 0 at the first text written.
struct BodyNotes {
  std::uint64_t line_ends = 0;
  std::uint64_t lookalikes = 0;
  FirstLines lookalike_lines;
};

namespace line_writer_detail {

// Copies `size` bytes a step at a time: both sides have room for the excess.
inline void copy_run(char *out, const char *from, std::size_t size) {
  for (std::size_t i = 0; i < size; i += kCopyStep) std::memcpy(out + i, from + i, kCopyStep);
}

// True when the token at `p`, whose first byte is known to match, is exactly
// `keyword`. A CR stands only right before a LF, so both end a line.
inline bool token_is(const char *p, const char *end, std::string_view keyword) {
  if (static_cast<std::size_t>(end - p) <= keyword.size()) return false;
  for (std::size_t i = 1; i < keyword.size(); ++i) {
    if (p[i] != keyword[i]) return false;
  }
  const char after = p[keyword.size()];
  return after == ' ' || after == '\n' || after == '\r';
}

inline bool ends_token(char c) {
  return c == ' ' || c == '\n' || c == '\r';
}

// Reads the token after `p` (the empty one at the line end) as a number,
// and moves `p` to where the token ends. The text ends with a LF, or with
// spaces before a token that is no follower, so every scan stops within it.
inline frame_t next_entry_number(const char *&p, const char *limit) {
  while (*p == ' ') ++p;
  const char *const start = p;
  // Plain digits, nearly every entry's, are read on the way to the token's
  // end; a sign, white space or no digit at all go to scan_number.
  std::uint32_t value = 0;
  p = scan_digits(p, limit, value);
  const bool plain = p > start;
  while (!ends_token(*p)) ++p;
  return plain ? low_16_bits(value) : scan_number(start, p);
}

// Reads the entry's numbers after its keyword, which ends at
// `keyword_end`, when they are in their plain form (a space, two numbers
// of plain digits with a space between, and a space or a line end after),
// as vector widths read them at once; then sets `end` where the last one
// ends. False for any other form, and for the portable width.
template <typename Width>
bool read_plain_numbers(const char *keyword_end, const EntryShape &entry, EntryNumbers &numbers,
                        const char *&end) {
#if defined(TRAVOLEN_HAVE_SSE2)
  if constexpr (Width::kVector) {
    std::uint32_t first = 0, second = 0;
    if (entry.followers == 2 && read_plain_pair_sse2(keyword_end, first, second, end)) {
      numbers[0] = low_16_bits(first);
      numbers[1] = low_16_bits(second);
      return true;
    }
  }
#endif
  static_cast<void>(keyword_end), static_cast<void>(entry), static_cast<void>(numbers);
  static_cast<void>(end);
  return false;
}

// Reads the entry's numbers after its keyword, which ends at `keyword_end`,
// and returns where the last of them ends: the plain form at once, any
// other token by token.
template <typename Width>
const char *read_entry_numbers(const char *keyword_end, const char *limit, const EntryShape &entry,
                               EntryNumbers &numbers) {
  const char *end = nullptr;
  if (read_plain_numbers<Width>(keyword_end, entry, numbers, end)) return end;
  const char *after = keyword_end;
  numbers[0] = next_entry_number(after, limit);
  if (entry.followers > 1) numbers[1] = next_entry_number(after, limit);
  return after;
}

// The events at or after byte `from` of a block.
inline std::uint64_t events_from(std::uint64_t events, std::ptrdiff_t from) {
  return from >= 64 ? 0 : events & (~std::uint64_t{0} << from);
}

}  // namespace line_writer_detail

// Notes a word like the keyword, on the line that `line_ends` LFs come before.
inline void note_lookalike(BodyNotes &notes, std::uint64_t line_ends) {
  ++notes.lookalikes;
  add_line(notes.lookalike_lines, line_ends);
}

namespace line_writer_detail {

// Writes the keyword at `p` and its space at `out`, then has `on_entry`
// write what stands for the entry's `numbers`.
template <typename OnEntry>
void write_read_entry(TextWriter &writer, char *out, const char *p, const EntryShape &entry,
                      const EntryNumbers &numbers, OnEntry &on_entry) {
  copy_run(out, p, entry.keyword.size());
  out += entry.keyword.size();
  *out++ = ' ';
  writer.used = static_cast<std::size_t>(out - writer.buffer.data());
  on_entry(numbers, writer);
}

// The keyword and a space after it, as the first bytes of a word in
// memory order, and the mask of those bytes; a mask of 0 where they do not
// fit a word.
struct KeywordWord {
  std::uint64_t bytes = 0;
  std::uint64_t mask = 0;
};

inline KeywordWord keyword_word(std::string_view keyword) {
  KeywordWord word;
  if (std::endian::native != std::endian::little || keyword.size() >= sizeof word.bytes) {
    return word;
  }
  for (std::size_t i = 0; i <= keyword.size(); ++i) {
    const char c = i < keyword.size() ? keyword[i] : ' ';
    word.bytes |= std::uint64_t{static_cast<unsigned char>(c)} << (8 * i);
    word.mask |= std::uint64_t{0xff} << (8 * i);
  }
  return word;
}

// True when the token at `p` is the keyword with a space after it, as an
// entry in its plain form begins: one look at a word where the keyword
// fits one. The text after `p` has a word's room.
inline bool starts_with_keyword(const char *p, const char *end, std::string_view keyword,
                                KeywordWord word) {
  if (word.mask == 0) {
    return *p == keyword.front() && token_is(p, end, keyword) && p[keyword.size()] == ' ';
  }
  std::uint64_t bytes;
  std::memcpy(&bytes, p, sizeof bytes);
  return static_cast<std::size_t>(end - p) > keyword.size() && (bytes & word.mask) == word.bytes;
}

// write_read_entry for the keyword and its space as `word` holds them.
template <typename OnEntry>
void write_keyword(TextWriter &writer, char *out, const char *p, const EntryShape &entry,
                   KeywordWord word, const EntryNumbers &numbers, OnEntry &on_entry) {
  if (word.mask == 0) return write_read_entry(writer, out, p, entry, numbers, on_entry);
  std::memcpy(out, &word.bytes, sizeof word.bytes);
  out += entry.keyword.size() + 1;
  writer.used = static_cast<std::size_t>(out - writer.buffer.data());
  on_entry(numbers, writer);
}

// Writes the keyword at `p` and the entry after it, as the block loop
// would; returns where the entry's last number ends.
template <typename Width, typename OnEntry>
const char *write_entry(TextWriter &writer, char *out, const char *p, const char *limit,
                        const EntryShape &entry, OnEntry &on_entry) {
  EntryNumbers numbers{};
  const char *const after =
      read_entry_numbers<Width>(p + entry.keyword.size(), limit, entry, numbers);
  write_read_entry(writer, out, p, entry, numbers, on_entry);
  return after;
}

// Writes `lines` from their start with the width's common writer as far as it
// goes, and each token it stops at by the token rules; returns where fewer
// than a step's bytes are left, and sets `segment` there as the block
// loop keeps it (where the text since the last space written began).
template <typename Width, typename OnEntry>
const char *write_common_lines(TextWriter &writer, const ReaderLines &lines,
                               const EntryShape &entry, BodyNotes &notes, std::uint64_t &line_ends,
                               const char *&segment, OnEntry &on_entry) {
  // Input bytes a stretch between looks at the margin: each writes at most
  // two bytes, and a step stores up to kOverrun bytes past what it wrote.
  // As long as the margin allows, as each look costs the stretch a step.
  constexpr std::size_t kStretch = 448;
  static_assert(2 * kStretch + CommonWriter<Width>::kOverrun <= kOutputMargin);
  const char *const base = lines.text().data();
  const char *const limit = base + lines.text().size();
  // A step tells what follows a byte by the byte after it, which past the
  // text is not the text's (a piece's next word, or what the buffer held):
  // a text that does not end with its LF leaves its last byte to the block
  // loop, which looks no further than the text.
  const char *const vector_limit = limit > base && limit[-1] != '\n' ? limit - 1 : limit;
  const char *p = segment = base;
  bool after_space = !lines.begins_inside_token();
  // An entry in its plain form is written where the step meets it. Past
  // it, the margin is made again, so that the rest of the stretch has it.
  const KeywordWord keyword = keyword_word(entry.keyword);
  auto take_plain_entry = [&](const char *at, char *&out) -> const char * {
    EntryNumbers numbers{};
    const char *after = nullptr;
    if (!starts_with_keyword(at, limit, entry.keyword, keyword) ||
        !read_plain_numbers<Width>(at + entry.keyword.size(), entry, numbers, after)) {
      return nullptr;  // the caller takes it, by the token rules
    }
    write_keyword(writer, out, at, entry, keyword, numbers, on_entry);
    keep_margin(writer);
    out = writer.buffer.data() + writer.used;
    segment = after;
    return after;
  };
  for (;;) {
    keep_margin(writer);
    char *out = writer.buffer.data() + writer.used;
    const char *const stretch_end =
        vector_limit - p > std::ptrdiff_t{kStretch} ? p + kStretch : vector_limit;
    const CommonText common = CommonWriter<Width>::write_taking(
        p, stretch_end, out, after_space, entry.keyword.front(), take_plain_entry);
    line_ends += common.line_ends;
    writer.used = static_cast<std::size_t>(out - writer.buffer.data());
    p = common.at;
    if (!common.keyword) {
      if (stretch_end == vector_limit) break;
      continue;
    }
    if (*p == entry.keyword.front() && token_is(p, limit, entry.keyword)) {
      p = segment = write_entry<Width>(writer, out, p, limit, entry, on_entry);
      after_space = true;  // spaces after the entry are leading ones
      continue;
    }
    if (looks_like_keyword(p, limit, entry.keyword)) note_lookalike(notes, line_ends);
    // A token that only starts like the keyword: its first byte, and the
    // line's last space when the line ends after it.
    out[0] = *p;
    out[1] = ' ';
    out += p[1] == '\r' || p[1] == '\n' ? 2 : 1;
    writer.used = static_cast<std::size_t>(out - writer.buffer.data());
    ++p;
    after_space = false;
  }
  // Past an entry the text since a space begins where it ended; elsewhere
  // the line holds a byte before `p` unless `p` begins it, and the space
  // for a line end at `p` was written with the byte before.
  if (p != segment) {
    const bool fresh = p[-1] == '\n' || p[-1] == '\r' || *p == '\r' || *p == '\n';
    segment = fresh ? p : p - 1;
  }
  return p;
}

}  // namespace line_writer_detail

// Writes `lines` as next_token, write_token and end_line would: every token
// of a line and one space, then CR LF. After each entry keyword the writer
// reads the entry's numbers and calls `on_entry(numbers, writer)`, which
// writes what stands for them. The line ends and the words like the keyword
// go into `notes`. `Width` is the byte classification it is compiled for
// (see byte_classes.h).
template <typename Width, typename OnEntry>
void write_lines(TextWriter &writer, const ReaderLines &lines, const EntryShape &entry,
                 BodyNotes &notes, OnEntry &&on_entry) {
  using namespace line_writer_detail;
  // Writing each token of a line with one space after it, then CR LF, is
  // copying the line with every space dropped that follows a space or
  // begins the line, and one space added at its end unless it was empty.
  // Only those spaces, the line ends and the first byte of a token that may
  // be the keyword, or like it, need a look of their own: the rest is
  // copied as it is, a block at a time. Every LF is such an event, so the
  // lines are counted there.
  const std::string_view text = lines.text();
  const char *const base = text.data();
  const char *const limit = base + text.size();
  const char *segment = base;  // where the text since the last space written began
  const char *p = base;
  std::uint64_t line_ends = notes.line_ends;
  if constexpr (Width::kCommon) {
    p = write_common_lines<Width>(writer, lines, entry, notes, line_ends, segment, on_entry);
  }
  while (p < limit) {
    keep_margin(writer);
    char *out = writer.buffer.data() + writer.used;
    const char *const block = p;
    const std::size_t size = std::min<std::size_t>(kBlockSize, limit - block);
    const ByteClasses classes = Width::classify(block, entry.keyword.front());
    // Text that goes on with a token of the piece before follows no space.
    const bool goes_on = block == base && lines.begins_inside_token();
    const bool block_follows_space =
        !goes_on && (block == segment || block[-1] == ' ' || block[-1] == '\n');
    const std::uint64_t follows_space =
        ((classes.space | classes.newline) << 1) | (block_follows_space ? 1u : 0u);
    // Spaces to drop come in runs; each run is one event.
    const std::uint64_t in_lines = size < 64 ? (std::uint64_t{1} << size) - 1 : ~std::uint64_t{0};
    const std::uint64_t dropped = classes.space & follows_space & in_lines;
    std::uint64_t events =
        (classes.newline | (dropped & ~(dropped << 1)) | (classes.first & follows_space)) &
        in_lines;
    const char *run = block;  // copied up to the next event
    // Each event moves `run` on; the events it passed are dropped with it.
    for (; events != 0; events = events_from(events, run - block)) {
      const int at = std::countr_zero(events);
      const char *event = block + at;
      events &= events - 1;
      const char c = *event;
      if (c == ' ') {
        copy_run(out, run, static_cast<std::size_t>(event - run));
        out += event - run;
        run = event + std::countr_one(dropped >> at);
      } else if (c == '\n') {
        // A CR stands only right before a LF, and goes with it.
        const char *content_end = event;
        if (content_end > segment && content_end[-1] == '\r') --content_end;
        if (content_end > run) {
          copy_run(out, run, static_cast<std::size_t>(content_end - run));
          out += content_end - run;
        }
        if (content_end > segment) *out++ = ' ';  // the last token's space, or the empty token's
        *out++ = '\r';
        *out++ = '\n';
        ++line_ends;
        run = segment = event + 1;
        if (at < 63) run += std::countr_one(dropped >> (at + 1));  // the next line's indent goes
      } else if (c == entry.keyword.front() && token_is(event, limit, entry.keyword)) {
        const char *const keyword_end = event + entry.keyword.size();
        copy_run(out, run, static_cast<std::size_t>(keyword_end - run));
        out += keyword_end - run;
        *out++ = ' ';
        writer.used = static_cast<std::size_t>(out - writer.buffer.data());
        // Each number by its own index, so that the numbers stay in
        // registers: stored one by one and read back as a pair, they
        // stalled every entry.
        static_assert(kMaxFollowers == 2);
        EntryNumbers numbers{};
        const char *const after = read_entry_numbers<Width>(keyword_end, limit, entry, numbers);
        on_entry(numbers, writer);
        run = segment = after;
        while (*run == ' ') ++run;  // spaces after the entry are leading ones
        keep_margin(writer);
        out = writer.buffer.data() + writer.used;
      } else if (looks_like_keyword(event, limit, entry.keyword)) [[unlikely]] {
        note_lookalike(notes, line_ends);  // and it goes on with the run, as it is
      }  // else a token that only starts like the keyword: it goes on with the run
    }
    // A CR that ends the block is left for its LF, in the next one.
    const char *const block_end = block + size;
    const char *const copy_end = block_end[-1] == '\r' ? block_end - 1 : block_end;
    if (run < copy_end) {
      copy_run(out, run, static_cast<std::size_t>(copy_end - run));
      out += copy_end - run;
    }
    writer.used = static_cast<std::size_t>(out - writer.buffer.data());
    p = std::max(block_end, run);
  }
  notes.line_ends = line_ends;
}

}  // namespace travolen

#endif
