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

test('timer: Pomodoro phases, their overtime, and only work counted', () => {
  const pomodoro = { work: 25, rest: 5 };
  let t = L.startTimer(T0, '', '', pomodoro);
  let f = L.timerFigures(t, T0 + 10 * MIN);
  assert.deepEqual({ ...f.phase }, { kind: 'work', number: 1, index: 0, ran: 10 * MIN, length: 25 * MIN,
    progress: 0.4, overtime: 0, left: 15 * MIN });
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
