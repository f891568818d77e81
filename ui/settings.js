// Settings tab: the home relays (one to three, the first is where paired devices deliver), each
// with Test, Move up and Remove and since when it has not answered; adding one by connection
// line or its fields, "Test connection" of what is on screen (nothing saved), and "Use no
// relay"; and, while no relay is configured, a plain notice in the Pair and Chat tabs in place
// of network errors. Every change saves the whole list; a refused list leaves the one on
// screen. Loads after the other panels.
(function () {
  'use strict';

  var shared = window.YolPage;
  if (!shared || !shared.inHost) return;
  var section = shared.byId('settings-relay-section');
  if (!section) return;
  var invoke = shared.invoke;
  var errText = shared.errText;

  var NO_RELAY_TEXT = shared.NO_RELAY_WORDS;
  // The same fact inside Settings, where "set one in Settings" would point at itself.
  var NO_RELAY_HERE = 'No relay is set up: vaults and messages reach paired devices only on the same network. ' +
    'To use one, fill in its connection line below and add it.';
  var ZERO_KEY = new Array(65).join('0');
  var LINE_RE = /^yol-relay:\/\/(\[[0-9A-Fa-f:.]+\]|[^\s:\/\[\]]+):(\d{1,5})\/([0-9A-Fa-f]{64})\/?$/;

  var $ = shared.byId;

  function setStatus(text, kind) {
    shared.setStatus($('settings-relay-status'), text, kind);
  }

  var lineEl = $('settings-relay-line');
  var hostEl = $('settings-relay-host');
  var portEl = $('settings-relay-port');
  var keyEl = $('settings-relay-key');
  var keyCheckEl = $('settings-relay-key-check');
  var sourceEl = $('settings-relay-source');
  var testBtn = $('settings-relay-test-btn');
  var saveBtn = $('settings-relay-save-btn');
  var noneBtn = $('settings-relay-none-btn');

  var listEl = $('settings-relay-list');
  var firstEl = $('settings-relay-first');
  var fullEl = $('settings-relay-full');
  var addTitleEl = $('settings-relay-add-title');

  var listStatusEl = $('settings-relay-list-status');
  var formStatusEl = $('settings-relay-status');

  var MAX_RELAYS = 3;
  var inForce = null; // the last answer of relay_get_settings
  var shown = []; // the home relays on screen, first first
  var noRelay = false;

  // ---------- checks as typed ----------

  // null when the key is fine, else what is wrong with it.
  function keyProblem(key) {
    var bad = key.search(/[^0-9A-Fa-f]/);
    if (bad >= 0) return 'Not hexadecimal at character ' + (bad + 1) + '.';
    if (key.length !== 64) return key.length + ' of 64 hexadecimal characters.';
    if (key === ZERO_KEY) return 'All zeros means no relay.';
    return null;
  }

  function hostProblem(host) {
    if (!host) return 'Enter the relay host.';
    if (/[\x00-\x20\x7f]/.test(host)) return 'The host must not contain spaces or control characters.';
    return null;
  }

  function portValue() {
    var text = String(portEl.value).trim();
    if (!/^\d{1,5}$/.test(text)) return null;
    var n = Number(text);
    return n >= 1 && n <= 65535 ? n : null;
  }

  function checkKey() {
    var key = keyEl.value.trim();
    var problem = key ? keyProblem(key) : '64 hexadecimal characters.';
    // Only the format can be checked here; whether the relay holds this key only a test shows.
    keyCheckEl.textContent = problem || 'Key format OK.';
    keyEl.setAttribute('aria-invalid', key && problem ? 'true' : 'false');
    return !problem;
  }

  function formProblem() {
    var host = hostEl.value.trim();
    return hostProblem(host) ||
      (portValue() === null ? 'The port must be a number from 1 to 65535.' : null) ||
      keyProblem(keyEl.value.trim());
  }

  // The relay on screen is in the list already (the host refuses a relay twice).
  function listed(args) {
    return shown.some(function (r) { return r.host === args.host && r.port === args.port; });
  }

  function refreshButtons() {
    testBtn.disabled = !!formProblem();
    saveBtn.disabled = testBtn.disabled || shown.length >= MAX_RELAYS;
  }

  function asArgs(r) {
    return { host: r.host, port: r.port, publicKeyHex: String(r.public_key_hex || r.publicKeyHex).toLowerCase() };
  }

  function onScreen() {
    return { host: hostEl.value.trim(), port: portValue(), publicKeyHex: keyEl.value.trim().toLowerCase() };
  }

  // One paste of "yol-relay://HOST:PORT/KEYHEX" fills the three fields.
  function takeLine() {
    var text = lineEl.value.trim();
    if (!text) return;
    var m = LINE_RE.exec(text);
    if (!m || Number(m[2]) < 1 || Number(m[2]) > 65535) {
      setStatus('That is not a relay connection line (yol-relay://host:port/public-key).', 'err');
      return;
    }
    hostEl.value = m[1].charAt(0) === '[' ? m[1].slice(1, -1) : m[1];
    portEl.value = String(Number(m[2]));
    keyEl.value = m[3].toLowerCase();
    checkKey();
    refreshButtons();
    setStatus('Filled in from the connection line. Add it to use it.', 'info');
  }

  // ---------- the home relays in force ----------

  function describeSource(s) {
    if (s.source === 'environment') return 'In use: the first relay is set by environment variables when YOL was started; they take precedence over what is saved here.';
    if (s.source === 'setting') return 'In use: the relays saved here.';
    return 'In use: the relay built into this copy of YOL.';
  }

  function whereOf(r) { return r.host + ':' + r.port; }

  // The home relays of an answer, first first; an all-zero key stands for "no relay".
  function relaysOf(s) {
    if (!s) return [];
    var list = Array.isArray(s.relays) ? s.relays
      : [{ host: s.host, port: s.port, public_key_hex: s.public_key_hex, unreachable_since: null }];
    return list.filter(function (r) { return r && r.public_key_hex && r.public_key_hex !== ZERO_KEY; });
  }

  // "14:02" today, else with the date before it (local time).
  function sinceText(ms) {
    var when = new Date(Number(ms));
    if (!ms || isNaN(when.getTime())) return '';
    var time = when.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
    return when.toDateString() === new Date().toDateString() ? time
      : when.toLocaleDateString([], { month: 'short', day: 'numeric' }) + ' ' + time;
  }

  function firstLine(n) {
    if (!n) return '';
    return n === 1 ? 'Paired devices deliver to this relay.'
      : 'Paired devices deliver to the first relay; when it does not answer, to the next one.';
  }

  function relayRow(r, index, all) {
    var el = shared.el;
    var row = el('li', 'settings-relay-row');
    row.setAttribute('data-relay', whereOf(r));
    var head = el('div', 'settings-relay-head');
    head.appendChild(el('strong', 'settings-relay-where', whereOf(r)));
    head.appendChild(el('span', 'settings-relay-key', 'key ' + r.public_key_hex.slice(0, 16) + '\u2026'));
    row.appendChild(head);
    var since = sinceText(r.unreachable_since);
    if (since) row.appendChild(el('p', 'settings-relay-down', 'Unreachable since ' + since + '; the next relay is used meanwhile.'));
    var actions = el('div', 'settings-relay-actions');
    var test = shared.button('Test', 'app-btn app-btn-small settings-relay-row-test');
    actions.appendChild(test);
    if (index > 0) {
      var up = shared.button('Move up', 'app-btn app-btn-small settings-relay-up');
      up.addEventListener('click', function () {
        var moved = all.slice();
        moved.splice(index - 1, 0, moved.splice(index, 1)[0]);
        saveList(moved, 'Saved. ' + whereOf(r) + (index === 1 ? ' is first now: paired devices deliver there.' : ' moved up.'));
      });
      actions.appendChild(up);
    }
    // The last one goes with "Use no relay", which asks first.
    if (all.length > 1) {
      var remove = shared.button('Remove', 'app-btn app-btn-small settings-relay-remove');
      remove.addEventListener('click', function () {
        saveList(all.filter(function (_, i) { return i !== index; }), 'Saved. ' + whereOf(r) + ' is no longer used.');
      });
      actions.appendChild(remove);
    }
    row.appendChild(actions);
    var status = el('div', 'app-status');
    status.setAttribute('role', 'status');
    row.appendChild(status);
    test.addEventListener('click', function () {
      runTest(asArgs(r), status, '', test);
    });
    return row;
  }

  function show(s) {
    inForce = s;
    shown = relaysOf(s);
    noRelay = !shown.length;
    // No relay: no host or port either, so nothing here looks like a relay in use.
    shared.clear(listEl);
    shown.forEach(function (r, i) { listEl.appendChild(relayRow(r, i, shown)); });
    listEl.hidden = noRelay;
    $('settings-relay-list-actions').hidden = noRelay;
    firstEl.textContent = firstLine(shown.length);
    firstEl.hidden = noRelay;
    var full = shown.length >= MAX_RELAYS;
    fullEl.hidden = !full;
    [lineEl, hostEl, portEl, keyEl].forEach(function (f) { f.disabled = full; });
    addTitleEl.textContent = noRelay ? 'Use a relay' : 'Add a relay';
    sourceEl.textContent = noRelay ? NO_RELAY_HERE : describeSource(s);
    checkKey();
    refreshButtons();
    showNotices();
  }

  function clearForm() {
    [lineEl, hostEl, portEl, keyEl].forEach(function (f) { f.value = ''; });
    checkKey();
    refreshButtons();
  }

  function load() {
    return invoke('relay_get_settings').then(show, function (e) {
      shared.showFailure($('settings-relay-status'), e, { lead: 'Could not read the relay settings: ' });
    });
  }

  // ---------- notices in the Pair and Chat tabs ----------

  function notice(id, anchor, before) {
    var node = $(id);
    if (!node && anchor) {
      node = document.createElement('div');
      node.id = id;
      node.className = 'app-status app-status-warn';
      node.setAttribute('role', 'status');
      var text = document.createElement('span');
      text.textContent = NO_RELAY_TEXT + ' ';
      var go = document.createElement('button');
      go.type = 'button';
      go.className = 'app-btn-link';
      go.textContent = 'Open Settings';
      go.addEventListener('click', openSettings);
      node.appendChild(text);
      node.appendChild(go);
      anchor.insertBefore(node, before || anchor.firstChild);
    }
    return node;
  }

  function showNotices() {
    var inbox = $('pair-relay-inbox-section');
    var chat = $('app-panel-chat');
    var pairNode = notice('pair-no-relay', inbox, inbox && inbox.querySelector('button'));
    var chatNode = notice('chat-no-relay', chat, chat && chat.firstChild);
    [pairNode, chatNode].forEach(function (n) { if (n) n.hidden = !noRelay; });
    if (!noRelay) {
      var list = $('pair-relay-inbox-list');
      if (list && list.getAttribute('data-no-relay') === 'true') {
        list.textContent = '';
        list.removeAttribute('data-no-relay');
      }
    }
  }

  function openSettings() {
    var tab = document.querySelector('.app-tab[data-app-tab="settings"]');
    if (tab) tab.click();
  }

  // ---------- actions ----------

  var busyNow = false;

  function busy(on) {
    busyNow = on;
    [testBtn, saveBtn, noneBtn].forEach(function (b) { b.disabled = on; });
    Array.prototype.forEach.call(listEl.querySelectorAll('button'), function (b) { b.disabled = on; });
    if (!on) refreshButtons();
  }

  // Saves `args` (the whole list, or the one-relay form); the answer is drawn, a refusal
  // leaves what was on screen.
  // `where` is the status line that tells the outcome: under the list for what was done to it,
  // under the form for what was added from it.
  function save(args, done, where, onSaved) {
    if (busyNow) return Promise.resolve();
    busy(true);
    [listStatusEl, formStatusEl].forEach(function (n) { shared.setStatus(n, '', null); });
    return invoke('relay_set_settings', args).then(function (s) {
      show(s);
      if (onSaved) onSaved();
      if (s.source === 'environment') shared.setStatus(where, 'Saved. Environment variables still take precedence for the first relay until YOL is started without them.', 'warn');
      else shared.setStatus(where, done, 'ok');
    }, function (e) {
      shared.showFailure(where, e, { lead: 'Not saved: ' });
    }).then(function () { busy(false); });
  }

  function saveList(list, done, where, onSaved) {
    return save({ relays: list.map(asArgs) }, done, where || listStatusEl, onSaved);
  }

  saveBtn.addEventListener('click', function () {
    var problem = formProblem();
    if (problem) { setStatus(problem, 'err'); return; }
    var args = onScreen();
    if (listed(args)) { setStatus('The relay at ' + args.host + ':' + args.port + ' is in the list already.', 'err'); return; }
    var first = !shown.length;
    saveList(shown.concat([args]), first ? 'Saved. Relay features use this relay now.'
      : 'Added. ' + args.host + ':' + args.port + ' is used when the relays above it do not answer.', formStatusEl, clearForm);
  });

  // An all-zero key is kept as the setting, so a relay built into this copy is not used either.
  // The keys are gone afterwards: asked first, since they cannot be typed back from memory.
  noneBtn.addEventListener('click', function () {
    if (noRelay) { useNoRelay(); return; }
    shared.ask('Use no relay? The relays\' public keys are cleared here: to use a relay later you need ' +
      'its connection line (yol-relay://\u2026) once more.').then(function (yes) { if (yes) useNoRelay(); });
  });

  function useNoRelay() {
    var keep = shown[0] || inForce || {};
    var host = hostProblem(keep.host || '') ? 'localhost' : keep.host;
    var port = keep.port || 7892;
    save({ host: host, port: port, publicKeyHex: ZERO_KEY }, 'No relay is used. Pairing and direct sends on the same network still work.',
      noRelay ? formStatusEl : listStatusEl);
  }

  // One relay end to end (connect, its key proved, an empty fetch); nothing is saved.
  // `after` follows the success ("Not added yet.").
  function runTest(args, statusNode, after, button) {
    var where = args.host + ':' + args.port;
    if (button) button.disabled = true;
    shared.setStatus(statusNode, 'Testing the relay at ' + where + '\u2026', 'info');
    return invoke('relay_test_connection', args).then(function (r) {
      shared.setStatus(statusNode, 'The relay at ' + where + ' answered in ' + r.round_trip_ms +
        ' ms and proved it holds this key.' + after, 'ok');
    }, function (e) {
      shared.showFailure(statusNode, e, { lead: 'Test failed: ' });
    }).then(function () { if (button) button.disabled = busyNow; });
  }

  // Tests the fields as they are now, added or not.
  testBtn.addEventListener('click', function () {
    var problem = formProblem();
    if (problem) { setStatus(problem, 'err'); return; }
    var args = onScreen();
    var known = shown.some(function (r) {
      return r.host === args.host && r.port === args.port && r.public_key_hex === args.publicKeyHex;
    });
    busy(true);
    runTest(args, $('settings-relay-status'), known ? '' : ' Not added yet.').then(function () { busy(false); });
  });

  lineEl.addEventListener('input', takeLine);
  keyEl.addEventListener('input', function () { checkKey(); refreshButtons(); });
  hostEl.addEventListener('input', refreshButtons);
  portEl.addEventListener('input', refreshButtons);

  // Read again each time the tab is shown: a relay may have stopped or started answering since.
  var tab = document.querySelector('.app-tab[data-app-tab="settings"]');
  // What an earlier visit reported is not left standing either.
  if (tab) {
    tab.addEventListener('click', function () {
      if (busyNow) return;
      [listStatusEl, formStatusEl].forEach(function (n) { shared.setStatus(n, '', null); });
      load();
    });
  }

  load();
})();
