// Reading the service's replies: the logic of page/js/form.js, run with `node --test`.

'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./load_page');

const L = loadPage(['form']);

test('a reply body gives its error message, or its text', () => {
  const cases = [
    ['{"error":"The Date is nil"}', 'The Date is nil'],
    ['{"error":42}', '{"error":42}'],
    ['The method error', 'The method error'],
    ['  spaced \n', 'spaced'],
    ['null', 'null'],
  ];
  for (const [body, expected] of cases) assert.equal(L.replyMessage(body), expected, body);
});
