// The PNG icons drawn from the SVG source: valid PNGs of the right size,
// the plain ones with see-through rounded corners, the maskable ones
// painted to the edges with the glyph inside the circle a mask keeps.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { inflateSync } from 'node:zlib';
import { iconFiles, readShapes } from '../../page/app/draw_icons.mjs';

const SVG = readFileSync(new URL('../../page/app/icon.svg', import.meta.url), 'utf8');

// Width, height and RGBA rows of a PNG as encodePng writes it (filter 0).
function decode(png) {
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  let at = 8, width = 0, height = 0;
  const data = [];
  while (at < png.length) {
    const length = png.readUInt32BE(at), type = png.toString('latin1', at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      assert.deepEqual([...body.subarray(8)], [8, 6, 0, 0, 0], 'RGBA, 8 bits');
    }
    if (type === 'IDAT') data.push(body);
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  assert.equal(raw.length, height * (width * 4 + 1));
  const pixel = (x, y) => [...raw.subarray(y * (width * 4 + 1) + 1 + x * 4, y * (width * 4 + 1) + 5 + x * 4)];
  return { width, height, pixel };
}

test('every icon at its size, corners as its purpose wants', () => {
  const files = iconFiles(SVG);
  assert.deepEqual(Object.keys(files).sort(), ['icon-192.png', 'icon-512.png',
    'icon-maskable-192.png', 'icon-maskable-512.png']);
  for (const [name, png] of Object.entries(files)) {
    const size = Number(/(\d+)\.png$/.exec(name)[1]);
    const { width, height, pixel } = decode(png);
    assert.deepEqual([width, height], [size, size], name);
    const maskable = name.includes('maskable');
    for (const [x, y] of [[0, 0], [size - 1, 0], [0, size - 1], [size - 1, size - 1]]) {
      assert.equal(pixel(x, y)[3], maskable ? 255 : 0, `${name} corner ${x},${y}`);
    }
    assert.deepEqual(pixel(size >> 1, 2), [0x4f, 0x46, 0xe5, 255], `${name}: the background at the top edge`);
    // The book is white at the centre of each page.
    assert.deepEqual(pixel(Math.round(size * 0.36), Math.round(size * 0.6)), [255, 255, 255, 255], name);
  }
});

test('the glyph keeps inside the circle a maskable icon always shows', () => {
  const { size, shapes } = readShapes(SVG);
  const glyph = shapes.filter((s) => s.id !== 'background');
  const centre = size / 2, safe = size * 0.4;
  let outside = 0;
  for (let y = 0; y < size; y += 2) {
    for (let x = 0; x < size; x += 2) {
      if (Math.hypot(x - centre, y - centre) <= safe) continue;
      if (glyph.some((s) => (s.contains ? s.contains(x, y) : false))) outside += 1;
    }
  }
  assert.equal(outside, 0);
});

test('a shape the drawing does not know is refused, not left out', () => {
  assert.throws(() => readShapes('<svg viewBox="0 0 10 10"><path d="M0 0" fill="#000000"/></svg>'),
    /<path> is not drawn/);
  assert.throws(() => readShapes('<svg viewBox="0 0 10 10"><rect width="1" height="1" fill="red"/></svg>'),
    /not #rrggbb/);
});
