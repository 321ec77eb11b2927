// Whether the browser keeps what the page stores: it is asked once the
// page first keeps something that must not be lost (an entry waiting in
// the outbox, a goal, a review mark), and the page says what it answered.

import { readLocal, setText } from './dom.js';

// The elements of the page this module works on, by id; a test checks
// that the markup holds each.
export const IDS = { deviceStorage: 'device-storage' };

// What could wipe storage the browser has not agreed to keep.
var WIPED_BY = 'the browser may delete it when the device runs short of space, Safari deletes it ' +
  'after seven days without a visit unless the page is on the home screen, and clearing the ' +
  'site\'s data deletes it anywhere';

// What the page says of its storage. `kept`: true when the browser agreed
// to keep it, false when it did not, 'unasked' before anything needed it,
// 'unknown' where the browser cannot be asked.
export function storageText(kept) {
  if (kept === true) {
    return 'The browser agreed to keep what this page stores on this device: only clearing the ' +
      'site\'s data, or Forget this device, removes it.';
  }
  if (kept === 'unasked') return 'This page has kept nothing yet that the browser needs to be asked to keep.';
  return (kept === false ? 'The browser did not agree to keep what this page stores on this device: '
    : 'This browser cannot be asked to keep what this page stores on this device: ') + WIPED_BY + '.';
}

// What the outbox adds while entries wait in storage that is not kept.
export function waitingRisk(waiting, kept) {
  if (!waiting || kept === true) return '';
  return 'Until ' + (waiting === 1 ? 'it is' : 'they are') + ' sent, ' + (waiting === 1 ? 'it is' : 'they are') +
    ' only in this browser, which has not agreed to keep ' + (waiting === 1 ? 'it' : 'them') + ': ' + WIPED_BY + '.';
}

// ---- on the page ----

var keep = { state: 'unasked', asking: null };

// How the browser keeps the page's storage now (see storageText).
export function storageKept() { return keep.state; }

function showKept(state) {
  keep.state = state;
  setText(IDS.deviceStorage, storageText(state));
  return state;
}

// Asks the browser, once, to keep the page's storage; resolves what it
// answered. Called when something that must not be lost is first kept.
export function askToKeepStorage() {
  if (keep.asking) return keep.asking;
  var storage = navigator.storage;
  if (!storage || typeof storage.persist !== 'function') {
    keep.asking = Promise.resolve(showKept('unknown'));
  } else {
    keep.asking = storage.persist().then(function (agreed) { return showKept(Boolean(agreed)); },
      function () { return showKept('unknown'); });
  }
  return keep.asking;
}

// Where the page keeps what must not be lost: the outbox, the goals and the
// review marks (form.js, goals.js, review.js).
var MUST_KEEP_KEYS = ['studylog.outbox', 'studylog.goals', 'studylog.review-marks'];

// Shows what the browser does with the page's storage now, and asks it to
// keep it when the page already holds something that must not be lost.
// Resolves the state.
export function setupKeep() {
  if (MUST_KEEP_KEYS.some(readLocal)) return askToKeepStorage();
  var storage = navigator.storage;
  if (!storage || typeof storage.persisted !== 'function') return Promise.resolve(showKept('unasked'));
  return storage.persisted().then(function (kept) { return showKept(kept ? true : 'unasked'); },
    function () { return showKept('unasked'); });
}
