// Sending the rows of a file one at a time, in order, so that none is
// added twice.

import { addCount, keyCounts } from './import_listing.js';
import { replyMessage } from './form.js';

var RETRY_FIRST_MS = 1000;
var RETRY_MAX_MS = 30000;

export function retryDelay(attempt, retryAfter) {
  var seconds = Number(retryAfter);
  if (retryAfter && isFinite(seconds) && seconds >= 0) return Math.min(seconds * 1000, RETRY_MAX_MS);
  return Math.min(RETRY_FIRST_MS * Math.pow(2, attempt), RETRY_MAX_MS);
}

// Sends `rows` one at a time, in order, each after the reply to the one
// before. A 429 waits and sends the row again; a reply that never came
// (a network error, or a gateway's 502, 503 or 504) waits and then asks the
// list whether the row got in before sending it again, so that no row is
// added twice. `counts` holds how often each row key is in the diary now.
// Each row is sent under one Idempotency-Key, the same on every try, so the
// service adds it once even when a reply is lost after it was stored.
// io: post(body, key) resolves {status, text, retryAfter} or rejects;
// newKey() makes a row's key; list()
// resolves the stored entries; wait(ms); now(); cancelled() says whether to
// stop before the next row; progress(state) after each row. Resolves the
// report: {added, refused, notSent, unknown, stopped}.
export function sendRows(rows, counts, io) {
  var sending = {
    rows: rows, counts: counts, io: io, next: 0, started: io.now(),
    report: { added: 0, refused: [], notSent: 0, unknown: 0, stopped: '' }
  };
  return sendFrom(sending);
}

// Sends the next row and the rest after it, and resolves the report.
function sendFrom(sending) {
  if (sending.next >= sending.rows.length) return Promise.resolve(sending.report);
  if (sending.io.cancelled()) return Promise.resolve(stopSending(sending));
  return sendRow(sending, sending.rows[sending.next], 0).then(function (outcome) {
    if (outcome === 'unknown') sending.report.unknown += 1;
    if (outcome === 'unsent') stopSending(sending);
    else sending.next += 1;
    sendingProgress(sending);
    return outcome === 'unsent' ? sending.report : sendFrom(sending);
  });
}

// Posts one row; resolves 'next' once it is added or refused, 'unsent' when
// sending stops before it, 'unknown' when whether it got in cannot be told.
function sendRow(sending, row, attempt) {
  var io = sending.io;
  if (!row.requestKey) row.requestKey = io.newKey();
  return io.post(row.body, row.requestKey).then(function (reply) {
    if (reply.status === 201) { rowLanded(sending, row); return 'next'; }
    if (reply.status === 429) {
      if (io.cancelled()) return 'unsent';
      return io.wait(retryDelay(attempt, reply.retryAfter)).then(function () {
        return io.cancelled() ? 'unsent' : sendRow(sending, row, attempt + 1);
      });
    }
    if (reply.status === 502 || reply.status === 503 || reply.status === 504) return replyLost(sending, row, attempt);
    if (reply.status === 401) {
      sending.report.stopped = 'The server refused the API token.';
      return 'unsent';
    }
    sending.report.refused.push({ number: row.number, line: row.line, message: refusal(reply) });
    return 'next';
  }, function () { return replyLost(sending, row, attempt); });
}

// The reply to a row never came: the list tells whether it got in, and it
// is sent again only when it did not.
function replyLost(sending, row, attempt) {
  return listHasRow(sending, row, attempt).then(function (inList) {
    if (inList === null) return 'unknown';
    if (inList) { rowLanded(sending, row); return 'next'; }
    return sending.io.cancelled() ? 'unsent' : sendRow(sending, row, attempt + 1);
  });
}

// Whether the row is in the list more often than before it was sent; null
// when the list could not be read before Cancel.
function listHasRow(sending, row, attempt) {
  var io = sending.io;
  return io.wait(retryDelay(attempt)).then(function () { return io.list(); }).then(function (logs) {
    return (keyCounts(logs).get(row.key) || 0) > (sending.counts.get(row.key) || 0);
  }, function () {
    if (io.cancelled()) return null;
    return listHasRow(sending, row, attempt + 1);
  });
}

// The server's reasons for refusing an entry, in the form's plain words.
var SERVER_REASONS = {
  "The newlog can't decoder": 'The server could not read the row as an entry.',
  'The Date is nil': 'The server found the date empty.',
  'The Subject is nil': 'The server found the subject empty.',
  "The Duration isn't right": 'The server refused the minutes: they must be a whole number, 1 or more.',
  "The ChallengeLavel isn't right": 'The server refused the level: it must be a whole number from 1 to 5.'
};

// Why the server refused a row, as a person reads it.
export function refusal(reply) {
  var message = replyMessage(reply.text);
  if (!message) return 'The server answered ' + reply.status + '.';
  return SERVER_REASONS[message] || 'The server refused the row: ' + message;
}

function rowLanded(sending, row) {
  row.landed = true;
  addCount(sending.counts, row.key);
  sending.report.added += 1;
}

// The rows from the current one on are not sent.
function stopSending(sending) {
  sending.report.notSent += sending.rows.length - sending.next;
  sending.report.stopped = sending.report.stopped || 'Cancelled.';
  return sending.report;
}

function sendingProgress(sending) {
  var done = sending.next, total = sending.rows.length;
  var seconds = (sending.io.now() - sending.started) / 1000;
  var rate = seconds > 0 ? done / seconds : 0;
  sending.io.progress({ done: done, total: total, added: sending.report.added, rate: rate,
    left: rate > 0 ? (total - done) / rate : null });
}
