// Loads the page's script files into one fresh context, the way the page
// runs them: in the page's order, each under its own file name so that stack
// traces point at the source file and line. The files' top-level functions
// and variables are then properties of the returned context.
//
//   const page = loadPage(['dates', 'filters']);  page.parseFilter('#q=x')
//
// start.js starts the page and needs a document, so it is not loaded here.

'use strict';

const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const PAGE_JS = path.join(__dirname, '..', '..', 'page', 'js');

// The order of page/assemble.cmake.
const ORDER = ['dom', 'dates', 'filters', 'table', 'charts', 'timer', 'goals', 'review', 'today',
  'import', 'print', 'form', 'start'];

function loadPage(names, globals) {
  for (const name of names) {
    if (!ORDER.includes(name)) throw new Error('no page file ' + name + '.js');
  }
  const context = vm.createContext({ URLSearchParams, ...globals });
  for (const name of ORDER.filter((n) => names.includes(n))) {
    const filename = path.join(PAGE_JS, name + '.js');
    // Strict as in the page, on the first line so that line numbers hold.
    vm.runInContext("'use strict'; " + fs.readFileSync(filename, 'utf8'), context, { filename });
  }
  return context;
}

// Entries made the way the page makes them from its data: each row gives
// what it needs and takes the rest from a plain Math session.
function entriesOf(page, rows) {
  return rows.map((r, i) => page.makeEntry(i, r.date ?? '2025-03-03', r.subject ?? 'Math', r.theme ?? '',
    String(r.duration ?? 30), r.challenge ?? '', String(r.level ?? 3)));
}

// A value of the page's own context as a plain value of this one, for
// deepEqual, which tells the two contexts' arrays and objects apart.
const plain = (value) => (value === undefined ? value : JSON.parse(JSON.stringify(value)));

module.exports = { loadPage, entriesOf, plain, ORDER, PAGE_JS };
