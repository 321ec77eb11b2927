// Today at a glance: the minutes of today and of this week against the
// weekly goal, and the reviews due, for the whole diary whatever the
// filter; then the figures at the top of the page.

import { byId } from './dom.js';
import { formatCount, parseDay, today } from './dates.js';
import { allEntries } from './state.js';
import { goalText, loadGoals, weekOf } from './goals.js';
import { reviewsDue } from './review.js';
import { renderExamGlance } from './exams.js';

// The elements of the page this module works on, by id; a test checks
// that the markup holds each.
export const IDS = {
  glance: 'glance', glanceDue: 'glance-due', glanceToday: 'glance-today',
  glanceWeek: 'glance-week'
};

// Minutes on `day` and in its Monday-to-Sunday week, in one pass.
export function todayFigures(entries, day) {
  var week = weekOf(day);
  var figures = { today: 0, week: 0 };
  entries.forEach(function (e) {
    if (e.day === null || e.day < week.start || e.day >= week.end) return;
    figures.week += e.duration;
    if (e.day === day) figures.today += e.duration;
  });
  return figures;
}

// ---- on the page ----

// The reviews due take going through the whole diary, which a long diary
// makes costly: like the review list, it waits, here until the page is
// idle, and shows busy until then.
var glanceTurn = 0;

export function renderGlance() {
  if (!byId(IDS.glance)) return;
  var figures = todayFigures(allEntries(), parseDay(today()));
  var goal = loadGoals().overall;
  showFigure(IDS.glanceToday, formatCount(figures.today) + ' min');
  showFigure(IDS.glanceWeek, goal ? goalText(figures.week, goal) : formatCount(figures.week) + ' min, no goal set');
  renderExamGlance();
  var due = byId(IDS.glanceDue);
  if (!due) return;
  due.setAttribute('aria-busy', 'true');
  var turn = glanceTurn += 1;
  whenIdle(function () {
    if (turn !== glanceTurn) return;
    var count = reviewsDue();
    showFigure(IDS.glanceDue, count ? formatCount(count) : 'none');
  });
}

// A figure of the glance, no longer busy. The page arrives with each one
// busy ("…"): a 0 shown while the entries are still on their way would
// be false.
function showFigure(id, text) {
  var node = byId(id);
  if (!node) return;
  node.textContent = text;
  node.removeAttribute('aria-busy');
}

function whenIdle(run) {
  if (typeof requestIdleCallback === 'function') requestIdleCallback(run, { timeout: 1000 });
  else setTimeout(run, 50);
}

// The links take the reader to their part of the page without touching the
// address's fragment, which holds the filter.
export function setupGlance() {
  var box = byId(IDS.glance);
  if (!box) return;
  box.addEventListener('click', function (event) {
    var link = event.target.closest('a[href^="#"]');
    var target = link && byId(link.getAttribute('href').slice(1));
    if (!target) return;
    event.preventDefault();
    if (!target.hasAttribute('tabindex')) target.setAttribute('tabindex', '-1');
    target.scrollIntoView({ block: 'start' });
    target.focus({ preventScroll: true });
  });
}
