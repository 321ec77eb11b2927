// Exams: dates to aim at per subject, each with an optional target in
// hours and the day its counting starts; then the list, its form and the
// glance's countdown on the page.

import { byId, el, on, readLocal, writeLocal } from './dom.js';
import { DAY_MS, formatCount, parseDay, plural, subjectKey, today } from './dates.js';
import { allEntries } from './state.js';
import { askToKeepStorage } from './keep.js';

// The elements of the page this module works on, by id; a test checks
// that the markup holds each.
export const IDS = {
  examDate: 'exam-date', examForm: 'exam-form', examHours: 'exam-hours', examList: 'exam-list',
  examMessage: 'exam-message', examStart: 'exam-start', examSubject: 'exam-subject',
  examUndated: 'exam-undated', glanceExam: 'glance-exam', glanceExamItem: 'glance-exam-item'
};

var MAX_HOURS = 10000;

function isDay(v) {
  return typeof v === 'string' && parseDay(v) !== null;
}

// The exams as stored: [{subject, date, hours, start}], `hours` 0 for no
// target. An exam without a subject or a YYYY-MM-DD date or start, or with
// a start after its date, is dropped.
export function parseExams(text) {
  var stored;
  try { stored = JSON.parse(text || 'null'); } catch (e) { return []; }
  if (!Array.isArray(stored)) return [];
  return stored.filter(function (x) {
    return x && typeof x.subject === 'string' && x.subject.trim() && isDay(x.date) && isDay(x.start) &&
      x.start <= x.date && (x.hours === 0 || (typeof x.hours === 'number' && x.hours > 0 && x.hours <= MAX_HOURS));
  }).map(function (x) {
    return { subject: x.subject.trim(), date: x.date, hours: x.hours, start: x.start };
  });
}

// The exams from `day` (midnight, ms) on, the soonest first; one of them
// today is still to come, those before it have dropped off.
export function upcomingExams(exams, day) {
  return exams.filter(function (x) { return parseDay(x.date) >= day; }).sort(function (a, b) {
    return a.date < b.date ? -1 : a.date > b.date ? 1 : subjectKey(a.subject) < subjectKey(b.subject) ? -1 : 0;
  });
}

// Where each exam stands on `day`: the minutes of its subject (compared
// trimmed and in any letter case) from its start to `day`, and before its
// date; the days left before it; and, with a target, the minutes still to
// go and what that takes per remaining week (all of it when under a week
// is left). One pass over the entries; those without a YYYY-MM-DD date
// take no part and are counted in `undated`.
export function examProgress(entries, exams, day) {
  var bySubject = new Map();
  var progress = exams.map(function (x) {
    var p = { exam: x, minutes: 0, daysLeft: Math.round((parseDay(x.date) - day) / DAY_MS),
      start: parseDay(x.start), end: Math.min(day, parseDay(x.date) - DAY_MS), toGo: 0, perWeek: 0 };
    var key = subjectKey(x.subject);
    if (!bySubject.has(key)) bySubject.set(key, []);
    bySubject.get(key).push(p);
    return p;
  });
  var undated = 0;
  entries.forEach(function (e) {
    if (e.day === null) { undated += 1; return; }
    var mine = bySubject.get(subjectKey(e.subject));
    if (!mine) return;
    mine.forEach(function (p) { if (e.day >= p.start && e.day <= p.end) p.minutes += e.duration; });
  });
  progress.forEach(function (p) {
    if (!p.exam.hours) return;
    p.toGo = Math.max(0, Math.round(p.exam.hours * 60) - p.minutes);
    p.perWeek = p.daysLeft >= 7 ? Math.ceil(p.toGo * 7 / p.daysLeft) : p.toGo;
  });
  progress.forEach(function (p) { delete p.start; delete p.end; });
  return { exams: progress, undated: undated };
}

function minutesText(minutes) {
  return formatCount(minutes) + ' min';
}

// "in 12 days", "tomorrow", "today".
export function countdownText(daysLeft) {
  if (daysLeft === 0) return 'today';
  if (daysLeft === 1) return 'tomorrow';
  return 'in ' + plural(daysLeft, 'day', 'days');
}

// What an exam's target takes from here, in words.
export function targetText(p) {
  if (!p.exam.hours) return 'No target set.';
  var target = 'Target ' + formatCount(p.exam.hours) + ' h: ';
  if (!p.toGo) return target + 'reached.';
  if (p.daysLeft >= 7) {
    return target + minutesText(p.toGo) + ' to go, ' + minutesText(p.perWeek) + ' a week over the ' +
      formatCount(Math.round(p.daysLeft / 7 * 10) / 10) + ' weeks left.';
  }
  return target + minutesText(p.toGo) + ' to go ' + (p.daysLeft ? 'in the ' + plural(p.daysLeft, 'day', 'days') +
    ' left.' : 'on the day of the exam.');
}

// ---- on the page ----

var EXAMS_KEY = 'studylog.exams';

function loadExams() {
  return parseExams(readLocal(EXAMS_KEY));
}

function saveExams(exams) {
  writeLocal(EXAMS_KEY, JSON.stringify(exams));
  askToKeepStorage();
}

function nowrap(text) {
  return el('span', 'nowrap', text);
}

// The glance's countdown to the next exam, hidden when none is to come.
export function renderExamGlance() {
  var item = byId(IDS.glanceExamItem), value = byId(IDS.glanceExam);
  if (!item || !value) return;
  var next = upcomingExams(loadExams(), parseDay(today()))[0];
  item.hidden = !next;
  if (!next) { value.textContent = ''; return; }
  value.replaceChildren(document.createTextNode(next.subject + ' ' +
    countdownText(Math.round((parseDay(next.date) - parseDay(today())) / DAY_MS)) + ' ('), nowrap(next.date),
    document.createTextNode(')'));
}

function removeExam(exam) {
  var exams = loadExams().filter(function (x) {
    return !(x.subject === exam.subject && x.date === exam.date && x.start === exam.start && x.hours === exam.hours);
  });
  saveExams(exams);
  changed('Removed the ' + exam.subject + ' exam of ' + exam.date + '.');
}

export function renderExams() {
  var box = byId(IDS.examList);
  if (!box) return;
  var day = parseDay(today());
  var found = examProgress(allEntries(), upcomingExams(loadExams(), day), day);
  if (!found.exams.length) {
    box.replaceChildren(el('p', 'note', 'No exam to come.'));
  } else {
    var list = el('ul', 'exam-items');
    found.exams.forEach(function (p) {
      var li = el('li', 'exam-item');
      li.setAttribute('data-subject', p.exam.subject);
      li.setAttribute('data-date', p.exam.date);
      var title = el('p', 'exam-title');
      title.append(el('strong', '', p.exam.subject), document.createTextNode(' exam ' +
        countdownText(p.daysLeft) + ': '), nowrap(p.exam.date));
      var studied = el('p', 'note exam-studied');
      studied.append(document.createTextNode(minutesText(p.minutes) + ' studied since '), nowrap(p.exam.start),
        document.createTextNode('. ' + targetText(p)));
      var remove = el('button', 'link', 'Remove');
      remove.type = 'button';
      remove.setAttribute('aria-label', 'Remove the ' + p.exam.subject + ' exam of ' + p.exam.date);
      remove.addEventListener('click', function () { removeExam(p.exam); });
      li.append(title, studied, remove);
      list.appendChild(li);
    });
    box.replaceChildren(list);
  }
  var note = byId(IDS.examUndated);
  if (note) {
    note.textContent = found.undated ? (found.undated === 1 ? '1 entry is' : formatCount(found.undated) +
      ' entries are') + ' not counted: only dates in the form YYYY-MM-DD can be.' : '';
    note.hidden = !found.undated;
  }
}

var afterChange = function () {};

function changed(message) {
  var box = byId(IDS.examMessage);
  if (box) box.textContent = message;
  afterChange();
  renderExamGlance();
}

// `redraw` draws the list again (when near the screen).
export function setupExams(redraw) {
  afterChange = redraw;
  var start = byId(IDS.examStart);
  if (start && !start.value) start.value = today();
  on(IDS.examForm, 'submit', function (event) {
    event.preventDefault();
    var subject = (byId(IDS.examSubject).value || '').trim();
    var date = byId(IDS.examDate).value, from = start.value || today();
    var hoursText = byId(IDS.examHours).value.trim(), hours = hoursText ? Number(hoursText) : 0;
    var problem = !subject ? 'Name the subject.' : !isDay(date) ? 'Choose the day of the exam.' :
      parseDay(date) < parseDay(today()) ? 'That day has passed.' : !isDay(from) || from > date ?
      'Counting starts on a day before the exam.' : !(hours === 0 || (hours > 0 && hours <= MAX_HOURS)) ?
      'A target is a number of hours above 0, or none.' : '';
    if (problem) { changed(problem); return; }
    saveExams(loadExams().concat([{ subject: subject, date: date, hours: hours, start: from }]));
    byId(IDS.examSubject).value = '';
    byId(IDS.examHours).value = '';
    changed('Added the ' + subject + ' exam of ' + date + '.');
  });
}
