// Draws the app's PNG icons from icon.svg, with Node alone:
//
//   node page/app/draw_icons.mjs OUT_DIR
//
// writes icon-192.png, icon-512.png (the icon as drawn, its corners
// rounded) and icon-maskable-192.png, icon-maskable-512.png (the background
// to the edges, for a launcher that cuts its own shape). It reads the SVG
// subset the icon is drawn in: rect (x, y, width, height, rx), circle (cx,
// cy, r) and polygon (points), each with a solid #rrggbb fill, painted in
// order over a viewBox; anything else in the file stops it. Edges are
// smoothed by 16 samples a pixel. The same file always gives the same bytes.

import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';

export const SIZES = [192, 512];
const SAMPLES = 4;  // a side: 4 x 4 samples a pixel

function attributes(tag) {
  const found = {};
  for (const m of tag.matchAll(/([a-zA-Z-]+)="([^"]*)"/g)) found[m[1]] = m[2];
  return found;
}

function number(value, what) {
  const n = Number(value);
  if (value === undefined || !Number.isFinite(n)) throw new Error(`icon.svg: ${what} is not a number`);
  return n;
}

function colour(fill) {
  const m = /^#([0-9a-f]{6})$/i.exec(fill || '');
  if (!m) throw new Error(`icon.svg: fill ${fill} is not #rrggbb`);
  const v = parseInt(m[1], 16);
  return [v >> 16, (v >> 8) & 255, v & 255];
}

// The shapes of the SVG text, each with `contains(x, y)` in viewBox units
// and its fill; and the viewBox's size.
export function readShapes(svg) {
  const text = svg.replace(/<!--[\s\S]*?-->/g, '');
  const root = /<svg\b[^>]*>/.exec(text);
  if (!root) throw new Error('icon.svg: no <svg> element');
  const box = (attributes(root[0]).viewBox || '').trim().split(/[\s,]+/).map(Number);
  if (box.length !== 4 || box[0] !== 0 || box[1] !== 0 || !(box[2] > 0) || box[2] !== box[3]) {
    throw new Error('icon.svg: the viewBox must be a square from 0 0');
  }
  const shapes = [];
  const body = text.slice(root.index + root[0].length).replace(/<\/svg>\s*$/, '');
  for (const m of body.matchAll(/<[^>]*>/g)) {
    const tag = m[0];
    const name = /^<([a-z]+)/.exec(tag)?.[1];
    const a = attributes(tag);
    const fill = colour(a.fill);
    if (name === 'rect') {
      const x = number(a.x ?? '0', 'x'), y = number(a.y ?? '0', 'y');
      const w = number(a.width, 'width'), h = number(a.height, 'height');
      const rx = number(a.rx ?? '0', 'rx');
      shapes.push({ id: a.id, fill, rect: { x, y, w, h, rx } });
    } else if (name === 'circle') {
      const cx = number(a.cx, 'cx'), cy = number(a.cy, 'cy'), r = number(a.r, 'r');
      shapes.push({ id: a.id, fill, contains: (px, py) => (px - cx) ** 2 + (py - cy) ** 2 <= r * r });
    } else if (name === 'polygon') {
      const values = (a.points || '').trim().split(/[\s,]+/).map((v) => number(v, 'points'));
      if (values.length < 6 || values.length % 2) throw new Error('icon.svg: a polygon needs 3 points or more');
      shapes.push({ id: a.id, fill, contains: (px, py) => insidePolygon(values, px, py) });
    } else {
      throw new Error(`icon.svg: <${name}> is not drawn; use rect, circle or polygon`);
    }
  }
  return { size: box[2], shapes };
}

function insidePolygon(v, px, py) {
  let inside = false;
  for (let i = 0, j = v.length - 2; i < v.length; j = i, i += 2) {
    const [xi, yi, xj, yj] = [v[i], v[i + 1], v[j], v[j + 1]];
    if ((yi > py) !== (yj > py) && px < ((xj - xi) * (py - yi)) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
}

function insideRect({ x, y, w, h, rx }, px, py) {
  if (px < x || px > x + w || py < y || py > y + h) return false;
  const r = Math.min(rx, w / 2, h / 2);
  const cx = Math.min(Math.max(px, x + r), x + w - r);
  const cy = Math.min(Math.max(py, y + r), y + h - r);
  return (px - cx) ** 2 + (py - cy) ** 2 <= r * r;
}

// The RGBA pixels of the icon at `pixels` a side. Maskable: the shape with
// the id "background" fills the whole square, its corners unrounded.
export function drawIcon({ size, shapes }, pixels, maskable) {
  const tests = shapes.map((s) => {
    if (!s.rect) return s.contains;
    const r = maskable && s.id === 'background' ? { x: 0, y: 0, w: size, h: size, rx: 0 } : s.rect;
    return (px, py) => insideRect(r, px, py);
  });
  const out = new Uint8Array(pixels * pixels * 4);
  const scale = size / pixels;
  for (let y = 0; y < pixels; y += 1) {
    for (let x = 0; x < pixels; x += 1) {
      let r = 0, g = 0, b = 0, covered = 0;
      for (let sy = 0; sy < SAMPLES; sy += 1) {
        for (let sx = 0; sx < SAMPLES; sx += 1) {
          const px = (x + (sx + 0.5) / SAMPLES) * scale, py = (y + (sy + 0.5) / SAMPLES) * scale;
          for (let i = shapes.length - 1; i >= 0; i -= 1) {  // the topmost shape that covers it
            if (tests[i](px, py)) {
              const [cr, cg, cb] = shapes[i].fill;
              r += cr; g += cg; b += cb; covered += 1;
              break;
            }
          }
        }
      }
      const at = (y * pixels + x) * 4;
      if (covered) {
        out[at] = Math.round(r / covered);
        out[at + 1] = Math.round(g / covered);
        out[at + 2] = Math.round(b / covered);
      }
      out[at + 3] = Math.round((covered * 255) / (SAMPLES * SAMPLES));
    }
  }
  return out;
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = CRC_TABLE[(c ^ byte) & 255] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const tail = Buffer.alloc(4);
  tail.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, tail]);
}

// An RGBA PNG of `pixels` a side.
export function encodePng(rgba, pixels) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(pixels, 0);
  header.writeUInt32BE(pixels, 4);
  header.set([8, 6, 0, 0, 0], 8);  // 8 bits, RGBA, deflate, no filter choice, no interlace
  const rows = Buffer.alloc(pixels * (pixels * 4 + 1));
  for (let y = 0; y < pixels; y += 1) {
    rows.set(rgba.subarray(y * pixels * 4, (y + 1) * pixels * 4), y * (pixels * 4 + 1) + 1);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(rows, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

export function iconFiles(svg) {
  const icon = readShapes(svg);
  const files = {};
  for (const pixels of SIZES) {
    files[`icon-${pixels}.png`] = encodePng(drawIcon(icon, pixels, false), pixels);
    files[`icon-maskable-${pixels}.png`] = encodePng(drawIcon(icon, pixels, true), pixels);
  }
  return files;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const outDir = process.argv[2];
  if (!outDir) {
    console.error('usage: node draw_icons.mjs OUT_DIR');
    process.exit(2);
  }
  const svg = readFileSync(join(dirname(fileURLToPath(import.meta.url)), 'icon.svg'), 'utf8');
  mkdirSync(outDir, { recursive: true });
  for (const [name, bytes] of Object.entries(iconFiles(svg))) writeFileSync(join(outDir, name), bytes);
}
