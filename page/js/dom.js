// Small helpers for making and finding the page's elements.

var SVG_NS = 'http://www.w3.org/2000/svg';

// ---- on the page ----

function byId(id) { return document.getElementById(id); }

function el(name, className, text) {
  var node = document.createElement(name);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function svg(name, attrs) {
  var node = document.createElementNS(SVG_NS, name);
  Object.keys(attrs || {}).forEach(function (key) { node.setAttribute(key, String(attrs[key])); });
  return node;
}

function svgText(x, y, text, attrs) {
  var node = svg('text', attrs);
  node.setAttribute('x', x);
  node.setAttribute('y', y);
  node.textContent = text;
  return node;
}

function withTitle(node, text) {
  var title = svg('title');
  title.textContent = text;
  node.appendChild(title);
  return node;
}

function setText(id, text) {
  var node = byId(id);
  if (node) node.textContent = text;
}

function option(value, label) {
  var o = el('option', '', label === undefined ? value : label);
  o.value = value;
  return o;
}

function on(id, event, handler) {
  var node = byId(id);
  if (node) node.addEventListener(event, handler);
}
