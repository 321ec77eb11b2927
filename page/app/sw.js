// The dashboard's service worker. The nginx front serves it as /sw.js
// (scope /), bundled by the build into one classic script.
//
// It answers only GET navigations to /dashboard, network first (see
// kept_page.mjs): the last complete page it fetched is kept in Cache
// Storage and shown when the network is gone, slow to begin its reply, or
// the front cannot reach the service. A 401 or 403 removes the copy. Every
// other request, the API's above all, goes to the network untouched. On
// installing it fetches the page once, so a copy exists after the first
// visit.
//
// Messages the page may post to it (navigator.serviceWorker.controller
// .postMessage, or a registration's active worker):
//   {type: 'kept-page?'}
//       answered to the sender with {type: 'kept-page', keptAt}: keptAt is
//       when the copy this page was opened from was fetched (ms since 1970),
//       or null when the page came from the network.
//   {type: 'forget'}
//       removes the kept copy; answered with {type: 'forgotten'}. The page
//       then unregisters the worker itself ("Forget this device").
// Notifications: the page shows them through its registration
// (registration.showNotification(title, {tag, body, actions, data})). A
// click on one, or on one of its actions, closes it, focuses an open
// dashboard or opens one, and posts to that page
//   {type: 'notification-click', action, tag, data}
// where action is the chosen action's name, or '' for the notification
// itself.

import {
  answerPageNavigation, isPageNavigation, updateCopy, FIRST_BYTE_TIMEOUT_MS, PAGE_PATH,
} from './kept_page.mjs';

const CACHE_NAME = 'studylog-kept-page';

const copies = {
  async read() {
    const cache = await caches.open(CACHE_NAME);
    return cache.match(PAGE_PATH);
  },
  async write(response) {
    const cache = await caches.open(CACHE_NAME);
    await cache.put(PAGE_PATH, response);
  },
  async remove() {
    await caches.delete(CACHE_NAME);
  },
};

// The pages opened from the copy, by client id, with the copy's time. Held
// in memory: the page asks as it starts, while the worker that answered its
// navigation is still running.
const openedFromCopy = new Map();

self.addEventListener('install', (event) => {
  self.skipWaiting();
  event.waitUntil(fetch(PAGE_PATH, { cache: 'no-store' })
    .then((reply) => updateCopy(reply, copies, Date.now))
    .catch(() => {}));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(self.clients.claim());
});

self.addEventListener('fetch', (event) => {
  if (!isPageNavigation(event.request, self.location.origin)) return;
  const request = event.request;
  const clientId = event.resultingClientId;
  event.respondWith(answerPageNavigation({
    fetch: () => fetch(request),
    copies,
    waitUntil: (promise) => event.waitUntil(promise),
    now: Date.now,
    timeoutMs: FIRST_BYTE_TIMEOUT_MS,
    servedCopy: (keptAt) => { if (clientId) openedFromCopy.set(clientId, keptAt); },
  }));
});

self.addEventListener('message', (event) => {
  const message = event.data || {};
  const source = event.source;
  if (message.type === 'kept-page?' && source) {
    const keptAt = openedFromCopy.has(source.id) ? openedFromCopy.get(source.id) : null;
    source.postMessage({ type: 'kept-page', keptAt });
  } else if (message.type === 'forget') {
    openedFromCopy.clear();
    event.waitUntil(copies.remove().then(() => {
      if (source) source.postMessage({ type: 'forgotten' });
    }));
  }
});

self.addEventListener('notificationclick', (event) => {
  const notification = event.notification;
  notification.close();
  const message = { type: 'notification-click', action: event.action || '',
    tag: notification.tag, data: notification.data === undefined ? null : notification.data };
  event.waitUntil(self.clients.matchAll({ type: 'window', includeUncontrolled: true })
    .then((windows) => {
      const open = windows.find((w) => new URL(w.url).pathname === PAGE_PATH);
      if (open) return open.focus();
      return self.clients.openWindow(PAGE_PATH);
    })
    .then((client) => { if (client) client.postMessage(message); }));
});
