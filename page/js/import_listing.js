// Counting the diary's listing: how often each row's six fields are in
// it, read a slice at a time.

import { rowKey } from './import_csv.js';

// How many times each row key occurs in a list of stored entries.
export function keyCounts(logs) {
  var counts = new Map();
  (logs || []).forEach(function (log) { addCount(counts, rowKey(log)); });
  return counts;
}

export function addCount(counts, key) {
  counts.set(key, (counts.get(key) || 0) + 1);
}

var LISTING_UNREADABLE = 'The list could not be read: the server sent no list of entries.';

// A reading of the diary's listing (the JSON text the list of entries
// comes as) that counts the row keys of its entries a slice at a time:
// each entry is parsed on its own, so a long diary never holds up the page
// in one piece. See readListing. Throws when the text is no list.
export function startListing(text) {
  var i = skipJsonSpace(text, 0);
  if (text.slice(i, i + 4) === 'null' && skipJsonSpace(text, i + 4) === text.length) {
    return { text: text, i: text.length, counts: new Map(), done: true };
  }
  if (text[i] !== '[') throw new Error(LISTING_UNREADABLE);
  return { text: text, i: i + 1, counts: new Map(), done: false };
}

// Counts entries while more() says to go on, or to the end of the list.
// Returns the listing: `counts` so far, and `done` at the end. Throws when
// the text is no list of entries.
export function readListing(listing, more) {
  var text = listing.text;
  while (!listing.done && more()) {
    var i = skipJsonSpace(text, listing.i);
    if (text[i] === ']') {
      if (skipJsonSpace(text, i + 1) !== text.length) throw new Error(LISTING_UNREADABLE);
      listing.done = true;
      break;
    }
    var end = jsonValueEnd(text, i);
    addCount(listing.counts, rowKey(listedEntry(text.slice(i, end))));
    listing.i = text[end] === ',' ? end + 1 : end;
  }
  return listing;
}

// How far a listing has been read, from 0 to 1.
export function listingShare(listing) {
  return listing.done ? 1 : listing.i / listing.text.length;
}

function listedEntry(json) {
  var log;
  try {
    log = JSON.parse(json);
  } catch (e) {
    throw new Error(LISTING_UNREADABLE);
  }
  if (!log || typeof log !== 'object' || Array.isArray(log)) throw new Error(LISTING_UNREADABLE);
  return log;
}

function skipJsonSpace(text, i) {
  while (i < text.length && ' \t\r\n'.indexOf(text[i]) >= 0) i += 1;
  return i;
}

// Where the JSON value starting at text[i] ends: at the comma or closing
// bracket after it at its own depth. Strings are passed over whole.
function jsonValueEnd(text, i) {
  var depth = 0;
  for (var n = text.length; i < n; i += 1) {
    var c = text[i];
    if (c === '"') i = jsonStringEnd(text, i);
    else if (c === '{' || c === '[') depth += 1;
    else if (c === '}' || c === ']') {
      if (depth === 0) return i;
      depth -= 1;
    } else if (c === ',' && depth === 0) return i;
  }
  throw new Error(LISTING_UNREADABLE);
}

// The closing quote of the JSON string that opens at text[i].
function jsonStringEnd(text, i) {
  for (var quote = text.indexOf('"', i + 1); quote >= 0; quote = text.indexOf('"', quote + 1)) {
    var slashes = 0;
    while (text[quote - 1 - slashes] === '\\') slashes += 1;
    if (slashes % 2 === 0) return quote;
  }
  throw new Error(LISTING_UNREADABLE);
}
