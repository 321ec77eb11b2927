// Reading a CSV file of entries: its records, its columns and its rows,
// checked by the service's rules, in pieces and slices.

import { formatCount } from './dates.js';
import { CSV_FIELDS, mayStartFormula } from './table.js';

export var IMPORT_MAX_BYTES = 5 * 1024 * 1024;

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
export function parseCsv(text) {
  var cursor = csvCursor(text, true);
  var records = [];
  for (var r = nextRecord(cursor); r; r = nextRecord(cursor)) records.push(r);
  return records;
}

// The export's guard against spreadsheet formulas, undone: one leading
// quote mark goes when the text is one the guard would have marked.
export function unguard(text) {
  return text[0] === "'" && mayStartFormula(text) ? text.slice(1) : text;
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
export function rowKey(log) {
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
export function startImport() {
  return { cursor: csvCursor('', false), columns: null, rows: [], error: '', done: false, waiting: false };
}

// Gives the reading the next piece of the file's text; `last` for the end.
export function addImportText(reading, text, last) {
  addCsvText(reading.cursor, text, last);
}

// A decoder for a file's bytes given in pieces: it keeps a character split
// between two pieces until its other part comes, refuses what is not
// UTF-8, and leaves a byte-order mark to the CSV reader.
export function utf8Decoder() {
  return new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });
}

// Gives the reading the next piece of the file's bytes, decoded by a
// utf8Decoder. Throws when the file is not UTF-8 text.
export function addImportBytes(reading, decoder, bytes, last) {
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
export function readImport(reading, more) {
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
export function importShare(reading) {
  var length = reading.cursor.text.length;
  return reading.done || !length ? 1 : reading.cursor.i / length;
}

export function always() { return true; }

// The rows of a CSV file, read whole: {error, rows} (see importRow).
export function importRows(text) {
  var reading = startImport();
  addImportText(reading, text, true);
  readImport(reading, always);
  return { error: reading.error, rows: reading.rows };
}

// Where a person finds a row: its number, and the file's line as well
// when that differs (after blank lines, or line breaks inside fields).
export function rowPlace(row) {
  var number = formatCount(row.number);
  return row.line === row.number + 1 ? number : number + ' (line ' + formatCount(row.line) + ')';
}
