// SPDX-License-Identifier: MIT
// Keeps the page for use with no network: every file of it is cached when
// it is first visited. Each request goes to the network first, so that a
// served update is seen at once, and to the cache when there is none.
const CACHE = 'travolen-page';
const FILES = ['./', 'index.html', 'style.css', 'app.mjs', 'worker.mjs', 'travolen.mjs',
  'travolen_core.mjs', 'travolen_core.wasm', 'icon.svg', 'manifest.webmanifest'];

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(CACHE).then((cache) => cache.addAll(FILES)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(self.clients.claim());
});

async function answer(request) {
  const cache = await caches.open(CACHE);
  try {
    const response = await fetch(request);
    if (response.ok) await cache.put(request, response.clone());
    return response;
  } catch (error) {
    const kept = await cache.match(request, { ignoreSearch: true });
    if (kept) return kept;
    throw error;
  }
}

self.addEventListener('fetch', (event) => {
  const url = new URL(event.request.url);
  if (event.request.method !== 'GET' || url.origin !== self.location.origin) return;
  event.respondWith(answer(event.request));
});
