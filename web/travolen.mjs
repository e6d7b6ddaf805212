// SPDX-License-Identifier: MIT
// travolen in JavaScript: the tool's own conversion core, compiled to
// WebAssembly, for the page and for Node.js. Nothing leaves the machine.
//
//   const travolen = await load();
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
//   frames      the frame count as used (24 for "24.5"); 0 when it was refused
//   entries     [oldStart, oldEnd, newStart, newEnd] of the first ENTRY_LIMIT
//               FRAMES entries
//   entryCount  how many entries the file has
//
// convertStream({ read, write }, frames) converts a file of any size
// without holding it: read(size) gives the next Uint8Array of the input
// (any length; empty or null at its end) and throws when it cannot read;
// write(bytes) is handed each piece of the output, a view that it must
// copy, and returns false when it cannot keep it. The result is that of
// convert() without `output`.
//
// previewStream({ read }, frames, limit) reads a file as its conversion
// would and gives the first `limit` entries as { line, actor, oldStart,
// oldEnd, newStart, newEnd, reversed, restarts, capped }: the line it
// stands on, the word after the last ACTOR before it, its frames before
// and after, and whether the new end comes before the new start, the
// chain starts at 1 again for having reached the total, or the end was
// held to the total. Reading stops once `limit` entries are given.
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

export async function load() {
  const module = await createTravolen(await module_options());
  const convertNative = module.cwrap('travolen_convert', 'number', ['string', 'number']);
  const previewNative = module.cwrap('travolen_preview', 'number', ['string']);

  // The core's read of up to `size` bytes into the module's memory at
  // `into`, from what `read` gives; what does not fit waits for the next.
  function reader(read, stop = () => false) {
    let left = new Uint8Array(0);
    let ended = false;
    return (into, size) => {
      if (stop()) return 0;
      try {
        while (left.length === 0 && !ended) {
          const next = read(size);
          if (!next || next.length === 0) ended = true;
          else left = next;
        }
      } catch {
        return -1;
      }
      const n = Math.min(size, left.length);
      module.HEAPU8.set(left.subarray(0, n), into);
      left = left.subarray(n);
      return n;
    };
  }

  function convertStream({ read, write }, frames) {
    module.travolenRead = reader(read);
    module.travolenWrite = (from, size) => {
      try {
        return write(module.HEAPU8.subarray(from, from + size)) !== false;
      } catch {
        return false;
      }
    };
    try {
      const status = convertNative(String(frames), ENTRY_LIMIT);
      const message = module.UTF8ToString(module._travolen_message());
      const noted = module._travolen_entries_noted();
      const numbers = new Int16Array(module.HEAP16.buffer, module._travolen_entries(), 4 * noted);
      const entries = [];
      for (let i = 0; i < noted; ++i) entries.push(Array.from(numbers.subarray(4 * i, 4 * i + 4)));
      return { status, message, frames: module._travolen_frames_used(), entries,
        entryCount: module._travolen_entry_count() };
    } finally {
      module.travolenRead = null;
      module.travolenWrite = null;
    }
  }

  function previewStream({ read }, frames, limit) {
    const rows = [];
    module.travolenRead = reader(read, () => rows.length >= limit);
    module.travolenEntry = (line, actor, oldStart, oldEnd, newStart, newEnd, marks) => {
      if (rows.length >= limit) return;
      rows.push({ line, actor: String.fromCharCode(...actor), oldStart, oldEnd, newStart, newEnd,
        reversed: (marks & 1) !== 0, restarts: (marks & 2) !== 0, capped: (marks & 4) !== 0 });
    };
    try {
      const status = previewNative(String(frames));
      return { status, rows };
    } finally {
      module.travolenRead = null;
      module.travolenEntry = null;
    }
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
      write: (bytes) => chunks.push(bytes.slice()),
    }, frames);
    return { ...result, output: result.status === 0 ? joined(chunks) : null };
  }

  return { convert, convertStream, previewStream };
}
