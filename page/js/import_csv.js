// Reading a CSV file of entries: its records, its columns and its rows,
// checked by the service's rules, in pieces and slices.

import { formatCount, plural } from './dates.js';
import { CSV_FIELDS, mayStartFormula } from './table.js';

export var IMPORT_MAX_BYTES = 5 * 1024 * 1024;

// A place in CSV text from which records are read one at a time. The text
// may come in pieces (see addCsvText); `last` says the end of the text is
// the end of the file. A leading byte-order mark is skipped. The separator
// between fields is found from the first record (see findSeparator).
function csvCursor(text, last) {
  var cursor = { text: '', i: 0, line: 1, quoted: false, last: false, started: false,
    separator: '', unquotedEnd: null };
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
  if (!cursor.separator && !findSeparator(cursor)) return null;
  while (cursor.i < cursor.text.length) {
    var record = readRecord(cursor);
    if (!record) return null;
    if (record.error || record.fields.length > 1 || record.fields[0] !== '' || cursor.quoted) return record;
  }
  return null;
}

// The separators a file may use, by the name a person knows them by.
var SEPARATOR_NAMES = { ',': 'comma', ';': 'semicolon', '\t': 'tab' };

// Settles the cursor's separator: the one of comma, semicolon and tab that
// the first record holds most often outside quoted fields (a comma when it
// holds none, or on a tie). Returns false while that record may go on in
// the next piece of text.
function findSeparator(cursor) {
  var text = cursor.text, counts = { ',': 0, ';': 0, '\t': 0 };
  var quoted = false, seen = false, ended = false;
  for (var i = cursor.i; i < text.length && !ended; i += 1) {
    var c = text[i];
    if (c === '"') {
      quoted = !quoted;  // a doubled quote turns it twice
      seen = true;
    } else if (quoted) {
      continue;
    } else if (c === '\r' || c === '\n') {
      ended = seen;  // blank lines before the record are passed over
    } else {
      seen = true;
      if (c in counts) counts[c] += 1;
    }
  }
  if (!ended && !cursor.last) return false;
  var best = ',';
  [';', '\t'].forEach(function (c) { if (counts[c] > counts[best]) best = c; });
  cursor.separator = best;
  cursor.unquotedEnd = new RegExp('[' + best + '\\r\\n"]', 'g');
  return true;
}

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
  var separator = cursor.separator, unquotedEnd = cursor.unquotedEnd;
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
    if (c === separator) {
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
      record.error = closed ? 'Only a ' + SEPARATOR_NAMES[separator] + ' or the end of the line may follow a closing quote.' :
        'A quote may only appear inside a field that starts with one.';
    }
    unquotedEnd.lastIndex = i + 1;
    var stop = unquotedEnd.exec(text);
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
// be decoded. Returns the number's text, '' when it is no whole number, or
// null when it is one too large for the server.
function integerText(text) {
  var t = text.trim();
  if (t === '') return '0';
  if (!/^[+-]?\d+$/.test(t)) return '';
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

// ---- the header ----

// The names a column may have in the header row, letter case and the
// spaces around it aside; the first is the diary's own.
var COLUMN_NAMES = {
  date: ['date'], subject: ['subject'], theme: ['theme', 'Topic'], duration: ['duration', 'Minutes'],
  challenge: ['challenge', 'Note', 'Notes'], challenge_level: ['challenge_level', 'Level', 'Challenge level']
};
var OPTIONAL_COLUMNS = ['theme', 'challenge'];
// What a column holds, as the form says it.
var COLUMN_WORDS = {
  date: 'the date', subject: 'the subject', theme: 'the theme', duration: 'the minutes',
  challenge: 'the note', challenge_level: 'the level'
};

// "a", "a or b", "a, b or c".
function orList(words, last) {
  return words.length < 2 ? words.join('') : words.slice(0, -1).join(', ') + ' ' + last + ' ' + words[words.length - 1];
}

function columnFor(name) {
  var wanted = name.trim().toLowerCase();
  return CSV_FIELDS.filter(function (field) {
    return COLUMN_NAMES[field].some(function (alias) { return alias.toLowerCase() === wanted; });
  })[0] || '';
}

// Where each column of the header record is, and what the file is:
// {at, names, width, own, missing, unread, error}. `at` holds each
// column's place (-1 when an optional one is missing), `names` the names
// the file gives them, `own` whether this is the page's own download,
// `missing` the optional columns it lacks and `unread` the names of the
// columns it holds besides; `error` says what stops the file from being
// read as a diary.
function importColumns(header, separator) {
  if (!header) return { error: 'The file holds no header row.' };
  if (header.error) return { error: 'Line ' + header.line + ': ' + header.error };
  var columns = { at: {}, names: {}, width: header.fields.length, missing: [], unread: [], error: '',
    own: separator === ',' && header.fields.join(',') === CSV_FIELDS.join(',') };
  var twice = [];
  header.fields.forEach(function (name, i) {
    var field = columnFor(name);
    if (!field) { if (name.trim()) columns.unread.push(name.trim()); return; }
    if (field in columns.at) twice.push(COLUMN_WORDS[field] + ' (' + columns.names[field] + ' and ' + name.trim() + ')');
    else { columns.at[field] = i; columns.names[field] = name.trim(); }
  });
  var lacking = CSV_FIELDS.filter(function (field) {
    return !(field in columns.at) && OPTIONAL_COLUMNS.indexOf(field) < 0;
  });
  if (twice.length) {
    columns.error = 'The header row names more than one column for ' + twice.join(' and ') + '.';
  } else if (lacking.length) {
    columns.error = 'The header row lacks a column for ' + orList(lacking.map(function (field) {
      return COLUMN_WORDS[field] + ' (named ' + orList(COLUMN_NAMES[field], 'or') + ')';
    }), 'and') + '.' + (header.fields.length === 1 ?
      ' It holds one name only: the names must be separated by commas, semicolons or tabs.' : '');
  }
  CSV_FIELDS.forEach(function (field) {
    if (!(field in columns.at)) { columns.at[field] = -1; if (!lacking.length) columns.missing.push(field); }
  });
  return columns;
}

// ---- dates ----

// How a date is written: 'iso' (YYYY-MM-DD), 'ymd' (year first, other
// ways), 'dm' (day and month in an order to be found, then the year, with
// slashes, dots or dashes) or 'other' (kept as written); with its parts.
var ISO_DATE = /^\d{4}-\d{2}-\d{2}$/;
var YEAR_FIRST = /^(\d{4})([-/.])(\d{1,2})\2(\d{1,2})$/;
var YEAR_LAST = /^(\d{1,2})([-/.])(\d{1,2})\2(\d{4})$/;
export function dateForm(text) {
  if (ISO_DATE.test(text)) return { kind: 'iso' };
  var t = text.trim(), m = YEAR_FIRST.exec(t);
  if (m) return { kind: 'ymd', year: +m[1], first: +m[3], second: +m[4] };
  m = YEAR_LAST.exec(t);
  if (m) return { kind: 'dm', year: +m[4], first: +m[1], second: +m[3] };
  return { kind: 'other' };
}

function isDay(year, month, day) {
  return month >= 1 && month <= 12 && day >= 1 && day <= new Date(Date.UTC(year, month, 0)).getUTCDate();
}

function pad(n, width) { return String(n).padStart(width, '0'); }

// The day a date written in `form` stands for read in `order` ('day' or
// 'month' first, for the 'dm' form), as YYYY-MM-DD; '' when it is none.
function readDate(form, order) {
  var month = form.kind === 'ymd' || order === 'month' ? form.first : form.second;
  var day = month === form.first ? form.second : form.first;
  return isDay(form.year, month, day) ? pad(form.year, 4) + '-' + pad(month, 2) + '-' + pad(day, 2) : '';
}

// What the file's day-and-month dates show of their order: how many there
// are, and the first row whose first part (dayFirst) or second part
// (monthFirst) is over 12, with that date.
function noteDateForm(dates, row) {
  var form = row.dateForm;
  if (form.kind !== 'dm') return;
  dates.dm += 1;
  if (!dates.example || (!dates.example.bothWays && form.first <= 12 && form.second <= 12)) {
    dates.example = { form: form, written: row.written.date, bothWays: form.first <= 12 && form.second <= 12 };
  }
  if (!dates.dayFirst && form.first > 12 && form.second <= 12) dates.dayFirst = { number: row.number, date: row.written.date };
  if (!dates.monthFirst && form.second > 12 && form.first <= 12) dates.monthFirst = { number: row.number, date: row.written.date };
}

// The order the file's dates show, or '' when the person must choose:
// 'written' for the page's own download, which keeps every date as it is.
function shownOrder(dates, own) {
  if (own) return 'written';
  if (!dates.dm) return 'day';
  if (dates.dayFirst && !dates.monthFirst) return 'day';
  if (dates.monthFirst && !dates.dayFirst) return 'month';
  return '';
}

// A date of the file with the day and the month in an order to be found,
// and the day it is read day first and month first ('' when none): what
// the person is asked about, or null when nothing is to be asked.
export function dateExample(reading) {
  var example = reading.dates.example;
  if (!example || reading.columns.own) return null;
  return { written: example.written, day: readDate(example.form, 'day'), month: readDate(example.form, 'month') };
}

function rowAt(seen) { return 'row ' + formatCount(seen.number) + ', ' + seen.date; }

// What the preview says of the file as a whole: its separator, the columns
// it lacks or holds besides, and how its dates are read.
export function importNotes(reading) {
  var notes = [], columns = reading.columns, dates = reading.dates;
  if (reading.separator !== ',') notes.push('Fields are separated by ' + SEPARATOR_NAMES[reading.separator] + 's.');
  columns.missing.forEach(function (field) {
    notes.push('The file has no column for ' + COLUMN_WORDS[field] + ': it is left empty in every row.');
  });
  if (columns.unread.length) {
    notes.push((columns.unread.length === 1 ? 'The column ' : 'The columns ') +
      orList(columns.unread.map(quoted), 'and') + (columns.unread.length === 1 ? ' is' : ' are') + ' not read.');
  }
  if (dates.dayFirst && dates.monthFirst) {
    notes.push('Some dates put the day first (' + rowAt(dates.dayFirst) + '), some the month (' +
      rowAt(dates.monthFirst) + '): a date that is no day as read is kept as written.');
  } else if (dates.dayFirst || dates.monthFirst) {
    notes.push('The file puts the ' + (dates.dayFirst ? 'day' : 'month') + ' first (' +
      rowAt(dates.dayFirst || dates.monthFirst) + ').');
  }
  var changed = 0, kept = 0;
  reading.rows.forEach(function (row) {
    if (/^written /.test(row.dateNote)) changed += 1;
    else if (row.dateNote) kept += 1;
  });
  if (changed) notes.push(plural(changed, 'date is', 'dates are') + ' stored as YYYY-MM-DD; the rows below show how each was written.');
  if (kept) {
    notes.push(plural(kept, 'date is', 'dates are') + ' kept as written, not as YYYY-MM-DD: the review list ' +
      'can schedule only dates in that form.');
  }
  return notes;
}

// ---- rows ----

// A value as a message shows it: quoted, and cut short when long.
function quoted(text) {
  var chars = Array.from(text);
  return '\u201c' + (chars.length > 40 ? chars.slice(0, 39).join('') + '\u2026' : text) + '\u201d';
}

// What is wrong with a row, in the form's plain words, each problem naming
// the column as the file names it and the value it holds; the server's
// rules (an empty text is one of length zero), all of them at once.
function rowProblems(row, columns, durationText, levelText) {
  var problems = [];
  var named = function (field) { return 'The column ' + columns.names[field]; };
  var holds = function (field) {
    var value = row.written[field];
    return named(field) + (value.trim() === '' ? ' is empty' : ' holds ' + quoted(value));
  };
  if (row.written.date === '') problems.push(named('date') + ' is empty: every entry needs the day studied.');
  if (row.written.subject === '') problems.push(named('subject') + ' is empty: every entry needs a subject.');
  if (durationText === null) problems.push(holds('duration') + ', too large a number of minutes.');
  else if (durationText === '' || BigInt(durationText) < BigInt(1)) {
    problems.push(holds('duration') + ': the minutes must be a whole number, 1 or more.');
  }
  if (levelText === null || levelText === '' || BigInt(levelText) < BigInt(1) || BigInt(levelText) > BigInt(5)) {
    problems.push(holds('challenge_level') + ': the level must be a whole number from 1 to 5.');
  }
  return problems.join(' ');
}

// One record of the file as a row: its number among the rows (as a person
// counts them, the header not included), the line it starts on, its texts
// as written (the formula guard undone) and how its date is written. See
// settleRow for the rest.
function importRow(record, number, columns) {
  var row = { number: number, line: record.line, message: '', body: '', key: '', log: null,
    written: null, dateForm: null, dateNote: '', pending: false };
  if (record.error) {
    row.message = record.error;
    return row;
  }
  if (record.fields.length !== columns.width) {
    row.message = 'This row has ' + plural(record.fields.length, 'field', 'fields') + '; the header row has ' +
      formatCount(columns.width) + '.';
    return row;
  }
  row.written = {};
  CSV_FIELDS.forEach(function (field) {
    var at = columns.at[field];
    row.written[field] = at < 0 ? '' : unguard(record.fields[at]);
  });
  row.dateForm = dateForm(row.written.date);
  return row;
}

// Makes the row what the page would post with the dates read in `order`
// ('day', 'month', 'written', or '' while the person has not chosen): the
// log, the JSON body, its key and what is wrong with it, and the note on
// its date when that is not kept as a YYYY-MM-DD day. A row whose date
// waits for the choice is `pending`.
function settleRow(row, columns, order) {
  if (!row.written) return;
  var w = row.written, form = row.dateForm;
  var date = w.date;
  row.pending = form.kind === 'dm' && order === '';
  row.dateNote = '';
  if (order !== 'written' && (form.kind === 'ymd' || (form.kind === 'dm' && order))) {
    date = readDate(form, order) || w.date;
    row.dateNote = date !== w.date ? 'written ' + w.date : 'kept as written: no such day';
  } else if (form.kind !== 'iso' && !row.pending) {
    row.dateNote = 'kept as written';
  }
  var durationText = integerText(w.duration);
  var levelText = integerText(w.challenge_level);
  var log = {
    date: date, subject: w.subject, theme: w.theme, duration: durationText,
    challenge: w.challenge, challenge_level: levelText
  };
  row.log = log;
  row.message = rowProblems(row, columns, durationText, levelText);
  row.body = row.key = '';
  if (row.message || row.pending) return;
  // Numbers written as they are: beyond 2^53 a JavaScript number would
  // change them.
  row.body = '{"date":' + JSON.stringify(log.date) + ',"subject":' + JSON.stringify(log.subject) +
    ',"theme":' + JSON.stringify(log.theme) + ',"duration":' + durationText +
    ',"challenge":' + JSON.stringify(log.challenge) + ',"challenge_level":' + levelText + '}';
  row.key = rowKey(log);
}

// A reading of a CSV file that goes on where it stopped, so that a page
// can read a large file in pieces and slices: see addImportText and
// readImport.
export function startImport() {
  return { cursor: csvCursor('', false), columns: null, rows: [], error: '', done: false, waiting: false,
    read: false, settled: 0, order: '', dates: { dm: 0, dayFirst: null, monthFirst: null } };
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
// so far, then settles them (see settleRow) with the dates read as the
// file shows them. Returns the reading: its rows so far, `waiting` when it
// has read all the text it was given and needs the next piece, `done` once
// the whole file is read and settled, `error` when the file cannot be read
// as a diary (then `done` with no rows), `separator`, `columns` (see
// importColumns), `dates` (what its dates show) and `order`, the reading of
// its dates ('' while the person must choose one: see chooseDateOrder).
export function readImport(reading, more) {
  var cursor = reading.cursor;
  reading.waiting = false;
  if (!reading.columns) {
    var header = nextRecord(cursor);
    reading.waiting = !header && !cursor.last;
    if (reading.waiting) return reading;
    reading.separator = cursor.separator;
    reading.columns = importColumns(header, cursor.separator);
    if (reading.columns.error) {
      reading.error = reading.columns.error;
      reading.done = true;
      return reading;
    }
  }
  var rows = reading.rows;
  while (!reading.done && more()) {
    if (reading.read) {
      if (reading.settled < rows.length) settleRow(rows[reading.settled++], reading.columns, reading.order);
      else reading.done = true;
      continue;
    }
    var record = nextRecord(cursor);
    if (record) {
      var row = importRow(record, rows.length + 1, reading.columns);
      if (row.written) noteDateForm(reading.dates, row);
      rows.push(row);
    } else if (cursor.last) {
      reading.read = true;
      reading.order = shownOrder(reading.dates, reading.columns.own);
    } else {
      reading.waiting = true;
      break;
    }
  }
  return reading;
}

// Reads the file's dates in `order` ('day' or 'month' first, or 'written'
// to keep them as they are): the rows are settled again by readImport.
export function chooseDateOrder(reading, order) {
  reading.order = order;
  reading.settled = 0;
  reading.done = false;
}

// How much of the text given so far a reading has gone through, from 0 to 1.
export function importShare(reading) {
  var length = reading.cursor.text.length;
  return reading.done || !length ? 1 : reading.cursor.i / length;
}

export function always() { return true; }

// A CSV file read whole (see readImport).
export function readWhole(text) {
  var reading = startImport();
  addImportText(reading, text, true);
  return readImport(reading, always);
}

// The rows of a CSV file, read whole: {error, rows} (see importRow).
export function importRows(text) {
  var reading = readWhole(text);
  return { error: reading.error, rows: reading.rows };
}

// Where a person finds a row: its number, and the file's line as well
// when that differs (after blank lines, or line breaks inside fields).
export function rowPlace(row) {
  var number = formatCount(row.number);
  return row.line === row.number + 1 ? number : number + ' (line ' + formatCount(row.line) + ')';
}
