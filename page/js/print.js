// The printed report.

// ---- the printed report ----
// Made only when printing: every entry the filter keeps, in the chosen
// order, with the figures, the charts and the review list, on a page of
// its own that the print stylesheet shows instead of the screen's.

function reportScope() {
  var f = state.filter;
  var first = null, last = null;
  state.view.forEach(function (e) {
    if (e.day === null) return;
    if (first === null || e.day < first) first = e.day;
    if (last === null || e.day > last) last = e.day;
  });
  var from = f.from || (first !== null ? dayKey(first) : '');
  var to = f.to || (last !== null ? dayKey(last) : '');
  var parts = [from || to ? (from || 'the start') + ' to ' + (to || 'today') : 'No dated entries',
    f.subject ? 'Subject: ' + f.subject : 'All subjects'];
  if (f.q.trim()) parts.push('Search: \u201c' + f.q.trim() + '\u201d');
  return parts.join(' \u00b7 ');
}

function reportSection(title, content) {
  var section = el('section', 'report-part');
  section.appendChild(el('h2', '', title));
  section.appendChild(content);
  return section;
}

function cloneOf(id) {
  var node = byId(id);
  if (!node) return el('p', 'note', '');
  var copy = node.cloneNode(true);
  copy.removeAttribute('id');
  copy.removeAttribute('tabindex');
  copy.removeAttribute('role');
  copy.removeAttribute('class');
  return copy;
}

function buildReport() {
  var report = byId('print-report');
  if (!report || !state.table) return;
  drawEveryBox();
  var sum = summarize(state.view);
  var parts = [el('h1', '', 'Study log report'), el('p', 'report-scope', reportScope())];
  var figures = el('dl', 'report-figures');
  [['Entries', formatCount(sum.count)], ['Hours', formatHours(sum.minutes)],
   ['Minutes', formatCount(sum.minutes)], ['Subjects', formatCount(sum.subjects)]]
    .forEach(function (pair) {
      var d = el('div');
      d.appendChild(el('dt', '', pair[0]));
      d.appendChild(el('dd', '', pair[1]));
      figures.appendChild(d);
    });
  parts.push(figures);
  if (byId('goal-bars')) parts.push(reportSection('Weekly goals', cloneOf('goal-bars')));
  parts.push(reportSection('Minutes per week', cloneOf('week-chart')));
  parts.push(reportSection('Minutes per day', cloneOf('heatmap')));
  parts.push(reportSection('Per subject', cloneOf('subject-chart')));
  var review = currentReview();
  var reviewTable = el('table', 'plain');
  fillTable(reviewTable, ['Subject', 'Theme', 'Note', 'Hard session', 'Due', 'Status'], review.items.map(function (item) {
    return [item.subject, item.theme, item.note, item.hardDate + ' (level ' + item.level + ')', item.due, dueText(item)];
  }));
  parts.push(reportSection('What to review', review.items.length ? reviewTable : el('p', 'note', 'Nothing to review.')));
  var entries = el('table', 'plain report-entries');
  fillTable(entries, ['Date', 'Subject', 'Theme', 'Minutes', 'Level', 'Challenge'], sortedView().map(function (e) {
    return [e.date, e.subject, e.theme, String(e.duration), String(e.level), e.challenge];
  }));
  parts.push(reportSection('Entries (' + formatCount(sum.count) + ')', entries));
  report.replaceChildren.apply(report, parts);
}

function setupPrint() {
  on('print-report-button', 'click', function () { window.print(); });
  // The browser's own Print (a menu, Ctrl+P) gets the same report.
  window.addEventListener('beforeprint', buildReport);
  window.addEventListener('afterprint', function () {
    var report = byId('print-report');
    if (report) report.replaceChildren();
  });
}
