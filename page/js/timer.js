// The session timer, with its Pomodoro mode, then its controls on the page.

import { byId, on, readLocal, setText, writeLocal } from './dom.js';
import { formatMinutes, plural } from './dates.js';
import { onNotificationChoice, showAlert } from './app.js';

// The elements of the page this module works on, by id; a test checks
// that the markup holds each.
export const IDS = {
  add: 'add', addForm: 'add-form', formMessage: 'form-message',
  pomodoroLengths: 'pomodoro-lengths', tNotify: 't-notify', tPomodoro: 't-pomodoro',
  tRest: 't-rest', tSubject: 't-subject', tTheme: 't-theme', tWork: 't-work', timer: 'timer',
  timerClock: 'timer-clock', timerDiscard: 'timer-discard', timerLive: 'timer-live',
  timerPause: 'timer-pause', timerPaused: 'timer-paused', timerPhase: 'timer-phase',
  timerProgress: 'timer-progress', timerStart: 'timer-start', timerStop: 'timer-stop',
  timerSwitch: 'timer-switch', tWake: 't-wake', wakeOption: 'wake-option'
};

// ---- the session timer ----
// A timer is a record of moments, never a counter: when it started, the
// spans it was paused, and (in Pomodoro mode) when each phase after the
// first began. Everything shown is worked out from these and the clock,
// so a reload, a sleeping phone or a second tab loses nothing.

export var MINUTE_MS = 60000;
var LONG_SESSION_MS = 12 * 3600000;

// A new running timer. `pomodoro` is null, or { work, rest } in minutes.
export function startTimer(now, subject, theme, pomodoro) {
  return {
    start: now, pauses: [], subject: subject || '', theme: theme || '',
    pomodoro: pomodoro ? { work: pomodoro.work, rest: pomodoro.rest } : null, switches: []
  };
}

function isPaused(timer) {
  var last = timer.pauses[timer.pauses.length - 1];
  return Boolean(last) && last[1] === null;
}

export function pauseTimer(timer, now) {
  if (isPaused(timer)) return timer;
  return Object.assign({}, timer, { pauses: timer.pauses.concat([[now, null]]) });
}

export function resumeTimer(timer, now) {
  if (!isPaused(timer)) return timer;
  var pauses = timer.pauses.slice();
  pauses[pauses.length - 1] = [pauses[pauses.length - 1][0], now];
  return Object.assign({}, timer, { pauses: pauses });
}

// Ends the current Pomodoro phase: work turns to a break, a break to work.
export function switchPhase(timer, now) {
  return Object.assign({}, timer, { switches: timer.switches.concat([now]) });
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

// The phases so far: work first, then a break, and so on, each with the
// time it ran. Without Pomodoro mode there is one work phase.
function timerPhases(timer, now) {
  var bounds = [timer.start].concat(timer.switches, [now]);
  var phases = [];
  for (var i = 0; i + 1 < bounds.length; i += 1) {
    phases.push({
      kind: i % 2 === 0 ? 'work' : 'break', number: Math.floor(i / 2) + 1,
      from: bounds[i], ran: runningBetween(timer, bounds[i], Math.max(bounds[i], bounds[i + 1]))
    });
  }
  return phases;
}

// What the timer shows at `now`: the time it ran, the time that counts
// (work phases only), and in Pomodoro mode the current phase with its
// length, its progress and its overtime, and how long until it ends.
export function timerFigures(timer, now) {
  var phases = timerPhases(timer, now);
  var counted = 0, ran = 0;
  phases.forEach(function (p) {
    ran += p.ran;
    if (p.kind === 'work') counted += p.ran;
  });
  var figures = { ran: ran, counted: counted, paused: isPaused(timer), phase: null };
  if (timer.pomodoro) {
    var current = phases[phases.length - 1];
    var length = (current.kind === 'work' ? timer.pomodoro.work : timer.pomodoro.rest) * MINUTE_MS;
    figures.phase = {
      kind: current.kind, number: current.number, index: phases.length - 1, ran: current.ran,
      length: length, progress: Math.min(1, current.ran / length),
      overtime: Math.max(0, current.ran - length), left: Math.max(0, length - current.ran)
    };
  }
  return figures;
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

// The one notification of a Pomodoro timer (started at `start`) whose
// `phase` (as timerFigures gives it) reached its length: a fixed tag, so a
// new one replaces the last; which phase ended, what comes next, and the
// action that starts it. Its data names the phase, so a late click on it
// switches nothing once the timer has moved on.
export var ALERT_TAG = 'studylog-timer';
export function phaseAlert(start, phase, pomodoro) {
  var work = phase.kind === 'work';
  var ended = (work ? 'Work ' : 'Break ') + phase.number + ' is over (' + formatMinutes(Math.round(phase.length / MINUTE_MS)) + ').';
  var next = work ? 'Next: break ' + phase.number + ', ' + formatMinutes(pomodoro.rest) + '.'
    : 'Next: work ' + (phase.number + 1) + ', ' + formatMinutes(pomodoro.work) + '.';
  return {
    title: work ? 'Time for a break' : 'Back to work', body: ended + ' ' + next, tag: ALERT_TAG,
    actions: [{ action: 'switch', title: work ? 'Start the break' : 'Back to work' }],
    data: { start: start, index: phase.index }
  };
}

// Whether a click on the action of the alert with `data` should switch
// `timer` (at `now`): only while that phase is still the current one.
export function alertSwitches(timer, data, now) {
  if (!timer || !data || timer.start !== data.start) return false;
  var phase = timerFigures(timer, now).phase;
  return Boolean(phase) && phase.index === data.index;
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
  return {
    start: t.start, pauses: t.pauses, switches: t.switches, pomodoro: t.pomodoro || null,
    subject: String(t.subject || ''), theme: String(t.theme || '')
  };
}

// ---- on the page ----

var TIMER_KEY = 'studylog.timer';
var TIMER_CUED_KEY = 'studylog.timer.cued';
var POMODORO_KEY = 'studylog.pomodoro';
var WAKE_KEY = 'studylog.wake';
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

function pomodoroSettings() {
  var s = null;
  try { s = JSON.parse(readLocal(POMODORO_KEY)); } catch (e) { /* the defaults */ }
  var length = function (v, fallback) { return Number.isInteger(v) && v > 0 && v <= 600 ? v : fallback; };
  return { on: Boolean(s && s.on), work: length(s && s.work, 25), rest: length(s && s.rest, 5) };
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
  var shown = figures.phase ? (figures.phase.kind === 'work' ? 'Work ' : 'Break ') +
    formatClock(figures.phase.ran) : formatClock(figures.ran);
  return shown + (figures.paused ? ' (paused)' : '') + ' \u2013 ' + PAGE_TITLE;
}

function showTitle(text) {
  document.title = clock.flash.on ? '\u23f0 ' + clock.flash.message : text;
}

function phaseLine(phase, counted) {
  var name = phase.kind === 'work' ? 'Work ' + phase.number : 'Break ' + phase.number;
  var text = name + ': ' + formatClock(phase.ran) + ' of ' + formatClock(phase.length);
  if (phase.overtime > 0) text += ', ' + formatClock(phase.overtime) + ' over';
  return text + '. Work so far: ' + plural(Math.floor(counted / MINUTE_MS), 'minute', 'minutes') + '.';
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
  box.classList.toggle('overtime', Boolean(phase && phase.overtime > 0));
  var visible = [[IDS.timerStart, !timer], [IDS.timerPause, Boolean(timer)], [IDS.timerStop, Boolean(timer)],
    [IDS.timerDiscard, Boolean(timer)], [IDS.timerSwitch, Boolean(phase)]];
  visible.forEach(function (v) { var n = byId(v[0]); if (n) n.hidden = !v[1]; });
  setText(IDS.timerPause, figures && figures.paused ? 'Resume' : 'Pause');
  setText(IDS.timerSwitch, phase && phase.kind === 'work' ? 'Start the break' : 'Back to work');
  var line = byId(IDS.timerPhase);
  if (line) {
    line.hidden = !phase;
    line.textContent = phase ? phaseLine(phase, figures.counted) : '';
  }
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
  if (phase && phase.overtime > 0) cueOnce(timer, phase);
  keepScreenOn(Boolean(timer) && !paused && readLocal(WAKE_KEY) === 'on' && !document.hidden);
  scheduleTimer(figures, shown);
}

// Holds the screen on while a session runs and the page is seen, when the
// person chose it; the browser lets go of the lock when the page is hidden,
// and it is taken again when the page shows.
function keepScreenOn(wanted) {
  if (!navigator.wakeLock) return;
  if (wanted && !clock.wake) {
    clock.wake = navigator.wakeLock.request('screen').then(function (lock) {
      lock.addEventListener('release', function () { if (clock.wake === lock) clock.wake = null; });
      clock.wake = lock;
      if (!(clock.timer && !isPaused(clock.timer) && readLocal(WAKE_KEY) === 'on')) keepScreenOn(false);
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

// One cue per phase end, whichever tab sees it first.
function cueOnce(timer, phase) {
  var key = timer.start + ':' + phase.index;
  if (readLocal(TIMER_CUED_KEY) === key) return;
  writeLocal(TIMER_CUED_KEY, key);
  var message = phase.kind === 'work' ? 'Work phase over: time for a break.' : 'Break over: back to work.';
  setText(IDS.timerLive, message);
  showAlert(phaseAlert(timer.start, phase, timer.pomodoro)).then(function (notified) {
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
  set(IDS.tWork, 'value', String(clock.timer && clock.timer.pomodoro ? clock.timer.pomodoro.work : s.work));
  set(IDS.tRest, 'value', String(clock.timer && clock.timer.pomodoro ? clock.timer.pomodoro.rest : s.rest));
  showNotifyOffer(s.on);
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

function savePomodoroSettings() {
  var length = function (id, fallback) {
    var v = Number(byId(id) ? byId(id).value : NaN);
    return Number.isInteger(v) && v > 0 && v <= 600 ? v : fallback;
  };
  var old = pomodoroSettings();
  var toggle = byId(IDS.tPomodoro);
  var s = { on: toggle ? toggle.checked : old.on, work: length(IDS.tWork, old.work), rest: length(IDS.tRest, old.rest) };
  writeLocal(POMODORO_KEY, JSON.stringify(s));
  if (clock.timer && clock.timer.pomodoro) {
    storeTimer(Object.assign({}, clock.timer, { pomodoro: { work: s.work, rest: s.rest } }));
  }
  // The fields keep what is typed in them, even while it is not a length.
  var lengths = byId(IDS.pomodoroLengths);
  if (lengths) lengths.hidden = !s.on;
  showNotifyOffer(s.on);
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
    storeTimer(isPaused(clock.timer) ? resumeTimer(clock.timer, now) : pauseTimer(clock.timer, now));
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
  });
  document.addEventListener('visibilitychange', showTimer);
  showTimer();
  return true;
}
