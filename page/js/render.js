// Drawing the page again after the filter, the entries or the goals changed.

import { byId, setText } from './dom.js';
import { formatCount, plural, renderStats, renderUndatedNote, summarize } from './dates.js';
import { isFiltered } from './filters.js';
import { allEntries, currentFilter, filteredView, refilter } from './state.js';
import { renderTable } from './table.js';
import { redrawBoxes } from './charts.js';
import { renderGoals } from './goals.js';
import { renderGlance } from './today.js';

// Everything that follows the filter.
export function renderAll() {
  refilter();
  var sum = summarize(filteredView());
  renderStats(sum);
  var filtered = isFiltered(currentFilter());
  setText('filter-status', filtered ?
    'The filter keeps ' + plural(sum.count, 'entry', 'entries') + ' of ' + formatCount(allEntries().length) + '.' :
    'Showing all ' + plural(allEntries().length, 'entry', 'entries') + '.');
  var clear = byId('flt-clear');
  if (clear) clear.disabled = !filtered;
  renderUndatedNote(sum);
  renderGoals();
  renderGlance();
  redrawBoxes();
  renderTable();
}
