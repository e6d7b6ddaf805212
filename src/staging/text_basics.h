// SPDX-License-Identifier: MIT
// The few types that every part of the text layer shares: frame numbers,
// where bytes come from and go to, and the shape of an entry.
#ifndef TRAVOLEN_TEXT_BASICS_H
#define TRAVOLEN_TEXT_BASICS_H

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace travolen {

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

}  // namespace travolen

#endif
