// SPDX-License-Identifier: MIT
// The few types that every part of the text layer shares: frame numbers,
// where bytes come from and go to, and the shape of an entry.
#ifndef TRAVOLEN_TEXT_BASICS_H
#define TRAVOLEN_TEXT_BASICS_H

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace travolen {

// The byte that ends DOS text: nothing after the first one is read.
inline constexpr char kCtrlZ = 0x1a;

// A frame number or frame total. Sixteen bits, signed: numbers in a file
// are read into this width, and converted files depend on that reading.
using frame_t = std::int16_t;

// Where raw input bytes come from. `read` fills up to `size` bytes and
// returns how many it gave, 0 at the end of the input, or -1 on an error.
struct Source {
  long (*read)(void *context, char *buffer, std::size_t size);
  void *context;
};

// Where output bytes go. `write` takes all `size` bytes or returns false.
struct Sink {
  bool (*write)(void *context, const char *buffer, std::size_t size);
  void *context;
};

// How much the reader asks for at a time, and the size of the output buffer.
inline constexpr std::size_t kChunkSize = std::size_t{512} * 1024;

// The most numbers that may follow an entry's keyword.
inline constexpr std::size_t kMaxFollowers = 2;

// An entry: a keyword token and the number tokens right after it. The text
// layer keeps an entry in one piece and reads its numbers; what they mean
// is the caller's.
struct EntryShape {
  std::string_view keyword;  // not empty, and not beginning with a space
  std::size_t followers;     // 1 to kMaxFollowers
};

// A word like the keyword is one that would be the keyword with spaces
// for tabs or in upper case: after its leading tabs, the keyword in any
// case, then the word's end or a tab. Such words are left as they are,
// and the user is told. The reader never cuts one of at most this many
// bytes, so that it is told the same wherever the text is cut.
inline constexpr std::size_t kLongestLookalike = 64;

// The byte in upper case, where it is an ASCII letter.
inline char upper_ascii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// True when the word that begins at `p` is like `keyword` but not the
// keyword itself. Only bytes before `limit` are looked at: a word cut off
// there before it can be told is not one.
inline bool looks_like_keyword(const char *p, const char *limit, std::string_view keyword) {
  const char *word = p;
  while (word < limit && *word == '\t') ++word;
  if (static_cast<std::size_t>(limit - word) <= keyword.size()) return false;
  bool same = word == p;
  for (std::size_t i = 0; i < keyword.size(); ++i) {
    if (upper_ascii(word[i]) != keyword[i]) return false;
    same = same && word[i] == keyword[i];
  }
  const char after = word[keyword.size()];
  return after == '\t' || (!same && (after == ' ' || after == '\n' || after == '\r'));
}

// True when the word [p, p + size), which may go on, is short and might be
// told to be like `keyword` only with more of it, or with its last byte:
// after its tabs, a beginning of the keyword in any case, and at most one
// byte more.
inline bool may_look_like_keyword(const char *p, std::size_t size, std::string_view keyword) {
  if (size > kLongestLookalike) return false;
  std::size_t tabs = 0;
  while (tabs < size && p[tabs] == '\t') ++tabs;
  const std::size_t rest = size - tabs;
  if (rest > keyword.size() + 1) return false;
  for (std::size_t i = 0; i < rest && i < keyword.size(); ++i) {
    if (upper_ascii(p[tabs + i]) != keyword[i]) return false;
  }
  return true;
}

}  // namespace travolen

#endif
