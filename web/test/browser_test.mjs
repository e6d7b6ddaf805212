// SPDX-License-Identifier: MIT
// The page in a real headless Chromium, served from 127.0.0.1: a file
// chosen through the file input, converted, downloaded and compared byte
// for byte with the native tool; the tool's messages for its errors; a
// screenshot after a conversion, at a phone's width and a desktop's
// (web-page-phone.png and web-page-desktop.png in SCREENSHOTS, build/ by default).
// CHROMIUM names the browser (chromium on PATH by default); TRAVOLEN the
// native tool (build/travolen).
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import {
  cpSync, existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, truncateSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import puppeteer from 'puppeteer-core';

const root = fileURLToPath(new URL('../..', import.meta.url));
const native = process.env.TRAVOLEN ?? join(root, 'build', 'travolen');
const screenshots = process.env.SCREENSHOTS ?? join(root, 'build');
const work = mkdtempSync(join(tmpdir(), 'travolen-page-'));
let server, browser, address;

function chromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'])
    .toString().trim();
}

// Serves `folder` (the page's own by default) on a free port of 127.0.0.1.
async function serve(folder) {
  const args = [join(root, 'web', 'serve.py'), '0'];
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
    '--disable-component-update', '--disable-sync'];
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
async function open_page(downloads, at = address) {
  const page = await browser.newPage();
  await page.setViewport({ width: 420, height: 900 });  // a phone's width
  const session = await page.createCDPSession();
  await session.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
  await page.goto(at);
  await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('Ready'));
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

// Chooses `file`, sets `frames` and presses Convert; waits for the end.
async function convert_on_page(page, file, frames) {
  await start_conversion(page, file, frames, false);
  await wait_for_end(page);
}

// Waits until the page says a conversion ended, converted or failed.
async function wait_for_end(page) {
  await page.waitForFunction(() => {
    const text = document.getElementById('status').textContent;
    return text.startsWith('Converted') || document.getElementById('status').classList.contains('error');
  }, { timeout: 120000 });
}

// The same, but returns once the conversion is under way (some bytes read)
// when `underway`.
async function start_conversion(page, file, frames, underway = true) {
  const input = await page.$('#file');
  await input.uploadFile(file);
  await type_into(page, 'frames', frames);
  await page.click('#convert');
  if (underway) await page.waitForFunction(() => document.getElementById('progress').value > 0);
}

async function wait_for_download(folder, name) {
  for (let i = 0; i < 200; ++i) {
    if (readdirSync(folder).includes(name)) return readFileSync(join(folder, name));
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`no download named ${name}`);
}

// The native tool's conversion of `scene` at `frames`.
function native_output(scene, frames) {
  const out = join(work, 'native.stg');
  execFileSync(native, [scene, out, `-${frames}`]);
  return readFileSync(out);
}

// Clicks the download link and checks that the file saved as `name` is
// the native tool's conversion of `scene` at `frames`.
async function expect_download(page, downloads, name, scene, frames) {
  await page.click('#download');
  assert.ok((await wait_for_download(downloads, name)).equals(native_output(scene, frames)), name);
}

test('a converted file downloads byte for byte as the native tool writes it', async () => {
  const downloads = mkdtempSync(join(work, 'downloads-'));
  const page = await open_page(downloads);
  const scene = join(root, 'examples', 'relay.stg');
  await convert_on_page(page, scene, 120);
  assert.equal(await page.$eval('#download', (a) => a.download), 'relay-120.stg');
  // The rows of `travolen --table`: the line, the actor, the frames and the marks.
  assert.equal(await page.$eval('#summary', (p) => p.textContent), '7 entries. Marked: 1 restarts.');
  const row = (n) => page.$$eval(`#entries tr:nth-child(${n}) td`, (cells) => cells.map((c) => c.textContent));
  assert.deepEqual(await row(1), ['4', '"Runner1"', '1', '12', '1', '30', '']);
  assert.deepEqual(await row(5), ['16', '"Baton"', '5', '20', '1', '50', 'restarts']);
  await page.screenshot({ path: join(screenshots, 'web-page-phone.png'), fullPage: true });
  await page.setViewport({ width: 1280, height: 800 });
  await page.screenshot({ path: join(screenshots, 'web-page-desktop.png'), fullPage: true });
  await expect_download(page, downloads, 'relay-120.stg', scene, 120);
  await page.close();
});

test('the count is reported and named as used, and Save as renames the download', async () => {
  const downloads = mkdtempSync(join(work, 'downloads-'));
  const page = await open_page(downloads);
  const scene = join(root, 'examples', 'relay.stg');
  for (const [typed, used] of [['5.9', 5], [' 5', 5], ['024', 24]]) {
    await convert_on_page(page, scene, typed);
    assert.equal(await status_of(page), `Converted to ${used} frames: ${native_output(scene, used).length} bytes.`);
    assert.equal(await page.$eval('#download', (a) => a.download), `relay-${used}.stg`, typed);
  }
  await type_into(page, 'name', 'mine.stg');
  assert.equal(await page.$eval('#download', (a) => a.download), 'mine.stg');
  await expect_download(page, downloads, 'mine.stg', scene, 24);
  // A count edited after converting takes the result away, with its old status.
  await type_into(page, 'frames', '48');
  assert.equal(await offered(page), false);
  assert.match(await status_of(page), /Set the frames and convert\.$/);
  await page.close();
});

test("the tool's errors show its messages and offer no file", async () => {
  const downloads = mkdtempSync(join(work, 'downloads-'));
  const page = await open_page(downloads);
  writeFileSync(join(work, 'zero.stg'), 'STAGE\r\n');
  writeFileSync(join(work, 'hello.txt'), 'HELLO\r\n');
  const cases = [
    [join(root, 'examples', 'bounce.stg'), 1, 'You cannot use numbers less than 2 for frames.'],
    [join(root, 'examples', 'bounce.stg'), 40000, 'You cannot use numbers greater than 32767 for frames.'],
    [join(work, 'hello.txt'), 24, 'Input file is not Imagine Staging Language file.'],
    [join(work, 'zero.stg'), 24, "Floating point error: Divide by 0.\nAbnormal program termination\n"
      + "The file's header states 0 frames, so there is nothing to rescale from."],
  ];
  for (const [file, frames, message] of cases) {
    await convert_on_page(page, file, frames);
    assert.equal(await status_of(page), message);
    assert.equal(await offered(page), false);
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
  await page.waitForFunction(() => document.getElementById('status').classList.contains('error'));
  assert.equal(await status_of(page), 'Error reading input file.');
  assert.equal(await offered(page), false);
  await page.close();
});

test('a conversion that throws in the worker ends with a message, never a wait', async () => {
  const page = await open_page(mkdtempSync(join(work, 'downloads-')));
  // The worker as the page starts it, handed a job with no file to read.
  const answer = await page.evaluate(() => new Promise((resolve) => {
    const worker = new Worker('./worker.mjs', { type: 'module' });
    worker.onmessage = ({ data }) => { if (data.id === 7) resolve(data); };
    worker.postMessage({ id: 7, file: null, frames: '24' });
    setTimeout(() => resolve({ status: 'no answer in 20 s' }), 20000);
  }));
  assert.equal(answer.status, 1);
  assert.match(answer.message, /^The conversion failed: .+\.$/);
  assert.equal(answer.blob, null);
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
  const started = Date.now();
  await convert_on_page(page, large, 2400);
  const took = Date.now() - started;
  assert.match(await status_of(page), /^Converted/);
  const gap = await page.evaluate(() => window.longestGap);
  console.log(`64 MiB: ${took} ms from Convert to the download offered; the page's longest pause ${gap.toFixed(0)} ms`);
  assert.ok(gap < 1000, 'the page was held up');
  await expect_download(page, downloads, 'large-2400.stg', large, 2400);
  await page.close();
});

test('inputs changed while a conversion runs cancel it; a result offered is always what the page shows', async () => {
  const downloads = mkdtempSync(join(work, 'downloads-'));
  const { larger } = large_scenes();
  const small = join(root, 'examples', 'relay.stg');
  const page = await open_page(downloads);
  const cases = [
    ['a new count', async () => type_into(page, 'frames', '48'), /^Cancelled: the frame count changed/],
    ['another file', async () => (await page.$('#file')).uploadFile(small), /^Cancelled: another file was chosen/],
    ['Cancel', async () => page.click('#cancel'), /^Cancelled\./],
  ];
  for (const [what, change, said] of cases) {
    await start_conversion(page, larger, 24);
    await change();
    assert.match(await status_of(page), said, what);
    assert.equal(await offered(page), false, what);
    // Nothing of the conversion let go turns up later.
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.equal(await offered(page), false, what);
    assert.equal(await page.$eval('#progress', (p) => p.hidden), true, what);
  }
  // Convert pressed again while a conversion runs starts it over with what the page shows.
  await start_conversion(page, larger, 24);
  await type_into(page, 'name', '');
  await page.$eval('#frames', (element) => { element.value = '60'; });  // no input event: the page sees it at Convert
  await page.click('#convert');
  await wait_for_end(page);
  assert.equal(await status_of(page), `Converted to 60 frames: ${native_output(larger, 60).length} bytes.`);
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

// The resident memory of the browser's largest renderer, in bytes: the
// page's, where its worker runs too.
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

test('a 256 MiB conversion holds no more than 1.5 times its output and 150 MB', async () => {
  const downloads = mkdtempSync(join(work, 'downloads-'));
  const { larger } = large_scenes();
  const page = await open_page(downloads);
  let peak = 0;
  const sampler = setInterval(() => { peak = Math.max(peak, renderer_bytes()); }, 20);
  await convert_on_page(page, larger, 24);
  clearInterval(sampler);
  const output = native_output(larger, 24).length;
  console.log(`256 MiB: renderer peak ${(peak / 1e6).toFixed(0)} MB for an output of ${(output / 1e6).toFixed(0)} MB`);
  assert.match(await status_of(page), /^Converted/);
  assert.ok(peak <= 1.5 * output + 150e6, `peak ${peak} bytes`);
  await page.close();
});

test('once visited, the page loads and converts with the server stopped', async () => {
  const downloads = mkdtempSync(join(work, 'downloads-'));
  const own = await serve();
  const page = await open_page(downloads, own.at);
  await page.evaluate(async () => { await navigator.serviceWorker.ready; });
  own.child.kill();
  await new Promise((resolve) => own.child.once('exit', resolve));
  await page.reload();
  await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('Ready'));
  const scene = join(root, 'examples', 'bounce.stg');
  await convert_on_page(page, scene, 180);
  await expect_download(page, downloads, 'bounce-180.stg', scene, 180);
  await page.close();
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

test('a drop anywhere chooses its one file, and says when it held none or several', async () => {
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
  const scene = readFileSync(join(root, 'examples', 'relay.stg'), 'latin1');
  assert.equal(await drop([['dropped.stg', scene]]), true, 'the browser does not open a dropped file');
  assert.equal(await page.$eval('#file', (input) => input.files[0]?.name), 'dropped.stg');
  assert.match(await status_of(page), /^dropped\.stg, /);
  for (const [given, said] of [[[], /^The drop held no file: .* dropped\.stg stays chosen\.$/],
    [[['a.stg', scene], ['b.stg', scene]], /^The drop held 2 files: drop one at a time\. dropped\.stg stays chosen\.$/]]) {
    await drop(given);
    assert.match(await status_of(page), said);
    assert.equal(await page.$eval('#file', (input) => input.files[0]?.name), 'dropped.stg');
  }
  await type_into(page, 'frames', '120');
  await page.click('#convert');
  await wait_for_end(page);
  await expect_download(page, downloads, 'dropped-120.stg', join(root, 'examples', 'relay.stg'), 120);
  await page.close();
});
