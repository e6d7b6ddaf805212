// SPDX-License-Identifier: MIT
// The page in a real headless Chromium, served from 127.0.0.1: a file
// chosen through the file input, converted, downloaded and compared byte
// for byte with the native tool; the tool's messages for its errors; a
// screenshot after a conversion (SCREENSHOT names where it goes).
// CHROMIUM names the browser (chromium on PATH by default); TRAVOLEN the
// native tool (build/travolen).
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import puppeteer from 'puppeteer-core';

const root = fileURLToPath(new URL('../..', import.meta.url));
const native = process.env.TRAVOLEN ?? join(root, 'build', 'travolen');
const screenshot = process.env.SCREENSHOT ?? join(root, 'build', 'web-page.png');
const work = mkdtempSync(join(tmpdir(), 'travolen-page-'));
let server, browser, address;

function chromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'])
    .toString().trim();
}

before(async () => {
  server = spawn('python3', [join(root, 'web', 'serve.py'), '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  address = await new Promise((resolve, reject) => {
    server.stdout.once('data', (line) => resolve(String(line).match(/http:\S+/)[0]));
    server.once('exit', () => reject(new Error('the server did not start')));
  });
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
async function open_page(downloads) {
  const page = await browser.newPage();
  await page.setViewport({ width: 420, height: 900 });  // a phone's width
  const session = await page.createCDPSession();
  await session.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
  await page.goto(address);
  await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('Ready'));
  return page;
}

async function convert_on_page(page, file, frames) {
  const input = await page.$('#file');
  await input.uploadFile(file);
  await page.$eval('#frames', (element, value) => {
    element.value = value;
    element.dispatchEvent(new Event('input'));
  }, String(frames));
  await page.click('#convert');
  await page.waitForFunction(() => {
    const text = document.getElementById('status').textContent;
    return text.startsWith('Converted') || document.getElementById('status').classList.contains('error');
  });
}

async function wait_for_download(folder, name) {
  for (let i = 0; i < 200; ++i) {
    if (readdirSync(folder).includes(name)) return readFileSync(join(folder, name));
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`no download named ${name}`);
}

test('a converted file downloads byte for byte as the native tool writes it', async () => {
  const downloads = mkdtempSync(join(work, 'downloads-'));
  const page = await open_page(downloads);
  const scene = join(root, 'examples', 'relay.stg');
  await convert_on_page(page, scene, 120);
  assert.equal(await page.$eval('#download', (a) => a.download), 'relay-120.stg');
  assert.match(await page.$eval('#summary', (p) => p.textContent), /^7 entries\.$/);
  assert.deepEqual(await page.$$eval('#entries tr:first-child td', (cells) => cells.map((c) => c.textContent)),
    ['1', '1', '12', '1', '30']);
  await page.screenshot({ path: screenshot, fullPage: true });
  await page.click('#download');
  const downloaded = await wait_for_download(downloads, 'relay-120.stg');
  execFileSync(native, [scene, join(work, 'native.stg'), '-120']);
  assert.ok(downloaded.equals(readFileSync(join(work, 'native.stg'))));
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
    [join(work, 'zero.stg'), 24, 'Floating point error: Divide by 0.\nAbnormal program termination'],
  ];
  for (const [file, frames, message] of cases) {
    await convert_on_page(page, file, frames);
    assert.equal(await page.$eval('#status', (p) => p.textContent), message);
    assert.equal(await page.$eval('#download-line', (p) => p.hidden), true);
  }
  await page.close();
});

test('a 64 MiB file converts in the worker while the page stays responsive', async () => {
  const downloads = mkdtempSync(join(work, 'downloads-'));
  const scene = join(work, 'large.stg');
  execFileSync('python3', [join(root, 'bench', 'make_scene.py'), scene, '64']);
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
  await convert_on_page(page, scene, 2400);
  assert.match(await page.$eval('#status', (p) => p.textContent), /^Converted/);
  assert.ok(await page.evaluate(() => window.longestGap) < 1000, 'the page was held up');
  await page.click('#download');
  const downloaded = await wait_for_download(downloads, 'large-2400.stg');
  execFileSync(native, [scene, join(work, 'large-native.stg'), '-2400']);
  assert.ok(downloaded.equals(readFileSync(join(work, 'large-native.stg'))));
  await page.close();
});
