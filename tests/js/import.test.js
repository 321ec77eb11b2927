// Reading a CSV file and sending its rows: the logic of page/js/import_*.js, run with `node --test`.

import test from 'node:test';
import assert from 'node:assert/strict';
import { entriesOf } from './page_values.js';
import * as table from '../../page/js/table.js';
import * as importCsv from '../../page/js/import_csv.js';
import * as importListing from '../../page/js/import_listing.js';
import * as importDuplicates from '../../page/js/import_duplicates.js';
import * as importSend from '../../page/js/import_send.js';

const L = { ...table, ...importCsv, ...importListing, ...importDuplicates, ...importSend };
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

test('import rows: columns in any order, the formula guard undone, the server\'s messages with row and line numbers', () => {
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
  assert.deepEqual(Array.from(parsed.rows, (r) => [r.number, r.line, r.message]), [
    [1, 2, ''],
    [2, 4, ''],
    [3, 5, 'The Date is nil'],
    [4, 6, 'The Subject is nil'],
    [5, 7, "The Duration isn't right"],
    [6, 8, "The Duration isn't right"],  // empty minutes are 0, as in the form
    [7, 9, "The ChallengeLavel isn't right"],
    [8, 10, "The newlog can't decoder"],  // a fraction cannot be decoded
    [9, 11, "The newlog can't decoder"],  // decoding comes before the rules
    [10, 12, "The newlog can't decoder"],
    [11, 13, "The newlog can't decoder"],  // beyond 64 bits
    [12, 14, ''],
    [13, 15, 'Expected 6 fields, found 3.'],
    [14, 16, 'Expected 6 fields, found 7.'],
    [15, 17, 'A quoted field is not closed before the end of the file.'],
  ]);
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
    ['date,subject,theme,duration,challenge\n', 'it lacks challenge_level.'],
    ['date,subject,theme,duration,challenge,challenge_level,Date\n', 'it lacks date (named twice).'],
    ['"date,subject\n', 'Line 1: A quoted field is not closed'],
  ];
  for (const [file, message] of bad) assert.ok(L.importRows(file).error.includes(message), file);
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
  const waits = [];
  let clock = 0;
  let listFailures = listFails;
  return {
    diary, posts, waits,
    io: {
      post(body) {
        posts.push(JSON.parse(body).theme);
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
    ['a refusal is reported and the next row goes on', { b: [400] }, {},
      ['a', 'b', 'c'], ['a', 'c'], [], { added: 2, notSent: 0, refused: [{ number: 2, line: 3, message: 'The Date is nil' }] }],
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
