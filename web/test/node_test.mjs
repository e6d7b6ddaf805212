// SPDX-License-Identifier: MIT
// The JavaScript API against the native tool: the same bytes, statuses and
// messages, on the shipped examples and on random staging files.
// usage: node --test web/test/node_test.mjs   (TRAVOLEN names the native tool;
// build/travolen by default)
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { crc32 } from 'node:zlib';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { load } from '../travolen.mjs';
import { uniqueNames, zipParts } from '../zip.mjs';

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
    notes: run.status === 0 ? run.stderr.toString('latin1').split('\n').filter(Boolean) : [],
    output: run.status === 0 && existsSync(out) ? readFileSync(out) : null,
  };
}

function expect_like_native(travolen, work, input, frames, what) {
  const got = travolen.convert(input, frames);
  const expected = run_native(work, input, frames);
  assert.equal(got.status, expected.status, `${what}: status`);
  assert.equal(got.message, expected.message, `${what}: message`);
  assert.deepEqual(got.status === 0 ? got.notes : [], expected.notes, `${what}: notes`);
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

// Random text that is mostly common text, words, runs of spaces and line
// ends of either kind, with a word that may begin like FRAMES now and then:
// long stretches for the core's vector writer of common text, every byte
// of a step a line end or a space somewhere among them.
function random_common(next) {
  const alphabet = 'ab      \n\n\nxyz.0';
  let text = 'STAGE\r\nMAXFRAMES 60\r\n';
  const size = next() % 6000;
  const crlf = next() % 2 === 0;
  for (let i = 0; i < size; ++i) {
    const pick = next() % 400;
    if (pick === 0) text += 'FRAMES 1 30';
    else if (pick === 1) text += next() % 2 === 0 ? 'Fx' : 'f';
    else if (pick === 2) text += '\t';
    else {
      const c = alphabet[next() % alphabet.length];
      text += c === '\n' && crlf ? '\r\n' : c;
    }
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
    // The notes: words like FRAMES, with entries and without; text after the Ctrl-Z.
    for (const [scene, what] of [['STAGE\r\nH 60\r\n\tFRAMES 1 30\r\n', 'a tab-indented scene'],
      ['STAGE\r\nH 60\r\nFRAMES 1 30\r\nframes 2 3\r\n', 'a word in lower case among entries'],
      ['STAGE\r\nH 60\r\nFRAMES 1 30\r\n\x1aFRAMES 1 2\r\n', 'text after the Ctrl-Z']]) {
      expect_like_native(travolen, work, text(scene), 120, what);
    }
    const next = generator(1995);
    for (let round = 0; round < 300; ++round) {
      expect_like_native(travolen, work, random_staging(next), 2 + (next() % 400), `round ${round}`);
    }
    const common = generator(2024);
    for (let round = 0; round < 150; ++round) {
      expect_like_native(travolen, work, random_common(common), 2 + (common() % 400), `common text, round ${round}`);
    }
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
});

test('entries are listed as read and as written, or only counted when not asked for', async () => {
  const travolen = await load();
  const input = new Uint8Array(Buffer.from('STAGE\nH 60\nFRAMES 1 30\nFRAMES 31 60\nFRAMES 10 20\n'));
  const { entries, entryCount, output } = travolen.convert(input, 180);
  assert.deepEqual(entries, [[1, 30, 1, 90], [31, 60, 91, 180], [10, 20, 1, 60]]);
  assert.equal(entryCount, 3);
  const pieces = [];
  let given = false;
  const quiet = travolen.convertStream({ read: () => (given ? null : ((given = true), input)),
    write: (bytes) => pieces.push(bytes.slice()) }, 180, { entries: false });
  assert.deepEqual([quiet.status, quiet.entries, quiet.entryCount], [0, [], 3]);
  assert.ok(Buffer.concat(pieces).equals(Buffer.from(output)));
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

// The rows of `travolen --table`: line, old start, old end, new start, new end, marks, actor.
function native_table(scene, frames) {
  const table = spawnSync(native, ['--table', scene, `-${frames}`]).stdout.toString('latin1');
  return table.split('\n').filter((row) => /^\s*\d+\s+-?\d/.test(row)).map((row) => {
    const words = row.trim().split(/\s+/);
    return words.slice(0, 6).concat(words.slice(6).join(' '));
  });
}

const MARK_WORDS = [['reversed', 'reversed'], ['restarts', 'restarts'], ['capped', 'capped'], ['late', 'late'],
  ['early', 'early'], ['pastTotal', 'past-total'], ['lookalike', 'not-an-entry']];

// One file's bytes, handed over whole, for previewStream.
const whole_reader = (input) => {
  let given = false;
  return () => (given ? null : (given = true, input));
};

test('the preview gives each row with its line, actor and marks, as the command line does', async () => {
  const travolen = await load();
  const work = mkdtempSync(join(tmpdir(), 'travolen-web-'));
  // A shrink that turns an entry backwards and chains that start again;
  // ends that single precision moves; words like FRAMES that are no entries.
  const shrunk = join(work, 'shrunk.stg');
  writeFileSync(shrunk, 'STAGE\r\nMAXFRAMES 250\r\nACTOR "prop"\r\nFRAMES 1 24\r\nFRAMES 25 25\r\n'
    + 'FRAMES 26 250\r\nFRAMES 250 250\r\nACTOR "late"\r\nFRAMES 200 250\r\n');
  const lookalikes = join(work, 'lookalikes.stg');
  writeFileSync(lookalikes, 'STAGE\r\nMAXFRAMES 60\r\nACTOR "a b"\r\n\tFRAMES 1 30\r\nframes 2 3\r\n'
    + 'FRAMES 1 25\r\nFRAMES 26 60\r\nFRAMES 61 61\r\n');
  const cases = [[shrunk, 120], [lookalikes, 24], [join(root, 'examples', 'relay.stg'), 2],
    [join(root, 'examples', 'bounce.stg'), 2]];
  try {
    for (const [scene, frames] of cases) {
      const input = new Uint8Array(readFileSync(scene));
      const { status, rows, summary } = travolen.previewStream({ read: whole_reader(input) }, frames, 1000,
        { whole: true });
      assert.equal(status, 0);
      const expected = native_table(scene, frames);
      const got = rows.map((row) => [row.line, row.oldStart, row.oldEnd, row.newStart, row.newEnd].map(String)
        .concat([MARK_WORDS.filter(([key]) => row[key]).map(([, word]) => word).join(',') || '-', row.actor]));
      assert.deepEqual(got, expected, `${scene} at ${frames}`);
      // The summary counts every row; a window gives a slice of them, or of the marked ones.
      const count = (key) => rows.filter((row) => row[key]).length;
      assert.deepEqual([summary.entries, summary.reversed, summary.restarts, summary.capped, summary.late,
        summary.early, summary.lookalikes], [rows.length - count('lookalike'), count('reversed'),
        count('restarts'), count('capped'), count('late'), count('early'), count('lookalike')], scene);
      const marked = rows.filter((row) => MARK_WORDS.some(([key]) => row[key]));
      for (const [from, limit, markedOnly, slice] of [[1, 2, false, rows.slice(1, 3)], [0, 2, true, marked.slice(0, 2)],
        [rows.length, 5, false, []]]) {
        const window = travolen.previewStream({ read: whole_reader(input) }, frames, limit, { from, markedOnly });
        const plain = (list) => list.map(({ index, ...row }) => row);
        assert.deepEqual(plain(window.rows), plain(slice), `${scene}: ${limit} from ${from}${markedOnly ? ', marked' : ''}`);
      }
    }
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
});

test('streams that answer with Promises convert the same bytes, with the CRC-32 of the output', async () => {
  const travolen = await load();
  const input = new Uint8Array(readFileSync(join(root, 'examples', 'relay.stg')));
  const whole = travolen.convert(input, 120);
  for (const piece of [1, 100, input.length]) {
    let at = 0;
    const chunks = [];
    const got = await travolen.convertStream({
      read: async () => input.subarray(at, (at += piece)),
      write: async (bytes) => { chunks.push(Buffer.from(bytes)); return true; },
    }, 120, { crc: true });
    assert.equal(got.status, 0, `pieces of ${piece}`);
    assert.ok(Buffer.concat(chunks).equals(Buffer.from(whole.output)), `pieces of ${piece}`);
    assert.equal(got.crc, crc32(whole.output), `pieces of ${piece}`);
  }
  const refused = await travolen.convertStream({ read: whole_reader(input), write: async () => false }, 120);
  assert.equal(refused.message, 'Error writing temp file.');
  const unread = await travolen.convertStream({ read: async () => { throw new Error('gone'); }, write: () => true }, 120);
  assert.equal(unread.message, 'Error reading input file.');
});

test('writes that settle later are made one at a time, in order, with pieces of their own, and a late refusal fails the conversion', async () => {
  const travolen = await load();
  // Several pieces of output: more than the core's buffer holds.
  const input = new TextEncoder().encode('STAGE\r\nMAXFRAMES 60\r\n' +
    'ACTOR "a"\r\n  FRAMES 1 30\r\n  POSITION 1 2 3\r\n  FRAMES 31 60\r\n'.repeat(40000));
  const whole = travolen.convert(input, 120);
  const later = (value) => new Promise((resolve) => setTimeout(() => resolve(value), 1));
  // A piece is the writer's to keep, as a stream's writer keeps it until
  // written; with `views`, the writer copies it at once.
  const pieces = () => { let at = 0; return async () => input.subarray(at, (at += 100000)); };
  for (const [what, read, views] of [['read at once', whole_reader(input), false],
    ['read in pieces that wait', pieces(), false], ['read in pieces that wait, as views', pieces(), true]]) {
    const chunks = [];
    let waiting = false;
    const got = await travolen.convertStream({
      read,
      write: (bytes) => {
        assert.ok(!waiting, `${what}: a write made while one waits`);
        waiting = true;
        chunks.push(views ? Buffer.from(bytes) : bytes);
        return later(true).finally(() => { waiting = false; });
      },
    }, 120, { views });
    assert.equal(got.status, 0, what);
    assert.ok(chunks.length > 2, what);
    assert.ok(Buffer.concat(chunks).equals(Buffer.from(whole.output)), what);
  }
  for (const refused of ['first', 'last']) {
    let written = 0;
    const got = await travolen.convertStream({
      read: whole_reader(input),
      write: (bytes) => {
        const first = written === 0;
        written += bytes.length;
        return later(refused === 'first' ? !first : written < whole.output.length);
      },
    }, 120);
    assert.equal(got.status, 1, `the ${refused} write refused`);
    assert.equal(got.message, 'Error writing temp file.', `the ${refused} write refused`);
  }
});

test('a write refused later ends the conversion with its own error, whatever the reads after it would give', async () => {
  const travolen = await load();
  const input = new TextEncoder().encode('STAGE\r\nMAXFRAMES 60\r\n' +
    'ACTOR "a"\r\n  FRAMES 1 30\r\n  FRAMES 31 60\r\n'.repeat(100000));
  const piece = 600000;  // more than the core reads at once: its first write comes before its second read
  const refusals = { 'answered false': () => Promise.resolve(false), rejected: () => Promise.reject(new Error('full')) };
  const rests = { 'cannot be read': () => { throw new Error('gone'); }, 'is read on': (at) => input.subarray(at, at + piece) };
  for (const [refusal, refuse] of Object.entries(refusals)) {
    for (const [rest, read_rest] of Object.entries(rests)) {
      const what = `a write ${refusal}, and the rest ${rest}`;
      let at = 0;
      let refused = false;
      const got = await travolen.convertStream({
        read: () => {
          assert.ok(!refused, `${what}: read after the refusal`);
          const next = at === 0 ? input.subarray(0, piece) : read_rest(at);
          at += piece;
          return next;
        },
        write: () => {
          refused = true;
          return refuse();
        },
      }, 120);
      assert.equal(got.status, 1, what);
      assert.equal(got.message, 'Error writing temp file.', what);
    }
  }
});

test('a zip of stored files reads back byte for byte, with ZIP64 records or without', async () => {
  const work = mkdtempSync(join(tmpdir(), 'travolen-web-'));
  const texts = { 'relay-24.stg': 'STAGE \r\nMAXFRAMES 24 \r\n', 'ünïcode.stg': '', 'big.stg': 'x'.repeat(70000) };
  const names = uniqueNames(['relay-24.stg', 'relay-24.stg', 'relay-24 (2).stg', 'notes']);
  assert.deepEqual(names, ['relay-24.stg', 'relay-24 (2).stg', 'relay-24 (2) (2).stg', 'notes']);
  try {
    for (const zip64 of [false, true]) {
      const files = Object.entries(texts).map(([name, text]) => {
        const bytes = Buffer.from(text);
        return { name, size: bytes.length, crc: crc32(bytes), data: new Blob([bytes]) };
      });
      const zip = join(work, 'all.zip');
      writeFileSync(zip, Buffer.from(await new Blob(zipParts(files, { zip64 })).arrayBuffer()));
      const listed = JSON.parse(spawnSync('python3', ['-c', `import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None
print(json.dumps({i.filename: z.read(i).decode() for i in z.infolist()}))`, zip]).stdout.toString());
      assert.deepEqual(listed, texts, zip64 ? 'ZIP64' : 'plain');
    }
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
});
