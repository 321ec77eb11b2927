// The API token and the form that adds an entry.

var TOKEN_KEY = 'studylog.token';

// The message of a reply body: {"error": "..."} or plain text.
function replyMessage(body) {
  try {
    var parsed = JSON.parse(body);
    if (parsed && typeof parsed.error === 'string') return parsed.error;
  } catch (e) { /* plain text */ }
  return body.trim();
}

// ---- on the page ----

// The token lives in this tab's session storage, or, when the person
// chose to remember it on this device, in local storage; never in both.
// When the browser refuses storage it is kept in memory for the life of
// the page.
var memoryToken = '';
function storages() {
  var found = [];
  try { found.push(sessionStorage, localStorage); } catch (e) { /* storage refused */ }
  return found;
}
function loadToken() {
  var stored = storages().map(function (s) { return s.getItem(TOKEN_KEY) || ''; }).filter(Boolean);
  return stored.length ? stored[0] : memoryToken;
}
function tokenRemembered() {
  try { return Boolean(localStorage.getItem(TOKEN_KEY)); } catch (e) { return false; }
}
function saveToken(token, remember) {
  forgetToken();
  memoryToken = token;
  try { (remember ? localStorage : sessionStorage).setItem(TOKEN_KEY, token); } catch (e) { /* memory only */ }
}
function forgetToken() {
  memoryToken = '';
  storages().forEach(function (s) { s.removeItem(TOKEN_KEY); });
}

// Shows a saved entry: it joins the list, the figures and charts follow,
// and the table turns to the page that holds it (when the filter keeps it).
function showAdded(entry) {
  var e = makeEntry(state.entries.length, entry.date, entry.subject, entry.theme,
    entry.duration, entry.challenge, entry.challenge_level);
  state.entries.push(e);
  state.added = e.index;
  fillSubjectLists();
  showFilterControls();
  state.view = applyFilter(state.entries, state.filter);
  state.sorted = null;
  var at = sortedView().indexOf(e);
  if (at >= 0) state.filter.page = Math.floor(at / state.pageSize) + 1;
  writeFragment();
  renderAll();
  return at >= 0;
}

// Today's date goes in when the form is opened: a date field that is
// given a value formats it for the browser's language, which costs a
// phone more than anything else the form needs while the page opens.
function fillToday() {
  var form = byId('add-form');
  if (form && form.elements.date && !form.elements.date.value) form.elements.date.value = today();
}

function setupForm() {
  var form = byId('add-form');
  if (!form) return false;
  var message = byId('form-message');
  var tokenField = byId('token-field');
  var tokenInput = byId('f-token');
  var tokenState = byId('token-state');
  var submit = byId('f-submit');
  on('add-title', 'click', fillToday);
  var add = byId('add');
  if (add && add.open) fillToday();

  function showTokenState() {
    var stored = loadToken() !== '';
    if (tokenField) tokenField.hidden = stored;
    if (tokenState) tokenState.hidden = !stored;
    setText('token-where', tokenRemembered() ? 'Using the token remembered on this device.' :
      'Using the token saved in this tab.');
  }
  function say(text, kind) {
    if (!message) return;
    message.textContent = text;
    message.className = 'message' + (kind ? ' ' + kind : '');
  }
  function value(name) {
    var field = form.elements[name];
    return field && 'value' in field ? field.value : '';
  }

  on('forget-token', 'click', function () {
    forgetToken();
    showTokenState();
    if (tokenInput) tokenInput.focus();
  });

  form.addEventListener('submit', function (event) {
    event.preventDefault();
    var token = loadToken();
    if (!token) {
      token = tokenInput ? tokenInput.value.trim() : '';
      if (!token) {
        say('Enter the API token to add entries.', 'error');
        if (tokenInput) tokenInput.focus();
        return;
      }
      var remember = byId('f-remember');
      saveToken(token, Boolean(remember && remember.checked));
      tokenInput.value = '';
      showTokenState();
    }
    var level = form.querySelector('input[name="challenge_level"]:checked');
    var entry = {
      date: value('date'),
      subject: value('subject'),
      theme: value('theme'),
      duration: Number(value('duration')),
      challenge: value('challenge'),
      challenge_level: Number(level ? level.value : 0)
    };
    if (submit) submit.disabled = true;
    say('Saving\u2026');
    fetch('/api/logs', {
      method: 'POST',
      headers: { 'Authorization': 'Bearer ' + token, 'Content-Type': 'application/json' },
      body: JSON.stringify(entry)
    }).then(function (response) {
      return response.text().then(function (body) {
        if (submit) submit.disabled = false;
        if (response.status === 201) {
          if (!state.table) {  // the page has no table yet: fetch it again
            say('Saved.', 'ok');
            location.reload();
            return;
          }
          var shown = showAdded(entry);
          ['theme', 'duration', 'challenge'].forEach(function (name) {
            if (form.elements[name]) form.elements[name].value = '';
          });
          if (level) level.checked = false;
          say(shown ? 'Saved. It is marked in the table below.' :
            'Saved. The current filter does not show it.', 'ok');
          return;
        }
        if (response.status === 401) {
          forgetToken();
          showTokenState();
          say('The server refused the API token. Enter the right token and try again.', 'error');
          if (tokenInput) tokenInput.focus();
        } else if (response.status === 400) {
          say(replyMessage(body), 'error');
        } else {
          say('The entry was not saved: the server answered ' + response.status +
            (body ? ' (' + replyMessage(body) + ')' : '') + '.', 'error');
        }
      });
    }).catch(function () {
      if (submit) submit.disabled = false;
      say('The server could not be reached; the entry was not saved.', 'error');
    });
  });
  showTokenState();
  return true;
}
