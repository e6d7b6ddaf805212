// SPDX-License-Identifier: MIT
// Makes the Blob of a conversion's output on a thread of its own, for the
// converter's worker: a Blob made of bytes copies them, some 50 ms for
// 64 MiB, which on the converting thread held the conversion up. Each
// batch of bytes it is sent becomes a part, and goes back, moved, never
// copied, to be filled again.
//
// In:  { start: true }: a new output begins; the parts of any before it go
//      { batch: ArrayBuffer, size }: the next `size` bytes of the output
//      { end: true }: the output is whole
// Out: { batch }: the buffer back, its bytes kept
//      { blob }: the parts since the last end, as one Blob
const parts = [];

self.onmessage = ({ data }) => {
  if (data.start) {
    parts.length = 0;
    return;
  }
  if (data.end) {
    self.postMessage({ blob: new Blob(parts) });
    parts.length = 0;
    return;
  }
  parts.push(new Blob([new Uint8Array(data.batch, 0, data.size)]));
  self.postMessage({ batch: data.batch }, [data.batch]);
};
