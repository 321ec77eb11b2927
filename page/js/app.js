// The page as an app on a phone: the manifest, the icons and the service
// worker that the nginx front serves beside it (page/app).

// What the head links to once the page is served over HTTPS; on plain HTTP
// (the service on its own) the files are not there, and links to them would
// only fail.
export var APP_LINKS = [
  { rel: 'manifest', href: '/app/manifest.webmanifest' },
  { rel: 'icon', href: '/app/icon.svg', type: 'image/svg+xml' },
  { rel: 'apple-touch-icon', href: '/app/icon-192.png' }
];

// Whether the page can be an app here: a service worker and its files come
// only with the front, over HTTPS.
export function servedAsApp(protocol, hasWorkers) {
  return protocol === 'https:' && hasWorkers;
}

// ---- on the page ----

function addAppLinks() {
  APP_LINKS.forEach(function (link) {
    var node = document.createElement('link');
    Object.keys(link).forEach(function (name) { node.setAttribute(name, link[name]); });
    document.head.appendChild(node);
  });
}

// Adds the links and registers the worker; resolves the registration, or
// null where the page is not an app.
export function setupApp() {
  if (!servedAsApp(location.protocol, 'serviceWorker' in navigator)) return Promise.resolve(null);
  addAppLinks();
  return navigator.serviceWorker.register('/sw.js').catch(function () { return null; });
}
