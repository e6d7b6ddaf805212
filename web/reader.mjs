// SPDX-License-Identifier: MIT
// Reads a file for the converter's worker on a thread of its own. The
// file's byte stream hands its bytes over a few dozen kilobytes at a time,
// and only to a thread that is free to take them: the converter's is busy
// converting, so there the reading waited for each slice's conversion.
// Here the next slices are read while one converts. Each buffer the worker
// sends is filled and sent back, moved, never copied, so that reading
// leaves no garbage.
//
// In:  { file: File }: the file to read, from its start
//      { buffer: ArrayBuffer }: a buffer to fill with the file's next bytes
// Out: { buffer, size }: the buffer, its first `size` bytes filled; fewer
//        than it holds only at the file's end
//      { failed: the error's name }: the file could not be read on
let stream = null;
let queue = Promise.resolve();

// Fills `buffer` from `from`, as far as the file goes.
async function fill(from, buffer) {
  let size = 0;
  while (size < buffer.byteLength) {
    const { value, done } = await from.read(new Uint8Array(buffer, size));
    if (value) buffer = value.buffer;  // the buffer comes back anew with each read
    if (done) break;
    size += value.length;
  }
  return { buffer, size };
}

self.onmessage = ({ data }) => {
  if (data.file) {
    stream = data.file.stream().getReader({ mode: 'byob' });
    return;
  }
  const from = stream;
  queue = queue.then(() => fill(from, data.buffer)).then(
    ({ buffer, size }) => self.postMessage({ buffer, size }, [buffer]),
    (error) => self.postMessage({ failed: error?.name ?? 'Error' }));
};
