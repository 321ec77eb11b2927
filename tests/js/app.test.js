// The page as an app on this device: the kept page's notice, what the page
// says of its storage, forgetting the device, and the Pomodoro alert.
import test from 'node:test';
import assert from 'node:assert/strict';
import * as app from '../../page/js/app.js';
import * as keep from '../../page/js/keep.js';
import * as forget from '../../page/js/forget.js';
import * as dom from '../../page/js/dom.js';
import * as timer from '../../page/js/timer.js';

const at = (y, mo, d, h, mi) => new Date(y, mo - 1, d, h, mi).getTime();

test('the app\'s links and worker only over HTTPS, where the front serves them', () => {
  const cases = [['https:', true, true], ['https:', false, false], ['http:', true, false], ['file:', true, false]];
  for (const [protocol, workers, expected] of cases) {
    assert.equal(app.servedAsApp(protocol, workers), expected, `${protocol} ${workers}`);
  }
});

test('the kept page says when it was kept, in local time, and that new entries wait here', () => {
  const now = at(2027, 1, 4, 9, 5);
  const cases = [
    [at(2027, 1, 4, 7, 3), 'from today at 07:03;'],
    [at(2027, 1, 3, 23, 59), 'from yesterday at 23:59;'],
    [at(2026, 12, 31, 18, 30), 'from 2026-12-31 at 18:30;'],
  ];
  for (const [keptAt, when] of cases) {
    const text = app.keptNotice(keptAt, now);
    assert.ok(text.includes('copy of the page kept on this device ' + when), text);
    assert.ok(text.includes('Entries you add now wait on this device'), text);
  }
});

test('what the page says of its storage, and what could wipe entries that wait', () => {
  assert.match(keep.storageText(true), /^The browser agreed to keep/);
  assert.match(keep.storageText(false), /^The browser did not agree .*seven days without a visit/);
  assert.match(keep.storageText('unknown'), /^This browser cannot be asked .*clearing the site's data/);
  assert.match(keep.storageText('unasked'), /kept nothing yet/);
  assert.equal(keep.waitingRisk(0, false), '');
  assert.equal(keep.waitingRisk(3, true), '', 'kept storage: nothing to warn of');
  for (const kept of [false, 'unknown', 'unasked']) {
    assert.match(keep.waitingRisk(1, kept), /^Until it is sent, it is only in this browser.*runs short of space/);
  }
  assert.match(keep.waitingRisk(2, false), /^Until they are sent, they are only/);
});

test('forgetting asks, and names the entries it would discard', () => {
  assert.doesNotMatch(forget.forgetQuestion(0), /waiting/);
  assert.match(forget.forgetQuestion(0), /^Forget this device\? The token, the goals, the review marks, the timer/);
  assert.match(forget.forgetQuestion(1), /1 entry is still waiting to be sent and is not in the diary: it is discarded/);
  assert.match(forget.forgetQuestion(2), /2 entries are still waiting .* they are discarded/);
});

test('forgetting takes every key of the page, and only those', () => {
  const keys = ['studylog.token', 'studylog.outbox', 'studylog.timer.cued', 'studylog.wake', 'other.app',
    'xstudylog.token', 'studylog'];
  assert.deepEqual(dom.keysUnder(keys, forget.KEPT_PREFIX),
    ['studylog.token', 'studylog.outbox', 'studylog.timer.cued', 'studylog.wake']);
});

test('a phase end\'s alert says what ended and what comes next, under one tag', () => {
  const pomodoro = { work: 25, rest: 5, auto: false };
  const t0 = at(2027, 1, 4, 9, 0);
  let t = timer.startTimer(t0, 'math', '', pomodoro);
  const a = timer.phaseAlert(t0, timer.timerFigures(t, t0 + 26 * 60000).cue, t.pomodoro);
  assert.deepEqual(a, {
    title: 'Time for a break', body: 'Work 1 is over (25 min). Next: break 1, 5 min.', tag: 'studylog-timer',
    actions: [{ action: 'switch', title: 'Start the break' }], data: { start: t0, index: 0 }
  });
  t = timer.switchPhase(t, t0 + 26 * 60000);
  const b = timer.phaseAlert(t0, timer.timerFigures(t, t0 + 32 * 60000).cue, t.pomodoro);
  assert.equal(b.body, 'Break 1 is over (5 min). Next: work 2, 25 min.');
  assert.equal(b.tag, a.tag, 'the new alert replaces the last');
  assert.deepEqual(b.actions, [{ action: 'switch', title: 'Back to work' }]);
  // Its action switches only the phase it named, of the timer it named.
  assert.equal(timer.alertSwitches(t, b.data, t0 + 33 * 60000), true);
  assert.equal(timer.alertSwitches(t, a.data, t0 + 33 * 60000), false, 'that phase is over already');
  assert.equal(timer.alertSwitches(timer.startTimer(t0 + 1, '', '', pomodoro), { start: t0, index: 0 }, t0 + 60000), false);
  assert.equal(timer.alertSwitches(null, b.data, t0), false);
});

test('a phase end\'s alert names the long break, what began by itself, and the stop', () => {
  const t0 = at(2027, 1, 4, 9, 0);
  const min = 60000;
  const rules = { work: 10, rest: 2, long: 5, every: 2 };
  // By hand: work 1 ended at 11, break 1 at 14, work 2 at 25.
  const byHand = [11, 14, 25].reduce((t, m) => timer.switchPhase(t, t0 + m * min),
    timer.startTimer(t0, '', '', { ...rules, auto: false }));
  // By themselves: work 1 ends at 10, break 1 at 12, work 2 at 22, the long
  // break at 27, where the timer stops; paused within the long break, it
  // moves on to work 3 instead, a minute later.
  const auto = timer.startTimer(t0, '', '', { ...rules, auto: true });
  const touched = timer.resumeTimer(timer.pauseTimer(auto, t0 + 23 * min), t0 + 24 * min);
  const cases = [
    // what, timer, minute, title, body, the action, the phase it would end
    ['work before the long break, by hand', byHand, 24.5, 'Time for a long break',
      'Work 2 is over (10 min). Next: the long break, 5 min.', 'Start the long break', 2],
    ['the long break, by hand', byHand, 31, 'Back to work',
      'The long break is over (5 min). Next: work 3, 10 min.', 'Back to work', 3],
    ['work, a break began', auto, 11, 'Time for a break',
      'Work 1 is over (10 min). Break 1 has started (2 min).', 'Skip the break', 1],
    ['a break, work began', auto, 13, 'Back to work',
      'Break 1 is over (2 min). Work 2 has started (10 min).', null, 2],
    ['work, the long break began', auto, 23, 'Time for a long break',
      'Work 2 is over (10 min). The long break has started (5 min).', 'Skip the long break', 3],
    ['the long break, untouched: a stop', auto, 600, 'Long break over',
      'The long break is over (5 min). The timer has stopped until you go on: Resume starts work 3.', null, 3],
    ['the long break, paused in: work began', touched, 29, 'Back to work',
      'The long break is over (5 min). Work 3 has started (10 min).', null, 4],
  ];
  for (const [what, t, minute, title, body, action, index] of cases) {
    const alert = timer.phaseAlert(t0, timer.timerFigures(t, t0 + minute * min).cue, t.pomodoro);
    assert.deepEqual([alert.title, alert.body, alert.actions, alert.data],
      [title, body, action ? [{ action: 'switch', title: action }] : [], { start: t0, index }], what);
  }
  // Skipping a break that began by itself works while it runs, not once
  // it ended by itself; a stopped timer is never switched.
  const skip = timer.phaseAlert(t0, timer.timerFigures(auto, t0 + 11 * min).cue, auto.pomodoro).data;
  assert.equal(timer.alertSwitches(auto, skip, t0 + 11.5 * min), true);
  assert.equal(timer.timerFigures(timer.switchPhase(auto, t0 + 11.5 * min), t0 + 11.5 * min).phase.kind, 'work');
  assert.equal(timer.alertSwitches(auto, skip, t0 + 12.5 * min), false, 'break 1 is over already');
  assert.equal(timer.alertSwitches(auto, { start: t0, index: 3 }, t0 + 600 * min), false, 'stopped by itself');
});
