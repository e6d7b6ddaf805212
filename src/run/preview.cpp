// SPDX-License-Identifier: MIT
#include "preview.h"

#include <memory>
#include <new>
#include <string>

#include "conversion.h"
#include "staging/byte_classes.h"
#include "staging/number_text.h"

namespace travolen {

// What the preview reads through, allocated once: the reader, and the
// writer the header goes to as the conversion writes it, to be discarded.
// The entries are rescaled by the walk's own rescaler.
struct PreviewText {
  TextReader reader;
  TextWriter writer;
};

namespace {

// The sink of the header the preview reads past: it goes nowhere.
bool discard(void * /*context*/, const char * /*data*/, std::size_t /*size*/) {
  return true;
}

// True for the bytes that end a token on a body line.
bool ends_token(char c) {
  return c == ' ' || c == '\n' || c == '\r';
}

// The longest actor name shown; a longer one is cut there.
constexpr std::size_t kLongestActor = 200;

// What a part's reader asks for at a time: several threads each hold one,
// beside their part's rows, and reads of 64 KiB took no longer than reads
// of 512 KiB, with 2.5 MiB less at the peak.
constexpr std::size_t kPartRead = std::size_t{64} * 1024;

// Walks the body a piece at a time, token by token, as the block writer
// takes it: an entry's keyword and its numbers are always in one piece.
struct Walk {
  Rescaler rescaler;
  PreviewSink sink;
  PreviewSummary &summary;
  std::uint64_t line = 3;       // the line the walk is on
  std::string actor;            // the name after the last ACTOR
  bool actor_next = false;      // the next word names an actor
  bool actor_goes_on = false;   // the actor's name ran to the end of the last piece
  bool actor_quoted = false;    // the name opened a double quote, not closed yet
  bool reset_by_total = false;  // the chain's end is 0 as an end reached the total
  // A part walked on its own notes its entries here instead, as read; the
  // actor's name is noted when it has changed since the last entry.
  PreviewPart *part = nullptr;
  std::uint64_t first_line = 0;
  std::uint32_t actor_changes = 0, noted_changes = 0;
  // A word like FRAMES whose numbers a long line gives in the next piece:
  // its row waits for them, with the actor it stood under.
  bool lookalike_open = false;
  bool number_open = false;  // the number being read ran to the piece's end
  int numbers_read = 0;
  NumberScan number;
  PreviewEntry lookalike;
  std::string lookalike_actor;

  Walk(PreviewSink entry_sink, PreviewSummary &totals) : sink(entry_sink), summary(totals) {}
};

// The next token of [p, end) on the current line, moving `p` past it; empty
// at the line's end, where `p` stays.
std::string_view next_word(const char *&p, const char *end) {
  while (p < end && *p == ' ') ++p;
  const char *const start = p;
  while (p < end && !ends_token(*p)) ++p;
  return std::string_view(start, static_cast<std::size_t>(p - start));
}

// Adds `text` to the actor's name, as far as it is shown.
void add_to_actor(Walk &walk, std::string_view text) {
  ++walk.actor_changes;
  walk.actor.append(text.substr(0, kLongestActor - std::min(walk.actor.size(), kLongestActor)));
}

// Takes a word of a quoted actor's name that is still open: it goes on to
// the word that ends with the closing quote. A word that `goes_on` in the
// next piece is told there.
void add_quoted_word(Walk &walk, std::string_view word, bool goes_on) {
  add_to_actor(walk, " ");
  add_to_actor(walk, word);
  walk.actor_quoted = goes_on || word.back() != '"';
}

// Names the actor after the word after ACTOR. A name that opens a double
// quote and does not close it in the same word goes on (add_quoted_word).
void name_actor(Walk &walk, std::string_view word, bool goes_on) {
  ++walk.actor_changes;
  walk.actor.clear();
  add_to_actor(walk, word);
  walk.actor_quoted = word.front() == '"' && (goes_on || word.size() == 1 || word.back() != '"');
}

// Rescales an entry as the conversion would, on the chain `rescaler`
// holds, and sets its pair and marks.
void rescale_row(Rescaler &rescaler, bool &reset_by_total, PreviewEntry &entry) {
  const frame_t start = entry.old_start, end = entry.old_end;
  const bool repeat = start != 1 && end == 1;
  const bool chained = start != 1 && end != 1;
  const frame_t prev_end = rescaler.chain.prev_end;
  entry.capped = !repeat && end_is_capped(rescaler, end);
  entry.restarts = chained && prev_end == 0 && reset_by_total;
  rescale_entry(rescaler, start, end);
  if (!repeat) reset_by_total = rescaler.chain.prev_end == 0;
  // One at a time, as the rule stores them: a load of the pair at once
  // waits for both stores to reach the cache, a third of the time taking
  // a part's rows took.
  entry.new_start = static_cast<const volatile frame_t &>(rescaler.chain.out_start);
  entry.new_end = static_cast<const volatile frame_t &>(rescaler.chain.out_end);
  entry.reversed = entry.new_end < entry.new_start;
  entry.past_total = start > rescaler.old_total || end > rescaler.old_total;
  if (!repeat) {
    const frame_t exact = exact_scaled_end(rescaler, end);
    entry.late = entry.new_end > exact;
    entry.early = entry.new_end < exact;
  }
}

void count_row(PreviewSummary &summary, const PreviewEntry &entry) {
  ++summary.entries;
  summary.reversed += entry.reversed ? 1 : 0;
  summary.restarts += entry.restarts ? 1 : 0;
  summary.capped += entry.capped ? 1 : 0;
  summary.late += entry.late ? 1 : 0;
  summary.early += entry.early ? 1 : 0;
  summary.past_total += entry.past_total ? 1 : 0;
}

// Notes an entry (or a word like one) of a part walked on its own.
void note_in_part(Walk &walk, frame_t start, frame_t end, bool lookalike) {
  PreviewPart &part = *walk.part;
  if (walk.actor_changes != walk.noted_changes) {
    walk.noted_changes = walk.actor_changes;
    part.names += walk.actor;
    part.name_ends.push_back(part.names.size());
  }
  part.entries.push_back({walk.line - walk.first_line,
                          static_cast<std::uint32_t>(part.name_ends.size()), start, end,
                          lookalike});
}

// Hands an entry's row, rescaled, with its marks, to the sink.
void take_entry(Walk &walk, frame_t start, frame_t end) {
  if (walk.part != nullptr) {
    note_in_part(walk, start, end, false);
    return;
  }
  PreviewEntry entry;
  entry.line = walk.line;
  entry.actor = walk.actor;
  entry.old_start = start;
  entry.old_end = end;
  rescale_row(walk.rescaler, walk.reset_by_total, entry);
  count_row(walk.summary, entry);
  walk.sink.entry(walk.sink.context, entry);
}

// Reads on the two numbers of the open word like FRAMES from [p, end),
// the words after it on its line; true once both are read or the line has
// ended (a missing number reads as 0). A long line comes in pieces, cut
// anywhere between its words: `inside` tells that `p` goes on with the
// word the last piece ended in.
bool read_lookalike_numbers(Walk &walk, const char *p, const char *end, bool inside) {
  frame_t *const numbers[] = {&walk.lookalike.old_start, &walk.lookalike.old_end};
  for (;;) {
    if (walk.number_open) {
      if (inside) {
        const char *const start = p;
        while (p < end && !ends_token(*p)) ++p;
        scan_more(walk.number, std::string_view(start, static_cast<std::size_t>(p - start)));
        if (p == end) return false;
        inside = false;
      }
      *numbers[walk.numbers_read++] = scanned_number(walk.number);
      walk.number_open = false;
    }
    if (walk.numbers_read == 2) return true;
    while (p < end && *p == ' ') ++p;
    if (p == end) return false;
    if (*p == '\n' || *p == '\r') return true;
    walk.number = NumberScan{};
    const char *const start = p;
    while (p < end && !ends_token(*p)) ++p;
    scan_more(walk.number, std::string_view(start, static_cast<std::size_t>(p - start)));
    walk.number_open = true;
    if (p == end) return false;  // the word may go on in the next piece
  }
}

// Hands on the word like FRAMES whose numbers are read: a part's noted
// word gets them, a row goes to the sink.
void give_lookalike(Walk &walk) {
  walk.lookalike_open = false;
  PreviewEntry &word = walk.lookalike;
  word.new_start = word.old_start;
  word.new_end = word.old_end;
  if (walk.part != nullptr) {
    PartEntry &noted = walk.part->entries.back();
    noted.start = word.old_start;
    noted.end = word.old_end;
    return;
  }
  if (walk.sink.lookalike != nullptr) walk.sink.lookalike(walk.sink.context, word);
}

// A word like FRAMES: its row gives the two numbers after it (read as an
// entry's would be, but left as words of their own), as they stay. Where
// the piece ends before them, they are read from the next.
void take_lookalike(Walk &walk, const char *after, const char *end) {
  PreviewEntry &word = walk.lookalike;
  word = PreviewEntry{};
  word.line = walk.line;
  word.actor = walk.actor;
  word.lookalike = true;
  walk.lookalike_open = true;
  walk.numbers_read = 0;
  walk.number_open = false;
  if (walk.part != nullptr) {
    note_in_part(walk, 0, 0, true);  // its numbers are set once read
  } else {
    ++walk.summary.lookalikes;
    add_line(walk.summary.lookalike_lines, walk.line);
  }
  if (read_lookalike_numbers(walk, after, end, false)) {
    give_lookalike(walk);
  } else {
    // The actor's name may change before the numbers come.
    walk.lookalike_actor = walk.actor;
    word.actor = walk.lookalike_actor;
  }
}

// Of a block of 64 bytes: where the LFs are, the bytes that end a word
// before another (a space or a LF), and the bytes that may begin a word
// the walk looks at: the keyword's first letter in either case, a tab
// (which may stand before the keyword in a word like it), or the first
// letter of ACTOR. Most of a body is other words, which the walk need not
// take one by one.
struct WalkClasses {
  std::uint64_t newline = 0, separator = 0, event = 0;
};

WalkClasses classify_for_walk(const char *block) {
  const char keyword = static_cast<char>(kFramesEntry.keyword[0] | kCaseBit);
  WalkClasses classes;
#if defined(TRAVOLEN_HAVE_SSE2) && !defined(TRAVOLEN_NO_SIMD)
  const __m128i newline = _mm_set1_epi8('\n');
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i actor = _mm_set1_epi8('A');
  const __m128i case_bit = _mm_set1_epi8(kCaseBit);
  const __m128i letter = _mm_set1_epi8(keyword);
  for (std::size_t i = 0; i < kBlockSize / 16; ++i) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16 * i));
    const auto bits = [&](__m128i where) {
      return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(where)))
             << (16 * i);
    };
    const __m128i lf = _mm_cmpeq_epi8(bytes, newline);
    classes.newline |= bits(lf);
    classes.separator |= bits(_mm_or_si128(lf, _mm_cmpeq_epi8(bytes, space)));
    classes.event |=
        bits(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, tab), _mm_cmpeq_epi8(bytes, actor)),
                          _mm_cmpeq_epi8(_mm_or_si128(bytes, case_bit), letter)));
  }
#else
  for (std::size_t i = 0; i < kBlockSize; ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    const char c = block[i];
    classes.newline |= c == '\n' ? bit : 0;
    classes.separator |= c == '\n' || c == ' ' ? bit : 0;
    classes.event |= c == '\t' || c == 'A' || static_cast<char>(c | kCaseBit) == keyword ? bit : 0;
  }
#endif
  return classes;
}

// How many bits of `bits` are set: a LF or two in a block, which a loop
// counts faster than the library's call for a processor without POPCNT.
unsigned count_bits(std::uint64_t bits) {
  unsigned count = 0;
  for (; bits != 0; bits &= bits - 1) ++count;
  return count;
}

// True when the word at `p` is ACTOR; `p` is followed by a readable tail.
bool is_actor_word(const char *p, const char *end) {
  constexpr std::string_view kActor = "ACTOR";
  return static_cast<std::size_t>(end - p) >= kActor.size() &&
         std::string_view(p, kActor.size()) == kActor &&
         (p + kActor.size() == end || ends_token(p[kActor.size()]));
}

// Goes past the words that neither name an actor nor are the keyword or
// like it, a block at a time, counting the lines they end: to the next
// word that begins with a byte of `event`, or to the end. Only where no
// actor's name is being read, for there every word counts. The reader's
// readable tail lets a block run past the end.
const char *skip_other_words(Walk &walk, const char *start, const char *p, const char *end) {
  // A word begins after a space or a LF, or where the piece does (a piece
  // that begins inside a word has had that word taken).
  std::uint64_t after_separator = p == start || p[-1] == ' ' || p[-1] == '\n' ? 1 : 0;
  for (; p < end; p += kBlockSize) {
    const auto left = static_cast<std::size_t>(end - p);
    const std::uint64_t inside =
        left >= kBlockSize ? ~std::uint64_t{0} : (std::uint64_t{1} << left) - 1;
    const WalkClasses classes = classify_for_walk(p);
    std::uint64_t starts = classes.event & ((classes.separator << 1) | after_separator) & inside;
    // A word that begins with the A of ACTOR but is another is passed
    // here too: no word is cut at a piece's end but one too long to be
    // ACTOR, and the bytes past the end are there to be read.
    std::uint64_t others = 0;
    for (std::uint64_t rest = starts; rest != 0; rest &= rest - 1) {
      const int at = __builtin_ctzll(rest);
      others |= p[at] == 'A' && !is_actor_word(p + at, end) ? std::uint64_t{1} << at : 0;
    }
    starts &= ~others;
    if (starts != 0) {
      const int at = __builtin_ctzll(starts);
      walk.line += count_bits(classes.newline & ((std::uint64_t{1} << at) - 1));
      return p + at;
    }
    walk.line += count_bits(classes.newline & inside);
    after_separator = classes.separator >> 63;
  }
  return end;
}

// Takes the entry at `p`, the start of a word, if it is in the form nearly
// every entry has: the keyword, one space, and its two numbers in their
// plain form (read_plain_pair_sse2), all before `end`; moves `p` past it.
// Only where no actor's name is being read. False for any other word or
// form, which the walk then takes word by word. `p` is followed by a
// readable tail.
bool take_plain_entry(Walk &walk, const char *&p, const char *end) {
#if defined(TRAVOLEN_HAVE_SSE2) && !defined(TRAVOLEN_NO_SIMD)
  constexpr std::string_view kKeyword = kFramesEntry.keyword;
  if (std::string_view(p, kKeyword.size()) != kKeyword) return false;
  std::uint32_t first = 0, second = 0;
  const char *after = nullptr;
  if (!read_plain_pair_sse2(p + kKeyword.size(), first, second, after) || after > end) {
    return false;
  }
  walk.actor_goes_on = false;
  take_entry(walk, low_16_bits(first), low_16_bits(second));
  p = after;
  return true;
#else
  static_cast<void>(walk);
  static_cast<void>(p);
  static_cast<void>(end);
  return false;
#endif
}

// Takes a piece of the body, as the reader hands it out, word by word.
void walk_piece(Walk &walk, const ReaderLines &lines) {
  const std::string_view text = lines.text();
  const char *p = text.data();
  const char *const end = p + text.size();
  if (walk.lookalike_open && read_lookalike_numbers(walk, p, end, lines.begins_inside_token())) {
    give_lookalike(walk);
  }
  if (lines.begins_inside_token()) {
    // The rest of a long word, which may be an actor's name.
    const char *const start = p;
    while (p < end && !ends_token(*p)) ++p;
    const std::string_view rest(start, static_cast<std::size_t>(p - start));
    if (walk.actor_goes_on) {
      add_to_actor(walk, rest);
      // Where the word ends here, its last byte tells whether a quoted name closes.
      if (walk.actor_quoted && p < end && !rest.empty()) walk.actor_quoted = rest.back() != '"';
    }
    walk.actor_goes_on = walk.actor_goes_on && p == end;
  }
  while (p < end) {
    if (!walk.actor_next && !walk.actor_quoted) {
      p = skip_other_words(walk, text.data(), p, end);
      if (p == end) break;
      if (take_plain_entry(walk, p, end)) continue;
    }
    while (p < end && *p == ' ') ++p;
    if (p < end && (*p == '\n' || *p == '\r')) {
      while (p < end && *p != '\n') ++p;
      if (p < end) ++p;
      ++walk.line;
      walk.actor_next = false;
      walk.actor_quoted = false;  // a name ends with its line
      continue;
    }
    const std::string_view word = next_word(p, end);
    if (word.empty()) break;
    walk.actor_goes_on = false;
    const bool entry = word == kFramesEntry.keyword;
    if (walk.actor_next) {
      name_actor(walk, word, p == end);
      walk.actor_next = false;
      walk.actor_goes_on = p == end;
    } else if (walk.actor_quoted && !entry) {
      add_quoted_word(walk, word, p == end);
      walk.actor_goes_on = p == end;
    } else if (word == "ACTOR") {
      ++walk.actor_changes;
      walk.actor.clear();
      walk.actor_next = true;
    }
    if (entry) {
      walk.actor_quoted = false;  // an entry ends an unclosed name
      const frame_t start = parse_number(next_word(p, end));
      const frame_t entry_end = parse_number(next_word(p, end));
      take_entry(walk, start, entry_end);
    } else if (looks_like_keyword(word.data(), end, kFramesEntry.keyword)) {
      take_lookalike(walk, p, end);
    }
  }
}

// Reads on past the first Ctrl-Z, as the conversion does, to tell whether
// text follows it; `next_line` is the line the walk ended on.
void find_after_ctrl_z(TextReader &reader, std::uint64_t next_line, PreviewSummary &summary) {
  if (!reader.met_ctrl_z) return;
  AfterCtrlZ after{reader.after_ctrl_z, reader.text_after_ctrl_z};
  read_after_ctrl_z(reader.source, reader.buffer, reader.capacity, after);
  if (!after.text) return;
  // The reader's own LF, given to a last line without one, stands on the
  // Ctrl-Z's line.
  summary.ctrl_z_line = next_line - (reader.gave_newline ? 1 : 0);
  summary.after_ctrl_z = after.bytes;
}

}  // namespace

ConvertStatus preview(Source input, FrameRequest frames, PreviewSink sink,
                      PreviewSummary &summary) {
  // The buffers need no zeroing; without memory for them there is no run.
  auto text = std::unique_ptr<PreviewText>(new (std::nothrow) PreviewText);
  if (!text) return ConvertStatus::out_of_memory;
  text->reader.source = input;
  text->writer.sink = Sink{discard, nullptr};
  summary = PreviewSummary{};
  Walk walk(sink, summary);
  const ConvertStatus header =
      convert_header(text->reader, text->writer, walk.rescaler, frames, walk.line);
  if (header != ConvertStatus::ok) return header;
  summary.old_total = walk.rescaler.old_total;
  summary.new_total = walk.rescaler.new_total;
  summary.ratio = walk.rescaler.frame_ratio;
  if (sink.totals != nullptr) sink.totals(sink.context, summary);
  ReaderLines lines;
  TextReader &reader = text->reader;
  while (read_lines(reader, lines, kFramesEntry)) walk_piece(walk, lines);
  if (reader.failed) return read_status(reader);
  find_after_ctrl_z(reader, walk.line, summary);
  return ConvertStatus::ok;
}

PartWalker::~PartWalker() {
  delete text;
}

void walk_part(PartWalker &walker, Source input, std::uint64_t offset, FrameRequest frames,
               PreviewPart &part) {
  part.status = ConvertStatus::ok;
  part.entries.clear();
  part.names.clear();
  part.name_ends.clear();
  part.names_actor = false;
  part.lines = 0;
  if (walker.text == nullptr) {
    walker.text = new (std::nothrow) PreviewText;
    if (walker.text != nullptr) walker.text->reader.chunk = kPartRead;
  }
  if (walker.text == nullptr) {
    part.status = ConvertStatus::out_of_memory;
    return;
  }
  TextReader &reader = walker.text->reader;
  restart_reader(reader, input, offset);
  PreviewSummary unused;
  Walk walk(PreviewSink{nullptr, nullptr}, unused);
  walk.part = &part;
  walk.line = 0;
  if (offset == 0) {
    walker.text->writer.sink = Sink{discard, nullptr};
    part.status = convert_header(reader, walker.text->writer, walk.rescaler, frames, walk.line);
    if (part.status != ConvertStatus::ok) return;
    part.rescaler = walk.rescaler;
    part.body_line = walk.first_line = walk.line;
  }
  // A part's entries are held until its turn: without memory for them,
  // there is no table.
  try {
    ReaderLines lines;
    while (read_lines(reader, lines, kFramesEntry)) walk_piece(walk, lines);
    part.names_actor = walk.actor_changes != 0;
    if (part.names_actor) part.last_actor = walk.actor;
  } catch (const std::bad_alloc &) {
    part.status = ConvertStatus::out_of_memory;
    return;
  }
  if (reader.failed) part.status = read_status(reader);
  part.lines = walk.line - walk.first_line;
  part.met_ctrl_z = reader.met_ctrl_z;
  part.ctrl_z_at = reader.ctrl_z_at;
  part.gave_newline = reader.gave_newline;
}

void start_parts(PartsChain &chain, const PreviewPart &first) {
  chain.rescaler = first.rescaler;
  chain.reset_by_total = false;
  chain.line = first.body_line;
  chain.actor.clear();
}

void take_part(PartsChain &chain, const PreviewPart &part, PreviewSink sink,
               PreviewSummary *summary) {
  for (const PartEntry &noted : part.entries) {
    PreviewEntry entry;
    entry.line = chain.line + noted.line;
    if (noted.actor == 0) {
      entry.actor = chain.actor;
    } else {
      const std::size_t begin = noted.actor == 1 ? 0 : part.name_ends[noted.actor - 2];
      entry.actor =
          std::string_view(part.names).substr(begin, part.name_ends[noted.actor - 1] - begin);
    }
    entry.old_start = noted.start;
    entry.old_end = noted.end;
    if (noted.lookalike) {
      entry.new_start = noted.start;
      entry.new_end = noted.end;
      entry.lookalike = true;
      if (summary != nullptr) {
        ++summary->lookalikes;
        add_line(summary->lookalike_lines, entry.line);
      }
      if (sink.lookalike != nullptr) sink.lookalike(sink.context, entry);
      continue;
    }
    rescale_row(chain.rescaler, chain.reset_by_total, entry);
    if (summary != nullptr) count_row(*summary, entry);
    if (sink.entry != nullptr) sink.entry(sink.context, entry);
  }
  chain.line += part.lines;
  if (part.names_actor) chain.actor = part.last_actor;
}

void pass_part(PartsChain &chain, const PreviewPart &part) {
  // A repeat, or a word like FRAMES, leaves the chain as it is; any other
  // entry sets it from its own end, and a chained one from the end of the
  // one before it as well: the last two such entries are all it takes.
  const auto moves_chain = [](const PartEntry &noted) {
    return !noted.lookalike && !(noted.start != 1 && noted.end == 1);
  };
  const std::vector<PartEntry> &entries = part.entries;
  std::size_t last = entries.size();
  while (last > 0 && !moves_chain(entries[last - 1])) --last;
  if (last > 0) {
    std::size_t before = last - 1;
    while (before > 0 && !moves_chain(entries[before - 1])) --before;
    PreviewEntry row;
    for (const std::size_t at : {before, last}) {
      if (at == 0) continue;
      row.old_start = entries[at - 1].start;
      row.old_end = entries[at - 1].end;
      rescale_row(chain.rescaler, chain.reset_by_total, row);
    }
  }
  chain.line += part.lines;
  if (part.names_actor) chain.actor = part.last_actor;
}

void add_counts(PreviewSummary &total, const PreviewSummary &part) {
  total.entries += part.entries;
  total.reversed += part.reversed;
  total.restarts += part.restarts;
  total.capped += part.capped;
  total.late += part.late;
  total.early += part.early;
  total.past_total += part.past_total;
  total.lookalikes += part.lookalikes;
  // No line is in two parts: the part's first lines are added as they
  // come, and where it had more than it kept, so has the total.
  const FirstLines &lines = part.lookalike_lines;
  for (std::size_t i = 0; i < lines.kept; ++i) add_line(total.lookalike_lines, lines.lines[i]);
  if (lines.more) total.lookalike_lines.more = true;
}

}  // namespace travolen
