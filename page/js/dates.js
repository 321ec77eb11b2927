// Days, entries and the figures made from them (totals, streaks, per
// subject), then the header figures on the page.

import { byId, el, setText } from './dom.js';
import { dayTotals } from './charts.js';

// The elements of the page this module works on, by id; a test checks
// that the markup holds each.
export const IDS = {
  statCount: 'stat-count', statHours: 'stat-hours', statSubjects: 'stat-subjects',
  streaks: 'streaks', undatedNote: 'undated-note'
};

export var DAY_MS = 86400000;

var DAY_PATTERN = /^\d{4}-\d{2}-\d{2}$/;

// Milliseconds of the UTC midnight of a YYYY-MM-DD day, or null when the
// text is anything else (free text, or a day that does not exist). Worked
// out by arithmetic rather than with a Date: it runs once per entry.
export function parseDay(text) {
  if (!DAY_PATTERN.test(text)) return null;
  var y = Number(text.slice(0, 4)), mo = Number(text.slice(5, 7)), d = Number(text.slice(8, 10));
  var leap = y % 4 === 0 && (y % 100 !== 0 || y % 400 === 0);
  var length = mo === 2 ? (leap ? 29 : 28) : mo === 4 || mo === 6 || mo === 9 || mo === 11 ? 30 : 31;
  if (mo < 1 || mo > 12 || d < 1 || d > length) return null;
  // Days since 1970-01-01 in the proleptic Gregorian calendar, counted in
  // years that start on 1 March so that the leap day comes last.
  var yy = mo <= 2 ? y - 1 : y;
  var era = Math.floor(yy / 400), yearOfEra = yy - era * 400;
  var dayOfYear = Math.floor((153 * (mo > 2 ? mo - 3 : mo + 9) + 2) / 5) + d - 1;
  var dayOfEra = yearOfEra * 365 + Math.floor(yearOfEra / 4) - Math.floor(yearOfEra / 100) + dayOfYear;
  return (era * 146097 + dayOfEra - 719468) * DAY_MS;
}

export function dayKey(ms) {
  var d = new Date(ms);
  return String(d.getUTCFullYear()).padStart(4, '0') + '-' +
    String(d.getUTCMonth() + 1).padStart(2, '0') + '-' + String(d.getUTCDate()).padStart(2, '0');
}

export function mondayOf(ms) {
  return ms - ((new Date(ms).getUTCDay() + 6) % 7) * DAY_MS;
}

// An entry as the script keeps it: the texts as they are, the numbers as
// numbers, the day (or null), read from `date` unless given as `day`; the
// lower-case text that search looks in is made when a search first needs it
// (searchText).
export function makeEntry(index, date, subject, theme, duration, challenge, level, day) {
  var minutes = Number(duration);
  return {
    index: index, date: date, subject: subject, theme: theme,
    duration: isFinite(minutes) ? minutes : 0, challenge: challenge,
    level: Number(level) || 0, day: day === undefined ? parseDay(date) : day, haystack: null
  };
}

// The rows of a data block's JSON text. :json_escape leaves control
// characters other than tab, line feed, return, backspace and form feed as
// they are, which JSON does not allow in a string, so a block that holds one
// does not parse; it is parsed again with them escaped. The template puts
// none between the values, so every one is inside a string. Most blocks
// hold none, and are not searched for them first.
export function parseDataBlock(text) {
  try {
    return JSON.parse(text);
  } catch (error) {
    return JSON.parse(text.replace(/[\u0000-\u0008\u000b\u000c\u000e-\u001f]/g, function (c) {
      return '\\u' + ('000' + c.charCodeAt(0).toString(16)).slice(-4);
    }));
  }
}

// What `read` makes of `text`, read only the first time: `seen` keeps it.
export function readOnce(seen, text, read) {
  var value = seen.get(text);
  if (value === undefined) {
    value = read(text);
    seen.set(text, value);
  }
  return value;
}

// The entries of the data block (rows of date, subject, theme, minutes,
// challenge note, level), or null when the page has none. A diary has
// several sessions on many of its days, so each day's text is read once.
export function entriesFromData(rows) {
  if (!Array.isArray(rows)) return null;
  var days = new Map();
  return rows.map(function (r, i) {
    var date = String(r[0]);
    return makeEntry(i, date, String(r[1]), String(r[2]), r[3], String(r[4]), r[5], readOnce(days, date, parseDay));
  });
}

// How subjects and themes are compared wherever two spellings should count
// as one (goals, the review list): trimmed, letter case aside.
export function subjectKey(text) {
  return text.trim().toLowerCase();
}

export function searchText(e) {
  if (e.haystack === null) e.haystack = (e.theme + '\n' + e.challenge).toLowerCase();
  return e.haystack;
}

// Hours with one decimal, rounded as the server rounds them (half to even
// when the value lies exactly between two tenths), so that the unfiltered
// figure is the one the server wrote.
export function formatHours(minutes) {
  var text = (minutes / 60).toFixed(1);
  if (Math.abs(minutes) % 60 === 15) {  // exactly x.25: toFixed rounds up, to x.3
    var tenths = Math.trunc(minutes / 6);
    text = (tenths / 10).toFixed(1);
  }
  return text;
}

export function formatMinutes(minutes) {
  if (Math.abs(minutes) < 60) return minutes + ' min';
  return (minutes / 60).toFixed(1) + ' h';
}

// Numbers and months are written without Intl: on a phone, the first
// Intl formatter of a page costs tens of milliseconds to make.
var MONTH_NAMES = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

// A whole number with thousands separated: 12,345.
export function formatCount(n) {
  return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}

// "Sep", for the UTC day `ms`.
export function monthName(ms) {
  return MONTH_NAMES[new Date(ms).getUTCMonth()];
}

export function plural(n, one, many) {
  return formatCount(n) + ' ' + (n === 1 ? one : many);
}

// ---- figures ----

// Count, minutes, distinct subjects, and how many dates are not days.
export function summarize(entries) {
  var minutes = 0, undated = 0, subjects = new Set();
  entries.forEach(function (e) {
    minutes += e.duration;
    subjects.add(e.subject);
    if (e.day === null) undated += 1;
  });
  return { count: entries.length, minutes: minutes, subjects: subjects.size, undated: undated };
}

// The longest run of consecutive days with study, and the current one: the
// run that ends today, or yesterday when today has nothing yet. `days` is
// any iterable of day milliseconds; `today` is one too.
export function streaks(days, today) {
  var sorted = Array.from(new Set(days)).sort(function (a, b) { return a - b; });
  var longest = { length: 0, start: null, end: null };
  var runStart = null, runLength = 0, previous = null;
  sorted.forEach(function (day) {
    if (previous !== null && day - previous === DAY_MS) {
      runLength += 1;
    } else {
      runStart = day;
      runLength = 1;
    }
    previous = day;
    if (runLength > longest.length) longest = { length: runLength, start: runStart, end: day };
  });
  var current = 0;
  if (previous !== null && (previous === today || previous === today - DAY_MS)) current = runLength;
  else if (previous !== null && previous > today) {
    // Days after today (typed ahead): the run through today, if any.
    var set = new Set(sorted);
    var d = set.has(today) ? today : today - DAY_MS;
    while (set.has(d)) { current += 1; d -= DAY_MS; }
  }
  return { current: current, longest: longest };
}

// ---- on the page ----

export function today() {
  var d = new Date();
  return d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' +
    String(d.getDate()).padStart(2, '0');
}

// ---- the header figures ----

export function renderStats(sum) {
  setText(IDS.statCount, formatCount(sum.count));
  setText(IDS.statHours, formatHours(sum.minutes));
  setText(IDS.statSubjects, formatCount(sum.subjects));
}

// ---- trends ----

export function renderStreaks(view) {
  var box = byId(IDS.streaks);
  if (!box) return;
  var s = streaks(dayTotals(view).keys(), parseDay(today()));
  var list = el('dl', 'streaks');
  function item(label, value, detail) {
    var wrap = el('div');
    wrap.appendChild(el('dt', '', label));
    var dd = el('dd', '', value);
    if (detail) {
      dd.appendChild(document.createTextNode(' '));
      dd.appendChild(el('small', '', detail));
    }
    wrap.appendChild(dd);
    list.appendChild(wrap);
  }
  item('Current streak', plural(s.current, 'day', 'days'));
  item('Longest streak', plural(s.longest.length, 'day', 'days'),
    s.longest.length ? dayKey(s.longest.start) + ' to ' + dayKey(s.longest.end) : '');
  box.replaceChildren(list);
}

export function renderUndatedNote(sum) {
  var note = byId(IDS.undatedNote);
  if (!note) return;
  note.textContent = sum.undated === 0 ? '' :
    (sum.undated === 1 ? '1 entry has a date' : formatCount(sum.undated) + ' entries have dates') +
    ' not in the form YYYY-MM-DD: counted in the totals, left out of the weekly chart, ' +
    'the calendar and the streaks.';
  note.hidden = sum.undated === 0;
}
