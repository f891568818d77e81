// Settings tab: the relay endpoint (connection line, host, port, public key), "Test connection"
// of what is on screen (nothing saved), Save and "Use no relay"; and, while no relay is
// configured, a plain notice in the Pair and Chat tabs in place of network errors. Loads after
// the other panels.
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
    'To use one, fill in its connection line below and save.';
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

  var inForce = null; // the last answer of relay_get_settings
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

  function refreshButtons() {
    saveBtn.disabled = testBtn.disabled = !!formProblem();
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
    setStatus('Filled in from the connection line. Save to use it.', 'info');
  }

  // ---------- state in force ----------

  function describeSource(s) {
    if (s.source === 'environment') return 'In use: set by environment variables when YOL was started; they take precedence over what is saved here.';
    if (s.source === 'setting') return 'In use: the relay saved here.';
    return 'In use: the relay built into this copy of YOL.';
  }

  function show(s) {
    inForce = s;
    noRelay = !s || s.public_key_hex === ZERO_KEY;
    // No relay: no host or port either, so nothing here looks like a relay in use.
    hostEl.value = noRelay ? '' : (s.host || '');
    portEl.value = !noRelay && s.port ? String(s.port) : '';
    keyEl.value = noRelay ? '' : (s.public_key_hex || '');
    lineEl.value = '';
    sourceEl.textContent = noRelay ? NO_RELAY_HERE : describeSource(s);
    checkKey();
    refreshButtons();
    showNotices();
  }

  function load() {
    return invoke('relay_get_settings').then(show, function (e) {
      setStatus('Could not read the relay settings: ' + errText(e), 'err');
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

  function busy(on) {
    [testBtn, saveBtn, noneBtn].forEach(function (b) { b.disabled = on; });
    if (!on) refreshButtons();
  }

  function save(args, done) {
    busy(true);
    return invoke('relay_set_settings', args).then(function (s) {
      show(s);
      if (s.source === 'environment') setStatus('Saved. Environment variables still take precedence until YOL is started without them.', 'warn');
      else setStatus(done, 'ok');
    }, function (e) {
      setStatus('Not saved: ' + errText(e), 'err');
    }).then(function () { busy(false); });
  }

  saveBtn.addEventListener('click', function () {
    var problem = formProblem();
    if (problem) { setStatus(problem, 'err'); return; }
    save(onScreen(), 'Saved. Relay features use this relay now.');
  });

  // An all-zero key is kept as the setting, so a relay built into this copy is not used either.
  // The key is gone afterwards: asked first, since it cannot be typed back from memory.
  noneBtn.addEventListener('click', function () {
    if (noRelay) { useNoRelay(); return; }
    shared.ask('Use no relay? The relay\'s public key is cleared here: to use this relay later you need ' +
      'its connection line (yol-relay://\u2026) once more.').then(function (yes) { if (yes) useNoRelay(); });
  });

  function useNoRelay() {
    var host = hostEl.value.trim();
    var port = portValue();
    if (hostProblem(host) || port === null) {
      host = inForce && !hostProblem(inForce.host || '') ? inForce.host : 'localhost';
      port = inForce && inForce.port ? inForce.port : 7892;
    }
    save({ host: host, port: port, publicKeyHex: ZERO_KEY }, 'No relay is used. Pairing and direct sends on the same network still work.');
  }

  // Tests the fields as they are now, saved or not; a success means the relay proved the key.
  testBtn.addEventListener('click', function () {
    var problem = formProblem();
    if (problem) { setStatus(problem, 'err'); return; }
    var args = onScreen();
    var where = args.host + ':' + args.port;
    var unsaved = !inForce || args.host !== inForce.host || args.port !== inForce.port ||
      args.publicKeyHex !== inForce.public_key_hex;
    busy(true);
    setStatus('Testing the relay at ' + where + '\u2026', 'info');
    invoke('relay_test_connection', args).then(function (r) {
      setStatus('The relay at ' + where + ' answered in ' + r.round_trip_ms + ' ms and proved it holds this key.' +
        (unsaved ? ' Not saved yet.' : ''), 'ok');
    }, function (e) {
      setStatus('Test failed: ' + shared.failureWords(e), 'err');
    }).then(function () { busy(false); });
  });

  lineEl.addEventListener('input', takeLine);
  keyEl.addEventListener('input', function () { checkKey(); refreshButtons(); });
  hostEl.addEventListener('input', refreshButtons);
  portEl.addEventListener('input', refreshButtons);

  load();
})();
