// The session timer: the logic of page/js/timer.js, run with `node --test`.

import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import * as timer from '../../page/js/timer.js';

const L = { ...timer };

const MIN = 60000;
const T0 = Date.UTC(2025, 2, 3, 9, 0, 0);

test('timer: the time it ran is the time since the start less the paused spans', () => {
  let t = L.startTimer(T0, 'Math', 'Limits', null);
  assert.equal(L.timerFigures(t, T0).ran, 0);
  assert.equal(L.timerFigures(t, T0 + 10 * MIN).ran, 10 * MIN);
  t = L.pauseTimer(t, T0 + 10 * MIN);
  // Paused: the time stands still however long the pause lasts so far.
  assert.deepEqual([L.timerFigures(t, T0 + 40 * MIN).ran, L.timerFigures(t, T0 + 40 * MIN).paused],
    [10 * MIN, true]);
  assert.equal(L.pauseTimer(t, T0 + 50 * MIN), t, 'pausing twice changes nothing');
  t = L.resumeTimer(t, T0 + 40 * MIN);
  assert.equal(L.resumeTimer(t, T0 + 41 * MIN), t, 'resuming a running timer changes nothing');
  t = L.pauseTimer(t, T0 + 45 * MIN);
  t = L.resumeTimer(t, T0 + 50 * MIN);
  const f = L.timerFigures(t, T0 + 60 * MIN);
  assert.deepEqual([f.ran, f.counted, f.paused, f.phase], [25 * MIN, 25 * MIN, false, null]);
  assert.deepEqual({ ...L.timerEntry(t, T0 + 60 * MIN) },
    { date: L.localDay(T0), duration: 25, subject: 'Math', theme: 'Limits' });
});

test('timer: minutes are rounded to the nearest whole minute, at least one', () => {
  const cases = [[0, 1], [1000, 1], [89999, 1], [90000, 2], [29.5 * MIN - 1, 29], [29.5 * MIN, 30],
    [12 * 60 * MIN + 20000, 720]];
  for (const [ms, minutes] of cases) assert.equal(L.roundedMinutes(ms), minutes, String(ms));
  const clocks = [[0, '0:00'], [59999, '0:59'], [65000, '1:05'], [3600000, '1:00:00'],
    [3723000, '1:02:03'], [-5, '0:00']];
  for (const [ms, text] of clocks) assert.equal(L.formatClock(ms), text, String(ms));
});

test('timer: Pomodoro phases moved on by hand, their overtime, and only work counted', () => {
  const pomodoro = { work: 25, rest: 5, auto: false };
  let t = L.startTimer(T0, '', '', pomodoro);
  let f = L.timerFigures(t, T0 + 10 * MIN);
  assert.deepEqual({ ...f.phase }, { kind: 'work', long: false, number: 1, index: 0, ran: 10 * MIN,
    length: 25 * MIN, progress: 0.4, overtime: 0, left: 15 * MIN, longNext: false });
  // Work runs 3 minutes past its length; then a break of 7 (2 over), with a
  // 4-minute pause inside it, then work again.
  f = L.timerFigures(t, T0 + 28 * MIN);
  assert.deepEqual([f.phase.progress, f.phase.overtime, f.phase.left], [1, 3 * MIN, 0]);
  t = L.switchPhase(t, T0 + 28 * MIN);
  t = L.pauseTimer(t, T0 + 30 * MIN);
  t = L.resumeTimer(t, T0 + 34 * MIN);
  f = L.timerFigures(t, T0 + 39 * MIN);
  assert.deepEqual([f.phase.kind, f.phase.number, f.phase.ran, f.phase.overtime], ['break', 1, 7 * MIN, 2 * MIN]);
  assert.deepEqual([f.ran, f.counted], [35 * MIN, 28 * MIN]);
  t = L.switchPhase(t, T0 + 39 * MIN);
  f = L.timerFigures(t, T0 + 49 * MIN);
  assert.deepEqual([f.phase.kind, f.phase.number, f.phase.index, f.phase.ran], ['work', 2, 2, 10 * MIN]);
  assert.deepEqual([f.ran, f.counted], [45 * MIN, 38 * MIN]);
  assert.equal(L.timerEntry(t, T0 + 49 * MIN).duration, 38);
  // Stopped during a break: the break does not count.
  t = L.switchPhase(t, T0 + 49 * MIN);
  assert.equal(L.timerEntry(t, T0 + 60 * MIN).duration, 38);
});

// Short lengths, a long break after every second work phase, phases
// moving on by themselves: work 0-10, break 10-12, work 12-22, long break
// 22-27, then the timer stops.
const SHORT = { work: 10, rest: 2, long: 5, every: 2, auto: true };
const at = (t, minutes) => L.timerFigures(t, T0 + minutes * MIN);
const where = (f) => [f.phase.kind, f.phase.long, f.phase.number, f.phase.ran / MIN];

test('timer: phases move on by themselves, with a long break after the chosen number', () => {
  const t = L.startTimer(T0, 'Physics', 'Optics', SHORT);
  const cases = [
    // minutes, [kind, long, number, ran], counted, the phase end to cue
    [5, ['work', false, 1, 5], 5, null],
    [11, ['break', false, 1, 1], 10, { index: 0, kind: 'work', halted: false, started: true }],
    [12, ['work', false, 2, 0], 10, { index: 1, kind: 'break', halted: false, started: true }],
    [21.5, ['work', false, 2, 9.5], 19.5, { index: 1, kind: 'break', halted: false, started: true }],
    [23, ['break', true, 2, 1], 20, { index: 2, kind: 'work', halted: false, started: true }],
  ];
  for (const [minutes, phase, counted, cue] of cases) {
    const f = at(t, minutes);
    assert.deepEqual([where(f), f.counted / MIN, f.cue && { ...f.cue }, f.phase.overtime],
      [phase, counted, cue, 0], `at ${minutes} min`);
  }
  assert.equal(at(t, 21).phase.longNext, true, 'work 2 is followed by the long break');
  assert.equal(at(t, 5).phase.longNext, false);
  assert.deepEqual(at(t, 23).done, [T0 + 10 * MIN, T0 + 22 * MIN]);
});

test('timer: after an untouched long break the timer stops, so a night is never counted', () => {
  const t = L.startTimer(T0, 'Physics', '', SHORT);
  const night = 10 * 60;  // ten hours later
  const f = at(t, night);
  assert.deepEqual([f.halted, f.paused, f.ran / MIN, f.counted / MIN, where(f), f.phase.left],
    [true, true, 27, 20, ['break', true, 2, 5], 0]);
  assert.deepEqual({ ...f.cue }, { index: 3, kind: 'long', halted: true, started: false });
  assert.equal(L.timerEntry(t, T0 + night * MIN).duration, 20);
  assert.equal(L.pauseTimer(t, T0 + night * MIN), t, 'a stopped timer is not paused again');
  // Resumed in the morning: work 3 starts then, and the night is left out.
  const resumed = L.resumeTimer(t, T0 + night * MIN);
  const g = at(resumed, night + 4);
  assert.deepEqual([g.halted, g.paused, where(g), g.counted / MIN, g.ran / MIN, g.cue],
    [false, false, ['work', false, 3, 4], 24, 31, null]);
});

test('timer: pauses shift the phases, and a long break someone touched moves on to work', () => {
  // Paused from 5 to 8 in work 1: every end comes 3 minutes later.
  let t = L.pauseTimer(L.startTimer(T0, '', '', SHORT), T0 + 5 * MIN);
  t = L.resumeTimer(t, T0 + 8 * MIN);
  assert.deepEqual([where(at(t, 12.5)), where(at(t, 13)), where(at(t, 15.5))],
    [['work', false, 1, 9.5], ['break', false, 1, 0], ['work', false, 2, 0.5]]);
  assert.equal(at(t, 29).halted, false);
  assert.equal(at(t, 30).halted, true);
  // A pause inside the long break (25-26 to 27): someone was there, so work 3
  // starts when it ends, at 31, and the timer runs on.
  let u = L.pauseTimer(t, T0 + 27 * MIN);
  u = L.resumeTimer(u, T0 + 28 * MIN);
  const f = at(u, 33);
  assert.deepEqual([f.halted, where(f), f.counted / MIN], [false, ['work', false, 3, 2], 22]);
});

test('timer: a phase ended by hand gives no cue and no overtime, and work ended early is not done', () => {
  // Work 1 ended by hand at 6; break 1 (2 minutes) ends by itself at 8.
  const t = L.switchPhase(L.startTimer(T0, '', '', SHORT), T0 + 6 * MIN);
  assert.deepEqual([where(at(t, 7)), at(t, 7).cue, at(t, 7).done], [['break', false, 1, 1], null, []]);
  const f = at(t, 9);
  assert.deepEqual([where(f), f.counted / MIN, f.cue.index], [['work', false, 2, 1], 7, 1]);
});

test('timer: new lengths or rules take effect from now on, and what ran stays', () => {
  const t = L.startTimer(T0, '', '', SHORT);
  // At 15, three minutes into work 2: work becomes 20 minutes long.
  const longer = { ...L.settleTimer(t, T0 + 15 * MIN), pomodoro: L.pomodoroRules({ ...SHORT, work: 20 }) };
  assert.deepEqual([where(at(longer, 25)), at(longer, 25).counted / MIN], [['work', false, 2, 13], 23]);
  assert.equal(at(longer, 32).phase.long, true, 'work 2 ends at 32');
  // Moving on by hand from 15: work 2 runs on past its length.
  const byHand = { ...L.settleTimer(t, T0 + 15 * MIN), pomodoro: L.pomodoroRules({ ...SHORT, auto: false }) };
  const f = at(byHand, 40);
  assert.deepEqual([where(f), f.phase.overtime / MIN, f.counted / MIN, f.cue.index], [['work', false, 2, 28], 18, 38, 2]);
  // Settled while stopped by itself: the same figures, now as a pause.
  const stopped = L.settleTimer(t, T0 + 60 * MIN);
  const g = at(stopped, 90);
  assert.deepEqual([g.halted, g.paused, g.ran / MIN, g.counted / MIN], [false, true, 27, 20]);
  assert.equal(L.settleTimer(L.startTimer(T0, '', '', null), T0 + MIN).switches.length, 0);
});

test("timer: today's count of work phases adds the kept tally to the running timer's", () => {
  const day = L.localDay(T0);
  const sameDay = new Date(T0); sameDay.setHours(12, 0, 0, 0);
  const nextDay = new Date(T0); nextDay.setDate(nextDay.getDate() + 1);
  const cases = [
    // what, tally, moments done, count
    ['nothing yet', null, [], 0],
    ['the tally of today', { day, count: 3 }, [], 3],
    ['and the running timer', { day, count: 3 }, [sameDay.getTime(), sameDay.getTime() + MIN], 5],
    ['a tally of another day', { day: '2001-01-01', count: 3 }, [sameDay.getTime()], 1],
    ['a phase done the next day', null, [nextDay.getTime()], 0],
    ['a damaged tally', { day, count: 'x' }, [], 0],
  ];
  for (const [what, tally, done, count] of cases) assert.equal(L.doneOnDay(tally, done, day), count, what);
});

test('timer: Pomodoro rules take their defaults, and a timer kept before moves on by hand', () => {
  assert.deepEqual(L.pomodoroRules(null), { work: 25, rest: 5, long: 15, every: 4, auto: true });
  assert.deepEqual(L.pomodoroRules({ work: 50, rest: 0, long: 2.5, every: 100, auto: false }),
    { work: 50, rest: 5, long: 15, every: 4, auto: false });
  assert.deepEqual(L.pomodoroRules({ work: NaN, every: 3 }, { work: 40, rest: 8, long: 20, every: 2, auto: false }),
    { work: 40, rest: 8, long: 20, every: 3, auto: false });
  const kept = L.parseTimer(JSON.stringify({ start: T0, pauses: [], switches: [], pomodoro: { work: 25, rest: 5 } }));
  assert.deepEqual({ ...kept.pomodoro }, { work: 25, rest: 5, long: 15, every: 4, auto: false });
  assert.equal(at(kept, 30).phase.overtime, 5 * MIN);
});

test('timer: a stored timer is read back, a damaged one is not', () => {
  let t = L.startTimer(T0, 'Go programming', 'Channels', { work: 50, rest: 10 });
  t = L.switchPhase(L.resumeTimer(L.pauseTimer(t, T0 + MIN), T0 + 2 * MIN), T0 + 3 * MIN);
  assert.deepEqual(JSON.parse(JSON.stringify(L.parseTimer(JSON.stringify(t)))), JSON.parse(JSON.stringify(t)));
  const damaged = [null, '', 'x', '{}', '{"start":"1","pauses":[],"switches":[]}',
    '{"start":1,"pauses":[[1]],"switches":[]}', '{"start":1,"pauses":[],"switches":["2"]}',
    '{"start":1,"pauses":[],"switches":[],"pomodoro":{"work":0,"rest":5}}'];
  for (const text of damaged) assert.equal(L.parseTimer(text), null, String(text));
});

// The local day depends on the time zone the script runs in, so each case
// runs in a node of its own with TZ set before any date is made.
function inZone(zone, code) {
  const script = `
    import * as L from ${JSON.stringify(new URL('../../page/js/timer.js', import.meta.url).href)};
    process.stdout.write(JSON.stringify((${code})(L)));`;
  return JSON.parse(execFileSync(process.execPath, ['--input-type=module', '-e', script],
    { env: { ...process.env, TZ: zone } }));
}

test('timer: a session is dated the local day it started on', () => {
  // 23:50 to 00:20 in Berlin (UTC+1 in winter): the first day, 30 minutes.
  const lateStart = Date.UTC(2025, 0, 14, 22, 50);
  assert.deepEqual(inZone('Europe/Berlin', `(L) => {
    const t = L.startTimer(${lateStart}, 'Linear algebra', 'Eigenvalues', null);
    return L.timerEntry(t, ${lateStart + 30 * MIN});
  }`), { date: '2025-01-14', duration: 30, subject: 'Linear algebra', theme: 'Eigenvalues' });
  // The same moment is already the next day in Tokyo and still the same in New York.
  assert.equal(inZone('Asia/Tokyo', `(L) => L.localDay(${lateStart})`), '2025-01-15');
  assert.equal(inZone('America/New_York', `(L) => L.localDay(${lateStart})`), '2025-01-14');
  // Across the spring change in Berlin (02:00 -> 03:00 on 2025-03-30): from
  // 23:30 on the 29th to 03:30 local is three hours, on the 29th.
  const springStart = Date.UTC(2025, 2, 29, 22, 30);
  assert.deepEqual(inZone('Europe/Berlin', `(L) => {
    const t = L.startTimer(${springStart}, '', '', null);
    return [L.localDay(${springStart}), L.timerEntry(t, ${Date.UTC(2025, 2, 30, 1, 30)}).duration,
            L.localDay(${Date.UTC(2025, 2, 30, 1, 30)})];
  }`), ['2025-03-29', 180, '2025-03-30']);
  // Autumn (03:00 -> 02:00 on 2025-10-26): 00:30 on the 26th is still the 26th.
  assert.equal(inZone('Europe/Berlin', `(L) => L.localDay(${Date.UTC(2025, 9, 25, 22, 30)})`), '2025-10-26');
});
