// Days, entries, figures and how they are written: the logic of page/js/dates.js, run with `node --test`.

import test from 'node:test';
import assert from 'node:assert/strict';
import { entriesOf } from './page_values.js';
import * as dates from '../../page/js/dates.js';

const L = { ...dates };
const DAY = L.DAY_MS;
const day = (text) => L.parseDay(text);
const entries = (rows) => entriesOf(rows);

test('dates: only real YYYY-MM-DD days count', () => {
  const cases = [
    ['2025-03-03', Date.UTC(2025, 2, 3)],
    ['2024-02-29', Date.UTC(2024, 1, 29)],
    ['2023-02-29', null],
    ['2025-02-30', null],
    ['2025-13-01', null],
    ['2025-00-10', null],
    ['2025-3-1', null],
    [' 2025-03-01', null],
    ['2025-03-01 ', null],
    ['2025-03-01T10:00', null],
    ['last Tuesday', null],
    ['', null],
  ];
  for (const [text, expected] of cases) assert.equal(day(text), expected, JSON.stringify(text));
  // Year 99 stays year 99 (not 1999).
  assert.equal(new Date(day('0099-12-31')).getUTCFullYear(), 99);
  assert.equal(L.dayKey(day('0099-12-31')), '0099-12-31');
  assert.equal(L.dayKey(day('2024-02-29') + DAY), '2024-03-01');
});

test('counts and months are written as Intl would write them in English', () => {
  for (const n of [0, 7, 999, 1000, 12345, 1234567, -1234]) {
    assert.equal(L.formatCount(n), n.toLocaleString('en'), String(n));
  }
  for (let month = 0; month < 12; month += 1) {
    const ms = Date.UTC(2025, month, 1);
    assert.equal(L.monthName(ms), new Date(ms).toLocaleString('en', { month: 'short', timeZone: 'UTC' }));
  }
});

test('dates: the arithmetic agrees with Date on every day of years that test the leap rules', () => {
  for (const year of [0, 1, 4, 99, 100, 400, 1600, 1900, 1970, 2000, 2023, 2024, 9999]) {
    for (let month = 1; month <= 12; month += 1) {
      for (let d = 1; d <= 31; d += 1) {
        const text = [String(year).padStart(4, '0'), String(month).padStart(2, '0'), String(d).padStart(2, '0')].join('-');
        const date = new Date(0);
        date.setUTCFullYear(year, month - 1, d);
        const real = date.getUTCMonth() === month - 1 && date.getUTCDate() === d;
        assert.equal(day(text), real ? date.getTime() : null, text);
      }
    }
  }
});

test('hours are rounded as the server prints them (%.1f)', () => {
  // What printf("%.1f", minutes / 60.0) gives: exact ties go to the even tenth.
  const printf = [[0, '0.0'], [3, '0.1'], [9, '0.1'], [15, '0.2'], [45, '0.8'], [75, '1.2'],
    [90, '1.5'], [135, '2.2'], [165, '2.8'], [615, '10.2']];
  for (const [minutes, text] of printf) assert.equal(L.formatHours(minutes), text, `${minutes} min`);
});

test('streaks: the longest run, and the one still going today or yesterday', () => {
  const days = (...texts) => texts.map(day);
  const today = day('2025-03-10');
  const cases = [
    ['no days', [], 0, 0],
    ['today alone', days('2025-03-10'), 1, 1],
    ['up to yesterday still counts', days('2025-03-07', '2025-03-08', '2025-03-09'), 3, 3],
    ['ended two days ago', days('2025-03-07', '2025-03-08'), 0, 2],
    ['a gap splits runs', days('2025-03-01', '2025-03-02', '2025-03-03', '2025-03-05', '2025-03-09', '2025-03-10'), 2, 3],
    ['the same day twice is one day', days('2025-03-09', '2025-03-09', '2025-03-10'), 2, 2],
    ['across a leap day and a year', days('2024-02-28', '2024-02-29', '2024-03-01', '2024-12-31', '2025-01-01'), 0, 3],
    ['order does not matter', days('2025-03-10', '2025-03-08', '2025-03-09'), 3, 3],
    ['days typed ahead do not end the run up to today', days('2025-03-09', '2025-03-10', '2025-03-11', '2025-03-20'), 2, 3],
  ];
  for (const [what, list, current, longest] of cases) {
    const s = L.streaks(list, today);
    assert.equal(s.current, current, what + ': current');
    assert.equal(s.longest.length, longest, what + ': longest');
  }
  const s = L.streaks(days('2024-02-28', '2024-02-29', '2024-03-01', '2025-01-01'), today);
  assert.deepEqual([L.dayKey(s.longest.start), L.dayKey(s.longest.end)], ['2024-02-28', '2024-03-01']);
});

test('the data block: control characters that JSON refuses are kept, and a broken block still fails', () => {
  const row = (theme) => '[["2025-03-03","Math",' + theme + ',30,"",3]]';
  const cases = [
    ['no control character', row('"Limits \\t\\n"'), 'Limits \t\n'],
    ['raw ones, as :json_escape leaves them', row('"a\u0001b\u000bc\u001f"'), 'a\u0001b\u000bc\u001f'],
    ['a NUL', row('"\u0000"'), '\u0000'],
  ];
  for (const [what, text, theme] of cases) {
    const entries = L.entriesFromData(L.parseDataBlock(text));
    assert.equal(entries.length, 1, what);
    assert.equal(entries[0].theme, theme, what);
    assert.equal(entries[0].day, day('2025-03-03'), what);
  }
  assert.throws(() => L.parseDataBlock(row('"unended')), { name: 'SyntaxError' });
  assert.throws(() => L.parseDataBlock(row('"\u0001') + ']'), { name: 'SyntaxError' });
  assert.equal(L.entriesFromData(null), null);
});

test('the data block: each day text is read once, and every entry still has its own day', () => {
  const rows = [['2025-03-03', 'Math', 'a', 30, '', 3], ['2025-03-04', 'Art', 'b', 20, '', 2],
    ['2025-03-03', 'Math', 'c', 10, '', 1], ['someday', 'Art', 'd', 5, '', 4], ['someday', 'Art', 'e', 5, '', 4],
    ['2025-02-30', 'Art', 'f', 5, '', 4]];
  const entries = L.entriesFromData(rows);
  assert.deepEqual(entries.map((e) => e.day),
    [day('2025-03-03'), day('2025-03-04'), day('2025-03-03'), null, null, null]);
  assert.deepEqual(entries.map((e) => [e.index, e.date, e.theme]),
    rows.map((r, i) => [i, r[0], r[2]]));
});
