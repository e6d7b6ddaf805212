// SPDX-License-Identifier: MIT
// The page against the native tool on the benchmark's 64 MiB scene: from
// Convert to the converted file offered, in headless Chromium, against a
// whole run of `travolen IN OUT -2400`; A and B in turn after a warm-up of
// each, the ratio pair by pair. Prints one Markdown table: page ms, native
// ms, the ratio (min / median / max), the goal and whether the median
// meets it; and, for the record, when the table's counts of the whole file
// were shown and the renderer's peak memory.
//
// usage: node bench/page_bench.mjs   (after web/build.sh, the native tool
// built, and npm install in web/test; RUNS pairs, 7 by default; TRAVOLEN
// names the native tool, build/travolen by default; CHROMIUM the browser)
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = fileURLToPath(new URL('..', import.meta.url));
const require = createRequire(join(root, 'web', 'test', 'package.json'));
const puppeteer = (await import(require.resolve('puppeteer-core'))).default;
const native = process.env.TRAVOLEN ?? join(root, 'build', 'travolen');
const runs = Number(process.env.RUNS ?? 7);
const GOAL = 5;
const FRAMES = '2400';

const work = mkdtempSync(join(tmpdir(), 'travolen-page-bench-'));
const scene = join(work, 'lines64.stg');
execFileSync('python3', [join(root, 'bench', 'make_scene.py'), scene, '64']);

function chromium() {
  return process.env.CHROMIUM
    ?? execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser']).toString().trim();
}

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

const server = spawn('python3', [join(root, 'web', 'serve.py'), '0'], { stdio: ['ignore', 'pipe', 'ignore'] });
const address = await new Promise((resolve) => server.stdout.once('data', (line) => resolve(String(line).match(/http:\S+/)[0])));
const args = ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update'];
if (process.getuid?.() === 0) args.push('--no-sandbox');
const browser = await puppeteer.launch({ executablePath: chromium(), headless: true, args,
  userDataDir: join(work, 'profile') });

try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 900 });
  await page.goto(address);
  await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('Ready'));
  await (await page.$('#file')).uploadFile(scene);
  await page.$eval('#frames', (input, count) => {
    input.value = count;
    input.dispatchEvent(new Event('input'));
  }, FRAMES);
  // The look at the file chosen is done before any run.
  await page.waitForFunction(() => /entries/.test(document.querySelector('#files li')?.textContent ?? ''),
    { timeout: 120000 });

  // One conversion on the page: the page's own measures, in ms.
  const page_run = async () => {
    await page.evaluate(() => performance.clearMeasures());
    await page.click('#convert');
    await page.waitForFunction(() => performance.getEntriesByName('travolen: convert').length > 0
      && performance.getEntriesByName('travolen: table').length > 0, { timeout: 120000, polling: 50 });
    return page.evaluate(() => ({ convert: performance.getEntriesByName('travolen: convert')[0].duration,
      table: performance.getEntriesByName('travolen: table')[0].duration }));
  };
  const native_run = () => {
    const started = process.hrtime.bigint();
    const run = spawnSync(native, [scene, join(work, 'out.stg'), `-${FRAMES}`], { stdio: 'ignore' });
    if (run.status !== 0) throw new Error(`${native} failed`);
    return Number(process.hrtime.bigint() - started) / 1e6;
  };

  await page_run();
  native_run();
  const pairs = [];
  let peak = 0;
  for (let i = 0; i < runs; ++i) {
    const sampler = setInterval(() => { peak = Math.max(peak, renderer_bytes()); }, 20);
    const a = await page_run();
    clearInterval(sampler);
    pairs.push({ ...a, native: native_run() });
  }
  const spread = (values, digits = 0) => {
    const sorted = [...values].sort((x, y) => x - y);
    const median = sorted.length % 2 ? sorted[(sorted.length - 1) / 2]
      : (sorted[sorted.length / 2 - 1] + sorted[sorted.length / 2]) / 2;
    return [sorted[0], median, sorted[sorted.length - 1]].map((v) => v.toFixed(digits)).join(' / ');
  };
  const ratios = pairs.map((pair) => pair.convert / pair.native);
  const median_ratio = Number(spread(ratios, 3).split(' / ')[1]);
  console.log(`| comparison | page ms min / median / max | native ms | ratio page/native | goal | verdict |`);
  console.log('|---|---|---|---|---|---|');
  console.log(`| 64 MiB at ${FRAMES} frames: Convert to the file offered / travolen IN OUT -${FRAMES} `
    + `| ${spread(pairs.map((pair) => pair.convert))} | ${spread(pairs.map((pair) => pair.native))} `
    + `| ${spread(ratios, 2)} | at most ${GOAL} | ${median_ratio <= GOAL ? 'meets' : 'misses'} |`);
  console.log(`\n${runs} pairs. Convert to the table's counts of the whole file shown: `
    + `${spread(pairs.map((pair) => pair.table))} ms; renderer peak ${(peak / 1e6).toFixed(0)} MB.`);
} finally {
  await browser.close();
  server.kill();
  rmSync(work, { recursive: true, force: true });
}
