// SPDX-License-Identifier: MIT
// travolen in JavaScript: the tool's own conversion core, compiled to
// WebAssembly, for the page and for Node.js. Nothing leaves the machine.
//
//   const travolen = await load();
//   const { status, output, message, entries, entryCount } = travolen.convert(bytes, 24);
//
// convert(input: Uint8Array, frames: number) converts a staging file as
// `travolen IN OUT -<frames>` would: `frames` is read as the command line
// reads the text after its minus sign.
//   status      the tool's exit status: 0, 1 (a count out of range, not a
//               staging file) or 3 (the header states no frames)
//   output      the converted file, byte for byte the tool's; null unless status is 0
//   message     the tool's message; "" on success
//   entries     [oldStart, oldEnd, newStart, newEnd] of the first ENTRY_LIMIT
//               FRAMES entries
//   entryCount  how many entries the file has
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

// The module fetches its .wasm beside it in a page or a worker; Node.js
// is handed the file's bytes.
async function module_options() {
  if (typeof process === 'undefined' || !process.versions?.node) return {};
  const { readFile } = await import('node:fs/promises');
  return { wasmBinary: await readFile(new URL('./travolen_core.wasm', import.meta.url)) };
}

export async function load() {
  const module = await createTravolen(await module_options());
  const convertNative = module.cwrap('travolen_convert', 'number', ['string', 'number']);

  function convert(input, frames) {
    if (!(input instanceof Uint8Array)) throw new TypeError('input must be a Uint8Array');
    module.travolenInput = input;
    module.travolenRead = 0;
    module.travolenChunks = [];
    try {
      const status = convertNative(String(frames), ENTRY_LIMIT);
      const message = module.UTF8ToString(module._travolen_message());
      const output = status === 0 ? joined(module.travolenChunks) : null;
      const noted = module._travolen_entries_noted();
      const numbers = new Int16Array(module.HEAP16.buffer, module._travolen_entries(), 4 * noted);
      const entries = [];
      for (let i = 0; i < noted; ++i) entries.push(Array.from(numbers.subarray(4 * i, 4 * i + 4)));
      return { status, output, message, entries, entryCount: module._travolen_entry_count() };
    } finally {
      module.travolenInput = null;
      module.travolenChunks = [];
    }
  }

  return { convert };
}
