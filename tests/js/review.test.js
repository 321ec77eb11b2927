// What to review and when: the logic of page/js/review.js, run with `node --test`.

import test from 'node:test';
import assert from 'node:assert/strict';
import { entriesOf, plain } from './page_values.js';
import * as dates from '../../page/js/dates.js';
import * as review from '../../page/js/review.js';

const L = { ...dates, ...review };
const day = (text) => L.parseDay(text);
const entries = (rows) => entriesOf(rows);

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

test('the review schedule does not depend on the order the entries are handed over in', () => {
  // Each entry keeps its file index: only the order of the array changes.
  const list = entries([
    { date: '2025-03-01', theme: 'Limits', level: 5 }, { date: '2025-03-02', theme: 'Limits', level: 3 },
    { date: '2025-03-02', theme: 'Series', level: 1 }, { date: '2025-03-02', theme: 'Series', level: 4 },
    { date: '2025-03-05', theme: 'Proofs', level: 4 }, { date: '2025-03-05', theme: 'Proofs', level: 2 },
    { date: 'someday', theme: 'Limits', level: 1 },
  ]);
  const shown = (review) => Array.from(review.items, (i) => [i.theme, i.due, i.last]);
  const inFileOrder = shown(L.reviewList(list, 4, day('2025-04-01')));
  assert.deepEqual(inFileOrder, [['Series', '2025-03-03', 'hard'], ['Limits', '2025-03-05', 'review']]);
  const orders = [
    ['reversed', list.slice().reverse()],
    ['days in order, one day in reverse file order', [0, 3, 2, 1, 5, 4, 6].map((i) => list[i])],
    ['undated first', [6, 0, 1, 2, 3, 4, 5].map((i) => list[i])],
  ];
  for (const [what, order] of orders) assert.deepEqual(shown(L.reviewList(order, 4, day('2025-04-01'))), inFileOrder, what);
});

// [date, subject, theme, level] as entries, all of Math and Limits unless
// said otherwise.
const sessions = (rows) => entries(rows.map(([date, level, subject = 'Math', theme = 'Limits']) =>
  ({ date, subject, theme, level })));
const LIMITS = 'math\nlimits';
const same = (actual, expected, what) => assert.deepEqual(plain(actual), expected, what);
const shown = (item) => item && [item.last, item.lastDate, item.interval, item.due, item.overdue];

test('marked reviewed in this browser: the item moves on as after a middling session', () => {
  const today = day('2025-04-01');
  const marked = (...days) => days.reduce((marks, d) => L.markReviewed(marks, LIMITS, d), L.emptyReviewMarks());
  // [what, sessions, days marked, the item: last, last studied, interval, due, overdue]
  const cases = [
    ['no mark: due a day after the hard session',
      [['2025-03-01', 4]], [], ['hard', '2025-03-01', 1, '2025-03-02', 30]],
    ['a mark moves it on from the day of the mark',
      [['2025-03-01', 4]], ['2025-03-20'], ['mark', '2025-03-20', 3, '2025-03-23', 9]],
    ['a second mark moves it on again',
      [['2025-03-01', 4]], ['2025-03-20', '2025-03-23'], ['mark', '2025-03-23', 7, '2025-03-30', 2]],
    ['two marks on one day are one',
      [['2025-03-01', 4]], ['2025-03-20', '2025-03-20'], ['mark', '2025-03-20', 3, '2025-03-23', 9]],
    ['a session after a mark moves on from the mark',
      [['2025-03-01', 4], ['2025-03-10', 3]], ['2025-03-05'], ['review', '2025-03-10', 7, '2025-03-17', 15]],
    ['a hard session after a mark starts again',
      [['2025-03-01', 4], ['2025-03-10', 5]], ['2025-03-05'], ['hard', '2025-03-10', 1, '2025-03-11', 21]],
    ['a mark on the day of a session counts after it',
      [['2025-03-10', 4]], ['2025-03-10'], ['mark', '2025-03-10', 3, '2025-03-13', 19]],
    ['a mark before the item was hard does nothing',
      [['2025-03-10', 4]], ['2025-03-09'], ['hard', '2025-03-10', 1, '2025-03-11', 21]],
    ['a mark keeps no cleared item alive',
      [['2025-02-01', 4], ['2025-02-02', 1]], ['2025-02-10'], undefined],
  ];
  for (const [what, rows, days, expected] of cases) {
    const review = L.reviewList(sessions(rows), 4, today, marked(...days));
    same(shown(review.items[0]), expected, what);
  }
  // Only the last few marks are kept: the interval stops growing after them,
  // so the schedule is the one that all of them give.
  const many = ['2025-01-02', '2025-01-03', '2025-01-04', '2025-01-05', '2025-01-06', '2025-01-07', '2025-03-30'];
  const kept = marked(...many);
  assert.equal(kept.reviewed[LIMITS].length, 5);
  const all = { ...L.emptyReviewMarks(), reviewed: { [LIMITS]: many } };
  const hard = sessions([['2025-01-01', 4]]);
  same(shown(L.reviewList(hard, 4, today, kept).items[0]), ['mark', '2025-03-30', 30, '2025-04-29', -28]);
  same(shown(L.reviewList(hard, 4, today, all).items[0]), ['mark', '2025-03-30', 30, '2025-04-29', -28]);
  // Undone, the mark is gone.
  const undone = L.unmarkReviewed(marked('2025-03-20'), LIMITS, '2025-03-20');
  same(undone.reviewed, {});
  same(shown(L.reviewList(sessions([['2025-03-01', 4]]), 4, today, undone).items[0]),
    ['hard', '2025-03-01', 1, '2025-03-02', 30]);
});

test('set aside: out of the list until its day, or until the item is studied again', () => {
  const rows = [['2025-01-01', 4], ['2025-01-01', 5, 'Art', 'Hands']];
  const aside = L.setAside(L.emptyReviewMarks(), LIMITS, '2025-03-01', 30);
  same(aside.aside[LIMITS], { on: '2025-03-01', until: '2025-03-31' });
  const list = (extra, today, marks = aside) => {
    const review = L.reviewList(sessions(rows.concat(extra)), 4, day(today), marks);
    return [review.items.map((i) => i.subject), review.aside.map((i) => [i.subject, i.asideUntil])];
  };
  same(list([], '2025-03-01'), [['Art'], [['Math', '2025-03-31']]]);
  same(list([], '2025-03-30'), [['Art'], [['Math', '2025-03-31']]]);
  same(list([], '2025-03-31'), [['Math', 'Art'], []], 'back on its day');
  same(list([['2025-03-01', 3]], '2025-03-10'), [['Art'], [['Math', '2025-03-31']]],
    'a session on the day it was set aside came before it');
  same(list([['2025-03-05', 3]], '2025-03-10'), [['Art', 'Math'], []], 'studied since: back');
  same(list([], '2025-03-10', L.markReviewed(aside, LIMITS, '2025-03-06')), [['Art', 'Math'], []],
    'marked reviewed since: back');
  same(list([], '2025-03-10', L.bringBack(aside, LIMITS)), [['Math', 'Art'], []]);
});

test('start fresh: items last studied before the day leave the list, until undone', () => {
  const rows = [
    ['2023-05-01', 4, 'Math', 'Limits'],
    ['2023-06-01', 5, 'Art', 'Hands'], ['2025-02-10', 3, 'Art', 'Hands'],  // studied since
    ['2024-12-31', 4, 'Bio', 'Cells'],
    ['2025-01-01', 4, 'Chem', 'Moles'],  // on the day itself: kept
  ];
  const today = day('2025-03-01');
  const review = (marks) => L.reviewList(sessions(rows), 4, today, marks);
  const fresh = L.startFresh(L.emptyReviewMarks(), '2025-01-01');
  const after = review(fresh);
  same(after.items.map((i) => i.subject), ['Chem', 'Art']);
  assert.equal(after.cleared, 2);
  // A mark after the day brings a cleared item back.
  same(review(L.markReviewed(fresh, 'bio\ncells', '2025-02-01')).items.map((i) => i.subject),
    ['Chem', 'Bio', 'Art']);
  const undone = review(L.startFresh(fresh, ''));
  same(undone.items.map((i) => i.subject), ['Math', 'Bio', 'Chem', 'Art']);
  assert.equal(undone.cleared, 0);
});

test('the marks as stored: what is not a day, or not in its place, is dropped', () => {
  const empty = { reviewed: {}, aside: {}, freshFrom: '' };
  const cases = [
    [null, empty],
    ['not json', empty],
    ['[1]', empty],
    ['{"reviewed":{"a\\nb":["2025-03-01","2025-02-30","x",7],"c\\nd":"2025-03-01","e\\nf":[]}}',
      { ...empty, reviewed: { 'a\nb': ['2025-03-01'] } }],
    ['{"reviewed":{"a\\nb":["2025-03-09","2025-03-01"]}}', { ...empty, reviewed: { 'a\nb': ['2025-03-01', '2025-03-09'] } }],
    ['{"aside":{"a\\nb":{"on":"2025-03-01","until":"2025-03-31"},"c\\nd":{"on":"2025-03-01"},"e\\nf":5}}',
      { ...empty, aside: { 'a\nb': { on: '2025-03-01', until: '2025-03-31' } } }],
    ['{"freshFrom":"2025-01-01"}', { ...empty, freshFrom: '2025-01-01' }],
    ['{"freshFrom":"January"}', empty],
  ];
  for (const [text, expected] of cases) {
    same(L.parseReviewMarks(text), expected, String(text));
  }
});

// The items of a written-out list that are due today or earlier.
const dueIn = (items) => items.filter((item) => item.overdue >= 0).length;

test('due: the items due today or earlier', () => {
  const list = sessions([['2025-03-01', 4, 'Math', 'A'], ['2025-03-31', 4, 'Math', 'B'],
    ['2025-04-01', 4, 'Math', 'C']]);
  const none = L.emptyReviewMarks();
  same(L.reviewList(list, 4, day('2025-04-01')).items.map((i) => i.overdue), [30, 0, -1]);
  assert.equal(L.dueCountOf(L.reviewItems(list, 4, none), day('2025-04-01'), none), 2);
  assert.equal(L.dueCountOf(L.reviewItems([], 4, none), day('2025-04-01'), none), 0);
});

test('due: the count made without the list is the count of the list', () => {
  // Items due on 03-02 (Math), 03-21 (Art), 03-31 (Bio) and 04-01 (Chem).
  const list = sessions([['2025-03-01', 4], ['2025-03-20', 5, 'Art', 'Hands'], ['2025-03-30', 4, 'Bio', 'Cells'],
    ['2025-03-31', 4, 'Chem', 'Moles'], ['someday', 5, 'Geo', 'Maps']]);
  const none = L.emptyReviewMarks();
  const cases = [
    ['no marks', none, '2025-03-31', 3],
    ['before the first is due', none, '2025-03-01', 0],
    ['set aside', L.setAside(none, LIMITS, '2025-03-10', 30), '2025-03-31', 2],
    ['back from aside on its day', L.setAside(none, LIMITS, '2025-03-10', 21), '2025-03-31', 3],
    ['a fresh start clears the older', L.startFresh(none, '2025-03-15'), '2025-03-31', 2],
    ['marked reviewed: due later', L.markReviewed(none, LIMITS, '2025-03-30'), '2025-03-31', 2],
  ];
  for (const [what, marks, today, due] of cases) {
    assert.equal(dueIn(L.reviewList(list, 4, day(today), marks).items), due, what);
    assert.equal(L.dueCountOf(L.reviewItems(list, 4, marks), day(today), marks), due, what);
  }
});
