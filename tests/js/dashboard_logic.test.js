// The dashboard script's logic (no page involved), run with `node --test`.
// The script is taken from the shipped template itself, so what is tested is
// what the browser runs.

'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const TEMPLATE = path.join(__dirname, '..', '..', 'templates', 'dashboard.tmpl');

function loadLogic() {
  const html = fs.readFileSync(TEMPLATE, 'utf8');
  const scripts = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
  assert.equal(scripts.length, 1, 'the template has one script');
  const sandbox = { module: { exports: null }, URLSearchParams };
  vm.runInNewContext(scripts[0], sandbox, { filename: 'dashboard.tmpl <script>' });
  assert.ok(sandbox.module.exports, 'the script exports its logic when there is no page');
  return sandbox.module.exports;
}

const L = loadLogic();
const DAY = 86400000;
const day = (text) => L.parseDay(text);

// Entries made the way the page makes them from its table.
function entries(rows) {
  return rows.map((r, i) => L.makeEntry(i, r.date ?? '2025-03-03', r.subject ?? 'Math', r.theme ?? '',
    String(r.duration ?? 30), r.challenge ?? '', String(r.level ?? 3)));
}

test('dates: only real YYYY-MM-DD days count', () => {
  const cases = [
    ['2025-03-03', Date.UTC(2025, 2, 3)],
    ['2024-02-29', Date.UTC(2024, 1, 29)],
    ['2023-02-29', null],
    ['2025-02-30', null],
    ['2025-13-01', null],
    ['2025-00-10', null],
    ['2025-3-1', null],
    [' 2025-03-01', null],
    ['2025-03-01 ', null],
    ['2025-03-01T10:00', null],
    ['last Tuesday', null],
    ['', null],
  ];
  for (const [text, expected] of cases) assert.equal(day(text), expected, JSON.stringify(text));
  // Year 99 stays year 99 (not 1999).
  assert.equal(new Date(day('0099-12-31')).getUTCFullYear(), 99);
  assert.equal(L.dayKey(day('0099-12-31')), '0099-12-31');
  assert.equal(L.dayKey(day('2024-02-29') + DAY), '2024-03-01');
});

test('counts and months are written as Intl would write them in English', () => {
  for (const n of [0, 7, 999, 1000, 12345, 1234567, -1234]) {
    assert.equal(L.formatCount(n), n.toLocaleString('en'), String(n));
  }
  for (let month = 0; month < 12; month += 1) {
    const ms = Date.UTC(2025, month, 1);
    assert.equal(L.monthName(ms), new Date(ms).toLocaleString('en', { month: 'short', timeZone: 'UTC' }));
  }
});

test('dates: the arithmetic agrees with Date on every day of years that test the leap rules', () => {
  for (const year of [0, 1, 4, 99, 100, 400, 1600, 1900, 1970, 2000, 2023, 2024, 9999]) {
    for (let month = 1; month <= 12; month += 1) {
      for (let d = 1; d <= 31; d += 1) {
        const text = [String(year).padStart(4, '0'), String(month).padStart(2, '0'), String(d).padStart(2, '0')].join('-');
        const date = new Date(0);
        date.setUTCFullYear(year, month - 1, d);
        const real = date.getUTCMonth() === month - 1 && date.getUTCDate() === d;
        assert.equal(day(text), real ? date.getTime() : null, text);
      }
    }
  }
});

test('hours are rounded as the server prints them (%.1f)', () => {
  // What printf("%.1f", minutes / 60.0) gives: exact ties go to the even tenth.
  const printf = [[0, '0.0'], [3, '0.1'], [9, '0.1'], [15, '0.2'], [45, '0.8'], [75, '1.2'],
    [90, '1.5'], [135, '2.2'], [165, '2.8'], [615, '10.2']];
  for (const [minutes, text] of printf) assert.equal(L.formatHours(minutes), text, `${minutes} min`);
});

test('CSV fields are quoted when needed and never start a formula', () => {
  const cases = [
    ['plain', 'plain'],
    ['', ''],
    ['a,b', '"a,b"'],
    ['say "hi"', '"say ""hi"""'],
    ['line one\nline two', '"line one\nline two"'],
    ['cr\rhere', '"cr\rhere"'],
    ['=SUM(A1:A9)', "'=SUM(A1:A9)"],
    ['+cmd', "'+cmd"],
    ['-minus', "'-minus"],
    ['@at', "'@at"],
    ['\tTab', "'\tTab"],
    ['=1+2, "x"', '"\'=1+2, ""x"""'],
    ['a=b', 'a=b'],
    [42, '42'],
  ];
  for (const [value, expected] of cases) assert.equal(L.csvField(value), expected, JSON.stringify(value));

  const csv = L.toCsv(entries([
    { date: '2025-03-03', subject: 'Math', theme: 'x, y', duration: 30, challenge: '', level: 2 },
    { date: 'someday', subject: '<b>', theme: '', duration: 5, challenge: 'hard', level: 5 },
  ]));
  assert.equal(csv, 'date,subject,theme,duration,challenge,challenge_level\r\n' +
    '2025-03-03,Math,"x, y",30,,2\r\n' +
    'someday,<b>,,5,hard,5\r\n');
  assert.equal(L.toCsv([]), 'date,subject,theme,duration,challenge,challenge_level\r\n');
});

test('the filter in the fragment: read, written back, and junk ignored', () => {
  const empty = { subject: '', from: '', to: '', q: '', sort: '', dir: 'asc', page: 1 };
  const cases = [
    ['', empty],
    ['#', empty],
    ['#subject=Math&from=2025-01-01&to=2025-02-01&q=kanji+review&sort=date&dir=desc&page=3',
      { subject: 'Math', from: '2025-01-01', to: '2025-02-01', q: 'kanji review', sort: 'date', dir: 'desc', page: 3 }],
    ['subject=R%26D%20%231&q=a%2Bb%3Dc', { ...empty, subject: 'R&D #1', q: 'a+b=c' }],
    ['#from=2025-02-30&to=yesterday', empty],
    ['#sort=colour&dir=desc', empty],
    ['#sort=duration&dir=sideways', { ...empty, sort: 'duration' }],
    ['#dir=desc', empty],
    ['#page=0', empty], ['#page=-2', empty], ['#page=1.5', empty], ['#page=two', empty],
    ['#unknown=1&subject=Art', { ...empty, subject: 'Art' }],
  ];
  for (const [hash, expected] of cases) {
    assert.deepEqual({ ...L.parseFilter(hash) }, expected, hash);
  }

  assert.equal(L.formatFilter(empty), '');
  const full = { subject: 'R&D #1 <x>', from: '2025-01-01', to: '2025-12-31', q: 'a+b c', sort: 'level', dir: 'desc', page: 7 };
  const text = L.formatFilter(full);
  assert.doesNotMatch(text, /[#<> ]/);  // all escaped; & only between members
  assert.deepEqual({ ...L.parseFilter('#' + text) }, full);
  // Ascending is the default direction, page 1 the default page: not written.
  assert.equal(L.formatFilter({ ...empty, sort: 'subject', dir: 'asc', page: 1 }), 'sort=subject');
});

test('filtering by subject, date range and words in theme or note', () => {
  const list = entries([
    { date: '2025-01-01', subject: 'Math', theme: 'Limits', challenge: 'epsilon-delta proofs' },
    { date: '2025-01-15', subject: 'math', theme: 'Series' },
    { date: 'last week', subject: 'Math', theme: 'Proofs by induction' },
    { date: '2025-02-01', subject: 'Art', theme: 'Sketching', challenge: 'hands' },
    { date: '2025-02-02', subject: 'Math', theme: 'Kanji?', challenge: '' },
  ]);
  const pick = (hash) => L.applyFilter(list, L.parseFilter(hash)).map((e) => e.index);
  const cases = [
    ['', [0, 1, 2, 3, 4]],
    ['#subject=Math', [0, 2, 4]],  // exact, letter case counts
    ['#from=2025-01-15', [1, 3, 4]],  // a range drops dates that are not days
    ['#to=2025-01-15', [0, 1]],
    ['#from=2025-01-15&to=2025-02-01', [1, 3]],  // both ends included
    ['#q=PROOFS', [0, 2]],  // theme or note, any letter case
    ['#q=proofs+delta', [0]],  // every word
    ['#q=hands', [3]],
    ['#q=math', []],  // the subject is not searched
    ['#q=+++', [0, 1, 2, 3, 4]],  // blanks only: no search
    ['#subject=Math&from=2025-01-01&q=kanji', [4]],
    ['#subject=Nobody', []],
  ];
  for (const [hash, expected] of cases) assert.deepEqual(pick(hash), expected, hash);
});

test('sorting: ties keep file order, dates that are not days come last', () => {
  const list = entries([
    { date: '2025-03-02', subject: 'b', theme: 'x10', duration: 9, level: 2 },
    { date: 'someday', subject: 'A', theme: 'x9', duration: 10, level: 5 },
    { date: '2025-03-01', subject: 'c', theme: 'x1', duration: 10, level: 1 },
    { date: '2025-03-02', subject: 'a', theme: 'x2', duration: 100, level: 3 },
  ]);
  const order = (key, dir) => L.sortEntries(list, key, dir).map((e) => e.index);
  const cases = [
    ['', 'asc', [0, 1, 2, 3]],
    ['', 'desc', [3, 2, 1, 0]],
    ['date', 'asc', [2, 0, 3, 1]],
    ['date', 'desc', [3, 0, 2, 1]],  // newest first: the later of a day's two first
    ['duration', 'asc', [0, 1, 2, 3]],  // numbers, not text: 9 < 10 < 100
    ['duration', 'desc', [3, 2, 1, 0]],
    ['level', 'desc', [1, 3, 0, 2]],
    ['theme', 'asc', [2, 3, 1, 0]],  // x1 < x2 < x9 < x10
    ['subject', 'asc', [3, 1, 0, 2]],  // a < A < b < c
  ];
  for (const [key, dir, expected] of cases) assert.deepEqual(order(key, dir), expected, `${key} ${dir}`);
  assert.deepEqual(list.map((e) => e.index), [0, 1, 2, 3], 'the list itself is left alone');
});

test('pages of rows are clamped to the pages there are', () => {
  const cases = [
    [0, 1, { page: 1, pages: 1, first: 0, end: 0 }],
    [250, 1, { page: 1, pages: 3, first: 0, end: 100 }],
    [250, 3, { page: 3, pages: 3, first: 200, end: 250 }],
    [250, 9, { page: 3, pages: 3, first: 200, end: 250 }],
    [250, Infinity, { page: 3, pages: 3, first: 200, end: 250 }],
    [200, 2, { page: 2, pages: 2, first: 100, end: 200 }],
    [5, -1, { page: 1, pages: 1, first: 0, end: 5 }],
  ];
  for (const [total, page, expected] of cases) {
    assert.deepEqual({ ...L.pageRange(total, page, 100) }, expected, `${total} rows, page ${page}`);
  }
});

test('week buckets run Monday to Sunday and end with the week of the last day', () => {
  // 2025-03-10 is a Monday.
  const list = entries([
    { date: '2025-03-10', duration: 10 },
    { date: '2025-03-16', duration: 20 },  // Sunday: same week
    { date: '2025-03-17', duration: 40 },  // next Monday
    { date: '2025-03-09', duration: 80 },  // the Sunday before
    { date: '2024-03-24', duration: 160 },  // the day before the first week: too early
    { date: '2024-03-25', duration: 320 },  // 51 weeks before the last week's Monday
    { date: 'whenever', duration: 640 },
  ]);
  const b = L.weekBuckets(list, day('2025-03-19'), 52);
  assert.equal(L.dayKey(b.start), '2024-03-25');
  assert.equal(b.minutes.length, 52);
  assert.equal(b.minutes[51], 40);
  assert.equal(b.minutes[50], 30);
  assert.equal(b.minutes[49], 80);
  assert.equal(b.minutes[0], 320);
  assert.equal(b.minutes.reduce((a, m) => a + m, 0), 470);
  assert.equal(b.before, 160);
  assert.equal(b.after, 0);

  const early = L.weekBuckets(list, day('2025-03-12'), 2);
  assert.deepEqual([...early.minutes], [80, 30]);
  assert.equal(early.after, 40);
});

test('streaks: the longest run, and the one still going today or yesterday', () => {
  const days = (...texts) => texts.map(day);
  const today = day('2025-03-10');
  const cases = [
    ['no days', [], 0, 0],
    ['today alone', days('2025-03-10'), 1, 1],
    ['up to yesterday still counts', days('2025-03-07', '2025-03-08', '2025-03-09'), 3, 3],
    ['ended two days ago', days('2025-03-07', '2025-03-08'), 0, 2],
    ['a gap splits runs', days('2025-03-01', '2025-03-02', '2025-03-03', '2025-03-05', '2025-03-09', '2025-03-10'), 2, 3],
    ['the same day twice is one day', days('2025-03-09', '2025-03-09', '2025-03-10'), 2, 2],
    ['across a leap day and a year', days('2024-02-28', '2024-02-29', '2024-03-01', '2024-12-31', '2025-01-01'), 0, 3],
    ['order does not matter', days('2025-03-10', '2025-03-08', '2025-03-09'), 3, 3],
    ['days typed ahead do not end the run up to today', days('2025-03-09', '2025-03-10', '2025-03-11', '2025-03-20'), 2, 3],
  ];
  for (const [what, list, current, longest] of cases) {
    const s = L.streaks(list, today);
    assert.equal(s.current, current, what + ': current');
    assert.equal(s.longest.length, longest, what + ': longest');
  }
  const s = L.streaks(days('2024-02-28', '2024-02-29', '2024-03-01', '2025-01-01'), today);
  assert.deepEqual([L.dayKey(s.longest.start), L.dayKey(s.longest.end)], ['2024-02-28', '2024-03-01']);
});

test('per subject: time, share, entries and average level, most time first', () => {
  const stats = L.subjectStats(entries([
    { subject: 'Art', duration: 30, level: 1 },
    { subject: 'Math', duration: 60, level: 3 },
    { subject: 'Math', duration: 60, level: 4 },
    { subject: 'art', duration: 30, level: 5 },
  ]));
  assert.deepEqual(Array.from(stats, (s) => [s.subject, s.minutes, s.count, s.share, s.level]), [
    ['Math', 120, 2, 120 / 180, 3.5],
    ['art', 30, 1, 30 / 180, 5],
    ['Art', 30, 1, 30 / 180, 1],
  ]);
  assert.deepEqual([...L.subjectStats([])], []);

  const sum = L.summarize(entries([
    { subject: 'Art', date: '2025-01-01', duration: 30 },
    { subject: 'Art', date: 'soon', duration: 15 },
    { subject: 'Math', date: '2025-02-30', duration: 45 },
  ]));
  assert.deepEqual({ ...sum }, { count: 3, minutes: 90, subjects: 2, undated: 2 });
});

test('a reply body gives its error message, or its text', () => {
  const cases = [
    ['{"error":"The Date is nil"}', 'The Date is nil'],
    ['{"error":42}', '{"error":42}'],
    ['The method error', 'The method error'],
    ['  spaced \n', 'spaced'],
    ['null', 'null'],
  ];
  for (const [body, expected] of cases) assert.equal(L.replyMessage(body), expected, body);
});

// ---- weekly goals ----

test('this week runs Monday to Sunday; goals count this week and the 11 before it', () => {
  // 2025-03-10 is a Monday, 2025-03-16 a Sunday.
  for (const today of ['2025-03-10', '2025-03-13', '2025-03-16']) {
    const w = L.weekOf(day(today));
    assert.deepEqual([L.dayKey(w.start), L.dayKey(w.end)], ['2025-03-10', '2025-03-17'], today);
  }
  assert.equal(L.dayKey(L.weekOf(day('2025-03-17')).start), '2025-03-17');
  // Across a year's end: Wednesday 2025-01-01 is in the week of Monday 2024-12-30.
  assert.equal(L.dayKey(L.weekOf(day('2025-01-01')).start), '2024-12-30');

  const list = entries([
    { date: '2025-03-10', subject: 'Math', duration: 60 },
    { date: '2025-03-16', subject: 'Art', duration: 30 },
    { date: '2025-03-17', subject: 'Math', duration: 999 },  // next week: not yet counted
    { date: '2025-03-09', subject: 'Math', duration: 200 },  // last week's Sunday
    { date: '2024-12-23', subject: 'Math', duration: 500 },  // Monday of the 12th week back
    { date: '2024-12-22', subject: 'Math', duration: 700 },  // one day earlier: left out
    { date: 'someday', subject: 'Math', duration: 900 },
  ]);
  const weeks = L.goalWeeks(list, day('2025-03-13'), 12);
  assert.equal(L.dayKey(weeks.start), '2024-12-23');
  assert.deepEqual([...weeks.total], [500, 0, 0, 0, 0, 0, 0, 0, 0, 0, 200, 90]);
  assert.deepEqual([...weeks.bySubject.get('Math')], [500, 0, 0, 0, 0, 0, 0, 0, 0, 0, 200, 60]);

  const goals = L.parseGoals(JSON.stringify({ overall: 100, subjects: { Math: 200, Art: 30, Bio: 45 } }));
  const bars = (subject) => Array.from(L.goalBars(goals, weeks, subject), (b) =>
    [b.subject, b.goal, b.done, b.left, b.met, b.weeks]);
  assert.deepEqual(bars(''), [
    ['', 100, 90, 10, 2, 12],  // met in the 12th week back and last week, not yet this one
    ['Art', 30, 30, 0, 1, 12],  // exactly the goal counts as met
    ['Bio', 45, 0, 45, 0, 12],
    ['Math', 200, 60, 140, 2, 12],
  ]);
  assert.deepEqual(bars('Math'), [['Math', 200, 60, 140, 2, 12]]);
  assert.deepEqual(bars('Chemistry'), []);  // no goal of its own: no bar
  assert.equal(L.goalFor(goals, ''), 100);
  assert.equal(L.goalFor(goals, 'Art'), 30);
  assert.equal(L.goalFor(goals, 'Chemistry'), 0);
});

test('stored goals: what is not a whole number of minutes above 0 is dropped', () => {
  const cases = [
    [null, { overall: 0, subjects: {} }],
    ['not json', { overall: 0, subjects: {} }],
    ['[1,2]', { overall: 0, subjects: {} }],
    ['{"overall":120}', { overall: 120, subjects: {} }],
    ['{"overall":-5,"subjects":{"Math":90,"Art":0,"Bio":1.5,"Geo":"60","__proto__":30}}',
      { overall: 0, subjects: { Math: 90 } }],
  ];
  for (const [text, expected] of cases) {
    const goals = L.parseGoals(text);
    assert.deepEqual({ overall: goals.overall, subjects: { ...goals.subjects } }, expected, String(text));
  }
});

// ---- what to review ----

test('the review schedule: each sequence of sessions and the list it leaves', () => {
  const today = day('2025-04-01');
  // [date, subject, theme, level, note]
  const cases = [
    ['an easy session is nothing to review',
      [['2025-03-01', 'Math', 'Limits', 3, '']], 4, []],
    ['a hard session is due a day later',
      [['2025-03-30', 'Math', 'Limits', 4, 'epsilon']], 4,
      [['Math', 'Limits', 'epsilon', '2025-03-30', 1, '2025-03-31', 1]]],
    ['due today and due later',
      [['2025-03-31', 'Art', 'Hands', 5, ''], ['2025-04-01', 'Bio', 'Cells', 4, '']], 4,
      [['Art', 'Hands', '', '2025-03-31', 1, '2025-04-01', 0], ['Bio', 'Cells', '', '2025-04-01', 1, '2025-04-02', -1]]],
    ['each middling review moves on: 1, 3, 7, 14, 30, and 30 again',
      [['2025-01-01', 'Math', 'Limits', 4, 'hard'], ['2025-01-02', 'Math', 'Limits', 3, 'ok'],
        ['2025-01-05', 'Math', 'Limits', 3, ''], ['2025-01-12', 'Math', 'Limits', 3, ''],
        ['2025-01-26', 'Math', 'Limits', 3, ''], ['2025-02-25', 'Math', 'Limits', 3, '']], 4,
      [['Math', 'Limits', 'hard', '2025-01-01', 30, '2025-03-27', 5]]],
    ['level 2 or less clears it',
      [['2025-03-01', 'Math', 'Limits', 5, ''], ['2025-03-02', 'Math', 'Limits', 2, '']], 4, []],
    ['a hard review starts again from 1 day, with its own note',
      [['2025-03-01', 'Math', 'Limits', 4, 'first'], ['2025-03-02', 'Math', 'Limits', 3, ''],
        ['2025-03-10', 'Math', 'Limits', 5, 'second']], 4,
      [['Math', 'Limits', 'second', '2025-03-10', 1, '2025-03-11', 21]]],
    ['subject and theme compare trimmed and in any letter case',
      [['2025-03-01', 'Math', 'Limits', 4, ''], ['2025-03-02', ' math', 'LIMITS ', 1, '']], 4, []],
    ['another theme is another item; the most overdue comes first',
      [['2025-03-20', 'Math', 'Series', 4, ''], ['2025-03-01', 'Math', 'Limits', 4, ''],
        ['2025-03-02', 'Math', 'Limits', 3, '']], 4,
      [['Math', 'Series', '', '2025-03-20', 1, '2025-03-21', 11], ['Math', 'Limits', '', '2025-03-01', 3, '2025-03-05', 27]]
        .reverse()],
    ['sessions count in the order of their days, not of the file',
      [['2025-03-05', 'Math', 'Limits', 1, ''], ['2025-03-01', 'Math', 'Limits', 4, '']], 4, []],
    ['two sessions on one day count in file order',
      [['2025-03-01', 'Math', 'Limits', 1, ''], ['2025-03-01', 'Math', 'Limits', 4, '']], 4,
      [['Math', 'Limits', '', '2025-03-01', 1, '2025-03-02', 30]]],
    ['a lower threshold makes level 3 hard',
      [['2025-03-31', 'Math', 'Limits', 3, '']], 3, [['Math', 'Limits', '', '2025-03-31', 1, '2025-04-01', 0]]],
    ['with threshold 5, level 4 after a hard session is a middling review',
      [['2025-03-01', 'Math', 'Limits', 5, 'x'], ['2025-03-02', 'Math', 'Limits', 4, 'y']], 5,
      [['Math', 'Limits', 'x', '2025-03-01', 3, '2025-03-05', 27]]],
    ['a session without a day takes no part',
      [['2025-03-01', 'Math', 'Limits', 4, ''], ['yesterday', 'Math', 'Limits', 1, '']], 4,
      [['Math', 'Limits', '', '2025-03-01', 1, '2025-03-02', 30]]],
  ];
  for (const [what, sessions, threshold, expected] of cases) {
    const list = entries(sessions.map(([date, subject, theme, level, challenge]) =>
      ({ date, subject, theme, level, challenge })));
    const review = L.reviewList(list, threshold, today);
    assert.deepEqual(Array.from(review.items, (i) => [i.subject, i.theme, i.note, i.hardDate, i.interval, i.due, i.overdue]),
      expected, what);
  }
  const undated = L.reviewList(entries([{ date: 'soon', level: 5 }, { date: '2025-02-30', level: 5 },
    { date: '2025-03-01', level: 5 }]), 4, today);
  assert.equal(undated.undated, 2);
  assert.equal(undated.items.length, 1);
});

// ---- import from CSV ----

const HEADER = 'date,subject,theme,duration,challenge,challenge_level';

test('CSV records: quoting, line ends, a byte-order mark and blank lines', () => {
  const records = (text) => Array.from(L.parseCsv(text), (r) => r.error ? [r.line, 'error', r.error] : [r.line, ...r.fields]);
  const cases = [
    ['plain LF', 'a,b\nc,d\n', [[1, 'a', 'b'], [2, 'c', 'd']]],
    ['CRLF, no line end at the end', 'a,b\r\nc,d', [[1, 'a', 'b'], [2, 'c', 'd']]],
    ['a lone CR ends a line too', 'a\rb\r', [[1, 'a'], [2, 'b']]],
    ['a byte-order mark is skipped', '\ufeffa,b\n', [[1, 'a', 'b']]],
    ['blank lines are left out, and still counted', '\n\r\na\n\n\nb\n\n', [[3, 'a'], [6, 'b']]],
    ['empty fields', ',,\n', [[1, '', '', '']]],
    ['a quoted empty field is not a blank line', '""\n', [[1, '']]],
    ['quotes, commas and line breaks inside quotes', '"a ""b"", c","x\r\ny\nz",3\nnext\n',
      [[1, 'a "b", c', 'x\r\ny\nz', '3'], [4, 'next']]],
    ['spaces are kept', ' a , b \n', [[1, ' a ', ' b ']]],
    ['non-ASCII letters', 'Ærø,日本語\n', [[1, 'Ærø', '日本語']]],
    ['a quote inside an unquoted field', 'a,b"c\nok\n',
      [[1, 'error', 'A quote may only appear inside a field that starts with one.'], [2, 'ok']]],
    ['text after a closing quote', '"a"b,c\nok\n',
      [[1, 'error', 'Only a comma or the end of the line may follow a closing quote.'], [2, 'ok']]],
    ['a quote left open runs to the end', 'ok\n"a,b\nc\n',
      [[1, 'ok'], [2, 'error', 'A quoted field is not closed before the end of the file.']]],
  ];
  for (const [what, text, expected] of cases) assert.deepEqual(records(text), expected, what);
});

test('import rows: columns in any order, the formula guard undone, the server\'s messages with line numbers', () => {
  const text = 'Challenge_Level, DATE ,subject,theme,duration,challenge\r\n' +
    '3,2025-03-01,Math,Limits,45,"epsilon, delta"\r\n' +
    '\r\n' +
    "5,2025-03-02,'=SUM(A1),'+1,0030,'-x\r\n" +
    '3,,Math,t,45,\r\n' +
    '3,2025-03-03,,t,45,\r\n' +
    '3,2025-03-03,Math,t,0,\r\n' +
    '3,2025-03-03,Math,t,,\r\n' +
    '6,2025-03-03,Math,t,45,\r\n' +
    '3,2025-03-03,Math,t,4.5,\r\n' +
    '3,,,t,abc,\r\n' +
    '0x1,2025-03-03,Math,t,45,\r\n' +
    '3,2025-03-03,Math,t,99999999999999999999,\r\n' +
    '3,2025-03-03,Math,t,9223372036854775807,\r\n' +
    '3,2025-03-03,Math\r\n' +
    '3,2025-03-03,Math,t,45,,extra\r\n' +
    '3,2025-03-03,Math,"open,45,\r\n';
  const parsed = L.importRows(text);
  assert.equal(parsed.error, '');
  assert.deepEqual(Array.from(parsed.rows, (r) => [r.line, r.message]), [
    [2, ''],
    [4, ''],
    [5, 'The Date is nil'],
    [6, 'The Subject is nil'],
    [7, "The Duration isn't right"],
    [8, "The Duration isn't right"],  // empty minutes are 0, as in the form
    [9, "The ChallengeLavel isn't right"],
    [10, "The newlog can't decoder"],  // a fraction cannot be decoded
    [11, "The newlog can't decoder"],  // decoding comes before the rules
    [12, "The newlog can't decoder"],
    [13, "The newlog can't decoder"],  // beyond 64 bits
    [14, ''],
    [15, 'Expected 6 fields, found 3.'],
    [16, 'Expected 6 fields, found 7.'],
    [17, 'A quoted field is not closed before the end of the file.'],
  ]);
  const body = (line) => JSON.parse(parsed.rows.find((r) => r.line === line).body);
  assert.deepEqual(body(2), { date: '2025-03-01', subject: 'Math', theme: 'Limits', duration: 45,
    challenge: 'epsilon, delta', challenge_level: 3 });
  assert.deepEqual(body(4), { date: '2025-03-02', subject: '=SUM(A1)', theme: '+1', duration: 30,
    challenge: '-x', challenge_level: 5 });
  // Written as the digits, never through a JavaScript number.
  assert.match(parsed.rows.find((r) => r.line === 14).body, /"duration":9223372036854775807,/);

  const bad = [
    ['', 'The file holds no header row.'],
    ['\n\n', 'The file holds no header row.'],
    ['date,subject,theme,duration,challenge\n', 'it lacks challenge_level.'],
    ['date,subject,theme,duration,challenge,challenge_level,Date\n', 'it lacks date (named twice).'],
    ['"date,subject\n', 'Line 1: A quoted field is not closed'],
  ];
  for (const [file, message] of bad) assert.ok(L.importRows(file).error.includes(message), file);
});

test('what the page exports, it imports back unchanged', () => {
  const texts = ['=1+2', '+49 30', '-dash', '@home', '\tTab', '\rCR', "'=already quoted", "''+two",
    'say "hi", then go', 'line one\nline two', 'Ærø 日本語 ü', "it's", '', ' padded '];
  const list = entries(texts.map((t, i) => ({ date: t || 'x', subject: 'S' + t, theme: t, duration: i + 1,
    challenge: t, level: 1 + (i % 5) })));
  const parsed = L.importRows('\ufeff' + L.toCsv(list));
  assert.equal(parsed.error, '');
  assert.deepEqual(Array.from(parsed.rows, (r) => JSON.parse(r.body)), list.map((e) => ({
    date: e.date, subject: e.subject, theme: e.theme, duration: e.duration, challenge: e.challenge,
    challenge_level: e.level })));
  // A text that starts with quote marks but no formula keeps them.
  assert.equal(L.unguard("'plain"), "'plain");
  assert.equal(L.unguard("'=x"), '=x');
  assert.equal(L.unguard("'''=x"), "''=x");
});

test('rows already in the diary are duplicates, copy for copy', () => {
  const stored = [
    { date: '2025-03-01', subject: 'Math', theme: 'Limits', duration: 45, challenge_level: 3 },
    { date: '2025-03-01', subject: 'Math', theme: 'Limits', duration: 45, challenge_level: 3 },
    { date: '2025-03-02', subject: 'Art', theme: '', duration: 10, challenge: 'hands', challenge_level: 4 },
  ];
  const parsed = L.importRows(HEADER + '\n' +
    '2025-03-01,Math,Limits,45,,3\n' +  // 1st copy
    '2025-03-02,Art,,10,hands,4\n' +
    '2025-03-01,Math,Limits,45,,3\n' +  // 2nd copy
    '2025-03-01,Math,Limits,45,,3\n' +  // a 3rd: new
    '2025-03-02,Art,,10,,4\n' +  // the note differs: new
    '2025-03-01,Math,Limits,46,,3\n' +  // minutes differ: new
    ',Math,Limits,45,,3\n');  // refused, never a duplicate
  const rows = L.markDuplicates(parsed.rows, L.keyCounts(stored));
  assert.deepEqual(Array.from(rows, (r) => r.duplicate), [true, true, true, false, false, false, false]);
  assert.deepEqual(Array.from(L.markDuplicates(parsed.rows, L.keyCounts(null)), (r) => r.duplicate),
    [false, false, false, false, false, false, false]);
});

// ---- sending the rows ----

// A diary behind a scripted network: each POST takes the next scripted
// outcome ('ok' by default): 'ok' 201, a status number, 'lost' (added, but
// the reply never comes), 'dropped' (never arrives). Lists can fail too.
function fakeServer(script = {}, { listFails = 0, cancelAfter = Infinity } = {}) {
  const diary = [];
  const posts = [];
  const waits = [];
  let clock = 0;
  let listFailures = listFails;
  return {
    diary, posts, waits,
    io: {
      post(body) {
        posts.push(JSON.parse(body).theme);
        const outcome = (script[JSON.parse(body).theme] || []).shift() || 'ok';
        clock += 100;
        if (outcome === 'ok' || outcome === 'lost') diary.push(JSON.parse(body));
        if (outcome === 'ok') return Promise.resolve({ status: 201, text: '{"Status":"OK"}' });
        if (outcome === 'lost' || outcome === 'dropped') return Promise.reject(new TypeError('Failed to fetch'));
        if (outcome === 400) return Promise.resolve({ status: 400, text: 'The Date is nil' });
        return Promise.resolve({ status: outcome, text: '', retryAfter: outcome === 429 ? '2' : null });
      },
      list() {
        if (listFailures > 0) { listFailures -= 1; return Promise.reject(new TypeError('Failed to fetch')); }
        return Promise.resolve(diary.slice());
      },
      wait(ms) { waits.push(ms); clock += ms; return Promise.resolve(); },
      now() { return clock; },
      cancelled() { return diary.length >= cancelAfter; },
      progress() {},
    },
  };
}

function rowsFor(themes) {
  return L.importRows(HEADER + '\n' + themes.map((t) => `2025-03-01,Math,${t},30,,3`).join('\n')).rows;
}

test('rows go one at a time, in order; a 429 or a lost reply never adds a row twice', async () => {
  const cases = [
    ['all accepted', {}, {}, ['a', 'b', 'c'], ['a', 'b', 'c'], [], { added: 3, notSent: 0 }],
    ['a 429 waits (as the server asks) and sends the row again', { b: [429, 429] }, {},
      ['a', 'b', 'b', 'b', 'c'], ['a', 'b', 'c'], [2000, 2000], { added: 3, notSent: 0 }],
    ['a reply lost after the row got in: the list says so, it is not sent again', { b: ['lost'] }, {},
      ['a', 'b', 'c'], ['a', 'b', 'c'], [1000], { added: 3, notSent: 0 }],
    ['a request that never arrived is sent again after the list is checked', { b: ['dropped', 'dropped'] }, {},
      ['a', 'b', 'b', 'b', 'c'], ['a', 'b', 'c'], [1000, 2000], { added: 3, notSent: 0 }],
    ['the list itself failing is retried with a longer wait', { b: ['lost'] }, { listFails: 2 },
      ['a', 'b', 'c'], ['a', 'b', 'c'], [1000, 2000, 4000], { added: 3, notSent: 0 }],
    ['a gateway error is handled as a lost reply', { b: [502] }, {},
      ['a', 'b', 'b', 'c'], ['a', 'b', 'c'], [1000], { added: 3, notSent: 0 }],
    ['a refusal is reported and the next row goes on', { b: [400] }, {},
      ['a', 'b', 'c'], ['a', 'c'], [], { added: 2, notSent: 0, refused: [{ line: 3, message: 'The Date is nil' }] }],
    ['a refused token stops the import', { b: [401] }, {},
      ['a', 'b'], ['a'], [], { added: 1, notSent: 2, stopped: 'The server refused the API token.' }],
    ['Cancel stops after the current row', {}, { cancelAfter: 2 },
      ['a', 'b'], ['a', 'b'], [], { added: 2, notSent: 1, stopped: 'Cancelled.' }],
  ];
  for (const [what, script, options, posted, stored, waits, expected] of cases) {
    const server = fakeServer(script, options);
    const progress = [];
    server.io.progress = (p) => progress.push(p.done);
    const report = await L.sendRows(rowsFor(['a', 'b', 'c']), new Map(), server.io);
    assert.deepEqual(server.posts, posted, what + ': posts');
    assert.deepEqual(server.diary.map((e) => e.theme), stored, what + ': diary');
    assert.deepEqual(server.waits, waits, what + ': waits');
    assert.deepEqual({ added: report.added, notSent: report.notSent, refused: Array.from(report.refused, (r) => ({ ...r })),
      stopped: report.stopped }, { refused: [], stopped: '', ...expected }, what);
    assert.deepEqual(progress, progress.slice().sort((x, y) => x - y), what + ': progress only grows');
  }
});

test('Cancel while a lost reply cannot be checked leaves that row unknown, not sent twice', async () => {
  const server = fakeServer({ b: ['dropped'] }, { listFails: 99 });
  let cancel = false;
  const list = server.io.list;
  server.io.list = () => { cancel = true; return list(); };
  server.io.cancelled = () => cancel;
  const report = await L.sendRows(rowsFor(['a', 'b', 'c']), new Map(), server.io);
  assert.deepEqual(server.posts, ['a', 'b']);
  assert.deepEqual([report.added, report.unknown, report.notSent, report.stopped], [1, 1, 1, 'Cancelled.']);
});

test('a lost reply is judged against the copies already there', async () => {
  // The diary holds "a" once before the import; the file's "a" is sent
  // anyway (duplicates chosen) and its reply is lost after it got in.
  const server = fakeServer({ a: ['lost'] });
  server.diary.push({ date: '2025-03-01', subject: 'Math', theme: 'a', duration: 30, challenge_level: 3 });
  const report = await L.sendRows(rowsFor(['a']), L.keyCounts(server.diary), server.io);
  assert.deepEqual(server.posts, ['a']);
  assert.equal(server.diary.length, 2);
  assert.equal(report.added, 1);
});

// ---- the session timer ----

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
  const { execFileSync } = require('node:child_process');
  const script = `
    const vm = require('node:vm');
    const html = require('node:fs').readFileSync(${JSON.stringify(TEMPLATE)}, 'utf8');
    const sandbox = { module: { exports: null }, URLSearchParams };
    vm.runInNewContext(html.match(/<script>([\\s\\S]*?)<\\/script>/)[1], sandbox);
    const L = sandbox.module.exports;
    process.stdout.write(JSON.stringify((${code})(L)));`;
  return JSON.parse(execFileSync(process.execPath, ['-e', script], { env: { ...process.env, TZ: zone } }));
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
