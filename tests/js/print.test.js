// The printed report's logic: the days it covers and the span of its charts.

import test from 'node:test';
import assert from 'node:assert/strict';
import { entriesOf, plain } from './page_values.js';
import * as dates from '../../page/js/dates.js';
import * as filters from '../../page/js/filters.js';
import * as charts from '../../page/js/charts.js';
import * as review from '../../page/js/review.js';
import * as print from '../../page/js/print.js';

const L = { ...dates, ...filters, ...charts, ...review, ...print };
const day = (text) => L.parseDay(text);

test('a report covers the filter\'s dates where set, else the entries it keeps', () => {
  const view = entriesOf([{ date: '2025-03-05' }, { date: 'last Tuesday' }, { date: '2025-01-20' }]);
  const cases = [
    ['', [day('2025-01-20'), day('2025-03-05')], '2025-01-20 to 2025-03-05 \u00b7 All subjects'],
    ['from=2025-01-01', [day('2025-01-01'), day('2025-03-05')], '2025-01-01 to 2025-03-05 \u00b7 All subjects'],
    ['to=2025-06-30&subject=Math', [day('2025-01-20'), day('2025-06-30')], '2025-01-20 to 2025-06-30 \u00b7 Subject: Math'],
    ['from=2025-02-01&to=2025-03-31&q=x', [day('2025-02-01'), day('2025-03-31')],
      '2025-02-01 to 2025-03-31 \u00b7 All subjects \u00b7 Search: \u201cx\u201d'],
  ];
  for (const [hash, [first, last], scope] of cases) {
    const filter = L.parseFilter('#' + hash);
    const days = L.reportDays(filter, view);
    assert.deepEqual([days.first, days.last], [first, last], hash);
    assert.equal(L.reportScope(filter, days), scope, hash);
    assert.deepEqual(L.chartSpan(days), days, hash);
  }
  // Nothing dated and no dates asked for: the charts keep the screen's.
  const undated = L.reportDays(L.parseFilter('#'), entriesOf([{ date: 'someday' }]));
  assert.equal(L.chartSpan(undated), null);
  assert.equal(L.reportScope(L.parseFilter('#'), undated), 'No dated entries \u00b7 All subjects');
  const onlyFrom = L.reportDays(L.parseFilter('#from=2025-01-01'), []);
  assert.equal(L.chartSpan(onlyFrom), null);
  assert.equal(L.reportScope(L.parseFilter('#from=2025-01-01'), onlyFrom), '2025-01-01 to today \u00b7 All subjects');
});

test('the weeks a span touches, Monday to Sunday', () => {
  const cases = [
    ['2025-03-05', '2025-03-05', 1],
    ['2025-03-03', '2025-03-09', 1],  // Monday to Sunday
    ['2025-03-09', '2025-03-10', 2],  // Sunday, then Monday
    ['2025-02-01', '2025-03-20', 8],  // a filter of seven weeks and a bit
    ['2024-01-01', '2024-12-31', 53],
  ];
  for (const [first, last, weeks] of cases) {
    assert.equal(L.weeksSpanned(day(first), day(last)), weeks, first + ' to ' + last);
  }
});

test('a printed review row says what the review list says, in its words', () => {
  const today = day('2025-04-01');
  const sessions = (rows) => entriesOf(rows.map(([date, level, challenge]) =>
    ({ date, subject: 'Math', theme: 'Limits', challenge: challenge || '', level })));
  const marks = L.markReviewed(L.emptyReviewMarks(), L.reviewKey('Math', 'Limits'), '2025-03-29');
  // [what, sessions, marks, the row from "Hard on" on: a day's cell in
  // the phrases a line may break between]
  const cases = [
    ['only the hard session', [['2025-03-31', 5, 'epsilon']], L.emptyReviewMarks(),
      [['2025-03-31', '(level 5)'], '\u2014', ['2025-04-01,', '1 day after'], 'due today']],
    ['studied again at a middling level', [['2025-03-01', 4], ['2025-03-06', 3]], L.emptyReviewMarks(),
      [['2025-03-01', '(level 4)'], ['2025-03-06', '(level 3)'], ['2025-03-09,', '3 days after'], '23 days overdue']],
    ['marked reviewed without a session', [['2025-03-20', 4]], marks,
      [['2025-03-20', '(level 4)'], ['marked reviewed', '2025-03-29'], ['2025-04-01,', '3 days after'], 'due today']],
  ];
  for (const [what, rows, marked, expected] of cases) {
    const item = L.reviewList(sessions(rows), 4, today, marked).items[0];
    const row = plain(L.reviewRow(item));
    assert.deepEqual(row.slice(0, 2), ['Math', 'Limits'], what);
    assert.deepEqual(row.slice(3), expected, what);
  }
  const later = L.reviewList(sessions([['2025-04-01', 4, 'the proof']]), 4, day('2025-03-25'), L.emptyReviewMarks());
  assert.deepEqual(plain(L.reviewRow(later.items[0])).slice(2),
    ['the proof', ['2025-04-01', '(level 4)'], '\u2014', ['2025-04-02,', '1 day after'], 'due in 8 days']);
});

test('a word too long for a printed column gets places to break, and every shorter word none', () => {
  const long = 'https://example.org/a/very/long/address/of/notes';
  const cases = [
    ['', ['']],
    ['Mathematics and Electromagnetism', ['Mathematics and Electromagnetism']],
    ['x'.repeat(24), ['x'.repeat(24)]],
    ['x'.repeat(25), ['x'.repeat(12), 'x'.repeat(12), 'x']],
    ['see ' + long + ' twice', ['see ' + long.slice(0, 12), long.slice(12, 24), long.slice(24, 36), long.slice(36) + ' twice']],
    // Pieces are counted in characters, never splitting one.
    ['😀'.repeat(13) + 'é'.repeat(13), ['😀'.repeat(12), '😀' + 'é'.repeat(11), 'éé']],
    ['a'.repeat(25) + ' b ' + 'c'.repeat(25), ['a'.repeat(12), 'a'.repeat(12), 'a b ' + 'c'.repeat(12), 'c'.repeat(12), 'c']],
  ];
  for (const [text, pieces] of cases) {
    assert.deepEqual(L.breakablePieces(text), pieces, text);
    assert.equal(L.breakablePieces(text).join(''), text);
  }
});
