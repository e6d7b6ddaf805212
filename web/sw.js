// SPDX-License-Identifier: MIT
// Keeps the page for use with no network: every file of it is cached when
// it is first visited. A request is answered from the cache at once, and
// the file is fetched again in the background for the next visit, so a
// slow or dead network never holds the page up; what is not cached yet
// comes from the network. web/build.sh names the cache after the files,
// so that a page served anew is installed whole, and the old cache goes.
const VERSION = 'source';
const CACHE = `travolen-page-${VERSION}`;
const FILES = ['./', 'index.html', 'style.css', 'app.mjs', 'worker.mjs', 'reader.mjs', 'travolen.mjs', 'zip.mjs', 'travolen_core.mjs', 'travolen_core.wasm', 'icon.svg', 'icon-192.png', 'icon-512.png', 'icon-maskable-512.png', 'apple-touch-icon.png', 'manifest.webmanifest'];

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(CACHE).then((cache) => cache.addAll(FILES)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(caches.keys()
    .then((names) => Promise.all(names.filter((name) => name.startsWith('travolen-page') && name !== CACHE)
      .map((name) => caches.delete(name))))
    .then(() => self.clients.claim()));
});

// Fetches `request` and keeps a good answer in the cache.
async function refresh(cache, request) {
  const response = await fetch(request);
  if (response.ok) await cache.put(request, response.clone());
  return response;
}

async function answer(event) {
  const cache = await caches.open(CACHE);
  const kept = await cache.match(event.request, { ignoreSearch: true });
  if (!kept) return refresh(cache, event.request);
  // Done in the background: the next visit gets what is served now.
  event.waitUntil(refresh(cache, event.request).catch(() => {}));
  return kept;
}

self.addEventListener('fetch', (event) => {
  const url = new URL(event.request.url);
  if (event.request.method !== 'GET' || url.origin !== self.location.origin) return;
  event.respondWith(answer(event));
});
