// SPDX-License-Identifier: MIT
// The page in a real headless Chromium, served from 127.0.0.1: files
// chosen through the file input or dropped, converted, downloaded (one by
// one and as a zip) and compared byte for byte with the native tool; the
// tool's messages for its errors, led by what to do; a file saved anew;
// the table of the whole file, page by page; axe-core at a phone's width
// and a desktop's, light and dark; memory; offline use; screenshots after
// a conversion, at a phone's width and a desktop's (web-page-phone.png and
// web-page-desktop.png in SCREENSHOTS, build/ by default).
// CHROMIUM names the browser (chromium on PATH by default); TRAVOLEN the
// native tool (build/travolen).
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import {
  cpSync, existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, truncateSync, utimesSync, writeFileSync,
} from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import puppeteer from 'puppeteer-core';

const root = fileURLToPath(new URL('../..', import.meta.url));
const native = process.env.TRAVOLEN ?? join(root, 'build', 'travolen');
const screenshots = process.env.SCREENSHOTS ?? join(root, 'build');
const axe_script = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
const work = mkdtempSync(join(tmpdir(), 'travolen-page-'));
// A name that is not this machine's own: the page served there is not in a secure context.
const OTHER_HOST = 'travolen.test';
let server, browser, address;

function chromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'])
    .toString().trim();
}

// Serves `folder` (the page's own by default) on a free port of `bind`.
async function serve(folder, bind = '127.0.0.1') {
  const args = [join(root, 'web', 'serve.py'), '--bind', bind, '0'];
  if (folder) args.push(folder);
  const child = spawn('python3', args, { stdio: ['ignore', 'pipe', 'ignore'] });  // quiet: no request log
  const at = await new Promise((resolve, reject) => {
    child.stdout.once('data', (line) => resolve(String(line).match(/http:\S+/)[0]));
    child.once('exit', () => reject(new Error('the server did not start')));
  });
  return { child, at };
}

before(async () => {
  ({ child: server, at: address } = await serve());
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--host-resolver-rules=MAP ${OTHER_HOST} 127.0.0.2`];
  // Chromium will not start as root with its sandbox; users are not root.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  browser = await puppeteer.launch({ executablePath: chromium(), headless: true, args,
    userDataDir: join(work, 'profile') });
});

after(async () => {
  await browser?.close();
  server?.kill();
  rmSync(work, { recursive: true, force: true });
});

// A fresh page, ready to convert, whose downloads go to `downloads`.
async function open_page(downloads, { at = address, width = 420, before_load } = {}) {
  const page = await browser.newPage();
  await page.setViewport({ width, height: 900 });  // a phone's width
  const session = await page.createCDPSession();
  await session.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
  if (before_load) await page.evaluateOnNewDocument(before_load);
  await page.goto(at);
  await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('Ready'));
  await type_into(page, 'frames', '24');
  return page;
}

async function type_into(page, id, value) {
  await page.$eval(`#${id}`, (element, text) => {
    element.value = text;
    element.dispatchEvent(new Event('input'));
  }, String(value));
}

const status_of = (page) => page.$eval('#status', (p) => p.textContent);
const offered = (page) => page.$eval('#download-line', (p) => !p.hidden);
const text_of = (page, selector) => page.$eval(selector, (element) => element.textContent);
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Chooses `files` (one path or several), sets `frames` and presses Convert; waits for the end.
async function convert_on_page(page, files, frames) {
  await start_conversion(page, files, frames, false);
  await wait_for_end(page);
}

// Waits until the page says a conversion ended: converted, cancelled or failed.
async function wait_for_end(page) {
  await page.waitForFunction(() => {
    const status = document.getElementById('status');
    return /^(Converted|Cancelled)/.test(status.textContent) || status.classList.contains('error');
  }, { timeout: 120000 }).catch(async (error) => {
    throw new Error(`${error.message}; the page says: ${await status_of(page)}`);
  });
}

// The same, but returns once the conversion is under way (some bytes read)
// when `underway`.
async function start_conversion(page, files, frames, underway = true) {
  await (await page.$('#file')).uploadFile(...[files].flat());
  await type_into(page, 'frames', frames);
  await page.click('#convert');
  if (underway) await page.waitForFunction(() => document.getElementById('progress').value > 0);
}

// Drops `files` on the page as the system would, with handles to read them afresh.
async function drop_from_system(page, files) {
  const session = await page.createCDPSession();
  const data = { items: [], files, dragOperationsMask: 1 };
  for (const type of ['dragEnter', 'dragOver', 'drop']) {
    await session.send('Input.dispatchDragEvent', { type, x: 100, y: 100, data });
  }
  await page.waitForFunction((n) => document.querySelectorAll('#files li').length === n, {}, files.length);
}

async function wait_for_download(folder, name) {
  for (let i = 0; i < 200; ++i) {
    if (readdirSync(folder).includes(name)) return readFileSync(join(folder, name));
    await pause(50);
  }
  throw new Error(`no download named ${name}`);
}

// The native tool's conversion of `scene` at `frames`.
function native_output(scene, frames) {
  const out = join(work, 'native.stg');
  execFileSync(native, [scene, out, `-${frames}`], { stdio: 'ignore' });
  return readFileSync(out);
}

// Clicks `link` (the download, by default) and checks that the file saved
// as `name` is the native tool's conversion of `scene` at `frames`.
async function expect_download(page, downloads, name, scene, frames, link = '#download') {
  await page.click(link);
  assert.ok((await wait_for_download(downloads, name)).equals(native_output(scene, frames)), name);
}

// The rows of `travolen --table`: line, old start, old end, new start, new end, marks, actor.
function native_table(scene, frames) {
  const table = execFileSync(native, ['--table', scene, `-${frames}`]).toString('latin1');
  return table.split('\n').filter((row) => /^\s*\d+\s+-?\d/.test(row)).map((row) => row.trim().split(/\s+/));
}

test('a converted file downloads byte for byte as the native tool writes it', async () => {
  const downloads = mkdtempSync(join(work, 'downloads-'));
  const page = await open_page(downloads);
  const scene = join(root, 'examples', 'relay.stg');
  await convert_on_page(page, scene, 120);
  assert.equal(await page.$eval('#download', (a) => a.download), 'relay-120.stg');
  // The rows of `travolen --table`: the line, the actor, the frames and the marks.
  await page.waitForFunction(() => !document.getElementById('result').hidden);
  assert.equal(await text_of(page, '#summary'), 'relay.stg at 120 frames (from 48): 7 entries. Marked: 1 restart.');
  const row = (n) => page.$$eval(`#entries tr:nth-child(${n}) td`, (cells) => cells.map((c) => c.textContent));
  assert.deepEqual(await row(1), ['4', '"Runner1"', '1', '12', '1', '30', '']);
  assert.deepEqual(await row(5), ['16', '"Baton"', '5', '20', '1', '50', 'restarts']);
  await page.screenshot({ path: join(screenshots, 'web-page-phone.png'), fullPage: true });
  await page.setViewport({ width: 1280, height: 800 });
  await page.screenshot({ path: join(screenshots, 'web-page-desktop.png'), fullPage: true });
  await expect_download(page, downloads, 'relay-120.stg', scene, 120);
  await page.close();
});

test('the count is used and named as the tool reads it, kept between visits; a typed name is kept', async () => {
  const downloads = mkdtempSync(join(work, 'downloads-'));
  const page = await open_page(downloads);
  const scene = join(root, 'examples', 'relay.stg');
  for (const [typed, used, size] of [['5.9', 5, '277 bytes'], [' 5', 5, '277 bytes'], ['024', 24, '287 bytes']]) {
    await convert_on_page(page, scene, typed);
    assert.equal(await status_of(page), `Converted to ${used} frames: ${size}.`, typed);
    assert.equal(native_output(scene, used).length, Number.parseInt(size, 10), typed);
    assert.equal(await page.$eval('#download', (a) => a.download), `relay-${used}.stg`, typed);
  }
  await type_into(page, 'name', 'mine.stg');
  assert.equal(await page.$eval('#download', (a) => a.download), 'mine.stg');
  await expect_download(page, downloads, 'mine.stg', scene, 24);
  // A count edited after converting takes the result away, with its old status.
  await type_into(page, 'frames', '48');
  assert.equal(await offered(page), false);
  assert.match(await status_of(page), /Set the frames and convert\.$/);
  // The typed name stays when another file is chosen; the count used last stays for the next visit.
  await (await page.$('#file')).uploadFile(join(root, 'examples', 'bounce.stg'));
  assert.equal(await page.$eval('#name', (input) => input.value), 'mine.stg');
  await page.reload();
  await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('Ready'));
  assert.equal(await page.$eval('#frames', (input) => input.value), '024');
  await page.close();
});

test("the tool's errors lead with what to fix, keep its words, and offer no file", async () => {
  const downloads = mkdtempSync(join(work, 'downloads-'));
  const page = await open_page(downloads);
  writeFileSync(join(work, 'zero.stg'), 'STAGE\r\n');
  writeFileSync(join(work, 'hello.txt'), 'HELLO\r\n');
  const bounce = join(root, 'examples', 'bounce.stg');
  const cases = [
    [bounce, 1, 'Type a whole number of frames from 2 to 32767.\nThe tool says: You cannot use numbers less than 2 for frames.'],
    [bounce, 40000, 'Type a whole number of frames from 2 to 32767.\nThe tool says: You cannot use numbers greater than 32767 for frames.'],
    [bounce, '', 'Type the number of frames: a whole number from 2 to 32767.'],
    [bounce, 'twelve', 'Type the number of frames: a whole number from 2 to 32767.'],
    [join(work, 'hello.txt'), 24, 'hello.txt is not an Imagine staging file in ASCII: its first word must be STAGE.\n'
      + 'The tool says: Input file is not Imagine Staging Language file.'],
    [join(work, 'zero.stg'), 24, "The file's header states 0 frames, so there is nothing to rescale from: put the "
      + "scene's frame count after the first word of its second line (as in MAXFRAMES 60), then convert again.\n"
      + 'The tool says: Floating point error: Divide by 0.\nAbnormal program termination'],
  ];
  for (const [file, frames, message] of cases) {
    await convert_on_page(page, file, frames);
    assert.equal(await status_of(page), message, `${file} at ${frames}`);
    assert.equal(await page.$eval('#status', (p) => p.classList.contains('error')), true);
    assert.equal(await offered(page), false);
  }
  await page.close();
});

test('the notes the command line gives beside a conversion show on the page', async () => {
  const downloads = mkdtempSync(join(work, 'downloads-'));
  const page = await open_page(downloads);
  const cases = [['tabbed.stg', 'STAGE\r\nMAXFRAMES 60\r\nACTOR "ball"\r\n\tFRAMES 1 30\r\n\tFRAMES 31 60\r\n'],
    ['after.stg', 'STAGE\r\nMAXFRAMES 60\r\nFRAMES 1 60\r\n\x1aFRAMES 1 2\r\n']];
  for (const [file, text] of cases) {
    const scene = join(work, file);
    writeFileSync(scene, text);
    const run = spawnSync(native, [scene, join(work, 'noted.stg'), '-120']);
    const notes = run.stderr.toString().split('\n').filter(Boolean);
    assert.ok(notes.length > 0, file);
    await convert_on_page(page, scene, 120);
    const said = (await status_of(page)).split('\n');
    assert.match(said[0], /^Converted to 120 frames: /, file);
    assert.deepEqual(said.slice(1), notes, file);
  }
  await page.close();
});

test('a file that can no longer be read says so and offers nothing', async () => {
  const downloads = mkdtempSync(join(work, 'downloads-'));
  const page = await open_page(downloads);
  const gone = join(work, 'gone.stg');
  writeFileSync(gone, readFileSync(join(root, 'examples', 'relay.stg')));
  await (await page.$('#file')).uploadFile(gone);
  rmSync(gone);
  await page.click('#convert');
  await wait_for_end(page);
  assert.equal(await status_of(page), 'gone.stg could not be read: it changed on disk or went away since it was '
    + 'chosen. Choose it again to convert it as it is now.\nThe tool says: Error reading input file.');
  assert.equal(await offered(page), false);
  await page.close();
});

test('a file saved again converts as it is now, whether it came with a handle or not', async () => {
  const downloads = mkdtempSync(join(work, 'downloads-'));
  const scene = join(work, 'saved.stg');
  const relay = readFileSync(join(root, 'examples', 'relay.stg'));
  const save = (text, seconds) => {
    writeFileSync(scene, text);
    utimesSync(scene, seconds, seconds);  // a later time, as a save gives
  };
  // Dropped from the system: read afresh at each Convert.
  save(relay, 1e9);
  let page = await open_page(downloads);
  await drop_from_system(page, [scene]);
  await page.click('#convert');
  await wait_for_end(page);
  assert.equal(await status_of(page), 'Converted to 24 frames: 287 bytes.');
  save(Buffer.concat([relay, Buffer.from('ACTOR "Late"\r\nFRAMES 1 48\r\n')]), 1e9 + 60);
  await page.click('#convert');
  await wait_for_end(page);
  assert.match(await status_of(page), /^Converted to 24 frames: .* saved\.stg had changed on disk since chosen: converted as it is now\.$/);
  await expect_download(page, downloads, 'saved-24.stg', scene, 24);
  assert.match(await text_of(page, '#files li'), /48 frames · 8 entries/);
  await page.close();
  // Chosen through the file input: the page says to choose it again, and that works.
  save(relay, 1e9 + 120);
  page = await open_page(downloads);
  await (await page.$('#file')).uploadFile(scene);
  save(Buffer.concat([relay, Buffer.from('ACTOR "Later"\r\nFRAMES 1 48\r\n')]), 1e9 + 180);
  await page.click('#convert');
  await wait_for_end(page);
  assert.match(await status_of(page), /^saved\.stg could not be read: .* Choose it again/);
  rmSync(join(downloads, 'saved-24.stg'));
  await convert_on_page(page, scene, 24);
  await expect_download(page, downloads, 'saved-24.stg', scene, 24);
  await page.close();
});

test('a conversion that throws in the worker, or a core it cannot start, ends with a message, never a wait', async () => {
  const page = await open_page(mkdtempSync(join(work, 'downloads-')));
  // The worker as the page starts it, handed a job with no file to read.
  const answer = await page.evaluate(() => new Promise((resolve) => {
    const worker = new Worker('./worker.mjs', { type: 'module' });
    worker.onmessage = ({ data }) => { if (data.id === 7) resolve(data); };
    worker.postMessage({ id: 7, type: 'convert', file: null, frames: '24' });
    setTimeout(() => resolve({ status: 'no answer in 20 s' }), 20000);
  }));
  assert.equal(answer.status, 1);
  assert.match(answer.message, /^The conversion failed: .+\.$/);
  assert.equal(answer.url, null);
  // A compiled core that cannot be started (one that asks for an import
  // the page does not give) is a failed load, said, never a wait.
  const loaded = await page.evaluate(() => new Promise((resolve) => {
    const worker = new Worker('./worker.mjs', { type: 'module' });
    worker.onmessage = ({ data }) => resolve(data);
    const asking = new Uint8Array([0, 0x61, 0x73, 0x6d, 1, 0, 0, 0, 1, 4, 1, 0x60, 0, 0, 2, 7, 1, 1, 0x78, 1, 0x79, 0, 0]);
    WebAssembly.compile(asking).then((core) => worker.postMessage({ type: 'core', core }));
    setTimeout(() => resolve({ failed: null }), 20000);
  }));
  assert.match(String(loaded.failed), /import/i);
  await page.close();
});

test('several files convert in turn, each with its own line and download, and all of them as one zip', async () => {
  const downloads = mkdtempSync(join(work, 'downloads-'));
  const page = await open_page(downloads);
  const other = join(work, 'other');
  execFileSync('mkdir', ['-p', other]);
  const scenes = [join(root, 'examples', 'relay.stg'), join(root, 'examples', 'bounce.stg'),
    join(work, 'hello.txt'), join(other, 'relay.stg')];
  writeFileSync(scenes[2], 'HELLO\r\n');
  writeFileSync(scenes[3], readFileSync(join(root, 'examples', 'bounce.stg')));
  await convert_on_page(page, scenes, 120);
  assert.equal(await status_of(page), 'Converted 3 of 4 files to 120 frames, 1 failed (see each file).');
  const lines = await page.$$eval('#files li', (items) => items.map((li) => li.querySelector('.file-state').textContent));
  assert.match(lines[0], /^Converted to 120 frames: 293 bytes\.$/);
  assert.match(lines[2], /^hello\.txt is not an Imagine staging file/);
  await expect_download(page, downloads, 'bounce-120.stg', scenes[1], 120, '#files li:nth-child(2) .file-download');
  assert.equal(await page.$eval('#download', (a) => a.download), 'staging-120.zip');
  await page.click('#download');
  const zip = await wait_for_download(downloads, 'staging-120.zip');
  writeFileSync(join(work, 'all.zip'), zip);
  // Python's own zip reader checks every CRC and gives each file's bytes.
  const listed = JSON.parse(execFileSync('python3', ['-c', `import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None
print(json.dumps([[i.filename, z.read(i).hex()] for i in z.infolist()]))`, join(work, 'all.zip')]).toString());
  assert.deepEqual(listed.map(([name]) => name), ['relay-120.stg', 'bounce-120.stg', 'relay-120 (2).stg']);
  for (const [[, bytes], scene] of listed.map((entry, i) => [entry, [scenes[0], scenes[1], scenes[3]][i]])) {
    assert.ok(Buffer.from(bytes, 'hex').equals(native_output(scene, 120)), scene);
  }
  await page.close();
});

test('on choosing, each file shows its frames and entries, and its table shows without converting', async () => {
  const page = await open_page(mkdtempSync(join(work, 'downloads-')));
  await (await page.$('#file')).uploadFile(join(root, 'examples', 'relay.stg'));
  await page.waitForFunction(() => /entries/.test(document.querySelector('#files li').textContent));
  assert.equal(await text_of(page, '#files li .file-facts'), '292 bytes · 48 frames · 7 entries');
  await type_into(page, 'frames', '2');
  await page.click('#show');
  await page.waitForFunction(() => !document.getElementById('result').hidden);
  assert.match(await text_of(page, '#summary'), /^relay\.stg at 2 frames \(from 48\): 7 entries\./);
  assert.equal(await offered(page), false);
  await page.close();
});

test('the summary counts the marks of the whole file, and every row can be paged to', async () => {
  const page = await open_page(mkdtempSync(join(work, 'downloads-')));
  // A shrink that turns entries backwards and chains that start again, 60 times over.
  const block = 'ACTOR "prop"\r\nFRAMES 1 24\r\nFRAMES 25 25\r\nFRAMES 26 250\r\nFRAMES 250 250\r\nACTOR "late"\r\nFRAMES 200 250\r\n';
  const scene = join(work, 'many.stg');
  writeFileSync(scene, `STAGE\r\nMAXFRAMES 250\r\n${block.repeat(60)}`);
  const rows = native_table(scene, 120);
  const counted = (mark) => rows.filter((row) => row[5].split(',').includes(mark)).length;
  await type_into(page, 'frames', '120');
  await (await page.$('#file')).uploadFile(scene);
  await page.click('#show');
  await page.waitForFunction(() => /Rows/.test(document.getElementById('place').textContent));
  const summary = await text_of(page, '#summary');
  for (const [mark, word] of [['reversed', 'reversed'], ['restarts', 'restarts'], ['capped', 'capped']]) {
    if (counted(mark) > 0) assert.match(summary, new RegExp(`${counted(mark)} ${word}`), mark);
  }
  assert.ok(counted('reversed') > 8, 'reversed entries past the first page');
  const first_line = () => page.$eval('#entries tr td', (cell) => cell.textContent);
  const turns = [['#next', 'Rows 101–200 of 300', rows[100][0]], ['#next', 'Rows 201–300 of 300', rows[200][0]],
    ['#previous', 'Rows 101–200 of 300', rows[100][0]]];
  for (const [press, place, line] of turns) {
    const before_turn = await text_of(page, '#place');
    await page.click(press);
    await page.waitForFunction((was) => document.getElementById('place').textContent !== was, {}, before_turn);
    assert.equal(await text_of(page, '#place'), place);
    assert.equal(await first_line(), line);
  }
  await page.$eval('#goto', (input) => { input.value = '250'; });
  await page.click('#go');
  await page.waitForFunction(() => /^Rows 250/.test(document.getElementById('place').textContent));
  assert.equal(await first_line(), rows[249][0]);
  await page.click('#marked-only');
  const marked = rows.filter((row) => row[5] !== '-').length;
  await page.waitForFunction((n) => document.getElementById('place').textContent.endsWith(`of ${n}`), {}, marked);
  assert.equal(await page.$$eval('#entries tr', (trs) => trs.every((tr) => tr.classList.contains('marked'))), true);
  await page.close();
});

// The scenes of the tests below: 64 MiB, and four of it in one file.
function large_scenes() {
  const large = join(work, 'large.stg'), larger = join(work, 'larger.stg');
  if (!existsSync(larger)) {
    execFileSync('python3', [join(root, 'bench', 'make_scene.py'), large, '64']);
    const text = readFileSync(large);
    writeFileSync(larger, Buffer.concat([text, text, text, text]));
  }
  return { large, larger };
}

test('a 64 MiB file converts in the worker while the page stays responsive', async () => {
  const downloads = mkdtempSync(join(work, 'downloads-'));
  const { large } = large_scenes();
  const page = await open_page(downloads);
  // The longest the page's own timer waits between two ticks while the
  // conversion runs: the page is not held up if that stays short.
  await page.evaluate(() => {
    window.longestGap = 0;
    let last = performance.now();
    setInterval(() => {
      const now = performance.now();
      window.longestGap = Math.max(window.longestGap, now - last);
      last = now;
    }, 20);
  });
  await convert_on_page(page, large, 2400);
  assert.match(await status_of(page), /^Converted/);
  const gap = await page.evaluate(() => window.longestGap);
  assert.ok(gap < 1000, `the page was held up for ${gap} ms`);
  await expect_download(page, downloads, 'large-2400.stg', large, 2400);
  await page.close();
});

test('inputs changed or Escape cancel a conversion; Convert does not restart one; a result offered is what the page shows', async () => {
  const downloads = mkdtempSync(join(work, 'downloads-'));
  const { larger } = large_scenes();
  const small = join(root, 'examples', 'relay.stg');
  const page = await open_page(downloads);
  const cases = [
    ['a new count', async () => type_into(page, 'frames', '48'), /^Cancelled: the frame count changed/],
    ['another file', async () => (await page.$('#file')).uploadFile(small), /^Cancelled: other files were chosen/],
    ['Cancel', async () => page.click('#cancel'), /^Cancelled\./],
    ['Escape', async () => page.keyboard.press('Escape'), /^Cancelled\./],
  ];
  for (const [what, change, said] of cases) {
    await start_conversion(page, larger, 24);
    await change();
    assert.match(await status_of(page), said, what);
    assert.equal(await offered(page), false, what);
    // Nothing of the conversion let go turns up later.
    await pause(300);
    assert.equal(await offered(page), false, what);
    assert.equal(await page.$eval('#progress', (p) => p.hidden), true, what);
    if (what === 'Cancel' || what === 'Escape') {
      assert.equal(await page.evaluate(() => document.activeElement.id), 'convert', `${what}: focus`);
    }
  }
  // Convert pressed again while a conversion runs says so, and the conversion goes on;
  // a count changed meanwhile (with no input event) is seen at its end.
  await start_conversion(page, larger, 24);
  await page.click('#convert');
  assert.match(await status_of(page), /^A conversion is running: Cancel \(or Escape\) stops it/);
  await wait_for_end(page);
  assert.equal(await status_of(page), 'Converted to 24 frames: 253 MB.');
  await start_conversion(page, larger, 24);
  await page.$eval('#frames', (element) => { element.value = '60'; });
  await page.waitForFunction(() => /^The count changed/.test(document.getElementById('status').textContent),
    { timeout: 120000 });
  assert.equal(await offered(page), false);
  await convert_on_page(page, small, 48);
  await expect_download(page, downloads, 'relay-48.stg', small, 48);
  await page.close();
});

test('a file over 2 GiB converts, read a slice at a time', async () => {
  const downloads = mkdtempSync(join(work, 'downloads-'));
  // A scene, the end of text, and a hole up to 2.2 GB that is never read.
  const huge = join(work, 'huge.stg');
  writeFileSync(huge, Buffer.concat([readFileSync(join(root, 'examples', 'relay.stg')), Buffer.from('\x1a')]));
  truncateSync(huge, 2.2e9);
  const page = await open_page(downloads);
  await convert_on_page(page, huge, 48);
  assert.match(await status_of(page), /^Converted to 48 frames/);
  await expect_download(page, downloads, 'huge-48.stg', huge, 48);
  await page.close();
  rmSync(huge);
});

function rss_of(pid) {
  try {
    return Number(readFileSync(`/proc/${pid}/status`, 'latin1').match(/VmRSS:\s+(\d+) kB/)[1]) * 1024;
  } catch {
    return 0;  // ended meanwhile
  }
}

// The resident memory of the browser's largest renderer, in bytes: the
// page's, where its workers run too.
function renderer_bytes() {
  let most = 0;
  for (const pid of readdirSync('/proc').filter((entry) => /^\d+$/.test(entry))) {
    try {
      if (!readFileSync(`/proc/${pid}/cmdline`, 'latin1').includes('--type=renderer')) continue;
      const rss = readFileSync(`/proc/${pid}/status`, 'latin1').match(/VmRSS:\s+(\d+) kB/);
      if (rss) most = Math.max(most, Number(rss[1]) * 1024);
    } catch { /* ended meanwhile */ }
  }
  return most;
}

// A picker of a file to save to that gives a file of the page's own
// storage, as the user's pick would be, and a look at what it holds.
function pick_private_file() {
  window.showSaveFilePicker = async () => (await navigator.storage.getDirectory())
    .getFileHandle('picked.stg', { create: true });
  window.pickedDigest = async () => {
    const file = await (await (await navigator.storage.getDirectory()).getFileHandle('picked.stg')).getFile();
    return Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', await file.arrayBuffer())),
      (byte) => byte.toString(16).padStart(2, '0')).join('');
  };
}

test('a 256 MiB conversion holds at most 1.5 times its output and 150 MB, written to a file the browser holds none of it, and a result cleared is freed', async () => {
  const downloads = mkdtempSync(join(work, 'downloads-'));
  const { larger } = large_scenes();
  const output = native_output(larger, 24);
  const page = await open_page(downloads, { before_load: pick_private_file });
  // Every text the status takes, as a screen reader hears it.
  await page.evaluate(() => {
    window.said = [];
    new MutationObserver(() => window.said.push(document.getElementById('status').textContent))
      .observe(document.getElementById('status'), { childList: true, characterData: true, subtree: true });
  });
  const peaks = {}, held = {};
  const browser_bytes = () => rss_of(browser.process().pid);
  for (const where of ['blob', 'file']) {
    if (where === 'file') await page.click('#direct');
    let peak = 0, most = 0;
    const start = browser_bytes();
    const sampler = setInterval(() => {
      peak = Math.max(peak, renderer_bytes());
      most = Math.max(most, browser_bytes());
    }, 20);
    await convert_on_page(page, larger, 24);
    clearInterval(sampler);
    peaks[where] = peak;
    held[where] = most - start;
    assert.match(await status_of(page), /^Converted/);
    assert.ok(peak <= 1.5 * output.length + 150e6, `${where}: renderer peak ${peak} bytes`);
  }
  const mb = (bytes) => `${(bytes / 1e6).toFixed(0)} MB`;
  console.log(`256 MiB, an output of ${mb(output.length)}: renderer peak ${mb(peaks.blob)} kept as a Blob `
    + `(the browser's own process ${mb(held.blob)} more), ${mb(peaks.file)} written to a file (${mb(held.file)} more)`);
  assert.ok(held.file <= 0.25 * output.length, `the browser's process grew by ${held.file} bytes writing to a file`);
  assert.equal(await page.evaluate(() => window.pickedDigest()), createHash('sha256').update(output).digest('hex'));
  // Progress is read out in steps of a tenth: 0% to 100%, at most 11 times a conversion.
  const said = await page.evaluate(() => window.said.filter((text, i, all) => text !== all[i - 1]));
  const steps = said.filter((text) => /^Converting… \d+%$/.test(text));
  assert.ok(steps.length <= 2 * 11 && steps.every((text) => /0%$/.test(text)), steps.join(' | '));
  // A result cleared is freed at once: its address no longer gives it.
  await page.click('#direct');
  await convert_on_page(page, join(root, 'examples', 'relay.stg'), 24);
  const url = await page.$eval('#download', (a) => a.href);
  await type_into(page, 'frames', '48');
  assert.equal(await page.evaluate((at) => fetch(at).then(() => 'kept', () => 'freed'), url), 'freed');
  await page.close();
});

test('the page fits a phone of 320 pixels, keeps the table readable there, and axe finds nothing, light or dark', async () => {
  const downloads = mkdtempSync(join(work, 'downloads-'));
  const scene = join(work, 'shot_0420_final_v12_approved_by_director_really_final.stg');
  writeFileSync(scene, 'STAGE\r\nMAXFRAMES 60\r\n'
    + 'ACTOR "the_lead_character_with_a_very_long_name_indeed"\r\nFRAMES 1 30\r\nFRAMES 31 60\r\nFRAMES 10 70\r\n'.repeat(40));
  const page = await open_page(downloads, { width: 320 });
  await convert_on_page(page, scene, 24);
  await page.waitForFunction(() => !document.getElementById('result').hidden);
  await page.addScriptTag({ path: axe_script });
  for (const [width, scheme] of [[320, 'light'], [320, 'dark'], [1280, 'light'], [1280, 'dark']]) {
    await page.setViewport({ width, height: 700 });
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
    const where = `${width} px, ${scheme}`;
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= width, `${where}: no sideways scroll`);
    const found = await page.evaluate(async () => (await window.axe.run(document)).violations
      .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`));
    assert.deepEqual(found, [], where);
    // The line, the new frames and the marks are in view, and the heading row stays as the rows scroll.
    const headings = await page.$$eval('thead th', (cells) => cells.map((cell) => {
      const box = cell.getBoundingClientRect();
      return [cell.textContent, box.width > 0 && box.right <= document.documentElement.clientWidth];
    }));
    for (const heading of ['line', 'new start', 'new end', 'marks']) {
      assert.ok(headings.some(([text, shown]) => text === heading && shown), `${where}: ${heading}`);
    }
    await page.$eval('#entries tr:nth-child(60)', (row) => row.scrollIntoView());
    assert.ok(await page.$eval('thead th', (cell) => Math.abs(cell.getBoundingClientRect().top) < 2), `${where}: heading row`);
  }
  await (await page.createCDPSession()).send('Emulation.setEmulatedMedia',
    { features: [{ name: 'forced-colors', value: 'active' }] });
  assert.notEqual(await page.$eval('#convert', (b) => getComputedStyle(b).outlineStyle), 'none', 'forced colours');
  await page.close();
});

test('once visited, the page loads and converts from its cache, the server stopped or hanging', async () => {
  const downloads = mkdtempSync(join(work, 'downloads-'));
  const scene = join(root, 'examples', 'bounce.stg');
  for (const [what, signal] of [['stopped', 'SIGKILL'], ['hanging', 'SIGSTOP']]) {
    const own = await serve();
    const page = await open_page(downloads, { at: own.at });
    await page.evaluate(async () => { await navigator.serviceWorker.ready; });
    own.child.kill(signal);
    if (signal === 'SIGKILL') await new Promise((resolve) => own.child.once('exit', resolve));
    await page.reload({ waitUntil: 'domcontentloaded' });
    await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('Ready'));
    rmSync(join(downloads, 'bounce-180.stg'), { force: true });
    await convert_on_page(page, scene, 180);
    await expect_download(page, downloads, 'bounce-180.stg', scene, 180);
    await page.close();
    if (signal === 'SIGSTOP') own.child.kill('SIGKILL');
  }
});

test('a converter that cannot load says why and what to do', async () => {
  const copy = mkdtempSync(join(work, 'no-wasm-'));
  cpSync(join(root, 'web'), copy, { recursive: true, filter: (from) => !from.endsWith('.wasm') && !from.includes('test') });
  const broken = await serve(copy);
  const cases = [
    ['a missing .wasm', broken.at, /^The converter did not load: .*run web\/build\.sh/],
    ['the page opened as a file', `file://${join(root, 'web', 'index.html')}`, /^This page cannot run from a file\. Serve/],
  ];
  for (const [what, at, said] of cases) {
    const page = await browser.newPage();
    await page.goto(at);
    await page.waitForFunction(() => document.getElementById('status').classList.contains('error'));
    assert.match(await status_of(page), said, what);
    assert.equal(await page.$eval('#convert', (b) => b.disabled), true, what);
    await page.close();
  }
  broken.child.kill();
});

test('the built folder serves the page anywhere, says when it lacks HTTPS, and has its icons', async () => {
  const built = join(root, 'build', 'web');
  assert.ok(existsSync(join(built, 'travolen_core.wasm')), 'run web/build.sh first');
  const manifest = JSON.parse(readFileSync(join(built, 'manifest.webmanifest'), 'utf8'));
  for (const icon of manifest.icons.filter((entry) => entry.type === 'image/png')) {
    const png = readFileSync(join(built, icon.src));
    const [width, height] = [png.readUInt32BE(16), png.readUInt32BE(20)];
    assert.equal(`${width}x${height}`, icon.sizes, icon.src);
  }
  assert.ok(manifest.icons.some((icon) => icon.purpose === 'maskable'), 'a maskable icon');
  assert.ok(existsSync(join(built, 'apple-touch-icon.png')));
  // Served from the folder, on another address of this machine, and by a name that is no loopback one.
  const there = await serve(built, '127.0.0.2');
  assert.match(there.at, /^http:\/\/127\.0\.0\.2:\d+\/$/);
  const port = new URL(there.at).port;
  for (const [at, warned] of [[there.at, false], [`http://${OTHER_HOST}:${port}/`, true]]) {
    const downloads = mkdtempSync(join(work, 'downloads-'));
    const page = await open_page(downloads, { at });
    assert.equal(await page.$eval('#insecure', (p) => !p.hidden), warned, at);
    const scene = join(root, 'examples', 'relay.stg');
    await convert_on_page(page, scene, 120);
    await expect_download(page, downloads, 'relay-120.stg', scene, 120);
    await page.close();
  }
  there.child.kill();
});

test('a drop anywhere chooses its files, and says when it held none', async () => {
  const downloads = mkdtempSync(join(work, 'downloads-'));
  const page = await open_page(downloads);
  // Drops onto the page's foot, far from the file box, as a user's would land.
  const drop = (files) => page.evaluate((given) => {
    const data = new DataTransfer();
    if (given.length === 0) data.setData('text/plain', 'some text');
    for (const [name, text] of given) data.items.add(new File([text], name));
    const event = new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true });
    document.querySelector('.foot').dispatchEvent(event);
    return event.defaultPrevented;
  }, files);
  const names = () => page.$$eval('#files .file-name', (spans) => spans.map((span) => span.textContent));
  const scene = readFileSync(join(root, 'examples', 'relay.stg'), 'latin1');
  assert.equal(await drop([['dropped.stg', scene]]), true, 'the browser does not open a dropped file');
  await page.waitForFunction(() => document.querySelectorAll('#files li').length === 1);
  assert.deepEqual(await names(), ['dropped.stg']);
  assert.match(await status_of(page), /^dropped\.stg, /);
  await drop([]);
  assert.match(await status_of(page), /^The drop held no file: .* dropped\.stg stays chosen\.$/);
  assert.deepEqual(await names(), ['dropped.stg']);
  await type_into(page, 'frames', '120');
  await page.click('#convert');
  await wait_for_end(page);
  await expect_download(page, downloads, 'dropped-120.stg', join(root, 'examples', 'relay.stg'), 120);
  await drop([['a.stg', scene], ['b.stg', scene]]);
  await page.waitForFunction(() => document.querySelectorAll('#files li').length === 2);
  assert.deepEqual(await names(), ['a.stg', 'b.stg']);
  await page.close();
});
