// The review list's load: the days its items are shown as due under a
// daily limit, lighter weekdays and a spread backlog, and the forecast of
// the next days. Only the shown day moves: an item's next interval still
// counts from the session (or mark) that studied it.

import { byId, on, readLocal, svg, svgText, withTitle, writeLocal } from './dom.js';
import { DAY_MS, dayKey, formatCount, parseDay, plural, today } from './dates.js';
import { fillTable } from './charts.js';
import { askToKeepStorage } from './keep.js';

// The elements of the page this module works on, by id; a test checks
// that the markup holds each.
export const IDS = {
  reviewForecast: 'review-forecast', reviewForecastTable: 'review-forecast-table',
  reviewLighter: 'review-lighter', reviewLimit: 'review-limit', reviewLoadForm: 'review-load-form',
  reviewLoadNote: 'review-load-note', reviewSpreadDays: 'review-spread-days',
  reviewSpreadForm: 'review-spread-form', reviewSpreadUndo: 'review-spread-undo',
  reviewTomorrow: 'review-tomorrow'
};

export var FORECAST_DAYS = 14;
var LATEST_MOVE = 3;     // days after its due day an item may move to
export var MAX_SPREAD = 60;
export var MAX_LIMIT = 999;

// What this browser keeps: {limit, lighter, spread}. `limit` is a whole
// number of items a day (0: none); `lighter` the weekdays (0 Sunday to 6
// Saturday) that take at most half of it; `spread` {from, days}: the items
// overdue on `from` shown over `days` days from it. Anything else is
// dropped.
export function parseLoadSettings(text) {
  var settings = emptyLoadSettings();
  var stored;
  try { stored = JSON.parse(text || 'null'); } catch (e) { return settings; }
  if (!stored || typeof stored !== 'object') return settings;
  var whole = function (v, max) { return Number.isInteger(v) && v >= 1 && v <= max; };
  if (whole(stored.limit, MAX_LIMIT)) settings.limit = stored.limit;
  if (Array.isArray(stored.lighter)) {
    settings.lighter = stored.lighter.filter(function (d, i, all) {
      return Number.isInteger(d) && d >= 0 && d <= 6 && all.indexOf(d) === i;
    }).sort();
  }
  var s = stored.spread;
  if (s && typeof s.from === 'string' && parseDay(s.from) !== null && whole(s.days, MAX_SPREAD)) {
    settings.spread = { from: s.from, days: s.days };
  }
  return settings;
}

export function emptyLoadSettings() {
  return { limit: 0, lighter: [], spread: null };
}

// Whether the settings move anything: without a limit or a spread the
// days are those the intervals give.
export function movesAnything(settings) {
  return settings.limit > 0 || settings.spread !== null;
}

// How many items `day` (midnight, ms) takes: the limit, half of it (at
// least one) on a lighter weekday; Infinity without a limit.
export function dayCapacity(settings, day) {
  if (!settings.limit) return Infinity;
  var lighter = settings.lighter.indexOf(new Date(day).getUTCDay()) >= 0;
  return lighter ? Math.max(1, Math.floor(settings.limit / 2)) : settings.limit;
}

// How loaded a day is: with a limit, its items less what it takes (so a
// lighter day counts as fuller); without one, its items.
function loadOf(loads, settings, day) {
  var count = loads.get(day) || 0;
  return settings.limit ? count - dayCapacity(settings, day) : count;
}

// The least loaded of the `count` days from `first`; ties go to the
// earliest.
function leastLoaded(loads, settings, first, count) {
  var best = first, bestLoad = loadOf(loads, settings, first);
  for (var i = 1; i < count; i += 1) {
    var day = first + i * DAY_MS, load = loadOf(loads, settings, day);
    if (load < bestLoad) { best = day; bestLoad = load; }
  }
  return best;
}

// The day each item is shown as due. `items` are {due, index} (due: the
// midnight its interval gives, ms); the result holds the shown days in the
// same order. Items are placed in the order of their due days, those of one
// day in the order of `index`, so the same items and settings always give
// the same days. An item overdue on the spread's day goes to the least
// loaded of the spread's days; any other goes to its due day while that
// day has room, else to the least loaded of its due day and the three
// after it. Days before `today` count with today: that is when what is
// overdue is there to do.
export function shownDays(items, today, settings) {
  var shown = items.map(function (item) { return item.due; });
  if (!movesAnything(settings)) return shown;
  var order = items.map(function (item, i) { return i; });
  order.sort(function (a, b) { return items[a].due - items[b].due || items[a].index - items[b].index; });
  var spreadFrom = settings.spread ? parseDay(settings.spread.from) : null;
  var loads = new Map();
  var counted = function (day) { return Math.max(day, today); };
  order.forEach(function (i) {
    var due = items[i].due, day = due;
    if (spreadFrom !== null && due < spreadFrom) {
      day = leastLoaded(loads, settings, spreadFrom, settings.spread.days);
    } else if (settings.limit && due >= today &&
        (loads.get(due) || 0) >= dayCapacity(settings, due)) {
      day = leastLoaded(loads, settings, due, LATEST_MOVE + 1);
    }
    shown[i] = day;
    var at = counted(day);
    loads.set(at, (loads.get(at) || 0) + 1);
  });
  return shown;
}

// The items shown as due on each of the FORECAST_DAYS days from `today`,
// today's count holding what is overdue.
export function forecast(days, today) {
  var counts = new Array(FORECAST_DAYS).fill(0);
  days.forEach(function (day) {
    var i = Math.max(0, Math.round((day - today) / DAY_MS));
    if (i < FORECAST_DAYS) counts[i] += 1;
  });
  return counts;
}

// The forecast's days as YYYY-MM-DD, for its chart and table.
export function forecastDates(today) {
  var dates = [];
  for (var i = 0; i < FORECAST_DAYS; i += 1) dates.push(dayKey(today + i * DAY_MS));
  return dates;
}

// ---- on the page ----

var LOAD_KEY = 'studylog.review-load';
var WEEKDAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];

// The stored text, for telling a change without parsing it.
export function loadSettingsText() {
  return readLocal(LOAD_KEY) || '';
}

export function loadSettings() {
  return parseLoadSettings(loadSettingsText());
}

function saveLoadSettings(settings) {
  writeLocal(LOAD_KEY, JSON.stringify(settings));
  askToKeepStorage();
}

// What the settings do, in words, beside the controls.
function settingsText(settings) {
  var parts = [];
  if (settings.limit) {
    parts.push('At most ' + plural(settings.limit, 'item', 'items') + ' a day' + (settings.lighter.length ?
      ', ' + formatCount(Math.max(1, Math.floor(settings.limit / 2))) + ' on ' +
      settings.lighter.map(function (d) { return WEEKDAYS[d]; }).join(', ') : '') +
      ': an item over it is shown on the least loaded of its due day and the three after it.');
  }
  if (settings.spread) {
    parts.push('The items overdue on ' + settings.spread.from + ' are spread over ' +
      plural(settings.spread.days, 'day', 'days') + ' from it, oldest first.');
  }
  if (!parts.length) parts.push('No limit: each item is shown on the day its interval gives.');
  parts.push('Only the day shown moves; the next interval counts from the session. Kept in this browser only ' +
    '("Forget this device" clears it).');
  return parts.join(' ');
}

// The forecast as a small bar chart with its numbers in a table, and
// tomorrow in words. `days` are the shown days of the listed items.
export function renderForecast(days) {
  var box = byId(IDS.reviewForecast);
  if (!box) return;
  var start = parseDay(today());
  var counts = forecast(days, start), dates = forecastDates(start);
  var tomorrow = byId(IDS.reviewTomorrow);
  if (tomorrow) {
    tomorrow.textContent = 'Tomorrow: ' + (counts[1] ? plural(counts[1], 'item', 'items') + ' to review.' :
      'nothing to review.');
  }
  var max = Math.max(1, Math.max.apply(null, counts));
  var step = 18, plot = 60, left = 28, width = left + counts.length * step + 2, height = plot + 22;
  var chart = svg('svg', { width: width, height: height, viewBox: '0 0 ' + width + ' ' + height, role: 'img',
    'aria-label': 'Items to review on each of the 14 days from today (today holds what is overdue); ' +
      'the numbers are in the table that follows.' });
  chart.appendChild(svg('line', { 'class': 'axis', x1: left, x2: width, y1: plot + 0.5, y2: plot + 0.5 }));
  chart.appendChild(svgText(left - 4, 10, formatCount(max), { 'text-anchor': 'end' }));
  chart.appendChild(svgText(left - 4, plot, '0', { 'text-anchor': 'end' }));
  counts.forEach(function (count, i) {
    var h = Math.round(plot * count / max);
    if (count > 0) h = Math.max(h, 2);
    var bar = svg('rect', { 'class': 'bar', x: left + i * step + 2, y: plot - h, width: step - 4, height: h,
      'data-day': dates[i], 'data-count': count });
    chart.appendChild(withTitle(bar, dates[i] + ': ' + plural(count, 'item', 'items')));
    if (i % 7 === 0) chart.appendChild(svgText(left + i * step, plot + 16, i ? dates[i].slice(5) : 'today'));
  });
  box.replaceChildren(chart);
  var table = byId(IDS.reviewForecastTable);
  if (table) fillTable(table, ['Day', 'Items'], counts.map(function (c, i) { return [dates[i], String(c)]; }));
}

function showSettings(settings) {
  var note = byId(IDS.reviewLoadNote);
  if (note) note.textContent = settingsText(settings);
  var undo = byId(IDS.reviewSpreadUndo);
  if (undo) undo.hidden = !settings.spread;
}

// The controls: the limit and lighter weekdays, saved together; the
// spread, made from today. `changed` redraws what follows them.
export function setupReviewLoad(changed) {
  var settings = loadSettings();
  var limit = byId(IDS.reviewLimit);
  if (!limit) return;
  limit.value = settings.limit ? String(settings.limit) : '';
  var lighter = byId(IDS.reviewLighter);
  var boxes = lighter ? Array.from(lighter.querySelectorAll('input[type=checkbox]')) : [];
  boxes.forEach(function (box) { box.checked = settings.lighter.indexOf(Number(box.value)) >= 0; });
  showSettings(settings);
  var apply = function (next) {
    saveLoadSettings(next);
    showSettings(next);
    changed();
  };
  on(IDS.reviewLoadForm, 'submit', function (event) {
    event.preventDefault();
    var next = loadSettings();
    var n = Number(limit.value);
    next.limit = limit.value.trim() && Number.isInteger(n) && n >= 1 && n <= MAX_LIMIT ? n : 0;
    limit.value = next.limit ? String(next.limit) : '';
    next.lighter = boxes.filter(function (b) { return b.checked; }).map(function (b) { return Number(b.value); });
    apply(next);
  });
  var spreadDays = byId(IDS.reviewSpreadDays);
  on(IDS.reviewSpreadForm, 'submit', function (event) {
    event.preventDefault();
    var n = Number(spreadDays ? spreadDays.value : 0);
    if (!Number.isInteger(n) || n < 1 || n > MAX_SPREAD) {
      var note = byId(IDS.reviewLoadNote);
      if (note) note.textContent = 'Choose a number of days from 1 to ' + MAX_SPREAD + '.';
      return;
    }
    var next = loadSettings();
    next.spread = { from: today(), days: n };
    apply(next);
  });
  on(IDS.reviewSpreadUndo, 'click', function () {
    var next = loadSettings();
    next.spread = null;
    apply(next);
  });
}
