// The elements the page's modules work on: each module names the ids it
// needs in its IDS, and the markup must hold every one of them, so that an
// id renamed in page/dashboard.html fails here instead of leaving a feature
// that silently does nothing.

import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

const PAGE = new URL('../../page/', import.meta.url);
const MODULES = fs.readdirSync(new URL('js/', PAGE)).filter((name) => name.endsWith('.js'));
const source = (name) => fs.readFileSync(new URL('js/' + name, PAGE), 'utf8');

const markupIds = new Set(Array.from(fs.readFileSync(new URL('dashboard.html', PAGE), 'utf8')
  .matchAll(/\bid="([^"{]+)"/g), (m) => m[1]));

// A module's IDS as written: its names and ids.
function declaredIds(text) {
  const block = /^export const IDS = \{\n([^}]*)\n\};$/m.exec(text);
  return block ? Array.from(block[1].matchAll(/(\w+): '([^']*)'/g), (m) => [m[1], m[2]]) : [];
}

// The calls that find an element by id, given a written id instead of one
// of IDS.
const LOOKUP_BY_TEXT = /\b(?:byId|on|setText|showFigure|addLazyBox|cloneOf)\('([^']*)'/g;

test('every id a module declares is in the markup', () => {
  const missing = [];
  for (const name of MODULES) {
    for (const [key, id] of declaredIds(source(name))) {
      if (!markupIds.has(id)) missing.push(`${name}: IDS.${key} = '${id}'`);
    }
  }
  assert.deepEqual(missing, []);
});

test('modules find elements through their IDS, not by ids written at each use', () => {
  const written = [];
  for (const name of MODULES) {
    for (const m of source(name).matchAll(LOOKUP_BY_TEXT)) written.push(`${name}: ${m[0]}`);
  }
  assert.deepEqual(written, []);
});

test('the check sees a renamed id', () => {
  const ids = declaredIds("export const IDS = {\n  timer: 'timer', gone: 'no-such-element'\n};\n");
  assert.deepEqual(ids, [['timer', 'timer'], ['gone', 'no-such-element']]);
  assert.deepEqual(ids.filter(([, id]) => !markupIds.has(id)).map(([key]) => key), ['gone']);
});
