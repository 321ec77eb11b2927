// Small helpers for making and finding the page's elements, and for what
// the page keeps in this browser.

var SVG_NS = 'http://www.w3.org/2000/svg';

// ---- on the page ----

export function byId(id) { return document.getElementById(id); }

export function el(name, className, text) {
  var node = document.createElement(name);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// An element holding a person's own text (a subject, a theme, a note),
// which runs right to left or left to right as its own letters do.
export function ownText(name, className, text) {
  var node = el(name, className, text);
  node.dir = 'auto';
  return node;
}

export function svg(name, attrs) {
  var node = document.createElementNS(SVG_NS, name);
  Object.keys(attrs || {}).forEach(function (key) { node.setAttribute(key, String(attrs[key])); });
  return node;
}

export function svgText(x, y, text, attrs) {
  var node = svg('text', attrs);
  node.setAttribute('x', x);
  node.setAttribute('y', y);
  node.textContent = text;
  return node;
}

export function withTitle(node, text) {
  var title = svg('title');
  title.textContent = text;
  node.appendChild(title);
  return node;
}

export function setText(id, text) {
  var node = byId(id);
  if (node) node.textContent = text;
}

export function option(value, label) {
  var o = el('option', '', label === undefined ? value : label);
  o.value = value;
  return o;
}

export function on(id, event, handler) {
  var node = byId(id);
  if (node) node.addEventListener(event, handler);
}

// ---- kept in this browser ----

// What local storage refused (a private window, a full quota), kept for as
// long as the page lives instead; by key.
var keptForThisPage = {};

// The text kept under `key`, or null when there is none.
export function readLocal(key) {
  if (Object.prototype.hasOwnProperty.call(keptForThisPage, key)) return keptForThisPage[key];
  try { return localStorage.getItem(key); } catch (e) { return null; }
}

// The keys among `keys` that begin with `prefix`.
export function keysUnder(keys, prefix) {
  return keys.filter(function (key) { return key.indexOf(prefix) === 0; });
}

// Forgets every text kept under a key that begins with `prefix`: in local
// and session storage, and what was kept for this page instead.
export function forgetLocalUnder(prefix) {
  keysUnder(Object.keys(keptForThisPage), prefix).forEach(function (key) { delete keptForThisPage[key]; });
  ['localStorage', 'sessionStorage'].forEach(function (name) {
    try {
      var area = window[name], keys = [];
      for (var i = 0; i < area.length; i += 1) keys.push(area.key(i));
      keysUnder(keys, prefix).forEach(function (key) { area.removeItem(key); });
    } catch (e) { /* storage the browser refuses holds nothing */ }
  });
}

// Keeps `text` under `key` (null forgets it): in local storage, or for this
// page only where storage refuses it.
export function writeLocal(key, text) {
  try {
    if (text === null) localStorage.removeItem(key);
    else localStorage.setItem(key, text);
    delete keptForThisPage[key];
  } catch (e) {
    keptForThisPage[key] = text;
  }
}
