// The review list's load: the days its items are shown as due under a
// daily limit, lighter weekdays and a spread backlog, and the forecast of
// the next days. Only the shown day moves: an item's next interval still
// counts from the session (or mark) that studied it.

import { DAY_MS, dayKey, parseDay } from './dates.js';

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
