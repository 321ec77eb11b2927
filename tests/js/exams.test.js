// Exams: the logic of page/js/exams.js, run with `node --test`.

import test from 'node:test';
import assert from 'node:assert/strict';
import { entriesOf } from './page_values.js';
import { parseDay } from '../../page/js/dates.js';
import * as exams from '../../page/js/exams.js';

const day = (text) => parseDay(text);
const exam = (subject, date, hours, start) => ({ subject, date, hours, start });

test('what is kept of the exams and which are still to come', () => {
  const kept = exams.parseExams(JSON.stringify([
    exam(' Math ', '2025-05-01', 20, '2025-04-01'),
    exam('Art', '2025-04-10', 0, '2025-04-01'),
    exam('', '2025-05-01', 0, '2025-04-01'),          // no subject
    exam('Bio', '01/05/2025', 0, '2025-04-01'),       // not YYYY-MM-DD
    exam('Bio', '2025-05-01', -3, '2025-04-01'),      // a target below 0
    exam('Bio', '2025-05-01', 0, '2025-05-02'),       // counting starts after it
  ]));
  assert.deepEqual(kept, [exam('Math', '2025-05-01', 20, '2025-04-01'), exam('Art', '2025-04-10', 0, '2025-04-01')]);
  assert.deepEqual(exams.parseExams('not json'), []);
  assert.deepEqual(exams.upcomingExams(kept, day('2025-04-10')).map((x) => x.subject), ['Art', 'Math']);
  assert.deepEqual(exams.upcomingExams(kept, day('2025-04-11')).map((x) => x.subject), ['Math']);
  assert.deepEqual(['today', 'tomorrow', 'in 12 days'], [0, 1, 12].map(exams.countdownText));
});

test('minutes toward an exam and what its target takes per remaining week', () => {
  const entries = entriesOf([
    { date: '2025-03-31', subject: 'Math', duration: 100 },   // before the start
    { date: '2025-04-01', subject: 'math ', duration: 60 },   // the start day, any letter case
    { date: '2025-04-03', subject: 'MATH', duration: 30 },
    { date: '2025-04-03', subject: 'Art', duration: 45 },
    { date: '2025-04-20', subject: 'Math', duration: 500 },   // after today
    { date: 'soon', subject: 'Math', duration: 40 },
  ]);
  const found = exams.examProgress(entries, [
    exam('Math', '2025-05-01', 20, '2025-04-01'),   // 26 days left: 1110 min to go
    exam('Art', '2025-04-08', 1.5, '2025-04-01'),   // 3 days left: 45 to go, all of it
    exam('Art', '2025-04-10', 0, '2025-04-01'),     // no target
    exam('Math', '2025-04-30', 1, '2025-04-01'),    // reached
  ], day('2025-04-05'));
  assert.equal(found.undated, 1);
  assert.deepEqual(found.exams.map((p) => [p.minutes, p.daysLeft, p.toGo, p.perWeek]),
    [[90, 26, 1110, 299], [45, 3, 45, 45], [45, 5, 0, 0], [90, 25, 0, 0]]);
  assert.deepEqual(found.exams.map(exams.targetText), [
    'Target 20 h: 1,110 min to go, 299 min a week over the 3.7 weeks left.',
    'Target 1.5 h: 45 min to go in the 3 days left.',
    'No target set.',
    'Target 1 h: reached.',
  ]);
  // On the exam's own day, the day itself does not count toward it.
  const onTheDay = exams.examProgress(entries, [exam('Math', '2025-04-03', 2, '2025-04-01')], day('2025-04-03'));
  assert.deepEqual(onTheDay.exams.map((p) => [p.minutes, p.daysLeft, p.toGo]), [[60, 0, 60]]);
  assert.equal(exams.targetText(onTheDay.exams[0]), 'Target 2 h: 60 min to go on the day of the exam.');
});
