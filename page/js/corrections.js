// Edit, Delete and Undo of entries, through the correction server beside
// the service: each request names its entry by its position and the hash
// of every entry the page read from the server, so it never lands on
// another entry (an identical twin included); when the diary changed
// meanwhile the server answers 409 with the diary as it is now, which the
// page then shows.

import { byId, el, setText } from './dom.js';
import { makeEntry } from './dates.js';
import { fillSubjectLists, showFilterControls, writeFragment } from './filters.js';
import {
  allEntries, listedCount, markAdded, refilter, setEntries, setPage, sortedView, tablePageSize
} from './state.js';
import {
  discardWaiting, editInForm, endEditInForm, entryLabel, forgetToken, loadToken, outboxItem,
  replyMessage, say, showTokenState
} from './form.js';
import { fetchLogs } from './import.js';
import { renderAll } from './render.js';
import { sha256HexOf } from './sha256.js';

// The elements of the page this module works on, by id; a test checks
// that the markup holds each.
export const IDS = {
  addUndo: 'add-undo', addUndoBox: 'add-undo-box', correctBox: 'correct-box',
  add: 'add', correctMessage: 'correct-message', correctUndo: 'correct-undo',
  correctionsUrl: 'corrections-url',
  fToken: 'f-token'
};

// ---- the requests ----

// An entry as the server writes it in its listing: these members in this
// order, the challenge left out when empty. `e` is an entry of the page.
export function serverForm(e) {
  var form = { date: e.date, subject: e.subject, theme: e.theme, duration: e.duration };
  if (e.challenge) form.challenge = e.challenge;
  form.challenge_level = e.level;
  return form;
}

// An entry's bytes in the server's listing: JSON with <, >, &, U+2028 and
// U+2029 written as \u escapes, as the service writes them, and no empty
// challenge (the form sends one, the server keeps none).
var ESCAPES = { '<': '\\u003c', '>': '\\u003e', '&': '\\u0026', '\u2028': '\\u2028', '\u2029': '\\u2029' };
export function compactForm(log) {
  if (log.challenge === '') {
    log = Object.assign({}, log);
    delete log.challenge;
  }
  return JSON.stringify(log).replace(/[<>&\u2028\u2029]/g, function (c) { return ESCAPES[c]; });
}

// What the hash is taken of: each entry's compact form and a line feed.
export function hashInput(logs) {
  return logs.map(function (log) { return compactForm(log) + '\n'; }).join('');
}

// SHA-256 of a text's UTF-8 bytes, as lower-case hex; `subtle` is the
// browser's crypto.subtle, faster on a long diary, or undefined outside a
// secure context, where the page's own SHA-256 does it.
export function sha256Hex(subtle, text) {
  if (!subtle) return Promise.resolve(sha256HexOf(text));
  return subtle.digest('SHA-256', new TextEncoder().encode(text)).then(function (digest) {
    return Array.prototype.map.call(new Uint8Array(digest), function (b) {
      return (b + 256).toString(16).slice(1);
    }).join('');
  });
}

// The body of one correction: `op` on `position` of the list `seen` (the
// entries as the server wrote them, in its order), with `entry` for a
// replacement or an insertion. Resolves the JSON text.
export function correctionBody(subtle, op, position, seen, entry) {
  return sha256Hex(subtle, hashInput(seen)).then(function (hash) {
    var body = { op: op, position: position, seen_count: seen.length, seen_hash: hash };
    if (entry) body.entry = entry;
    return JSON.stringify(body);
  });
}

// ---- Undo ----

// What puts a correction back: a replacement is replaced back, a removal
// goes back in at its place; an entry added is removed again (found in the
// list first, since other devices may have added entries before it).
export function undoOf(done) {
  if (done.op === 'replace') return { op: 'replace', position: done.position, entry: done.before, shown: done.entry };
  if (done.op === 'remove') return { op: 'insert', position: done.position, entry: done.before, shown: done.before };
  return { op: 'remove', entry: done.entry, shown: done.entry, from: done.from };
}

// Where the entry `log` added from this page stands in `logs`, the list as
// the server has it now: the first equal entry from `from` (the number of
// entries the page had read before adding it), or -1.
export function findAdded(logs, log, from) {
  var text = compactForm(log);
  for (var i = from; i < logs.length; i += 1) if (compactForm(logs[i]) === text) return i;
  return -1;
}

// Whether `logs` (the server's list now) begins with `seen` (the list the
// page read).
export function beginsWith(logs, seen) {
  if (logs.length < seen.length) return false;
  for (var i = 0; i < seen.length; i += 1) if (compactForm(logs[i]) !== compactForm(seen[i])) return false;
  return true;
}

// ---- on the page ----

// Whether the page offers corrections: it has a correction server.
var enabled = false;
var undo = null;     // what Undo does now, or null
var editing = null;  // the entry being edited: {position, before}

// Where the page sends corrections, or '' when it has no correction server.
export function correctionsUrl() {
  var meta = byId(IDS.correctionsUrl);
  return meta ? meta.getAttribute('content') || '' : '';
}

// The entries the page read from the server, in the server's form.
function listed() {
  return allEntries().slice(0, listedCount()).map(serverForm);
}

// The page's entries become `logs`, the list as the server has it now;
// the table turns to the page that holds the entry at `position`, if given.
function showListing(logs, position) {
  setEntries(logs.map(function (log, i) {
    return makeEntry(i, log.date, log.subject, log.theme, log.duration, log.challenge || '', log.challenge_level);
  }));
  markAdded(-1);
  fillSubjectLists();
  showFilterControls();
  if (position !== undefined) {
    refilter();
    var at = sortedView().indexOf(allEntries()[position]);
    if (at >= 0) setPage(Math.floor(at / tablePageSize()) + 1);
    writeFragment();
  }
  renderAll();
}

function tell(text, kind, offerUndo) {
  var box = byId(IDS.correctBox);
  if (box) box.hidden = false;
  var message = byId(IDS.correctMessage);
  if (message) {
    message.textContent = text;
    message.className = 'message' + (kind ? ' ' + kind : '');
  }
  var button = byId(IDS.correctUndo);
  if (button) {
    button.hidden = !offerUndo;
    if (offerUndo) button.setAttribute('aria-label', 'Undo: ' + offerUndo);
  }
}

// Undo does `next` from now on; the Undo beside the form is for an add only.
function setUndo(next) {
  undo = next;
  var ofAdd = Boolean(next && next.op === 'remove');
  var box = byId(IDS.addUndoBox);
  if (box && !ofAdd) box.hidden = true;
  var button = byId(IDS.correctUndo);
  if (button && (!next || ofAdd)) button.hidden = true;
}

// Why a correction cannot be sent now, or '' when it can.
function cannotSend() {
  if (navigator.onLine === false) return 'Editing and deleting need a connection to the diary, and this device is offline. Nothing was changed.';
  if (!loadToken()) return 'Editing and deleting need the API token: enter it under "Add an entry", then try again.';
  return '';
}

function askForToken(text) {
  tell(text, 'error');
  var add = byId(IDS.add);
  if (add) add.open = true;
  showTokenState();
  var input = byId(IDS.fToken);
  if (input) input.focus();
}

// Sends one correction. Resolves {status, logs} (the diary after it on
// 200, as it is now on 409) or {status, message}; rejects when no reply came.
function send(op, position, seen, entry) {
  var token = loadToken();
  return correctionBody(window.crypto && crypto.subtle, op, position, seen, entry).then(function (body) {
    return fetch(correctionsUrl(), {
      method: 'POST', cache: 'no-store', body: body,
      headers: { 'Authorization': 'Bearer ' + token, 'Content-Type': 'application/json' }
    });
  }).then(function (response) {
    return response.text().then(function (text) {
      if (response.status === 200 || response.status === 409) return { status: response.status, logs: JSON.parse(text) || [] };
      return { status: response.status, message: replyMessage(text) };
    });
  });
}

// What the page says of a reply that applied nothing and is no 409.
function refusal(reply) {
  if (reply.status === 401) {
    forgetToken();
    showTokenState();
    return 'The server refused the API token. Enter the right token under "Add an entry" and try again. Nothing was changed.';
  }
  return 'The correction server answered ' + reply.status + (reply.message ? ' (' + reply.message + ')' : '') +
    '. Nothing was changed.';
}

var UNREACHABLE = 'The correction server could not be reached. Nothing was changed.';
var CHANGED = 'This entry changed meanwhile, in another tab or on another device: the table now shows the diary as it is. ';

// The list as the server has it, with the page's place in it: the page's
// own list when it read every entry it shows from the server, else read
// again (entries this page added may stand after others added elsewhere).
function currentList() {
  if (listedCount() === allEntries().length) return Promise.resolve({ logs: listed(), fresh: false });
  var seen = listed();
  return fetchLogs(loadToken()).then(function (logs) {
    return { logs: logs || [], fresh: true, kept: beginsWith(logs || [], seen), from: seen.length };
  });
}

// Deletes the entry at `position` of the page's list, at once.
function deleteEntry(position) {
  var why = cannotSend();
  if (why) return why.indexOf('token') >= 0 ? askForToken(why) : tell(why, 'error');
  var before = serverForm(allEntries()[position]);
  var label = entryLabel(before);
  tell('Deleting ' + label + '\u2026');
  locate(position).then(function (found) {
    if (!found) return;
    return send('remove', found.position, found.logs).then(function (reply) {
      if (reply.status === 200) {
        setUndo(undoOf({ op: 'remove', position: found.position, before: before }));
        showListing(reply.logs);
        tell('Deleted: ' + label + '.', 'ok', 'put back ' + label);
        focusUndo();
      } else if (reply.status === 409) {
        changedMeanwhile(reply.logs, 'Nothing was deleted.');
      } else {
        tell(refusal(reply), 'error');
      }
    });
  }).then(null, function () { tell(UNREACHABLE, 'error'); });
}

// The entry at `position` of the page's list, found in the server's list:
// resolves {position, logs}, or null once it has said it changed meanwhile.
function locate(position) {
  return currentList().then(function (list) {
    if (!list.fresh) return { position: position, logs: list.logs };
    if (!list.kept) {
      changedMeanwhile(list.logs, 'Nothing was changed.');
      return null;
    }
    var at = position < list.from ? position :
      findAdded(list.logs, serverForm(allEntries()[position]), list.from);
    if (at < 0) {
      changedMeanwhile(list.logs, 'Nothing was changed.');
      return null;
    }
    return { position: at, logs: list.logs };
  });
}

function changedMeanwhile(logs, rest) {
  setUndo(null);
  showListing(logs);
  tell(CHANGED + rest, 'error');
  var message = byId(IDS.correctMessage);
  if (message) message.focus();
}

function focusUndo() {
  var button = byId(IDS.correctUndo);
  if (button && !button.hidden) button.focus();
}

// Edit: the entry goes into the add form, which then saves a replacement.
function editEntry(position) {
  var why = cannotSend();
  if (why && why.indexOf('token') < 0) return tell(why, 'error');
  var before = serverForm(allEntries()[position]);
  // The form ends an edit under way first, which forgets it.
  editInForm(before, saveEdit, function () { editing = null; });
  editing = { position: position, before: before };
}

// Saves the edited entry; resolves true when the form may be emptied.
// What the person typed stays in the form otherwise.
function saveEdit(entry) {
  var why = cannotSend();
  if (why) {
    say(why, 'error');
    return Promise.resolve(false);
  }
  var target = editing;
  var label = entryLabel(target.before);
  return locate(target.position).then(function (found) {
    if (!found) {
      say(CHANGED + 'What you typed is still here: check the entry in the table and save again, or cancel.', 'error');
      retarget(target);
      return false;
    }
    return send('replace', found.position, found.logs, entry).then(function (reply) {
      if (reply.status === 200) {
        setUndo(undoOf({ op: 'replace', position: found.position, before: target.before, entry: entry }));
        editing = null;
        showListing(reply.logs, found.position);
        tell('Saved the change: ' + entryLabel(entry) + '.', 'ok', 'change back to ' + label);
        focusUndo();
        return true;
      }
      if (reply.status === 409) {
        showListing(reply.logs);
        setUndo(null);
        tell(CHANGED + 'Your change was not saved; it is still in the form.', 'error');
        say(CHANGED + 'Your change was not saved: it is still here. Check the entry in the table, then save again or cancel.', 'error');
        retarget(target);
        return false;
      }
      say(refusal(reply), 'error');
      return false;
    });
  }).then(null, function () {
    say(UNREACHABLE + ' Your change is still here.', 'error');
    return false;
  });
}

// After the diary changed, the entry being edited is looked for again as
// it was: saving then replaces it where it is now. When it is gone (changed
// or deleted elsewhere), the form goes back to adding, with the fields kept.
function retarget(target) {
  var text = compactForm(target.before);
  var logs = listed();
  for (var i = 0; i < logs.length; i += 1) {
    if (compactForm(logs[i]) === text) {
      editing = { position: i, before: target.before };
      return;
    }
  }
  editing = null;
  endEditInForm();
  say(CHANGED + 'Your change was not saved: the entry you were editing is no longer in the diary as it was. What you typed is still here: add it as a new entry, or leave it.', 'error');
}

// Undo of the last correction, or of the entry just added.
function undoLast() {
  var step = undo;
  if (!step) return;
  if (step.waiting) {
    var item = outboxItem(step.waiting);
    if (item && item.state === 'waiting') {
      discardWaiting(step.waiting);
      setUndo(null);
      say('Undone: ' + entryLabel(step.entry) + ' was not sent, and is discarded.', 'ok');
      return;
    }
    if (item) {
      say('That entry is being sent right now; Undo is offered again once it is in the diary.', 'error');
      return;
    }
  }
  var why = cannotSend();
  if (why) return step.op === 'remove' ? say(why, 'error') : tell(why, 'error');
  var label = entryLabel(step.shown);
  var where = step.op !== 'remove' ? Promise.resolve({ position: step.position, logs: listed() }) :
    currentList().then(function (list) {
      var at = list.fresh && !list.kept ? -1 : findAdded(list.logs, step.entry, list.fresh ? list.from : step.from);
      return at < 0 ? { position: -1, logs: list.logs } : { position: at, logs: list.logs };
    });
  where.then(function (found) {
    if (found.position < 0) return changedMeanwhile(found.logs, 'Undo was not applied.');
    return send(step.op, found.position, found.logs, step.op === 'remove' ? null : step.entry).then(function (reply) {
      if (reply.status === 200) {
        setUndo(null);
        showListing(reply.logs, step.op === 'remove' ? undefined : found.position);
        var text = step.op === 'remove' ? 'Undone: ' + label + ' is removed from the diary.' :
          'Undone: ' + label + ' is back as it was.';
        tell(text, 'ok');
        if (step.op === 'remove') say(text, 'ok');
        var message = byId(IDS.correctMessage);
        if (message) message.focus();
      } else if (reply.status === 409) {
        changedMeanwhile(reply.logs, 'Undo was not applied.');
      } else {
        tell(refusal(reply), 'error');
      }
    });
  }).then(null, function () { tell(UNREACHABLE, 'error'); });
}

// The form added an entry: Undo removes it again, or discards it while it
// still waits to be sent. `from`: how many entries the page had read from
// the server when it was added; `waiting`: its id in the outbox, while it
// is not sent yet.
export function offerUndoOfAdd(entry, from, waiting) {
  if (!enabled) return;
  var step = undoOf({ op: 'add', entry: entry, from: from });
  if (waiting) step.waiting = waiting;
  setUndo(step);
  var box = byId(IDS.addUndoBox);
  var button = byId(IDS.addUndo);
  if (box && button) {
    box.hidden = false;
    button.setAttribute('aria-label', 'Undo adding ' + entryLabel(entry));
  }
}

// An entry of the outbox is in the diary now: when Undo would have
// discarded it, it removes it from the diary instead.
export function entrySent(id, entry, from) {
  if (undo && undo.waiting === id) offerUndoOfAdd(entry, from);
}

// The Edit and Delete buttons of a row or card.
export function correctionCell(e) {
  var td = el('td', 'change');
  td.setAttribute('role', 'cell');
  var label = entryLabel(serverForm(e));
  [['edit', 'Edit'], ['delete', 'Delete']].forEach(function (b) {
    var button = el('button', 'link', b[1]);
    button.type = 'button';
    button.setAttribute('data-correct', b[0]);
    button.setAttribute('data-index', String(e.index));
    button.setAttribute('aria-label', b[1] + ' ' + label);
    td.appendChild(button);
  });
  return td;
}

export function setupCorrections(table) {
  if (!table || !correctionsUrl()) return;
  enabled = true;
  table.classList.add('correctable');
  var head = table.tHead && table.tHead.rows[0];
  if (head) {
    var th = el('th');
    th.scope = 'col';
    th.setAttribute('role', 'columnheader');
    th.appendChild(el('span', 'sr-only', 'Change'));
    head.appendChild(th);
  }
  table.addEventListener('click', function (event) {
    var button = event.target.closest ? event.target.closest('button[data-correct]') : null;
    if (!button) return;
    var position = Number(button.getAttribute('data-index'));
    if (!allEntries()[position]) return;
    if (button.getAttribute('data-correct') === 'edit') editEntry(position);
    else deleteEntry(position);
  });
  var undoButton = byId(IDS.correctUndo);
  if (undoButton) undoButton.addEventListener('click', undoLast);
  var addUndo = byId(IDS.addUndo);
  if (addUndo) addUndo.addEventListener('click', undoLast);
  setText(IDS.correctMessage, '');
}
