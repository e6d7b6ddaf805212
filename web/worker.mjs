// SPDX-License-Identifier: MIT
// Runs conversions and previews away from the page, so that a large file
// holds it up for no moment. The file is read a slice at a time and the
// output kept as a Blob of parts, or written as it comes to a file the
// user picked, so that neither is ever held whole. The results it made
// are held here, and freed with the worker: the page ends the worker
// whose results it no longer offers.
//
// In:  { type: 'core', core: WebAssembly.Module | null }: first, the core the page compiled, which
//        the worker loads (null, or any other message first: it loads its own)
//      { id, type: 'convert', file: File, frames: string, crc: bool, save: FileSystemFileHandle | null }
//      { type: 'cancel', id }: that conversion ends as soon as it reads on
//      { id, type: 'zip', files: [{ of: id of a conversion, name }] }: one zip of those results
//      { id, type: 'preview', file, frames, from, limit, markedOnly, whole }: travolen.mjs's previewStream
// Out: { ready } once loaded, or { failed: text } when loading failed;
//      { id, progress: bytes read, total } as a conversion goes, and { id, progress, total,
//        readAll: true } once it has read its whole file;
//      { id, status, message, notes, frames, url, size, entryCount, crc, saved, cancelled, unreadable }
//        at a conversion's end: url a blob: URL of the output (null when
//        it was saved to `save`, or did not convert), unreadable the name
//        of the error that stopped the read, if one did;
//      { id, url, size } for a zip;
//      { id, status, message, rows, summary, complete, unreadable } for a preview.
import { load } from './travolen.mjs';
import { zipParts } from './zip.mjs';

const SLICE = 4 << 20;           // bytes of the file handed to the core at once
const FIRST_SLICES = [256 << 10, 1 << 20];  // the first pieces': the core begins while the next ones are read
const SLICES_AHEAD = 4;          // buffers of a slice going round: read side by side, or waiting for the core
const BATCH = 32 << 20;          // output bytes gathered before they become a Blob, or are written
const IDLE_BATCH = 8 << 20;      // or fewer, made a Blob while the core would wait for the file
const PROGRESS_EVERY_MS = 100;

let travolen = null;
let loading = null;

// Loads the core, once: the compiled one the page sends first, or, for a
// worker started without one, its own.
function load_core(compiled = null) {
  loading ??= load(compiled).then((loaded) => {
    travolen = loaded;
    self.postMessage({ ready: true });
  }, (error) => {
    self.postMessage({ failed: String(error?.message ?? error) });
  });
  return loading;
}

const results = new Map();  // id of a conversion: { blob, size, crc }
const cancelled = new Set();

// A thread that reads files (reader.mjs), started before it is needed.
const start_reader = () => new Worker(new URL('./reader.mjs', import.meta.url), { type: 'module' });
let spare_reader = start_reader();

// A reader of `file` for travolen.mjs, telling `read_to` how far it has
// come: each read is a Promise of the next piece (during which a message
// to cancel is taken), read by a thread of its own (reader.mjs) into
// SLICES_AHEAD buffers of `slice` bytes in turn, read side by side while
// this one converts, so that the reads leave no garbage; smaller pieces
// first, so that the core need not wait for a whole slice to begin;
// `read_all` is called at the file's end, and `idle` when a read must
// wait for the thread. The name of the error that
// stopped it is kept in `failure.name`; `close` ends the thread.
function file_reader(file, slice, { read_to = () => {}, read_all = () => {}, stop = () => false, idle = () => {} } = {}) {
  const failure = { name: null };
  const thread = spare_reader;
  spare_reader = start_reader();
  const filled = [];  // the thread's answers, in order, until a read takes them
  let taker = null;
  thread.onmessage = ({ data }) => {
    if (taker) taker(data);
    else filled.push(data);
    taker = null;
  };
  thread.onerror = (event) => {
    event.preventDefault?.();
    thread.onmessage({ data: { failed: 'NotReadableError' } });
  };
  const answer = () => (filled.length > 0 ? Promise.resolve(filled.shift())
    : new Promise((resolve) => { taker = resolve; }));
  thread.postMessage({ file });
  for (const size of [...FIRST_SLICES, ...Array(SLICES_AHEAD).fill(slice)]) {
    const buffer = new ArrayBuffer(size);
    thread.postMessage({ buffer }, [buffer]);
  }
  let handed = null;  // the piece the core took last: all of it copied once it asks again
  let ended = false;
  let at = 0;
  const close = () => {
    ended = true;
    thread.terminate();
  };
  const read = () => {
    if (stop()) {
      failure.name = 'cancelled';
      close();
      throw new Error('cancelled');
    }
    if (ended) return null;
    // The first pieces' buffers are let go: the slices' go round.
    if (handed?.buffer.byteLength === slice) thread.postMessage({ buffer: handed.buffer }, [handed.buffer]);
    handed = null;
    if (filled.length === 0) idle();
    return answer().then((got) => {
      if (got.failed) {
        failure.name ??= got.failed;
        close();
        throw new Error(got.failed);
      }
      if (got.size === 0) {
        read_all();
        close();
        // The stream ends where the file does; a file that shrank did not end.
        if (at < file.size) {
          failure.name = 'NotReadableError';
          throw new Error('the file ended early');
        }
        return null;
      }
      handed = new Uint8Array(got.buffer, 0, got.size);
      at += got.size;
      read_to(at);
      return handed;
    });
  };
  return { read, failure, close };
}

// The output, copied into one batch that becomes a Blob part when full
// and is then used again, so that it leaves no garbage behind; or written
// to `writable` a batch at a time, waiting for each write.
function output_keeper(writable) {
  const parts = [];
  const batch = new Uint8Array(BATCH);
  let batched = 0;
  let size = 0;
  const flush = () => {
    const full = batch.subarray(0, batched);
    batched = 0;
    if (full.length === 0) return null;
    if (writable) return writable.write(full);
    parts.push(new Blob([full]));
    return null;
  };
  const put = (bytes) => {
    for (let at = 0; at < bytes.length;) {
      const n = Math.min(bytes.length - at, BATCH - batched);
      batch.set(bytes.subarray(at, at + n), batched);
      batched += n;
      at += n;
      if (batched === BATCH) {
        const written = flush();
        // The rest of the piece waits, copied: the conversion goes on
        // with the module's memory meanwhile, and hands no piece more
        // until this one is written.
        if (written) {
          const rest = bytes.slice(at);
          return written.then(() => put(rest));
        }
      }
    }
    return true;
  };
  const write = (bytes) => {
    size += bytes.length;
    return put(bytes);
  };
  return { write, flush, parts, size: () => size, batched: () => batched };
}

async function convert_file({ id, file, frames, crc, save }) {
  const total = file.size;
  let told = 0;
  const writable = save ? await save.createWritable() : null;
  const output = output_keeper(writable);
  const { read, failure, close } = file_reader(file, SLICE, {
    read_to: (at) => {
      const now = performance.now();
      if (now - told >= PROGRESS_EVERY_MS) {
        told = now;
        self.postMessage({ id, progress: at, total });
      }
    },
    read_all: () => self.postMessage({ id, progress: total, total, readAll: true }),
    stop: () => cancelled.has(id),
    // Making a Blob holds up the core: it is done while the core waits
    // for the next slice anyway, once the batch holds enough (small Blobs
    // cost more a byte), so that less is left for the end.
    idle: () => {
      if (!writable && output.batched() >= IDLE_BATCH) output.flush();
    },
  });
  let result;
  try {
    result = await travolen.convertStream({ read, write: output.write }, frames, { crc, entries: false, views: true });
    if (result.status === 0) await output.flush();
  } catch (error) {
    await writable?.abort().catch(() => {});
    throw error;
  } finally {
    close();
  }
  const ok = result.status === 0;
  if (writable) {
    // The file picked is replaced only by a whole conversion.
    if (ok) await writable.close();
    else await writable.abort().catch(() => {});
  }
  let url = null;
  if (ok && !writable) {
    const blob = new Blob(output.parts, { type: 'application/octet-stream' });
    results.set(id, { blob, size: output.size(), crc: result.crc });
    url = URL.createObjectURL(blob);
  }
  return { id, status: result.status, message: result.message, notes: result.notes, frames: result.frames, url,
    size: ok ? output.size() : 0, entryCount: result.entryCount, crc: result.crc, saved: ok && !!writable,
    cancelled: failure.name === 'cancelled',
    unreadable: failure.name === 'cancelled' ? null : failure.name };
}

function zip_results({ id, files }) {
  const parts = zipParts(files.map(({ of, name }) => {
    const kept = results.get(of);
    return { name, size: kept.size, crc: kept.crc, data: kept.blob };
  }));
  const blob = new Blob(parts, { type: 'application/zip' });
  results.set(id, { blob, size: blob.size });
  return { id, url: URL.createObjectURL(blob), size: blob.size };
}

async function preview_file({ id, file, frames, from = 0, limit, markedOnly = false, whole = false }) {
  const { read, failure, close } = file_reader(file, SLICE);
  try {
    const got = await travolen.previewStream({ read }, frames, limit, { from, markedOnly, whole });
    return { id, ...got, unreadable: failure.name };
  } finally {
    close();
  }
}

async function answer(data) {
  if (data.type === 'convert') return convert_file(data);
  if (data.type === 'zip') return zip_results(data);
  return preview_file(data);
}

// One job at a time: the core is one, and a job that waits (on a read or
// a write) lets the next message in, which may be a cancel.
let queue = Promise.resolve();
self.onmessage = ({ data }) => {
  if (data.type === 'core') {
    load_core(data.core);
    return;
  }
  load_core();
  if (data.type === 'cancel') {
    cancelled.add(data.id);
    return;
  }
  queue = queue.then(async () => {
    await loading;
    if (!travolen) return;
    try {
      self.postMessage(await answer(data));
    } catch (error) {
      // Out of memory for the module, say: never a page left waiting.
      self.postMessage({ id: data.id, status: 1, message: `The conversion failed: ${error?.message ?? error}.`,
        frames: 0, url: null, size: 0, rows: [], entryCount: 0 });
    }
  });
};
