// Reading a CSV file and sending its rows, then the import on the page.

// ---- reading a CSV file ----

var IMPORT_MAX_BYTES = 5 * 1024 * 1024;
var FORMULA_GUARD = /^'+[=+\-@\t\r]/;

// A place in a CSV text from which records are read one at a time; a
// leading byte-order mark is skipped.
function csvCursor(text) {
  return { text: text, i: text.charCodeAt(0) === 0xfeff ? 1 : 0, line: 1, quoted: false };
}

// The next record at the cursor (RFC 4180: quoted fields may hold commas,
// quotes written twice and line breaks; records end with CRLF, LF or CR),
// with the line it starts on, or null at the end of the text. Blank lines
// are passed over. A record that breaks the quoting rules carries an
// `error` instead of trustworthy fields.
function nextRecord(cursor) {
  var text = cursor.text, n = text.length;
  while (cursor.i < n) {
    var record = readRecord(cursor, text, n);
    if (record.error || record.fields.length > 1 || record.fields[0] !== '' || cursor.quoted) return record;
  }
  return null;
}

function readRecord(cursor, text, n) {
  var i = cursor.i;
  var record = { line: cursor.line, fields: [], error: '' };
  var field = '';
  var quoted = false;  // the field began with a quote
  var closed = false;  // its closing quote has been seen
  var atStart = true;
  for (;;) {
    if (i >= n) {
      if (quoted && !closed) record.error = 'A quoted field is not closed before the end of the file.';
      break;
    }
    var c = text[i];
    if (quoted && !closed) {
      if (c === '"') {
        if (text[i + 1] === '"') { field += '"'; i += 2; continue; }
        closed = true;
        i += 1;
        continue;
      }
      if (c === '\n' || (c === '\r' && text[i + 1] !== '\n')) cursor.line += 1;
      field += c;
      i += 1;
      continue;
    }
    if (c === ',') {
      record.fields.push(field);
      field = ''; quoted = false; closed = false; atStart = true;
      i += 1;
      continue;
    }
    if (c === '\r' || c === '\n') {
      i += c === '\r' && text[i + 1] === '\n' ? 2 : 1;
      cursor.line += 1;
      break;
    }
    if (c === '"' && atStart) {
      quoted = true;
      atStart = false;
      i += 1;
      continue;
    }
    if ((closed || c === '"') && !record.error) {
      record.error = closed ? 'Only a comma or the end of the line may follow a closing quote.' :
        'A quote may only appear inside a field that starts with one.';
    }
    atStart = false;
    field += c;
    i += 1;
  }
  record.fields.push(field);
  cursor.quoted = quoted;  // a line of "" is a record, not a blank line
  cursor.i = i;
  return record;
}

// Every record of a CSV text (see nextRecord).
function parseCsv(text) {
  var cursor = csvCursor(text);
  var records = [];
  for (var r = nextRecord(cursor); r; r = nextRecord(cursor)) records.push(r);
  return records;
}

// The export's guard against spreadsheet formulas, undone: one leading
// quote mark goes when what follows it would start a formula.
function unguard(text) {
  return FORMULA_GUARD.test(text) ? text.slice(1) : text;
}

// A JSON number for an integer field, as the server would decode it: an
// empty field is 0 (as in the form), anything but a 64-bit integer cannot
// be decoded. Returns the number's text, or null.
function integerText(text) {
  var t = text.trim();
  if (t === '') return '0';
  if (!/^[+-]?\d+$/.test(t)) return null;
  var value = BigInt(t);
  if (value < -(BigInt(2) ** BigInt(63)) || value >= BigInt(2) ** BigInt(63)) return null;
  return value.toString();
}

// The same six fields as the diary keeps them, as one text, for counting
// rows that are already there.
function rowKey(log) {
  return JSON.stringify([log.date, log.subject, log.theme, String(log.duration),
    log.challenge || '', String(log.challenge_level)]);
}

// What the server would say about a row: its messages, in its order.
function rowMessage(log, durationText, levelText) {
  if (durationText === null || levelText === null) return "The newlog can't decoder";
  if (log.date === '') return 'The Date is nil';
  if (log.subject === '') return 'The Subject is nil';
  if (BigInt(durationText) < BigInt(1)) return "The Duration isn't right";
  var level = BigInt(levelText);
  if (level < BigInt(1) || level > BigInt(5)) return 'The ChallengeLavel isn\'t right';
  return '';
}

// Where each column of the header record is, or the error that stops the
// file from being read as a diary: {at, width, error}.
function importColumns(header) {
  if (!header) return { error: 'The file holds no header row.' };
  if (header.error) return { error: 'Line ' + header.line + ': ' + header.error };
  var columns = header.fields.map(function (name) { return name.trim().toLowerCase(); });
  var at = {};
  var missing = [];
  CSV_FIELDS.forEach(function (name) {
    at[name] = columns.indexOf(name);
    if (at[name] < 0) missing.push(name);
    else if (columns.indexOf(name, at[name] + 1) >= 0) missing.push(name + ' (named twice)');
  });
  if (missing.length) {
    return { error: 'The header row must name the columns ' + CSV_FIELDS.join(', ') +
      '; it lacks ' + missing.join(', ') + '.' };
  }
  return { at: at, width: columns.length, error: '' };
}

// One record of the file as a row to send: its number among the rows (as
// a person counts them, the header not included), the line it starts on,
// the JSON body the page would post, its key, and the server's message
// when the server would refuse it.
function importRow(record, number, columns) {
  var row = { number: number, line: record.line, message: '', body: '', key: '', log: null };
  if (record.error) {
    row.message = record.error;
    return row;
  }
  if (record.fields.length !== columns.width) {
    row.message = 'Expected ' + columns.width + ' fields, found ' + record.fields.length + '.';
    return row;
  }
  var get = function (name) { return unguard(record.fields[columns.at[name]]); };
  var durationText = integerText(get('duration'));
  var levelText = integerText(get('challenge_level'));
  var log = {
    date: get('date'), subject: get('subject'), theme: get('theme'),
    duration: durationText, challenge: get('challenge'), challenge_level: levelText
  };
  row.log = log;
  row.message = rowMessage(log, durationText, levelText);
  if (row.message) return row;
  // Numbers written as they are: beyond 2^53 a JavaScript number would
  // change them.
  row.body = '{"date":' + JSON.stringify(log.date) + ',"subject":' + JSON.stringify(log.subject) +
    ',"theme":' + JSON.stringify(log.theme) + ',"duration":' + durationText +
    ',"challenge":' + JSON.stringify(log.challenge) + ',"challenge_level":' + levelText + '}';
  row.key = rowKey(log);
  return row;
}

// A reading of a CSV file that goes on where it stopped, so that a page
// can read a large file in slices: see readImport.
function startImport(text) {
  return { cursor: csvCursor(text), columns: null, rows: [], error: '', done: false };
}

// Reads rows while more() says to go on, or to the end of the file.
// Returns the reading: its rows so far, and `error` when the file cannot
// be read as a diary (then `done` with no rows).
function readImport(reading, more) {
  if (!reading.columns) {
    reading.columns = importColumns(nextRecord(reading.cursor));
    if (reading.columns.error) {
      reading.error = reading.columns.error;
      reading.done = true;
      return reading;
    }
  }
  while (!reading.done && more()) {
    var record = nextRecord(reading.cursor);
    if (record) reading.rows.push(importRow(record, reading.rows.length + 1, reading.columns));
    else reading.done = true;
  }
  return reading;
}

// How much of the file a reading has gone through, from 0 to 1.
function importShare(reading) {
  var length = reading.cursor.text.length;
  return reading.done || !length ? 1 : reading.cursor.i / length;
}

function always() { return true; }

// The rows of a CSV file, read whole: {error, rows} (see importRow).
function importRows(text) {
  var reading = readImport(startImport(text), always);
  return { error: reading.error, rows: reading.rows };
}

// Where a person finds a row: its number, and the file's line as well
// when that differs (after blank lines, or line breaks inside fields).
function rowPlace(row) {
  var number = formatCount(row.number);
  return row.line === row.number + 1 ? number : number + ' (line ' + formatCount(row.line) + ')';
}

// Counts how often each row key occurs in logs[from...] into `counts`
// while more() says to go on; returns the index it stopped at.
function countKeys(counts, logs, from, more) {
  var i = from;
  for (; i < logs.length && more(); i += 1) {
    var key = rowKey(logs[i]);
    counts.set(key, (counts.get(key) || 0) + 1);
  }
  return i;
}

// How many times each row key occurs in a list of stored entries.
function keyCounts(logs) {
  var counts = new Map();
  countKeys(counts, logs || [], 0, always);
  return counts;
}

// Marks the valid rows whose six fields the diary already holds, counting
// copies: two equal rows against one stored entry make one duplicate.
function markDuplicates(rows, counts) {
  var left = new Map(counts);
  rows.forEach(function (row) {
    row.duplicate = false;
    if (row.message) return;
    var n = left.get(row.key) || 0;
    if (n > 0) {
      row.duplicate = true;
      left.set(row.key, n - 1);
    }
  });
  return rows;
}

// ---- sending the rows ----

var RETRY_FIRST_MS = 1000;
var RETRY_MAX_MS = 30000;

function retryDelay(attempt, retryAfter) {
  var seconds = Number(retryAfter);
  if (retryAfter && isFinite(seconds) && seconds >= 0) return Math.min(seconds * 1000, RETRY_MAX_MS);
  return Math.min(RETRY_FIRST_MS * Math.pow(2, attempt), RETRY_MAX_MS);
}

// Sends `rows` one at a time, in order, each after the reply to the one
// before. A 429 waits and sends the row again; a reply that never came
// (a network error, or a gateway's 502, 503 or 504) waits and then asks the
// list whether the row got in before sending it again, so that no row is
// added twice. `counts` holds how often each row key is in the diary now.
// io: post(body) resolves {status, text, retryAfter} or rejects; list()
// resolves the stored entries; wait(ms); now(); cancelled() says whether to
// stop before the next row; progress(state) after each row.
function sendRows(rows, counts, io) {
  var report = { added: 0, refused: [], notSent: 0, unknown: 0, stopped: '' };
  var started = io.now();
  var i = 0;

  function progress() {
    var seconds = (io.now() - started) / 1000;
    var rate = seconds > 0 ? i / seconds : 0;
    io.progress({ done: i, total: rows.length, added: report.added, rate: rate,
      left: rate > 0 ? (rows.length - i) / rate : null });
  }

  function landed(row) {
    row.landed = true;
    counts.set(row.key, (counts.get(row.key) || 0) + 1);
    report.added += 1;
  }

  // Whether the row is in the list more often than before it was sent.
  function checkList(row, attempt) {
    return io.wait(retryDelay(attempt)).then(function () { return io.list(); }).then(function (logs) {
      return (keyCounts(logs).get(row.key) || 0) > (counts.get(row.key) || 0);
    }, function () {
      if (io.cancelled()) return null;
      return checkList(row, attempt + 1);
    });
  }

  function sendOne(row, attempt) {
    return io.post(row.body).then(function (reply) {
      if (reply.status === 201) { landed(row); return 'next'; }
      if (reply.status === 429) {
        if (io.cancelled()) return 'unsent';
        return io.wait(retryDelay(attempt, reply.retryAfter)).then(function () {
          return io.cancelled() ? 'unsent' : sendOne(row, attempt + 1);
        });
      }
      if (reply.status === 502 || reply.status === 503 || reply.status === 504) return lost(row, attempt);
      if (reply.status === 401) {
        report.stopped = 'The server refused the API token.';
        return 'unsent';
      }
      report.refused.push({ number: row.number, line: row.line, message: replyMessage(reply.text) || 'status ' + reply.status });
      return 'next';
    }, function () { return lost(row, attempt); });
  }

  function lost(row, attempt) {
    return checkList(row, attempt).then(function (inList) {
      if (inList === null) return 'unknown';
      if (inList) { landed(row); return 'next'; }
      return io.cancelled() ? 'unsent' : sendOne(row, attempt + 1);
    });
  }

  // The rows from the current one on are not sent.
  function stop() {
    report.notSent += rows.length - i;
    report.stopped = report.stopped || 'Cancelled.';
    return report;
  }

  function loop() {
    if (i >= rows.length) return Promise.resolve(report);
    if (io.cancelled()) return Promise.resolve(stop());
    return sendOne(rows[i], 0).then(function (outcome) {
      if (outcome === 'unknown') { report.unknown += 1; i += 1; }
      if (outcome === 'unsent') {
        stop();
        progress();
        return report;
      }
      if (outcome === 'next') i += 1;
      progress();
      return loop();
    });
  }
  return loop();
}

// ---- on the page ----

function authHeaders(token) {
  return { 'Authorization': 'Bearer ' + token, 'Content-Type': 'application/json' };
}

// The stored entries, or a rejection with what went wrong.
function fetchLogs(token) {
  return fetch('/api/logs', { headers: authHeaders(token), cache: 'no-store' }).then(function (response) {
    if (response.status === 401) throw Object.assign(new Error('The server refused the API token.'), { status: 401 });
    if (response.status !== 200) throw new Error('The list could not be read: the server answered ' + response.status + '.');
    return response.json();
  });
}

function postLog(token, body) {
  return fetch('/api/logs', { method: 'POST', headers: authHeaders(token), body: body }).then(function (response) {
    return response.text().then(function (text) {
      return { status: response.status, text: text, retryAfter: response.headers.get('Retry-After') };
    });
  });
}

var PREVIEW_MARKED = 1000;
var PREVIEW_NEW = 100;

function formatSeconds(seconds) {
  if (seconds < 90) return Math.max(1, Math.round(seconds)) + ' s';
  return Math.round(seconds / 60) + ' min';
}

// Runs step(more) again and again, letting the page draw and answer
// between calls, until it returns true; more() tells the step when its
// slice of time is up. Resolves when done.
var SLICE_MS = 12;
var READ_SHARE = 0.8;  // of the check's progress bar, for reading the file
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

function setupImport() {
  var box = byId('import');
  if (!box) return;
  var fileInput = byId('import-file');
  var tokenField = byId('import-token-field');
  var tokenInput = byId('import-token');
  var message = byId('import-message');
  var preview = byId('import-preview');
  var startButton = byId('import-start');
  var cancelButton = byId('import-cancel');
  var withDuplicates = byId('import-duplicates');
  var progressBox = byId('import-progress-box');
  var bar = byId('import-progress');
  var reportBox = byId('import-report');
  var rememberBox = byId('import-remember');
  var checkBox = byId('import-check-box');
  var checkBar = byId('import-check-progress');
  var current = null;  // {rows, counts} of the checked file
  var checking = 0;    // the number of the latest check
  var saidQuarter = -1;
  var cancelled = false;

  function say(text, kind) {
    message.textContent = text;
    message.className = 'message' + (kind ? ' ' + kind : '');
  }
  function token() {
    var t = loadToken();
    if (!t && tokenInput && tokenInput.value.trim()) {
      t = tokenInput.value.trim();
      saveToken(t, rememberBox.checked);
      tokenInput.value = '';
    }
    if (tokenField) tokenField.hidden = Boolean(t);
    return t;
  }
  function toSend() {
    return current.rows.filter(function (row) {
      return !row.message && (!row.duplicate || withDuplicates.checked);
    });
  }
  function showPreview() {
    var rows = current.rows;
    var bad = rows.filter(function (r) { return r.message; }).length;
    var dup = rows.filter(function (r) { return r.duplicate; }).length;
    setText('import-summary', plural(rows.length, 'row', 'rows') + ' read: ' +
      formatCount(rows.length - bad - dup) + ' new, ' + formatCount(dup) +
      ' already in the diary, ' + formatCount(bad) + ' that the server would refuse.');
    var table = el('table', 'plain');
    table.id = 'import-rows';
    // Every row the server would refuse or that is there already, and the
    // first new ones; a file of thousands is not laid out whole.
    var marked = rows.filter(function (r) { return r.message || r.duplicate; });
    var fresh = rows.filter(function (r) { return !r.message && !r.duplicate; });
    var shown = marked.slice(0, PREVIEW_MARKED).concat(fresh.slice(0, PREVIEW_NEW))
      .sort(function (a, b) { return a.number - b.number; });
    fillTable(table, ['Row', 'Date', 'Subject', 'Theme', 'Minutes', 'Level', 'Note', 'Check'], shown.map(function (r) {
      var log = r.log || {};
      return [rowPlace(r), log.date || '', log.subject || '', log.theme || '',
        log.duration === null ? '' : log.duration || '', log.challenge_level === null ? '' : log.challenge_level || '',
        log.challenge || '', r.message || (r.duplicate ? 'Already in the diary' : 'New')];
    }));
    Array.prototype.forEach.call(table.tBodies[0].rows, function (tr, i) {
      var r = shown[i];
      tr.className = r.message ? 'refused' : r.duplicate ? 'duplicate' : '';
    });
    byId('import-rows-box').replaceChildren(table);
    var unlisted = rows.length - shown.length;
    setText('import-unlisted', unlisted ? plural(unlisted, 'more row is', 'more rows are') +
      ' not listed here; every row was checked.' : '');
    preview.hidden = false;
    updateStart();
  }
  function updateStart() {
    var n = current ? toSend().length : 0;
    startButton.textContent = 'Import ' + plural(n, 'row', 'rows');
    startButton.disabled = n === 0;
  }
  // Reads the file and the diary a slice at a time, showing how far it
  // has come, so that a large file never holds up the page for long; a
  // newer check, or another file, stops an older one.
  function check() {
    preview.hidden = true;
    reportBox.hidden = true;
    checkBox.hidden = true;
    current = null;
    var run = checking += 1;
    var file = fileInput.files && fileInput.files[0];
    if (!file) { say('Choose a CSV file first.', 'error'); return; }
    if (file.size > IMPORT_MAX_BYTES) { say('The file is larger than 5 MiB.', 'error'); return; }
    var t = token();
    if (!t) { say('Enter the API token to read the diary and add entries.', 'error'); return; }
    var stale = function () { return run !== checking; };
    var logs = fetchLogs(t);
    logs.catch(function () { /* reported below, once the file is read */ });
    showChecking(0);
    file.arrayBuffer().then(function (buffer) {
      var text;
      try {
        text = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(buffer);
      } catch (e) {
        throw new Error('The file is not UTF-8 text.');
      }
      var reading = startImport(text);
      return inSlices(function (more) {
        readImport(reading, more);
        if (!stale()) showChecking(importShare(reading) * READ_SHARE);
        return reading.done || stale();
      }).then(function () {
        if (reading.error) throw new Error(reading.error);
        return logs;
      }).then(function (list) {
        list = list || [];
        var counts = new Map(), at = 0;
        return inSlices(function (more) {
          at = countKeys(counts, list, at, more);
          if (!stale()) showChecking(READ_SHARE + (1 - READ_SHARE) * (list.length ? at / list.length : 1));
          return at >= list.length || stale();
        }).then(function () {
          if (stale()) return;
          current = { rows: markDuplicates(reading.rows, counts), counts: counts };
          checkBox.hidden = true;
          say('');
          showPreview();
        });
      });
    }).catch(function (error) {
      if (stale()) return;
      checkBox.hidden = true;
      if (/token/.test(error.message)) { forgetToken(); token(); }
      say(error.message || 'The server could not be reached.', 'error');
    });
  }
  // The bar follows every slice; the words, read out politely, only each
  // quarter of the way.
  function showChecking(share) {
    checkBox.hidden = false;
    checkBar.value = share;
    var quarter = Math.floor(share * 4) * 25;
    if (share === 0 || quarter !== saidQuarter) {
      saidQuarter = quarter;
      say('Checking the file\u2026 ' + quarter + '%');
    }
  }
  function showReport(skipped, refusedBefore, report) {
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
    if (report.added && !state.table) {
      var reload = el('button', '', 'Show the new entries');
      reload.type = 'button';
      reload.addEventListener('click', function () { location.reload(); });
      parts.push(reload);
    }
    reportBox.replaceChildren.apply(reportBox, parts);
    reportBox.hidden = false;
  }
  function sendChecked() {
    var t = token();
    if (!current || !t) return;
    var rows = toSend();
    var skipped = current.rows.filter(function (r) { return r.duplicate && !withDuplicates.checked; }).length;
    var refusedBefore = current.rows.filter(function (r) { return r.message; })
      .map(function (r) { return { number: r.number, line: r.line, message: r.message }; });
    cancelled = false;
    startButton.disabled = true;
    fileInput.disabled = true;
    cancelButton.hidden = false;
    cancelButton.disabled = false;
    progressBox.hidden = false;
    bar.max = Math.max(1, rows.length);
    bar.value = 0;
    setText('import-status', 'Sending ' + plural(rows.length, 'row', 'rows') + '\u2026');
    sendRows(rows, new Map(current.counts), {
      post: function (body) { return postLog(t, body); },
      list: function () { return fetchLogs(t); },
      wait: function (ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); },
      now: function () { return Date.now(); },
      cancelled: function () { return cancelled; },
      progress: function (p) {
        bar.value = p.done;
        setText('import-status', formatCount(p.done) + ' of ' + formatCount(p.total) +
          ' rows, ' + p.rate.toFixed(1) + ' rows a second' +
          (p.left !== null && p.done < p.total ? ', about ' + formatSeconds(p.left) + ' left' : '') + '.');
      }
    }).then(function (report) {
      cancelButton.hidden = true;
      fileInput.disabled = false;
      current = null;
      preview.hidden = true;
      showReport(skipped, refusedBefore, report);
      showImported(rows.filter(function (row) { return row.landed; }));
    });
  }
  on('import-check', 'click', check);
  fileInput.addEventListener('change', function () { preview.hidden = true; });
  withDuplicates.addEventListener('change', updateStart);
  startButton.addEventListener('click', sendChecked);
  cancelButton.addEventListener('click', function () {
    cancelled = true;
    cancelButton.disabled = true;
    setText('import-status', 'Stopping after the current row\u2026');
  });
  token();
}

// Rows the server took join the page's list, as a reload would show them.
function showImported(rows) {
  if (!rows.length || !state.table) return;
  rows.forEach(function (row) {
    var log = row.log;
    state.entries.push(makeEntry(state.entries.length, log.date, log.subject, log.theme,
      log.duration, log.challenge, log.challenge_level));
  });
  fillSubjectLists();
  showFilterControls();
  renderAll();
}
