// Reading a CSV file and sending its rows: the logic of page/js/import_*.js, run with `node --test`.

import test from 'node:test';
import assert from 'node:assert/strict';
import { entriesOf } from './page_values.js';
import * as table from '../../page/js/table.js';
import * as importCsv from '../../page/js/import_csv.js';
import * as importListing from '../../page/js/import_listing.js';
import * as importDuplicates from '../../page/js/import_duplicates.js';
import * as importSend from '../../page/js/import_send.js';
import * as importPage from '../../page/js/import.js';
const L = { ...table, ...importCsv, ...importListing, ...importDuplicates, ...importSend,
  newRequestKey: importPage.newRequestKey, keyHeader: importPage.keyHeader };

const entries = (rows) => entriesOf(rows);

const HEADER = 'date,subject,theme,duration,challenge,challenge_level';

test('CSV records: quoting, line ends, a byte-order mark and blank lines', () => {
  const records = (text) => Array.from(L.parseCsv(text), (r) => r.error ? [r.line, 'error', r.error] : [r.line, ...r.fields]);
  const cases = [
    ['plain LF', 'a,b\nc,d\n', [[1, 'a', 'b'], [2, 'c', 'd']]],
    ['CRLF, no line end at the end', 'a,b\r\nc,d', [[1, 'a', 'b'], [2, 'c', 'd']]],
    ['a lone CR ends a line too', 'a\rb\r', [[1, 'a'], [2, 'b']]],
    ['a byte-order mark is skipped', '\ufeffa,b\n', [[1, 'a', 'b']]],
    ['blank lines are left out, and still counted', '\n\r\na\n\n\nb\n\n', [[3, 'a'], [6, 'b']]],
    ['empty fields', ',,\n', [[1, '', '', '']]],
    ['a quoted empty field is not a blank line', '""\n', [[1, '']]],
    ['quotes, commas and line breaks inside quotes', '"a ""b"", c","x\r\ny\nz",3\nnext\n',
      [[1, 'a "b", c', 'x\r\ny\nz', '3'], [4, 'next']]],
    ['spaces are kept', ' a , b \n', [[1, ' a ', ' b ']]],
    ['non-ASCII letters', 'Ærø,日本語\n', [[1, 'Ærø', '日本語']]],
    ['a quote inside an unquoted field', 'a,b"c\nok\n',
      [[1, 'error', 'A quote may only appear inside a field that starts with one.'], [2, 'ok']]],
    ['text after a closing quote', '"a"b,c\nok\n',
      [[1, 'error', 'Only a comma or the end of the line may follow a closing quote.'], [2, 'ok']]],
    ['a quote left open runs to the end', 'ok\n"a,b\nc\n',
      [[1, 'ok'], [2, 'error', 'A quoted field is not closed before the end of the file.']]],
  ];
  for (const [what, text, expected] of cases) assert.deepEqual(records(text), expected, what);
});

test('import rows: columns in any order, the formula guard undone, plain messages with row and line numbers', () => {
  const text = 'Challenge_Level, DATE ,subject,theme,duration,challenge\r\n' +
    '3,2025-03-01,Math,Limits,45,"epsilon, delta"\r\n' +
    '\r\n' +
    "5,2025-03-02,'=SUM(A1),'+1,0030,'-x\r\n" +
    '3,,Math,t,45,\r\n' +
    '3,2025-03-03,,t,45,\r\n' +
    '3,2025-03-03,Math,t,0,\r\n' +
    '3,2025-03-03,Math,t,,\r\n' +
    '6,2025-03-03,Math,t,45,\r\n' +
    '3,2025-03-03,Math,t,4.5,\r\n' +
    '3,,,t,abc,\r\n' +
    '0x1,2025-03-03,Math,t,45,\r\n' +
    '3,2025-03-03,Math,t,99999999999999999999,\r\n' +
    '3,2025-03-03,Math,t,9223372036854775807,\r\n' +
    '3,2025-03-03,Math\r\n' +
    '3,2025-03-03,Math,t,45,,extra\r\n' +
    '3,2025-03-03,Math,"open,45,\r\n';
  const parsed = L.importRows(text);
  assert.equal(parsed.error, '');
  // Rows are counted as a person counts them (the header and blank lines
  // are not rows); the file's line is kept beside the number.
  // Each problem names the column as the file names it, and its value;
  // every problem of a row is said, not only the first the server meets.
  const minutes = 'the minutes must be a whole number, 1 or more.';
  const level = 'the level must be a whole number from 1 to 5.';
  assert.deepEqual(Array.from(parsed.rows, (r) => [r.number, r.line, r.message]), [
    [1, 2, ''],
    [2, 4, ''],
    [3, 5, 'The column DATE is empty: every entry needs the day studied.'],
    [4, 6, 'The column subject is empty: every entry needs a subject.'],
    [5, 7, 'The column duration holds \u201c0\u201d: ' + minutes],
    [6, 8, 'The column duration is empty: ' + minutes],  // empty minutes are 0, as in the form
    [7, 9, 'The column Challenge_Level holds \u201c6\u201d: ' + level],
    [8, 10, 'The column duration holds \u201c4.5\u201d: ' + minutes],
    [9, 11, 'The column DATE is empty: every entry needs the day studied. The column subject is empty: every entry ' +
      'needs a subject. The column duration holds \u201cabc\u201d: ' + minutes],
    [10, 12, 'The column Challenge_Level holds \u201c0x1\u201d: ' + level],
    [11, 13, 'The column duration holds \u201c99999999999999999999\u201d, too large a number of minutes.'],
    [12, 14, ''],
    [13, 15, 'This row has 3 fields; the header row has 6.'],
    [14, 16, 'This row has 7 fields; the header row has 6.'],
    [15, 17, 'A quoted field is not closed before the end of the file.'],
  ]);
  // A long value is cut short in the message.
  assert.equal(L.importRows(HEADER + '\n2025-03-01,Math,t,' + 'x'.repeat(60) + ',,3\n').rows[0].message,
    'The column duration holds \u201c' + 'x'.repeat(39) + '\u2026\u201d: ' + minutes);
  const body = (line) => JSON.parse(parsed.rows.find((r) => r.line === line).body);
  assert.deepEqual(body(2), { date: '2025-03-01', subject: 'Math', theme: 'Limits', duration: 45,
    challenge: 'epsilon, delta', challenge_level: 3 });
  assert.deepEqual(body(4), { date: '2025-03-02', subject: '=SUM(A1)', theme: '+1', duration: 30,
    challenge: '-x', challenge_level: 5 });
  // Written as the digits, never through a JavaScript number.
  assert.match(parsed.rows.find((r) => r.line === 14).body, /"duration":9223372036854775807,/);

  const bad = [
    ['', 'The file holds no header row.'],
    ['\n\n', 'The file holds no header row.'],
    ['date,subject,theme,duration,challenge\n',
      'The header row lacks a column for the level (named challenge_level, Level or Challenge level).'],
    ['date,theme,challenge\n', 'The header row lacks a column for the subject (named subject), the minutes ' +
      '(named duration or Minutes) and the level (named challenge_level, Level or Challenge level).'],
    ['date,subject,theme,duration,challenge,challenge_level,Date\n',
      'The header row names more than one column for the date (date and Date).'],
    ['date,subject,Minutes,duration,Note,notes,level\n', 'The header row names more than one column for ' +
      'the minutes (Minutes and duration) and the note (Note and notes).'],
    ['"date,subject\n', 'Line 1: A quoted field is not closed'],
    // One name only: the separator is none the page knows.
    ['date|subject|duration|challenge_level\n', 'It holds one name only: the names must be separated by commas, ' +
      'semicolons or tabs.'],
  ];
  for (const [file, message] of bad) assert.ok(L.importRows(file).error.includes(message), file + ': ' + L.importRows(file).error);
});

test('the separator is the one the header row uses outside quoted fields', () => {
  const cases = [
    ['commas', 'a,b;c,d\n1,2;3,4\n', ',', [['a', 'b;c', 'd'], ['1', '2;3', '4']]],
    ['semicolons, with commas inside the fields', 'a;b;c\n"x;y";1,5;z\n', ';', [['a', 'b', 'c'], ['x;y', '1,5', 'z']]],
    ['tabs', 'a\tb\n1\t2\n', '\t', [['a', 'b'], ['1', '2']]],
    ['separators inside quoted names do not count', '"a;b;c;d",x,y\n1,2,3\n', ',', [['a;b;c;d', 'x', 'y'], ['1', '2', '3']]],
    ['a quoted line break in the header', '"a\nb";c;d\n1;2;3\n', ';', [['a\nb', 'c', 'd'], ['1', '2', '3']]],
    ['blank lines and a byte-order mark before the header', '\ufeff\r\n\r\na;b\n1;2\n', ';', [['a', 'b'], ['1', '2']]],
    ['one name only reads as commas', 'date\nx,y\n', ',', [['date'], ['x', 'y']]],
    ['a tie goes to the comma', 'a,b;c\n', ',', [['a', 'b;c']]],
  ];
  for (const [what, text, separator, fields] of cases) {
    assert.deepEqual(Array.from(L.parseCsv(text), (r) => r.fields), fields, what);
    assert.equal(L.readWhole(text).separator, separator, what);
  }
  // Quoting rules speak of the separator in use.
  assert.equal(L.parseCsv('a;b\n"x"y;z\n')[1].error, 'Only a semicolon or the end of the line may follow a closing quote.');
});

test('header names: letter case, spaces around them and the aliases; optional columns left out', () => {
  const logs = (text) => Array.from(L.importRows(text).rows, (r) => r.message || JSON.parse(r.body));
  const one = { date: '2027-01-05', subject: 'Math', theme: 'Limits', duration: 45, challenge: 'hard', challenge_level: 3 };
  const cases = [
    ['the page\'s own table', 'Date,Subject,Theme,Minutes,Challenge,Level\n2027-01-05,Math,Limits,45,hard,3\n', one],
    ['other aliases, any case, spaces around', ' TOPIC ,date, Notes ,Duration,subject,Challenge level\nLimits,2027-01-05,hard,45,Math,3\n', one],
    ['Note', 'date,subject,topic,minutes,note,level\n2027-01-05,Math,Limits,45,hard,3\n', one],
    ['no challenge column', 'Date,Subject,Theme,Minutes,Level\n2027-01-05,Math,Limits,45,3\n', { ...one, challenge: '' }],
    ['neither optional column', 'date,subject,duration,challenge_level\n2027-01-05,Math,45,3\n', { ...one, theme: '', challenge: '' }],
    ['columns besides are left alone', 'date,subject,Minutes,Level,Where\n2027-01-05,Math,45,3,home\n', { ...one, theme: '', challenge: '' }],
  ];
  for (const [what, text, log] of cases) assert.deepEqual(logs(text), [log], what);
  // The preview says what the file lacks or holds besides.
  assert.deepEqual(L.importNotes(L.readWhole('date;subject;duration;challenge_level;Where;Who\n2027-01-05;Math;45;3;a;b\n')), [
    'Fields are separated by semicolons.',
    'The file has no column for the theme: it is left empty in every row.',
    'The file has no column for the note: it is left empty in every row.',
    'The columns \u201cWhere\u201d and \u201cWho\u201d are not read.',
  ]);
  assert.deepEqual(L.importNotes(L.readWhole(HEADER + '\n2027-01-05,Math,a,45,,3\n')), []);
});

test('dates: read day or month first as the file shows, asked when it does not, stored as YYYY-MM-DD', () => {
  const rowsOf = (reading) => Array.from(reading.rows, (r) => [r.log.date, r.dateNote, r.pending, r.body ? 'body' : '']);
  const file = (header, dates) => header + '\n' + dates.map((d, i) => `${d},Math,t${i},30,,3`).join('\n') + '\n';
  const cases = [
    ['a day over 12 in the first part: day first', ['04/01/2027', '13/01/2027', '5.2.2027'], 'day',
      [['2027-01-04', 'written 04/01/2027'], ['2027-01-13', 'written 13/01/2027'], ['2027-02-05', 'written 5.2.2027']]],
    ['a day over 12 in the second part: month first', ['04/01/2027', '01/13/2027', '12-31-2026'], 'month',
      [['2027-04-01', 'written 04/01/2027'], ['2027-01-13', 'written 01/13/2027'], ['2026-12-31', 'written 12-31-2026']]],
    ['year first and unpadded is read without asking', ['2027-1-7', '2027/01/08', '2027.12.9', '2027-01-10'], 'day',
      [['2027-01-07', 'written 2027-1-7'], ['2027-01-08', 'written 2027/01/08'], ['2027-12-09', 'written 2027.12.9'],
       ['2027-01-10', '']]],
    ['no such day, or not a date at all: kept as written, and marked', ['31/02/2027', '13/01/2027', 'last Tuesday', '2027-2-30', ' 2027-01-05'], 'day',
      [['31/02/2027', 'kept as written: no such day'], ['2027-01-13', 'written 13/01/2027'], ['last Tuesday', 'kept as written'],
       ['2027-2-30', 'kept as written: no such day'], ['2027-01-05', 'written  2027-01-05']]],
    ['a YYYY-MM-DD text is kept as it is, a day or not', ['2025-02-30', '2027-13-01', '2027-01-05'], 'day',
      [['2025-02-30', ''], ['2027-13-01', ''], ['2027-01-05', '']]],
  ];
  const sheet = 'Date,Subject,Theme,Minutes,Challenge,Level';  // a header of someone's own
  for (const [what, dates, order, expected] of cases) {
    const reading = L.readWhole(file(sheet, dates));
    assert.equal(reading.order, order, what);
    assert.deepEqual(rowsOf(reading), expected.map(([d, note]) => [d, note, false, 'body']), what);
    assert.equal(JSON.parse(reading.rows[0].body).date, expected[0][0], what + ': what is sent');
  }

  // Every date could be either: nothing is sent until the person chooses.
  const either = file(sheet, ['04/01/2027', '05/01/2027', '2027-01-09']);
  const reading = L.readWhole(either);
  assert.equal(reading.order, '');
  assert.deepEqual(rowsOf(reading), [['04/01/2027', '', true, ''], ['05/01/2027', '', true, ''], ['2027-01-09', '', false, 'body']]);
  assert.deepEqual(L.dateExample(reading), { written: '04/01/2027', day: '2027-01-04', month: '2027-04-01' });
  const chosen = [
    ['day', [['2027-01-04', 'written 04/01/2027'], ['2027-01-05', 'written 05/01/2027']]],
    ['month', [['2027-04-01', 'written 04/01/2027'], ['2027-05-01', 'written 05/01/2027']]],
    ['written', [['04/01/2027', 'kept as written'], ['05/01/2027', 'kept as written']]],
  ];
  for (const [order, expected] of chosen) {
    L.chooseDateOrder(reading, order);
    assert.equal(reading.done, false, order);
    L.readImport(reading, () => true);
    assert.equal(reading.done, true, order);
    assert.deepEqual(rowsOf(reading).slice(0, 2), expected.map(([d, note]) => [d, note, false, 'body']), order);
    // Keys follow the date as stored, so duplicates are judged on it.
    assert.equal(JSON.parse(reading.rows[0].key)[0], expected[0][0], order);
  }
  assert.deepEqual(L.importNotes(reading), ['2 dates are kept as written, not as YYYY-MM-DD: the review list can ' +
    'schedule only dates in that form.']);

  // Dates that disagree: asked too, with both rows named.
  const mixed = L.readWhole(file(sheet, ['13/01/2027', '01/14/2027']));
  assert.equal(mixed.order, '');
  L.chooseDateOrder(mixed, 'day');
  L.readImport(mixed, () => true);
  assert.deepEqual(rowsOf(mixed), [['2027-01-13', 'written 13/01/2027', false, 'body'],
    ['01/14/2027', 'kept as written: no such day', false, 'body']]);
  assert.deepEqual(L.importNotes(mixed), [
    'Some dates put the day first (row 1, 13/01/2027), some the month (row 2, 01/14/2027): a date that is no day as read is kept as written.',
    '1 date is stored as YYYY-MM-DD; the rows below show how each was written.',
    '1 date is kept as written, not as YYYY-MM-DD: the review list can schedule only dates in that form.',
  ]);
  assert.deepEqual(L.importNotes(L.readWhole('\ufeffdate;subject;duration;level\r\n13/01/2027;Math;30;3\r\n')), [
    'Fields are separated by semicolons.',
    'The file has no column for the theme: it is left empty in every row.',
    'The file has no column for the note: it is left empty in every row.',
    'The file puts the day first (row 1, 13/01/2027).',
    '1 date is stored as YYYY-MM-DD; the rows below show how each was written.',
  ]);

  // The page's own download, known by its header, keeps every date as written.
  const own = L.readWhole(file(HEADER, ['04/01/2027', '2027-1-7', 'last Tuesday']));
  assert.equal(own.order, 'written');
  assert.equal(L.dateExample(own), null);
  assert.deepEqual(rowsOf(own).map((r) => r[0]), ['04/01/2027', '2027-1-7', 'last Tuesday']);
  // The same names in another case or order are a file of someone's own.
  assert.equal(L.readWhole(file('Date,subject,theme,duration,challenge,challenge_level', ['2027-1-7'])).rows[0].log.date, '2027-01-07');
});

test('a row is found by its number, and by the file\'s line once the two part', () => {
  const cases = [
    [{ number: 1, line: 2 }, '1'],
    [{ number: 3, line: 5 }, '3 (line 5)'],  // after a blank line, or a line break inside a field
    [{ number: 12345, line: 12346 }, '12,345'],
    [{ number: 12345, line: 20001 }, '12,345 (line 20,001)'],
  ];
  for (const [row, text] of cases) assert.equal(L.rowPlace(row), text, JSON.stringify(row));
});

test('a file read in pieces and slices gives what it gives read whole, and says how far it has come', () => {
  const files = [
    HEADER + '\n2025-03-01,Math,a,30,,3\n\n2025-03-02,Art,"two\nlines",20,"x, y",4\r\n,Math,b,30,,3\n' +
      '2025-03-03,Math,"open,45,3\n',
    '\ufeff' + HEADER + '\r\n2025-03-01,Math,a,30,,3',
    '\ufeff\r\nDate;Subject;"Theme; Topic";Minutes;Level\r\n04/01/2027;Math;"a;b";30;3\r\n13/01/2027;Art;c;20;4\r\n',
    HEADER + '\n',
    'date,subject\n2025-03-01,Math\n',  // no diary: an error, no rows
    '',
  ];
  const whole = (text) => { const r = L.importRows(text); return { error: r.error, rows: r.rows }; };
  for (const text of files) {
    for (const [perSlice, pieceLength] of [[1, 1000], [2, 1000], [5, 1000], [1, 7], [3, 1]]) {
      const reading = L.startImport();
      const shares = [];
      let slices = 0, at = 0;
      L.addImportText(reading, text.slice(0, pieceLength), pieceLength >= text.length);
      while (!reading.done) {
        let left = perSlice;
        L.readImport(reading, () => left-- > 0);
        if (reading.waiting) {
          at += pieceLength;
          L.addImportText(reading, text.slice(at, at + pieceLength), at + pieceLength >= text.length);
        } else {
          shares.push(L.importShare(reading));
        }
        slices += 1;
        assert.ok(slices < 1000, 'a reading that never ends');
      }
      const what = JSON.stringify(text) + ' by ' + perSlice + ' in pieces of ' + pieceLength;
      assert.deepEqual({ error: reading.error, rows: reading.rows }, whole(text), what);
      if (pieceLength > text.length) {
        assert.deepEqual(shares, shares.slice().sort((a, b) => a - b), what + ': the share only grows');
      }
      assert.equal(shares[shares.length - 1], 1, what);
      if (!whole(text).error && whole(text).rows.length > perSlice) assert.ok(slices > 1, what + ': sliced');
    }
  }
});

test('a file\'s bytes split anywhere read as the whole file: inside a field, a quoted line break, a character, a CRLF', () => {
  const text = '\ufeff' + HEADER + '\r\n' +
    '2025-03-01,Ærø,"two\r\nlines, ""quoted""",30,"日本語 🎹",3\r\n' +
    '\r\n' +
    '2025-03-02,Art,"a\rb",20,x,4\r' +
    '2025-03-03,Math,plain,45,"",5\n' +
    '2025-03-04,Math,"bad"x,45,,5\r\n' +
    '2025-03-05,Math,"open,45,3\r\n';
  const bytes = new TextEncoder().encode(text);
  const parsed = L.importRows(text);
  const expected = { error: parsed.error, rows: parsed.rows };
  assert.equal(expected.rows.length, 5);
  const readInPieces = (cuts) => {
    const reading = L.startImport();
    const decoder = L.utf8Decoder();
    const bounds = [0, ...cuts, bytes.length];
    for (let k = 1; k < bounds.length; k += 1) {
      L.addImportBytes(reading, decoder, bytes.subarray(bounds[k - 1], bounds[k]), k === bounds.length - 1);
      L.readImport(reading, () => true);
      assert.equal(reading.done, k === bounds.length - 1, 'cut at ' + cuts);
    }
    return { error: reading.error, rows: reading.rows };
  };
  for (let cut = 0; cut <= bytes.length; cut += 1) {
    assert.deepEqual(readInPieces([cut]), expected, 'cut at byte ' + cut);
  }
  assert.deepEqual(readInPieces(Array.from({ length: bytes.length - 1 }, (_, i) => i + 1)), expected, 'byte by byte');
  // Bytes that are not UTF-8 are refused, also when the file ends inside a character.
  for (const bad of [[0x61, 0xff, 0x0a], [0x61, 0xe6, 0x97]]) {
    assert.throws(() => L.addImportBytes(L.startImport(), L.utf8Decoder(), new Uint8Array(bad), true),
      /not UTF-8 text/);
  }
});

test('the diary\'s listing is counted entry by entry in slices as it is counted whole', () => {
  const logs = [
    { date: '2025-03-01', subject: 'Math', theme: 'a', duration: 30, challenge_level: 3 },
    { date: '2025-03-01', subject: 'Math', theme: 'a', duration: 30, challenge: '', challenge_level: 3 },
    { date: '2025-03-02', subject: 'Art', theme: 'b, "c" ] } {', duration: 20, challenge: 'x\\', challenge_level: 4 },
    { date: '2025-03-03', subject: 'Ærø 🎹', theme: '\\"', duration: 5, challenge: 'line\nbreak', challenge_level: 1 },
  ];
  const pairs = (map) => Array.from(map, ([key, n]) => [key, n]);
  const wanted = pairs(L.keyCounts(logs));
  assert.deepEqual([...L.keyCounts(logs).values()], [2, 1, 1]);  // a missing note is an empty one
  const texts = [JSON.stringify(logs), JSON.stringify(logs, null, 1), ' [\n' + logs.map((l) => JSON.stringify(l)).join(' ,\n') + '\n] \n'];
  for (const text of texts) {
    for (const perSlice of [1, 3, 100]) {
      const listing = L.startListing(text);
      const shares = [];
      let slices = 0;
      while (!listing.done) {
        let left = perSlice;
        L.readListing(listing, () => left-- > 0);
        shares.push(L.listingShare(listing));
        slices += 1;
        assert.ok(slices < 100, 'a listing that never ends');
      }
      const what = JSON.stringify(text) + ' by ' + perSlice;
      assert.deepEqual(pairs(listing.counts), wanted, what);
      assert.deepEqual(shares, shares.slice().sort((a, b) => a - b), what + ': the share only grows');
      assert.equal(shares[shares.length - 1], 1, what);
      if (perSlice === 1) assert.ok(slices >= logs.length, what + ': sliced');
    }
  }
  for (const empty of ['[]', ' [ ] ', 'null', 'null\n']) {
    const listing = L.readListing(L.startListing(empty), () => true);
    assert.equal(listing.done, true, empty);
    assert.equal(listing.counts.size, 0, empty);
  }
  for (const bad of ['', '{}', '[{"date":"x"}', '[{"date":"x}]', '[1]', '[{}] x', 'null x', '[{"a":1}}]', '<html>']) {
    assert.throws(() => L.readListing(L.startListing(bad), () => true), /could not be read/, JSON.stringify(bad));
  }
});

test('the formula guard and its undoing ask the same question of each text', () => {
  // [text, guarded]: what the download writes (before CSV quoting), and
  // what the import must give back from it.
  const cases = [
    [' =1+1', "' =1+1"],
    ['\u00a0=1', "'\u00a0=1"],
    ['\n@x', "'\n@x"],
    ['\r\n=x', "'\r\n=x"],
    ['\t-2', "'\t-2"],
    ['\tTab', "'\tTab"],
    ['\u2003\u3000+1', "'\u2003\u3000+1"],
    ['\x00\x1b\x9f@x', "'\x00\x1b\x9f@x"],
    ['-3 pages', "'-3 pages"],
    ["' =1", "'' =1"],
    ["'\u00a0@x", "''\u00a0@x"],
    ['  plain', '  plain'],
    ["' plain", "' plain"],
    ["'", "'"],
    ['', ''],
    ['a =1', 'a =1'],
  ];
  for (const [text, guarded] of cases) {
    assert.equal(L.csvField(text).replace(/^"([^]*)"$/, '$1'), guarded, 'guarded: ' + JSON.stringify(text));
    assert.equal(L.unguard(guarded), text, 'unguarded: ' + JSON.stringify(guarded));
  }
});

test('what the page exports, it imports back unchanged', () => {
  const texts = ['=1+2', '+49 30', '-dash', '@home', '\tTab', '\rCR', "'=already quoted", "''+two",
    'say "hi", then go', 'line one\nline two', 'Ærø 日本語 ü', "it's", '', ' padded ',
    ' =1+1', '\u00a0=1', '\n@x', '\t-2', '-3 pages', "' =already quoted", '\u3000+x', '\x07=bell'];
  const list = entries(texts.map((t, i) => ({ date: t || 'x', subject: 'S' + t, theme: t, duration: i + 1,
    challenge: t, level: 1 + (i % 5) })));
  const parsed = L.importRows('\ufeff' + L.toCsv(list));
  assert.equal(parsed.error, '');
  assert.deepEqual(Array.from(parsed.rows, (r) => JSON.parse(r.body)), list.map((e) => ({
    date: e.date, subject: e.subject, theme: e.theme, duration: e.duration, challenge: e.challenge,
    challenge_level: e.level })));
  // A text that starts with quote marks but no formula keeps them.
  assert.equal(L.unguard("'plain"), "'plain");
  assert.equal(L.unguard("'=x"), '=x');
  assert.equal(L.unguard("'''=x"), "''=x");
});

test('rows already in the diary are duplicates, copy for copy', () => {
  const stored = [
    { date: '2025-03-01', subject: 'Math', theme: 'Limits', duration: 45, challenge_level: 3 },
    { date: '2025-03-01', subject: 'Math', theme: 'Limits', duration: 45, challenge_level: 3 },
    { date: '2025-03-02', subject: 'Art', theme: '', duration: 10, challenge: 'hands', challenge_level: 4 },
  ];
  const parsed = L.importRows(HEADER + '\n' +
    '2025-03-01,Math,Limits,45,,3\n' +  // 1st copy
    '2025-03-02,Art,,10,hands,4\n' +
    '2025-03-01,Math,Limits,45,,3\n' +  // 2nd copy
    '2025-03-01,Math,Limits,45,,3\n' +  // a 3rd: new
    '2025-03-02,Art,,10,,4\n' +  // the note differs: new
    '2025-03-01,Math,Limits,46,,3\n' +  // minutes differ: new
    ',Math,Limits,45,,3\n');  // refused, never a duplicate
  const rows = L.markDuplicates(parsed.rows, L.keyCounts(stored));
  assert.deepEqual(Array.from(rows, (r) => r.duplicate), [true, true, true, false, false, false, false]);
  assert.deepEqual(Array.from(L.markDuplicates(parsed.rows, L.keyCounts(null)), (r) => r.duplicate),
    [false, false, false, false, false, false, false]);
  // Marked a row or two a slice, as the page marks a large file: the same,
  // and the counts given are left as they were.
  const counts = L.keyCounts(stored);
  const before = Array.from(counts);
  for (const perSlice of [1, 2]) {
    const marking = L.startMarking(parsed.rows, counts);
    let slices = 1;
    for (let left = perSlice; !L.markSome(marking, () => left-- > 0); left = perSlice) slices += 1;
    assert.deepEqual(Array.from(parsed.rows, (r) => r.duplicate), [true, true, true, false, false, false, false]);
    assert.equal(slices, Math.ceil(parsed.rows.length / perSlice));
  }
  assert.deepEqual(Array.from(counts), before);
});

// ---- sending the rows ----

// A diary behind a scripted network: each POST takes the next scripted
// outcome ('ok' by default): 'ok' 201, a status number, 'lost' (added, but
// the reply never comes), 'dropped' (never arrives). Lists can fail too.
function fakeServer(script = {}, { listFails = 0, cancelAfter = Infinity } = {}) {
  const diary = [];
  const posts = [];
  const keys = [];
  const waits = [];
  let clock = 0;
  let keysMade = 0;
  let listFailures = listFails;
  return {
    diary, posts, keys, waits,
    io: {
      newKey() { keysMade += 1; return 'key-' + keysMade; },
      post(body, key) {
        posts.push(JSON.parse(body).theme);
        keys.push([JSON.parse(body).theme, key]);
        const outcome = (script[JSON.parse(body).theme] || []).shift() || 'ok';
        clock += 100;
        if (outcome === 'ok' || outcome === 'lost') diary.push(JSON.parse(body));
        if (outcome === 'ok') return Promise.resolve({ status: 201, text: '{"Status":"OK"}' });
        if (outcome === 'lost' || outcome === 'dropped') return Promise.reject(new TypeError('Failed to fetch'));
        if (outcome === 400) return Promise.resolve({ status: 400, text: 'The Date is nil' });
        return Promise.resolve({ status: outcome, text: '', retryAfter: outcome === 429 ? '2' : null });
      },
      list() {
        if (listFailures > 0) { listFailures -= 1; return Promise.reject(new TypeError('Failed to fetch')); }
        return Promise.resolve(diary.slice());
      },
      wait(ms) { waits.push(ms); clock += ms; return Promise.resolve(); },
      now() { return clock; },
      cancelled() { return diary.length >= cancelAfter; },
      progress() {},
    },
  };
}

function rowsFor(themes) {
  return L.importRows(HEADER + '\n' + themes.map((t) => `2025-03-01,Math,${t},30,,3`).join('\n')).rows;
}

test('rows go one at a time, in order; a 429 or a lost reply never adds a row twice', async () => {
  const cases = [
    ['all accepted', {}, {}, ['a', 'b', 'c'], ['a', 'b', 'c'], [], { added: 3, notSent: 0 }],
    ['a 429 waits (as the server asks) and sends the row again', { b: [429, 429] }, {},
      ['a', 'b', 'b', 'b', 'c'], ['a', 'b', 'c'], [2000, 2000], { added: 3, notSent: 0 }],
    ['a reply lost after the row got in: the list says so, it is not sent again', { b: ['lost'] }, {},
      ['a', 'b', 'c'], ['a', 'b', 'c'], [1000], { added: 3, notSent: 0 }],
    ['a request that never arrived is sent again after the list is checked', { b: ['dropped', 'dropped'] }, {},
      ['a', 'b', 'b', 'b', 'c'], ['a', 'b', 'c'], [1000, 2000], { added: 3, notSent: 0 }],
    ['the list itself failing is retried with a longer wait', { b: ['lost'] }, { listFails: 2 },
      ['a', 'b', 'c'], ['a', 'b', 'c'], [1000, 2000, 4000], { added: 3, notSent: 0 }],
    ['a gateway error is handled as a lost reply', { b: [502] }, {},
      ['a', 'b', 'b', 'c'], ['a', 'b', 'c'], [1000], { added: 3, notSent: 0 }],
    ['a refusal is reported in plain words and the next row goes on', { b: [400] }, {},
      ['a', 'b', 'c'], ['a', 'c'], [], { added: 2, notSent: 0,
        refused: [{ number: 2, line: 3, message: 'The server found the date empty.' }] }],
    ['a refused token stops the import', { b: [401] }, {},
      ['a', 'b'], ['a'], [], { added: 1, notSent: 2, stopped: 'The server refused the API token.' }],
    ['Cancel stops after the current row', {}, { cancelAfter: 2 },
      ['a', 'b'], ['a', 'b'], [], { added: 2, notSent: 1, stopped: 'Cancelled.' }],
  ];
  for (const [what, script, options, posted, stored, waits, expected] of cases) {
    const server = fakeServer(script, options);
    const progress = [];
    server.io.progress = (p) => progress.push(p.done);
    const report = await L.sendRows(rowsFor(['a', 'b', 'c']), new Map(), server.io);
    assert.deepEqual(server.posts, posted, what + ': posts');
    assert.deepEqual(server.diary.map((e) => e.theme), stored, what + ': diary');
    assert.deepEqual(server.waits, waits, what + ': waits');
    assert.deepEqual({ added: report.added, notSent: report.notSent, refused: Array.from(report.refused, (r) => ({ ...r })),
      stopped: report.stopped }, { refused: [], stopped: '', ...expected }, what);
    assert.deepEqual(progress, progress.slice().sort((x, y) => x - y), what + ': progress only grows');
  }
});

test('the server\'s refusals are said in plain words, its other texts kept, an empty one by status', () => {
  const cases = [
    [{ status: 400, text: '{"error":"The newlog can\'t decoder"}' }, 'The server could not read the row as an entry.'],
    [{ status: 400, text: 'The Subject is nil' }, 'The server found the subject empty.'],
    [{ status: 400, text: "The Duration isn't right" }, 'The server refused the minutes: they must be a whole number, 1 or more.'],
    [{ status: 400, text: "The ChallengeLavel isn't right\n" }, 'The server refused the level: it must be a whole number from 1 to 5.'],
    [{ status: 413, text: 'Too large' }, 'The server refused the row: Too large'],
    [{ status: 500, text: '' }, 'The server answered 500.'],
  ];
  for (const [reply, words] of cases) assert.equal(L.refusal(reply), words, JSON.stringify(reply));
});

test('Cancel while a lost reply cannot be checked leaves that row unknown, not sent twice', async () => {
  const server = fakeServer({ b: ['dropped'] }, { listFails: 99 });
  let cancel = false;
  const list = server.io.list;
  server.io.list = () => { cancel = true; return list(); };
  server.io.cancelled = () => cancel;
  const report = await L.sendRows(rowsFor(['a', 'b', 'c']), new Map(), server.io);
  assert.deepEqual(server.posts, ['a', 'b']);
  assert.deepEqual([report.added, report.unknown, report.notSent, report.stopped], [1, 1, 1, 'Cancelled.']);
});

test('a lost reply is judged against the copies already there', async () => {
  // The diary holds "a" once before the import; the file's "a" is sent
  // anyway (duplicates chosen) and its reply is lost after it got in.
  const server = fakeServer({ a: ['lost'] });
  server.diary.push({ date: '2025-03-01', subject: 'Math', theme: 'a', duration: 30, challenge_level: 3 });
  const report = await L.sendRows(rowsFor(['a']), L.keyCounts(server.diary), server.io);
  assert.deepEqual(server.posts, ['a']);
  assert.equal(server.diary.length, 2);
  assert.equal(report.added, 1);
});

test('each row goes under a key of its own, the same on every try of it', async () => {
  const server = fakeServer({ b: [429, 'dropped', 502] });
  const report = await L.sendRows(rowsFor(['a', 'b', 'c']), new Map(), server.io);
  assert.equal(report.added, 3);
  assert.deepEqual(server.keys, [['a', 'key-1'], ['b', 'key-2'], ['b', 'key-2'], ['b', 'key-2'], ['b', 'key-2'],
    ['c', 'key-3']]);
});

test('an Idempotency-Key is 32 hex digits of the random source, sent as a quoted string', () => {
  const counting = (bytes) => bytes.map((_, i) => i * 17);
  assert.equal(L.newRequestKey(counting), '00112233445566778899aabbccddeeff');
  assert.equal(L.keyHeader('00ff'), '"00ff"');
  const seen = new Set(Array.from({ length: 100 }, () => L.newRequestKey((b) => crypto.getRandomValues(b))));
  assert.equal(seen.size, 100);
});
