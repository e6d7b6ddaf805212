// SPDX-License-Identifier: MIT
// The page's core, the conversion compiled to WebAssembly, on the scene
// that core_bench converts (16 MiB, an entry every three lines), in memory
// with its output let go (handed as views, not copies) and no entries
// noted, as core_bench does. Prints the median milliseconds of one conversion
// over ITERATIONS (5), after a warm-up.
//
// usage: node bench/wasm_core.mjs WEB_DIR [ITERATIONS]   (WEB_DIR: a built page)
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

const [web, iterations = '5'] = process.argv.slice(2);
const { load } = await import(pathToFileURL(join(resolve(web), 'travolen.mjs')));
const travolen = await load();

// core_bench's scene, line for line.
function scene(size) {
  const lines = ['STAGE\r\nMAXFRAMES 600\r\n'];
  let length = lines[0].length;
  for (let actor = 1; length < size; ++actor) {
    const add = (line) => {
      lines.push(line);
      length += line.length;
    };
    add(`ACTOR "actor${actor}"\r\n`);
    let start = 1;
    for (const end of [120, 250, 470, 600]) {
      add(`  FRAMES ${start} ${end}\r\n`);
      add('  POSITION -51.391 215.720 88.645\r\n  ALIGN 0.0 0.0 263.5\r\n');
      start = end + 1;
    }
  }
  return new TextEncoder().encode(lines.join(''));
}

const input = scene(16 << 20);
const once = () => {
  let given = false;
  const started = performance.now();
  const { status } = travolen.convertStream({
    read: () => (given ? null : ((given = true), input)),
    write: () => true,
  }, 2400, { entries: false, views: true });
  if (status !== 0) throw new Error(`the conversion ended with status ${status}`);
  return performance.now() - started;
};
once();
const times = Array.from({ length: Number(iterations) }, once).sort((a, b) => a - b);
console.log(times[Math.floor(times.length / 2)].toFixed(3));
