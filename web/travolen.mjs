// SPDX-License-Identifier: MIT
// travolen in JavaScript: the tool's own conversion core, compiled to
// WebAssembly, for the page and for Node.js. Nothing leaves the machine.
//
//   const travolen = await load();   // or load(await compileCore()), to share one compiled core
//   const { status, output, message, frames, entries, entryCount } = travolen.convert(bytes, 24);
//
// convert(input: Uint8Array, frames) converts a staging file as
// `travolen IN OUT -<frames>` would: `frames` is read as the command line
// reads the text after its minus sign.
//   status      the tool's exit status: 0, 1 (a count out of range, not a
//               staging file, the input could not be read or the output
//               not kept) or 3 (the header states no frames)
//   output      the converted file, byte for byte the tool's; null unless status is 0
//   message     the tool's message; "" on success
//   notes       what the tool says beside a conversion, on standard error, a
//               string a line: text after the Ctrl-Z that ends the input (not
//               converted), words like FRAMES that are no entries (left as
//               they are); [] when there is nothing to say
//   frames      the frame count as used (24 for "24.5"); 0 when it was refused
//   entries     [oldStart, oldEnd, newStart, newEnd] of the first ENTRY_LIMIT
//               FRAMES entries
//   entryCount  how many entries the file has
//
// convertStream({ read, write }, frames, { crc, entries, views } = {})
// converts a file of any size without holding it: read(size) gives the
// next Uint8Array of the input (any length; empty or null at its end),
// whose bytes are all copied by the time it is called again, and throws
// when it cannot read; write(bytes) is handed each piece of the output,
// its own to keep, and returns false when it cannot keep it. With `views`
// true, a piece is instead a view of the module's memory, which `write`
// copies before it returns: one copy fewer. The result is that of
// convert() without `output`, and with `crc`, the CRC-32 of the output,
// when `crc` is true; with `entries` false, `entries` is empty, and the
// conversion notes none (a caller that shows none saves the time of
// 10,000).
// Either function may instead return a Promise of the same, and
// convertStream then returns a Promise of its result. The conversion waits
// for a read's Promise; a write's is waited for before the next read and
// before the result, the conversion going on meanwhile, and the pieces
// that come meanwhile wait behind it, copied, so that `write` is never
// called again before it settles. One conversion or preview at a time: a
// call made while another waits throws.
//
// previewStream({ read }, frames, limit, { from = 0, markedOnly = false,
// whole = false } = {}) reads a file as its conversion would and gives
// `rows`, `limit` of the entries from the `from`th on (counting only the
// marked ones when `markedOnly`), each { index, line, actor, oldStart,
// oldEnd, newStart, newEnd, reversed, restarts, capped, late, early,
// lookalike, pastTotal }: its place among the rows, the line it stands on, the words
// naming the last ACTOR before it, its frames before and after, and its
// marks: the new end comes before the new start; the chain starts at 1
// again for having reached the total; the end was held to the total;
// single precision puts the end a frame later, or earlier, than the exact
// ratio would; `lookalike`, a word like FRAMES that is no entry (its
// numbers stay as they are); and `pastTotal`, a start or an end past the
// header's total. Reading stops once the rows are given,
// unless `whole`; then the file is read to its end and `summary` counts
// all of it: { oldTotal, newTotal, entries, reversed, restarts, capped,
// late, early, lookalikes, rows } (`rows`: how many rows there are, or
// marked rows with `markedOnly`). `complete` says whether it was read to
// the end. `read` may return Promises as convertStream's may.
import createTravolen from './travolen_core.mjs';

export const ENTRY_LIMIT = 10000;

// One Uint8Array of the chunks, in order.
function joined(chunks) {
  const size = chunks.reduce((sum, chunk) => sum + chunk.length, 0);
  const whole = new Uint8Array(size);
  let at = 0;
  for (const chunk of chunks) {
    whole.set(chunk, at);
    at += chunk.length;
  }
  return whole;
}

// The module is handed the bytes of its .wasm, which lies beside it: read
// as a file under Node.js, fetched in a page or a worker, where a fetch
// that fails says so rather than leave the page waiting.
async function module_options() {
  const wasm = new URL('./travolen_core.wasm', import.meta.url);
  if (typeof process !== 'undefined' && process.versions?.node) {
    const { readFile } = await import('node:fs/promises');
    return { wasmBinary: await readFile(wasm) };
  }
  const response = await fetch(wasm);
  if (!response.ok) {
    throw new Error(`travolen_core.wasm could not be fetched (${response.status} ${response.statusText})`);
  }
  return { wasmBinary: await response.arrayBuffer() };
}

const isPromise = (value) => typeof value?.then === 'function';

// The core compiled, for load(). A page compiles it once and hands it to
// each of its workers: they then share its code, which the engine makes
// faster as it runs, where a worker that compiles its own begins anew
// with the engine's first, slower code (a 16 MiB conversion took twice as
// long there, twice over).
export async function compileCore() {
  const { wasmBinary } = await module_options();
  return WebAssembly.compile(wasmBinary);
}

// The module's options for `compiled`, a core from compileCore(), or for
// its own .wasm; `fail` is called if the compiled core cannot be started.
async function core_options(compiled, fail) {
  if (!compiled) return module_options();
  return {
    instantiateWasm: (imports, done) => {
      WebAssembly.instantiate(compiled, imports).then((instance) => done(instance, compiled), fail);
      return {};
    },
  };
}

export async function load(compiled = null) {
  let fail;
  const failed = new Promise((resolve, reject) => { fail = reject; });
  const module = await Promise.race([createTravolen(await core_options(compiled, fail)), failed]);
  const convertNative = module.cwrap('travolen_convert', 'number', ['string', 'number', 'number']);
  const previewNative = module.cwrap('travolen_preview', 'number', ['string', 'number', 'number', 'number']);
  let busy = false;

  // The core's read of up to `size` bytes into the module's memory at
  // `into`, from what `read` gives; what does not fit waits for the next.
  // Gives a number, or a Promise of one when `read` gave a Promise.
  function reader(read, stop = () => false) {
    let left = new Uint8Array(0);
    let ended = false;
    const copy = (into, size) => {
      const n = Math.min(size, left.length);
      module.HEAPU8.set(left.subarray(0, n), into);
      left = left.subarray(n);
      return n;
    };
    const take = (next) => {
      if (!next || next.length === 0) ended = true;
      else left = next;
    };
    const fill = (into, size) => {
      while (left.length === 0 && !ended) {
        if (stop()) return 0;
        left = new Uint8Array(0);  // the piece before is all copied: `read` may use its buffer again
        const next = read(size);
        if (isPromise(next)) return next.then((got) => (take(got), fill(into, size)));
        take(next);
      }
      return stop() ? 0 : copy(into, size);
    };
    return (into, size) => {
      try {
        const got = fill(into, size);
        return isPromise(got) ? got.catch(() => -1) : got;
      } catch {
        return -1;
      }
    };
  }

  // The core's writes of `size` bytes at `from`, handed to `write` in
  // order, copied unless `views`; `settle` gives whether all were kept, or a Promise of that once
  // the last that waits has settled. A write is never waited for where it
  // is made: the core goes on, and waits in its next read or in `settle`.
  function writer(write, views) {
    const queued = [];  // pieces, copied, behind the write that waits
    let waiting = null;
    let failed = false;
    const hand = (bytes) => {
      let kept;
      try {
        kept = write(bytes);
      } catch {
        kept = false;
      }
      if (!isPromise(kept)) {
        failed ||= kept === false;
        return;
      }
      waiting = kept.then((ok) => { failed ||= ok === false; }, () => { failed = true; }).then(() => {
        waiting = null;
        while (waiting === null && !failed && queued.length > 0) hand(queued.shift());
      });
    };
    const settle = () => (waiting ? waiting.then(settle) : !failed);
    const take = (from, size) => {
      if (failed) return false;
      const bytes = module.HEAPU8.subarray(from, from + size);
      if (waiting) queued.push(bytes.slice());
      else hand(views ? bytes : bytes.slice());
      return !failed;
    };
    return { take, settle };
  }

  // Runs `native` with the streams set, and `finish` on its status: at
  // once, or once the streams' Promises have settled.
  function run(streams, native, finish) {
    if (busy) throw new Error('travolen is already converting');
    busy = true;
    Object.assign(module, streams);
    const done = () => {
      busy = false;
      module.travolenRead = module.travolenWrite = module.travolenSettle = module.travolenEntry = null;
    };
    let status;
    try {
      status = native();
    } catch (error) {
      done();
      throw error;
    }
    if (isPromise(status)) return status.then(finish).finally(done);
    try {
      return finish(status);
    } finally {
      done();
    }
  }

  function convertStream({ read, write }, frames, { crc = false, entries: noting = true, views = false } = {}) {
    const output = writer(write, views);
    const input = reader(read);
    const streams = {
      // Once a write has failed nothing more is read: the conversion ends
      // with the write's error.
      travolenRead: (into, size) => {
        const settled = output.settle();
        const go = (kept) => (kept ? input(into, size) : -1);
        return isPromise(settled) ? settled.then(go) : go(settled);
      },
      travolenWrite: output.take,
      travolenSettle: output.settle,
    };
    return run(streams, () => convertNative(String(frames), noting ? ENTRY_LIMIT : 0, crc ? 1 : 0), (status) => {
      const message = module.UTF8ToString(module._travolen_message());
      const noted = module._travolen_entries_noted();
      const numbers = new Int16Array(module.HEAP16.buffer, module._travolen_entries(), 4 * noted);
      const entries = [];
      for (let i = 0; i < noted; ++i) entries.push(Array.from(numbers.subarray(4 * i, 4 * i + 4)));
      const notes = module.UTF8ToString(module._travolen_notes()).split('\n').filter(Boolean);
      const result = { status, message, notes, frames: module._travolen_frames_used(), entries,
        entryCount: module._travolen_entry_count() };
      if (crc) result.crc = module._travolen_crc() >>> 0;
      return result;
    });
  }

  function previewStream({ read }, frames, limit, { from = 0, markedOnly = false, whole = false } = {}) {
    const rows = [];
    const streams = {
      travolenRead: reader(read, () => !whole && rows.length >= limit),
      travolenEntry: (index, line, actor, oldStart, oldEnd, newStart, newEnd, marks) => {
        rows.push({ index, line, actor: String.fromCharCode(...actor), oldStart, oldEnd, newStart, newEnd,
          reversed: (marks & 1) !== 0, restarts: (marks & 2) !== 0, capped: (marks & 4) !== 0,
          late: (marks & 8) !== 0, early: (marks & 16) !== 0, lookalike: (marks & 32) !== 0,
          pastTotal: (marks & 64) !== 0 });
      },
    };
    return run(streams, () => previewNative(String(frames), from, limit, markedOnly ? 1 : 0), (status) => {
      const n = new Float64Array(module.HEAPF64.buffer, module._travolen_summary(), 10);
      const summary = { oldTotal: n[0], newTotal: n[1], entries: n[2], reversed: n[3], restarts: n[4],
        capped: n[5], late: n[6], early: n[7], lookalikes: n[8], rows: n[9] };
      return { status, message: module.UTF8ToString(module._travolen_message()), rows,
        summary, complete: whole || rows.length < limit };
    });
  }

  function convert(input, frames) {
    if (!(input instanceof Uint8Array)) throw new TypeError('input must be a Uint8Array');
    let given = false;
    const chunks = [];
    const result = convertStream({
      read: () => {
        if (given) return null;
        given = true;
        return input;
      },
      write: (bytes) => chunks.push(bytes),
    }, frames);
    return { ...result, output: result.status === 0 ? joined(chunks) : null };
  }

  return { convert, convertStream, previewStream };
}
