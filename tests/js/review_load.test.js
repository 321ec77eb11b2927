// The review list's load: the logic of page/js/review_load.js, run with `node --test`.

import test from 'node:test';
import assert from 'node:assert/strict';
import { dayKey, parseDay } from '../../page/js/dates.js';
import * as load from '../../page/js/review_load.js';

const day = (text) => parseDay(text);
// Items from their due days, in the order given (index = position).
const itemsDue = (dates) => dates.map((date, index) => ({ due: day(date), index }));
const shown = (dates, today, settings) =>
  load.shownDays(itemsDue(dates), day(today), { ...load.emptyLoadSettings(), ...settings }).map(dayKey);
const repeat = (date, n) => new Array(n).fill(date);

// 2025-04-01 is a Tuesday.
test('the shown days under a limit, lighter weekdays and a spread', () => {
  const cases = [
    ['without a limit or a spread, every day is the one its interval gives',
      ['2025-03-20', '2025-04-01', '2025-04-01', '2025-04-01'], '2025-04-01', {},
      ['2025-03-20', '2025-04-01', '2025-04-01', '2025-04-01']],
    ['within the limit nothing moves',
      ['2025-04-02', '2025-04-02'], '2025-04-01', { limit: 2 },
      ['2025-04-02', '2025-04-02']],
    ['over the limit: to the least loaded of the due day and the three after, ties to the earliest',
      repeat('2025-04-02', 5), '2025-04-01', { limit: 2 },
      ['2025-04-02', '2025-04-02', '2025-04-03', '2025-04-04', '2025-04-05']],
    ['never beyond three days after the due day, even when those are full',
      repeat('2025-04-02', 10), '2025-04-01', { limit: 2 },
      ['2025-04-02', '2025-04-02', '2025-04-03', '2025-04-04', '2025-04-05', '2025-04-03',
        '2025-04-04', '2025-04-05', '2025-04-02', '2025-04-03']],
    ['an item moved onto a day takes its room: the day\'s own items go on after it',
      ['2025-04-02', '2025-04-02', '2025-04-02', '2025-04-03', '2025-04-03'], '2025-04-01', { limit: 2 },
      ['2025-04-02', '2025-04-02', '2025-04-03', '2025-04-03', '2025-04-04']],
    ['a lighter weekday takes half the limit; the moved go on past it',
      repeat('2025-04-02', 6), '2025-04-01', { limit: 2, lighter: [4] },  // Thursday 2025-04-03
      ['2025-04-02', '2025-04-02', '2025-04-04', '2025-04-05', '2025-04-03', '2025-04-04']],
    ['what is overdue counts on today, pushing today\'s own items on',
      ['2025-03-25', '2025-03-28', '2025-04-01', '2025-04-01'], '2025-04-01', { limit: 2 },
      ['2025-03-25', '2025-03-28', '2025-04-02', '2025-04-03']],
    ['a backlog spread over 3 days, oldest first, each to the least loaded',
      ['2025-03-28', '2025-03-20', '2025-03-25', '2025-03-01', '2025-04-02'], '2025-04-01',
      { spread: { from: '2025-04-01', days: 3 } },
      ['2025-04-01', '2025-04-02', '2025-04-03', '2025-04-01', '2025-04-02']],
    ['the spread and the limit together: the spread\'s days fill to the limit first',
      ['2025-03-01', '2025-03-02', '2025-03-03', '2025-04-02', '2025-04-02'], '2025-04-01',
      { limit: 2, spread: { from: '2025-04-01', days: 2 } },
      ['2025-04-01', '2025-04-02', '2025-04-01', '2025-04-02', '2025-04-03']],
    ['items due after the spread was made are not in it',
      ['2025-03-30', '2025-04-03'], '2025-04-05', { spread: { from: '2025-04-01', days: 3 } },
      ['2025-04-01', '2025-04-03']],
  ];
  for (const [what, dates, today, settings, expected] of cases) {
    const days = shown(dates, today, settings);
    assert.deepEqual(days, expected, what);
    days.forEach((d, i) => {
      if (day(dates[i]) >= day(today) && !settings.spread) {
        assert.ok(d >= dates[i], what + ': never earlier than due');
        assert.ok(day(d) - day(dates[i]) <= 3 * 86400000, what + ': at most three days after');
      }
    });
  }
});

test('the same items in another order of the file give the same days', () => {
  const dates = ['2025-04-02', '2025-04-02', '2025-04-03', '2025-04-02', '2025-04-03', '2025-04-02'];
  const settings = { ...load.emptyLoadSettings(), limit: 2, lighter: [5] };
  const items = itemsDue(dates);
  const once = load.shownDays(items, day('2025-04-01'), settings);
  const reversed = load.shownDays(items.slice().reverse(), day('2025-04-01'), settings).reverse();
  assert.deepEqual(reversed, once);
  assert.deepEqual(load.shownDays(items, day('2025-04-01'), settings), once);
});

test('the capacity of a day', () => {
  const s = (limit, lighter) => ({ ...load.emptyLoadSettings(), limit, lighter });
  assert.equal(load.dayCapacity(s(0, [2]), day('2025-04-01')), Infinity);
  assert.equal(load.dayCapacity(s(10, [2]), day('2025-04-01')), 5);
  assert.equal(load.dayCapacity(s(9, [2]), day('2025-04-01')), 4);
  assert.equal(load.dayCapacity(s(1, [2]), day('2025-04-01')), 1);
  assert.equal(load.dayCapacity(s(10, [3]), day('2025-04-01')), 10);
});

test('the forecast of the next 14 days holds what is overdue in today', () => {
  const days = ['2025-03-01', '2025-04-01', '2025-04-02', '2025-04-02', '2025-04-14', '2025-04-15'].map(day);
  assert.deepEqual(load.forecast(days, day('2025-04-01')), [2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1]);
  assert.deepEqual(load.forecastDates(day('2025-04-01')).slice(0, 2), ['2025-04-01', '2025-04-02']);
  assert.equal(load.forecastDates(day('2025-04-01'))[13], '2025-04-14');
});

test('the kept settings: what is kept and what is dropped', () => {
  const cases = [
    ['', load.emptyLoadSettings()],
    ['not json', load.emptyLoadSettings()],
    ['{"limit":12,"lighter":[6,0,6],"spread":{"from":"2025-04-01","days":5}}',
      { limit: 12, lighter: [0, 6], spread: { from: '2025-04-01', days: 5 } }],
    ['{"limit":0,"lighter":[7,-1,2.5,"1"],"spread":{"from":"01/04/2025","days":5}}', load.emptyLoadSettings()],
    ['{"limit":2.5,"spread":{"from":"2025-04-01","days":0}}', load.emptyLoadSettings()],
  ];
  for (const [text, expected] of cases) assert.deepEqual(load.parseLoadSettings(text), expected, text);
  assert.equal(load.movesAnything(load.emptyLoadSettings()), false);
  assert.equal(load.movesAnything({ limit: 0, lighter: [1], spread: null }), false);
});

test('the review list under a limit: only the shown day moves, the interval counts from the session', async () => {
  const { entriesOf } = await import('./page_values.js');
  const { reviewList } = await import('../../page/js/review.js');
  // Three hard sessions on 2025-03-31: each due 2025-04-01; with a limit of 1
  // they are shown on 04-01, 04-02 and 04-03. A review on 04-03 of the last
  // moves it on 3 days from 04-03, not from the day it was shown.
  const rows = [['Math', 'A'], ['Math', 'B'], ['Art', 'C']]
    .map(([subject, theme]) => ({ date: '2025-03-31', subject, theme, level: 4 }));
  const settings = { ...load.emptyLoadSettings(), limit: 1 };
  const list = reviewList(entriesOf(rows), 4, day('2025-04-01'), undefined, settings);
  assert.deepEqual(list.items.map((i) => [i.theme, i.due, i.intervalDue, i.overdue]),
    [['A', '2025-04-01', '2025-04-01', 0], ['B', '2025-04-02', '2025-04-01', -1], ['C', '2025-04-03', '2025-04-01', -2]]);
  assert.deepEqual(load.forecast(list.days, day('2025-04-01')).slice(0, 4), [1, 1, 1, 0]);
  const without = reviewList(entriesOf(rows), 4, day('2025-04-01'));
  assert.deepEqual(without.items.map((i) => i.due), ['2025-04-01', '2025-04-01', '2025-04-01']);
  const reviewed = reviewList(entriesOf(rows.concat([{ date: '2025-04-03', subject: 'Art', theme: 'C', level: 3 }])),
    4, day('2025-04-03'), undefined, settings);
  assert.deepEqual(reviewed.items.filter((i) => i.theme === 'C').map((i) => [i.intervalDue, i.interval]),
    [['2025-04-06', 3]]);
});

test('the printed review row says the day an item was moved from', async () => {
  const { entriesOf } = await import('./page_values.js');
  const { reviewList } = await import('../../page/js/review.js');
  const { reviewRow } = await import('../../page/js/print.js');
  const rows = ['A', 'B'].map((theme) => ({ date: '2025-03-31', subject: 'Math', theme, level: 4 }));
  const list = reviewList(entriesOf(rows), 4, day('2025-04-01'), undefined, { ...load.emptyLoadSettings(), limit: 1 });
  assert.deepEqual(list.items.map((item) => reviewRow(item).slice(5)),
    [[['2025-04-01,', '1 day after'], 'due today'], [['2025-04-02,', 'moved from', '2025-04-01'], 'due in 1 day']]);
});
