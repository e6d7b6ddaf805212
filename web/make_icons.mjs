// SPDX-License-Identifier: MIT
// Draws the page's PNG icons from icon.svg in headless Chromium: 192 and
// 512 pixels as drawn, a maskable 512 and the 180-pixel icon for iOS home
// screens with the square filled to its edges (the system rounds or cuts
// them itself; the strokes lie well inside the middle 80%).
// usage: node web/make_icons.mjs   (after npm install in web/test; CHROMIUM names the browser)
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const web = fileURLToPath(new URL('.', import.meta.url));
// Puppeteer as the page's tests install it.
const require = createRequire(join(web, 'test', 'package.json'));
const puppeteer = (await import(require.resolve('puppeteer-core'))).default;
const svg = readFileSync(join(web, 'icon.svg'), 'utf8');
const full = svg.replace(/ rx="\d+"/, '');
const executablePath = process.env.CHROMIUM
  ?? execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser']).toString().trim();
const browser = await puppeteer.launch({ executablePath, headless: true,
  args: process.getuid?.() === 0 ? ['--no-sandbox'] : [] });
const page = await browser.newPage();
for (const [name, size, drawing] of [['icon-192.png', 192, svg], ['icon-512.png', 512, svg],
  ['icon-maskable-512.png', 512, full], ['apple-touch-icon.png', 180, full]]) {
  await page.setViewport({ width: size, height: size });
  const sized = drawing.replace('<svg ', `<svg width="${size}" height="${size}" `);
  await page.setContent(`<html><body style="margin:0;background:transparent">${sized}</body></html>`);
  await page.screenshot({ path: join(web, name), omitBackground: true });
}
await browser.close();
