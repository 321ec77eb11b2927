// The charts' figures: the logic of page/js/charts.js, run with `node --test`.

import test from 'node:test';
import assert from 'node:assert/strict';
import { entriesOf } from './page_values.js';
import * as dates from '../../page/js/dates.js';
import * as charts from '../../page/js/charts.js';

const L = { ...dates, ...charts };
const DAY = L.DAY_MS;
const day = (text) => L.parseDay(text);
const entries = (rows) => entriesOf(rows);

test('week buckets run Monday to Sunday and end with the week of the last day', () => {
  // 2025-03-10 is a Monday.
  const list = entries([
    { date: '2025-03-10', duration: 10 },
    { date: '2025-03-16', duration: 20 },  // Sunday: same week
    { date: '2025-03-17', duration: 40 },  // next Monday
    { date: '2025-03-09', duration: 80 },  // the Sunday before
    { date: '2024-03-24', duration: 160 },  // the day before the first week: too early
    { date: '2024-03-25', duration: 320 },  // 51 weeks before the last week's Monday
    { date: 'whenever', duration: 640 },
  ]);
  const b = L.weekBuckets(list, day('2025-03-19'), 52);
  assert.equal(L.dayKey(b.start), '2024-03-25');
  assert.equal(b.minutes.length, 52);
  assert.equal(b.minutes[51], 40);
  assert.equal(b.minutes[50], 30);
  assert.equal(b.minutes[49], 80);
  assert.equal(b.minutes[0], 320);
  assert.equal(b.minutes.reduce((a, m) => a + m, 0), 470);
  assert.equal(b.before, 160);
  assert.equal(b.after, 0);

  const early = L.weekBuckets(list, day('2025-03-12'), 2);
  assert.deepEqual([...early.minutes], [80, 30]);
  assert.equal(early.after, 40);
});

test('per subject: time, share, entries and average level, most time first', () => {
  const stats = L.subjectStats(entries([
    { subject: 'Art', duration: 30, level: 1 },
    { subject: 'Math', duration: 60, level: 3 },
    { subject: 'Math', duration: 60, level: 4 },
    { subject: 'art', duration: 30, level: 5 },
  ]));
  assert.deepEqual(Array.from(stats, (s) => [s.subject, s.minutes, s.count, s.share, s.level]), [
    ['Math', 120, 2, 120 / 180, 3.5],
    ['art', 30, 1, 30 / 180, 5],
    ['Art', 30, 1, 30 / 180, 1],
  ]);
  assert.deepEqual([...L.subjectStats([])], []);

  const sum = L.summarize(entries([
    { subject: 'Art', date: '2025-01-01', duration: 30 },
    { subject: 'Art', date: 'soon', duration: 15 },
    { subject: 'Math', date: '2025-02-30', duration: 45 },
  ]));
  assert.deepEqual({ ...sum }, { count: 3, minutes: 90, subjects: 2, undated: 2 });
});

test('the calendar shows the weeks that fit, ending with the last day, and counts the days before', () => {
  const totals = (pairs) => new Map(pairs.map(([text, minutes]) => [day(text), minutes]));
  assert.equal(L.heatmapSpan(new Map(), 53), null);
  // 2025-03-05 is a Wednesday; its week starts on Monday 2025-03-03.
  const cases = [
    // [days, weeks shown, start, active, best, max, hidden]
    [[['2025-03-05', 30]], 8, '2025-03-03', 1, '2025-03-05', 30, 0],
    // Two busiest days of equal minutes: the earlier one in map order stays.
    [[['2025-03-05', 30], ['2025-03-12', 45], ['2025-03-10', 45]], 8, '2025-03-03', 3, '2025-03-12', 45, 0],
    // Eight weeks back from the week of 2025-05-01 (Monday 04-28) start on 03-10:
    // the day before that, and its busier minutes, are left out.
    [[['2025-03-09', 500], ['2025-03-10', 20], ['2025-05-01', 40]], 8, '2025-03-10', 2, '2025-05-01', 40, 1],
  ];
  for (const [days, weeks, start, active, best, max, hidden] of cases) {
    const span = L.heatmapSpan(totals(days), weeks);
    assert.deepEqual([L.dayKey(span.start), span.active, L.dayKey(span.best), span.max, span.hiddenDays],
      [start, active, best, max, hidden], JSON.stringify(days));
    assert.equal(span.last, Math.max(...days.map(([text]) => day(text))));
  }
});

test('shares always have one decimal; the goal reads in the minutes it was set in', () => {
  const cases = [[0.17, '17.0%'], [0.1824, '18.2%'], [1, '100.0%'], [0, '0.0%'], [1 / 3, '33.3%'], [0.99996, '100.0%'],
    [0.0004, '0.0%'], [0.0005, '0.1%']];
  for (const [share, text] of cases) assert.equal(L.formatShare(share), text, String(share));
  assert.equal(L.goalLabel(600), 'weekly goal 600 min');
  assert.equal(L.goalLabel(1500), 'weekly goal 1,500 min');
});
