// Weekly goals: the logic of page/js/goals.js, run with `node --test`.

import test from 'node:test';
import assert from 'node:assert/strict';
import { entriesOf } from './page_values.js';
import * as dates from '../../page/js/dates.js';
import * as goals from '../../page/js/goals.js';

const L = { ...dates, ...goals };
const day = (text) => L.parseDay(text);
const entries = (rows) => entriesOf(rows);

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
  assert.deepEqual([...weeks.bySubject.get('math')], [500, 0, 0, 0, 0, 0, 0, 0, 0, 0, 200, 60]);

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

test('a subject\'s goal counts every spelling of it: trimmed, any letter case', () => {
  const today = day('2025-03-13');
  const list = entries([
    { date: '2025-03-10', subject: 'Piano', duration: 110 },
    { date: '2025-03-11', subject: ' piano ', duration: 10 },
    { date: '2025-03-12', subject: 'PIANO', duration: 5 },
    { date: '2025-03-12', subject: 'Pianos', duration: 1000 },  // another subject
  ]);
  const weeks = L.goalWeeks(list, today, 12);
  const goals = L.parseGoals(JSON.stringify({ overall: 0, subjects: { piano: 60 } }));
  const bars = (subject) => Array.from(L.goalBars(goals, weeks, subject), (b) => [b.subject, b.goal, b.done, b.left]);
  // Shown as the diary's latest entry of it writes it, not as typed.
  assert.deepEqual(bars(''), [['PIANO', 60, 125, 0]]);
  for (const filter of ['Piano', ' piano', 'PIANO']) {
    assert.deepEqual(bars(filter), [['PIANO', 60, 125, 0]], filter);
    assert.equal(L.goalFor(goals, filter), 60, filter);
  }
  assert.deepEqual(bars('Pianos'), []);
  assert.equal(L.goalFor(goals, 'Pianos'), 0);
  // Names that are the properties of every object are no goal either.
  assert.equal(L.goalFor(goals, 'constructor'), 0);
  assert.deepEqual(bars('toString'), []);
});

test('setting a subject\'s goal replaces it in every spelling; 0 removes it', () => {
  const start = L.parseGoals(JSON.stringify({ overall: 90, subjects: { piano: 60, Art: 30 } }));
  const subjects = (goals) => ({ ...goals.subjects });
  const cases = [
    ['a new subject is added as written, trimmed', ' Bio ', 45, { piano: 60, Art: 30, Bio: 45 }],
    ['another spelling replaces the old one', 'PIANO', 90, { Art: 30, PIANO: 90 }],
    ['0 removes it, whatever the spelling', ' Piano', 0, { Art: 30 }],
    ['a blank name sets nothing', '  ', 20, { piano: 60, Art: 30 }],
  ];
  for (const [what, name, minutes, expected] of cases) {
    const goals = L.withSubjectGoal(start, name, minutes);
    assert.deepEqual(subjects(goals), expected, what);
    assert.equal(goals.overall, 90, what);
  }
  assert.deepEqual(subjects(start), { piano: 60, Art: 30 }, 'the goals it was given are left as they were');
  // Goals stored under two spellings of one subject (as an older page kept
  // them) read as one: the later one.
  assert.deepEqual(subjects(L.parseGoals('{"subjects":{"piano":60,"Piano ":90,"Art":30}}')), { 'Piano': 90, Art: 30 });
});

test('a goal in words', () => {
  const cases = [[90, 120, '90 of 120 min, 30 left'], [120, 120, '120 of 120 min, met'],
    [1500, 1200, '1,500 of 1,200 min, met'], [0, 45, '0 of 45 min, not started this week'],
    [1, 45, '1 of 45 min, 44 left']];
  for (const [done, goal, text] of cases) assert.equal(L.goalText(done, goal), text);
});

test('a goal\'s subject is named as its latest entry writes it, by day then file order', () => {
  const today = day('2025-03-13');
  const goals = L.parseGoals(JSON.stringify({ overall: 0, subjects: { spanish: 30, chess: 20, art: 10 } }));
  const cases = [
    // [entries, the names the bars show]
    [[], ['art', 'chess', 'spanish']],  // no entry: as typed
    [[{ date: '2024-01-02', subject: 'Spanish ' }], ['art', 'chess', 'Spanish']],  // long before the weeks counted
    [[{ date: '2025-03-12', subject: 'Spanish' }, { date: '2025-03-01', subject: 'SPANISH' }],
      ['art', 'chess', 'Spanish']],  // a later day wins over a later line
    [[{ date: '2025-03-12', subject: 'spanish' }, { date: '2025-03-12', subject: 'Español' },
      { date: '2025-03-12', subject: 'Spanish' }], ['art', 'chess', 'Spanish']],  // same day: the later line
    [[{ date: 'soon', subject: 'CHESS' }, { date: '2025-01-01', subject: 'Chess' }, { date: 'later', subject: 'chess!' }],
      ['art', 'Chess', 'spanish']],  // a day beats no day
  ];
  for (const [rows, names] of cases) {
    const weeks = L.goalWeeks(entries(rows.map((r) => ({ duration: 5, ...r }))), today, 12);
    assert.deepEqual(L.goalBars(goals, weeks, '').map((b) => b.subject), names, JSON.stringify(rows));
  }
});

test('a goal with nothing done this week is a bar at zero, not a missing one', () => {
  const today = day('2025-03-13');
  const weeks = L.goalWeeks(entries([{ date: '2025-03-03', subject: 'Art', duration: 50 }]), today, 12);
  const goals = L.parseGoals(JSON.stringify({ overall: 40, subjects: { Art: 30, Bio: 45 } }));
  assert.deepEqual(L.goalBars(goals, weeks, '').map((b) => [b.subject, b.done, b.left, b.met]),
    [['', 0, 40, 1], ['Art', 0, 30, 1], ['Bio', 0, 45, 0]]);
});
