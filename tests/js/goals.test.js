// Weekly goals: the logic of page/js/goals.js, run with `node --test`.

'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, entriesOf } = require('./load_page');

const L = loadPage(['dates', 'table', 'goals']);
const day = (text) => L.parseDay(text);
const entries = (rows) => entriesOf(L, rows);

test('this week runs Monday to Sunday; goals count this week and the 11 before it', () => {
  // 2025-03-10 is a Monday, 2025-03-16 a Sunday.
  for (const today of ['2025-03-10', '2025-03-13', '2025-03-16']) {
    const w = L.weekOf(day(today));
    assert.deepEqual([L.dayKey(w.start), L.dayKey(w.end)], ['2025-03-10', '2025-03-17'], today);
  }
  assert.equal(L.dayKey(L.weekOf(day('2025-03-17')).start), '2025-03-17');
  // Across a year's end: Wednesday 2025-01-01 is in the week of Monday 2024-12-30.
  assert.equal(L.dayKey(L.weekOf(day('2025-01-01')).start), '2024-12-30');

  const list = entries([
    { date: '2025-03-10', subject: 'Math', duration: 60 },
    { date: '2025-03-16', subject: 'Art', duration: 30 },
    { date: '2025-03-17', subject: 'Math', duration: 999 },  // next week: not yet counted
    { date: '2025-03-09', subject: 'Math', duration: 200 },  // last week's Sunday
    { date: '2024-12-23', subject: 'Math', duration: 500 },  // Monday of the 12th week back
    { date: '2024-12-22', subject: 'Math', duration: 700 },  // one day earlier: left out
    { date: 'someday', subject: 'Math', duration: 900 },
  ]);
  const weeks = L.goalWeeks(list, day('2025-03-13'), 12);
  assert.equal(L.dayKey(weeks.start), '2024-12-23');
  assert.deepEqual([...weeks.total], [500, 0, 0, 0, 0, 0, 0, 0, 0, 0, 200, 90]);
  assert.deepEqual([...weeks.bySubject.get('Math')], [500, 0, 0, 0, 0, 0, 0, 0, 0, 0, 200, 60]);

  const goals = L.parseGoals(JSON.stringify({ overall: 100, subjects: { Math: 200, Art: 30, Bio: 45 } }));
  const bars = (subject) => Array.from(L.goalBars(goals, weeks, subject), (b) =>
    [b.subject, b.goal, b.done, b.left, b.met, b.weeks]);
  assert.deepEqual(bars(''), [
    ['', 100, 90, 10, 2, 12],  // met in the 12th week back and last week, not yet this one
    ['Art', 30, 30, 0, 1, 12],  // exactly the goal counts as met
    ['Bio', 45, 0, 45, 0, 12],
    ['Math', 200, 60, 140, 2, 12],
  ]);
  assert.deepEqual(bars('Math'), [['Math', 200, 60, 140, 2, 12]]);
  assert.deepEqual(bars('Chemistry'), []);  // no goal of its own: no bar
  assert.equal(L.goalFor(goals, ''), 100);
  assert.equal(L.goalFor(goals, 'Art'), 30);
  assert.equal(L.goalFor(goals, 'Chemistry'), 0);
});

test('stored goals: what is not a whole number of minutes above 0 is dropped', () => {
  const cases = [
    [null, { overall: 0, subjects: {} }],
    ['not json', { overall: 0, subjects: {} }],
    ['[1,2]', { overall: 0, subjects: {} }],
    ['{"overall":120}', { overall: 120, subjects: {} }],
    ['{"overall":-5,"subjects":{"Math":90,"Art":0,"Bio":1.5,"Geo":"60","__proto__":30}}',
      { overall: 0, subjects: { Math: 90 } }],
  ];
  for (const [text, expected] of cases) {
    const goals = L.parseGoals(text);
    assert.deepEqual({ overall: goals.overall, subjects: { ...goals.subjects } }, expected, String(text));
  }
});
