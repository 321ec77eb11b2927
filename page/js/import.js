// The import on the page: the file checked in slices, its preview, and
// its rows sent with their progress and report.

import { byId, el, on, setText } from './dom.js';
import { formatCount, makeEntry, plural } from './dates.js';
import { fillSubjectLists, showFilterControls } from './filters.js';
import { addEntry, allEntries, entriesTable } from './state.js';
import { fillTable } from './charts.js';
import {
  addImportBytes, IMPORT_MAX_BYTES, importShare, readImport, rowPlace, startImport, utf8Decoder
} from './import_csv.js';
import { listingShare, readListing, startListing } from './import_listing.js';
import { markSome, startMarking } from './import_duplicates.js';
import { sendRows } from './import_send.js';
import { forgetToken, loadToken, saveToken } from './form.js';
import { renderAll } from './render.js';

// The elements of the page this module works on, by id; a test checks
// that the markup holds each.
export const IDS = {
  import: 'import', importCancel: 'import-cancel', importCheck: 'import-check',
  importCheckBox: 'import-check-box', importCheckProgress: 'import-check-progress',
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

export function postLog(token, body) {
  return fetch('/api/logs', { method: 'POST', headers: authHeaders(token), body: body }).then(function (response) {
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
  importToken(imp);
}

function sayImport(imp, text, kind) {
  imp.message.textContent = text;
  imp.message.className = 'message' + (kind ? ' ' + kind : '');
}

// The API token: the one kept, else the one just typed (then kept as the
// reader chose); the field shows only while there is none.
function importToken(imp) {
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
    imp.current = { rows: reading.rows, counts: counts };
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
    return !row.message && (!row.duplicate || imp.withDuplicates.checked);
  });
}

function showPreview(imp) {
  var rows = imp.current.rows;
  var bad = rows.filter(function (r) { return r.message; }).length;
  var dup = rows.filter(function (r) { return r.duplicate; }).length;
  setText(IDS.importSummary, plural(rows.length, 'row', 'rows') + ' read: ' +
    formatCount(rows.length - bad - dup) + ' new, ' + formatCount(dup) +
    ' already in the diary, ' + formatCount(bad) + ' that the server would refuse.');
  var marked = rows.filter(function (r) { return r.message || r.duplicate; });
  var fresh = rows.filter(function (r) { return !r.message && !r.duplicate; });
  var shown = marked.slice(0, PREVIEW_MARKED).concat(fresh.slice(0, PREVIEW_NEW))
    .sort(function (a, b) { return a.number - b.number; });
  byId(IDS.importRowsBox).replaceChildren(previewTable(shown));
  var unlisted = rows.length - shown.length;
  setText(IDS.importUnlisted, unlisted ? plural(unlisted, 'more row is', 'more rows are') +
    ' not listed here; every row was checked.' : '');
  imp.preview.hidden = false;
  updateStart(imp);
}

function previewTable(shown) {
  var table = el('table', 'plain');
  table.id = 'import-rows';
  fillTable(table, ['Row', 'Date', 'Subject', 'Theme', 'Minutes', 'Level', 'Note', 'Check'], shown.map(function (r) {
    var log = r.log || {};
    return [rowPlace(r), log.date || '', log.subject || '', log.theme || '',
      log.duration === null ? '' : log.duration || '', log.challenge_level === null ? '' : log.challenge_level || '',
      log.challenge || '', r.message || (r.duplicate ? 'Already in the diary' : 'New')];
  }), [2, 3, 6]);
  Array.prototype.forEach.call(table.tBodies[0].rows, function (tr, i) {
    var r = shown[i];
    tr.className = r.message ? 'refused' : r.duplicate ? 'duplicate' : '';
  });
  return table;
}

function updateStart(imp) {
  var n = imp.current ? rowsToSend(imp).length : 0;
  imp.startButton.textContent = 'Import ' + plural(n, 'row', 'rows');
  imp.startButton.disabled = n === 0;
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
    post: function (body) { return postLog(t, body); },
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
    showReport(imp, skipped, refusedBefore, report);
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

function showReport(imp, skipped, refusedBefore, report) {
  var refused = refusedBefore.concat(report.refused).sort(function (a, b) { return a.number - b.number; });
  var list = el('ul', 'import-figures');
  [['Added', report.added], ['Skipped as already in the diary', skipped],
   ['Refused', refused.length], ['Not sent', report.notSent]].forEach(function (pair) {
    var li = el('li', '', pair[0] + ': ' + formatCount(pair[1]));
    li.setAttribute('data-count', pair[1]);
    list.appendChild(li);
  });
  if (report.unknown) {
    list.appendChild(el('li', '', 'Not known whether added (the server did not answer before Cancel): ' +
      formatCount(report.unknown)));
  }
  var parts = [el('h3', '', 'Import report'), list];
  if (report.stopped) parts.push(el('p', 'note', report.stopped));
  if (refused.length) {
    var table = el('table', 'plain import-refused');
    fillTable(table, ['Row', 'Message'], refused.map(function (r) { return [rowPlace(r), r.message]; }));
    parts.push(table);
  }
  if (report.added && !entriesTable()) {
    var reload = el('button', '', 'Show the new entries');
    reload.type = 'button';
    reload.addEventListener('click', function () { location.reload(); });
    parts.push(reload);
  }
  imp.reportBox.replaceChildren.apply(imp.reportBox, parts);
  imp.reportBox.hidden = false;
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
