// The service worker's handling of the page: what it keeps, and what it
// answers when the network answers, fails, refuses or is slow.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  answerPageNavigation, isPageNavigation, replyVerdict, isCompletePage, keptAt,
  KEPT_AT_HEADER, RENDER_ERROR,
} from '../../page/app/kept_page.mjs';

const ORIGIN = 'https://diary.example';
const PAGE = '<!DOCTYPE html><html><body><p>math</p></body></html>\n';
const POLICY = "default-src 'none'; script-src 'sha256-abc'";

function page(body = PAGE, status = 200, type = 'text/html; charset=utf-8') {
  return new Response(body, { status, headers: {
    'Content-Type': type, 'Content-Security-Policy': POLICY, 'Content-Length': '999' } });
}

// Cache Storage as the worker uses it: each read is a fresh response.
function fakeCopies(initialBody) {
  const copies = {
    body: initialBody, headers: null,
    async read() {
      if (copies.body === undefined) return undefined;
      return new Response(copies.body, { headers: copies.headers || { [KEPT_AT_HEADER]: '1000' } });
    },
    async write(response) {
      copies.headers = Object.fromEntries(response.headers);
      copies.body = await response.text();
    },
    async remove() {  // takes a moment, as Cache Storage does
      await new Promise((resolve) => setTimeout(resolve, 5));
      copies.body = undefined;
      copies.headers = null;
    },
  };
  return copies;
}

// Runs one navigation; `network` is the promise fetch gives.
function navigate(network, copies, timeoutMs = 1000) {
  const pending = [];
  const served = [];
  const answer = answerPageNavigation({
    fetch: () => network, copies, timeoutMs, now: () => 5000,
    waitUntil: (p) => pending.push(p), servedCopy: (at) => served.push(at),
  });
  return { answer, served, settled: () => Promise.all(pending) };
}

function deferred() {
  let resolve, reject;
  const promise = new Promise((a, b) => { resolve = a; reject = b; });
  return { promise, resolve, reject };
}

test('only GET navigations to the page on the same origin are answered', () => {
  const cases = [
    [{ method: 'GET', mode: 'navigate', url: ORIGIN + '/dashboard' }, true],
    [{ method: 'GET', mode: 'navigate', url: ORIGIN + '/dashboard?x=1' }, true],
    [{ method: 'GET', mode: 'cors', url: ORIGIN + '/dashboard' }, false],
    [{ method: 'POST', mode: 'navigate', url: ORIGIN + '/dashboard' }, false],
    [{ method: 'GET', mode: 'navigate', url: ORIGIN + '/api/logs' }, false],
    [{ method: 'GET', mode: 'cors', url: ORIGIN + '/api/skill' }, false],
    [{ method: 'GET', mode: 'navigate', url: ORIGIN + '/dashboard/x' }, false],
    [{ method: 'GET', mode: 'navigate', url: ORIGIN + '/' }, false],
    [{ method: 'GET', mode: 'navigate', url: 'https://elsewhere.example/dashboard' }, false],
  ];
  for (const [request, expected] of cases) {
    assert.equal(isPageNavigation(request, ORIGIN), expected, JSON.stringify(request));
  }
});

test('what a reply means for the copy', () => {
  const cases = [
    [200, 'text/html; charset=utf-8', 'candidate'],
    [200, 'TEXT/HTML', 'candidate'],
    [200, 'application/json', 'leave'],
    [200, null, 'leave'],
    [401, 'text/html', 'forget'],
    [403, 'text/html', 'forget'],
    [500, 'text/html; charset=utf-8', 'leave'],
    [502, 'text/html', 'leave'],
    [304, 'text/html', 'leave'],
  ];
  for (const [status, type, expected] of cases) {
    assert.equal(replyVerdict(status, type), expected, `${status} ${type}`);
  }
  assert.equal(isCompletePage(PAGE), true);
  assert.equal(isCompletePage(''), false);
  assert.equal(isCompletePage('<html><body><p>half' + RENDER_ERROR), false);
  assert.equal(isCompletePage(RENDER_ERROR + ' is what the service writes</html>'), true);
});

test('a complete page from the network is the answer and becomes the copy', async () => {
  const copies = fakeCopies('<p>older</p>');
  const run = navigate(Promise.resolve(page()), copies);
  const answer = await run.answer;
  assert.equal(await answer.text(), PAGE, 'the browser gets the reply itself, unread');
  await run.settled();
  assert.equal(copies.body, PAGE);
  assert.deepEqual(copies.headers, { 'content-type': 'text/html; charset=utf-8',
    'content-security-policy': POLICY, [KEPT_AT_HEADER.toLowerCase()]: '5000' });
  assert.deepEqual(run.served, []);
});

test('replies that are not a complete page leave the copy as it was', async () => {
  const cut = new ReadableStream({
    start(controller) {
      controller.enqueue(new TextEncoder().encode('<html><body>half'));
      controller.error(new TypeError('connection closed'));
    },
  });
  const cases = [
    ['render error at the end', 200, () => page('<html><body><p>math' + RENDER_ERROR)],
    ['500 from the service', 500, () => page('Failed read the logs', 500)],
    ['empty page', 200, () => page('')],
    ['not a page', 200, () => page('[]', 200, 'application/json')],
    ['body cut off', 200, () => page(cut)],
  ];
  for (const [what, status, reply] of cases) {
    const copies = fakeCopies('<p>older</p>');
    const run = navigate(Promise.resolve(reply()), copies);
    const answer = await run.answer;
    assert.equal(answer.status, status, what);
    await run.settled();
    assert.equal(copies.body, '<p>older</p>', what);
    assert.deepEqual(run.served, [], what);
  }
});

test('a refusal removes the copy before it is shown', async () => {
  for (const status of [401, 403]) {
    const copies = fakeCopies('<p>older</p>');
    const run = navigate(Promise.resolve(page('<h1>401 Authorization Required</h1>', status)), copies);
    const answer = await run.answer;
    assert.equal(answer.status, status);
    assert.equal(copies.body, undefined, `${status}: gone by the time the refusal is shown`);
    assert.deepEqual(run.served, []);
  }
});

test('without a network the copy is the answer, and without a copy the failure is', async () => {
  const copies = fakeCopies('<p>kept</p>');
  const run = navigate(Promise.reject(new TypeError('Failed to fetch')), copies);
  const answer = await run.answer;
  assert.equal(await answer.text(), '<p>kept</p>');
  assert.deepEqual(run.served, [1000]);
  await run.settled();
  assert.equal(copies.body, '<p>kept</p>');

  const none = navigate(Promise.reject(new TypeError('Failed to fetch')), fakeCopies(undefined));
  await assert.rejects(none.answer, TypeError);
});

test('the copy stands in for a front that cannot reach the service', async () => {
  for (const status of [502, 503, 504]) {
    const run = navigate(Promise.resolve(page('<h1>Bad Gateway</h1>', status)), fakeCopies('<p>kept</p>'));
    assert.equal(await (await run.answer).text(), '<p>kept</p>', `${status}`);
    const bare = navigate(Promise.resolve(page('<h1>Bad Gateway</h1>', status)), fakeCopies(undefined));
    assert.equal((await bare.answer).status, status, `${status} without a copy`);
  }
});

test('a slow network shows the copy, and its late reply still updates it', async () => {
  const late = deferred();
  const copies = fakeCopies('<p>kept</p>');
  const run = navigate(late.promise, copies, 20);
  const answer = await run.answer;
  assert.equal(await answer.text(), '<p>kept</p>');
  assert.deepEqual(run.served, [1000]);
  late.resolve(page());
  await run.settled();
  assert.equal(copies.body, PAGE, 'replaced by the reply that came late');

  const refused = deferred();
  const copies2 = fakeCopies('<p>kept</p>');
  const run2 = navigate(refused.promise, copies2, 20);
  await run2.answer;
  refused.resolve(page('no', 401));
  await run2.settled();
  assert.equal(copies2.body, undefined, 'a late refusal removes it');
});

test('a slow network without a copy is waited for', async () => {
  const late = deferred();
  const copies = fakeCopies(undefined);
  const run = navigate(late.promise, copies, 10);
  let answered = false;
  run.answer.then(() => { answered = true; });
  await new Promise((resolve) => setTimeout(resolve, 40));
  assert.equal(answered, false, 'nothing to show yet');
  late.resolve(page());
  assert.equal(await (await run.answer).text(), PAGE);
  await run.settled();
  assert.equal(copies.body, PAGE);
});

test('the time of a copy', () => {
  assert.equal(keptAt(new Response('x', { headers: { [KEPT_AT_HEADER]: '1767225600000' } })), 1767225600000);
  assert.equal(keptAt(new Response('x')), null);
  assert.equal(keptAt(undefined), null);
});
