// SPDX-License-Identifier: MIT
// Runs a conversion away from the page, so that a large file holds it up
// for no moment. The file is read a slice at a time and the output kept
// as a Blob of parts, so that neither is ever held whole: a file of any
// size converts in little more memory than its output.
//
// In:  { id, file: File, frames: string }
// Out: { ready } once loaded, or { failed: text } when loading failed;
//      { id, progress: bytes read, total } as it goes;
//      { id, status, message, frames, blob, size, rows, entryCount } at the end,
//      rows being the first entries as travolen.mjs's previewStream gives them.
import { load } from './travolen.mjs';

const SHOWN_ENTRIES = 200;
const SLICE = 16 << 20;          // bytes of the file read at once: fewer, larger reads are faster
const PREVIEW_SLICE = 256 << 10; // the table's rows are mostly near the start
const BATCH = 32 << 20;          // output bytes gathered before they become a Blob
const PROGRESS_EVERY_MS = 100;
const PREVIEW_READ = 64 << 20;   // the most of the file read again for the table's rows

let travolen = null;
const loading = load().then((loaded) => {
  travolen = loaded;
  self.postMessage({ ready: true });
}, (error) => {
  self.postMessage({ failed: String(error?.message ?? error) });
});

// A read for travolen.mjs of the file's first `total` bytes, `slice` at
// a time, telling `read_to` how far it has come after each.
function file_reader(file, total, slice, read_to = () => {}) {
  const files = new FileReaderSync();
  let at = 0;
  return () => {
    if (at >= total) return null;
    const bytes = new Uint8Array(files.readAsArrayBuffer(file.slice(at, Math.min(total, at + slice))));
    if (bytes.length === 0) throw new Error('the file ended early');
    at += bytes.length;
    read_to(at);
    return bytes;
  };
}

// The first SHOWN_ENTRIES entries with their lines, actors and marks,
// from a second reading of the start of the file.
function preview_file(file, frames) {
  const read = file_reader(file, Math.min(file.size, PREVIEW_READ), PREVIEW_SLICE);
  return travolen.previewStream({ read }, frames, SHOWN_ENTRIES).rows;
}

function convert_file({ id, file, frames }) {
  const total = file.size;
  let told = 0;
  const read = file_reader(file, total, SLICE, (at) => {
    const now = performance.now();
    if (now - told >= PROGRESS_EVERY_MS) {
      told = now;
      self.postMessage({ id, progress: at, total });
    }
  });
  // The output is copied into one batch, which becomes a Blob part when
  // full and is then used again: the output leaves no garbage behind.
  const parts = [];
  const batch = new Uint8Array(BATCH);
  let batched = 0;
  let size = 0;
  const keep_batch = () => {
    if (batched > 0) parts.push(new Blob([batch.subarray(0, batched)]));
    batched = 0;
  };
  const write = (bytes) => {
    for (let at = 0; at < bytes.length;) {
      const n = Math.min(bytes.length - at, BATCH - batched);
      batch.set(bytes.subarray(at, at + n), batched);
      batched += n;
      at += n;
      if (batched === BATCH) keep_batch();
    }
    size += bytes.length;
    return true;
  };
  const result = travolen.convertStream({ read, write }, frames);
  keep_batch();
  const blob = result.status === 0 ? new Blob(parts, { type: 'application/octet-stream' }) : null;
  let rows = [];
  if (result.status === 0 && result.entryCount > 0) {
    try {
      rows = preview_file(file, frames);
    } catch {
      rows = [];  // the table is left out; the converted file stands
    }
  }
  return { id, status: result.status, message: result.message, frames: result.frames, blob,
    size: result.status === 0 ? size : 0, rows, entryCount: result.entryCount };
}

self.onmessage = async ({ data }) => {
  await loading;
  if (!travolen) return;
  try {
    self.postMessage(convert_file(data));
  } catch (error) {
    // Out of memory for the module, say: never a page left waiting.
    self.postMessage({ id: data.id, status: 1, message: `The conversion failed: ${error?.message ?? error}.`,
      frames: 0, blob: null, size: 0, rows: [], entryCount: 0 });
  }
};
