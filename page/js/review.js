// What to review and when, then the list on the page.

// ---- what to review ----
// A session at or above the threshold makes its subject and theme an item
// to review 1, 3, 7, 14 and then every 30 days after it; each later session
// of the same subject and theme is a review of it.

var REVIEW_DAYS = [1, 3, 7, 14, 30];
var REVIEW_THRESHOLDS = [3, 4, 5];  // 2 or less clears an item, so 3 is the lowest
var DEFAULT_REVIEW_THRESHOLD = 4;

function reviewKey(subject, theme) {
  return subject.trim().toLowerCase() + '\n' + theme.trim().toLowerCase();
}

// The items still to review, the earliest due first, and how many entries
// took no part for want of a YYYY-MM-DD date. Sessions count in the order
// of their days, those of one day in file order.
function reviewList(entries, threshold, today) {
  var dated = [];
  var undated = 0;
  entries.forEach(function (e) {
    if (e.day === null) undated += 1;
    else dated.push(e);
  });
  dated.sort(function (a, b) { return a.day - b.day || a.index - b.index; });
  var items = new Map();
  dated.forEach(function (e) {
    var key = reviewKey(e.subject, e.theme);
    var item = items.get(key);
    if (e.level >= threshold) {
      items.set(key, {
        key: key, subject: e.subject, theme: e.theme, note: e.challenge, level: e.level,
        hardDate: e.date, index: e.index, step: 0, since: e.day
      });
    } else if (item && e.level <= 2) {
      items.delete(key);
    } else if (item) {
      item.step = Math.min(item.step + 1, REVIEW_DAYS.length - 1);
      item.since = e.day;
    }
  });
  var list = Array.from(items.values(), function (item) {
    var due = item.since + REVIEW_DAYS[item.step] * DAY_MS;
    return Object.assign(item, {
      interval: REVIEW_DAYS[item.step], due: dayKey(due), overdue: Math.round((today - due) / DAY_MS)
    });
  }).sort(function (a, b) { return b.overdue - a.overdue || a.index - b.index; });
  return { items: list, undated: undated };
}

// ---- on the page ----

var REVIEW_KEY = 'studylog.review-threshold';

function reviewThreshold() {
  var stored;
  try { stored = Number(localStorage.getItem(REVIEW_KEY)); } catch (e) { stored = 0; }
  return REVIEW_THRESHOLDS.indexOf(stored) >= 0 ? stored : DEFAULT_REVIEW_THRESHOLD;
}

// The items of the diary, those of the filter's subject when it has one
// (its sessions in every spelling that counts as the same subject).
function currentReview() {
  var result = reviewList(state.entries, reviewThreshold(), parseDay(today()));
  var subject = state.filter.subject.trim().toLowerCase();
  if (state.filter.subject) {
    result.items = result.items.filter(function (item) { return item.key.split('\n')[0] === subject; });
  }
  return result;
}

function dueText(item) {
  if (item.overdue > 0) return plural(item.overdue, 'day', 'days') + ' overdue';
  if (item.overdue === 0) return 'due today';
  return 'due in ' + plural(-item.overdue, 'day', 'days');
}

// Puts a subject and theme, with today's date, into the add form and the
// timer, and takes the reader to the timer (or the form when the page has
// none). A running timer is another session: it is only stopped (into the
// form, to be added) when the reader says so, and the timer is then ready
// for the review.
function studyNow(subject, theme) {
  var what = subject + (theme ? ' \u2014 ' + theme : '');
  var add = byId('add');
  if (clock.timer) {
    var running = [clock.timer.subject, clock.timer.theme].filter(Boolean).join(' \u2014 ') || 'a session';
    var minutes = Math.floor(timerFigures(clock.timer, Date.now()).ran / MINUTE_MS);
    if (!window.confirm('The timer is running: ' + running + ', ' + plural(minutes, 'minute', 'minutes') +
        ' so far.\n\nOK stops it and puts that session into the add form, to be added, and gets the timer ' +
        'ready for ' + what + '. Cancel leaves the timer as it is.')) {
      return;
    }
    stopTimer();
    if (clock.timer) return;  // a forgotten-timer question answered Cancel
    prefillTimer(subject, theme);
    say('The stopped session is in the form: check it, then add it. The timer is ready for ' + what +
      ': press Start when you begin.', 'ok');
    if (add) add.scrollIntoView({ block: 'start' });
    return;
  }
  if (add) add.open = true;
  var fields = { 'f-subject': subject, 'f-theme': theme, 'f-date': today() };
  Object.keys(fields).forEach(function (id) { if (byId(id)) byId(id).value = fields[id]; });
  prefillTimer(subject, theme);
  var timer = byId('timer');
  var startButton = byId('timer-start');
  if (timer && startButton && !startButton.hidden) {
    timer.scrollIntoView({ block: 'start' });
    startButton.focus({ preventScroll: true });
  } else if (add) {
    add.scrollIntoView({ block: 'start' });
    var minutesField = byId('f-duration');
    if (minutesField) minutesField.focus({ preventScroll: true });
  }
}

// Texts and dates in turn, the dates kept whole on one line: a phone would
// break them at their hyphens.
function withDates(node, parts) {
  parts.forEach(function (part, i) {
    node.appendChild(i % 2 ? el('span', 'nowrap', part) : document.createTextNode(part));
  });
  return node;
}

function reviewItem(item) {
  var li = el('li', 'review-item');
  li.setAttribute('data-subject', item.subject);
  li.setAttribute('data-theme', item.theme);
  li.setAttribute('data-due', item.due);
  li.setAttribute('data-overdue', item.overdue);
  var text = el('div', 'review-text');
  var title = el('p', 'review-title');
  title.appendChild(el('strong', '', item.subject));
  if (item.theme) title.appendChild(document.createTextNode(' \u2014 ' + item.theme));
  text.appendChild(title);
  if (item.note) text.appendChild(el('p', 'review-note', item.note));
  text.appendChild(withDates(el('p', 'note'), ['Level ' + item.level + ' on ', item.hardDate,
    '; review after ' + plural(item.interval, 'day', 'days') + ', ', item.due, ': ' + dueText(item) + '.']));
  li.appendChild(text);
  var button = el('button', 'study-now', 'Study now');
  button.type = 'button';
  button.setAttribute('aria-label', 'Study now: ' + item.subject + (item.theme ? ', ' + item.theme : ''));
  button.addEventListener('click', function () { studyNow(item.subject, item.theme); });
  li.appendChild(button);
  return li;
}

// The most overdue items, or all of them when asked: a diary of years can
// hold thousands, and the page lays out only what is read.
var REVIEW_SHOWN = 10;
var reviewShowAll = false;

function renderReview() {
  var box = byId('review-list');
  if (!box) return;
  var review = currentReview();
  var items = review.items;
  if (!items.length) {
    box.replaceChildren(el('p', 'note', 'Nothing to review.'));
  } else {
    var list = el('ol', 'review-items');
    items.slice(0, reviewShowAll ? items.length : REVIEW_SHOWN).forEach(function (item) {
      list.appendChild(reviewItem(item));
    });
    box.replaceChildren(list);
    if (items.length > REVIEW_SHOWN) {
      var more = el('button', 'review-more', reviewShowAll ? 'Show the ' + REVIEW_SHOWN + ' most overdue' :
        'Show all ' + formatCount(items.length));
      more.type = 'button';
      more.setAttribute('aria-expanded', String(reviewShowAll));
      more.addEventListener('click', function () {
        reviewShowAll = !reviewShowAll;
        renderReview();
        var again = box.querySelector('.review-more');
        if (again) again.focus();
      });
      box.appendChild(more);
    }
  }
  var note = byId('review-undated');
  if (note) {
    note.textContent = review.undated ? (review.undated === 1 ? '1 entry is' :
      formatCount(review.undated) + ' entries are') +
      ' left out: only dates in the form YYYY-MM-DD can be scheduled.' : '';
    note.hidden = !review.undated;
  }
}

function setupReview() {
  var select = byId('review-threshold');
  if (!select) return;
  select.value = String(reviewThreshold());
  select.addEventListener('change', function () {
    try { localStorage.setItem(REVIEW_KEY, select.value); } catch (e) { /* this page only */ }
    redrawBoxes(['review-list']);
  });
}
