// SPDX-License-Identifier: MIT
// Reads a file for the converter's worker on a thread of its own, a few
// slices at once. A browser hands a file's bytes over to the thread that
// asked for them, and only while that thread is free to take them: the
// converter's is busy converting. One stream read after another also
// leaves the browser idle between reads; several slices read side by side
// came in twice as fast. Each buffer the worker sends is filled with the
// next slice of the file, through that slice's own byte stream, and sent
// back in the order it came, moved, never copied, so that reading leaves
// no garbage and holds no more than the buffers the worker lends.
//
// In:  { file: File }: the file to read, from its start
//      { buffer: ArrayBuffer }: a buffer to fill with the file's next bytes
// Out: { buffer, size }: the buffer, its first `size` bytes filled; fewer
//        than it holds only at the file's end
//      { failed: the error's name }: the file could not be read on
let file = null;
let next = 0;  // where the slice for the next buffer begins
let over = false;  // a failure has been sent: nothing more is
let sent = Promise.resolve();  // the buffers go back in the order they came

// Fills `buffer` from the byte stream `from`, as far as it goes.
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

// Reads the next slice into `buffer`, at once, and sends it in its turn.
function read_slice(buffer) {
  const from = Math.min(next, file.size);
  const to = Math.min(file.size, from + buffer.byteLength);
  next = to;
  const read = from < to ? fill(file.slice(from, to).stream().getReader({ mode: 'byob' }), buffer)
    : Promise.resolve({ buffer, size: 0 });
  sent = sent.then(() => read).then(({ buffer: filled, size }) => {
    if (!over) self.postMessage({ buffer: filled, size }, [filled]);
  }, (error) => {
    if (over) return;
    over = true;
    self.postMessage({ failed: error?.name ?? 'Error' });
  });
}

self.onmessage = ({ data }) => {
  if (data.file) {
    file = data.file;
    next = 0;
    over = false;
    return;
  }
  read_slice(data.buffer);
};
