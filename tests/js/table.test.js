// Sorting, paging and the CSV download: the logic of page/js/table.js, run with `node --test`.

import test from 'node:test';
import assert from 'node:assert/strict';
import { entriesOf } from './page_values.js';
import * as table from '../../page/js/table.js';

const L = { ...table };
const entries = (rows) => entriesOf(rows);

test('CSV fields are quoted when needed and never start a formula', () => {
  const cases = [
    ['plain', 'plain'],
    ['', ''],
    ['a,b', '"a,b"'],
    ['say "hi"', '"say ""hi"""'],
    ['line one\nline two', '"line one\nline two"'],
    ['cr\rhere', '"cr\rhere"'],
    ['=SUM(A1:A9)', "'=SUM(A1:A9)"],
    ['+cmd', "'+cmd"],
    ['-minus', "'-minus"],
    ['@at', "'@at"],
    ['\tTab', "'\tTab"],
    // Blanks and control characters a spreadsheet may trim before a formula.
    [' =1+1', "' =1+1"],
    ['\u00a0=1', "'\u00a0=1"],
    ['\n@x', '"\'\n@x"'],
    ['\t-2', "'\t-2"],
    ['\u3000\u2028+1', "'\u3000\u2028+1"],
    ['\x01\x7f\x85\ufeff=x', "'\x01\x7f\x85\ufeff=x"],
    ['-3 pages', "'-3 pages"],  // any leading minus, a number or not
    ['  plain', '  plain'],
    ['\u200b=1', '\u200b=1'],  // a zero-width space is no blank: it is not trimmed
    ["' =1", "'' =1"],
    ['=1+2, "x"', '"\'=1+2, ""x"""'],
    ['a=b', 'a=b'],
    [42, '42'],
  ];
  for (const [value, expected] of cases) assert.equal(L.csvField(value), expected, JSON.stringify(value));

  const csv = L.toCsv(entries([
    { date: '2025-03-03', subject: 'Math', theme: 'x, y', duration: 30, challenge: '', level: 2 },
    { date: 'someday', subject: '<b>', theme: '', duration: 5, challenge: 'hard', level: 5 },
  ]));
  assert.equal(csv, 'date,subject,theme,duration,challenge,challenge_level\r\n' +
    '2025-03-03,Math,"x, y",30,,2\r\n' +
    'someday,<b>,,5,hard,5\r\n');
  assert.equal(L.toCsv([]), 'date,subject,theme,duration,challenge,challenge_level\r\n');
});

test('sorting: ties keep file order, dates that are not days come last', () => {
  const list = entries([
    { date: '2025-03-02', subject: 'b', theme: 'x10', duration: 9, level: 2 },
    { date: 'someday', subject: 'A', theme: 'x9', duration: 10, level: 5 },
    { date: '2025-03-01', subject: 'c', theme: 'x1', duration: 10, level: 1 },
    { date: '2025-03-02', subject: 'a', theme: 'x2', duration: 100, level: 3 },
  ]);
  const order = (key, dir) => L.sortEntries(list, key, dir).map((e) => e.index);
  const cases = [
    ['', 'asc', [0, 1, 2, 3]],
    ['', 'desc', [3, 2, 1, 0]],
    ['date', 'asc', [2, 0, 3, 1]],
    ['date', 'desc', [3, 0, 2, 1]],  // newest first: the later of a day's two first
    ['duration', 'asc', [0, 1, 2, 3]],  // numbers, not text: 9 < 10 < 100
    ['duration', 'desc', [3, 2, 1, 0]],
    ['level', 'desc', [1, 3, 0, 2]],
    ['theme', 'asc', [2, 3, 1, 0]],  // x1 < x2 < x9 < x10
    ['subject', 'asc', [3, 1, 0, 2]],  // a < A < b < c
  ];
  for (const [key, dir, expected] of cases) assert.deepEqual(order(key, dir), expected, `${key} ${dir}`);
  assert.deepEqual(list.map((e) => e.index), [0, 1, 2, 3], 'the list itself is left alone');
});

test('sorting by date a diary already in day order gives what the full sort gives', () => {
  const list = entries([
    { date: '2025-03-01' }, { date: '2025-03-02' }, { date: '2025-03-02' }, { date: '2025-03-05' },
  ]);
  const cases = [
    ['in order', list, [3, 2, 1, 0]],
    ['a view that skips entries', [list[0], list[2], list[3]], [3, 2, 0]],
    ['a day out of order', [list[0], list[3], list[1]], [3, 1, 0]],
    ['file order against day order', [list[2], list[1]], [2, 1]],
  ];
  for (const [what, view, newest] of cases) {
    assert.deepEqual(L.sortEntries(view, 'date', 'desc').map((e) => e.index), newest, what + ', newest first');
    assert.deepEqual(L.sortEntries(view, 'date', 'asc').map((e) => e.index), newest.slice().reverse(), what + ', oldest first');
  }
});

test('pages of rows are clamped to the pages there are', () => {
  const cases = [
    [0, 1, { page: 1, pages: 1, first: 0, end: 0 }],
    [250, 1, { page: 1, pages: 3, first: 0, end: 100 }],
    [250, 3, { page: 3, pages: 3, first: 200, end: 250 }],
    [250, 9, { page: 3, pages: 3, first: 200, end: 250 }],
    [250, Infinity, { page: 3, pages: 3, first: 200, end: 250 }],
    [200, 2, { page: 2, pages: 2, first: 100, end: 200 }],
    [5, -1, { page: 1, pages: 1, first: 0, end: 5 }],
  ];
  for (const [total, page, expected] of cases) {
    assert.deepEqual({ ...L.pageRange(total, page, 100) }, expected, `${total} rows, page ${page}`);
  }
});

test('each month of the rows leads to the page of its first entry, the latest month first', () => {
  const rows = entries([
    { date: '2025-03-30' }, { date: '2025-03-02' }, { date: '2025-02-27' },  // page 1
    { date: 'someday' }, { date: '2025-02-01' }, { date: '2024-12-31' },     // page 2
    { date: '2025-03-15' }, { date: '2025-02-30' }, { date: '2024-11-05' },  // page 3: March again, a day that is none
  ]);
  assert.deepEqual(L.monthPages(rows, 3).map((m) => [m.month, m.page]),
    [['2025-03', 1], ['2025-02', 1], ['2024-12', 2], ['2024-11', 3]]);
  // Oldest first, the same months lead to other pages.
  assert.deepEqual(L.monthPages(rows.slice().reverse(), 4).map((m) => [m.month, m.page]),
    [['2025-03', 1], ['2025-02', 2], ['2024-12', 1], ['2024-11', 1]]);
  assert.deepEqual(L.monthPages([], 25), []);
});

test('the download is named after what the filter keeps, in characters safe in a file name', () => {
  const filter = (f) => ({ subject: '', from: '', to: '', q: '', sort: 'date', dir: 'desc', page: 1, ...f });
  const cases = [
    [{}, 'studylog-2027-01-04.csv'],
    [{ sort: 'subject', page: 3 }, 'studylog-2027-01-04.csv'],
    [{ subject: 'Math' }, 'studylog-Math-2027-01-04.csv'],
    [{ from: '2025-01-01', to: '2025-03-31' }, 'studylog-from-2025-01-01-to-2025-03-31-2027-01-04.csv'],
    [{ to: '2025-03-31' }, 'studylog-to-2025-03-31-2027-01-04.csv'],
    [{ subject: 'Japanese', q: '  kanji   N3 ' }, 'studylog-Japanese-with-kanji-N3-2027-01-04.csv'],
    // Separators, dots and controls of any kind become one hyphen.
    [{ subject: '../etc/passwd' }, 'studylog-etc-passwd-2027-01-04.csv'],
    [{ subject: 'a\\b:c*d?"e<f>|g\u0000h\n' }, 'studylog-a-b-c-d-e-f-g-h-2027-01-04.csv'],
    // Letters of every script stay, composed.
    [{ subject: 'العربية', q: 'Cafe\u0301' }, 'studylog-العربية-with-Café-2027-01-04.csv'],
    [{ subject: 'x'.repeat(100) }, 'studylog-' + 'x'.repeat(40) + '-2027-01-04.csv'],
    [{ q: 'ab '.repeat(30) }, 'studylog-with-' + 'ab-'.repeat(13) + 'a-2027-01-04.csv'],
    // Nothing but signs is still a filtered download.
    [{ subject: '???' }, 'studylog-filtered-2027-01-04.csv'],
  ];
  for (const [f, name] of cases) assert.equal(L.downloadName(filter(f), '2027-01-04'), name, JSON.stringify(f));
});
