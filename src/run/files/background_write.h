// SPDX-License-Identifier: MIT
// Writing the temporary file from a thread of its own, a chunk at a time,
// so that the disk's share of the work overlaps the conversion.
#ifndef TRAVOLEN_BACKGROUND_WRITE_H
#define TRAVOLEN_BACKGROUND_WRITE_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform.h"

namespace travolen {

struct BackgroundWrite;
void end_background_write(BackgroundWrite *writer);  // finishes and frees it

struct BackgroundWriteEnd {
  void operator()(BackgroundWrite *writer) const { end_background_write(writer); }
};
using BackgroundWriter = std::unique_ptr<BackgroundWrite, BackgroundWriteEnd>;

// Writes now: the bytes at `offset` (which moves past them), then the start
// of their writeback to the disk, so that the final sync has little left.
bool write_and_start_writeback(Handle file, const char *data, std::size_t size,
                               std::uint64_t &offset);

// Starts a writer thread for `file`, which writes as write_and_start_writeback
// does; null where there is none, and the caller writes at once.
BackgroundWriter start_background_write(Handle file);

// Hands `size` bytes to the writer, which copies them and returns (or, when
// they are more than it holds, writes them before it returns). False once a
// write has failed.
bool write_in_background(BackgroundWrite &writer, const char *data, std::size_t size);

// Waits for every write and stops the thread. False if a write failed.
bool finish_background_write(BackgroundWrite &writer);

}  // namespace travolen

#endif
