// The import on the page: the file checked in slices, its preview, and
// its rows sent with their progress and report.

import { byId, el, on, setText } from './dom.js';
import { formatCount, makeEntry, plural } from './dates.js';
import { fillSubjectLists, showFilterControls } from './filters.js';
import { addEntry, allEntries, entriesTable } from './state.js';
import { fillTable } from './charts.js';
import {
  addImportBytes, chooseDateOrder, dateExample, importNotes, IMPORT_MAX_BYTES, importShare, readImport,
  rowPlace, startImport, utf8Decoder
} from './import_csv.js';
import { listingShare, readListing, startListing } from './import_listing.js';
import { markSome, startMarking } from './import_duplicates.js';
import { sendRows } from './import_send.js';
import { forgetToken, loadToken, NO_TOKEN_MESSAGE, saveToken, serverHasToken } from './form.js';
import { renderAll } from './render.js';

// The elements of the page this module works on, by id; a test checks
// that the markup holds each.
export const IDS = {
  import: 'import', importCancel: 'import-cancel', importCheck: 'import-check',
  importCheckBox: 'import-check-box', importCheckProgress: 'import-check-progress',
  importDates: 'import-dates', importDatesQuestion: 'import-dates-question',
  importDatesDayText: 'import-dates-day-text', importDatesMonthText: 'import-dates-month-text',
  importDatesWrittenText: 'import-dates-written-text', importNotes: 'import-notes',
  importDuplicates: 'import-duplicates', importFile: 'import-file',
  importMessage: 'import-message', importPreview: 'import-preview',
  importProgress: 'import-progress', importProgressBox: 'import-progress-box',
  importRemember: 'import-remember', importReport: 'import-report',
  importRowsBox: 'import-rows-box', importStart: 'import-start', importStatus: 'import-status',
  importSummary: 'import-summary', importToken: 'import-token',
  importTokenField: 'import-token-field', importUnlisted: 'import-unlisted'
};

function authHeaders(token) {
  return { 'Authorization': 'Bearer ' + token, 'Content-Type': 'application/json' };
}

// The stored entries as the JSON text the server sends, or a rejection
// with what went wrong.
function fetchListing(token) {
  return fetch('/api/logs', { headers: authHeaders(token), cache: 'no-store' }).then(function (response) {
    if (response.status === 401) throw Object.assign(new Error('The server refused the API token.'), { status: 401 });
    if (response.status !== 200) throw new Error('The list could not be read: the server answered ' + response.status + '.');
    return response.text();
  });
}

// The stored entries, or a rejection with what went wrong.
export function fetchLogs(token) {
  return fetchListing(token).then(function (text) { return JSON.parse(text); });
}

// A new Idempotency-Key for one entry: random, so no two entries share it,
// and sent with every try of that entry, so the service adds it once.
// `random` fills a byte array (crypto.getRandomValues).
export function newRequestKey(random) {
  var bytes = random(new Uint8Array(16));
  return Array.prototype.map.call(bytes, function (b) { return (b + 256).toString(16).slice(1); }).join('');
}

// The header's value: the key as a quoted string.
export function keyHeader(key) { return '"' + key + '"'; }

// A new key from the browser's random source.
export function randomKey() {
  return newRequestKey(function (bytes) { return crypto.getRandomValues(bytes); });
}

// Posts one entry, under its Idempotency-Key when it has one.
export function postLog(token, body, key) {
  var headers = authHeaders(token);
  if (key) headers['Idempotency-Key'] = keyHeader(key);
  return fetch('/api/logs', { method: 'POST', headers: headers, body: body }).then(function (response) {
    return response.text().then(function (text) {
      return { status: response.status, text: text, retryAfter: response.headers.get('Retry-After') };
    });
  });
}

// The preview lists the first rows the server would refuse or the diary
// holds, and the first new ones: a table of thousands of rows would hold
// up the page for a second while it is laid out.
var PREVIEW_MARKED = 100;
var PREVIEW_NEW = 20;

function formatSeconds(seconds) {
  if (seconds < 90) return Math.max(1, Math.round(seconds)) + ' s';
  return Math.round(seconds / 60) + ' min';
}

// Runs step(more) again and again, letting the page draw and answer
// between calls, until it returns true; more() tells the step when its
// slice of time is up. Resolves when done.
var SLICE_MS = 12;
function inSlices(step) {
  return new Promise(function (resolve, reject) {
    function slice() {
      var until = performance.now() + SLICE_MS;
      var more = function () { return performance.now() < until; };
      try {
        if (step(more)) resolve();
        else setTimeout(slice, 0);
      } catch (error) {
        reject(error);
      }
    }
    slice();
  });
}

// Reads a file into a reading (see startImport) a piece at a time, each
// piece in slices, telling progress(share) how far it has come; stops
// early once stale() says a newer check has begun.
var IMPORT_PIECE_BYTES = 256 * 1024;
function readFileInSlices(file, reading, progress, stale) {
  var decoder = utf8Decoder();
  function piece(at) {
    var end = Math.min(at + IMPORT_PIECE_BYTES, file.size);
    return file.slice(at, end).arrayBuffer().then(function (buffer) {
      if (stale()) return null;
      addImportBytes(reading, decoder, new Uint8Array(buffer), end >= file.size);
      return inSlices(function (more) {
        readImport(reading, more);
        progress((at + importShare(reading) * (end - at)) / (file.size || 1));
        return reading.done || reading.waiting || stale();
      }).then(function () { return reading.done || stale() ? null : piece(end); });
    });
  }
  return piece(0);
}

// Counts the entries of the diary's listing in slices (see startListing),
// telling progress(share) how far it has come; resolves the counts.
function countListingInSlices(text, progress, stale) {
  var listing = startListing(text);
  return inSlices(function (more) {
    readListing(listing, more);
    progress(listingShare(listing));
    return listing.done || stale();
  }).then(function () { return listing.counts; });
}

// Marks the rows the diary already holds (see markDuplicates) in slices;
// resolves the counts it marked them by.
function markInSlices(rows, counts, stale) {
  var marking = startMarking(rows, counts);
  return inSlices(function (more) { return markSome(marking, more) || stale(); }).then(function () {
    return counts;
  });
}

// The import's elements, found once, and what it is doing: the checked
// file (its rows and the diary's counts), the number of the latest check,
// and whether Cancel was pressed.
function importParts() {
  var ids = {
    fileInput: IDS.importFile, tokenField: IDS.importTokenField, tokenInput: IDS.importToken,
    message: IDS.importMessage, preview: IDS.importPreview, startButton: IDS.importStart,
    cancelButton: IDS.importCancel, withDuplicates: IDS.importDuplicates, progressBox: IDS.importProgressBox,
    bar: IDS.importProgress, reportBox: IDS.importReport, rememberBox: IDS.importRemember,
    checkBox: IDS.importCheckBox, checkBar: IDS.importCheckProgress
  };
  var parts = { current: null, checking: 0, saidQuarter: -1, cancelled: false };
  Object.keys(ids).forEach(function (name) { parts[name] = byId(ids[name]); });
  return parts;
}

export function setupImport() {
  if (!byId(IDS.import)) return;
  var imp = importParts();
  on(IDS.importCheck, 'click', function () { checkFile(imp); });
  imp.fileInput.addEventListener('change', function () { imp.preview.hidden = true; });
  imp.withDuplicates.addEventListener('change', function () { updateStart(imp); });
  imp.startButton.addEventListener('click', function () { sendChecked(imp); });
  imp.cancelButton.addEventListener('click', function () { cancelImport(imp); });
  byId(IDS.importDates).addEventListener('change', function (event) { rereadDates(imp, event.target.value); });
  importToken(imp);
  showReportAfterReload(imp);
}

function sayImport(imp, text, kind) {
  imp.message.textContent = text;
  imp.message.className = 'message' + (kind ? ' ' + kind : '');
}

// The API token: the one kept, else the one just typed (then kept as the
// reader chose); the field shows only while there is none, and never when
// the server has none to check it against.
function importToken(imp) {
  if (!serverHasToken()) {
    if (imp.tokenField) imp.tokenField.hidden = true;
    return '';
  }
  var t = loadToken();
  if (!t && imp.tokenInput && imp.tokenInput.value.trim()) {
    t = imp.tokenInput.value.trim();
    saveToken(t, imp.rememberBox.checked);
    imp.tokenInput.value = '';
  }
  if (imp.tokenField) imp.tokenField.hidden = Boolean(t);
  return t;
}

// ---- checking the file ----

// Reads the file and the diary a slice at a time, showing how far it has
// come, so that a large file never holds up the page for long; a newer
// check, or another file, stops an older one.
var READ_SHARE = 0.8;  // of the check's progress bar, for reading the file
function checkFile(imp) {
  imp.preview.hidden = true;
  imp.reportBox.hidden = true;
  imp.checkBox.hidden = true;
  imp.current = null;
  var run = imp.checking += 1;
  var file = imp.fileInput.files && imp.fileInput.files[0];
  if (!serverHasToken()) { sayImport(imp, NO_TOKEN_MESSAGE, 'error'); return; }
  if (!file) { sayImport(imp, 'Choose a CSV file first.', 'error'); return; }
  if (file.size > IMPORT_MAX_BYTES) { sayImport(imp, 'The file is larger than 5 MiB.', 'error'); return; }
  var t = importToken(imp);
  if (!t) { sayImport(imp, 'Enter the API token to read the diary and add entries.', 'error'); return; }
  var stale = function () { return run !== imp.checking; };
  var progressBetween = function (from, width) {
    return function (share) { if (!stale()) showChecking(imp, from + width * share); };
  };
  var listing = fetchListing(t);
  listing.catch(function () { /* reported below, once the file is read */ });
  var reading = startImport();
  showChecking(imp, 0);
  readFileInSlices(file, reading, progressBetween(0, READ_SHARE), stale).then(function () {
    if (reading.error) throw new Error(reading.error);
    return listing;
  }).then(function (text) {
    return stale() ? null : countListingInSlices(text, progressBetween(READ_SHARE, 1 - READ_SHARE), stale);
  }).then(function (counts) {
    return stale() ? null : markInSlices(reading.rows, counts, stale);
  }).then(function (counts) {
    if (stale()) return;
    imp.current = { reading: reading, rows: reading.rows, counts: counts };
    imp.checkBox.hidden = true;
    sayImport(imp, '');
    showPreview(imp);
  }).catch(function (error) {
    if (stale()) return;
    imp.checkBox.hidden = true;
    if (/token/.test(error.message)) { forgetToken(); importToken(imp); }
    sayImport(imp, error.message || 'The server could not be reached.', 'error');
  });
}

// The bar follows every slice; the words, read out politely, only each
// quarter of the way.
function showChecking(imp, share) {
  imp.checkBox.hidden = false;
  imp.checkBar.value = share;
  var quarter = Math.floor(share * 4) * 25;
  if (share === 0 || quarter !== imp.saidQuarter) {
    imp.saidQuarter = quarter;
    sayImport(imp, 'Checking the file\u2026 ' + quarter + '%');
  }
}

// ---- the preview ----

function rowsToSend(imp) {
  return imp.current.rows.filter(function (row) {
    return !row.message && !row.pending && (!row.duplicate || imp.withDuplicates.checked);
  });
}

// The file's dates read again in the order the person chose, and its rows
// marked again, in slices; a newer check stops it.
function rereadDates(imp, order) {
  var current = imp.current;
  if (!current) return;
  var run = imp.checking += 1;
  var stale = function () { return run !== imp.checking || imp.current !== current; };
  imp.startButton.disabled = true;
  chooseDateOrder(current.reading, order);
  inSlices(function (more) {
    readImport(current.reading, more);
    return current.reading.done || stale();
  }).then(function () {
    return stale() ? null : markInSlices(current.rows, current.counts, stale);
  }).then(function () {
    if (!stale()) showPreview(imp);
  });
}

function showPreview(imp) {
  var rows = imp.current.rows;
  var bad = 0, dup = 0, pending = 0;
  rows.forEach(function (r) {
    if (r.message) bad += 1;
    else if (r.pending) pending += 1;
    else if (r.duplicate) dup += 1;
  });
  setText(IDS.importSummary, plural(rows.length, 'row', 'rows') + ' read: ' +
    formatCount(rows.length - bad - dup - pending) + ' new, ' + formatCount(dup) +
    ' already in the diary, ' + formatCount(bad) + ' that the server would refuse' +
    (pending ? ', ' + formatCount(pending) + ' whose dates wait for your answer below' : '') + '.');
  var notes = byId(IDS.importNotes);
  notes.replaceChildren.apply(notes, importNotes(imp.current.reading).map(function (text) { return el('li', '', text); }));
  showDateQuestion(imp.current.reading);
  var marked = rows.filter(function (r) { return r.message || r.duplicate || r.pending || r.dateNote; });
  var fresh = rows.filter(function (r) { return !r.message && !r.duplicate && !r.pending && !r.dateNote; });
  var shown = marked.slice(0, PREVIEW_MARKED).concat(fresh.slice(0, PREVIEW_NEW))
    .sort(function (a, b) { return a.number - b.number; });
  byId(IDS.importRowsBox).replaceChildren(previewTable(shown));
  var unlisted = rows.length - shown.length;
  setText(IDS.importUnlisted, unlisted ? plural(unlisted, 'more row is', 'more rows are') +
    ' not listed here; every row was checked.' : '');
  imp.preview.hidden = false;
  updateStart(imp);
}

// Dates with the day and the month in an order the file may not show:
// which comes first, or keep them as written. Asked with no answer chosen
// when the file does not show it.
function showDateQuestion(reading) {
  var box = byId(IDS.importDates);
  var example = dateExample(reading);
  box.hidden = !example;
  if (!example) return;
  setText(IDS.importDatesQuestion, reading.order ? 'Dates such as ' + example.written + ' are read as below.' :
    'Dates such as ' + example.written + ' can be read two ways: which comes first?');
  sayReading(IDS.importDatesDayText, 'Day first: ', example.written, example.day);
  sayReading(IDS.importDatesMonthText, 'Month first: ', example.written, example.month);
  setText(IDS.importDatesWrittenText, 'Keep the dates as written');
  Array.prototype.forEach.call(box.querySelectorAll('input'), function (input) {
    input.checked = input.value === reading.order;
  });
}

// "Day first: 04/01/2027 is 2027-01-04", each date kept whole on its line.
function sayReading(id, words, written, day) {
  byId(id).replaceChildren(words, el('span', 'nowrap', written), ' is ', day ? el('span', 'nowrap', day) : 'no day');
}

var ISO_DAY = /^\d{4}-\d{2}-\d{2}$/;

// A row's date as it would be stored, with how it was written when that
// differs; a day kept whole on its line.
function dateCell(row) {
  if (!row.log) return '';
  var note = row.pending ? 'waits for your answer above' : row.dateNote;
  if (!ISO_DAY.test(row.log.date)) return row.log.date + (note ? ' (' + note + ')' : '');
  return note ? [row.log.date, '(' + note + ')'] : [row.log.date];
}

var PREVIEW_HEADS = ['Row', 'Date', 'Subject', 'Theme', 'Minutes', 'Level', 'Note', 'Check'];

function previewTable(shown) {
  var table = el('table', 'plain');
  table.id = 'import-rows';
  fillTable(table, PREVIEW_HEADS, shown.map(function (r) {
    var w = r.written || {};
    return [rowPlace(r), dateCell(r), w.subject || '', w.theme || '', w.duration || '', w.challenge_level || '',
      w.challenge || '', r.message || (r.pending ? 'Waits for the reading of its date' :
        r.duplicate ? 'Already in the diary' : 'New')];
  }), [2, 3, 6]);
  // A phone shows each row as a card, each value under its column's name;
  // the roles keep it a table to a screen reader.
  table.setAttribute('role', 'table');
  Array.prototype.forEach.call(table.querySelectorAll('thead, tbody'), function (g) { g.setAttribute('role', 'rowgroup'); });
  Array.prototype.forEach.call(table.rows, function (tr) { tr.setAttribute('role', 'row'); });
  Array.prototype.forEach.call(table.tHead.rows[0].cells, function (th) { th.setAttribute('role', 'columnheader'); });
  Array.prototype.forEach.call(table.tBodies[0].rows, function (tr, i) {
    var r = shown[i];
    tr.className = r.message ? 'refused' : r.duplicate ? 'duplicate' : '';
    Array.prototype.forEach.call(tr.cells, function (td, k) {
      td.setAttribute('role', 'cell');
      td.setAttribute('data-label', PREVIEW_HEADS[k]);
    });
  });
  return table;
}

function updateStart(imp) {
  var n = imp.current ? rowsToSend(imp).length : 0;
  imp.startButton.textContent = 'Import ' + plural(n, 'row', 'rows');
  imp.startButton.disabled = n === 0 || !imp.current || !imp.current.reading.order;
}

// ---- sending and its progress ----

function sendChecked(imp) {
  var t = importToken(imp);
  if (!imp.current || !t) return;
  var rows = rowsToSend(imp);
  var checked = imp.current.rows;
  var skipped = checked.filter(function (r) { return r.duplicate && !imp.withDuplicates.checked; }).length;
  var refusedBefore = checked.filter(function (r) { return r.message; })
    .map(function (r) { return { number: r.number, line: r.line, message: r.message }; });
  showSending(imp, rows.length);
  sendRows(rows, new Map(imp.current.counts), {
    post: function (body, key) { return postLog(t, body, key); },
    newKey: randomKey,
    list: function () { return fetchLogs(t); },
    wait: function (ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); },
    now: function () { return Date.now(); },
    cancelled: function () { return imp.cancelled; },
    progress: function (p) { showSent(imp, p); }
  }).then(function (report) {
    imp.cancelButton.hidden = true;
    imp.fileInput.disabled = false;
    imp.current = null;
    imp.preview.hidden = true;
    var summary = reportSummary(skipped, refusedBefore, report);
    if (report.added && !entriesTable()) { reloadWithReport(summary); return; }
    showReport(imp, summary);
    showImported(rows.filter(function (row) { return row.landed; }));
  });
}

function showSending(imp, total) {
  imp.cancelled = false;
  imp.startButton.disabled = true;
  imp.fileInput.disabled = true;
  imp.cancelButton.hidden = false;
  imp.cancelButton.disabled = false;
  imp.progressBox.hidden = false;
  imp.bar.max = Math.max(1, total);
  imp.bar.value = 0;
  setText(IDS.importStatus, 'Sending ' + plural(total, 'row', 'rows') + '\u2026');
}

function showSent(imp, p) {
  imp.bar.value = p.done;
  setText(IDS.importStatus, formatCount(p.done) + ' of ' + formatCount(p.total) +
    ' rows, ' + p.rate.toFixed(1) + ' rows a second' +
    (p.left !== null && p.done < p.total ? ', about ' + formatSeconds(p.left) + ' left' : '') + '.');
}

function cancelImport(imp) {
  imp.cancelled = true;
  imp.cancelButton.disabled = true;
  setText(IDS.importStatus, 'Stopping after the current row\u2026');
}

// What the report says, as plain values, so that it can be kept for a
// reload: its figures, why sending stopped, and the refused rows (the
// first REPORT_KEPT of them, and how many more).
var REPORT_KEPT = 1000;
function reportSummary(skipped, refusedBefore, report) {
  var refused = refusedBefore.concat(report.refused).sort(function (a, b) { return a.number - b.number; });
  return {
    figures: [['Added', report.added], ['Skipped as already in the diary', skipped],
      ['Refused', refused.length], ['Not sent', report.notSent]],
    unknown: report.unknown, stopped: report.stopped,
    refused: refused.slice(0, REPORT_KEPT).map(function (r) { return [rowPlace(r), r.message]; }),
    more: Math.max(0, refused.length - REPORT_KEPT)
  };
}

function showReport(imp, summary) {
  var list = el('ul', 'import-figures');
  summary.figures.forEach(function (pair) {
    var li = el('li', '', pair[0] + ': ' + formatCount(pair[1]));
    li.setAttribute('data-count', pair[1]);
    list.appendChild(li);
  });
  if (summary.unknown) {
    list.appendChild(el('li', '', 'Not known whether added (the server did not answer before Cancel): ' +
      formatCount(summary.unknown)));
  }
  var parts = [el('h3', '', 'Import report'), list];
  if (summary.stopped) parts.push(el('p', 'note', summary.stopped));
  if (summary.refused.length) {
    var table = el('table', 'plain import-refused');
    fillTable(table, ['Row', 'Why'], summary.refused);
    parts.push(table);
    if (summary.more) parts.push(el('p', 'note', plural(summary.more, 'more refused row is', 'more refused rows are') + ' not listed.'));
  }
  imp.reportBox.replaceChildren.apply(imp.reportBox, parts);
  imp.reportBox.hidden = false;
}

// A page without a table (an empty diary) loads again to show the entries
// it now holds; the report is kept for the reload in this tab's session
// storage, and shown again where the import is.
var REPORT_KEY = 'studylog.import-report';
function reloadWithReport(summary) {
  try { sessionStorage.setItem(REPORT_KEY, JSON.stringify(summary)); } catch (e) { /* no report kept */ }
  location.reload();
}

function showReportAfterReload(imp) {
  var summary = null;
  try {
    summary = JSON.parse(sessionStorage.getItem(REPORT_KEY));
    sessionStorage.removeItem(REPORT_KEY);
  } catch (e) { /* nothing to show */ }
  if (!summary || !Array.isArray(summary.figures) || !Array.isArray(summary.refused)) return;
  byId(IDS.import).open = true;
  showReport(imp, summary);
  imp.reportBox.scrollIntoView({ block: 'nearest' });
}

// Rows the server took join the page's list, as a reload would show them.
function showImported(rows) {
  if (!rows.length || !entriesTable()) return;
  rows.forEach(function (row) {
    var log = row.log;
    addEntry(makeEntry(allEntries().length, log.date, log.subject, log.theme,
      log.duration, log.challenge, log.challenge_level));
  });
  fillSubjectLists();
  showFilterControls();
  renderAll();
}
