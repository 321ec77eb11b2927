// What the page keeps in this browser: local storage where it is allowed,
// the page's own memory where it is refused.

import test from 'node:test';
import assert from 'node:assert/strict';
import { freshModule } from './page_values.js';

// A new page, in a browser whose local storage is `localStorage`.
function openPage(localStorage) {
  globalThis.localStorage = localStorage;
  return freshModule('dom');
}

function storage({ refuseReads = false, refuseWrites = false } = {}) {
  const items = new Map();
  return {
    items,
    getItem(key) {
      if (refuseReads) throw new Error('SecurityError');
      return items.has(key) ? items.get(key) : null;
    },
    setItem(key, value) {
      if (refuseWrites) throw new Error('QuotaExceededError');
      items.set(key, String(value));
    },
    removeItem(key) {
      if (refuseWrites) throw new Error('QuotaExceededError');
      items.delete(key);
    },
  };
}

test('a text is kept in local storage, and null forgets it', async () => {
  const localStorage = storage();
  const page = await openPage(localStorage);
  assert.equal(page.readLocal('k'), null);
  page.writeLocal('k', 'one');
  assert.equal(localStorage.items.get('k'), 'one');
  assert.equal(page.readLocal('k'), 'one');
  page.writeLocal('k', null);
  assert.equal(localStorage.items.has('k'), false);
  assert.equal(page.readLocal('k'), null);
});

test('what storage refuses lives as long as the page, and the stored text does not shadow it', async () => {
  const cases = [
    { name: 'storage refused altogether', options: { refuseReads: true, refuseWrites: true } },
    // A full quota still reads the older text, which must not come back.
    { name: 'a full quota', options: { refuseWrites: true } },
  ];
  for (const { name, options } of cases) {
    const localStorage = storage(options);
    localStorage.items.set('k', 'older');
    const page = await openPage(localStorage);
    page.writeLocal('k', 'newer');
    assert.equal(page.readLocal('k'), 'newer', name);
    page.writeLocal('k', null);
    assert.equal(page.readLocal('k'), null, name);
  }
});

test('once storage takes a text again, it is read from storage', async () => {
  const localStorage = storage({ refuseWrites: true });
  const page = await openPage(localStorage);
  page.writeLocal('k', 'in memory');
  localStorage.setItem = (key, value) => localStorage.items.set(key, String(value));
  page.writeLocal('k', 'stored');
  localStorage.items.set('k', 'changed by another tab');
  assert.equal(page.readLocal('k'), 'changed by another tab');
});
