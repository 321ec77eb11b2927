// What to review and when, then the list on the page.

import { byId, el, on, ownText, readLocal, writeLocal } from './dom.js';
import { DAY_MS, dayKey, formatCount, parseDay, plural, readOnce, subjectKey, today } from './dates.js';
import { allEntries, currentFilter } from './state.js';
import { hasEveryWord, searchWords } from './filters.js';
import { redrawBoxes } from './charts.js';
import { MINUTE_MS, prefillTimer, runningTimer, stopTimer, timerFigures } from './timer.js';
import { renderGlance } from './today.js';
import { say } from './form.js';
import { askToKeepStorage } from './keep.js';
import { emptyLoadSettings, loadSettingsText, movesAnything, parseLoadSettings, renderForecast,
  setupReviewLoad, shownDays } from './review_load.js';

// The elements of the page this module works on, by id; a test checks
// that the markup holds each.
export const IDS = {
  add: 'add', fDate: 'f-date', fDuration: 'f-duration', fSubject: 'f-subject', fTheme: 'f-theme',
  questionsSheet: 'questions-sheet', reviewAside: 'review-aside', reviewAsideDays: 'review-aside-days',
  reviewForecast: 'review-forecast', reviewFresh: 'review-fresh',
  reviewFreshForm: 'review-fresh-form', reviewFreshNote: 'review-fresh-note',
  reviewFreshUndo: 'review-fresh-undo', reviewList: 'review-list', reviewMessage: 'review-message',
  reviewThreshold: 'review-threshold', reviewUndated: 'review-undated', timer: 'timer',
  timerStart: 'timer-start'
};

// ---- what to review ----
// A session at or above the threshold makes its subject and theme an item
// to review 1, 3, 7, 14 and then every 30 days after it; each later session
// of the same subject and theme is a review of it. What the person says in
// this browser (reviewed without a session, set aside, a fresh start) is
// kept beside the diary, never in it.

var REVIEW_DAYS = [1, 3, 7, 14, 30];
var REVIEW_THRESHOLDS = [3, 4, 5];  // 2 or less clears an item, so 3 is the lowest
var DEFAULT_REVIEW_THRESHOLD = 4;
var ASIDE_DAYS = [7, 30, 90];

// An item is a subject and theme as compared (subjectKey), on two lines.
// `subjectKeys`, when given, keeps each subject's key for the next call.
export function reviewKey(subject, theme, subjectKeys) {
  var keyed = subjectKeys ? readOnce(subjectKeys, subject, subjectKey) : subjectKey(subject);
  return keyed + '\n' + subjectKey(theme);
}

// What this browser keeps about the list: the days each item was marked
// reviewed, the items set aside (on a day, until a day), and the day a
// fresh start was made from. Days are YYYY-MM-DD; anything else is dropped.
export function parseReviewMarks(text) {
  var marks = emptyReviewMarks();
  var stored;
  try { stored = JSON.parse(text || 'null'); } catch (e) { return marks; }
  if (!stored || typeof stored !== 'object') return marks;
  var isDay = function (v) { return typeof v === 'string' && parseDay(v) !== null; };
  if (stored.reviewed && typeof stored.reviewed === 'object') {
    Object.keys(stored.reviewed).forEach(function (key) {
      var days = Array.isArray(stored.reviewed[key]) ? stored.reviewed[key].filter(isDay) : [];
      if (days.length) marks.reviewed[key] = days.sort().slice(-REVIEW_DAYS.length);
    });
  }
  if (stored.aside && typeof stored.aside === 'object') {
    Object.keys(stored.aside).forEach(function (key) {
      var a = stored.aside[key];
      if (a && isDay(a.on) && isDay(a.until)) marks.aside[key] = { on: a.on, until: a.until };
    });
  }
  if (isDay(stored.freshFrom)) marks.freshFrom = stored.freshFrom;
  return marks;
}

export function emptyReviewMarks() {
  return { reviewed: {}, aside: {}, freshFrom: '' };
}

function copyMarks(marks) {
  return JSON.parse(JSON.stringify(marks));
}

// The item was gone over on `day` without a session in the diary: it moves
// on to its next interval from that day, as a middling session would. Only
// the last few marks can matter (the interval stops growing after them), so
// only those are kept. A second mark on the same day changes nothing.
export function markReviewed(marks, key, day) {
  var next = copyMarks(marks);
  var days = next.reviewed[key] || [];
  if (days.indexOf(day) < 0) days = days.concat([day]).sort().slice(-REVIEW_DAYS.length);
  next.reviewed[key] = days;
  return next;
}

export function unmarkReviewed(marks, key, day) {
  var next = copyMarks(marks);
  var days = (next.reviewed[key] || []).filter(function (d) { return d !== day; });
  if (days.length) next.reviewed[key] = days;
  else delete next.reviewed[key];
  return next;
}

// Out of the list from `day` for `days` days, or until the item is studied
// (or marked reviewed) after `day`.
export function setAside(marks, key, day, days) {
  var next = copyMarks(marks);
  next.aside[key] = { on: day, until: dayKey(parseDay(day) + days * DAY_MS) };
  return next;
}

export function bringBack(marks, key) {
  var next = copyMarks(marks);
  delete next.aside[key];
  return next;
}

// Items last studied before `day` leave the list; '' undoes it.
export function startFresh(marks, day) {
  var next = copyMarks(marks);
  next.freshFrom = day;
  return next;
}

// The marks an item's key carries as events: {day, date, key}, by day.
function markEvents(marks) {
  var events = [];
  Object.keys(marks.reviewed).forEach(function (key) {
    marks.reviewed[key].forEach(function (date) { events.push({ day: parseDay(date), date: date, key: key }); });
  });
  return events.sort(function (a, b) { return a.day - b.day; });
}

// `day` is `date` as a day: both are kept, so that the list has the text
// of the day without writing it out again.
function moveOn(item, day, date, how, level) {
  item.step = Math.min(item.step + 1, REVIEW_DAYS.length - 1);
  item.since = day;
  item.lastDate = date;
  item.last = how;
  item.lastLevel = level;
}

// The items that the sessions and the marks leave, by key, before a fresh
// start, set-asides and today count; and how many entries took no part for
// want of a YYYY-MM-DD date. Sessions count in the order of their days,
// those of one day in file order, and a day's marks after its sessions.
// Each item says when it was last studied (`since`, and how: 'hard',
// 'review' or 'mark') and is due its interval after that.
export function reviewItems(entries, threshold, marks) {
  var dated = [];
  var undated = 0;
  entries.forEach(function (e) {
    if (e.day === null) undated += 1;
    else dated.push(e);
  });
  dated.sort(function (a, b) { return a.day - b.day || a.index - b.index; });
  var events = markEvents(marks);
  var next = 0;
  var items = new Map();
  var applyMarksBefore = function (day) {
    for (; next < events.length && events[next].day < day; next += 1) {
      var marked = items.get(events[next].key);
      if (marked && events[next].day >= marked.since) moveOn(marked, events[next].day, events[next].date, 'mark', 0);
    }
  };
  // The few subjects each come back many times: their keys are made once.
  var subjectKeys = new Map();
  dated.forEach(function (e) {
    applyMarksBefore(e.day);
    var key = reviewKey(e.subject, e.theme, subjectKeys);
    var item = items.get(key);
    if (e.level >= threshold) {
      items.set(key, {
        key: key, subject: e.subject, theme: e.theme, note: e.challenge, level: e.level,
        hardDate: e.date, index: e.index, step: 0, since: e.day, lastDate: e.date, last: 'hard', lastLevel: e.level,
        interval: 0, due: '', overdue: 0  // set by reviewListOf
      });
    } else if (item && e.level <= 2) {
      items.delete(key);
    } else if (item) {
      moveOn(item, e.day, e.date, 'review', e.level);
    }
  });
  applyMarksBefore(Infinity);
  return { items: items, undated: undated };
}

// Where an item stands as of `today`: 'cleared' by a fresh start from
// `fresh` (a day, or null), 'aside', or 'listed'.
function itemStanding(item, fresh, marks, today) {
  if (fresh !== null && item.since < fresh) return 'cleared';
  var held = marks.aside[item.key];
  return held && today < parseDay(held.until) && item.since <= parseDay(held.on) ? 'aside' : 'listed';
}

function freshDay(marks) {
  return marks.freshFrom ? parseDay(marks.freshFrom) : null;
}

function dueDay(item) {
  return item.since + REVIEW_DAYS[item.step] * DAY_MS;
}

function setDue(item, due, today) {
  item.due = dayKey(due);
  item.overdue = Math.round((today - due) / DAY_MS);
}

// The list that reviewItems' `found` makes as of `today`: the items to
// review, the most overdue first; those set aside; how many a fresh start
// cleared; how many entries took no part; and the days the items are
// shown as due (`days`). The load `settings` (review_load.js) may show an
// item on a later day than its interval gives (`intervalDue`), which it
// then is due on.
function reviewListOf(found, today, marks, settings) {
  var fresh = freshDay(marks);
  var list = [], aside = [], cleared = 0;
  found.items.forEach(function (item) {
    var standing = itemStanding(item, fresh, marks, today);
    if (standing === 'cleared') { cleared += 1; return; }
    var due = dueDay(item);
    item.interval = REVIEW_DAYS[item.step];
    item.intervalDue = dayKey(due);
    setDue(item, due, today);
    if (standing === 'aside') {
      item.asideUntil = marks.aside[item.key].until;
      aside.push(item);
    } else {
      list.push(item);
    }
  });
  var days = list.map(dueDay);
  if (settings && movesAnything(settings)) {
    days = shownDays(list.map(function (item, i) { return { due: days[i], index: item.index }; }), today, settings);
    list.forEach(function (item, i) { setDue(item, days[i], today); });
  }
  var byOverdue = function (a, b) { return b.overdue - a.overdue || a.index - b.index; };
  return { items: list.sort(byOverdue), aside: aside.sort(byOverdue), cleared: cleared, undated: found.undated,
    days: days };
}

// The list as of `today` (see reviewListOf).
export function reviewList(entries, threshold, today, marks, settings) {
  marks = marks || emptyReviewMarks();
  return reviewListOf(reviewItems(entries, threshold, marks), today, marks, settings || emptyLoadSettings());
}

// How many of reviewListOf's items are due on `today` (at midnight) or
// earlier, without writing the days out or sorting: today's figures want
// only this. (With load settings that move items, the list itself tells.)
export function dueCountOf(found, today, marks) {
  var fresh = freshDay(marks);
  var count = 0;
  found.items.forEach(function (item) {
    if (dueDay(item) <= today && itemStanding(item, fresh, marks, today) === 'listed') count += 1;
  });
  return count;
}

// ---- on the page ----

var REVIEW_KEY = 'studylog.review-threshold';

export function reviewThreshold() {
  var stored = Number(readLocal(REVIEW_KEY));
  return REVIEW_THRESHOLDS.indexOf(stored) >= 0 ? stored : DEFAULT_REVIEW_THRESHOLD;
}

var REVIEW_MARKS_KEY = 'studylog.review-marks';

function loadReviewMarks() {
  return parseReviewMarks(readLocal(REVIEW_MARKS_KEY));
}

function saveReviewMarks(marks) {
  writeLocal(REVIEW_MARKS_KEY, JSON.stringify(marks));
  reviewCache.key = null;
  askToKeepStorage();
}

// The whole diary's items, gone through once for the list and today's
// figures alike, and again only when the entries, the threshold, the day or
// the marks change. Entries are only ever added, so their count tells a
// change; the marks are told by their stored text, read once, and only
// parsed when the items are gone through again.
var reviewCache = { key: null, entries: null, found: null, today: 0, marks: null, settings: null, result: null };

function reviewFound() {
  var threshold = reviewThreshold(), day = today(), marksText = readLocal(REVIEW_MARKS_KEY);
  var loadText = loadSettingsText();
  var key = allEntries().length + '|' + threshold + '|' + day + '|' + marksText + '|' + loadText;
  if (reviewCache.key !== key || reviewCache.entries !== allEntries()) {
    var marks = parseReviewMarks(marksText);
    reviewCache = { key: key, entries: allEntries(), found: reviewItems(allEntries(), threshold, marks),
      today: parseDay(day), marks: marks, settings: parseLoadSettings(loadText), result: null };
  }
  return reviewCache;
}

// The whole diary's list (reviewListOf), made when first asked for. The
// load is the whole diary's, whatever the filter.
function fullReview() {
  var cache = reviewFound();
  if (!cache.result) cache.result = reviewListOf(cache.found, cache.today, cache.marks, cache.settings);
  return cache.result;
}

// How many of the whole diary's items are due.
export function reviewsDue() {
  var cache = reviewFound();
  if (movesAnything(cache.settings)) {
    return fullReview().items.filter(function (item) { return item.overdue >= 0; }).length;
  }
  return dueCountOf(cache.found, cache.today, cache.marks);
}

// The forecast of the whole diary's load.
export function renderReviewForecast() {
  renderForecast(fullReview().days);
}

// The items of the diary that the filter's subject and search words keep:
// the subject's sessions in every spelling that counts as the same subject,
// and each word in the item's theme or note, as the entries are searched.
export function currentReview() {
  var result = Object.assign({}, fullReview());
  var f = currentFilter();
  var subject = f.subject ? subjectKey(f.subject) : null;
  var words = searchWords(f);
  if (subject === null && !words.length) return result;
  var kept = function (item) {
    return (subject === null || item.key.split('\n')[0] === subject) &&
      hasEveryWord((item.theme + '\n' + item.note).toLowerCase(), words);
  };
  result.items = result.items.filter(kept);
  result.aside = result.aside.filter(kept);
  return result;
}

export function dueText(item) {
  if (item.overdue > 0) return plural(item.overdue, 'day', 'days') + ' overdue';
  if (item.overdue === 0) return 'due today';
  return 'due in ' + plural(-item.overdue, 'day', 'days');
}

// Puts a subject and theme, with today's date, into the add form and the
// timer, and takes the reader to the timer (or the form when the page has
// none). A running timer is another session: it is only stopped (into the
// form, to be added) when the reader says so, and the timer is then ready
// for the review.
function studyNow(subject, theme) {
  var what = subject + (theme ? ' \u2014 ' + theme : '');
  var add = byId(IDS.add);
  var timer = runningTimer();
  if (timer) {
    var running = [timer.subject, timer.theme].filter(Boolean).join(' \u2014 ') || 'a session';
    var minutes = Math.floor(timerFigures(timer, Date.now()).ran / MINUTE_MS);
    if (!window.confirm('The timer is running: ' + running + ', ' + plural(minutes, 'minute', 'minutes') +
        ' so far.\n\nOK stops it and puts that session into the add form, to be added, and gets the timer ' +
        'ready for ' + what + '. Cancel leaves the timer as it is.')) {
      return;
    }
    stopTimer();
    if (runningTimer()) return;  // a forgotten-timer question answered Cancel
    prefillTimer(subject, theme);
    say('The stopped session is in the form: check it, then add it. The timer is ready for ' + what +
      ': press Start when you begin.', 'ok');
    if (add) add.scrollIntoView({ block: 'start' });
    return;
  }
  if (add) add.open = true;
  var fields = [[IDS.fSubject, subject], [IDS.fTheme, theme], [IDS.fDate, today()]];
  fields.forEach(function (f) { if (byId(f[0])) byId(f[0]).value = f[1]; });
  prefillTimer(subject, theme);
  var timer = byId(IDS.timer);
  var startButton = byId(IDS.timerStart);
  if (timer && startButton && !startButton.hidden) {
    timer.scrollIntoView({ block: 'start' });
    startButton.focus({ preventScroll: true });
  } else if (add) {
    add.scrollIntoView({ block: 'start' });
    var minutesField = byId(IDS.fDuration);
    if (minutesField) minutesField.focus({ preventScroll: true });
  }
}

// Texts and dates in turn, the dates kept whole on one line: a phone would
// break them at their hyphens.
export function withDates(node, parts) {
  parts.forEach(function (part, i) {
    node.appendChild(i % 2 ? el('span', 'nowrap', part) : document.createTextNode(part));
  });
  return node;
}

function itemName(item) {
  return item.subject + (item.theme ? ' \u2014 ' + item.theme : '');
}

// When the item was last studied and when it is due, the one counted from
// the other: "Hard on 2025-03-01 (level 5); last studied 2025-03-06 (level
// 3). Next review 3 days after: 2025-03-09, 2 days overdue."
function whenText(item) {
  var parts = ['Hard on ', item.hardDate, ' (level ' + item.level + ')'];
  if (item.last === 'review') {
    parts[2] += '; last studied ';
    parts.push(item.lastDate, ' (level ' + item.lastLevel + ')');
  } else if (item.last === 'mark') {
    parts[2] += '; marked reviewed ';
    parts.push(item.lastDate, '');
  }
  parts[parts.length - 1] += '. Next review ' + plural(item.interval, 'day', 'days') + ' after: ';
  if (item.due !== item.intervalDue) {
    return parts.concat([item.intervalDue, ', shown on ', item.due, ' to spread the load, ' + dueText(item) + '.']);
  }
  return parts.concat([item.due, ', ' + dueText(item) + '.']);
}

function itemButton(className, text, item, act) {
  var button = el('button', className, text);
  button.type = 'button';
  button.setAttribute('aria-label', text + ': ' + item.subject + (item.theme ? ', ' + item.theme : ''));
  button.addEventListener('click', act);
  return button;
}

function reviewItem(item) {
  var li = el('li', 'review-item');
  li.setAttribute('data-subject', item.subject);
  li.setAttribute('data-theme', item.theme);
  li.setAttribute('data-due', item.due);
  li.setAttribute('data-overdue', item.overdue);
  var text = el('div', 'review-text');
  var title = el('p', 'review-title');
  title.appendChild(ownText('strong', '', item.subject));
  if (item.theme) {
    title.appendChild(document.createTextNode(' \u2014 '));
    title.appendChild(ownText('span', '', item.theme));
  }
  text.appendChild(title);
  if (item.note) text.appendChild(ownText('p', 'review-note', item.note));
  text.appendChild(withDates(el('p', 'note review-when'), whenText(item)));
  li.appendChild(text);
  var buttons = el('div', 'review-buttons');
  buttons.appendChild(itemButton('study-now', 'Study now', item, function () { studyNow(item.subject, item.theme); }));
  buttons.appendChild(itemButton('review-done', 'Reviewed', item, function () { markItemReviewed(item); }));
  buttons.appendChild(itemButton(IDS.reviewAside, 'Set aside', item, function () { setItemAside(item); }));
  li.appendChild(buttons);
  return li;
}

// Says what was just done, with a button that undoes it, and gives that
// button the focus: the item it was done to has left its place.
function sayDone(text, undoText, undo) {
  var box = byId(IDS.reviewMessage);
  if (!box) return;
  box.replaceChildren(document.createTextNode(text + ' '));
  if (undo) {
    var button = el('button', 'link', undoText);
    button.type = 'button';
    button.addEventListener('click', function () {
      undo();
      box.replaceChildren();
      var list = byId(IDS.reviewList);
      if (list) list.focus();
    });
    box.appendChild(button);
    button.focus();
  }
}

function changeMarks(marks) {
  saveReviewMarks(marks);
  redrawReview();
}

function redrawReview() {
  redrawBoxes([IDS.reviewList, IDS.reviewForecast, IDS.questionsSheet]);
  renderGlance();
}

function markItemReviewed(item) {
  var before = loadReviewMarks(), day = today();
  changeMarks(markReviewed(before, item.key, day));
  var now = fullReview().items.filter(function (i) { return i.key === item.key; })[0];
  sayDone(itemName(item) + ': marked reviewed on ' + day + (now ? '; next review ' + now.due : '') + '.',
    'Undo', function () { changeMarks(unmarkReviewed(loadReviewMarks(), item.key, day)); });
}

function asideDays() {
  var select = byId(IDS.reviewAsideDays);
  var days = select ? Number(select.value) : ASIDE_DAYS[1];
  return ASIDE_DAYS.indexOf(days) >= 0 ? days : ASIDE_DAYS[1];
}

function setItemAside(item) {
  var marks = setAside(loadReviewMarks(), item.key, today(), asideDays());
  changeMarks(marks);
  sayDone(itemName(item) + ': set aside until ' + marks.aside[item.key].until + '.', 'Undo', function () {
    changeMarks(bringBack(loadReviewMarks(), item.key));
  });
}

// The items set aside, each with the day it comes back and a button that
// brings it back now.
function renderAside(aside) {
  var box = byId(IDS.reviewAside);
  if (!box) return;
  box.hidden = !aside.length;
  if (!aside.length) { box.replaceChildren(); return; }
  var summary = el('summary', '', 'Set aside: ' + plural(aside.length, 'item', 'items'));
  var list = el('ul', 'review-aside-items');
  aside.forEach(function (item) {
    var li = el('li');
    li.appendChild(ownText('span', '', itemName(item)));
    withDates(li, [', until ', item.asideUntil, ' ']);
    li.appendChild(itemButton('link', 'Bring back', item, function () {
      changeMarks(bringBack(loadReviewMarks(), item.key));
      sayDone(itemName(item) + ' is back in the list.');
    }));
    list.appendChild(li);
  });
  var open = box.open;
  box.replaceChildren(summary, list);
  box.open = open;
}

function renderFresh(review) {
  var marks = loadReviewMarks();
  var note = byId(IDS.reviewFreshNote);
  if (note) {
    note.replaceChildren();
    if (marks.freshFrom) {
      withDates(note, ['Started fresh from ', marks.freshFrom, ': ' + (review.cleared === 1 ? '1 item' :
        formatCount(review.cleared) + ' items') + ' last studied before it ' + (review.cleared === 1 ? 'is' : 'are') +
        ' cleared from the list. Later sessions bring an item back.']);
    }
    note.hidden = !marks.freshFrom;
  }
  var undo = byId(IDS.reviewFreshUndo);
  if (undo) undo.hidden = !marks.freshFrom;
}

// The most overdue items, or all of them when asked: a diary of years can
// hold thousands, and the page lays out only what is read.
var REVIEW_SHOWN = 10;
var reviewShowAll = false;

export function renderReview() {
  var box = byId(IDS.reviewList);
  if (!box) return;
  var review = currentReview();
  var items = review.items;
  if (!items.length) {
    box.replaceChildren(el('p', 'note', 'Nothing to review.'));
  } else {
    var list = el('ol', 'review-items');
    items.slice(0, reviewShowAll ? items.length : REVIEW_SHOWN).forEach(function (item) {
      list.appendChild(reviewItem(item));
    });
    box.replaceChildren(list);
    if (items.length > REVIEW_SHOWN) {
      var more = el('button', 'review-more', reviewShowAll ? 'Show the ' + REVIEW_SHOWN + ' most overdue' :
        'Show all ' + formatCount(items.length));
      more.type = 'button';
      more.setAttribute('aria-expanded', String(reviewShowAll));
      more.addEventListener('click', function () {
        reviewShowAll = !reviewShowAll;
        renderReview();
        var again = box.querySelector('.review-more');
        if (again) again.focus();
      });
      box.appendChild(more);
    }
  }
  renderAside(review.aside);
  renderFresh(review);
  var note = byId(IDS.reviewUndated);
  if (note) {
    note.textContent = review.undated ? (review.undated === 1 ? '1 entry is' :
      formatCount(review.undated) + ' entries are') +
      ' left out: only dates in the form YYYY-MM-DD can be scheduled.' : '';
    note.hidden = !review.undated;
  }
}

export function setupReview() {
  var select = byId(IDS.reviewThreshold);
  if (!select) return;
  select.value = String(reviewThreshold());
  select.addEventListener('change', function () {
    writeLocal(REVIEW_KEY, select.value);
    redrawReview();
  });
  setupReviewLoad(redrawReview);
  var fresh = byId(IDS.reviewFresh);
  if (fresh) fresh.value = loadReviewMarks().freshFrom || dayKey(parseDay(today()) - 30 * DAY_MS);
  on(IDS.reviewFreshForm, 'submit', function (event) {
    event.preventDefault();
    var day = fresh ? fresh.value : '';
    if (parseDay(day) === null) {
      sayDone('Choose the day to start fresh from.');
      return;
    }
    var before = loadReviewMarks().freshFrom;
    changeMarks(startFresh(loadReviewMarks(), day));
    sayDone('Started fresh from ' + day + '.', 'Undo', function () {
      changeMarks(startFresh(loadReviewMarks(), before));
    });
  });
  on(IDS.reviewFreshUndo, 'click', function () {
    changeMarks(startFresh(loadReviewMarks(), ''));
    sayDone('Every item is back, however old.');
  });
}
