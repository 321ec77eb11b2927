// The page's own SHA-256 (page/js/sha256.js), used where the browser has
// no crypto.subtle, against node's: texts whose UTF-8 length lands on each
// edge of the padding, several blocks, characters of every UTF-8 length,
// and random texts.

import test from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { sha256HexOf } from '../../page/js/sha256.js';

const expected = (text) => createHash('sha256').update(text, 'utf8').digest('hex');
const utf8Length = (text) => Buffer.byteLength(text, 'utf8');

// Each length in bytes, once in ASCII and once mostly in characters of two,
// three and four bytes (so that counting characters instead of bytes shows).
const EDGES = [0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 4096 + 55, 100000];
const WIDE = ['\u00e9', '\u20ac', '\u{1F600}'];  // é (2 bytes), € (3), 😀 (4)

function ofLength(bytes, wide) {
  const text = wide.repeat(Math.floor(bytes / utf8Length(wide)));
  return text + 'x'.repeat(bytes - utf8Length(text));
}

test('texts of each length around the padding edges, ASCII and not', () => {
  for (const bytes of EDGES) {
    for (const wide of ['x', ...WIDE]) {
      const text = ofLength(bytes, wide);
      assert.equal(utf8Length(text), bytes);
      assert.equal(sha256HexOf(text), expected(text), `${bytes} bytes of ${JSON.stringify(wide)}`);
    }
  }
});

test('known digests', () => {
  const cases = [
    ['', 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855'],
    ['abc', 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad'],
    ['abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq',
      '248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1'],
  ];
  for (const [text, digest] of cases) assert.equal(sha256HexOf(text), digest, text);
});

// A small seeded generator, so that a failing text can be made again.
function generator(seed) {
  return () => {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Code points from ASCII (controls included) up to the last plane, never
// a lone surrogate.
const RANGES = [[0, 0x7f], [0x80, 0x7ff], [0x800, 0xd7ff], [0xe000, 0xffff], [0x10000, 0x10ffff]];

test('random texts', () => {
  const random = generator(38);
  for (let i = 0; i < 400; i += 1) {
    let text = '';
    const length = Math.floor(random() * 300);
    while (text.length < length) {
      const [low, high] = RANGES[Math.floor(random() * RANGES.length)];
      text += String.fromCodePoint(low + Math.floor(random() * (high - low + 1)));
    }
    assert.equal(sha256HexOf(text), expected(text), JSON.stringify(text));
  }
});
