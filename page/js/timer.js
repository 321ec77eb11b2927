// The session timer, with its Pomodoro mode, then its controls on the page.

import { byId, on, readLocal, setText, writeLocal } from './dom.js';
import { formatCount, formatMinutes, plural } from './dates.js';
import { onNotificationChoice, showAlert } from './app.js';

// The elements of the page this module works on, by id; a test checks
// that the markup holds each.
export const IDS = {
  add: 'add', addForm: 'add-form', formMessage: 'form-message',
  pomodoroLengths: 'pomodoro-lengths', tAuto: 't-auto', tEvery: 't-every', tLong: 't-long',
  tNotify: 't-notify', tPomodoro: 't-pomodoro', tRest: 't-rest', tSubject: 't-subject',
  tTheme: 't-theme', tWork: 't-work', timer: 'timer', timerClock: 'timer-clock',
  timerCount: 'timer-count', timerDiscard: 'timer-discard', timerLive: 'timer-live',
  timerPause: 'timer-pause', timerPaused: 'timer-paused', timerPhase: 'timer-phase',
  timerProgress: 'timer-progress', timerStart: 'timer-start', timerStop: 'timer-stop',
  timerSwitch: 'timer-switch', tWake: 't-wake', wakeOption: 'wake-option'
};

// ---- the session timer ----
// A timer is a record of moments, never a counter: when it started, the
// spans it was paused, and (in Pomodoro mode) when a phase was ended by
// hand. Everything shown is worked out from these, the Pomodoro lengths
// and the clock, so a reload, a sleeping phone or a second tab loses
// nothing. A phase that moves on by itself leaves no moment behind: it
// ends when it has run its length.

export var MINUTE_MS = 60000;
var LONG_SESSION_MS = 12 * 3600000;

// The Pomodoro lengths and rules a timer runs by, from what was stored or
// typed: lengths in minutes, `every` work phases before a long break, and
// `auto` to start the next phase when one ends. What is missing or not a
// whole number in range is taken from `fallback` (the defaults when it is
// left out); `auto` is on unless it was turned off.
var POMODORO_DEFAULTS = { work: 25, rest: 5, long: 15, every: 4, auto: true };

export function pomodoroRules(s, fallback) {
  var base = fallback || POMODORO_DEFAULTS;
  var whole = function (name, most) {
    var v = s ? s[name] : undefined;
    return Number.isInteger(v) && v > 0 && v <= most ? v : base[name];
  };
  return {
    work: whole('work', 600), rest: whole('rest', 600), long: whole('long', 600), every: whole('every', 99),
    auto: s && typeof s.auto === 'boolean' ? s.auto : base.auto
  };
}

// A new running timer. `pomodoro` is null, or the rules of pomodoroRules.
export function startTimer(now, subject, theme, pomodoro) {
  return {
    start: now, pauses: [], subject: subject || '', theme: theme || '',
    pomodoro: pomodoro ? pomodoroRules(pomodoro) : null, switches: []
  };
}

function isPaused(timer) {
  var last = timer.pauses[timer.pauses.length - 1];
  return Boolean(last) && last[1] === null;
}

export function pauseTimer(timer, now) {
  if (isPaused(timer) || timerPhases(timer, now).halted) return timer;
  return Object.assign({}, timer, { pauses: timer.pauses.concat([[now, null]]) });
}

// Resumes a paused timer, or one that stopped by itself after a long
// break: work then starts again from `now`.
export function resumeTimer(timer, now) {
  timer = settleTimer(timer, now);
  if (!isPaused(timer)) return timer;
  var pauses = timer.pauses.slice();
  pauses[pauses.length - 1] = [pauses[pauses.length - 1][0], now];
  return Object.assign({}, timer, { pauses: pauses });
}

// Ends the current Pomodoro phase by hand: work turns to a break, a break
// to work.
export function switchPhase(timer, now) {
  return Object.assign({}, timer, { switches: timer.switches.concat([now]) });
}

// The same timer with the phase ends so far written down as ends by hand,
// and a stop by itself as a pause: what it shows stays the same when its
// lengths or rules then change.
export function settleTimer(timer, now) {
  if (!timer.pomodoro) return timer;
  var run = timerPhases(timer, now);
  var ends = run.phases.slice(0, run.halted ? run.phases.length : -1).map(function (p) { return p.to; });
  if (!run.halted && ends.length === timer.switches.length) return timer;
  var settled = Object.assign({}, timer, { switches: ends });
  if (run.halted) {
    settled.pauses = timer.pauses.filter(function (p) { return p[0] < run.halted; }).concat([[run.halted, null]]);
  }
  return settled;
}

// Milliseconds the timer ran (not paused) between `from` and `to`.
function runningBetween(timer, from, to) {
  var paused = 0;
  timer.pauses.forEach(function (p) {
    var a = Math.max(p[0], from), b = Math.min(p[1] === null ? to : p[1], to);
    if (b > a) paused += b - a;
  });
  return Math.max(0, to - from - paused);
}

// The moment a phase that began at `from` has run `length`, pauses left
// out; Infinity while a pause holds it short of that.
function momentReached(pauses, from, length) {
  var at = from, left = length;
  for (var i = 0; i < pauses.length; i += 1) {
    var a = pauses[i][0], b = pauses[i][1] === null ? Infinity : pauses[i][1];
    if (b <= at) continue;
    if (a > at) {
      if (a - at >= left) return at + left;
      left -= a - at;
    }
    at = b;
    if (at === Infinity) return Infinity;
  }
  return at + left;
}

// Whether a pause began or ended between `from` and `to`: someone was there.
function touchedBetween(pauses, from, to) {
  return pauses.some(function (p) {
    return (p[0] > from && p[0] < to) || (p[1] !== null && p[1] > from && p[1] < to);
  });
}

// The kind of the phase at `index`: work, then a break, and so on, every
// `every`-th break a long one.
function phaseKind(rules, index) {
  if (index % 2 === 0) return 'work';
  return ((index + 1) / 2) % rules.every === 0 ? 'long' : 'break';
}

function phaseLength(rules, kind) {
  return (kind === 'work' ? rules.work : kind === 'long' ? rules.long : rules.rest) * MINUTE_MS;
}

// The phases so far, each with when it began, when it ended (or `now`),
// the time it ran, and the moment it reached its length; and `halted`,
// the moment the timer stopped by itself, or 0. A phase ends at the next
// end by hand, or, when phases move on by themselves, when it reaches its
// length; after a long break that ended so and saw no pause or resume,
// the timer stops. Without Pomodoro mode there is one work phase.
function timerPhases(timer, now) {
  var rules = timer.pomodoro;
  if (!rules) {
    return { halted: 0, phases: [{ kind: 'work', number: 1, index: 0, from: timer.start, to: now,
      ran: runningBetween(timer, timer.start, now), length: Infinity, reached: Infinity, byHand: false }] };
  }
  var phases = [], from = timer.start, next = 0;
  for (var index = 0; ; index += 1) {
    var kind = phaseKind(rules, index), length = phaseLength(rules, kind);
    var reached = momentReached(timer.pauses, from, length);
    while (next < timer.switches.length && timer.switches[next] < from) next += 1;
    var byHand = next < timer.switches.length ? timer.switches[next] : Infinity;
    var end = Math.min(byHand, rules.auto ? reached : Infinity);
    var to = Math.min(end, Math.max(from, now));
    var phase = { kind: kind, number: Math.floor(index / 2) + 1, index: index, from: from, to: to,
      ran: runningBetween(timer, from, to), length: length, reached: reached,
      byHand: byHand !== Infinity && end === byHand };
    phases.push(phase);
    if (end > now) return { halted: 0, phases: phases };
    if (phase.byHand) next += 1;
    else if (kind === 'long' && !touchedBetween(timer.pauses, from, end)) return { halted: end, phases: phases };
    from = end;
  }
}

// The phase end that calls for a cue at `now`, if any: the current phase
// run past its length (phases moved on by hand), the phase before it when
// it ended by itself (`started`: the next one began by itself), or the
// long break after which the timer stopped (`halted`).
function phaseEndToCue(run) {
  var phases = run.phases, current = phases[phases.length - 1];
  var end = function (phase, halted, started) {
    return { index: phase.index, kind: phase.kind, halted: halted, started: started };
  };
  if (run.halted) return end(current, true, false);
  if (current.ran > current.length) return end(current, false, false);
  var before = phases[phases.length - 2];
  return before && !before.byHand ? end(before, false, true) : null;
}

// What the timer shows at `now`: the time it ran, the time that counts
// (work phases only), whether it is paused or stopped by itself, the
// moments work phases were done (ran their full length), and in Pomodoro
// mode the current phase with its length, its progress and its overtime,
// how long until it ends, whether the next break is a long one, and the
// phase end to give a cue for.
export function timerFigures(timer, now) {
  var run = timerPhases(timer, now);
  var counted = 0, ran = 0, done = [];
  run.phases.forEach(function (p) {
    ran += p.ran;
    if (p.kind !== 'work') return;
    counted += p.ran;
    if (p.reached <= p.to) done.push(p.reached);
  });
  var figures = {
    ran: ran, counted: counted, paused: isPaused(timer) || Boolean(run.halted), halted: Boolean(run.halted),
    done: done, phase: null, cue: null
  };
  if (timer.pomodoro) {
    var current = run.phases[run.phases.length - 1];
    figures.phase = {
      kind: current.kind === 'work' ? 'work' : 'break', long: current.kind === 'long', number: current.number,
      index: current.index, ran: current.ran, length: current.length,
      progress: Math.min(1, current.ran / current.length), overtime: Math.max(0, current.ran - current.length),
      left: run.halted ? 0 : Math.max(0, current.length - current.ran),
      longNext: phaseKind(timer.pomodoro, current.index + 1) === 'long'
    };
    figures.cue = phaseEndToCue(run);
  }
  return figures;
}

// The work phases done on `day`: those of the tally kept for it (`tally`
// is { day, count } or null) and those among the moments `done`.
export function doneOnDay(tally, done, day) {
  var count = tally && tally.day === day && Number.isInteger(tally.count) && tally.count > 0 ? tally.count : 0;
  done.forEach(function (moment) { if (localDay(moment) === day) count += 1; });
  return count;
}

// Whole minutes, to the nearest, and at least one.
export function roundedMinutes(ms) {
  return Math.max(1, Math.round(ms / MINUTE_MS));
}

// The day, in this browser's time zone, that the moment `ms` falls on.
export function localDay(ms) {
  var d = new Date(ms);
  return String(d.getFullYear()).padStart(4, '0') + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' +
    String(d.getDate()).padStart(2, '0');
}

// What a stopped timer puts into the add form: the day the session
// started on, the minutes that count, subject and theme.
export function timerEntry(timer, now) {
  return {
    date: localDay(timer.start), duration: roundedMinutes(timerFigures(timer, now).counted),
    subject: timer.subject, theme: timer.theme
  };
}

// "4:05" or "1:02:03".
export function formatClock(ms) {
  var s = Math.floor(Math.max(0, ms) / 1000);
  var h = Math.floor(s / 3600), m = Math.floor(s / 60) % 60, sec = s % 60;
  var mm = h ? String(m).padStart(2, '0') : String(m);
  return (h ? h + ':' : '') + mm + ':' + String(sec).padStart(2, '0');
}

// The one notification of a Pomodoro timer (started at `start`, run by
// the `rules` of pomodoroRules) for the phase `end` that timerFigures gives
// as its cue: a fixed tag, so a new one replaces the last; which phase
// ended, and what began by itself or comes next. Its one action ends the
// phase that is current when it shows: the phase run past its length, when
// phases move on by hand; a break that began by itself, to skip it. A work
// phase that began by itself, and a timer that stopped, get none. Its data
// names that phase, so a late click switches nothing once the timer has
// moved on.
export var ALERT_TAG = 'studylog-timer';

function phaseTitle(rules, index) {
  var kind = phaseKind(rules, index), number = Math.floor(index / 2) + 1;
  return kind === 'work' ? 'work ' + number : kind === 'long' ? 'the long break' : 'break ' + number;
}

function capitalized(text) { return text.charAt(0).toUpperCase() + text.slice(1); }

// What ending the phase at `index` by hand starts, as a button says it.
function switchTitle(rules, index) {
  var kind = phaseKind(rules, index + 1);
  return kind === 'work' ? 'Back to work' : kind === 'long' ? 'Start the long break' : 'Start the break';
}

export function phaseAlert(start, end, rules) {
  var minutes = function (index) {
    return formatMinutes(Math.round(phaseLength(rules, phaseKind(rules, index)) / MINUTE_MS));
  };
  var next = end.index + 1, nextKind = phaseKind(rules, next);
  var ended = capitalized(phaseTitle(rules, end.index)) + ' is over (' + minutes(end.index) + ').';
  var title = nextKind === 'work' ? 'Back to work' : nextKind === 'long' ? 'Time for a long break' : 'Time for a break';
  var then, action = null, current = end.index;
  if (end.halted) {
    title = 'Long break over';
    then = 'The timer has stopped until you go on: Resume starts ' + phaseTitle(rules, next) + '.';
  } else if (end.started) {
    then = capitalized(phaseTitle(rules, next)) + ' has started (' + minutes(next) + ').';
    current = next;
    if (nextKind !== 'work') action = nextKind === 'long' ? 'Skip the long break' : 'Skip the break';
  } else {
    then = 'Next: ' + phaseTitle(rules, next) + ', ' + minutes(next) + '.';
    action = switchTitle(rules, end.index);
  }
  return {
    title: title, body: ended + ' ' + then, tag: ALERT_TAG,
    actions: action ? [{ action: 'switch', title: action }] : [],
    data: { start: start, index: current }
  };
}

// Whether a click on the action of the alert with `data` should switch
// `timer` (at `now`): only while the phase it named is still the current
// one, and the timer has not stopped by itself.
export function alertSwitches(timer, data, now) {
  if (!timer || !data || timer.start !== data.start) return false;
  var figures = timerFigures(timer, now);
  return Boolean(figures.phase) && !figures.halted && figures.phase.index === data.index;
}

// A stored timer, or null when the text is not one (absent, or damaged).
export function parseTimer(text) {
  var t;
  try { t = JSON.parse(text); } catch (e) { return null; }
  var moment = function (v) { return typeof v === 'number' && isFinite(v); };
  if (!t || !moment(t.start) || !Array.isArray(t.pauses) || !Array.isArray(t.switches)) return null;
  var spansOk = t.pauses.every(function (p) {
    return Array.isArray(p) && moment(p[0]) && (p[1] === null || moment(p[1]));
  });
  if (!spansOk || !t.switches.every(moment)) return null;
  if (t.pomodoro && !(t.pomodoro.work > 0 && t.pomodoro.rest > 0)) return null;
  // A timer kept before phases moved on by themselves keeps moving on by hand.
  var rules = t.pomodoro ? pomodoroRules(t.pomodoro, Object.assign({}, POMODORO_DEFAULTS, { auto: false })) : null;
  return {
    start: t.start, pauses: t.pauses, switches: t.switches, pomodoro: rules,
    subject: String(t.subject || ''), theme: String(t.theme || '')
  };
}

// ---- on the page ----

var TIMER_KEY = 'studylog.timer';
var TIMER_CUED_KEY = 'studylog.timer.cued';
var POMODORO_KEY = 'studylog.pomodoro';
var WAKE_KEY = 'studylog.wake';
// The work phases done today by timers already stopped: { day, count }.
var DONE_KEY = 'studylog.pomodoro.done';
// The page's own title, which the timer's title ends with; read when the
// timer is set up.
var PAGE_TITLE = '';

var clock = {
  timer: null,       // the running timer, as stored
  tick: 0,           // the pending redraw
  cue: 0,            // the pending end of the current phase
  spokenMinute: -1,  // what the live region last said
  flash: { left: 0, on: false, message: '' },
  audio: null,
  wake: null         // the screen wake lock held, or the promise of it
};

// The timer running or paused now, or null; as its moments, to read only.
export function runningTimer() { return clock.timer; }

function readStored(key) {
  try { return JSON.parse(readLocal(key)); } catch (e) { return null; }
}

function pomodoroSettings() {
  var s = readStored(POMODORO_KEY);
  return Object.assign({ on: Boolean(s && s.on) }, pomodoroRules(s));
}

// The work phases done today, by the timers stopped today and the one
// running now.
function doneToday(figures) {
  return doneOnDay(readStored(DONE_KEY), figures ? figures.done : [], localDay(Date.now()));
}

function storeTimer(timer) {
  clock.timer = timer;
  writeLocal(TIMER_KEY, timer ? JSON.stringify(timer) : null);
  showTimer();
}

// Puts a subject and a theme into the timer's fields, for the next
// session it starts.
export function prefillTimer(subject, theme) {
  var fields = [[IDS.tSubject, subject], [IDS.tTheme, theme]];
  fields.forEach(function (f) { var n = byId(f[0]); if (n) n.value = f[1] || ''; });
}

function timerTitle(timer, figures) {
  if (!timer) return PAGE_TITLE;
  var shown = figures.phase ? phaseName(figures.phase) + ' ' + formatClock(figures.phase.ran) : formatClock(figures.ran);
  var state = figures.halted ? ' (stopped)' : figures.paused ? ' (paused)' : '';
  return shown + state + ' \u2013 ' + PAGE_TITLE;
}

function showTitle(text) {
  document.title = clock.flash.on ? '\u23f0 ' + clock.flash.message : text;
}

function phaseName(phase) {
  return phase.kind === 'work' ? 'Work ' + phase.number : phase.long ? 'Long break' : 'Break ' + phase.number;
}

function phaseLine(figures) {
  var phase = figures.phase;
  var work = ' Work so far: ' + plural(Math.floor(figures.counted / MINUTE_MS), 'minute', 'minutes') + '.';
  if (figures.halted) {
    return 'Long break over: the timer stopped by itself, so the time away does not count.' + work +
      ' Resume to start work ' + (phase.number + 1) + ', or stop and fill the form.';
  }
  var text = phaseName(phase) + ': ' + formatClock(phase.ran) + ' of ' + formatClock(phase.length);
  if (phase.overtime > 0) text += ', ' + formatClock(phase.overtime) + ' over';
  return text + '.' + work;
}

// Draws the timer as it is at this moment, says the minutes to screen
// readers when they change, and gives the cue when a phase has ended.
function showTimer() {
  var box = byId(IDS.timer);
  if (!box) return;
  var timer = clock.timer, now = Date.now();
  var figures = timer ? timerFigures(timer, now) : null;
  var phase = figures && figures.phase;
  var shown = !figures ? 0 : phase ? phase.ran : figures.ran;
  setText(IDS.timerClock, formatClock(shown));
  var paused = Boolean(figures && figures.paused);
  box.classList.toggle('running', Boolean(timer) && !paused);
  box.classList.toggle('paused', paused);
  var pausedNote = byId(IDS.timerPaused);
  if (pausedNote) pausedNote.hidden = !paused;
  setText(IDS.timerPaused, figures && figures.halted ? 'Stopped' : 'Paused');
  box.classList.toggle('overtime', Boolean(phase && phase.overtime > 0));
  var visible = [[IDS.timerStart, !timer], [IDS.timerPause, Boolean(timer)], [IDS.timerStop, Boolean(timer)],
    [IDS.timerDiscard, Boolean(timer)], [IDS.timerSwitch, Boolean(phase) && !figures.halted]];
  visible.forEach(function (v) { var n = byId(v[0]); if (n) n.hidden = !v[1]; });
  setText(IDS.timerPause, figures && figures.paused ? 'Resume' : 'Pause');
  if (phase) setText(IDS.timerSwitch, switchTitle(timer.pomodoro, phase.index));
  var line = byId(IDS.timerPhase);
  if (line) {
    line.hidden = !phase;
    line.textContent = phase ? phaseLine(figures) : '';
  }
  showDoneToday(figures);
  var bar = byId(IDS.timerProgress);
  if (bar) {
    bar.hidden = !phase;
    var percent = phase ? Math.round(phase.progress * 100) : 0;
    bar.setAttribute('aria-valuenow', percent);
    bar.firstElementChild.style.width = percent + '%';
  }
  var toggle = byId(IDS.tPomodoro);
  if (toggle) toggle.disabled = Boolean(timer);
  showTitle(timerTitle(timer, figures));
  var minute = figures ? Math.floor(figures.counted / MINUTE_MS) : -1;
  if (minute !== clock.spokenMinute) {
    clock.spokenMinute = minute;
    setText(IDS.timerLive, minute > 0 ? 'Timer: ' + plural(minute, 'minute', 'minutes') + ' of study.' : '');
  }
  if (figures && figures.cue) cueOnce(timer, figures.cue);
  keepScreenOn(screenWanted(figures));
  scheduleTimer(figures, shown);
}

// Whether the screen should be kept on, for the timer's `figures` (null
// when none runs): the person chose it, the page is seen, and a session
// runs, neither paused nor stopped by itself after a long break.
function screenWanted(figures) {
  return Boolean(figures) && !figures.paused && readLocal(WAKE_KEY) === 'on' && !document.hidden;
}

// Holds the screen on while screenWanted; the browser lets go of the lock
// when the page is hidden, and it is taken again when the page shows.
function keepScreenOn(wanted) {
  if (!navigator.wakeLock) return;
  if (wanted && !clock.wake) {
    clock.wake = navigator.wakeLock.request('screen').then(function (lock) {
      lock.addEventListener('release', function () { if (clock.wake === lock) clock.wake = null; });
      clock.wake = lock;
      // Things may have changed while the browser was asked.
      if (!screenWanted(clock.timer ? timerFigures(clock.timer, Date.now()) : null)) keepScreenOn(false);
      return lock;
    }, function () { clock.wake = null; });
  } else if (!wanted && clock.wake) {
    var held = clock.wake;
    clock.wake = null;
    Promise.resolve(held).then(function (lock) { if (lock) lock.release(); });
  }
}

// The next redraw: at the next whole second while the page is seen, at
// the next whole minute while it is hidden, none while paused; and a
// wake-up when the current phase reaches its length.
function scheduleTimer(figures, shown) {
  clearTimeout(clock.tick);
  clearTimeout(clock.cue);
  if (!figures || figures.paused) return;
  var step = document.hidden ? MINUTE_MS : 1000;
  clock.tick = setTimeout(showTimer, step - (shown % step) + 5);
  if (figures.phase && figures.phase.left > 0) clock.cue = setTimeout(showTimer, figures.phase.left + 5);
}

// The count of today's work phases, shown while Pomodoro mode is on.
function showDoneToday(figures) {
  var count = byId(IDS.timerCount);
  if (!count) return;
  count.hidden = !(figures ? figures.phase : pomodoroSettings().on);
  if (!count.hidden) count.textContent = 'Work phases done today: ' + formatCount(doneToday(figures)) + '.';
}

function cueMessage(timer, end) {
  if (end.halted) return 'Long break over: the timer has stopped until you go on.';
  if (end.kind !== 'work') return 'Break over: back to work.';
  return phaseKind(timer.pomodoro, end.index + 1) === 'long' ? 'Work phase over: time for a long break.' :
    'Work phase over: time for a break.';
}

// One cue per phase end, whichever tab sees it first.
function cueOnce(timer, end) {
  var key = timer.start + ':' + end.index;
  if (readLocal(TIMER_CUED_KEY) === key) return;
  writeLocal(TIMER_CUED_KEY, key);
  var message = cueMessage(timer, end);
  setText(IDS.timerLive, message);
  showAlert(phaseAlert(timer.start, end, timer.pomodoro)).then(function (notified) {
    if (notified) return;
    playTone();
    flashTitle(message);
  });
}

// The alert's action, passed on by the worker: switch the phase it named.
function alertChosen(choice) {
  if (choice.tag !== ALERT_TAG || choice.action !== 'switch') return;
  if (alertSwitches(clock.timer, choice.data, Date.now())) storeTimer(switchPhase(clock.timer, Date.now()));
}

function showWakeOption() {
  var option = byId(IDS.wakeOption), box = byId(IDS.tWake);
  if (option) option.hidden = !navigator.wakeLock;
  if (box) box.checked = readLocal(WAKE_KEY) === 'on';
}

// The audio context is made on a press of Start: browsers let a page play
// sound only after the person has done something on it.
function unlockAudio() {
  var Context = window.AudioContext || window.webkitAudioContext;
  if (!Context) return;
  try {
    if (!clock.audio) clock.audio = new Context();
    if (clock.audio.state === 'suspended') clock.audio.resume();
  } catch (e) { clock.audio = null; }
}

// A short soft beep, made rather than loaded.
function playTone() {
  unlockAudio();
  var audio = clock.audio;
  if (!audio) return;
  var t = audio.currentTime;
  var tone = audio.createOscillator(), gain = audio.createGain();
  tone.frequency.value = 880;
  gain.gain.setValueAtTime(0.0001, t);
  gain.gain.exponentialRampToValueAtTime(0.25, t + 0.02);
  gain.gain.exponentialRampToValueAtTime(0.0001, t + 0.6);
  tone.connect(gain);
  gain.connect(audio.destination);
  tone.start(t);
  tone.stop(t + 0.65);
}

// The title takes turns with the message, for half a minute at most.
function flashTitle(message) {
  var first = clock.flash.left === 0;
  clock.flash = { left: 30, on: true, message: message };
  if (first) setTimeout(flashStep, 1000);
  document.title = '\u23f0 ' + message;
}
function flashStep() {
  var flash = clock.flash;
  flash.left -= 1;
  flash.on = flash.left > 0 && !flash.on;
  showTitle(timerTitle(clock.timer, clock.timer ? timerFigures(clock.timer, Date.now()) : null));
  if (flash.left > 0) setTimeout(flashStep, 1000);
}

function showPomodoroSettings() {
  var s = pomodoroSettings();
  var set = function (id, prop, value) { var n = byId(id); if (n) n[prop] = value; };
  set(IDS.tPomodoro, 'checked', s.on);
  set(IDS.pomodoroLengths, 'hidden', !s.on);
  var rules = clock.timer && clock.timer.pomodoro ? clock.timer.pomodoro : s;
  set(IDS.tWork, 'value', String(rules.work));
  set(IDS.tRest, 'value', String(rules.rest));
  set(IDS.tLong, 'value', String(rules.long));
  set(IDS.tEvery, 'value', String(rules.every));
  set(IDS.tAuto, 'checked', rules.auto);
  showNotifyOffer(s.on);
  showDoneToday(clock.timer ? timerFigures(clock.timer, Date.now()) : null);
}

// The offer to allow notifications sits with the Pomodoro lengths, and is
// only brought up to date while they show: reading the permission waits
// on the browser, which an opening page on a phone can feel.
function showNotifyOffer(lengthsShown) {
  var button = byId(IDS.tNotify);
  if (button && lengthsShown) {
    button.hidden = !(typeof Notification === 'function' && Notification.permission === 'default');
  }
}

// Saves what the fields hold; a field that holds no length keeps the
// saved one. A running timer takes the new lengths and rules from now on:
// what it ran so far stays as it was.
function savePomodoroSettings() {
  var old = pomodoroSettings();
  var field = function (id, prop) { var n = byId(id); return n ? n[prop] : undefined; };
  var rules = pomodoroRules({
    work: Number(field(IDS.tWork, 'value')), rest: Number(field(IDS.tRest, 'value')),
    long: Number(field(IDS.tLong, 'value')), every: Number(field(IDS.tEvery, 'value')),
    auto: field(IDS.tAuto, 'checked')
  }, old);
  var toggle = byId(IDS.tPomodoro);
  var s = Object.assign({ on: toggle ? toggle.checked : old.on }, rules);
  writeLocal(POMODORO_KEY, JSON.stringify(s));
  if (clock.timer && clock.timer.pomodoro) {
    storeTimer(Object.assign({}, settleTimer(clock.timer, Date.now()), { pomodoro: rules }));
  }
  // The fields keep what is typed in them, even while it is not a length.
  var lengths = byId(IDS.pomodoroLengths);
  if (lengths) lengths.hidden = !s.on;
  showNotifyOffer(s.on);
  showDoneToday(clock.timer ? timerFigures(clock.timer, Date.now()) : null);
}

function timerFields() {
  var get = function (id) { var n = byId(id); return n ? n.value : ''; };
  return { subject: get(IDS.tSubject), theme: get(IDS.tTheme) };
}

function showTimerFields() {
  if (!clock.timer) return;
  var set = function (id, value) { var n = byId(id); if (n && n.value !== value) n.value = value; };
  set(IDS.tSubject, clock.timer.subject);
  set(IDS.tTheme, clock.timer.theme);
}

// Stop: the add form gets the session for review; a session of more than
// twelve hours is asked about first, as the timer may have been forgotten.
export function stopTimer() {
  var timer = clock.timer;
  if (!timer) return;
  var now = Date.now();
  var ran = timerFigures(timer, now).ran;
  if (ran > LONG_SESSION_MS && !window.confirm('The timer has run for ' + formatMinutes(Math.round(ran / MINUTE_MS)) +
      ', more than 12 hours. Was it left running by mistake?\n\nOK fills the form with all of it (you can correct ' +
      'the minutes there); Cancel leaves the timer as it is.')) {
    return;
  }
  var entry = timerEntry(timer, now);
  var today = localDay(now);
  var done = doneOnDay(readStored(DONE_KEY), timerFigures(timer, now).done, today);
  if (timer.pomodoro) writeLocal(DONE_KEY, JSON.stringify({ day: today, count: done }));
  storeTimer(null);
  var add = byId(IDS.add);
  if (add) add.open = true;
  var form = byId(IDS.addForm);
  if (!form) return;
  ['date', 'subject', 'theme', 'duration'].forEach(function (name) {
    if (form.elements[name]) form.elements[name].value = String(entry[name]);
  });
  var message = byId(IDS.formMessage);
  if (message) {
    message.textContent = 'Filled in from the timer: check it, then add the entry.';
    message.className = 'message ok';
  }
  if (form.elements.duration) form.elements.duration.focus();
}

export function setupTimer() {
  if (!byId(IDS.timer)) return false;
  PAGE_TITLE = document.title;
  clock.timer = parseTimer(readLocal(TIMER_KEY));
  showTimerFields();
  showPomodoroSettings();
  on(IDS.timerStart, 'click', function () {
    unlockAudio();
    var s = pomodoroSettings(), f = timerFields();
    storeTimer(startTimer(Date.now(), f.subject, f.theme, s.on ? s : null));
    var pause = byId(IDS.timerPause);
    if (pause) pause.focus();
  });
  on(IDS.timerPause, 'click', function () {
    if (!clock.timer) return;
    var now = Date.now();
    var paused = timerFigures(clock.timer, now).paused;
    storeTimer(paused ? resumeTimer(clock.timer, now) : pauseTimer(clock.timer, now));
  });
  on(IDS.timerSwitch, 'click', function () {
    if (clock.timer) storeTimer(switchPhase(clock.timer, Date.now()));
  });
  on(IDS.timerStop, 'click', stopTimer);
  on(IDS.timerDiscard, 'click', function () {
    if (clock.timer && window.confirm('Discard this session? Its time will not be recorded.')) storeTimer(null);
  });
  [IDS.tSubject, IDS.tTheme].forEach(function (id) {
    on(id, 'input', function () {
      if (clock.timer) storeTimer(Object.assign({}, clock.timer, timerFields()));
    });
  });
  on(IDS.tPomodoro, 'change', savePomodoroSettings);
  on(IDS.tWork, 'change', savePomodoroSettings);
  on(IDS.tRest, 'change', savePomodoroSettings);
  on(IDS.tLong, 'change', savePomodoroSettings);
  on(IDS.tEvery, 'change', savePomodoroSettings);
  on(IDS.tAuto, 'change', savePomodoroSettings);
  showWakeOption();
  on(IDS.tWake, 'change', function () {
    var box = byId(IDS.tWake);
    writeLocal(WAKE_KEY, box && box.checked ? 'on' : null);
    showTimer();
  });
  onNotificationChoice(alertChosen);
  on(IDS.tNotify, 'click', function () {
    Notification.requestPermission().then(showPomodoroSettings, showPomodoroSettings);
  });
  // Another tab started, paused or stopped the timer, or changed its lengths.
  window.addEventListener('storage', function (event) {
    if (event.key === TIMER_KEY || event.key === null) {
      clock.timer = parseTimer(readLocal(TIMER_KEY));
      showTimerFields();
      showTimer();
    }
    if (event.key === POMODORO_KEY || event.key === null) showPomodoroSettings();
    if (event.key === WAKE_KEY || event.key === null) {
      showWakeOption();
      showTimer();
    }
    if (event.key === DONE_KEY) showTimer();
  });
  document.addEventListener('visibilitychange', showTimer);
  showTimer();
  return true;
}
