// SPDX-License-Identifier: MIT
// Runs the conversion away from the page, so that a large file does not
// hold it up. The input comes in, and the output goes back, without a copy.
import { load } from './travolen.mjs';

const SHOWN_ENTRIES = 200;
const ready = load();

self.onmessage = async ({ data }) => {
  const travolen = await ready;
  const result = travolen.convert(new Uint8Array(data.input), data.frames);
  result.entries = result.entries.slice(0, SHOWN_ENTRIES);
  self.postMessage(result, result.output ? [result.output.buffer] : []);
};

ready.then(() => self.postMessage({ ready: true }));
