// The printed report.

import { byId, el, on } from './dom.js';
import { dayKey, formatCount, formatHours, parseDay, plural, summarize, today } from './dates.js';
import { currentFilter, entriesTable, filteredView, sortedView } from './state.js';
import { drawEveryBox, fillTable, redrawBoxes, renderHeatmap, renderWeekChart } from './charts.js';
import { chartGoal } from './goals.js';
import { currentReview, dueText } from './review.js';

// The elements of the page this module works on, by id; a test checks
// that the markup holds each.
export const IDS = {
  goalBars: 'goal-bars', heatmap: 'heatmap', printReport: 'print-report',
  printReportButton: 'print-report-button', subjectChart: 'subject-chart', weekChart: 'week-chart'
};

// ---- the printed report ----
// Made only when printing: every entry the filter keeps, in the chosen
// order, with the figures, the charts and the review list, on a page of
// its own that the print stylesheet shows instead of the screen's.

// The days (ms) a report covers: the filter's From and To where set, else
// the first and last dated entry it keeps; either is null when unknown.
export function reportDays(filter, view) {
  var first = null, last = null;
  view.forEach(function (e) {
    if (e.day === null) return;
    if (first === null || e.day < first) first = e.day;
    if (last === null || e.day > last) last = e.day;
  });
  var from = filter.from ? parseDay(filter.from) : null;
  var to = filter.to ? parseDay(filter.to) : null;
  return { first: from !== null ? from : first, last: to !== null ? to : last };
}

// The span the report's charts cover, or null when its days are not known
// (the charts then show what the screen does).
export function chartSpan(days) {
  return days.first !== null && days.last !== null && days.first <= days.last ? days : null;
}

export function reportScope(filter, days) {
  var from = days.first !== null ? dayKey(days.first) : '';
  var to = days.last !== null ? dayKey(days.last) : '';
  var parts = [from || to ? (from || 'the start') + ' to ' + (to || 'today') : 'No dated entries',
    filter.subject ? 'Subject: ' + filter.subject : 'All subjects'];
  if (filter.q.trim()) parts.push('Search: \u201c' + filter.q.trim() + '\u201d');
  return parts.join(' \u00b7 ');
}

// One item of the review list as the report's row, in the review list's
// words: when it was hard, when it was last studied (or marked reviewed),
// when it is due, counted from that (or the day it was moved from), and
// how that stands today. The days come as phrases (see fillTable), so that
// their cells may take two lines and leave the texts room, but never break
// a date.
export function reviewRow(item) {
  var last = item.last === 'review' ? [item.lastDate, '(level ' + item.lastLevel + ')'] :
    item.last === 'mark' ? ['marked reviewed', item.lastDate] : '\u2014';
  // A daily limit or a spread may show it later than its interval gives.
  var due = item.intervalDue && item.intervalDue !== item.due ? [item.due + ',', 'moved from', item.intervalDue] :
    [item.due + ',', plural(item.interval, 'day', 'days') + ' after'];
  return [item.subject, item.theme, item.note, [item.hardDate, '(level ' + item.level + ')'], last, due,
    dueText(item)];
}

// A word this long may be wider than its column on paper: it is given
// places to break, every few characters, so that the report keeps to the
// page while every shorter word stays whole.
var LONG_WORD = /\S{25,}/g;
var LONG_WORD_PIECE = 12;

// The pieces of `text` between which a line may break though no space is
// there; the text itself when it holds no long word.
export function breakablePieces(text) {
  var pieces = [''], at = 0;
  text.replace(LONG_WORD, function (word, start) {
    var chars = Array.from(word);
    // What leads up to the word goes with the piece before it.
    pieces[pieces.length - 1] += text.slice(at, start) + chars.slice(0, LONG_WORD_PIECE).join('');
    for (var i = LONG_WORD_PIECE; i < chars.length; i += LONG_WORD_PIECE) {
      pieces.push(chars.slice(i, i + LONG_WORD_PIECE).join(''));
    }
    at = start + word.length;
    return word;
  });
  pieces[pieces.length - 1] += text.slice(at);
  return pieces;
}

// ---- on the page ----

// Lets the long words of the table's texts break (see breakablePieces);
// dates and numbers never hold one.
function letLongWordsBreak(table) {
  Array.prototype.forEach.call(table.tBodies[0].rows, function (row) {
    Array.prototype.forEach.call(row.cells, function (cell) {
      if (cell.firstElementChild) return;  // phrases, which never break
      var pieces = breakablePieces(cell.textContent);
      if (pieces.length < 2) return;
      cell.replaceChildren();
      pieces.forEach(function (piece, i) {
        if (i) cell.appendChild(document.createElement('wbr'));
        cell.appendChild(document.createTextNode(piece));
      });
    });
  });
}

function reportSection(title, content) {
  var section = el('section', 'report-part');
  section.appendChild(el('h2', '', title));
  section.appendChild(content);
  return section;
}

function cloneOf(id) {
  var node = byId(id);
  if (!node) return el('p', 'note', '');
  var copy = node.cloneNode(true);
  copy.removeAttribute('id');
  copy.removeAttribute('tabindex');
  copy.removeAttribute('role');
  copy.removeAttribute('class');
  return copy;
}

function buildReport() {
  var report = byId(IDS.printReport);
  if (!report || !entriesTable()) return;
  drawEveryBox();
  var days = reportDays(currentFilter(), filteredView());
  var sum = summarize(filteredView());
  var parts = [el('h1', '', 'Study log report'), el('p', 'report-scope', reportScope(currentFilter(), days)),
    el('p', 'report-printed', 'Printed on ' + today())];
  var figures = el('dl', 'report-figures');
  [['Entries', formatCount(sum.count)], ['Hours', formatHours(sum.minutes)],
   ['Minutes', formatCount(sum.minutes)], ['Subjects', formatCount(sum.subjects)]]
    .forEach(function (pair) {
      var d = el('div');
      d.appendChild(el('dt', '', pair[0]));
      d.appendChild(el('dd', '', pair[1]));
      figures.appendChild(d);
    });
  parts.push(figures);
  if (byId(IDS.goalBars)) parts.push(reportSection('Weekly goals', cloneOf(IDS.goalBars)));
  // The charts over the report's days, whatever the screen shows; the
  // screen's come back after printing.
  var span = chartSpan(days);
  renderWeekChart(filteredView(), chartGoal(), span);
  renderHeatmap(filteredView(), span);
  parts.push(reportSection('Minutes per week', cloneOf(IDS.weekChart)));
  parts.push(reportSection('Minutes per day', cloneOf(IDS.heatmap)));
  parts.push(reportSection('Per subject', cloneOf(IDS.subjectChart)));
  var review = currentReview();
  var reviewTable = el('table', 'plain report-review');
  fillTable(reviewTable, ['Subject', 'Theme', 'Note', 'Hard on', 'Last studied', 'Due', 'Status'],
    review.items.map(reviewRow), [0, 1, 2]);
  letLongWordsBreak(reviewTable);
  parts.push(reportSection('What to review', review.items.length ? reviewTable : el('p', 'note', 'Nothing to review.')));
  var entries = el('table', 'plain report-entries');
  fillTable(entries, ['Date', 'Subject', 'Theme', 'Minutes', 'Level', 'Challenge'], sortedView().map(function (e) {
    return [e.date, e.subject, e.theme, String(e.duration), String(e.level), e.challenge];
  }), [1, 2, 5]);
  letLongWordsBreak(entries);
  parts.push(reportSection('Entries (' + formatCount(sum.count) + ')', entries));
  report.replaceChildren.apply(report, parts);
}

export function setupPrint() {
  on(IDS.printReportButton, 'click', function () { window.print(); });
  // The browser's own Print (a menu, Ctrl+P) gets the same report.
  window.addEventListener('beforeprint', buildReport);
  window.addEventListener('afterprint', function () {
    var report = byId(IDS.printReport);
    if (report) report.replaceChildren();
    redrawBoxes([IDS.weekChart, IDS.heatmap]);
  });
}
