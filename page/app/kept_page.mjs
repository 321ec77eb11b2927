// What the service worker does with a navigation to the dashboard: network
// first, a kept copy of the last complete page when the network is gone or
// slow, and the rules for what may be kept. Nothing here touches the
// worker's globals; the worker hands in fetch and the copy's storage, so the
// tests run it under Node with fakes.

// The one path whose navigations the worker answers.
export const PAGE_PATH = '/dashboard';
// What the service writes after the part of the page it had sent when its
// rendering fails: a page that ends so is cut short, never kept.
export const RENDER_ERROR = 'Failed execute the logs';
// How long the network has to send the first byte of its reply (fetch
// resolving is that moment) before the kept copy is shown instead. The
// service answers from memory in milliseconds, and a phone on a poor but
// working connection has its first byte within two seconds or so (a TLS
// handshake and a request, three round trips of a few hundred ms each); a
// connection that shows bars but carries nothing hangs for tens of seconds
// before it fails. Four seconds waits out the slow connection and still
// opens the copy before a person gives up on the page.
export const FIRST_BYTE_TIMEOUT_MS = 4000;
// The header of a kept copy that says when it was fetched (ms since 1970).
export const KEPT_AT_HEADER = 'Studylog-Kept-At';
// The headers a kept copy carries over from the reply it was made from: its
// type and the policy that lets exactly its own scripts run, and the other
// headers the front puts on a page.
const KEPT_HEADERS = ['Content-Type', 'Content-Security-Policy', 'X-Frame-Options',
  'Referrer-Policy', 'X-Content-Type-Options'];

// True for a request the worker answers: a GET navigation to the page on
// the worker's own origin. Everything else (the API above all) goes to the
// network as if there were no worker.
export function isPageNavigation(request, origin) {
  if (request.method !== 'GET' || request.mode !== 'navigate') return false;
  const url = new URL(request.url);
  return url.origin === origin && url.pathname === PAGE_PATH;
}

// What a reply from the network means for the kept copy, from its status
// and type alone: 'candidate' (a 200 page, kept once its whole body has
// arrived and passed `isCompletePage`), 'forget' (the front refused this
// browser: a changed password must not leave the diary readable on it), or
// 'leave' (any other reply changes nothing).
export function replyVerdict(status, contentType) {
  if (status === 401 || status === 403) return 'forget';
  if (status === 200 && /^text\/html\b/i.test(contentType || '')) return 'candidate';
  return 'leave';
}

// True when the text of a 200 page is the whole rendering: not empty and not
// ending in the service's render error.
export function isCompletePage(body) {
  return body.length > 0 && !body.endsWith(RENDER_ERROR);
}

// True for the replies by which the front says that it could not reach the
// service (stopped, restarting, too slow): the kept copy serves better than
// the front's error page. A 500 is the service's own answer and goes
// through.
export function meansServiceUnreachable(status) {
  return status === 502 || status === 503 || status === 504;
}

// The kept copy made from the text of a complete page and the reply it came
// in, stamped with the time it was fetched.
export function keptCopy(body, reply, keptAt) {
  const headers = new Headers();
  for (const name of KEPT_HEADERS) {
    const value = reply.headers.get(name);
    if (value !== null) headers.set(name, value);
  }
  headers.set(KEPT_AT_HEADER, String(keptAt));
  return new Response(body, { status: 200, headers });
}

// When the kept copy `copy` (a Response) was fetched, or null.
export function keptAt(copy) {
  const text = copy ? copy.headers.get(KEPT_AT_HEADER) : null;
  const value = text === null ? NaN : Number(text);
  return Number.isFinite(value) ? value : null;
}

// Brings the kept copy up to date with a reply from the network, once its
// body is in: a complete 200 page replaces it, a refusal removes it,
// anything else leaves it. Takes its own clone, so `reply` itself stays
// unread for the browser. Resolves to what was done: 'kept', 'forgotten' or
// 'left'.
export async function updateCopy(reply, copies, now) {
  const verdict = replyVerdict(reply.status, reply.headers.get('Content-Type'));
  if (verdict === 'forget') {
    await copies.remove();
    return 'forgotten';
  }
  if (verdict !== 'candidate') return 'left';
  const body = await reply.clone().text();  // rejects when the body is cut off
  if (!isCompletePage(body)) return 'left';
  await copies.write(keptCopy(body, reply, now()));
  return 'kept';
}

// The reply to a navigation to the page.
//   deps.fetch()          the network's reply (resolves at its first byte)
//   deps.copies           { read(): Promise<Response|undefined>,
//                           write(Response), remove() }
//   deps.waitUntil(p)     keeps the worker alive until p settles
//   deps.now()            the time, in ms
//   deps.timeoutMs        how long to wait for the first byte
//   deps.servedCopy(at)   told when the copy fetched at `at` is the answer
// Network first: its reply is the answer when it comes in time, except that
// the kept copy stands in for a front that cannot reach the service. When
// the network fails, or has not begun to answer in time, the kept copy is
// the answer; without one the network's outcome is, however late. A reply
// that comes late still updates the copy for the next time.
export async function answerPageNavigation(deps) {
  const network = deps.fetch();
  const updated = network.then((reply) => updateCopy(reply, deps.copies, deps.now));
  deps.waitUntil(updated.catch(() => {}));

  let timer;
  const late = new Promise((resolve) => {
    timer = setTimeout(() => resolve({ late: true }), deps.timeoutMs);
  });
  const first = await Promise.race([
    network.then((reply) => ({ reply }), (error) => ({ error })),
    late,
  ]);
  clearTimeout(timer);

  if (first.reply && !meansServiceUnreachable(first.reply.status)) {
    // A refusal is shown once the copy is gone, never beside it.
    if (replyVerdict(first.reply.status, first.reply.headers.get('Content-Type')) === 'forget') {
      await updated.catch(() => {});
    }
    return first.reply;
  }
  const copy = await deps.copies.read();
  if (copy) {
    deps.servedCopy(keptAt(copy));
    return copy;
  }
  if (first.reply) return first.reply;
  return network;  // fails as the network failed, or answers when it can
}
