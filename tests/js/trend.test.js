// Is it getting easier: the logic of page/js/trend.js, run with `node --test`.

import test from 'node:test';
import assert from 'node:assert/strict';
import { entriesOf } from './page_values.js';
import * as trend from '../../page/js/trend.js';

// Sessions of one subject and theme, a week apart from 2025-01-06, at `levels`.
const weekly = (subject, theme, levels, start = 6) => levels.map((level, i) => {
  const d = new Date(Date.UTC(2025, 0, start + 7 * i));
  return { date: d.toISOString().slice(0, 10), subject, theme, level };
});

test('when a trend is stated, and its sentence', () => {
  const cases = [
    // [what, levels, days apart, expected: null or [from, to, stated, weeks]]
    ['five sessions are too few', [5, 5, 4, 2, 1], 7, null],
    ['six within three weeks are too short', [5, 5, 4, 2, 1, 1], 4, null],
    ['six over five weeks: thirds of two', [5, 4, 3, 3, 2, 2], 7, [4.5, 2, true, 5]],
    ['a change under half a level is not stated', [3, 3, 3, 4, 3, 3, 3], 7, [3, 3, false, 6]],
    ['exactly half a level is', [3, 4, 3, 3, 3, 3], 7, [3.5, 3, true, 5]],
    ['harder counts too', [1, 2, 3, 3, 4, 5, 5, 5, 5], 7, [2, 5, true, 8]],
  ];
  for (const [what, levels, apart, expected] of cases) {
    const sessions = entriesOf(levels.map((level, i) => {
      const d = new Date(Date.UTC(2025, 0, 6 + apart * i));
      return { date: d.toISOString().slice(0, 10), subject: 'Math', level };
    }));
    const t = trend.trendOf(sessions);
    assert.deepEqual(t && [t.from, t.to, t.stated, t.weeks], expected, what);
  }
});

test('trends per subject and per theme, in any letter case, undated left out', () => {
  const rows = [
    ...weekly('Organic chemistry', 'Chirality', [5, 4, 4, 5, 3, 3, 3, 2, 3]),
    ...weekly('organic Chemistry ', 'Acids', [2, 2]),
    { date: 'soon', subject: 'Organic chemistry', level: 5 },
    ...weekly('Art', '', [3, 3, 3, 3, 3, 3]),
  ];
  const found = trend.trends(entriesOf(rows));
  assert.equal(found.undated, 1);
  assert.deepEqual(found.trends.map((t) => [t.subject, t.theme, t.from, t.to, t.sessions, t.stated]), [
    ['Art', '', 3, 3, 6, false],
    ['Organic chemistry', '', 3.7, 2.7, 11, true],
    ['Organic chemistry', 'Chirality', 4.3, 2.7, 9, true],
  ]);
  assert.equal(trend.trendSentence(found.trends[1]),
    'Organic chemistry: from level 3.7 to 2.7 over the last 8 weeks (11 sessions)');
  assert.equal(trend.trendSentence(found.trends[2]),
    'Organic chemistry \u2014 Chirality: from level 4.3 to 2.7 over the last 8 weeks (9 sessions)');
});
