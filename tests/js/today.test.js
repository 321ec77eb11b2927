// Today at a glance: the logic of page/js/today.js, run with `node --test`.

import test from 'node:test';
import assert from 'node:assert/strict';
import { entriesOf } from './page_values.js';
import * as dates from '../../page/js/dates.js';
import * as today from '../../page/js/today.js';

const L = { ...dates, ...today };
const day = (text) => L.parseDay(text);

test("today's minutes and this week's, Monday to Sunday, of the whole diary", () => {
  const list = entriesOf([
    { date: '2025-03-13', subject: 'Math', duration: 30 },
    { date: '2025-03-13', subject: 'Art', duration: 20 },
    { date: '2025-03-10', duration: 45 },  // Monday of this week
    { date: '2025-03-16', duration: 5 },  // its Sunday, a later day
    { date: '2025-03-09', duration: 100 },  // last week's Sunday
    { date: '2025-03-17', duration: 200 },  // next week's Monday
    { date: 'today', duration: 1000 },  // not a day: counts nowhere
    { date: '2024-03-13', duration: 300 },  // the same day a year before
  ]);
  const figures = (text) => ({ ...L.todayFigures(list, day(text)) });
  assert.deepEqual(figures('2025-03-13'), { today: 50, week: 100 });
  assert.deepEqual(figures('2025-03-16'), { today: 5, week: 100 });
  assert.deepEqual(figures('2025-03-17'), { today: 200, week: 200 });
  assert.deepEqual(figures('2025-03-12'), { today: 0, week: 100 });
  assert.deepEqual({ ...L.todayFigures([], day('2025-03-13')) }, { today: 0, week: 0 });
});
