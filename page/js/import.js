// Reading a CSV file and sending its rows, then the import on the page.

// ---- reading a CSV file ----

var IMPORT_MAX_BYTES = 5 * 1024 * 1024;
var FORMULA_GUARD = /^'+[=+\-@\t\r]/;

// A place in CSV text from which records are read one at a time. The text
// may come in pieces (see addCsvText); `last` says the end of the text is
// the end of the file. A leading byte-order mark is skipped.
function csvCursor(text, last) {
  var cursor = { text: '', i: 0, line: 1, quoted: false, last: false, started: false };
  addCsvText(cursor, text, last);
  return cursor;
}

// Appends the next piece of the file to what the cursor has not read yet.
function addCsvText(cursor, text, last) {
  if (!cursor.started && text) {
    cursor.started = true;
    if (text.charCodeAt(0) === 0xfeff) text = text.slice(1);
  }
  cursor.text = cursor.text.slice(cursor.i) + text;
  cursor.i = 0;
  cursor.last = last;
}

// The next record at the cursor (RFC 4180: quoted fields may hold commas,
// quotes written twice and line breaks; records end with CRLF, LF or CR),
// with the line it starts on, or null at the end of the text: the end of the
// file, or of the text so far when the record may go on in the next piece
// (the cursor then stays at its start). Blank lines are passed over. A
// record that breaks the quoting rules carries an `error` instead of
// trustworthy fields.
function nextRecord(cursor) {
  while (cursor.i < cursor.text.length) {
    var record = readRecord(cursor);
    if (!record) return null;
    if (record.error || record.fields.length > 1 || record.fields[0] !== '' || cursor.quoted) return record;
  }
  return null;
}

var CSV_UNQUOTED_END = /[,\r\n"]/g;

// How many lines text[from...to) passes into: CRLF, LF and a lone CR
// each end one.
function lineBreaks(text, from, to) {
  var count = 0;
  for (var i = from; i < to; i += 1) {
    var c = text.charCodeAt(i);
    if (c === 10 || (c === 13 && text.charCodeAt(i + 1) !== 10)) count += 1;
  }
  return count;
}

// Reads one record, or returns null, leaving the cursor as it was, when the
// text ends before the record does and more text may follow. Runs of plain
// characters are taken whole, so that a large file is read quickly.
function readRecord(cursor) {
  var text = cursor.text, n = text.length, i = cursor.i, line = cursor.line;
  var record = { line: line, fields: [], error: '' };
  var field = '';
  var quoted = false;  // the field began with a quote
  var closed = false;  // its closing quote has been seen
  var atStart = true;
  for (;;) {
    if (i >= n) {
      if (!cursor.last) return null;
      if (quoted && !closed) record.error = 'A quoted field is not closed before the end of the file.';
      break;
    }
    if (quoted && !closed) {
      var quote = text.indexOf('"', i);
      var end = quote < 0 ? n : quote;
      line += lineBreaks(text, i, end);
      field += text.slice(i, end);
      i = end;
      if (quote < 0) continue;
      // A quote last in the text is read again with the next piece, since
      // the text then ends before the record does.
      if (text[quote + 1] === '"') { field += '"'; i += 2; continue; }
      closed = true;
      i += 1;
      continue;
    }
    var c = text[i];
    if (c === ',') {
      record.fields.push(field);
      field = ''; quoted = false; closed = false; atStart = true;
      i += 1;
      continue;
    }
    if (c === '\r' || c === '\n') {
      if (c === '\r' && i + 1 >= n && !cursor.last) return null;  // CRLF may be split
      i += c === '\r' && text[i + 1] === '\n' ? 2 : 1;
      line += 1;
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
    CSV_UNQUOTED_END.lastIndex = i + 1;
    var stop = CSV_UNQUOTED_END.exec(text);
    var to = stop ? stop.index : n;
    atStart = false;
    field += text.slice(i, to);
    i = to;
  }
  record.fields.push(field);
  cursor.quoted = quoted;  // a line of "" is a record, not a blank line
  cursor.i = i;
  cursor.line = line;
  return record;
}

// Every record of a CSV text (see nextRecord).
function parseCsv(text) {
  var cursor = csvCursor(text, true);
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
// can read a large file in pieces and slices: see addImportText and
// readImport.
function startImport() {
  return { cursor: csvCursor('', false), columns: null, rows: [], error: '', done: false, waiting: false };
}

// Gives the reading the next piece of the file's text; `last` for the end.
function addImportText(reading, text, last) {
  addCsvText(reading.cursor, text, last);
}

// A decoder for a file's bytes given in pieces: it keeps a character split
// between two pieces until its other part comes, refuses what is not
// UTF-8, and leaves a byte-order mark to the CSV reader.
function utf8Decoder() {
  return new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });
}

// Gives the reading the next piece of the file's bytes, decoded by a
// utf8Decoder. Throws when the file is not UTF-8 text.
function addImportBytes(reading, decoder, bytes, last) {
  var text;
  try {
    text = decoder.decode(bytes, { stream: !last });
  } catch (e) {
    throw new Error('The file is not UTF-8 text.');
  }
  addImportText(reading, text, last);
}

// Reads rows while more() says to go on, up to the end of the text given
// so far. Returns the reading: its rows so far, `waiting` when it has read
// all the text it was given and needs the next piece, `done` once the
// whole file is read, and `error` when the file cannot be read as a diary
// (then `done` with no rows).
function readImport(reading, more) {
  var cursor = reading.cursor;
  reading.waiting = false;
  if (!reading.columns) {
    var header = nextRecord(cursor);
    reading.waiting = !header && !cursor.last;
    if (reading.waiting) return reading;
    reading.columns = importColumns(header);
    if (reading.columns.error) {
      reading.error = reading.columns.error;
      reading.done = true;
      return reading;
    }
  }
  while (!reading.done && more()) {
    var record = nextRecord(cursor);
    if (record) reading.rows.push(importRow(record, reading.rows.length + 1, reading.columns));
    else if (cursor.last) reading.done = true;
    else reading.waiting = true;
    if (reading.waiting) break;
  }
  return reading;
}

// How much of the text given so far a reading has gone through, from 0 to 1.
function importShare(reading) {
  var length = reading.cursor.text.length;
  return reading.done || !length ? 1 : reading.cursor.i / length;
}

function always() { return true; }

// The rows of a CSV file, read whole: {error, rows} (see importRow).
function importRows(text) {
  var reading = startImport();
  addImportText(reading, text, true);
  readImport(reading, always);
  return { error: reading.error, rows: reading.rows };
}

// Where a person finds a row: its number, and the file's line as well
// when that differs (after blank lines, or line breaks inside fields).
function rowPlace(row) {
  var number = formatCount(row.number);
  return row.line === row.number + 1 ? number : number + ' (line ' + formatCount(row.line) + ')';
}

// How many times each row key occurs in a list of stored entries.
function keyCounts(logs) {
  var counts = new Map();
  (logs || []).forEach(function (log) { addCount(counts, rowKey(log)); });
  return counts;
}

function addCount(counts, key) {
  counts.set(key, (counts.get(key) || 0) + 1);
}

var LISTING_UNREADABLE = 'The list could not be read: the server sent no list of entries.';

// A reading of the diary's listing (the JSON text the list of entries
// comes as) that counts the row keys of its entries a slice at a time:
// each entry is parsed on its own, so a long diary never holds up the page
// in one piece. See readListing. Throws when the text is no list.
function startListing(text) {
  var i = skipJsonSpace(text, 0);
  if (text.slice(i, i + 4) === 'null' && skipJsonSpace(text, i + 4) === text.length) {
    return { text: text, i: text.length, counts: new Map(), done: true };
  }
  if (text[i] !== '[') throw new Error(LISTING_UNREADABLE);
  return { text: text, i: i + 1, counts: new Map(), done: false };
}

// Counts entries while more() says to go on, or to the end of the list.
// Returns the listing: `counts` so far, and `done` at the end. Throws when
// the text is no list of entries.
function readListing(listing, more) {
  var text = listing.text;
  while (!listing.done && more()) {
    var i = skipJsonSpace(text, listing.i);
    if (text[i] === ']') {
      if (skipJsonSpace(text, i + 1) !== text.length) throw new Error(LISTING_UNREADABLE);
      listing.done = true;
      break;
    }
    var end = jsonValueEnd(text, i);
    addCount(listing.counts, rowKey(listedEntry(text.slice(i, end))));
    listing.i = text[end] === ',' ? end + 1 : end;
  }
  return listing;
}

// How far a listing has been read, from 0 to 1.
function listingShare(listing) {
  return listing.done ? 1 : listing.i / listing.text.length;
}

function listedEntry(json) {
  var log;
  try {
    log = JSON.parse(json);
  } catch (e) {
    throw new Error(LISTING_UNREADABLE);
  }
  if (!log || typeof log !== 'object' || Array.isArray(log)) throw new Error(LISTING_UNREADABLE);
  return log;
}

function skipJsonSpace(text, i) {
  while (i < text.length && ' \t\r\n'.indexOf(text[i]) >= 0) i += 1;
  return i;
}

// Where the JSON value starting at text[i] ends: at the comma or closing
// bracket after it at its own depth. Strings are passed over whole.
function jsonValueEnd(text, i) {
  var depth = 0;
  for (var n = text.length; i < n; i += 1) {
    var c = text[i];
    if (c === '"') i = jsonStringEnd(text, i);
    else if (c === '{' || c === '[') depth += 1;
    else if (c === '}' || c === ']') {
      if (depth === 0) return i;
      depth -= 1;
    } else if (c === ',' && depth === 0) return i;
  }
  throw new Error(LISTING_UNREADABLE);
}

// The closing quote of the JSON string that opens at text[i].
function jsonStringEnd(text, i) {
  for (var quote = text.indexOf('"', i + 1); quote >= 0; quote = text.indexOf('"', quote + 1)) {
    var slashes = 0;
    while (text[quote - 1 - slashes] === '\\') slashes += 1;
    if (slashes % 2 === 0) return quote;
  }
  throw new Error(LISTING_UNREADABLE);
}

// Marks the valid rows whose six fields the diary already holds, counting
// copies: two equal rows against one stored entry make one duplicate.
function markDuplicates(rows, counts) {
  markSome(startMarking(rows, counts), always);
  return rows;
}

// A marking of duplicates (see markDuplicates) that goes on where it
// stopped, so that a page can mark a large file in slices.
function startMarking(rows, counts) {
  return { rows: rows, left: new Map(counts), next: 0 };
}

// Marks rows while more() says to go on; returns whether every row is marked.
function markSome(marking, more) {
  var rows = marking.rows, left = marking.left;
  for (; marking.next < rows.length && more(); marking.next += 1) {
    var row = rows[marking.next];
    var n = row.message ? 0 : left.get(row.key) || 0;
    row.duplicate = n > 0;
    if (n > 0) left.set(row.key, n - 1);
  }
  return marking.next >= rows.length;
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
// stop before the next row; progress(state) after each row. Resolves the
// report: {added, refused, notSent, unknown, stopped}.
function sendRows(rows, counts, io) {
  var sending = {
    rows: rows, counts: counts, io: io, next: 0, started: io.now(),
    report: { added: 0, refused: [], notSent: 0, unknown: 0, stopped: '' }
  };
  return sendFrom(sending);
}

// Sends the next row and the rest after it, and resolves the report.
function sendFrom(sending) {
  if (sending.next >= sending.rows.length) return Promise.resolve(sending.report);
  if (sending.io.cancelled()) return Promise.resolve(stopSending(sending));
  return sendRow(sending, sending.rows[sending.next], 0).then(function (outcome) {
    if (outcome === 'unknown') sending.report.unknown += 1;
    if (outcome === 'unsent') stopSending(sending);
    else sending.next += 1;
    sendingProgress(sending);
    return outcome === 'unsent' ? sending.report : sendFrom(sending);
  });
}

// Posts one row; resolves 'next' once it is added or refused, 'unsent' when
// sending stops before it, 'unknown' when whether it got in cannot be told.
function sendRow(sending, row, attempt) {
  var io = sending.io;
  return io.post(row.body).then(function (reply) {
    if (reply.status === 201) { rowLanded(sending, row); return 'next'; }
    if (reply.status === 429) {
      if (io.cancelled()) return 'unsent';
      return io.wait(retryDelay(attempt, reply.retryAfter)).then(function () {
        return io.cancelled() ? 'unsent' : sendRow(sending, row, attempt + 1);
      });
    }
    if (reply.status === 502 || reply.status === 503 || reply.status === 504) return replyLost(sending, row, attempt);
    if (reply.status === 401) {
      sending.report.stopped = 'The server refused the API token.';
      return 'unsent';
    }
    sending.report.refused.push({ number: row.number, line: row.line,
      message: replyMessage(reply.text) || 'status ' + reply.status });
    return 'next';
  }, function () { return replyLost(sending, row, attempt); });
}

// The reply to a row never came: the list tells whether it got in, and it
// is sent again only when it did not.
function replyLost(sending, row, attempt) {
  return listHasRow(sending, row, attempt).then(function (inList) {
    if (inList === null) return 'unknown';
    if (inList) { rowLanded(sending, row); return 'next'; }
    return sending.io.cancelled() ? 'unsent' : sendRow(sending, row, attempt + 1);
  });
}

// Whether the row is in the list more often than before it was sent; null
// when the list could not be read before Cancel.
function listHasRow(sending, row, attempt) {
  var io = sending.io;
  return io.wait(retryDelay(attempt)).then(function () { return io.list(); }).then(function (logs) {
    return (keyCounts(logs).get(row.key) || 0) > (sending.counts.get(row.key) || 0);
  }, function () {
    if (io.cancelled()) return null;
    return listHasRow(sending, row, attempt + 1);
  });
}

function rowLanded(sending, row) {
  row.landed = true;
  addCount(sending.counts, row.key);
  sending.report.added += 1;
}

// The rows from the current one on are not sent.
function stopSending(sending) {
  sending.report.notSent += sending.rows.length - sending.next;
  sending.report.stopped = sending.report.stopped || 'Cancelled.';
  return sending.report;
}

function sendingProgress(sending) {
  var done = sending.next, total = sending.rows.length;
  var seconds = (sending.io.now() - sending.started) / 1000;
  var rate = seconds > 0 ? done / seconds : 0;
  sending.io.progress({ done: done, total: total, added: sending.report.added, rate: rate,
    left: rate > 0 ? (total - done) / rate : null });
}

// ---- on the page ----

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
function fetchLogs(token) {
  return fetchListing(token).then(function (text) { return JSON.parse(text); });
}

function postLog(token, body) {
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
    fileInput: 'import-file', tokenField: 'import-token-field', tokenInput: 'import-token',
    message: 'import-message', preview: 'import-preview', startButton: 'import-start',
    cancelButton: 'import-cancel', withDuplicates: 'import-duplicates', progressBox: 'import-progress-box',
    bar: 'import-progress', reportBox: 'import-report', rememberBox: 'import-remember',
    checkBox: 'import-check-box', checkBar: 'import-check-progress'
  };
  var parts = { current: null, checking: 0, saidQuarter: -1, cancelled: false };
  Object.keys(ids).forEach(function (name) { parts[name] = byId(ids[name]); });
  return parts;
}

function setupImport() {
  if (!byId('import')) return;
  var imp = importParts();
  on('import-check', 'click', function () { checkFile(imp); });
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
  setText('import-summary', plural(rows.length, 'row', 'rows') + ' read: ' +
    formatCount(rows.length - bad - dup) + ' new, ' + formatCount(dup) +
    ' already in the diary, ' + formatCount(bad) + ' that the server would refuse.');
  var marked = rows.filter(function (r) { return r.message || r.duplicate; });
  var fresh = rows.filter(function (r) { return !r.message && !r.duplicate; });
  var shown = marked.slice(0, PREVIEW_MARKED).concat(fresh.slice(0, PREVIEW_NEW))
    .sort(function (a, b) { return a.number - b.number; });
  byId('import-rows-box').replaceChildren(previewTable(shown));
  var unlisted = rows.length - shown.length;
  setText('import-unlisted', unlisted ? plural(unlisted, 'more row is', 'more rows are') +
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
  }));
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
  setText('import-status', 'Sending ' + plural(total, 'row', 'rows') + '\u2026');
}

function showSent(imp, p) {
  imp.bar.value = p.done;
  setText('import-status', formatCount(p.done) + ' of ' + formatCount(p.total) +
    ' rows, ' + p.rate.toFixed(1) + ' rows a second' +
    (p.left !== null && p.done < p.total ? ', about ' + formatSeconds(p.left) + ' left' : '') + '.');
}

function cancelImport(imp) {
  imp.cancelled = true;
  imp.cancelButton.disabled = true;
  setText('import-status', 'Stopping after the current row\u2026');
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
  if (report.added && !state.table) {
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
