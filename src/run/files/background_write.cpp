// SPDX-License-Identifier: MIT
#include "background_write.h"

#include <cstring>
#include <new>

// The Windows build's compiler has no std::thread; there the writes are
// made at once.
#if !defined(_WIN32)
#define TRAVOLEN_WRITER_THREAD 1
#include <condition_variable>
#include <mutex>
#include <thread>
#endif

#include "staging/text_basics.h"

namespace travolen {

bool write_and_start_writeback(Handle file, const char *data, std::size_t size,
                               std::uint64_t &offset) {
  if (!write_all(file, data, size)) return false;
  start_writeback(file, offset, size);
  offset += size;
  return true;
}

#if defined(TRAVOLEN_WRITER_THREAD)

// One chunk in hand at a time: the converter fills the next while the
// thread writes this one.
struct BackgroundWrite {
  Handle file = kNoHandle;
  std::uint64_t offset = 0;
  std::unique_ptr<char[]> chunk{new (std::nothrow) char[kChunkSize]};  // no need to zero it
  std::size_t size = 0;  // bytes in `chunk` to write; 0 when the thread is idle
  bool failed = false;
  bool stopping = false;
  bool stopped = false;
  std::mutex mutex;
  std::condition_variable changed;
  std::thread thread;
};

namespace {

// The writer thread: writes each chunk as it is handed over, until it is
// stopped.
void write_chunks(BackgroundWrite &writer) {
  keep_ending_signals_off_this_thread();
  std::unique_lock<std::mutex> lock(writer.mutex);
  for (;;) {
    writer.changed.wait(lock, [&] { return writer.size > 0 || writer.stopping; });
    if (writer.size == 0) return;
    const std::size_t size = writer.size;
    lock.unlock();
    const bool written =
        write_and_start_writeback(writer.file, writer.chunk.get(), size, writer.offset);
    lock.lock();
    writer.failed = writer.failed || !written;
    writer.size = 0;
    writer.changed.notify_all();
  }
}

// Waits until the thread holds no chunk; the lock stays held.
void wait_until_idle(BackgroundWrite &writer, std::unique_lock<std::mutex> &lock) {
  writer.changed.wait(lock, [&] { return writer.size == 0; });
}

}  // namespace

BackgroundWriter start_background_write(Handle file) {
  // Without memory or a thread to be had, the writes are made at once.
  BackgroundWriter writer(new (std::nothrow) BackgroundWrite);
  if (!writer || !writer->chunk) return nullptr;
  writer->file = file;
  try {
    writer->thread = std::thread(write_chunks, std::ref(*writer));
  } catch (const std::exception &) {
    return nullptr;
  }
  return writer;
}

bool write_in_background(BackgroundWrite &writer, const char *data, std::size_t size) {
  std::unique_lock<std::mutex> lock(writer.mutex);
  wait_until_idle(writer, lock);
  if (writer.failed) return false;
  if (size > kChunkSize) {  // a token larger than the chunk: written at once
    writer.failed = !write_and_start_writeback(writer.file, data, size, writer.offset);
    return !writer.failed;
  }
  std::memcpy(writer.chunk.get(), data, size);
  writer.size = size;
  writer.changed.notify_all();
  return true;
}

bool finish_background_write(BackgroundWrite &writer) {
  {
    std::unique_lock<std::mutex> lock(writer.mutex);
    wait_until_idle(writer, lock);
    writer.stopping = true;
    writer.changed.notify_all();
  }
  if (writer.thread.joinable()) writer.thread.join();
  return !writer.failed;
}

void end_background_write(BackgroundWrite *writer) {
  finish_background_write(*writer);
  delete writer;
}

#else

struct BackgroundWrite {};

BackgroundWriter start_background_write(Handle /*file*/) {
  return nullptr;
}

bool write_in_background(BackgroundWrite & /*writer*/, const char * /*data*/,
                         std::size_t /*size*/) {
  return false;
}

bool finish_background_write(BackgroundWrite & /*writer*/) {
  return true;
}

void end_background_write(BackgroundWrite *writer) {
  delete writer;
}

#endif

}  // namespace travolen
