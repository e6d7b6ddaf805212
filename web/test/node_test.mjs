// SPDX-License-Identifier: MIT
// The JavaScript API against the native tool: the same bytes, statuses and
// messages, on the shipped examples and on random staging files.
// usage: node --test web/test/node_test.mjs   (TRAVOLEN names the native tool;
// build/travolen by default)
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { load } from '../travolen.mjs';

const root = fileURLToPath(new URL('../..', import.meta.url));
const native = process.env.TRAVOLEN ?? join(root, 'build', 'travolen');
const banner =
  '\nTravolen utility for Imagine using Imaging Staging Language.\nVersion 1.0, Jan 1995\n\n';

// What the native tool does with `input` at `frames`, as the API reports it.
function run_native(work, input, frames) {
  writeFileSync(join(work, 'in.stg'), input);
  rmSync(join(work, 'out.stg'), { force: true });
  const run = spawnSync(native, ['in.stg', 'out.stg', `-${frames}`], { cwd: work });
  const said = run.status === 3 ? run.stderr.toString('latin1') : run.stdout.toString('latin1').slice(banner.length);
  const out = join(work, 'out.stg');
  return {
    status: run.status,
    message: said.replace(/\n$/, ''),
    output: run.status === 0 && existsSync(out) ? readFileSync(out) : null,
  };
}

function expect_like_native(travolen, work, input, frames, what) {
  const got = travolen.convert(input, frames);
  const expected = run_native(work, input, frames);
  assert.equal(got.status, expected.status, `${what}: status`);
  assert.equal(got.message, expected.message, `${what}: message`);
  if (expected.output === null) {
    assert.equal(got.output, null, `${what}: no output`);
  } else {
    assert.ok(Buffer.from(got.output).equals(expected.output), `${what}: output bytes`);
  }
}

// Random text of the bytes that matter to the rules, as the model test makes it.
function random_staging(next) {
  const alphabet = 'FRAMES     \n\n\r\t0123456789-+x\x1a\v';
  let text = next() % 3 === 0 ? 'STAGE\nH 60\n' : 'STAGE\r\nMAXFRAMES 7\r\n';
  const size = next() % (next() % 50 === 0 ? 20000 : 300);
  for (let i = 0; i < size; ++i) {
    text += next() % 8 === 0 ? 'FRAMES ' : alphabet[next() % alphabet.length];
  }
  return new Uint8Array(Buffer.from(text, 'latin1'));
}

// A small fixed-seed generator (xorshift), so that a failure repeats.
function generator(seed) {
  let x = seed;
  return () => {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    return (x >>> 0);
  };
}

test('the API writes what the native tool writes', async () => {
  assert.ok(existsSync(native), `no native tool at ${native}; build it or set TRAVOLEN`);
  const travolen = await load();
  const work = mkdtempSync(join(tmpdir(), 'travolen-web-'));
  try {
    for (const name of ['bounce.stg', 'relay.stg']) {
      const input = new Uint8Array(readFileSync(join(root, 'examples', name)));
      for (const frames of [2, 24, 40, 120, 180, 32767]) {
        expect_like_native(travolen, work, input, frames, `${name} at ${frames}`);
      }
    }
    const bounce = new Uint8Array(readFileSync(join(root, 'examples', 'bounce.stg')));
    for (const frames of [1, 0, -5, 32768, 100000, 2.5, '12abc', 'x']) {
      expect_like_native(travolen, work, bounce, frames, `a count of ${frames}`);
    }
    const text = (s) => new Uint8Array(Buffer.from(s, 'latin1'));
    expect_like_native(travolen, work, text(''), 24, 'an empty file');
    expect_like_native(travolen, work, text('HELLO\r\n'), 24, 'not a staging file');
    expect_like_native(travolen, work, text('STAGE\r\n'), 24, 'no total');
    const next = generator(1995);
    for (let round = 0; round < 300; ++round) {
      expect_like_native(travolen, work, random_staging(next), 2 + (next() % 400), `round ${round}`);
    }
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
});

test('entries are listed as read and as written', async () => {
  const travolen = await load();
  const input = new Uint8Array(Buffer.from('STAGE\nH 60\nFRAMES 1 30\nFRAMES 31 60\nFRAMES 10 20\n'));
  const { entries, entryCount } = travolen.convert(input, 180);
  assert.deepEqual(entries, [[1, 30, 1, 90], [31, 60, 91, 180], [10, 20, 1, 60]]);
  assert.equal(entryCount, 3);
});

test('a file given in pieces converts as a whole one, and a failed read or write says so', async () => {
  const travolen = await load();
  const input = new Uint8Array(readFileSync(join(root, 'examples', 'relay.stg')));
  const whole = travolen.convert(input, 120);
  // Pieces of every size from 1 byte up, handed over as they come.
  for (const piece of [1, 7, 4096, input.length]) {
    let at = 0;
    const chunks = [];
    const got = travolen.convertStream({
      read: () => input.subarray(at, (at += piece)),
      write: (bytes) => chunks.push(Buffer.from(bytes)),
    }, 120);
    assert.equal(got.status, 0, `pieces of ${piece}`);
    assert.ok(Buffer.concat(chunks).equals(Buffer.from(whole.output)), `pieces of ${piece}`);
  }
  const cases = [
    ['a read that fails', () => { throw new Error('gone'); }, () => true, 'Error reading input file.'],
    ['a write that is refused', (() => { let given = false; return () => (given ? null : (given = true, input)); })(),
      () => false, 'Error writing temp file.'],
  ];
  for (const [what, read, write, message] of cases) {
    const got = travolen.convertStream({ read, write }, 120);
    assert.equal(got.status, 1, what);
    assert.equal(got.message, message, what);
  }
});

test('the count is reported as used', async () => {
  const travolen = await load();
  const input = new Uint8Array(readFileSync(join(root, 'examples', 'relay.stg')));
  for (const [typed, used] of [['24', 24], ['5.9', 5], ['0120', 120], ['1', 0], ['x', 0]]) {
    assert.equal(travolen.convert(input, typed).frames, used, typed);
  }
});

test('the preview gives each entry with its line, actor and marks, as the command line does', async () => {
  const travolen = await load();
  const work = mkdtempSync(join(tmpdir(), 'travolen-web-'));
  // A shrink that turns an entry backwards and chains that start again.
  const shrunk = join(work, 'shrunk.stg');
  writeFileSync(shrunk, 'STAGE\r\nMAXFRAMES 250\r\nACTOR "prop"\r\nFRAMES 1 24\r\nFRAMES 25 25\r\n'
    + 'FRAMES 26 250\r\nFRAMES 250 250\r\nACTOR "late"\r\nFRAMES 200 250\r\n');
  const cases = [[shrunk, 120], [join(root, 'examples', 'relay.stg'), 2], [join(root, 'examples', 'bounce.stg'), 2]];
  try {
    for (const [scene, frames] of cases) {
      const input = new Uint8Array(readFileSync(scene));
      let given = false;
      const read = () => (given ? null : (given = true, input));
      const { status, rows } = travolen.previewStream({ read }, frames, 1000);
      assert.equal(status, 0);
      // The command line's rows: line, old start, old end, new start, new end, marks, actor.
      const table = spawnSync(native, ['--table', scene, `-${frames}`]).stdout.toString('latin1');
      const expected = table.split('\n').filter((row) => /^\s*\d+\s+\d/.test(row)).map((row) => row.trim().split(/\s+/));
      const got = rows.map((row) => [row.line, row.oldStart, row.oldEnd, row.newStart, row.newEnd].map(String)
        .concat([row.reversed && 'reversed', row.restarts && 'restarts', row.capped && 'capped']
          .filter(Boolean).join(',') || '-', row.actor));
      assert.deepEqual(got, expected, `${scene} at ${frames}`);
      given = false;
      assert.equal(travolen.previewStream({ read }, frames, 2).rows.length, 2, 'it stops at the limit');
    }
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
});
