// Weekly goals, then their bars and settings on the page.

import { byId, el, on, ownText, readLocal, writeLocal } from './dom.js';
import { DAY_MS, dayKey, formatCount, mondayOf, parseDay, subjectKey, today } from './dates.js';
import { allEntries, currentFilter } from './state.js';
import { compareText } from './table.js';
import { withDates } from './review.js';
import { renderAll } from './render.js';
import { askToKeepStorage } from './keep.js';

// The elements of the page this module works on, by id; a test checks
// that the markup holds each.
export const IDS = {
  goalBars: 'goal-bars', goalForm: 'goal-form', goalMessage: 'goal-message',
  goalOverall: 'goal-overall', goalSubject: 'goal-subject',
  goalSubjectMinutes: 'goal-subject-minutes', goalWeek: 'goal-week'
};

// ---- weekly goals ----
// A goal is minutes per Monday-to-Sunday week, for all study and for any
// subject; the page keeps them in this browser's local storage.

var GOAL_WEEKS = 12;

// Goals as stored: {overall: minutes, subjects: {name: minutes}}. Anything
// that is not a whole number of minutes above 0 is dropped, and of names
// that are the same subject (subjectKey) the last one stays.
export function parseGoals(text) {
  var goals = { overall: 0, subjects: {} };
  var stored;
  try { stored = JSON.parse(text || 'null'); } catch (e) { return goals; }
  if (!stored || typeof stored !== 'object') return goals;
  if (isGoal(stored.overall)) goals.overall = stored.overall;
  if (stored.subjects && typeof stored.subjects === 'object') {
    Object.keys(stored.subjects).forEach(function (name) {
      if (isGoal(stored.subjects[name])) goals = withSubjectGoal(goals, name, stored.subjects[name]);
    });
  }
  return goals;
}

function isGoal(minutes) {
  return Number.isInteger(minutes) && minutes > 0;
}

// The goals with `name`'s goal set to `minutes` (0 removes it), kept under
// the name as written now, in place of any other spelling of the subject.
export function withSubjectGoal(goals, name, minutes) {
  var subjects = {};
  Object.keys(goals.subjects).forEach(function (other) {
    if (subjectKey(other) !== subjectKey(name)) subjects[other] = goals.subjects[other];
  });
  if (minutes && subjectKey(name)) subjects[name.trim()] = minutes;
  return { overall: goals.overall, subjects: subjects };
}

// The name a subject's goal is kept under, or '' when it has none.
function goalName(goals, subject) {
  var key = subjectKey(subject);
  var names = Object.keys(goals.subjects);
  for (var i = 0; i < names.length; i += 1) {
    if (subjectKey(names[i]) === key) return names[i];
  }
  return '';
}

// The goal that applies under a subject filter: the subject's own, else
// none; without one, the overall goal.
export function goalFor(goals, subject) {
  if (subject) return goals.subjects[goalName(goals, subject)] || 0;
  return goals.overall;
}

// The Monday and the day after the Sunday (UTC midnights, as entries keep
// their days) of the week that holds `day`.
export function weekOf(day) {
  var start = mondayOf(day);
  return { start: start, end: start + 7 * DAY_MS };
}

// Minutes per week over the `weeks` weeks ending with the week of `today`,
// in all and per subject (by subjectKey), and each subject as the latest
// entry of it writes it (by day, then file order; an entry without a day
// counts as the earliest), in one pass.
export function goalWeeks(entries, today, weeks) {
  var start = weekOf(today).start - (weeks - 1) * 7 * DAY_MS;
  var total = new Array(weeks).fill(0);
  var bySubject = new Map();
  var names = new Map();  // subjectKey -> {name, day}
  entries.forEach(function (e) {
    var key = subjectKey(e.subject);
    var day = e.day === null ? -Infinity : e.day;
    var named = names.get(key);
    if (!named || day >= named.day) names.set(key, { name: e.subject.trim(), day: day });
    if (e.day === null || e.day < start) return;
    var week = Math.floor((e.day - start) / (7 * DAY_MS));
    if (week >= weeks) return;
    total[week] += e.duration;
    var own = bySubject.get(key);
    if (!own) bySubject.set(key, own = new Array(weeks).fill(0));
    own[week] += e.duration;
  });
  return { start: start, total: total, bySubject: bySubject, names: names };
}

// One goal's standing: this week's minutes (the last of `weekly`), what is
// left of the goal, and in how many of the weeks it was met.
function goalProgress(weekly, goal) {
  var done = weekly.length ? weekly[weekly.length - 1] : 0;
  var met = weekly.filter(function (minutes) { return minutes >= goal; }).length;
  return { goal: goal, done: done, left: Math.max(0, goal - done), met: met, weeks: weekly.length };
}

// The bars to show: the subject's goal under a subject filter, otherwise
// the overall goal and then each subject's, by name.
export function goalBars(goals, weeks, subject) {
  var empty = new Array(weeks.total.length).fill(0);
  var bar = function (name) {
    var named = weeks.names && weeks.names.get(subjectKey(name));
    return Object.assign({ subject: named ? named.name : name },
      goalProgress(weeks.bySubject.get(subjectKey(name)) || empty, goals.subjects[name]));
  };
  if (subject) {
    var name = goalName(goals, subject);
    return name ? [bar(name)] : [];
  }
  var bars = [];
  if (goals.overall) bars.push(Object.assign({ subject: '' }, goalProgress(weeks.total, goals.overall)));
  return bars.concat(Object.keys(goals.subjects).sort(compareText).map(bar));
}

// A goal's standing in words: "90 of 120 min, 30 left", ", met", or
// ", not started this week".
export function goalText(done, goal) {
  return formatCount(done) + ' of ' + formatCount(goal) + ' min' +
    (done >= goal ? ', met' : done === 0 ? ', not started this week' : ', ' + formatCount(goal - done) + ' left');
}

// ---- on the page ----

var GOALS_KEY = 'studylog.goals';

export function loadGoals() {
  return parseGoals(readLocal(GOALS_KEY));
}

function saveGoals(goals) {
  writeLocal(GOALS_KEY, JSON.stringify(goals));
  askToKeepStorage();
}

// The goal the weekly chart draws its line at.
export function chartGoal() {
  return goalFor(loadGoals(), currentFilter().subject);
}

function goalBar(bar) {
  var box = el('div', 'goal');
  box.setAttribute('data-subject', bar.subject);
  box.setAttribute('data-done', bar.done);
  box.setAttribute('data-goal', bar.goal);
  var head = el('div', 'goal-head');
  head.appendChild(bar.subject ? ownText('span', 'goal-name', bar.subject) : el('span', 'goal-name', 'All subjects'));
  head.appendChild(el('span', 'goal-figures', goalText(bar.done, bar.goal)));
  box.appendChild(head);
  var track = el('div', 'goal-track');
  track.setAttribute('aria-hidden', 'true');
  var fill = el('span', !bar.left ? 'met' : bar.done ? '' : 'zero');
  fill.style.width = Math.min(100, Math.round(100 * bar.done / bar.goal)) + '%';
  track.appendChild(fill);
  box.appendChild(track);
  box.appendChild(el('p', 'note goal-met', 'Met in ' + bar.met + ' of the last ' + bar.weeks + ' weeks'));
  return box;
}

// This week's bars follow the subject filter only: the week is fixed, and
// a goal is about all of a week's study.
export function renderGoals() {
  var box = byId(IDS.goalBars);
  if (!box) return;
  var goals = loadGoals();
  var todayDay = parseDay(today());
  var week = weekOf(todayDay);
  var weekNote = byId(IDS.goalWeek);
  if (weekNote) {
    weekNote.replaceChildren();
    withDates(weekNote, ['This week, ', dayKey(week.start), ' to ', dayKey(week.end - DAY_MS)]);
  }
  var subject = currentFilter().subject;
  var bars = goalBars(goals, goalWeeks(allEntries(), todayDay, GOAL_WEEKS), subject);
  if (!bars.length) {
    box.replaceChildren(el('p', 'note', subject ? 'No weekly goal is set for ' + subject + '.' :
      'No weekly goal is set yet.'));
    return;
  }
  box.replaceChildren.apply(box, bars.map(goalBar));
}

// The minutes box shows the goal of the subject typed beside it, in any
// spelling, so that a saved goal stays in view and an old one can be seen.
function showSubjectGoal() {
  var subject = byId(IDS.goalSubject), minutes = byId(IDS.goalSubjectMinutes);
  if (!subject || !minutes) return;
  var goal = goalFor(loadGoals(), subject.value.trim());
  minutes.value = subject.value.trim() && goal ? String(goal) : '';
}

export function setupGoals() {
  var form = byId(IDS.goalForm);
  if (!form) return;
  var overall = byId(IDS.goalOverall);
  if (overall) overall.value = loadGoals().overall || '';
  on(IDS.goalSubject, 'change', showSubjectGoal);
  form.addEventListener('submit', function (event) {
    event.preventDefault();
    var goals = loadGoals();
    var say = function (text, kind) {
      var m = byId(IDS.goalMessage);
      if (m) { m.textContent = text; m.className = 'message' + (kind ? ' ' + kind : ''); }
    };
    var minutes = function (id) {
      var text = byId(id) ? byId(id).value.trim() : '';
      return text === '' ? 0 : Number(text);
    };
    var all = minutes(IDS.goalOverall);
    var subject = byId(IDS.goalSubject) ? byId(IDS.goalSubject).value.trim() : '';
    var own = minutes(IDS.goalSubjectMinutes);
    if (!Number.isInteger(all) || all < 0 || !Number.isInteger(own) || own < 0) {
      say('A goal is a whole number of minutes (0 removes it).', 'error');
      return;
    }
    goals.overall = all;
    if (subject) goals = withSubjectGoal(goals, subject, own);
    saveGoals(goals);
    say('Saved in this browser.', 'ok');
    renderAll();
  });
}
