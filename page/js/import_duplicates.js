// Marking the rows of a file that the diary already holds.

import { always } from './import_csv.js';

// Marks the valid rows whose six fields the diary already holds, counting
// copies: two equal rows against one stored entry make one duplicate.
export function markDuplicates(rows, counts) {
  markSome(startMarking(rows, counts), always);
  return rows;
}

// A marking of duplicates (see markDuplicates) that goes on where it
// stopped, so that a page can mark a large file in slices.
export function startMarking(rows, counts) {
  return { rows: rows, left: new Map(counts), next: 0 };
}

// Marks rows while more() says to go on; returns whether every row is marked.
export function markSome(marking, more) {
  var rows = marking.rows, left = marking.left;
  for (; marking.next < rows.length && more(); marking.next += 1) {
    var row = rows[marking.next];
    var n = row.message ? 0 : left.get(row.key) || 0;
    row.duplicate = n > 0;
    if (n > 0) left.set(row.key, n - 1);
  }
  return marking.next >= rows.length;
}
