// Sorting, paging and the CSV of the entries, then the table (or cards) and
// its controls on the page.

import { byId, el, ownText, setText, writeLocal } from './dom.js';
import { formatCount, monthName, parseDay, plural, today } from './dates.js';
import { formatSort, isFiltered, SORT_KEYS, writeFragment } from './filters.js';
import { correctionCell } from './corrections.js';
import {
  addedIndex, currentFilter, entriesTable, setOrder, setPage, sortedView, tablePageSize
} from './state.js';

// The rows of the page shown, made here when the markup has none.
var ROWS_ID = 'page-rows';

// The elements of the page this module works on, by id; a test checks
// that the markup holds each.
export const IDS = {
  downloadCsv: 'download-csv', pageFirst: 'page-first', pageLast: 'page-last',
  pageGo: 'page-go', pageJump: 'page-jump', pageMonth: 'page-month',
  pageNext: 'page-next', pageNumber: 'page-number', pagePrev: 'page-prev',
  pageStatus: 'page-status', sortNewest: 'sort-newest'
};

// The columns of the CSV, named as in the API; `level` is challenge_level.
export var CSV_FIELDS = ['date', 'subject', 'theme', 'duration', 'challenge', 'challenge_level'];
// What the table's cells hold, in its column order when the header does
// not say otherwise.
export var CELL_FIELDS = ['date', 'subject', 'theme', 'duration', 'challenge_level', 'challenge'];

// Texts in the order a person expects (letter case aside, numbers by
// value). The collator is made when first needed, as it is costly to make.
var collator;
export function compareText(a, b) {
  if (collator === undefined) collator = typeof Intl === 'object' ? new Intl.Collator('en', { numeric: true }) : null;
  return collator ? collator.compare(a, b) : (a < b ? -1 : a > b ? 1 : 0);
}

// A quicker order for the lists of names the page fills as it opens:
// letter case aside, then by character code.
export function compareNames(a, b) {
  var x = a.toLowerCase(), y = b.toLowerCase();
  return x < y ? -1 : x > y ? 1 : a < b ? -1 : a > b ? 1 : 0;
}

// Whether `entries` are in order of their days already, each day's in file
// order, with no date that is not a day: a diary written day by day is, and
// one pass over it spares the sort.
function inDayOrder(entries) {
  for (var i = 0; i < entries.length; i += 1) {
    var e = entries[i], before = entries[i - 1];
    if (e.day === null || (before && (e.day < before.day || e.index < before.index))) return false;
  }
  return true;
}

// A sorted copy. Equal keys keep file order (reversed when descending, so
// "newest first" puts the later of two entries of a day first); entries
// whose date is not a day come last either way.
export function sortEntries(entries, key, dir) {
  if (!key || (key === 'date' && inDayOrder(entries))) return dir === 'desc' ? entries.slice().reverse() : entries.slice();
  var sign = dir === 'desc' ? -1 : 1;
  var compare;
  if (key === 'date') {
    compare = function (a, b) {
      if ((a.day === null) !== (b.day === null)) return a.day === null ? 1 : -1;
      if (a.day === null) return compareText(a.date, b.date) || a.index - b.index;
      return sign * (a.day - b.day || a.index - b.index);
    };
  } else if (key === 'duration' || key === 'level') {
    compare = function (a, b) { return sign * (a[key] - b[key] || a.index - b.index); };
  } else {
    compare = function (a, b) { return sign * (compareText(a[key], b[key]) || a.index - b.index); };
  }
  return entries.slice().sort(compare);
}

// The rows of page `page` (from 1) of `total`, clamped to the pages there are.
export function pageRange(total, page, size) {
  var pages = Math.max(1, Math.ceil(total / size));
  var current = Math.min(Math.max(1, page), pages);
  var first = (current - 1) * size;
  return { page: current, pages: pages, first: first, end: Math.min(total, first + size) };
}

// The months of `rows` (shown in that order, `size` a page) with the page
// that holds the first of each: [{month: 'YYYY-MM', page}], the latest
// month first. Entries whose date is not a day have no month.
export function monthPages(rows, size) {
  var pages = new Map();
  for (var i = 0; i < rows.length; i += 1) {
    if (rows[i].day === null) continue;
    var month = rows[i].date.slice(0, 7);
    if (!pages.has(month)) pages.set(month, Math.floor(i / size) + 1);
  }
  return Array.from(pages, function (p) { return { month: p[0], page: p[1] }; })
    .sort(function (a, b) { return a.month < b.month ? 1 : a.month > b.month ? -1 : 0; });
}

// ---- CSV ----

// Whether a spreadsheet may take `text` for a formula (OWASP's CSV
// injection guidance): when it starts with a tab or a carriage return, or
// when its first character after any blanks is =, +, - or @, since a
// spreadsheet that trims cells on import (LibreOffice's "Remove spaces")
// reads " =1+1" as =1+1. The blanks: every control character (U+0000 to
// U+001F, DEL, U+0080 to U+009F) and every white space character that
// JavaScript's \s matches (space, no-break space, U+1680, U+2000 to U+200A,
// the line and paragraph separators, U+202F, U+205F, U+3000 and the
// byte-order mark), written out so the rule does not follow an engine's
// Unicode version. Quote marks in front are passed over, so that a text
// guarded once is still seen as one: the download's guard and the import's
// unguard both ask this, which keeps the round trip exact.
var FORMULA_START =
  /^'*(?:[\t\r]|[\x00-\x20\x7f-\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff]*[=+\-@])/;
export function mayStartFormula(text) {
  return FORMULA_START.test(text);
}

// One CSV field: quoted when needed (RFC 4180), and with a leading quote
// mark when a spreadsheet could otherwise read the text as a formula. A
// text that already starts with quote marks before such a character gets
// one more, so that taking one off on import gives it back unchanged.
export function csvField(value) {
  var text = String(value);
  if (mayStartFormula(text)) text = "'" + text;
  if (/[",\r\n]/.test(text)) text = '"' + text.replace(/"/g, '""') + '"';
  return text;
}

export function toCsv(entries) {
  var lines = [CSV_FIELDS.join(',')];
  entries.forEach(function (e) {
    lines.push([e.date, e.subject, e.theme, e.duration, e.challenge, e.level].map(csvField).join(','));
  });
  return lines.join('\r\n') + '\r\n';
}

// ---- on the page ----

// The row's cells that hold the person's own texts: subject, theme, note.
var OWN_TEXT_CELLS = [false, true, true, false, false, true];

function entryRow(e, correctable) {
  var tr = el('tr');
  tr.setAttribute('role', 'row');
  if (e.index === addedIndex()) tr.className = 'added';
  [e.date, e.subject, e.theme, String(e.duration), null, e.challenge].forEach(function (text, i) {
    var td = OWN_TEXT_CELLS[i] ? ownText('td') : el('td');
    td.setAttribute('role', 'cell');
    if (text === null) {
      var level = el('span', 'level', String(e.level));
      level.setAttribute('data-level', e.level);
      level.title = 'Challenge level ' + e.level + ' of 5';
      td.appendChild(level);
    } else {
      td.textContent = text;
    }
    tr.appendChild(td);
  });
  if (correctable) tr.appendChild(correctionCell(e));
  return tr;
}

export function renderTable() {
  var table = entriesTable();
  if (!table) return;
  var rows = sortedView();
  var r = pageRange(rows.length, currentFilter().page, tablePageSize());
  setPage(r.page);
  var body = byId(ROWS_ID);
  if (!body) {
    body = el('tbody');
    body.id = ROWS_ID;
    body.setAttribute('role', 'rowgroup');
    table.appendChild(body);
  }
  var fragment = document.createDocumentFragment();
  var correctable = table.classList.contains('correctable');
  for (var i = r.first; i < r.end; i += 1) fragment.appendChild(entryRow(rows[i], correctable));
  body.replaceChildren(fragment);

  setText(IDS.pageStatus, rows.length === 0 ? 'No entries match the filter.' :
    'Showing ' + formatCount(r.first + 1) + '\u2013' + formatCount(r.end) +
    ' of ' + formatCount(rows.length));
  setText(IDS.pageNumber, 'Page ' + formatCount(r.page) + ' of ' + formatCount(r.pages));
  [[IDS.pageFirst, r.page > 1], [IDS.pagePrev, r.page > 1],
   [IDS.pageNext, r.page < r.pages], [IDS.pageLast, r.page < r.pages]].forEach(function (b) {
    var button = byId(b[0]);
    if (button) button.disabled = !b[1];
  });
  showPageJump(rows, r);
  var heads = table.tHead ? table.tHead.rows[0].cells : [];
  Array.prototype.forEach.call(heads, function (th) {
    var key = th.getAttribute('data-sort');
    if (!key) return;
    if (key === currentFilter().sort) th.setAttribute('aria-sort', currentFilter().dir === 'desc' ? 'descending' : 'ascending');
    else th.removeAttribute('aria-sort');
  });
  var newest = byId(IDS.sortNewest);
  if (newest) newest.setAttribute('aria-pressed', String(currentFilter().sort === 'date' && currentFilter().dir === 'desc'));
  var csv = byId(IDS.downloadCsv);
  if (csv) csv.textContent = 'Download CSV (' + plural(rows.length, 'entry', 'entries') + ')';
}

// The order the person last picked is kept in this browser, and is the
// order the page opens in when its address names none.
export var SORT_PICK_KEY = 'studylog.sort';

export function setSort(key, dir) {
  setOrder(key, dir);
  writeLocal(SORT_PICK_KEY, formatSort(currentFilter()));
  writeFragment();
  renderTable();
}

// A long diary is reached by page number or by month, beside the buttons.
// The months are listed again only when the rows or their pages changed.
var listedMonths = { rows: null, size: 0 };
function showPageJump(rows, r) {
  var jump = byId(IDS.pageJump);
  if (!jump) return;
  jump.hidden = r.pages < 2;
  if (jump.hidden) return;
  var go = byId(IDS.pageGo);
  if (go) {
    go.max = String(r.pages);
    go.value = String(r.page);
  }
  var select = byId(IDS.pageMonth);
  if (!select || (listedMonths.rows === rows && listedMonths.size === tablePageSize())) return;
  listedMonths = { rows: rows, size: tablePageSize() };
  var options = [el('option', '', 'choose one')];
  options[0].value = '';
  monthPages(rows, tablePageSize()).forEach(function (m) {
    var option = el('option', '', monthName(parseDay(m.month + '-01')) + ' ' + m.month.slice(0, 4) +
      ', page ' + formatCount(m.page));
    option.value = String(m.page);
    options.push(option);
  });
  select.replaceChildren.apply(select, options);
}

// The page typed in the box, or the month's page picked.
export function goToChosenPage(event) {
  var page = Number(event.target.value);
  if (event.target.id === IDS.pageMonth) event.target.value = '';
  if (Number.isInteger(page) && page >= 1) goToPage(page);
}

export function goToPage(page) {
  setPage(pageRange(sortedView().length, page, tablePageSize()).page);
  writeFragment();
  renderTable();
  // A button that has just been disabled (Next on the last page) passes
  // the focus on to the one that leads back.
  var focused = document.activeElement;
  if (focused && focused.disabled) {
    var back = byId(currentFilter().page > 1 ? IDS.pagePrev : IDS.pageNext);
    if (back && !back.disabled) back.focus();
  }
  var status = byId(IDS.pageStatus);
  if (status && status.scrollIntoView) status.scrollIntoView({ block: 'nearest' });
}

// A part of a file name: the letters and digits of `text` in any script,
// everything else (separators, dots, quotes, controls) one hyphen between
// them, and at most `most` characters.
function nameSafe(text, most) {
  var safe = String(text).normalize('NFC').replace(/[^\p{L}\p{M}\p{N}]+/gu, '-').replace(/^-+|-+$/g, '');
  return Array.from(safe).slice(0, most).join('').replace(/-+$/, '');
}

// The download's file name: what the filter keeps, then the day, such as
// "studylog-Math-from-2025-01-01-to-2025-03-31-with-kanji-2027-01-04.csv";
// the whole diary is "studylog-2027-01-04.csv".
export function downloadName(f, day) {
  var parts = ['studylog', nameSafe(f.subject, 40)];
  if (f.from) parts.push('from-' + f.from);
  if (f.to) parts.push('to-' + f.to);
  var words = nameSafe(f.q, 40);
  if (words) parts.push('with-' + words);
  parts = parts.filter(Boolean);
  // A filter of nothing but signs still says that it is one.
  if (parts.length === 1 && isFiltered(f)) parts.push('filtered');
  return parts.concat(day).join('-') + '.csv';
}

export function downloadCsv() {
  // The byte-order mark lets spreadsheet programs recognise UTF-8.
  var blob = new Blob(['\ufeff' + toCsv(sortedView())], { type: 'text/csv;charset=utf-8' });
  var url = URL.createObjectURL(blob);
  var link = document.createElement('a');
  link.href = url;
  link.download = downloadName(currentFilter(), today());
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(function () { URL.revokeObjectURL(url); }, 10000);
}

// Header cells become buttons that sort by their column: ascending, then
// descending, then back to file order.
export function makeSortable(table) {
  if (!table.tHead) return;
  Array.prototype.forEach.call(table.tHead.rows[0].cells, function (th, i) {
    var field = th.getAttribute('data-field') || CELL_FIELDS[i];
    var key = field === 'challenge_level' ? 'level' : field;
    if (SORT_KEYS.indexOf(key) < 0) return;
    th.setAttribute('data-sort', key);
    var button = el('button', 'sort', th.textContent);
    button.type = 'button';
    button.addEventListener('click', function () {
      var f = currentFilter();
      if (f.sort !== key) setSort(key, 'asc');
      else if (f.dir === 'asc') setSort(key, 'desc');
      else setSort('', 'asc');
    });
    th.replaceChildren(button);
  });
}
