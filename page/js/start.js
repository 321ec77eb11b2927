// Start-up: reading the entries, the page's state, putting it together.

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

// ---- state ----

var state = {
  entries: [],        // every entry, file order
  filter: emptyFilter(),
  view: [],           // what the filter keeps, file order
  sorted: null,       // the view in the chosen order, made when first needed
  added: -1,          // index of the entry added from this page, to mark it
  room: 0,            // the width the charts have (chartRoom), 0 until measured
  pageSize: PAGE_SIZE,
  table: null
};

function sortedView() {
  if (!state.sorted) state.sorted = sortEntries(state.view, state.filter.sort, state.filter.dir);
  return state.sorted;
}

// ---- putting it together ----

// Everything that follows the filter.
function renderAll() {
  state.view = applyFilter(state.entries, state.filter);
  state.sorted = null;
  var sum = summarize(state.view);
  renderStats(sum);
  var filtered = isFiltered(state.filter);
  setText('filter-status', filtered ?
    'The filter keeps ' + plural(sum.count, 'entry', 'entries') + ' of ' + formatCount(state.entries.length) + '.' :
    'Showing all ' + plural(state.entries.length, 'entry', 'entries') + '.');
  var clear = byId('flt-clear');
  if (clear) clear.disabled = !filtered;
  renderUndatedNote(sum);
  renderGoals();
  renderGlance();
  redrawBoxes();
  renderTable();
}

// The entries from the data block, or else from the table the page holds.
function loadEntries(table) {
  var block = byId('entries-data');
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
  ['flt-subject', 'flt-from', 'flt-to'].forEach(function (id) { on(id, 'change', onFilterInput); });
  on('flt-q', 'input', onFilterInput);
  on('filters', 'submit', function (event) { event.preventDefault(); });
  on('flt-clear', 'click', function () {
    var keep = { sort: state.filter.sort, dir: state.filter.dir };
    state.filter = emptyFilter();
    state.filter.sort = keep.sort;
    state.filter.dir = keep.dir;
    showFilterControls();
    writeFragment();
    renderAll();
  });
  on('sort-newest', 'click', function () {
    var f = state.filter;
    if (f.sort === 'date' && f.dir === 'desc') setSort('', 'asc');
    else setSort('date', 'desc');
  });
  on('download-csv', 'click', downloadCsv);
  on('page-first', 'click', function () { goToPage(1); });
  on('page-prev', 'click', function () { goToPage(state.filter.page - 1); });
  on('page-next', 'click', function () { goToPage(state.filter.page + 1); });
  on('page-last', 'click', function () { goToPage(Infinity); });
}

// A phone turned on its side has room for more weeks; a fragment changed
// by hand, or by going back, is a new filter.
function followWindow() {
  state.pageSize = isPhone() ? PHONE_PAGE_SIZE : PAGE_SIZE;
  var resizing = 0;
  window.addEventListener('resize', function () {
    clearTimeout(resizing);
    resizing = setTimeout(function () {
      // Not measured yet: no chart has been drawn for the old width.
      if (!state.room) return;
      var room = chartRoom();
      if (room === state.room) return;
      state.room = room;
      redrawBoxes(['week-chart', 'heatmap']);
    }, 200);
  });
  window.addEventListener('hashchange', function () {
    state.filter = parseFilter(location.hash, readLocal(SORT_PICK_KEY));
    showFilterControls();
    renderAll();
  });
}

function start() {
  var table = byId('entries');
  state.table = table;
  state.entries = loadEntries(table);
  fillSubjectLists();
  setupGlance();
  if (!table) {
    renderGlance();
    var add = byId('add');
    if (add && !state.entries.length) {
      add.open = true;
      fillToday();
    }
    return;
  }
  state.filter = parseFilter(location.hash, readLocal(SORT_PICK_KEY));
  setupTableControls(table);
  followWindow();
  addLazyBox('streaks', function () { renderStreaks(state.view); });
  addLazyBox('week-chart', function () { renderWeekChart(state.view, chartGoal()); });
  addLazyBox('subject-chart', function () { renderSubjects(state.view); });
  addLazyBox('heatmap', function () { renderHeatmap(state.view); });
  addLazyBox('review-list', renderReview);
  setupGoals();
  setupReview();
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
    start();
    document.documentElement.classList.add('started');
    sendWaiting();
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

// The service worker that opens the page without a network, served by the
// nginx front (page/app); on plain HTTP (the service on its own) there is none,
// and a front without it leaves the page as it is.
if ('serviceWorker' in navigator && location.protocol === 'https:') navigator.serviceWorker.register('/sw.js').catch(function () {});
