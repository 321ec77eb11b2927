// The filter (subject, date range, words), kept in the address's fragment,
// then its controls on the page.

import { byId, option } from './dom.js';
import { parseDay, searchText } from './dates.js';
import { allEntries, currentFilter, setFilter } from './state.js';
import { compareNames } from './table.js';
import { renderAll } from './render.js';

// The elements of the page this module works on, by id; a test checks
// that the markup holds each.
export const IDS = {
  fltFrom: 'flt-from', fltQ: 'flt-q', fltSubject: 'flt-subject', fltTo: 'flt-to',
  subjectList: 'subject-list'
};

export var SORT_KEYS = ['date', 'subject', 'theme', 'duration', 'level', 'challenge'];

// ---- the filter, kept in the address's fragment ----

// Newest first, unless the fragment or the person's own pick says otherwise.
var DEFAULT_SORT = { sort: 'date', dir: 'desc' };

export function emptyFilter() {
  return { subject: '', from: '', to: '', q: '', sort: DEFAULT_SORT.sort, dir: DEFAULT_SORT.dir, page: 1 };
}

// The order that fragment parameters name: a column and a direction, or
// "sort=file" for the order the entries were added (sort ''); null when
// they name none.
function sortOf(params) {
  var sort = params.get('sort');
  if (sort === 'file') return { sort: '', dir: 'asc' };
  if (SORT_KEYS.indexOf(sort) >= 0) return { sort: sort, dir: params.get('dir') === 'desc' ? 'desc' : 'asc' };
  return null;
}

// The filter a fragment such as "#subject=Math&from=2025-01-01&q=kanji"
// names. Without an order of its own it takes `picked` (an order as
// formatSort writes it), else newest first. What is not understood is left
// at its default.
export function parseFilter(hash, picked) {
  var f = emptyFilter();
  var params = new URLSearchParams(String(hash || '').replace(/^#/, ''));
  f.subject = params.get('subject') || '';
  f.q = params.get('q') || '';
  ['from', 'to'].forEach(function (name) {
    var value = params.get(name) || '';
    if (parseDay(value) !== null) f[name] = value;
  });
  var order = sortOf(params) || sortOf(new URLSearchParams(picked || '')) || DEFAULT_SORT;
  f.sort = order.sort;
  f.dir = order.dir;
  var page = Number(params.get('page'));
  if (Number.isInteger(page) && page > 1) f.page = page;
  return f;
}

// The order's part of a fragment: empty for newest first.
export function formatSort(f) {
  if (f.sort === DEFAULT_SORT.sort && f.dir === DEFAULT_SORT.dir) return '';
  if (!f.sort) return 'sort=file';
  return 'sort=' + f.sort + (f.dir === 'desc' ? '&dir=desc' : '');
}

// The fragment for a filter, without the "#"; empty for the whole diary
// newest first.
export function formatFilter(f) {
  var params = new URLSearchParams();
  if (f.subject) params.set('subject', f.subject);
  if (f.from) params.set('from', f.from);
  if (f.to) params.set('to', f.to);
  if (f.q) params.set('q', f.q);
  new URLSearchParams(formatSort(f)).forEach(function (value, name) { params.set(name, value); });
  if (f.page > 1) params.set('page', String(f.page));
  return params.toString();
}

export function isFiltered(f) {
  return Boolean(f.subject || f.from || f.to || f.q.trim());
}

// The entries the filter keeps, in file order. A date range keeps only
// entries whose date is a day; the search wants every word of the query
// somewhere in the theme or the challenge note, letter case aside.
export function applyFilter(entries, f) {
  var words = searchWords(f);
  var from = f.from ? parseDay(f.from) : null;
  var to = f.to ? parseDay(f.to) : null;
  var ranged = from !== null || to !== null;
  return entries.filter(function (e) {
    if (f.subject && e.subject !== f.subject) return false;
    if (ranged) {
      if (e.day === null) return false;
      if (from !== null && e.day < from) return false;
      if (to !== null && e.day > to) return false;
    }
    return hasEveryWord(searchText(e), words);
  });
}

// The words of the filter's search, in lower case.
export function searchWords(f) {
  return f.q.toLowerCase().split(/\s+/).filter(Boolean);
}

// Whether a lower-case `text` holds each of `words`.
export function hasEveryWord(text, words) {
  for (var i = 0; i < words.length; i += 1) {
    if (text.indexOf(words[i]) < 0) return false;
  }
  return true;
}

// ---- on the page ----

export function writeFragment() {
  var text = formatFilter(currentFilter());
  var url = location.pathname + location.search + (text ? '#' + text : '');
  try { history.replaceState(null, '', url); } catch (e) { location.hash = text; }
}

export function showFilterControls() {
  var f = currentFilter();
  var set = function (id, value) { var n = byId(id); if (n) n.value = value; };
  var select = byId(IDS.fltSubject);
  if (select && f.subject && !Array.prototype.some.call(select.options, function (o) { return o.value === f.subject; })) {
    select.appendChild(option(f.subject));
  }
  set(IDS.fltSubject, f.subject);
  set(IDS.fltFrom, f.from);
  set(IDS.fltTo, f.to);
  set(IDS.fltQ, f.q);
}

export function fillSubjectLists() {
  var subjects = Array.from(new Set(allEntries().map(function (e) { return e.subject; })))
    .sort(compareNames);
  var list = byId(IDS.subjectList);
  if (list) {
    list.replaceChildren.apply(list, subjects.filter(function (s) { return s.trim() !== ''; })
      .map(function (s) { return option(s); }));
  }
  var select = byId(IDS.fltSubject);
  if (select) {
    var options = [option('', 'All subjects')].concat(subjects.filter(Boolean).map(function (s) {
      return option(s);
    }));
    select.replaceChildren.apply(select, options);
  }
}

export function onFilterInput() {
  var get = function (id) { var n = byId(id); return n ? n.value : ''; };
  setFilter(Object.assign({}, currentFilter(), {
    subject: get(IDS.fltSubject),
    from: parseDay(get(IDS.fltFrom)) !== null ? get(IDS.fltFrom) : '',
    to: parseDay(get(IDS.fltTo)) !== null ? get(IDS.fltTo) : '',
    q: get(IDS.fltQ),
    page: 1
  }));
  writeFragment();
  renderAll();
}
