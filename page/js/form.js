// The API token, the form that adds an entry, and the entries kept in
// this browser until the server has them.

import { byId, el, on, readLocal, setText, writeLocal } from './dom.js';
import { formatCount, makeEntry, plural, today } from './dates.js';
import { fillSubjectLists, showFilterControls, writeFragment } from './filters.js';
import {
  addEntry, allEntries, entriesTable, listedCount, markAdded, refilter, setPage, sortedView, tablePageSize
} from './state.js';
import { rowKey } from './import_csv.js';
import { keyCounts } from './import_listing.js';
import { retryDelay } from './import_send.js';
import { fetchLogs, postLog, randomKey } from './import.js';
import { askToKeepStorage, storageKept, waitingRisk } from './keep.js';
import { renderAll } from './render.js';
import { entrySent, offerUndoOfAdd } from './corrections.js';

// The elements of the page this module works on, by id; a test checks
// that the markup holds each.
export const IDS = {
  add: 'add', addForm: 'add-form', addTitle: 'add-title', fCancelEdit: 'f-cancel-edit', fDate: 'f-date',
  fDuration: 'f-duration',
  fRemember: 'f-remember', fSubject: 'f-subject', fSubmit: 'f-submit',
  fToken: 'f-token', forgetToken: 'forget-token', formMessage: 'form-message', noApiToken: 'no-api-token',
  outbox: 'outbox', outboxItems: 'outbox-items', outboxKeep: 'outbox-keep', outboxRetry: 'outbox-retry',
  outboxTitle: 'outbox-title',
  tokenField: 'token-field', tokenState: 'token-state', tokenWhere: 'token-where'
};

var TOKEN_KEY = 'studylog.token';

// Whether the service has an API token set up. Without one it refuses
// every request to the API, whatever token is sent, so the page asks for
// none: it learns this from a flag in its own markup, which the service
// puts there (the 401 is the same for every refusal).
export function serverHasToken() {
  return !byId(IDS.noApiToken);
}

// What the page says, wherever it would ask for the token, when the
// service has none set up.
export var NO_TOKEN_MESSAGE = 'The server has no API token set up, so it cannot take entries. ' +
  'Whoever runs the service sets one in Secret_Token_Key and starts it again (see "The API token" in ' +
  'the README); then reload this page.';

// The message of a reply body: {"error": "..."} or plain text.
export function replyMessage(body) {
  try {
    var parsed = JSON.parse(body);
    if (parsed && typeof parsed.error === 'string') return parsed.error;
  } catch (e) { /* plain text */ }
  return body.trim();
}

// ---- the add form's checks ----

// What is wrong with an entry as typed, in the order of the form's fields:
// a list of {name, message}, empty when the entry may be sent. `fields`
// holds the texts of date, subject, duration and challenge_level ('' when
// no level is chosen). The server's own rules, said in plain words; a
// subject of spaces only is taken as missing too.
export function entryProblems(fields) {
  var problems = [];
  if (!fields.date) problems.push({ name: 'date', message: 'Enter the day you studied.' });
  if (!fields.subject.trim()) problems.push({ name: 'subject', message: 'Enter a subject.' });
  if (!/^\d+$/.test(fields.duration.trim()) || Number(fields.duration) < 1) {
    problems.push({ name: 'duration', message: 'Enter the minutes as a whole number, 1 or more.' });
  }
  if (!/^[1-5]$/.test(fields.challenge_level)) {
    problems.push({ name: 'challenge_level', message: 'Choose a level from 1 to 5.' });
  }
  return problems;
}

// ---- entries waiting to be sent ----

// The outbox keeps every entry from the moment it is added until the
// server has it: [{id, entry, key, state, before, message}] in the order
// they were added. key: the entry's Idempotency-Key, sent with every try of
// it (entries kept before keys were sent have none until their first try). state 'waiting': not sent yet, or surely not stored;
// 'sending': a POST may have reached the server, so the list is read
// before sending it again, and the entry counts as stored when the list
// holds its six fields more often than the `before` times it did when it
// was sent; 'refused': the server refused it (message says why), kept
// until the person discards it.
export function parseOutbox(text) {
  var items = null;
  try { items = JSON.parse(text); } catch (e) { return []; }
  if (!Array.isArray(items)) return [];
  return items.filter(function (item) {
    return item && typeof item.id === 'string' && item.entry && typeof item.entry === 'object' &&
      ['waiting', 'sending', 'refused'].indexOf(item.state) >= 0;
  });
}

export function queueEntry(items, entry, id, key) {
  return items.concat([{ id: id, entry: entry, key: key, state: 'waiting', before: 0, message: '' }]);
}

export function discardItem(items, id) {
  return items.filter(function (item) { return item.id !== id; });
}

function changeItem(items, id, change) {
  return items.map(function (item) { return item.id === id ? Object.assign({}, item, change) : item; });
}

// Sends the outbox's entries one at a time, oldest first, until none is
// left to send or the server cannot take one. Between steps the outbox is
// read again, since another tab may have changed it.
// io: load() the items as stored; save(items); post(body, key) resolves
// {status, text, retryAfter} or rejects when no reply came; newKey() a key
// for an entry that has none; list()
// resolves the stored entries or rejects; known(key) how many entries with
// that rowKey the page knows the diary to hold; stored(item) once an entry
// is in the diary; refused(item) once the server refused one.
// Resolves what stopped it: {stopped: ''} when nothing is left to send, or
// 'unreachable', 'token', 'busy' (with retryAfter) or 'server' (status).
export function sendOutbox(io) {
  function step() {
    var head = io.load().filter(function (item) { return item.state !== 'refused'; })[0];
    if (!head) return Promise.resolve({ stopped: '' });
    return head.state === 'sending' ? checkFirst(head) : send(head, io.known(rowKey(head.entry)));
  }
  function update(head, change) {
    io.save(changeItem(io.load(), head.id, change));
  }
  function stored(head) {
    io.save(discardItem(io.load(), head.id));
    io.stored(head);
    return step();
  }
  // A reply that never came: is the entry in the list now?
  function checkFirst(head) {
    return io.list().then(function (logs) {
      var count = keyCounts(logs).get(rowKey(head.entry)) || 0;
      return count > head.before ? stored(head) : send(head, count);
    }, function (error) {
      return { stopped: error && error.status === 401 ? 'token' : 'unreachable' };
    });
  }
  function send(head, before) {
    var key = head.key || io.newKey();
    update(head, { state: 'sending', before: before, key: key });
    return io.post(JSON.stringify(head.entry), key).then(function (reply) {
      if (reply.status === 201) return stored(head);
      // Gateways answer these when the service did not: it may have.
      if (reply.status === 502 || reply.status === 503 || reply.status === 504) return { stopped: 'unreachable' };
      var message = replyMessage(reply.text);
      // 422: the key was used for another entry, which sending again cannot mend.
      if (reply.status === 400 || reply.status === 422) {
        update(head, { state: 'refused', message: message });
        io.refused(Object.assign({}, head, { message: message }));
        return step();
      }
      update(head, { state: 'waiting' });
      if (reply.status === 401) return { stopped: 'token' };
      if (reply.status === 429) return { stopped: 'busy', retryAfter: reply.retryAfter };
      return { stopped: 'server', status: reply.status, message: message };
    }, function () { return { stopped: 'unreachable' }; });
  }
  return step();
}

// ---- on the page ----

// The token lives in this tab's session storage, or, when the person
// chose to remember it on this device, in local storage; never in both.
// When the browser refuses storage it is kept in memory for the life of
// the page.
var memoryToken = '';
function storages() {
  var found = [];
  try { found.push(sessionStorage, localStorage); } catch (e) { /* storage refused */ }
  return found;
}
export function loadToken() {
  var stored = storages().map(function (s) { return s.getItem(TOKEN_KEY) || ''; }).filter(Boolean);
  return stored.length ? stored[0] : memoryToken;
}
function tokenRemembered() {
  try { return Boolean(localStorage.getItem(TOKEN_KEY)); } catch (e) { return false; }
}
export function saveToken(token, remember) {
  forgetToken();
  memoryToken = token;
  try { (remember ? localStorage : sessionStorage).setItem(TOKEN_KEY, token); } catch (e) { /* memory only */ }
}
export function forgetToken() {
  memoryToken = '';
  storages().forEach(function (s) { s.removeItem(TOKEN_KEY); });
}

// Shows a saved entry: it joins the list, the figures and charts follow,
// and the table turns to the page that holds it (when the filter keeps it).
function showAdded(entry) {
  var e = makeEntry(allEntries().length, entry.date, entry.subject, entry.theme,
    entry.duration, entry.challenge, entry.challenge_level);
  addEntry(e);
  markAdded(e.index);
  fillSubjectLists();
  showFilterControls();
  refilter();
  var at = sortedView().indexOf(e);
  if (at >= 0) setPage(Math.floor(at / tablePageSize()) + 1);
  writeFragment();
  renderAll();
  return at >= 0;
}

// Today's date goes in when the form is opened: a date field that is
// given a value formats it for the browser's language, which costs a
// phone more than anything else the form needs while the page opens.
export function fillToday() {
  var form = byId(IDS.addForm);
  if (form && form.elements.date && !form.elements.date.value) form.elements.date.value = today();
}

// ---- the form's checks ----

// The fields by name, and the ids their rules are named after (<id>-rule);
// the level's buttons are a group, with no id of its own.
var FIELD_IDS = { date: IDS.fDate, subject: IDS.fSubject, duration: IDS.fDuration, challenge_level: 'f-level' };

function formFields(form) {
  var level = form.querySelector('input[name="challenge_level"]:checked');
  var value = function (name) {
    var field = form.elements[name];
    return field && 'value' in field ? field.value : '';
  };
  return {
    date: value('date'), subject: value('subject'), theme: value('theme'), duration: value('duration'),
    challenge: value('challenge'), challenge_level: level ? level.value : ''
  };
}

// Each field's rule says what is wrong with it, or goes back to the rule.
function showRule(id, message) {
  var rule = byId(id + '-rule');
  if (!rule) return;
  if (!rule.hasAttribute('data-rule')) rule.setAttribute('data-rule', rule.textContent);
  rule.textContent = message || rule.getAttribute('data-rule');
  rule.className = 'rule' + (message ? ' error' : '');
  var field = id === FIELD_IDS.challenge_level ? byId(IDS.addForm).querySelector('.levels') : byId(id === 'token' ? IDS.fToken : id);
  if (field) {
    if (message) field.setAttribute('aria-invalid', 'true');
    else field.removeAttribute('aria-invalid');
  }
}

function showProblems(problems) {
  Object.keys(FIELD_IDS).forEach(function (name) {
    var problem = problems.filter(function (p) { return p.name === name; })[0];
    showRule(FIELD_IDS[name], problem ? problem.message : '');
  });
}

function firstInput(name) {
  var form = byId(IDS.addForm);
  return name === 'challenge_level' ? form.querySelector('input[name="challenge_level"]') : form.elements[name];
}

// ---- entries waiting to be sent ----

var OUTBOX_KEY = 'studylog.outbox';
// The confirmation of an entry that a page without a table reloads
// itself to show, kept for the reload in this tab's session storage.
var ADDED_KEY = 'studylog.added';

function loadOutbox() {
  return parseOutbox(readLocal(OUTBOX_KEY));
}

// The entry `id` of the outbox, or null once it is not there.
export function outboxItem(id) {
  return loadOutbox().filter(function (item) { return item.id === id; })[0] || null;
}

// Takes the entry `id` out of the outbox: it is not sent.
export function discardWaiting(id) {
  saveOutbox(discardItem(loadOutbox(), id));
  if (outbox.formWaiting === id) outbox.formWaiting = '';
}

// How many entries wait to be sent (those the server refused aside).
export function waitingEntries() {
  return loadOutbox().filter(function (item) { return item.state !== 'refused'; }).length;
}

function saveOutbox(items) {
  writeLocal(OUTBOX_KEY, items.length ? JSON.stringify(items) : null);
  showOutbox();
}

var outbox = {
  running: null,   // the sending under way
  again: false,    // something was added while it ran
  retry: 0,        // the pending retry
  attempt: 0,      // retries since the server last took an entry
  stopped: '',     // why the last sending stopped
  formItem: '',    // the id of the entry the form just added
  formWaiting: '', // the id of the entry the form's message says is not sent yet
  sent: [],        // entries that waited and went in this sending, to confirm at its end
  said: null,      // what the form said of its own entry in this sending: {text, kind}
  reload: 0        // entries stored while the page has no table: load it again to show them
};

function newItemId() {
  return Date.now().toString(36) + '-' + Math.random().toString(36).slice(2, 10);
}

function logOf(e) {
  return { date: e.date, subject: e.subject, theme: e.theme, duration: e.duration,
    challenge: e.challenge, challenge_level: e.level };
}

function knownCount(key) {
  var n = 0;
  allEntries().forEach(function (e) { if (rowKey(logOf(e)) === key) n += 1; });
  return n;
}

export function entryLabel(entry) {
  return entry.date + ', ' + entry.subject + (entry.theme ? ' \u2014 ' + entry.theme : '') +
    ', ' + plural(entry.duration, 'minute', 'minutes');
}

function outboxReason(waiting) {
  if (!waiting) return '';
  var one = waiting === 1;
  if (outbox.running) return ' Sending\u2026';
  if (outbox.stopped === 'no-token') return ' ' + NO_TOKEN_MESSAGE;
  if (outbox.stopped === 'token') return ' Enter the API token above and press Send now.';
  if (outbox.stopped === 'offline') {
    return ' This device is offline: ' + (one ? 'it is' : 'they are') + ' sent when the connection returns.';
  }
  if (outbox.stopped) return ' The server could not take ' + (one ? 'it' : 'them') + ' yet; trying again shortly.';
  return '';
}

export function showOutbox() {
  var box = byId(IDS.outbox);
  var list = byId(IDS.outboxItems);
  if (!box || !list) return;
  var items = loadOutbox();
  box.hidden = !items.length;
  var waiting = items.filter(function (item) { return item.state !== 'refused'; }).length;
  var refused = items.length - waiting;
  setText(IDS.outboxTitle, (waiting ? plural(waiting, 'entry', 'entries') + ' waiting to be sent.' : '') +
    outboxReason(waiting) + (refused ? (waiting ? ' ' : '') + plural(refused, 'entry', 'entries') +
    ' refused by the server.' : ''));
  var risk = waitingRisk(waiting, storageKept());
  var riskLine = byId(IDS.outboxKeep);
  if (riskLine) {
    riskLine.textContent = risk;
    riskLine.hidden = !risk;
  }
  list.replaceChildren.apply(list, items.map(function (item) {
    var li = el('li', '', entryLabel(item.entry));
    if (item.state === 'refused') li.appendChild(el('span', 'rule error', ' Refused: ' + item.message));
    var discard = el('button', 'link', 'Discard');
    discard.type = 'button';
    discard.setAttribute('aria-label', 'Discard ' + entryLabel(item.entry));
    discard.addEventListener('click', function () {
      if (window.confirm('Discard the entry ' + entryLabel(item.entry) + '? It is not in the diary.')) {
        saveOutbox(discardItem(loadOutbox(), item.id));
      }
    });
    li.appendChild(document.createTextNode(' '));
    li.appendChild(discard);
    return li;
  }));
  var retry = byId(IDS.outboxRetry);
  if (retry) retry.hidden = !waiting;
}

// Another tab may hold the outbox while it sends; the tabs take turns.
function withOutboxLock(work) {
  if (navigator.locks && navigator.locks.request) return navigator.locks.request('studylog.outbox', work);
  return work();
}

// Sends what waits, when the server and the page have a token and there is
// a connection; what stops it decides when it is tried again.
export function sendWaiting() {
  if (outbox.running) {
    outbox.again = true;
    return outbox.running;
  }
  clearTimeout(outbox.retry);
  var token = loadToken();
  var left = loadOutbox().some(function (item) { return item.state !== 'refused'; });
  var stopped = !left ? '' : !serverHasToken() ? 'no-token' : !token ? 'token' :
    navigator.onLine === false ? 'offline' : null;
  if (stopped !== null) {
    sendingStopped({ stopped: stopped });
    return Promise.resolve({ stopped: stopped });
  }
  var io = {
    load: loadOutbox,
    save: saveOutbox,
    post: function (body, key) { return postLog(token, body, key); },
    newKey: randomKey,
    list: function () { return fetchLogs(token); },
    known: knownCount,
    stored: entryStored,
    refused: entryRefused
  };
  outbox.stopped = '';
  outbox.running = Promise.resolve(withOutboxLock(function () { return sendOutbox(io); }))
    .then(null, function () { return { stopped: 'unreachable' }; })
    .then(function (result) {
      outbox.running = null;
      sendingStopped(result);
      if (outbox.again) {
        outbox.again = false;
        return sendWaiting();
      }
      return result;
    });
  showOutbox();
  return outbox.running;
}

function sendingStopped(result) {
  outbox.stopped = result.stopped;
  if (result.stopped === 'token' && loadToken()) {
    forgetToken();
    showTokenState();
  }
  if (result.stopped === 'unreachable' || result.stopped === 'busy' || result.stopped === 'server') {
    outbox.retry = setTimeout(sendWaiting, retryDelay(outbox.attempt, result.retryAfter));
    outbox.attempt += 1;
  } else {
    outbox.attempt = 0;
  }
  formAfterSending(result);
  confirmSent();
  showOutbox();
  if (outbox.reload) reloadWithConfirmation();
}

// ---- the form ----

export function say(text, kind) {
  var message = byId(IDS.formMessage);
  if (!message) return;
  message.textContent = text;
  message.className = 'message' + (kind ? ' ' + kind : '');
}

// The token field while none is kept, else where the kept one is; neither
// when the server has no token to check it against.
export function showTokenState() {
  var stored = loadToken() !== '';
  var field = byId(IDS.tokenField);
  var shown = byId(IDS.tokenState);
  if (field) field.hidden = stored || !serverHasToken();
  if (shown) shown.hidden = !stored || !serverHasToken();
  setText(IDS.tokenWhere, tokenRemembered() ? 'Using the token remembered on this device.' :
    'Using the token saved in this tab.');
}

// The fields that change from one entry to the next are emptied; the day
// and the subject stay for the next one.
function clearForm() {
  var form = byId(IDS.addForm);
  ['theme', 'duration', 'challenge'].forEach(function (name) {
    if (form.elements[name]) form.elements[name].value = '';
  });
  var level = form.querySelector('input[name="challenge_level"]:checked');
  if (level) level.checked = false;
}

function entryStored(item) {
  var own = item.id === outbox.formItem;
  if (own) {
    outbox.formItem = '';
    clearForm();
  }
  // Sent later, the entry the form said was not sent yet: that message is
  // out of date now.
  var late = item.id === outbox.formWaiting;
  if (late) outbox.formWaiting = '';
  if (!entriesTable()) {
    outbox.reload += 1;
    return;
  }
  var from = listedCount();
  var shown = showAdded(item.entry);
  if (own) offerUndoOfAdd(item.entry, from);
  else entrySent(item.id, item.entry, from);
  if (own) {
    sayOwn(shown ? 'Saved. It is marked in the table below.' : 'Saved. The current filter does not show it.', 'ok');
  } else if (late) {
    say('Sent: ' + entryLabel(item.entry) + ' is in the diary now' +
      (shown ? ', marked in the table below.' : '. The current filter does not show it.'), 'ok');
  } else {
    outbox.sent.push(item.entry);
  }
}

// Entries that had waited (from an earlier visit, or another tab) and went
// in the sending just ended: the form says so, after what it said of its
// own entry.
function confirmSent() {
  var sent = outbox.sent, said = outbox.said;
  outbox.sent = [];
  outbox.said = null;
  if (!sent.length) return;
  say((said ? said.text + ' ' : '') + 'Sent: ' + (sent.length === 1 ? entryLabel(sent[0]) + ' is' :
    formatCount(sent.length) + ' waiting entries are') + ' in the diary now.', said ? said.kind : 'ok');
}

// What the form says of the entry it just added, kept for confirmSent().
function sayOwn(text, kind) {
  outbox.said = { text: text, kind: kind };
  say(text, kind);
}

// The entry the form just added, refused: it goes back to being only in
// the form, with the server's words.
function entryRefused(item) {
  if (item.id !== outbox.formItem) return;
  outbox.formItem = '';
  saveOutbox(discardItem(loadOutbox(), item.id));
  sayOwn(item.message, 'error');
}

function formAfterSending(result) {
  var submit = byId(IDS.fSubmit);
  if (submit) submit.disabled = false;
  var id = outbox.formItem;
  if (!id) return;
  outbox.formItem = '';
  if (result.stopped === 'token') {
    // Still in the form: it is sent once the right token is given.
    saveOutbox(discardItem(loadOutbox(), id));
    sayOwn('The server refused the API token. Enter the right token and try again.', 'error');
    var input = byId(IDS.fToken);
    if (input) input.focus();
    return;
  }
  clearForm();
  outbox.formWaiting = id;
  var waiting = outboxItem(id);
  if (waiting) offerUndoOfAdd(waiting.entry, listedCount(), id);
  sayOwn('Not sent yet: ' + (result.stopped === 'offline' ? 'this device is offline' :
    result.stopped === 'server' ? 'the server answered ' + result.status + (result.message ? ' (' + result.message + ')' : '') :
    'the server could not be reached') + '. The entry is kept in this browser and sent when the server can be reached.',
  // Offline, nothing went wrong: the entry waits for the connection.
  result.stopped === 'offline' ? 'info' : 'error');
}

// A page without a table shows the first entries after loading again; the
// confirmation, the day and the subject survive the reload, and the form
// comes back open where it was on the screen.
function reloadWithConfirmation() {
  var count = outbox.reload;
  outbox.reload = 0;
  var add = byId(IDS.add);
  var form = byId(IDS.addForm);
  var kept = {
    message: count === 1 ? 'Saved. It is the first entry in the table below.' :
      'Saved: ' + formatCount(count) + ' entries, in the table below.',
    top: add ? add.getBoundingClientRect().top : 0,
    date: form.elements.date.value, subject: form.elements.subject.value
  };
  try { sessionStorage.setItem(ADDED_KEY, JSON.stringify(kept)); } catch (e) { /* no confirmation */ }
  if ('scrollRestoration' in history) history.scrollRestoration = 'manual';
  location.reload();
}

function showConfirmationAfterReload() {
  var kept = null;
  try {
    kept = JSON.parse(sessionStorage.getItem(ADDED_KEY));
    sessionStorage.removeItem(ADDED_KEY);
  } catch (e) { /* nothing to show */ }
  if (!kept || typeof kept.message !== 'string') return;
  // The browser's own restoring of the scroll, left out for this reload,
  // comes back for the next ones.
  window.addEventListener('load', function () {
    setTimeout(function () { if ('scrollRestoration' in history) history.scrollRestoration = 'auto'; }, 0);
  });
  var add = byId(IDS.add);
  var form = byId(IDS.addForm);
  if (add) add.open = true;
  form.elements.date.value = String(kept.date || '');
  form.elements.subject.value = String(kept.subject || '');
  say(kept.message, 'ok');
  // Once the page is parsed and its script has filled what is above the
  // form (the next frame), the form can be put back where it was.
  function putBack() {
    if (add) window.scrollBy(0, add.getBoundingClientRect().top - Number(kept.top || 0));
    var message = byId(IDS.formMessage);
    if (message) message.scrollIntoView({ block: 'nearest' });
  }
  var later = function () { requestAnimationFrame(putBack); };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', later);
  else later();
}

function submitEntry(event) {
  event.preventDefault();
  var form = byId(IDS.addForm);
  var fields = formFields(form);
  var problems = entryProblems(fields);
  showProblems(problems);
  if (problems.length) {
    say(problems.length === 1 ? problems[0].message : 'Check the ' + problems.length + ' fields marked above.', 'error');
    firstInput(problems[0].name).focus();
    return;
  }
  // Still in the form: it can be sent once the server has a token.
  if (!serverHasToken()) {
    say(NO_TOKEN_MESSAGE, 'error');
    return;
  }
  var tokenInput = byId(IDS.fToken);
  if (!loadToken()) {
    var token = tokenInput ? tokenInput.value.trim() : '';
    showRule('token', token ? '' : 'Enter the API token to send the entry.');
    if (!token) {
      say('Enter the API token to send the entry.', 'error');
      if (tokenInput) tokenInput.focus();
      return;
    }
    var remember = byId(IDS.fRemember);
    saveToken(token, Boolean(remember && remember.checked));
    tokenInput.value = '';
    showTokenState();
  }
  var entry = {
    date: fields.date, subject: fields.subject, theme: fields.theme, duration: Number(fields.duration),
    challenge: fields.challenge, challenge_level: Number(fields.challenge_level)
  };
  if (edit) return saveEdited(entry);
  outbox.formItem = newItemId();
  outbox.formWaiting = '';
  saveOutbox(queueEntry(loadOutbox(), entry, outbox.formItem, randomKey()));
  askToKeepStorage().then(showOutbox);
  var submit = byId(IDS.fSubmit);
  if (submit) submit.disabled = true;
  say('Saving\u2026');
  sendWaiting();
}

// ---- the form editing an entry ----

// While an entry is edited, the form saves a replacement through `save`
// (which resolves true once it is saved) instead of adding; `done` is told
// when the editing ends.
var edit = null;
var addTexts = null;  // the form's own title and button, while it edits

function setFormTexts(title, submit) {
  setText(IDS.addTitle, title);
  setText(IDS.fSubmit, submit);
  var cancel = byId(IDS.fCancelEdit);
  if (cancel) cancel.hidden = !edit;
}

// The add form, filled in with `log` (an entry as the server lists it),
// becomes the form that edits it.
export function editInForm(log, save, done) {
  if (edit) edit.done();
  else addTexts = [byId(IDS.addTitle).textContent, byId(IDS.fSubmit).textContent];
  edit = { save: save, done: done };
  var form = byId(IDS.addForm);
  var add = byId(IDS.add);
  if (add) add.open = true;
  ['date', 'subject', 'theme', 'duration', 'challenge'].forEach(function (name) {
    if (form.elements[name]) form.elements[name].value = String(log[name] === undefined ? '' : log[name]);
  });
  var level = form.querySelector('input[name="challenge_level"][value="' + log.challenge_level + '"]');
  var checked = form.querySelector('input[name="challenge_level"]:checked');
  if (checked) checked.checked = false;
  if (level) level.checked = true;
  showProblems([]);
  setFormTexts('Edit the entry', 'Save the change');
  say('Editing ' + entryLabel(log) + '. Save the change, or cancel to leave it as it is.');
  var first = byId(IDS.fDate);
  if (first) {
    first.focus();
    if (first.scrollIntoView) first.scrollIntoView({ block: 'center' });
  }
}

// The form goes back to adding entries, its fields as they are.
export function endEditInForm() {
  if (!edit) return;
  var done = edit.done;
  edit = null;
  setFormTexts(addTexts[0], addTexts[1]);
  done();
}

function saveEdited(entry) {
  var submit = byId(IDS.fSubmit);
  if (submit) submit.disabled = true;
  say('Saving\u2026');
  edit.save(entry).then(function (saved) {
    if (submit) submit.disabled = false;
    if (!saved) return;
    endEditInForm();
    clearForm();
    say('');
  });
}

function cancelEdit() {
  endEditInForm();
  clearForm();
  say('The entry was left as it is.');
  var title = byId(IDS.addTitle);
  if (title) title.focus();
}

// "Send now": with the token typed beside it when none is kept.
function sendNow() {
  var tokenInput = byId(IDS.fToken);
  if (serverHasToken() && !loadToken() && tokenInput && tokenInput.value.trim()) {
    var remember = byId(IDS.fRemember);
    saveToken(tokenInput.value.trim(), Boolean(remember && remember.checked));
    tokenInput.value = '';
    showTokenState();
  }
  if (serverHasToken() && !loadToken() && tokenInput) {
    showRule('token', 'Enter the API token to send the waiting entries.');
    tokenInput.focus();
    return;
  }
  outbox.attempt = 0;
  sendWaiting();
}

export function setupForm() {
  var form = byId(IDS.addForm);
  if (!form) return false;
  on(IDS.addTitle, 'click', fillToday);
  var add = byId(IDS.add);
  if (add && add.open) fillToday();
  on(IDS.forgetToken, 'click', function () {
    forgetToken();
    showTokenState();
    var input = byId(IDS.fToken);
    if (input) input.focus();
  });
  form.addEventListener('submit', submitEntry);
  // A field put right loses its mark at once.
  form.addEventListener('input', function (event) {
    var name = event.target.name;
    if (FIELD_IDS[name]) showRule(FIELD_IDS[name], '');
    if (event.target.id === IDS.fToken) showRule('token', '');
  });
  on(IDS.outboxRetry, 'click', sendNow);
  on(IDS.fCancelEdit, 'click', cancelEdit);
  window.addEventListener('online', function () {
    outbox.attempt = 0;
    sendWaiting();
  });
  window.addEventListener('storage', function (event) {
    if (event.key === OUTBOX_KEY || event.key === null) showOutbox();
  });
  document.addEventListener('visibilitychange', function () {
    if (document.visibilityState === 'visible' && outbox.stopped && !outbox.running) sendWaiting();
  });
  showTokenState();
  if (!serverHasToken()) say(NO_TOKEN_MESSAGE, 'error');
  showConfirmationAfterReload();
  if (loadOutbox().length && add) add.open = true;
  showOutbox();
  return true;
}
