// Is it getting easier: per subject and per theme, how the challenge level
// of the first third of its sessions compares with the last third; then
// the sentences on the page.

import { byId, el, svg, svgText, withTitle } from './dom.js';
import { DAY_MS, dayKey, formatCount, mondayOf, plural, subjectKey } from './dates.js';
import { filteredView } from './state.js';
import { reviewKey } from './review.js';
import { fillTable } from './charts.js';

// The elements of the page this module works on, by id; a test checks
// that the markup holds each.
export const IDS = {
  trendList: 'trend-list', trendUndated: 'trend-undated'
};

export var MIN_SESSIONS = 6;
export var MIN_DAYS = 21;        // three weeks from the first session to the last
export var MIN_CHANGE = 0.5;     // in mean level, for a sentence

function mean(sessions) {
  return sessions.reduce(function (sum, e) { return sum + e.level; }, 0) / sessions.length;
}

// What a subject's or theme's sessions (in the order of their days) say:
// null unless there are enough over long enough; else the means of its
// first and last thirds, rounded to a tenth, and whether they differ by
// MIN_CHANGE or more.
export function trendOf(sessions) {
  if (sessions.length < MIN_SESSIONS) return null;
  var days = sessions[sessions.length - 1].day - sessions[0].day;
  if (days < MIN_DAYS * DAY_MS) return null;
  var third = Math.floor(sessions.length / 3);
  var from = mean(sessions.slice(0, third)), to = mean(sessions.slice(-third));
  return { from: Math.round(from * 10) / 10, to: Math.round(to * 10) / 10, sessions: sessions.length,
    weeks: Math.round(days / DAY_MS / 7), stated: Math.abs(to - from) >= MIN_CHANGE - 1e-9 };
}

// The trends of every subject and of every theme (within its subject),
// subjects by name, each theme after its subject. Entries whose date is
// not YYYY-MM-DD take no part and are counted in `undated`.
export function trends(entries) {
  var dated = [], undated = 0;
  entries.forEach(function (e) { if (e.day === null) undated += 1; else dated.push(e); });
  dated.sort(function (a, b) { return a.day - b.day || a.index - b.index; });
  var subjects = new Map(), subjectKeys = new Map();
  dated.forEach(function (e) {
    var key = reviewKey(e.subject, e.theme, subjectKeys);
    var subject = key.split('\n')[0];
    if (!subjects.has(subject)) subjects.set(subject, { name: e.subject.trim(), sessions: [], themes: new Map() });
    var s = subjects.get(subject);
    s.sessions.push(e);
    if (!e.theme.trim()) return;
    if (!s.themes.has(key)) s.themes.set(key, { name: e.theme.trim(), sessions: [] });
    s.themes.get(key).sessions.push(e);
  });
  var found = [];
  Array.from(subjects.keys()).sort().forEach(function (key) {
    var s = subjects.get(key);
    var t = trendOf(s.sessions);
    if (t) found.push(Object.assign({ subject: s.name, theme: '', weekly: weeklyOf(s.sessions) }, t));
    s.themes.forEach(function (theme) {
      var tt = trendOf(theme.sessions);
      if (tt) found.push(Object.assign({ subject: s.name, theme: theme.name }, tt));
    });
  });
  return { trends: found, undated: undated };
}

// A subject's minutes and mean level per Monday-to-Sunday week, from its
// first week to its last: [{start, minutes, level}] (level 0 for a week
// without a session).
export function weeklyOf(sessions) {
  var first = mondayOf(sessions[0].day);
  var weeks = [];
  sessions.forEach(function (e) {
    var i = Math.floor((e.day - first) / (7 * DAY_MS));
    while (weeks.length <= i) weeks.push({ start: first + weeks.length * 7 * DAY_MS, minutes: 0, levels: 0, count: 0 });
    weeks[i].minutes += e.duration;
    weeks[i].levels += e.level;
    weeks[i].count += 1;
  });
  return weeks.map(function (w) {
    return { start: w.start, minutes: w.minutes, level: w.count ? Math.round(w.levels / w.count * 10) / 10 : 0 };
  });
}

// "Organic chemistry: from level 4.2 to 2.8 over the last 6 weeks (9 sessions)"
export function trendSentence(t) {
  return (t.theme ? t.subject + ' \u2014 ' + t.theme : t.subject) + ': from level ' + t.from.toFixed(1) +
    ' to ' + t.to.toFixed(1) + ' over the last ' + plural(t.weeks, 'week', 'weeks') + ' (' +
    formatCount(t.sessions) + ' sessions)';
}

// ---- on the page ----

// One subject's weeks: minutes as bars, the mean level as dots above them
// (1 at the foot, 5 at the top); the numbers are in its table.
function subjectChart(t) {
  var step = 10, left = 4, plot = 50, width = left + Math.max(t.weekly.length, 8) * step + 4, height = plot + 8;
  var max = Math.max(1, Math.max.apply(null, t.weekly.map(function (w) { return w.minutes; })));
  var chart = svg('svg', { width: width, height: height, viewBox: '0 0 ' + width + ' ' + height, role: 'img',
    'aria-label': t.subject + ': minutes and mean level per week; the numbers are in the table that follows.' });
  var rows = [];
  t.weekly.forEach(function (w, i) {
    var x = left + i * step, h = Math.round(plot * w.minutes / max);
    if (w.minutes) h = Math.max(h, 2);
    chart.appendChild(withTitle(svg('rect', { 'class': 'bar trend-minutes', x: x + 1, y: plot + 4 - h, width: step - 2,
      height: h }), 'Week of ' + dayKey(w.start) + ': ' + formatCount(w.minutes) + ' min'));
    if (w.level) {
      chart.appendChild(withTitle(svg('circle', { 'class': 'trend-level', cx: x + step / 2,
        cy: 4 + plot - (w.level - 1) / 4 * plot, r: 3, 'data-level': w.level }),
        'Week of ' + dayKey(w.start) + ': level ' + w.level.toFixed(1)));
    }
    rows.push([dayKey(w.start), String(w.minutes), w.level ? w.level.toFixed(1) : '\u2014']);
  });
  var figure = el('figure', 'trend-chart');
  figure.appendChild(el('figcaption', '', t.subject));
  figure.appendChild(chart);
  var table = el('table', 'sr-only');
  fillTable(table, ['Week from', 'Minutes', 'Mean level'], rows);
  figure.appendChild(table);
  return figure;
}

export function renderTrends() {
  var box = byId(IDS.trendList);
  if (!box) return;
  var found = trends(filteredView());
  var stated = found.trends.filter(function (t) { return t.stated; });
  if (!stated.length) {
    box.replaceChildren(el('p', 'note', found.trends.length ? 'No subject or theme has changed by half a level ' +
      'or more.' : 'No subject or theme has ' + MIN_SESSIONS + ' sessions over three weeks yet.'));
  } else {
    var list = el('ul', 'trend-items');
    stated.forEach(function (t) {
      var li = el('li', t.to < t.from ? 'trend-easier' : 'trend-harder', trendSentence(t));
      li.setAttribute('data-subject', subjectKey(t.subject));
      list.appendChild(li);
    });
    box.replaceChildren(list);
  }
  var charts = el('div', 'trend-charts');
  found.trends.forEach(function (t) { if (!t.theme) charts.appendChild(subjectChart(t)); });
  if (charts.firstChild) box.appendChild(charts);
  var note = byId(IDS.trendUndated);
  if (note) {
    note.textContent = found.undated ? (found.undated === 1 ? '1 entry is' : formatCount(found.undated) +
      ' entries are') + ' left out: only dates in the form YYYY-MM-DD can be put in order.' : '';
    note.hidden = !found.undated;
  }
}
