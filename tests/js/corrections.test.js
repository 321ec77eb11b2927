// Corrections: the requests the page sends the correction server, the hash
// that names the diary as the page read it, and what Undo does; the logic
// of page/js/corrections.js, run with `node --test`.

import test from 'node:test';
import assert from 'node:assert/strict';
import { entriesOf } from './page_values.js';
import * as corrections from '../../page/js/corrections.js';

const L = { ...corrections };
const subtle = globalThis.crypto.subtle;

// Texts the server escapes (<, >, &, U+2028), a quote, non-ASCII, controls,
// and an empty challenge that its listing leaves out.
const WRONG = { date: '2026-12-14', subject: 'math <&>', theme: 'eigen\u2028values', duration: 450,
  challenge: 'proofs "\u00e9"\n\t', challenge_level: 4 };
const PIANO = { date: '2026-12-15', subject: 'piano', theme: '', duration: 30, challenge_level: 2 };

test('an entry of the page in the form and bytes of the server\'s listing', () => {
  const [wrong, piano] = entriesOf([
    { date: WRONG.date, subject: WRONG.subject, theme: WRONG.theme, duration: 450, challenge: WRONG.challenge, level: 4 },
    { date: PIANO.date, subject: 'piano', duration: 30, level: 2 },
  ]);
  assert.deepEqual(L.serverForm(wrong), WRONG);
  assert.deepEqual(L.serverForm(piano), PIANO);
  assert.deepEqual(Object.keys(L.serverForm(wrong)), ['date', 'subject', 'theme', 'duration', 'challenge', 'challenge_level']);
  assert.equal(L.compactForm(WRONG),
    '{"date":"2026-12-14","subject":"math \\u003c\\u0026\\u003e","theme":"eigen\\u2028values","duration":450,' +
    '"challenge":"proofs \\"\u00e9\\"\\n\\t","challenge_level":4}');
  assert.equal(L.compactForm({ theme: 'a\u2029b' }), '{"theme":"a\\u2029b"}');
});

// With crypto.subtle, and without it (outside a secure context), where the
// page's own SHA-256 takes its place.
const HASHERS = [['crypto.subtle', subtle], ['no crypto.subtle', undefined]];

test('the hash of the entries seen, as the server works it out', async () => {
  for (const [name, hasher] of HASHERS) {
    // Known vectors of SHA-256, and the hash of no entries the server documents.
    assert.equal(await L.sha256Hex(hasher, 'abc'), 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad', name);
    assert.equal(await L.sha256Hex(hasher, L.hashInput([])), 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855', name);
    // Worked out separately (Python's hashlib over the server's recipe).
    assert.equal(await L.sha256Hex(hasher, L.hashInput([WRONG, PIANO])),
      '41fcb20925667a66307afc63dd96d03652eb2e185d055193d795d64a84fd6a30', name);
  }
});

test('the body of each correction', async () => {
  const seen = [WRONG, PIANO];
  const hash = '41fcb20925667a66307afc63dd96d03652eb2e185d055193d795d64a84fd6a30';
  const fixed = { ...WRONG, duration: 45 };
  const cases = [
    [['replace', 0, seen, fixed], { op: 'replace', position: 0, seen_count: 2, seen_hash: hash, entry: fixed }],
    [['remove', 1, seen, null], { op: 'remove', position: 1, seen_count: 2, seen_hash: hash }],
    [['insert', 2, seen, PIANO], { op: 'insert', position: 2, seen_count: 2, seen_hash: hash, entry: PIANO }],
  ];
  for (const [name, hasher] of HASHERS) {
    for (const [args, expected] of cases) {
      assert.deepEqual(JSON.parse(await L.correctionBody(hasher, ...args)), expected, `${args[0]}, ${name}`);
    }
  }
});

test('Undo puts back what a correction changed, and takes back an add', () => {
  const fixed = { ...WRONG, duration: 45 };
  assert.deepEqual(L.undoOf({ op: 'replace', position: 3, before: WRONG, entry: fixed }),
    { op: 'replace', position: 3, entry: WRONG, shown: fixed });
  assert.deepEqual(L.undoOf({ op: 'remove', position: 3, before: WRONG }),
    { op: 'insert', position: 3, entry: WRONG, shown: WRONG });
  assert.deepEqual(L.undoOf({ op: 'add', entry: PIANO, from: 2 }),
    { op: 'remove', entry: PIANO, shown: PIANO, from: 2 });
});

test('the entry just added is found after the entries the page had read', () => {
  const other = { ...PIANO, subject: 'added elsewhere' };
  // A twin of it before `from` is another entry, not the one added.
  const logs = [PIANO, WRONG, other, PIANO, PIANO];
  assert.equal(L.findAdded(logs, PIANO, 2), 3);
  assert.equal(L.findAdded(logs, PIANO, 0), 0);
  assert.equal(L.findAdded(logs, { ...PIANO, duration: 31 }, 2), -1);
  // An entry as the form sends it, with an empty challenge, is the entry listed without one.
  assert.equal(L.findAdded([WRONG, PIANO], { ...PIANO, challenge: '' }, 1), 1);
  assert.equal(L.findAdded([WRONG, PIANO], { ...PIANO, challenge: 'x' }, 1), -1);

  assert.equal(L.beginsWith(logs, [PIANO, WRONG]), true);
  assert.equal(L.beginsWith(logs, []), true);
  assert.equal(L.beginsWith(logs, [WRONG]), false);
  assert.equal(L.beginsWith([PIANO], [PIANO, WRONG]), false);
});
