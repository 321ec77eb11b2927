// The charts' figures: the logic of page/js/charts.js, run with `node --test`.

'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, entriesOf } = require('./load_page');

const L = loadPage(['dates', 'table', 'charts']);
const DAY = L.DAY_MS;
const day = (text) => L.parseDay(text);
const entries = (rows) => entriesOf(L, rows);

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
