// Start-up: reading the entries, putting the page together, and starting it.
// The page's one entry: what it imports, and what those import, is what
// the page is made of.

import { byId, on, readLocal } from './dom.js';
import { entriesFromData, makeEntry, parseDataBlock, renderStreaks } from './dates.js';
import {
  emptyFilter, fillSubjectLists, onFilterInput, parseFilter, showFilterControls, writeFragment
} from './filters.js';
import {
  allEntries, currentFilter, filteredView, fitPageSize, setEntries, setEntriesTable, setFilter
} from './state.js';
import { CELL_FIELDS, downloadCsv, goToChosenPage, goToPage, makeSortable, setSort, SORT_PICK_KEY } from './table.js';
import {
  addLazyBox, isPhone, redrawBoxes, renderHeatmap, renderSubjects, renderWeekChart, roomChanged
} from './charts.js';
import { setupTimer } from './timer.js';
import { chartGoal, setupGoals } from './goals.js';
import { renderReview, renderReviewForecast, setupReview } from './review.js';
import { renderGlance, setupGlance } from './today.js';
import { renderExams, setupExams } from './exams.js';
import { renderQuestions, setupQuestions } from './questions.js';
import { renderTrends } from './trend.js';
import { setupImport } from './import.js';
import { setupPrint } from './print.js';
import { fillToday, sendWaiting, setupForm, showOutbox } from './form.js';
import { renderAll } from './render.js';
import { setupApp } from './app.js';
import { setupKeep } from './keep.js';
import { setupForget } from './forget.js';
import { setupCorrections } from './corrections.js';

// The elements of the page this module works on, by id; a test checks
// that the markup holds each.
export const IDS = {
  add: 'add', downloadCsv: 'download-csv', entries: 'entries', entriesData: 'entries-data',
  examList: 'exam-list', filters: 'filters', fltClear: 'flt-clear', fltFrom: 'flt-from', fltQ: 'flt-q',
  fltSubject: 'flt-subject', fltTo: 'flt-to', heatmap: 'heatmap', pageFirst: 'page-first',
  pageGo: 'page-go', pageLast: 'page-last', pageMonth: 'page-month', pageNext: 'page-next',
  pagePrev: 'page-prev', questionsSheet: 'questions-sheet', reviewForecast: 'review-forecast',
  reviewList: 'review-list', trendList: 'trend-list',
  sortNewest: 'sort-newest', streaks: 'streaks', subjectChart: 'subject-chart',
  weekChart: 'week-chart'
};

// The entries as the table holds them, read once, in file order. Cells say
// what they hold by a data-field, or else by their column's header.
function readEntries(table) {
  var columns = CELL_FIELDS.slice();
  var heads = table.tHead ? table.tHead.rows[0] : null;
  if (heads) {
    Array.prototype.forEach.call(heads.cells, function (th, i) {
      var field = th.getAttribute('data-field');
      if (field) columns[i] = field;
    });
  }
  var entries = [];
  Array.prototype.forEach.call(table.tBodies, function (body) {
    var rows = body.rows;
    for (var r = 0; r < rows.length; r += 1) {
      var cells = rows[r].cells;
      var v = {};
      for (var i = 0; i < cells.length; i += 1) {
        var field = cells[i].getAttribute('data-field') || columns[i];
        if (field) v[field] = cells[i].textContent;
      }
      entries.push(makeEntry(entries.length, v.date || '', v.subject || '', v.theme || '',
        v.duration, v.challenge || '', v.challenge_level));
    }
  });
  return entries;
}

// ---- putting it together ----

// The entries from the data block, or else from the table the page holds.
function loadEntries(table) {
  var block = byId(IDS.entriesData);
  var entries = entriesFromData(block ? parseDataBlock(block.textContent) : null);
  if (entries) return entries;
  // A page whose table is only in <noscript> needs the data block.
  if (document.querySelector('noscript.full-table')) throw new Error('the entries did not arrive');
  return table ? readEntries(table) : [];
}

// The filters, the sort buttons and the pager.
function setupTableControls(table) {
  showFilterControls();
  makeSortable(table);
  [IDS.fltSubject, IDS.fltFrom, IDS.fltTo].forEach(function (id) { on(id, 'change', onFilterInput); });
  on(IDS.fltQ, 'input', onFilterInput);
  on(IDS.filters, 'submit', function (event) { event.preventDefault(); });
  on(IDS.fltClear, 'click', function () {
    var f = currentFilter();
    setFilter(Object.assign(emptyFilter(), { sort: f.sort, dir: f.dir }));
    showFilterControls();
    writeFragment();
    renderAll();
  });
  on(IDS.sortNewest, 'click', function () {
    var f = currentFilter();
    if (f.sort === 'date' && f.dir === 'desc') setSort('', 'asc');
    else setSort('date', 'desc');
  });
  on(IDS.downloadCsv, 'click', downloadCsv);
  on(IDS.pageFirst, 'click', function () { goToPage(1); });
  on(IDS.pagePrev, 'click', function () { goToPage(currentFilter().page - 1); });
  on(IDS.pageNext, 'click', function () { goToPage(currentFilter().page + 1); });
  on(IDS.pageLast, 'click', function () { goToPage(Infinity); });
  on(IDS.pageGo, 'change', goToChosenPage);
  on(IDS.pageMonth, 'change', goToChosenPage);
}

// A phone turned on its side has room for more weeks; a fragment changed
// by hand, or by going back, is a new filter.
function followWindow() {
  fitPageSize(isPhone());
  var resizing = 0;
  window.addEventListener('resize', function () {
    clearTimeout(resizing);
    resizing = setTimeout(function () {
      if (roomChanged()) redrawBoxes([IDS.weekChart, IDS.heatmap]);
    }, 200);
  });
  window.addEventListener('hashchange', function () {
    setFilter(parseFilter(location.hash, readLocal(SORT_PICK_KEY)));
    showFilterControls();
    renderAll();
  });
}

function start() {
  var table = byId(IDS.entries);
  setEntriesTable(table);
  setEntries(loadEntries(table));
  fillSubjectLists();
  setupGlance();
  if (!table) {
    renderGlance();
    var add = byId(IDS.add);
    if (add && !allEntries().length) {
      add.open = true;
      fillToday();
    }
    return;
  }
  setFilter(parseFilter(location.hash, readLocal(SORT_PICK_KEY)));
  setupTableControls(table);
  setupCorrections(table);
  followWindow();
  addLazyBox(IDS.streaks, function () { renderStreaks(filteredView()); });
  addLazyBox(IDS.weekChart, function () { renderWeekChart(filteredView(), chartGoal()); });
  addLazyBox(IDS.subjectChart, function () { renderSubjects(filteredView()); });
  addLazyBox(IDS.heatmap, function () { renderHeatmap(filteredView()); });
  addLazyBox(IDS.reviewList, renderReview);
  addLazyBox(IDS.reviewForecast, renderReviewForecast);
  addLazyBox(IDS.examList, renderExams);
  addLazyBox(IDS.questionsSheet, renderQuestions);
  addLazyBox(IDS.trendList, renderTrends);
  setupGoals();
  setupReview();
  setupExams(function () { redrawBoxes([IDS.examList]); });
  setupQuestions(renderQuestions);
  setupPrint();
  renderAll();
}

// The timer and the form are set up as soon as their elements are there,
// which may be before the rest of the page has arrived or only after it;
// `setup` says whether it found them.
var partsSetUp = [];
function setUpOnce(setup) {
  if (partsSetUp.indexOf(setup) < 0 && setup()) partsSetUp.push(setup);
}

// Should anything go wrong, the page goes back to what it is without
// scripting: the full table, made from the text of its <noscript>.
function startOrFallBack() {
  try {
    if (earlySetupError) throw earlySetupError;
    setUpOnce(setupTimer);
    setUpOnce(setupForm);
    setupImport();
    setupForget();
    start();
    document.documentElement.classList.add('started');
    sendWaiting();
    setupKeep().then(showOutbox);
  } catch (error) {
    document.documentElement.classList.remove('js');
    Array.prototype.forEach.call(document.querySelectorAll('noscript.full-table'), function (hidden) {
      var box = document.createElement('div');
      box.innerHTML = hidden.textContent;
      hidden.parentNode.replaceChild(box, hidden);
    });
    throw error;
  }
}

// The timer and the form work as soon as they are there; the rest waits
// for the table.
// A failure this early falls back too, once the rest of the page (and its
// full table) is there.
var earlySetupError = null;
document.documentElement.classList.add('js');
try {
  setUpOnce(setupTimer);
  setUpOnce(setupForm);
} catch (error) {
  earlySetupError = error;
}
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', startOrFallBack);
else startOrFallBack();
// The page as an app (its manifest, icons and service worker) only comes
// with the front; even a page that fell back to its table can be opened
// again without a network.
setupApp();
