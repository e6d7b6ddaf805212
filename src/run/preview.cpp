// SPDX-License-Identifier: MIT
#include "preview.h"

#include <memory>
#include <new>
#include <string>

#include "conversion.h"
#include "staging/number_text.h"

namespace travolen {

namespace {

bool discard(void * /*context*/, const char * /*data*/, std::size_t /*size*/) {
  return true;
}

char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool ends_token(char c) {
  return c == ' ' || c == '\n' || c == '\r';
}

// The longest actor name shown; a longer one is cut there.
constexpr std::size_t kLongestActor = 200;

// Walks the body a piece at a time, token by token, as the block writer
// takes it: an entry's keyword and its numbers are always in one piece.
struct Walk {
  Rescaler rescaler;
  PreviewSink sink;
  PreviewSummary &summary;
  std::uint64_t line = 3;       // the body begins on the third line
  std::string actor;            // the word after the last ACTOR
  bool actor_next = false;      // the next word names an actor
  bool actor_goes_on = false;   // the actor's name ran to the end of the last piece
  bool reset_by_total = false;  // the chain's end is 0 as an end reached the total
  bool lookalike = false;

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

void take_entry(Walk &walk, frame_t start, frame_t end) {
  Rescaler &rescaler = walk.rescaler;
  const bool repeat = start != 1 && end == 1;
  const bool chained = start != 1 && end != 1;
  const frame_t prev_end = rescaler.chain.prev_end;
  PreviewEntry entry;
  entry.line = walk.line;
  entry.actor = walk.actor;
  entry.old_start = start;
  entry.old_end = end;
  entry.capped = !repeat && end_is_capped(rescaler, end);
  entry.restarts = chained && prev_end == 0 && walk.reset_by_total;
  rescale_entry(rescaler, start, end);
  if (!repeat) walk.reset_by_total = rescaler.chain.prev_end == 0;
  entry.new_start = rescaler.chain.out_start;
  entry.new_end = rescaler.chain.out_end;
  entry.reversed = entry.new_end < entry.new_start;
  PreviewSummary &summary = walk.summary;
  ++summary.entries;
  summary.reversed += entry.reversed ? 1 : 0;
  summary.restarts += entry.restarts ? 1 : 0;
  summary.capped += entry.capped ? 1 : 0;
  walk.sink.entry(walk.sink.context, entry);
}

void walk_piece(Walk &walk, const ReaderLines &lines) {
  const std::string_view text = lines.text();
  const char *p = text.data();
  const char *const end = p + text.size();
  if (lines.begins_inside_token()) {
    // The rest of a long word, which may be an actor's name.
    const char *const start = p;
    while (p < end && !ends_token(*p)) ++p;
    if (walk.actor_goes_on && walk.actor.size() < kLongestActor) {
      walk.actor.append(start, std::min<std::size_t>(kLongestActor - walk.actor.size(),
                                                     static_cast<std::size_t>(p - start)));
    }
    walk.actor_goes_on = walk.actor_goes_on && p == end;
  }
  while (p < end) {
    while (p < end && *p == ' ') ++p;
    if (p < end && (*p == '\n' || *p == '\r')) {
      while (p < end && *p != '\n') ++p;
      if (p < end) ++p;
      ++walk.line;
      walk.actor_next = false;
      continue;
    }
    const std::string_view word = next_word(p, end);
    if (word.empty()) break;
    walk.actor_goes_on = false;
    if (walk.actor_next) {
      walk.actor.assign(word.substr(0, kLongestActor));
      walk.actor_next = false;
      walk.actor_goes_on = p == end;
    } else if (word == "ACTOR") {
      walk.actor.clear();
      walk.actor_next = true;
    }
    if (word == kFramesEntry.keyword) {
      const frame_t start = parse_number(next_word(p, end));
      const frame_t entry_end = parse_number(next_word(p, end));
      take_entry(walk, start, entry_end);
    } else if (looks_like_entry(word)) {
      walk.lookalike = true;
    }
  }
}

}  // namespace

bool looks_like_entry(std::string_view token) {
  const std::string_view keyword = kFramesEntry.keyword;
  while (!token.empty() && token.front() == '\t') token.remove_prefix(1);
  if (token.size() < keyword.size()) return false;
  for (std::size_t i = 0; i < keyword.size(); ++i) {
    if (upper(token[i]) != keyword[i]) return false;
  }
  return token.size() == keyword.size() || token[keyword.size()] == '\t';
}

ConvertStatus preview(Source input, frame_t new_total, PreviewSink sink, PreviewSummary &summary) {
  // The buffers need no zeroing; without memory for them there is no run.
  auto state = std::unique_ptr<Conversion>(new (std::nothrow) Conversion);
  if (!state) return ConvertStatus::out_of_memory;
  state->reader.source = input;
  state->writer.sink = Sink{discard, nullptr};
  summary = PreviewSummary{};
  Walk walk(sink, summary);
  const ConvertStatus header =
      convert_header(state->reader, state->writer, walk.rescaler, new_total);
  if (header != ConvertStatus::ok) return header;
  ReaderLines lines;
  while (read_lines(state->reader, lines, kFramesEntry)) walk_piece(walk, lines);
  if (state->reader.failed) return read_status(state->reader);
  summary.lookalikes = summary.entries == 0 && walk.lookalike;
  return ConvertStatus::ok;
}

}  // namespace travolen
