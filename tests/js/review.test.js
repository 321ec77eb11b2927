// What to review and when: the logic of page/js/review.js, run with `node --test`.

'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, entriesOf } = require('./load_page');

const L = loadPage(['dates', 'review']);
const day = (text) => L.parseDay(text);
const entries = (rows) => entriesOf(L, rows);

test('the review schedule: each sequence of sessions and the list it leaves', () => {
  const today = day('2025-04-01');
  // [date, subject, theme, level, note]
  const cases = [
    ['an easy session is nothing to review',
      [['2025-03-01', 'Math', 'Limits', 3, '']], 4, []],
    ['a hard session is due a day later',
      [['2025-03-30', 'Math', 'Limits', 4, 'epsilon']], 4,
      [['Math', 'Limits', 'epsilon', '2025-03-30', 1, '2025-03-31', 1]]],
    ['due today and due later',
      [['2025-03-31', 'Art', 'Hands', 5, ''], ['2025-04-01', 'Bio', 'Cells', 4, '']], 4,
      [['Art', 'Hands', '', '2025-03-31', 1, '2025-04-01', 0], ['Bio', 'Cells', '', '2025-04-01', 1, '2025-04-02', -1]]],
    ['each middling review moves on: 1, 3, 7, 14, 30, and 30 again',
      [['2025-01-01', 'Math', 'Limits', 4, 'hard'], ['2025-01-02', 'Math', 'Limits', 3, 'ok'],
        ['2025-01-05', 'Math', 'Limits', 3, ''], ['2025-01-12', 'Math', 'Limits', 3, ''],
        ['2025-01-26', 'Math', 'Limits', 3, ''], ['2025-02-25', 'Math', 'Limits', 3, '']], 4,
      [['Math', 'Limits', 'hard', '2025-01-01', 30, '2025-03-27', 5]]],
    ['level 2 or less clears it',
      [['2025-03-01', 'Math', 'Limits', 5, ''], ['2025-03-02', 'Math', 'Limits', 2, '']], 4, []],
    ['a hard review starts again from 1 day, with its own note',
      [['2025-03-01', 'Math', 'Limits', 4, 'first'], ['2025-03-02', 'Math', 'Limits', 3, ''],
        ['2025-03-10', 'Math', 'Limits', 5, 'second']], 4,
      [['Math', 'Limits', 'second', '2025-03-10', 1, '2025-03-11', 21]]],
    ['subject and theme compare trimmed and in any letter case',
      [['2025-03-01', 'Math', 'Limits', 4, ''], ['2025-03-02', ' math', 'LIMITS ', 1, '']], 4, []],
    ['another theme is another item; the most overdue comes first',
      [['2025-03-20', 'Math', 'Series', 4, ''], ['2025-03-01', 'Math', 'Limits', 4, ''],
        ['2025-03-02', 'Math', 'Limits', 3, '']], 4,
      [['Math', 'Series', '', '2025-03-20', 1, '2025-03-21', 11], ['Math', 'Limits', '', '2025-03-01', 3, '2025-03-05', 27]]
        .reverse()],
    ['sessions count in the order of their days, not of the file',
      [['2025-03-05', 'Math', 'Limits', 1, ''], ['2025-03-01', 'Math', 'Limits', 4, '']], 4, []],
    ['two sessions on one day count in file order',
      [['2025-03-01', 'Math', 'Limits', 1, ''], ['2025-03-01', 'Math', 'Limits', 4, '']], 4,
      [['Math', 'Limits', '', '2025-03-01', 1, '2025-03-02', 30]]],
    ['a lower threshold makes level 3 hard',
      [['2025-03-31', 'Math', 'Limits', 3, '']], 3, [['Math', 'Limits', '', '2025-03-31', 1, '2025-04-01', 0]]],
    ['with threshold 5, level 4 after a hard session is a middling review',
      [['2025-03-01', 'Math', 'Limits', 5, 'x'], ['2025-03-02', 'Math', 'Limits', 4, 'y']], 5,
      [['Math', 'Limits', 'x', '2025-03-01', 3, '2025-03-05', 27]]],
    ['a session without a day takes no part',
      [['2025-03-01', 'Math', 'Limits', 4, ''], ['yesterday', 'Math', 'Limits', 1, '']], 4,
      [['Math', 'Limits', '', '2025-03-01', 1, '2025-03-02', 30]]],
  ];
  for (const [what, sessions, threshold, expected] of cases) {
    const list = entries(sessions.map(([date, subject, theme, level, challenge]) =>
      ({ date, subject, theme, level, challenge })));
    const review = L.reviewList(list, threshold, today);
    assert.deepEqual(Array.from(review.items, (i) => [i.subject, i.theme, i.note, i.hardDate, i.interval, i.due, i.overdue]),
      expected, what);
  }
  const undated = L.reviewList(entries([{ date: 'soon', level: 5 }, { date: '2025-02-30', level: 5 },
    { date: '2025-03-01', level: 5 }]), 4, today);
  assert.equal(undated.undated, 2);
  assert.equal(undated.items.length, 1);
});
