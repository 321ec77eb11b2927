// Questions for my teacher: the logic of page/js/questions.js, run with `node --test`.

import test from 'node:test';
import assert from 'node:assert/strict';
import { entriesOf } from './page_values.js';
import * as questions from '../../page/js/questions.js';

// [date, subject, theme, level, note]
const diary = (rows) => entriesOf(rows.map(([date, subject, theme, level, challenge]) =>
  ({ date, subject, theme, level, challenge })));

test('which hard notes are questions, by subject, newest first', () => {
  const entries = diary([
    ['2025-03-01', 'Chem', 'Moles', 5, 'what is a mole'],
    ['2025-03-02', 'Chem', 'Moles', 3, 'better'],             // in between: still a question
    ['2025-03-03', 'Math', 'Limits', 4, 'epsilon'],
    ['2025-03-04', 'math ', 'LIMITS', 2, ''],                   // made easy since: gone
    ['2025-03-05', 'Math', 'Series', 4, '  ratio test  '],
    ['2025-03-06', 'Math', 'Series', 4, ''],                    // hard but no note
    ['2025-03-07', 'Chem', 'Bonds', 3, 'below the threshold'],
    ['2025-03-08', 'Chem', 'Acids', 4, 'pKa'],
    ['2025-03-08', 'Chem', 'Acids', 1, ''],                     // same day, later in the file: gone
    ['2025-03-09', 'Art', 'Hands', 1, ''],
    ['2025-03-10', 'Art', 'Hands', 5, 'knuckles'],              // after the easy one: a question
    ['someday', 'Art', 'Hands', 5, 'undated'],
  ]);
  const found = questions.teacherQuestions(entries, 4);
  assert.equal(found.undated, 1);
  assert.deepEqual(found.groups, [
    { subject: 'Art', items: [{ date: '2025-03-10', level: 5, theme: 'Hands', note: 'knuckles' }] },
    { subject: 'Math', items: [{ date: '2025-03-05', level: 4, theme: 'Series', note: 'ratio test' }] },
    { subject: 'Chem', items: [{ date: '2025-03-01', level: 5, theme: 'Moles', note: 'what is a mole' }] },
  ]);
  // A lower threshold takes level 3 too; the filter keeps what it shows, an
  // easy session outside it still counts.
  const at3 = questions.teacherQuestions(entries, 3);
  assert.deepEqual(at3.groups.map((g) => [g.subject, g.items.map((q) => q.note)]),
    [['Art', ['knuckles']], ['Chem', ['below the threshold', 'better', 'what is a mole']], ['Math', ['ratio test']]]);
  const onlyEarly = new Set(entries.filter((e) => e.date <= '2025-03-03'));
  assert.deepEqual(questions.teacherQuestions(entries, 4, onlyEarly).groups.map((g) => g.subject), ['Chem']);
  assert.equal(questions.questionsText(found), [
    'Questions for my teacher', '', 'Art', '- 2025-03-10, level 5, Hands: knuckles', '', 'Math',
    '- 2025-03-05, level 4, Series: ratio test', '', 'Chem', '- 2025-03-01, level 5, Moles: what is a mole', '',
  ].join('\n'));
});
