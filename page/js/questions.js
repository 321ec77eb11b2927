// Questions for my teacher: the notes of hard sessions not yet made easy,
// by subject; then the sheet on the page, printed alone or copied.

import { byId, el, on } from './dom.js';
import { formatCount } from './dates.js';
import { allEntries, currentFilter } from './state.js';
import { applyFilter } from './filters.js';
import { reviewKey, reviewThreshold } from './review.js';

// The elements of the page this module works on, by id; a test checks
// that the markup holds each.
export const IDS = {
  questionsCopy: 'questions-copy', questionsMessage: 'questions-message', questionsPrint: 'questions-print',
  questionsSheet: 'questions-sheet', questionsUndated: 'questions-undated'
};

// The sessions at or above `threshold` with a note whose subject and theme
// (as the review list compares them) have had no session at level 2 or
// less after them (later days; on one day, later in the file), grouped by
// subject, the newest question first in each group and the groups by their
// newest question. `shown`, when given, says which of them the filter
// keeps; an easy session outside it still counts. Entries whose date is
// not YYYY-MM-DD take no part and are counted in `undated`.
export function teacherQuestions(entries, threshold, shown) {
  var dated = [], undated = 0;
  entries.forEach(function (e) { if (e.day === null) undated += 1; else dated.push(e); });
  dated.sort(function (a, b) { return b.day - a.day || b.index - a.index; });
  var eased = new Set(), groups = new Map(), subjectKeys = new Map();
  dated.forEach(function (e) {
    var key = reviewKey(e.subject, e.theme, subjectKeys);
    if (e.level <= 2) { eased.add(key); return; }
    if (e.level < threshold || !e.challenge.trim() || eased.has(key) || (shown && !shown.has(e))) return;
    var subject = key.split('\n')[0];
    if (!groups.has(subject)) groups.set(subject, { subject: e.subject.trim(), items: [] });
    groups.get(subject).items.push({ date: e.date, level: e.level, theme: e.theme.trim(), note: e.challenge.trim() });
  });
  return { groups: Array.from(groups.values()), undated: undated };
}

// The sheet as plain text, for the clipboard.
export function questionsText(found) {
  var lines = ['Questions for my teacher'];
  found.groups.forEach(function (g) {
    lines.push('', g.subject);
    g.items.forEach(function (q) {
      lines.push('- ' + q.date + ', level ' + q.level + (q.theme ? ', ' + q.theme : '') + ': ' + q.note);
    });
  });
  if (!found.groups.length) lines.push('', 'No question: no hard session with a note is waiting.');
  return lines.join('\n') + '\n';
}

// ---- on the page ----

function currentQuestions() {
  var filtered = applyFilter(allEntries(), currentFilter());
  var shown = filtered.length === allEntries().length ? null : new Set(filtered);
  return teacherQuestions(allEntries(), reviewThreshold(), shown);
}

export function renderQuestions() {
  var box = byId(IDS.questionsSheet);
  if (!box) return;
  var found = currentQuestions();
  if (!found.groups.length) {
    box.replaceChildren(el('p', 'note', 'No question: no hard session with a note is waiting.'));
  } else {
    var parts = [];
    found.groups.forEach(function (g) {
      parts.push(el('h3', 'questions-subject', g.subject));
      var list = el('ul', 'questions-items');
      g.items.forEach(function (q) {
        var li = el('li');
        li.setAttribute('data-date', q.date);
        li.append(el('span', 'nowrap', q.date), document.createTextNode(', level ' + q.level +
          (q.theme ? ', ' + q.theme : '') + ': '), el('span', 'questions-note', q.note));
        list.appendChild(li);
      });
      parts.push(list);
    });
    box.replaceChildren.apply(box, parts);
  }
  var note = byId(IDS.questionsUndated);
  if (note) {
    note.textContent = found.undated ? (found.undated === 1 ? '1 entry is' : formatCount(found.undated) +
      ' entries are') + ' left out: only dates in the form YYYY-MM-DD can be ordered.' : '';
    note.hidden = !found.undated;
  }
}

function say(text) {
  var box = byId(IDS.questionsMessage);
  if (box) box.textContent = text;
}

// Print puts only the sheet on paper: the page's own Print keeps making
// the report. `drawNow` draws the sheet if it waits to be drawn.
export function setupQuestions(drawNow) {
  var root = document.documentElement;
  window.addEventListener('afterprint', function () { root.classList.remove('printing-questions'); });
  on(IDS.questionsPrint, 'click', function () {
    drawNow();
    root.classList.add('printing-questions');
    window.print();
  });
  on(IDS.questionsCopy, 'click', function () {
    var text = questionsText(currentQuestions());
    if (!navigator.clipboard || !navigator.clipboard.writeText) {
      say('This browser does not let the page copy: select the sheet and copy it instead.');
      return;
    }
    navigator.clipboard.writeText(text).then(function () { say('Copied the sheet as plain text.'); },
      function () { say('The browser did not let the page copy: select the sheet and copy it instead.'); });
  });
}
