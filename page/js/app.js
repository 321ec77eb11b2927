// The page as an app on a phone: the manifest, the icons and the service
// worker that the nginx front serves beside it (page/app), the notice on a
// page the worker opened from its copy, and what the worker passes on from
// a notification.

import { byId } from './dom.js';

// The elements of the page this module works on, by id; a test checks
// that the markup holds each.
export const IDS = { keptNotice: 'kept-notice' };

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

// The local day of `ms`, as YYYY-MM-DD, and its time, as HH:MM.
function localDay(ms) {
  var d = new Date(ms);
  return String(d.getFullYear()).padStart(4, '0') + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' +
    String(d.getDate()).padStart(2, '0');
}
function clockTime(ms) {
  var d = new Date(ms);
  return String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
}

// What a page opened from the worker's copy says of itself: when the copy
// was made (today, yesterday, or the day), and that what is added now waits.
export function keptNotice(keptAt, now) {
  var day = localDay(keptAt);
  var when = day === localDay(now) ? 'today' : day === localDay(now - 86400000) ? 'yesterday' : day;
  return 'The diary could not be reached: this is the copy of the page kept on this device from ' +
    when + ' at ' + clockTime(keptAt) + '; entries added later on other devices are not in it. ' +
    'Entries you add now wait on this device and are sent when the diary can be reached again.';
}

// ---- on the page ----

// Who hears of a click on a notification.
var choices = [];

function addAppLinks() {
  APP_LINKS.forEach(function (link) {
    var node = document.createElement('link');
    Object.keys(link).forEach(function (name) { node.setAttribute(name, link[name]); });
    document.head.appendChild(node);
  });
}

// The worker's registration for this page, or null where there is none
// (plain HTTP, none registered yet, or one forgotten).
function appRegistration() {
  if (!servedAsApp(location.protocol, 'serviceWorker' in navigator)) return Promise.resolve(null);
  return navigator.serviceWorker.getRegistration().then(function (r) { return r || null; });
}

// `handler({action, tag, data})` is called when the person clicks a
// notification the page showed, or one of its actions.
export function onNotificationChoice(handler) { choices.push(handler); }

// Asks the worker that controls this page (whatever page is running) a
// question, and resolves its answer of type `answer`, or null when none
// comes within `ms`.
function askWorker(question, answer, ms) {
  var sw = navigator.serviceWorker;
  var worker = sw && sw.controller;
  if (!worker) return Promise.resolve(null);
  return new Promise(function (resolve) {
    var timeout = setTimeout(done, ms, null);
    function done(reply) {
      clearTimeout(timeout);
      sw.removeEventListener('message', heard);
      resolve(reply);
    }
    function heard(event) {
      if (event.data && event.data.type === answer) done(event.data);
    }
    sw.addEventListener('message', heard);
    worker.postMessage(question);
  });
}

function showKeptNotice() {
  askWorker({ type: 'kept-page?' }, 'kept-page', 5000).then(function (reply) {
    var notice = byId(IDS.keptNotice);
    if (!notice || !reply || typeof reply.keptAt !== 'number') return;
    notice.textContent = keptNotice(reply.keptAt, Date.now());
    notice.hidden = false;
  });
}

// Shows `alert` ({title, body, tag, actions, data}) as a notification,
// where the person allowed them: through the worker's registration where
// there is one (a phone shows them no other way, and its actions reach the
// page), else with the page's own constructor, which takes no actions.
// Resolves whether one was shown.
export function showAlert(alert) {
  if (typeof Notification !== 'function' || Notification.permission !== 'granted') return Promise.resolve(false);
  var options = { body: alert.body, tag: alert.tag, renotify: true, data: alert.data };
  function byConstructor() {
    try {
      new Notification(alert.title, options);  // eslint-disable-line no-new
      return true;
    } catch (e) { return false; }
  }
  return appRegistration().then(function (registration) {
    if (!registration || typeof registration.showNotification !== 'function') return byConstructor();
    return registration.showNotification(alert.title, Object.assign({ actions: alert.actions }, options))
      .then(function () { return true; }, byConstructor);
  }, byConstructor);
}

// Has the worker drop its copy of the page, then unregisters it; resolves
// once both are done (or there was no worker).
export function forgetWorker() {
  var sw = navigator.serviceWorker;
  if (!sw) return Promise.resolve();
  return askWorker({ type: 'forget' }, 'forgotten', 5000).then(function () {
    return sw.getRegistrations();
  }).then(function (registrations) {
    return Promise.all(registrations.map(function (r) { return r.unregister(); }));
  }).then(null, function () {});
}

// Adds the links, registers the worker, and, on a page the worker opened
// from its copy, says so.
export function setupApp() {
  if (!servedAsApp(location.protocol, 'serviceWorker' in navigator)) return;
  addAppLinks();
  navigator.serviceWorker.addEventListener('message', function (event) {
    var message = event.data || {};
    if (message.type !== 'notification-click') return;
    choices.forEach(function (handler) { handler(message); });
  });
  navigator.serviceWorker.register('/sw.js').catch(function () {});
  showKeptNotice();
}
