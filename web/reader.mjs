// SPDX-License-Identifier: MIT
// Reads a file for the converter's worker on a thread of its own, a few
// slices at once. A browser hands a file's bytes over to the thread that
// asked for them, and only while that thread is free to take them: the
// converter's is busy converting. One stream read after another also
// leaves the disk and the browser idle between reads; several slices read
// side by side came in twice as fast. Each slice is sent on as it is read
// and in order, moved, never copied; no more than `ahead` slices are read
// or waiting at once, so that a large file is never held.
//
// In:  { file: File, sizes: [bytes, ...], ahead }: read `file` from its
//        start, slices of the sizes given in turn, the last size for the
//        rest of the file
//      { taken: true }: the worker is done with a slice it was sent
// Out: { buffer, size }: the next slice, its `size` bytes in `buffer`;
//        shorter than asked only at the file's end, then one of size 0
//      { failed: the error's name }: the file could not be read on
let file = null;
let sizes = [];
let ahead = 1;
let next = 0;         // where the next slice to be asked for begins
let count = 0;        // slices asked for so far
let out = 0;          // slices read or waiting that the worker is not done with
let asked_all = false;  // the slice that ends the file has been asked for
let asked_end = false;  // and the empty one after it
let over = false;     // the end or a failure has been sent: nothing more is
let sent = Promise.resolve();  // the slices are sent in the order they were asked for

// The size of the `index`th slice.
const slice_size = (index) => sizes[Math.min(index, sizes.length - 1)];

// Sends what `read` gives, once every slice asked for before it is sent.
function send_in_turn(read) {
  sent = sent.then(() => read).then((buffer) => {
    if (over) return;
    if (buffer.byteLength === 0) over = true;
    self.postMessage({ buffer, size: buffer.byteLength }, [buffer]);
  }, (error) => {
    if (over) return;
    over = true;
    self.postMessage({ failed: error?.name ?? 'Error' });
  });
}

// Asks for slices while fewer than `ahead` are out; after the last, once,
// for the empty one that says the file has ended.
function read_on() {
  while (!asked_all && out < ahead) {
    const from = next;
    next = Math.min(file.size, from + slice_size(count++));
    asked_all = next === file.size;
    ++out;
    send_in_turn(file.slice(from, next).arrayBuffer());
  }
  if (asked_all && !asked_end && out < ahead) {
    asked_end = true;
    ++out;
    send_in_turn(Promise.resolve(new ArrayBuffer(0)));
  }
}

self.onmessage = ({ data }) => {
  if (data.file) {
    ({ file, sizes, ahead } = data);
    read_on();
    return;
  }
  --out;
  read_on();
};
