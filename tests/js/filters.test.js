// The filter and its fragment: the logic of page/js/filters.js, run with `node --test`.

import test from 'node:test';
import assert from 'node:assert/strict';
import { entriesOf } from './page_values.js';
import * as filters from '../../page/js/filters.js';

const L = { ...filters };
const entries = (rows) => entriesOf(rows);

test('the filter in the fragment: read, written back, and junk ignored', () => {
  const empty = { subject: '', from: '', to: '', q: '', sort: 'date', dir: 'desc', page: 1 };
  const cases = [
    ['', empty],
    ['#', empty],
    ['#subject=Math&from=2025-01-01&to=2025-02-01&q=kanji+review&sort=date&dir=desc&page=3',
      { subject: 'Math', from: '2025-01-01', to: '2025-02-01', q: 'kanji review', sort: 'date', dir: 'desc', page: 3 }],
    ['subject=R%26D%20%231&q=a%2Bb%3Dc', { ...empty, subject: 'R&D #1', q: 'a+b=c' }],
    ['#from=2025-02-30&to=yesterday', empty],
    ['#sort=colour&dir=desc', empty],
    ['#sort=duration&dir=sideways', { ...empty, sort: 'duration', dir: 'asc' }],
    ['#sort=file', { ...empty, sort: '', dir: 'asc' }],
    ['#dir=desc', empty],
    ['#page=0', empty], ['#page=-2', empty], ['#page=1.5', empty], ['#page=two', empty],
    ['#unknown=1&subject=Art', { ...empty, subject: 'Art' }],
  ];
  for (const [hash, expected] of cases) {
    assert.deepEqual({ ...L.parseFilter(hash) }, expected, hash);
  }

  assert.equal(L.formatFilter(empty), '');
  const full = { subject: 'R&D #1 <x>', from: '2025-01-01', to: '2025-12-31', q: 'a+b c', sort: 'level', dir: 'desc', page: 7 };
  const text = L.formatFilter(full);
  assert.doesNotMatch(text, /[#<> ]/);  // all escaped; & only between members
  assert.deepEqual({ ...L.parseFilter('#' + text) }, full);
  // Ascending is the default direction, page 1 the default page: not written.
  assert.equal(L.formatFilter({ ...empty, sort: 'subject', dir: 'asc', page: 1 }), 'sort=subject');
});

test('entries come newest first unless the address or the person picks another order', () => {
  const order = (f) => [f.sort, f.dir];
  // [fragment, the pick kept in this browser, order]
  const cases = [
    ['', null, ['date', 'desc']],
    ['', '', ['date', 'desc']],
    ['#subject=Math', 'sort=subject', ['subject', 'asc']],
    ['', 'sort=duration&dir=desc', ['duration', 'desc']],
    ['', 'sort=file', ['', 'asc']],
    ['#sort=level', 'sort=file', ['level', 'asc']],  // the address wins over the pick
    ['#sort=file', 'sort=subject', ['', 'asc']],
    ['', 'sort=colour', ['date', 'desc']],  // a damaged pick is no pick
    ['', '{"sort":"x"}', ['date', 'desc']],
  ];
  for (const [hash, picked, expected] of cases) {
    assert.deepEqual(order(L.parseFilter(hash, picked)), expected, hash + ' / ' + picked);
  }
  // Each order is written so that it reads back the same, whatever the pick
  // for the orders an address names; newest first is not written at all.
  const orders = [['date', 'desc', ''], ['date', 'asc', 'sort=date'], ['', 'asc', 'sort=file'],
    ['subject', 'asc', 'sort=subject'], ['level', 'desc', 'sort=level&dir=desc']];
  for (const [sort, dir, text] of orders) {
    const f = { ...L.emptyFilter(), sort, dir };
    assert.equal(L.formatSort(f), text, sort + ' ' + dir);
    assert.equal(L.formatFilter(f), text, sort + ' ' + dir);
    assert.deepEqual(order(L.parseFilter('#' + L.formatFilter(f), text ? 'sort=theme' : null)), [sort, dir], text);
  }
});

test('filtering by subject, date range and words in theme or note', () => {
  const list = entries([
    { date: '2025-01-01', subject: 'Math', theme: 'Limits', challenge: 'epsilon-delta proofs' },
    { date: '2025-01-15', subject: 'math', theme: 'Series' },
    { date: 'last week', subject: 'Math', theme: 'Proofs by induction' },
    { date: '2025-02-01', subject: 'Art', theme: 'Sketching', challenge: 'hands' },
    { date: '2025-02-02', subject: 'Math', theme: 'Kanji?', challenge: '' },
  ]);
  const pick = (hash) => L.applyFilter(list, L.parseFilter(hash)).map((e) => e.index);
  const cases = [
    ['', [0, 1, 2, 3, 4]],
    ['#subject=Math', [0, 2, 4]],  // exact, letter case counts
    ['#from=2025-01-15', [1, 3, 4]],  // a range drops dates that are not days
    ['#to=2025-01-15', [0, 1]],
    ['#from=2025-01-15&to=2025-02-01', [1, 3]],  // both ends included
    ['#q=PROOFS', [0, 2]],  // theme or note, any letter case
    ['#q=proofs+delta', [0]],  // every word
    ['#q=hands', [3]],
    ['#q=math', []],  // the subject is not searched
    ['#q=+++', [0, 1, 2, 3, 4]],  // blanks only: no search
    ['#subject=Math&from=2025-01-01&q=kanji', [4]],
    ['#subject=Nobody', []],
  ];
  for (const [hash, expected] of cases) assert.deepEqual(pick(hash), expected, hash);
});
