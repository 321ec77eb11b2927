// "Forget this device": everything the page keeps in this browser goes,
// the token, the goals, the review marks, the timer, the Pomodoro settings,
// the entries still waiting (asked about first), the worker's copy of the
// page and the worker itself.

import { byId, forgetLocalUnder, on, setText } from './dom.js';
import { forgetToken, waitingEntries } from './form.js';
import { forgetWorker } from './app.js';
import { plural } from './dates.js';

// The elements of the page this module works on, by id; a test checks
// that the markup holds each.
export const IDS = { deviceMessage: 'device-message', forgetDevice: 'forget-device' };

// Everything the page keeps is under this prefix, in local and in session
// storage.
export var KEPT_PREFIX = 'studylog.';

// What is asked before forgetting; entries still waiting are named, as
// they are not in the diary.
export function forgetQuestion(waiting) {
  var what = 'Forget this device? The token, the goals, the review marks, the timer, the Pomodoro ' +
    'settings and the copy of the page kept for opening without a network are removed from this browser.';
  if (!waiting) return what;
  return what + '\n\n' + plural(waiting, 'entry is', 'entries are') + ' still waiting to be sent and ' +
    (waiting === 1 ? 'is' : 'are') + ' not in the diary: ' + (waiting === 1 ? 'it is' : 'they are') +
    ' discarded too.';
}

// ---- on the page ----

// Resolves whether the device was forgotten. The page is not loaded
// again: through the front that would keep a new copy at once.
function forgetDevice() {
  if (!window.confirm(forgetQuestion(waitingEntries()))) return Promise.resolve(false);
  forgetToken();
  forgetLocalUnder(KEPT_PREFIX);
  setText(IDS.deviceMessage, 'Forgetting\u2026');
  return forgetWorker().then(function () {
    setText(IDS.deviceMessage, 'This device is forgotten: this browser keeps nothing of the diary now. ' +
      'Close this tab; the page still shows what it had, and opening it again starts afresh.');
    return true;
  });
}

export function setupForget() {
  on(IDS.forgetDevice, 'click', forgetDevice);
  return Boolean(byId(IDS.forgetDevice));
}
