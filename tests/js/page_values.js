// Values for the tests of the page's modules, made as the page makes them.

import { makeEntry } from '../../page/js/dates.js';

// Entries made the way the page makes them from its data: each row gives
// what it needs and takes the rest from a plain Math session.
export function entriesOf(rows) {
  return rows.map((r, i) => makeEntry(i, r.date ?? '2025-03-03', r.subject ?? 'Math', r.theme ?? '',
    String(r.duration ?? 30), r.challenge ?? '', String(r.level ?? 3)));
}

// A value as its JSON gives it back, for deepEqual against plain values:
// no undefined fields, no objects of other kinds.
export const plain = (value) => (value === undefined ? value : JSON.parse(JSON.stringify(value)));

// A module of the page loaded afresh, with its own state, for a test that
// needs the state of a new page. Its imports are the shared ones.
let copies = 0;
export function freshModule(name) {
  copies += 1;
  return import(new URL(`../../page/js/${name}.js?copy=${copies}`, import.meta.url));
}
