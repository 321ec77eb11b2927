// Drawing the page again after the filter, the entries or the goals changed.

import { byId, setText } from './dom.js';
import { formatCount, plural, renderStats, renderUndatedNote, summarize } from './dates.js';
import { isFiltered } from './filters.js';
import { allEntries, currentFilter, filteredView, refilter } from './state.js';
import { renderTable } from './table.js';
import { redrawBoxes } from './charts.js';
import { renderGoals } from './goals.js';
import { renderGlance } from './today.js';

// The elements of the page this module works on, by id; a test checks
// that the markup holds each.
export const IDS = {
  filterStatus: 'filter-status', fltClear: 'flt-clear'
};

// Everything that follows the filter.
export function renderAll() {
  refilter();
  var sum = summarize(filteredView());
  renderStats(sum);
  var filtered = isFiltered(currentFilter());
  setText(IDS.filterStatus, filtered ?
    'The filter keeps ' + plural(sum.count, 'entry', 'entries') + ' of ' + formatCount(allEntries().length) + '.' :
    'Showing all ' + plural(allEntries().length, 'entry', 'entries') + '.');
  var clear = byId(IDS.fltClear);
  if (clear) clear.disabled = !filtered;
  renderUndatedNote(sum);
  renderGoals();
  renderGlance();
  redrawBoxes();
  renderTable();
}
