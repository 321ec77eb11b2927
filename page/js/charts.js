// The charts: minutes per week, per subject and per day, drawn as they
// come near the screen.

import { byId, el, ownText, setText, svg, svgText, withTitle } from './dom.js';
import { DAY_MS, dayKey, formatCount, formatMinutes, mondayOf, monthName, plural } from './dates.js';
import { compareText } from './table.js';

// The elements of the page this module works on, by id; a test checks
// that the markup holds each.
export const IDS = {
  heatmap: 'heatmap', heatmapNote: 'heatmap-note', subjectChart: 'subject-chart',
  weekChart: 'week-chart', weekNote: 'week-note', weekRange: 'week-range', weekTable: 'week-table'
};

var TREND_WEEKS = 52;
var CALENDAR_WEEKS = 53;
var SUBJECT_COLUMNS = ['Subject', 'Time', 'Share', 'Entries', 'Avg. level'];

// Minutes per day, keyed by the day's UTC midnight.
export function dayTotals(entries) {
  var totals = new Map();
  entries.forEach(function (e) {
    if (e.day !== null) totals.set(e.day, (totals.get(e.day) || 0) + e.duration);
  });
  return totals;
}

// Minutes per Monday-to-Sunday week over `weeks` weeks ending with the week
// of `endDay` (ms), and the minutes of dated entries before and after them.
export function weekBuckets(entries, endDay, weeks) {
  var start = mondayOf(endDay) - (weeks - 1) * 7 * DAY_MS;
  var minutes = new Array(weeks).fill(0);
  var before = 0, after = 0;
  entries.forEach(function (e) {
    if (e.day === null) return;
    var week = Math.floor((e.day - start) / (7 * DAY_MS));
    if (week < 0) before += e.duration;
    else if (week >= weeks) after += e.duration;
    else minutes[week] += e.duration;
  });
  return { start: start, minutes: minutes, before: before, after: after };
}

// Per subject: minutes, share of all minutes, entries, average challenge
// level; the most studied first.
export function subjectStats(entries) {
  var bySubject = new Map();
  var total = 0;
  entries.forEach(function (e) {
    var s = bySubject.get(e.subject);
    if (!s) bySubject.set(e.subject, s = { subject: e.subject, minutes: 0, count: 0, levels: 0 });
    s.minutes += e.duration;
    s.count += 1;
    s.levels += e.level;
    total += e.duration;
  });
  return Array.from(bySubject.values(), function (s) {
    return {
      subject: s.subject, minutes: s.minutes, count: s.count,
      share: total > 0 ? s.minutes / total : 0, level: s.levels / s.count
    };
  }).sort(function (a, b) { return b.minutes - a.minutes || compareText(a.subject, b.subject); });
}

// The Monday-to-Sunday weeks that the days from `first` to `last` (ms)
// touch, at least one.
export function weeksSpanned(first, last) {
  return Math.max(1, Math.floor((mondayOf(last) - mondayOf(first)) / (7 * DAY_MS)) + 1);
}

function heatLevel(minutes, max) {
  if (minutes <= 0 || max <= 0) return 0;
  var ratio = minutes / max;
  return ratio > 0.75 ? 4 : ratio > 0.5 ? 3 : ratio > 0.25 ? 2 : 1;
}

// What the calendar shows of the day totals (ms -> minutes): the weeks up to
// `shownWeeks` that end with the week of the last day, from the Monday of
// the first day or of the earliest week shown (`start`); the days before
// those weeks (`hiddenDays`), the days shown with study (`active`) and the
// busiest of them (`best`, with `max` minutes). `days` ({first, last}),
// when given, are the first and last day instead of those with study.
// Null when there is no day.
export function heatmapSpan(totals, shownWeeks, days) {
  if (!totals.size) return null;
  var first = Infinity, last = -Infinity;
  totals.forEach(function (minutes, ms) {
    if (ms < first) first = ms;
    if (ms > last) last = ms;
  });
  if (days) { first = days.first; last = days.last; }
  var earliestShown = mondayOf(last) - (shownWeeks - 1) * 7 * DAY_MS;
  var span = { start: Math.max(mondayOf(first), earliestShown), last: last,
    max: 0, best: 0, active: 0, hiddenDays: 0 };
  totals.forEach(function (minutes, ms) {
    if (ms < earliestShown) { span.hiddenDays += 1; return; }
    span.active += 1;
    if (minutes > span.max) { span.max = minutes; span.best = ms; }
  });
  return span;
}

// ---- on the page ----

// The width a chart has inside its card, worked out from the window's
// width and the page's margins. On a phone window.innerWidth would lay
// the page out to answer (the viewport's scale depends on the content),
// so there the page's width is the screen's, which it is made to fit.
export function isPhone() {
  return typeof matchMedia === 'function' && matchMedia('(max-width: 600px)').matches;
}
// The page's width, its margins and the cards' padding and border are
// the stylesheet's (custom properties on the root, the padding smaller on a
// phone), read afresh each time as the window may have changed.
function layoutSizes() {
  var style = getComputedStyle(document.documentElement);
  var px = function (name) { return parseFloat(style.getPropertyValue(name)) || 0; };
  return { page: px('--page-width'), pagePad: px('--page-pad'), cardPad: px('--card-pad'),
    cardBorder: px('--card-border') };
}
function chartRoom() {
  var s = layoutSizes();
  var page = isPhone() ? Math.min(screen.width || 600, window.outerWidth || 600, 600) :
    Math.min(window.innerWidth || s.page, s.page);
  return page - 2 * s.pagePad - 2 * (s.cardPad + s.cardBorder);
}
// The room the charts are drawn for, measured when a chart first needs it:
// reading the stylesheet makes the browser work out the style of the whole
// page there and then, which at start would be done twice.
var measuredRoom = 0;  // 0 until a chart first needs it
function chartWidth() {
  if (!measuredRoom) measuredRoom = chartRoom();
  return measuredRoom;
}

// Measures the room again after the window changed: whether the charts
// drawn for the old room should be drawn again. Nothing drawn yet, nothing
// to redraw.
export function roomChanged() {
  if (!measuredRoom) return false;
  var room = chartRoom();
  if (room === measuredRoom) return false;
  measuredRoom = room;
  return true;
}

// As many weeks as fit in the room, between 8 and `most`.
function weeksThatFit(room, margin, step, most) {
  return Math.max(8, Math.min(most, Math.floor((room - margin) / step)));
}

// A share of the time as a percentage, always with one decimal, so that
// the figures of a list line up and read alike: "17.0%", "18.2%".
export function formatShare(share) {
  return (Math.round(share * 1000) / 10).toFixed(1) + '%';
}

// A weekly goal as it was set, in minutes: "weekly goal 600 min".
export function goalLabel(goal) {
  return 'weekly goal ' + formatCount(goal) + ' min';
}

// Minutes per week over the weeks that fit (52 at most) up to the latest
// day with an entry, no more than the weeks from the earliest; or over the
// weeks of `span` ({first, last} days, for the printed report) when given;
// one bar per week, with a table of the same numbers for screen readers,
// and a line at the weekly goal when there is one.
export function renderWeekChart(view, goal, span) {
  var box = byId(IDS.weekChart);
  if (!box) return;
  var latest = null, earliest = null;
  view.forEach(function (e) {
    if (e.day === null) return;
    if (latest === null || e.day > latest) latest = e.day;
    if (earliest === null || e.day < earliest) earliest = e.day;
  });
  var table = byId(IDS.weekTable);
  if (latest === null) {
    box.replaceChildren(el('p', 'note', 'No entry has a date in the form YYYY-MM-DD.'));
    if (table) table.replaceChildren();
    setText(IDS.weekRange, '');
    return;
  }
  // A goal's label gets a band of its own above the bars, never over them.
  var left = 48, top = goal ? 26 : 10, plot = 120, bottom = 22, step = 17;
  var weeks = span ? Math.min(TREND_WEEKS, weeksSpanned(span.first, span.last)) :
    Math.min(weeksSpanned(earliest, latest), weeksThatFit(chartWidth(), left + 4, step, TREND_WEEKS));
  if (span) latest = span.last;
  var b = weekBuckets(view, latest, weeks);
  var max = Math.max(goal || 0, Math.max.apply(null, b.minutes));
  var width = left + weeks * step + 4, height = top + plot + bottom;
  setText(IDS.weekRange, 'the ' + weeks + ' weeks up to ' + dayKey(latest));
  var chart = svg('svg', {
    width: width, height: height, viewBox: '0 0 ' + width + ' ' + height, role: 'img',
    'aria-label': 'Minutes per week, the ' + weeks + ' weeks up to ' + dayKey(latest) +
      (goal ? '; the ' + goalLabel(goal) : '') + '; the numbers are in the table that follows.'
  });
  chart.appendChild(svg('line', { 'class': 'axis', x1: left, x2: width, y1: top + plot + 0.5, y2: top + plot + 0.5 }));
  chart.appendChild(svgText(left - 6, top + 8, formatMinutes(max), { 'text-anchor': 'end' }));
  chart.appendChild(svgText(left - 6, top + plot, '0', { 'text-anchor': 'end' }));
  var rows = [];
  var lastMonth = -1, lastLabel = -Infinity;
  b.minutes.forEach(function (minutes, i) {
    var start = b.start + i * 7 * DAY_MS;
    var month = new Date(start).getUTCMonth();
    if (month !== lastMonth) {
      lastMonth = month;
      if (i - lastLabel >= 3) {  // room for "Sep" at 17 px a week
        lastLabel = i;
        var name = monthName(start);
        chart.appendChild(svgText(left + i * step, top + plot + 16, name));
      }
    }
    var h = max ? Math.round(plot * minutes / max) : 0;
    if (minutes > 0) h = Math.max(h, 2);
    var bar = svg('rect', { 'class': 'bar', x: left + i * step + 2, y: top + plot - h, width: step - 4, height: h,
      'data-week': dayKey(start), 'data-minutes': minutes });
    chart.appendChild(withTitle(bar, 'Week of ' + dayKey(start) + ': ' + formatMinutes(minutes)));
    rows.push([dayKey(start), String(minutes)]);
  });
  if (goal) {
    var y = top + plot - Math.round(plot * goal / max) + 0.5;
    chart.appendChild(withTitle(svg('line', { 'class': 'goal-line', x1: left, x2: width, y1: y, y2: y,
      'data-goal': goal }), 'The ' + goalLabel(goal)));
    var label = goalLabel(goal);
    var key = width - 4 - label.length * 7 - 6;  // a generous 7 px a character
    chart.appendChild(svg('line', { 'class': 'goal-line', x1: key - 20, x2: key, y1: 9.5, y2: 9.5 }));
    chart.appendChild(svgText(width - 4, 13, label, { 'text-anchor': 'end', 'class': 'goal-label' }));
  }
  box.replaceChildren(chart);
  if (table) fillTable(table, ['Week from', 'Minutes'], rows);
  var note = byId(IDS.weekNote);
  if (note) {
    note.textContent = b.before ? formatCount(b.before) + ' minutes from earlier weeks are not shown.' : '';
    note.hidden = !b.before;
  }
}

// A table of `heads` over `rows`. A cell is a text, or a list of phrases,
// each kept on one line, the line breaking only between them.
// `ownColumns` are the indexes of the columns that hold a person's own
// texts, which take their direction from themselves.
export function fillTable(table, heads, rows, ownColumns) {
  var head = el('thead'), tr = el('tr');
  heads.forEach(function (h) {
    var th = el('th', '', h);
    th.scope = 'col';
    tr.appendChild(th);
  });
  head.appendChild(tr);
  var body = el('tbody');
  rows.forEach(function (cells) {
    var row = el('tr');
    cells.forEach(function (c, i) {
      row.appendChild(Array.isArray(c) ? phrasesCell(c) : ownColumns && ownColumns.indexOf(i) >= 0 ? ownText('td', '', c) : el('td', '', c));
    });
    body.appendChild(row);
  });
  table.replaceChildren(head, body);
}

function phrasesCell(phrases) {
  var cell = el('td');
  phrases.forEach(function (phrase, i) {
    if (i) cell.appendChild(document.createTextNode(' '));
    cell.appendChild(el('span', 'nowrap', phrase));
  });
  return cell;
}

// A calendar of minutes per day: the weeks that fit (53 at most) up to
// the latest day.
// The calendar's layout: the room left of the weeks, above them, a cell's
// pitch and its size.
var HEAT = { left: 30, top: 18, step: 15, cell: 12 };

// The calendar of the day totals in the room it has.
function heatmapSvg(span, totals, room) {
  var start = span.start, last = span.last, max = span.max;
  var left = HEAT.left, top = HEAT.top, step = HEAT.step, cell = HEAT.cell;
  var weeks = Math.floor((last - start) / DAY_MS / 7) + 1;
  var width = left + weeks * step, height = top + 7 * step;
  var map = svg('svg', {
    role: 'img', 'class': 'heat',
    'aria-label': 'Minutes per day from ' + dayKey(start) + ' to ' + dayKey(last) + ': ' +
      plural(span.active, 'day', 'days') + ' with study, the most ' + formatMinutes(max) + ' on ' + dayKey(span.best) + '.'
  });
  ['Mon', 'Wed', 'Fri'].forEach(function (name, i) {
    map.appendChild(svgText(0, top + (i * 2) * step + cell - 2, name));
  });
  var labelEnd = -Infinity, lastMonth = -1;
  for (var ms = start, i = 0; ms <= last; ms += DAY_MS, i += 1) {
    var week = Math.floor(i / 7), weekday = i % 7;
    var date = new Date(ms);
    if (weekday === 0 && date.getUTCMonth() !== lastMonth) {
      lastMonth = date.getUTCMonth();
      var x = left + week * step;
      var month = monthName(ms);
      if (labelEnd === -Infinity || lastMonth === 0) month += ' ' + date.getUTCFullYear();
      var end = x + month.length * 7;  // about 7 px a character at 12 px
      if (x >= labelEnd + 8 && end <= Math.max(width, room)) {
        map.appendChild(svgText(x, 12, month));
        labelEnd = end;
        width = Math.max(width, Math.ceil(labelEnd + 2));
      }
    }
    var minutes = totals.get(ms);
    var rect = svg('rect', {
      x: left + week * step, y: top + weekday * step, width: cell, height: cell, rx: 2,
      'class': 'h' + heatLevel(minutes || 0, max), 'data-date': dayKey(ms)
    });
    if (minutes !== undefined) rect.setAttribute('data-minutes', minutes);
    map.appendChild(withTitle(rect, dayKey(ms) + ': ' + (minutes !== undefined ? formatMinutes(minutes) : 'no entries')));
  }
  map.setAttribute('width', width);
  map.setAttribute('height', height);
  map.setAttribute('viewBox', '0 0 ' + width + ' ' + height);
  return map;
}

// The calendar, over the days of `days` ({first, last}, for the printed
// report; 53 weeks at most) when given.
export function renderHeatmap(view, days) {
  var box = byId(IDS.heatmap);
  var note = byId(IDS.heatmapNote);
  if (!box) return;
  var totals = dayTotals(view);
  var shownWeeks = days ? CALENDAR_WEEKS : weeksThatFit(chartWidth(), HEAT.left, HEAT.step, CALENDAR_WEEKS);
  var span = heatmapSpan(totals, shownWeeks, days);
  var text = '';
  if (!span) {
    text = 'No entry has a date in the form YYYY-MM-DD, so there is nothing to place on the calendar.';
  } else if (span.hiddenDays) {
    text = 'Showing the last ' + shownWeeks + ' weeks; ' + span.hiddenDays +
      (span.hiddenDays === 1 ? ' earlier day' : ' earlier days') + ' with entries not shown.';
  }
  if (note) {
    note.textContent = text;
    note.hidden = text === '';
  }
  if (span) box.replaceChildren(heatmapSvg(span, totals, chartWidth()));
  else box.replaceChildren();
}

// Per subject: a table with a bar for the share.
export function renderSubjects(view) {
  var box = byId(IDS.subjectChart);
  if (!box) return;
  var stats = subjectStats(view);
  if (!stats.length) {
    box.replaceChildren(el('p', 'note', 'No entries match the filter.'));
    return;
  }
  // Roles are spelled out: on a phone the rows are laid out as a list,
  // and a table whose parts are not displayed as such loses them.
  var table = el('table', 'plain');
  table.setAttribute('role', 'table');
  var caption = el('caption', 'sr-only', 'Minutes, share of the time, entries and average challenge level per subject');
  table.appendChild(caption);
  var head = el('thead'), hr = el('tr');
  head.setAttribute('role', 'rowgroup');
  hr.setAttribute('role', 'row');
  SUBJECT_COLUMNS.forEach(function (h, i) {
    var th = el('th', i === 0 || i === 2 ? '' : 'num', h);
    th.scope = 'col';
    th.setAttribute('role', 'columnheader');
    hr.appendChild(th);
  });
  head.appendChild(hr);
  table.appendChild(head);
  var body = el('tbody');
  body.setAttribute('role', 'rowgroup');
  function cell(className, text, label) {
    var td = el('td', className, text);
    td.setAttribute('role', 'cell');
    if (label) td.setAttribute('data-label', label);
    return td;
  }
  stats.forEach(function (s) {
    var tr = el('tr');
    tr.setAttribute('role', 'row');
    tr.setAttribute('data-subject', s.subject);
    var name = cell('', s.subject);
    name.dir = 'auto';
    tr.appendChild(name);
    var time = cell('num', formatMinutes(s.minutes), SUBJECT_COLUMNS[1]);
    time.setAttribute('data-minutes', s.minutes);
    tr.appendChild(time);
    var shareCell = cell(''), share = el('div', 'share'), bar = el('span', 'share-bar'), fill = el('span');
    var percent = formatShare(s.share);
    fill.style.width = percent;
    bar.appendChild(fill);
    share.appendChild(bar);
    share.appendChild(el('span', '', percent));
    shareCell.appendChild(share);
    tr.appendChild(shareCell);
    tr.appendChild(cell('num', formatCount(s.count), SUBJECT_COLUMNS[3]));
    tr.appendChild(cell('num', s.level.toFixed(1), SUBJECT_COLUMNS[4]));
    body.appendChild(tr);
  });
  table.appendChild(body);
  box.replaceChildren(table);
}

// ---- drawing what is near the screen ----

// The charts and the review list are drawn when they come within half a
// screen of being seen, from below or above. After a change of filter,
// goals or entries, those near the screen are drawn again at once and the
// others when they are scrolled to. A phone opens on the timer, with these
// a few screens below, and a long diary's charts are the better part of
// what opening it costs. A box waiting to be drawn is marked busy: what it
// holds is out of date.
var NEAR_SCREEN = '50% 0px';
var lazyBoxes = [];  // {node, draw, near, stale}
var nearObserver = null;

function drawBox(box) {
  box.stale = false;
  box.draw();
  box.node.removeAttribute('aria-busy');
}

// Registers `draw` as what fills the element `id` (an empty box until
// then); nothing is drawn before the next redrawBoxes().
export function addLazyBox(id, draw) {
  var node = byId(id);
  if (!node) return;
  var box = { node: node, draw: draw, near: false, stale: false };
  lazyBoxes.push(box);
  if (typeof IntersectionObserver !== 'function') {
    box.near = true;
    return;
  }
  if (!nearObserver) {
    nearObserver = new IntersectionObserver(function (changes) {
      changes.forEach(function (change) {
        var seen = lazyBoxes.filter(function (b) { return b.node === change.target; })[0];
        seen.near = change.isIntersecting;
        if (seen.near && seen.stale) drawBox(seen);
      });
    }, { rootMargin: NEAR_SCREEN });
  }
  nearObserver.observe(node);
}

// Draws the boxes named in `ids` (all when absent) that are near the
// screen, and leaves the rest to be drawn when they come near.
export function redrawBoxes(ids) {
  lazyBoxes.forEach(function (box) {
    if (ids && ids.indexOf(box.node.id) < 0) return;
    if (box.near) {
      drawBox(box);
    } else {
      box.stale = true;
      box.node.setAttribute('aria-busy', 'true');
    }
  });
}

// The printed report copies the charts, wherever the page is scrolled.
export function drawEveryBox() {
  lazyBoxes.forEach(function (box) { if (box.stale) drawBox(box); });
}
