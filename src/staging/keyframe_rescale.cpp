// SPDX-License-Identifier: MIT
#include "keyframe_rescale.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace travolen {

bool begin_rescale(Rescaler &rescaler, frame_t new_total, frame_t old_total) {
  if (old_total == 0) return false;
  rescaler.new_total = new_total;
  rescaler.old_total = old_total;
  // The double quotient of two 16-bit values, rounded once to single
  // precision, is the correctly rounded single-precision ratio.
  rescaler.frame_ratio = static_cast<float>(static_cast<double>(new_total) / old_total);
  rescaler.chain = Chain{};
  return true;
}

frame_t scaled_end(const Rescaler &rescaler, frame_t end) {
  // A 16-bit integer times a float is exact in double, so only the ceiling
  // rounds. It is taken on integers (|product| < 2^31), inline and without
  // a branch, where std::ceil is a library call on plain x86-64.
  const double product = static_cast<double>(end) * static_cast<double>(rescaler.frame_ratio);
  auto up = static_cast<std::int64_t>(product);  // toward zero
  up += static_cast<double>(up) < product ? 1 : 0;
  const std::int64_t held = std::min<std::int64_t>(up, rescaler.new_total);
  return static_cast<frame_t>(std::max<std::int64_t>(held, -32768));
}

namespace {

// end * new total / old total as a fraction with a positive denominator:
// every 16-bit product fits 64 bits.
struct Fraction {
  std::int64_t numerator, denominator;
};

Fraction exact_product(const Rescaler &rescaler, frame_t end) {
  const std::int64_t numerator = std::int64_t{end} * rescaler.new_total;
  const std::int64_t denominator = rescaler.old_total;
  return denominator < 0 ? Fraction{-numerator, -denominator} : Fraction{numerator, denominator};
}

}  // namespace

frame_t exact_scaled_end(const Rescaler &rescaler, frame_t end) {
  const Fraction exact = exact_product(rescaler, end);
  // Division truncates toward zero: a positive remainder means one more.
  const std::int64_t up =
      exact.numerator / exact.denominator + (exact.numerator % exact.denominator > 0 ? 1 : 0);
  const std::int64_t held = std::min<std::int64_t>(up, rescaler.new_total);
  return static_cast<frame_t>(std::max<std::int64_t>(held, -32768));
}

bool end_is_capped(const Rescaler &rescaler, frame_t end) {
  // The product passes the total, and so does its ceiling, and only then.
  const Fraction exact = exact_product(rescaler, end);
  return exact.numerator > std::int64_t{rescaler.new_total} * exact.denominator;
}

namespace {

// The kept scaled end of `index`, worked out at its first use.
const ScaledEnds::Kept &kept_end(const Rescaler &rescaler, std::uint16_t index) {
  ScaledEnds &ends = *rescaler.ends;
  std::uint64_t &known = ends.known[index / 64];
  const std::uint64_t bit = std::uint64_t{1} << (index % 64);
  ScaledEnds::Kept &kept = ends.kept[index];
  if ((known & bit) == 0) [[unlikely]] {
    kept.scaled = scaled_end(rescaler, static_cast<frame_t>(index));
    kept.text = number_word(kept.scaled);
    kept.next_start = number_word(
        kept.scaled == rescaler.new_total ? frame_t{1} : static_cast<frame_t>(kept.scaled + 1));
    known |= bit;
  }
  return kept;
}

// scaled_end, from the rescaler's kept ends where it has them.
frame_t kept_scaled_end(const Rescaler &rescaler, frame_t end) {
  const auto index = static_cast<std::uint16_t>(end);
  if (rescaler.ends == nullptr || index >= ScaledEnds::kSize) return scaled_end(rescaler, end);
  return kept_end(rescaler, index).scaled;
}

}  // namespace

void rescale_entry(Rescaler &rescaler, frame_t start, frame_t end) {
  Chain &chain = rescaler.chain;
  if (start != 1 && end == 1) return;  // neither rule fits: repeat the last pair
  chain.out_start = start == 1 ? frame_t{1} : static_cast<frame_t>(chain.prev_end + 1);
  chain.out_end = kept_scaled_end(rescaler, end);
  chain.prev_end = chain.out_end == rescaler.new_total ? frame_t{0} : chain.out_end;
}

void open_chain(Rescaler &rescaler, OpenChain &open) {
  open.count = 0;
  open.end_known = false;
  open.settled = false;
  rescaler.chain = Chain{};
  rescaler.open = &open;
}

namespace {

// True when the pair written for (start, end) depends on the chain before
// the part; moves the open chain on, as far as the entry tells.
bool depends_on_chain_before(OpenChain &open, frame_t start, frame_t end) {
  if (start == 1) {  // a fresh chain
    open.settled = true;
    return false;
  }
  if (end == 1) return true;  // a repeat of a pair not known yet
  if (open.end_known) {       // laid after an end of the part's own
    open.settled = true;
    return false;
  }
  open.end_known = true;  // its start is not known, but its end is
  return true;
}

// Writes an entry's pair, each number followed by a space, at `out`, which
// has room for both; returns its width.
std::size_t format_pair(char *out, const Chain &chain) {
  const std::size_t first = format_number(out, chain.out_start);
  return first + format_number(out + first, chain.out_end);
}

// Applies the rule to an entry of a part whose chain is still open, noting
// the entry if its pair cannot be known yet.
void rescale_open_entry(Rescaler &rescaler, frame_t start, frame_t end, TextWriter &out) {
  OpenChain &open = *rescaler.open;
  if (open.count == open.noted.size()) {
    // No room to note more: the sink closes the chain before it writes.
    flush(out);
    if (rescaler.open != nullptr) open.count = 0;  // a failed write: the run fails anyway
  }
  const bool noted = rescaler.open != nullptr && depends_on_chain_before(open, start, end);
  rescale_entry(rescaler, start, end);
  if (noted) {
    char pair[2 * kNumberStore];
    open.noted[open.count++] = {out.used, format_pair(pair, rescaler.chain), start, end};
  }
  if (rescaler.open != nullptr && open.settled) rescaler.open = nullptr;
}

void note_entry(EntryLog &log, const EntryNumbers &numbers, const Rescaler &rescaler) {
  if (log.count++ < log.limit) {
    log.entries.push_back(
        {numbers[0], numbers[1], rescaler.chain.out_start, rescaler.chain.out_end});
  }
}

NumberWord number_word_of_one() {
  return number_word(frame_t{1});
}

// rescale_entry for a run with kept ends and a known chain, writing the
// pair at `out` (which has room for two words) from the kept texts: no
// number is formatted once its end is known. Returns the pair's width.
std::size_t rescale_kept_entry(Rescaler &rescaler, frame_t start, frame_t end, char *out) {
  const auto index = static_cast<std::uint16_t>(end);
  Chain &chain = rescaler.chain;
  if ((start != 1 && end == 1) || index >= ScaledEnds::kSize) [[unlikely]] {
    rescale_entry(rescaler, start, end);
    return format_pair(out, chain);
  }
  if (chain.prev_end != rescaler.next_start_after) [[unlikely]] {  // a chain set from outside
    rescaler.next_start_after = chain.prev_end;
    rescaler.next_start = number_word(static_cast<frame_t>(chain.prev_end + 1));
  }
  // Selected, not branched on: entries at frame 1 come at no fixed rhythm.
  const bool fresh = start == 1;
  const NumberWord start_text = fresh ? number_word_of_one() : rescaler.next_start;
  chain.out_start = fresh ? frame_t{1} : static_cast<frame_t>(chain.prev_end + 1);
  const ScaledEnds::Kept &kept = kept_end(rescaler, index);
  chain.out_end = kept.scaled;
  chain.prev_end = kept.scaled == rescaler.new_total ? frame_t{0} : kept.scaled;
  rescaler.next_start_after = chain.prev_end;
  rescaler.next_start = kept.next_start;
  const std::size_t first = put_number_word(out, start_text);
  return first + put_number_word(out + first, kept.text);
}

}  // namespace

std::size_t close_chain(Rescaler &rescaler, OpenChain &open, const Chain &before, char *buffer,
                        std::size_t text_begin) {
  Rescaler replay = rescaler;
  replay.chain = before;
  char pairs[kMaxOpenEntries][2 * kNumberStore];
  std::size_t widths[kMaxOpenEntries];
  for (std::size_t i = 0; i < open.count; ++i) {
    rescale_entry(replay, open.noted[i].start, open.noted[i].end);
    widths[i] = format_pair(pairs[i], replay.chain);
  }
  if (!open.settled) rescaler.chain = replay.chain;  // else the part's own chain is the same
  rescaler.open = nullptr;
  const std::size_t count = open.count;
  open.count = 0;
  if (count == 0) return text_begin;
  // The text up to the last noted pair first goes to the front of the
  // buffer, out of the way: the room before the text is at least what the
  // pairs can grow by, so rebuilding it from the back, pair by pair, never
  // overwrites what is still to be read. What follows the last pair stays.
  const std::size_t shift = text_begin;
  std::size_t to = open.noted[count - 1].at + open.noted[count - 1].width;
  std::memmove(buffer, buffer + shift, to - shift);
  for (std::size_t i = count; i-- > 0;) {
    to -= widths[i];
    std::memcpy(buffer + to, pairs[i], widths[i]);
    const std::size_t from = i == 0 ? text_begin : open.noted[i - 1].at + open.noted[i - 1].width;
    const std::size_t size = open.noted[i].at - from;
    to -= size;
    std::memmove(buffer + to, buffer + from - shift, size);
  }
  return to;
}

namespace {

// rewrite_body_lines for one width of the byte classification.
template <typename Width>
void rewrite_lines_with(Rescaler &rescaler, const ReaderLines &lines, TextWriter &writer,
                        BodyNotes &notes) {
  write_lines<Width>(writer, lines, kFramesEntry, notes,
                     [&rescaler](const EntryNumbers &numbers, TextWriter &out) {
                       ++rescaler.entries;
                       // The block writer keeps kOutputMargin bytes free: room for both numbers.
                       char *const at = out.buffer.data() + out.used;
                       if (rescaler.open == nullptr && rescaler.ends != nullptr) {
                         out.used += rescale_kept_entry(rescaler, numbers[0], numbers[1], at);
                       } else {
                         if (rescaler.open == nullptr) {
                           rescale_entry(rescaler, numbers[0], numbers[1]);
                         } else {
                           rescale_open_entry(rescaler, numbers[0], numbers[1], out);
                         }
                         out.used += format_pair(out.buffer.data() + out.used, rescaler.chain);
                       }
                       if (rescaler.log != nullptr) note_entry(*rescaler.log, numbers, rescaler);
                     });
}

#if defined(TRAVOLEN_HAVE_AVX2)
// The AVX2 width: everything the loop calls is compiled into it, so that
// the classification's 32-byte steps are inlined too.
TRAVOLEN_AVX2 __attribute__((flatten)) void rewrite_lines_avx2(Rescaler &rescaler,
                                                               const ReaderLines &lines,
                                                               TextWriter &writer,
                                                               BodyNotes &notes) {
  rewrite_lines_with<Avx2Classes>(rescaler, lines, writer, notes);
}

// The AVX-512 width, compiled in the same way.
TRAVOLEN_AVX512 __attribute__((flatten)) void rewrite_lines_avx512(Rescaler &rescaler,
                                                                   const ReaderLines &lines,
                                                                   TextWriter &writer,
                                                                   BodyNotes &notes) {
  rewrite_lines_with<Avx512Classes>(rescaler, lines, writer, notes);
}
#endif

#if defined(TRAVOLEN_HAVE_SSSE3)
// The SSSE3 width, compiled as the AVX2 one is.
TRAVOLEN_SSSE3 __attribute__((flatten)) void rewrite_lines_ssse3(Rescaler &rescaler,
                                                                 const ReaderLines &lines,
                                                                 TextWriter &writer,
                                                                 BodyNotes &notes) {
  rewrite_lines_with<Ssse3Classes>(rescaler, lines, writer, notes);
}
#endif

}  // namespace

void rewrite_body_lines(Rescaler &rescaler, const ReaderLines &lines, TextWriter &writer,
                        BodyNotes &notes) {
  switch (text_width()) {
#if defined(TRAVOLEN_HAVE_AVX2)
    case TextWidth::avx512:
      return rewrite_lines_avx512(rescaler, lines, writer, notes);
    case TextWidth::avx2:
      return rewrite_lines_avx2(rescaler, lines, writer, notes);
#endif
#if defined(TRAVOLEN_HAVE_SSSE3)
    case TextWidth::ssse3:
      return rewrite_lines_ssse3(rescaler, lines, writer, notes);
#endif
#if defined(TRAVOLEN_HAVE_SSE2)
    case TextWidth::sse2:
      return rewrite_lines_with<Sse2Classes>(rescaler, lines, writer, notes);
#endif
    default:
      return rewrite_lines_with<PortableClasses>(rescaler, lines, writer, notes);
  }
}

}  // namespace travolen
