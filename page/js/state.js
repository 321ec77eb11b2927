// The page's state: every entry, the filter, the entries it keeps and in
// what order, the entry added from this page, and the table with its page
// size. This module owns it: the others read it through the functions
// below and change it only through them. The filter is frozen, so a change
// made any other way fails at once.

import { applyFilter, emptyFilter } from './filters.js';
import { sortEntries } from './table.js';

// Rows a page of the table shows; a phone shows fewer, as cards.
var PAGE_SIZE = 100;
var PHONE_PAGE_SIZE = 25;

var entries = [];     // every entry, file order
var listed = 0;       // how many of them, from the first, were read from the server's list
var filter = null;    // made when first read
var view = [];        // what the filter keeps, file order
var sorted = null;    // the view in the chosen order, made when first needed
var added = -1;       // index of the entry added from this page, to mark it
var pageSize = PAGE_SIZE;
var table = null;

export function allEntries() { return entries; }

// The entries become `list`, as the server listed them.
export function setEntries(list) {
  entries = list;
  listed = list.length;
}

// Appends an entry read or added after the page opened.
export function addEntry(e) { entries.push(e); }

// How many entries, from the first, the page read from the server's list;
// those after them were added from this page since (and others may stand
// before them in the diary).
export function listedCount() { return listed; }

export function currentFilter() {
  if (!filter) filter = Object.freeze(emptyFilter());
  return filter;
}

// The filter becomes `f` (copied); the view follows at the next refilter().
export function setFilter(f) {
  filter = Object.freeze(Object.assign({}, f));
  sorted = null;
}

// The table's order becomes `key` and `dir`, from its first page.
export function setOrder(key, dir) {
  setFilter(Object.assign({}, currentFilter(), { sort: key, dir: dir, page: 1 }));
}

export function setPage(page) {
  if (page !== currentFilter().page) filter = Object.freeze(Object.assign({}, filter, { page: page }));
}

// The view made again from the entries and the filter.
export function refilter() {
  view = applyFilter(entries, currentFilter());
  sorted = null;
}

export function filteredView() { return view; }

export function sortedView() {
  if (!sorted) sorted = sortEntries(view, currentFilter().sort, currentFilter().dir);
  return sorted;
}

export function addedIndex() { return added; }

export function markAdded(index) { added = index; }

export function tablePageSize() { return pageSize; }

// A phone's page of the table holds fewer rows.
export function fitPageSize(phone) { pageSize = phone ? PHONE_PAGE_SIZE : PAGE_SIZE; }

export function entriesTable() { return table; }

export function setEntriesTable(node) { table = node; }
