// The logic of page/js/form.js, run with `node --test`: reading the
// service's replies, the form's checks, and the outbox of entries waiting
// to be sent.

import test from 'node:test';
import assert from 'node:assert/strict';
import { plain } from './page_values.js';
import * as importCsv from '../../page/js/import_csv.js';
import * as form from '../../page/js/form.js';

// The outbox matches entries the way the import does (page/js/import_csv.js).
const L = { ...importCsv, ...form };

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

const FILLED = { date: '2026-12-14', subject: 'Math', theme: '', duration: '45', challenge: '', challenge_level: '3' };

test('form checks: each failing field named once, in form order, with the rule', () => {
  const cases = [
    ['a filled form', {}, []],
    ['a blank form', { date: '', subject: '', duration: '', challenge_level: '' },
      ['date', 'subject', 'duration', 'challenge_level']],
    ['a subject of spaces', { subject: '   ' }, ['subject']],
    ['0 minutes', { duration: '0' }, ['duration']],
    ['negative minutes', { duration: '-5' }, ['duration']],
    ['a fraction of a minute', { duration: '1.5' }, ['duration']],
    ['an exponent', { duration: '1e3' }, ['duration']],
    ['1 minute', { duration: '1' }, []],
    // Beyond what the server can read: its own message says so.
    ['minutes beyond 64 bits', { duration: '99999999999999999999' }, []],
    ['level 0', { challenge_level: '0' }, ['challenge_level']],
    ['level 6', { challenge_level: '6' }, ['challenge_level']],
    ['level 5', { challenge_level: '5' }, []],
    ['a date of free text', { date: 'last Tuesday' }, []],
  ];
  for (const [what, change, names] of cases) {
    const problems = L.entryProblems({ ...FILLED, ...change });
    assert.deepEqual(plain(problems.map((p) => p.name)), names, what);
    for (const p of problems) assert.match(p.message, /^(Enter|Choose) /, what);
  }
  assert.doesNotMatch(JSON.stringify(L.entryProblems({ ...FILLED, date: '', duration: '0', challenge_level: '' })),
    /nil|isn't right|Lavel/, 'no server wording');
});

test('outbox: kept in order, discarded by id, and read back only when well formed', () => {
  const a = { ...FILLED, subject: 'A' };
  const b = { ...FILLED, subject: 'B' };
  let items = L.queueEntry(L.queueEntry([], a, 'x1'), b, 'x2');
  assert.deepEqual(plain(items.map((i) => [i.id, i.entry.subject, i.state])), [['x1', 'A', 'waiting'], ['x2', 'B', 'waiting']]);
  assert.deepEqual(plain(L.parseOutbox(JSON.stringify(items))), plain(items));
  items = L.discardItem(items, 'x1');
  assert.deepEqual(plain(items.map((i) => i.id)), ['x2']);
  for (const text of [null, '', 'not json', '{}', '[1, null, {"id": 3}]', '[{"id":"a","entry":{},"state":"gone"}]']) {
    assert.deepEqual(plain(L.parseOutbox(text)), [], String(text));
  }
});

// A diary behind a fake server: posts may be refused, applied with the
// reply lost, or never reach it.
function fakeServer(stored = []) {
  const server = { stored: [...stored], posts: 0, lists: 0, plan: [], outbox: [], events: [], keys: [] };
  let keysMade = 0;
  server.io = {
    newKey: () => { keysMade += 1; return 'new-' + keysMade; },
    load: () => JSON.parse(JSON.stringify(server.outbox)),
    save: (items) => { server.outbox = JSON.parse(JSON.stringify(items)); },
    known: (key) => stored.filter((log) => L.rowKey(log) === key).length,
    stored: (item) => server.events.push(['stored', item.entry.subject]),
    refused: (item) => server.events.push(['refused', item.entry.subject, item.message]),
    list: () => {
      server.lists += 1;
      const step = server.plan.shift() || 'ok';
      if (step === 'down') return Promise.reject(new TypeError('Failed to fetch'));
      return Promise.resolve(JSON.parse(JSON.stringify(server.stored)));
    },
    post: (body, key) => {
      server.posts += 1;
      server.keys.push([JSON.parse(body).subject, key]);
      const step = server.plan.shift() || 'ok';
      if (step === 'down') return Promise.reject(new TypeError('Failed to fetch'));
      if (step === 401) return Promise.resolve({ status: 401, text: '{"error":"unauthorized"}' });
      if (step === 429) return Promise.resolve({ status: 429, text: '', retryAfter: '2' });
      if (step === 400) return Promise.resolve({ status: 400, text: '{"error":"The newlog can\'t decoder"}' });
      if (step === 500) return Promise.resolve({ status: 500, text: '{"error":"The newlog can\'t append"}' });
      if (step === 422) return Promise.resolve({ status: 422, text: '{"error":"The Idempotency-Key was used for another entry"}' });
      server.stored.push(JSON.parse(body));
      if (step === 'lost') return Promise.reject(new TypeError('Failed to fetch'));
      if (step === 502) return Promise.resolve({ status: 502, text: '' });
      return Promise.resolve({ status: 201, text: '{"Status":"OK"}' });
    },
  };
  server.queue = (...subjects) => {
    for (const s of subjects) server.outbox = L.queueEntry(server.outbox, { ...FILLED, duration: 45, challenge_level: 3, subject: s }, 'id-' + s, 'key-' + s);
  };
  return server;
}

const subjects = (logs) => logs.map((l) => l.subject);

test('outbox sending: every entry once, in order, whatever happens to the replies', async () => {
  const cases = [
    ['all answered', [], ['A', 'B', 'C'], { stopped: '' }, 3, 0],
    // B is stored but its reply is lost: the list shows it, it is not sent again.
    ['a lost reply', ['ok', 'lost', 'ok', 'ok'], ['A', 'B', 'C'], { stopped: '' }, 3, 1],
    ['a gateway timeout after storing', ['ok', 502, 'ok', 'ok'], ['A', 'B', 'C'], { stopped: '' }, 3, 1],
  ];
  for (const [what, plan, stored, result, posts, lists] of cases) {
    const server = fakeServer();
    server.queue('A', 'B', 'C');
    server.plan = plan;
    let outcome = await L.sendOutbox(server.io);
    // A stop for a lost reply is followed by another round, as the page does.
    while (outcome.stopped === 'unreachable') outcome = await L.sendOutbox(server.io);
    assert.deepEqual(plain(outcome), result, what);
    assert.deepEqual(subjects(server.stored), stored, what);
    assert.equal(server.posts, posts, what);
    assert.equal(server.lists, lists, what);
    assert.deepEqual(server.outbox, [], what);
    assert.deepEqual(server.events, stored.map((s) => ['stored', s]), what);
  }
});

test('outbox sending: what never reached the server is sent again after a look at the list', async () => {
  const server = fakeServer();
  server.queue('A', 'B');
  server.plan = ['down'];
  assert.deepEqual(plain(await L.sendOutbox(server.io)), { stopped: 'unreachable' });
  assert.deepEqual(server.outbox.map((i) => i.state), ['sending', 'waiting']);
  // Still down when the list is asked for: nothing changes.
  server.plan = ['down'];
  assert.deepEqual(plain(await L.sendOutbox(server.io)), { stopped: 'unreachable' });
  assert.equal(server.posts, 1);
  assert.deepEqual(plain(await L.sendOutbox(server.io)), { stopped: '' });
  assert.deepEqual(subjects(server.stored), ['A', 'B']);
  assert.equal(server.posts, 3);
});

test('outbox sending: an equal entry already in the diary is not taken for the lost one', async () => {
  const old = { ...FILLED, duration: 45, challenge_level: 3, subject: 'A' };
  const server = fakeServer([old]);
  server.queue('A');
  server.plan = ['down'];
  await L.sendOutbox(server.io);
  assert.equal(server.outbox[0].before, 1);
  assert.deepEqual(plain(await L.sendOutbox(server.io)), { stopped: '' });
  assert.deepEqual(subjects(server.stored), ['A', 'A']);
});

test('outbox sending: stops on a refused token, a busy front or a failing server, keeping the entry', async () => {
  const cases = [
    [401, { stopped: 'token' }],
    [429, { stopped: 'busy', retryAfter: '2' }],
    [500, { stopped: 'server', status: 500, message: "The newlog can't append" }],
  ];
  for (const [status, result] of cases) {
    const server = fakeServer();
    server.queue('A', 'B');
    server.plan = [status];
    assert.deepEqual(plain(await L.sendOutbox(server.io)), result, String(status));
    assert.deepEqual(server.outbox.map((i) => [i.entry.subject, i.state]), [['A', 'waiting'], ['B', 'waiting']]);
    assert.deepEqual(server.stored, []);
    assert.deepEqual(plain(await L.sendOutbox(server.io)), { stopped: '' });
    assert.deepEqual(subjects(server.stored), ['A', 'B'], String(status));
    assert.equal(server.lists, 0, 'nothing to look up: the server said it did not store it');
  }
});

test('outbox sending: a refused entry stays, marked, and the next ones go on', async () => {
  const server = fakeServer();
  server.queue('A', 'B');
  server.plan = [400];
  assert.deepEqual(plain(await L.sendOutbox(server.io)), { stopped: '' });
  assert.deepEqual(subjects(server.stored), ['B']);
  assert.deepEqual(server.outbox.map((i) => [i.entry.subject, i.state, i.message]), [['A', 'refused', "The newlog can't decoder"]]);
  assert.deepEqual(server.events, [['refused', 'A', "The newlog can't decoder"], ['stored', 'B']]);
  // Sending again leaves it alone.
  assert.deepEqual(plain(await L.sendOutbox(server.io)), { stopped: '' });
  assert.equal(server.posts, 2);
});

test('outbox sending: an entry discarded in another tab while one is sent is not sent', async () => {
  const server = fakeServer();
  server.queue('A', 'B', 'C');
  const post = server.io.post;
  server.io.post = (body) => {
    if (JSON.parse(body).subject === 'A') server.outbox = L.discardItem(server.outbox, 'id-B');
    return post(body);
  };
  await L.sendOutbox(server.io);
  assert.deepEqual(subjects(server.stored), ['A', 'C']);
});

test('outbox sending: one Idempotency-Key per entry, the same on every try, kept with it', async () => {
  const server = fakeServer();
  server.queue('A');
  // An entry kept before keys were sent gets one at its first try, kept from then on.
  server.outbox.push({ id: 'old', entry: { ...FILLED, duration: 45, challenge_level: 3, subject: 'B' },
    state: 'waiting', before: 0, message: '' });
  server.plan = ['down'];
  assert.deepEqual(plain(await L.sendOutbox(server.io)), { stopped: 'unreachable' });
  server.plan = ['ok', 'ok', 'down'];  // the list, A, then B lost on the way
  assert.deepEqual(plain(await L.sendOutbox(server.io)), { stopped: 'unreachable' });
  assert.deepEqual(server.outbox.map((i) => [i.id, i.key, i.state]), [['old', 'new-1', 'sending']]);
  assert.deepEqual(plain(await L.sendOutbox(server.io)), { stopped: '' });
  assert.deepEqual(server.keys, [['A', 'key-A'], ['A', 'key-A'], ['B', 'new-1'], ['B', 'new-1']]);
  assert.deepEqual(subjects(server.stored), ['A', 'B']);
});

test('outbox sending: a key the server says was used for another entry is a refusal, not a retry', async () => {
  const server = fakeServer();
  server.queue('A', 'B');
  server.plan = [422];
  assert.deepEqual(plain(await L.sendOutbox(server.io)), { stopped: '' });
  assert.deepEqual(server.outbox.map((i) => [i.entry.subject, i.state, i.message]),
    [['A', 'refused', 'The Idempotency-Key was used for another entry']]);
  assert.deepEqual(subjects(server.stored), ['B']);
});
