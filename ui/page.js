// YolPage, the one surface every page script shares: DOM helpers, the host bridge (commands,
// and host events subscribed one way), status lines, the page's own words for failures, a small
// event bus between the panels ("vault-locked", "vault-sent", "vault-opened", "leave-confirmed"), the save route, leave guards,
// icons, the application version, and the loading of the panels after Lock and Open.
// The first page script: everything after it finds window.YolPage.
(function () {
  'use strict';

  var yol = window.__YOL__;
  var inHost = !!(yol && yol.core && typeof yol.core.invoke === 'function');

  // Written by the build from the project's version.
  var APP_VERSION = '@APP_VERSION@';
  // Written by the build: the publisher's site host name, empty unless the build names one.
  var PUBLISHER_SITE = '@PUBLISHER_SITE@';

  function logError() {
    var args = Array.prototype.slice.call(arguments);
    args[0] = 'YOL: ' + args[0];
    console.error.apply(console, args);
  }

  // ---------- DOM helpers ----------

  function byId(id) { return document.getElementById(id); }

  function str(v) { return v === undefined || v === null ? '' : String(v); }

  // An element with a class and text (always as text, never as markup).
  function el(tag, cls, text) {
    var node = document.createElement(tag);
    if (cls) node.className = cls;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function button(label, cls, id) {
    var b = el('button', cls || 'app-btn', label);
    b.type = 'button';
    if (id) b.id = id;
    return b;
  }

  function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); }

  // Replaces the text and the whole class list: family ("app-status" unless given), plus
  // family-kind for a kind ("info", "ok", "err", "warn").
  function setStatus(node, text, kind, family) {
    if (!node) return;
    var base = family || 'app-status';
    node.textContent = text;
    node.className = base + (kind ? ' ' + base + '-' + kind : '');
  }

  // ---------- the host ----------

  function invoke(name, args) {
    // A bridge that throws synchronously, or answers with a plain value, still ends up as a promise.
    return new Promise(function (resolve) { resolve(yol.core.invoke(name, args)); });
  }

  // The host rejects with the error text itself; anything else is reduced to its message.
  function errText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string' && e.message) return e.message;
    return String(e);
  }

  // A host event: the bridge hands the handler { event, id, payload }; the handler gets the
  // payload (an object, {} when there is none). Nothing happens without the host.
  function onHostEvent(name, handler) {
    if (!inHost || !yol.event || typeof yol.event.listen !== 'function') return;
    Promise.resolve(yol.event.listen(name, function (ev) {
      var payload = ev && ev.payload;
      handler(payload && typeof payload === 'object' ? payload : {});
    })).catch(function (e) { logError('event listener not installed:', e); });
  }

  // In the host confirm answers with a promise; in a plain browser with a boolean.
  function ask(text) {
    try {
      return Promise.resolve(window.confirm(text)).then(function (v) { return v === true; });
    } catch (e) {
      return Promise.resolve(false);
    }
  }

  // ---------- failures in plain words ----------

  // The command texts the page decides on, each with its kind; the texts themselves belong to the
  // commands and do not change. "internal bug: " is how the seal and backup commands wrap theirs.
  var FAILURES = [
    { kind: 'no-relay', test: /^No relay configured/ },
    { kind: 'relay-refused', test: /^relay deliver: ([\s\S]*)$/ },
    { kind: 'sent-unrecorded', test: /^sent, but the record of sent vaults could not be saved: ([\s\S]*)$/ },
    { kind: 'relay-key-unproved', test: /^wrong key: (\S+) did not prove the pinned key$/ },
    { kind: 'wrong-phrase', test: /wrong phrase or tampered|wrong passphrase or corrupted|^Wrong phrase \(AEAD/ },
    { kind: 'damaged', test: new RegExp('^(envelope parse|payload parse|sealed json parse|unsupported backup schema|' +
      'unsupported seal schema|missing (schema|nonce|ciphertext) in sealed json|(salt|nonce|ciphertext) ' +
      '(decode|b64|wrong length)|seal nonce wrong length|kdf |unsupported kdf|sealed plaintext not UTF-8)') },
    { kind: 'phrase-too-short', test: /^passphrase must be at least (\d+) characters/ },
    { kind: 'phrase-empty', test: /^(passphrase|seal phrase) must not be empty/ },
    { kind: 'keystore-refused', test: /^keystore: ([\s\S]*)$/ },
    { kind: 'keystore-silent', test: /^keystore did not answer in time/ },
    { kind: 'no-keystore', test: /^OS keystore not available/ },
    // Pairing with another device.
    { kind: 'peer-unreachable', test: /^could not connect to any advertised address: ([\s\S]*)$/ },
    { kind: 'invite-expired', test: /^invite expired at ([\s\S]*)$/ },
    { kind: 'invite-unreadable', test: /^(malformed invite|cbor: decode|unsupported invite schema)/ },
    { kind: 'peer-other-key', test: /^Noise handshake failed/ },
    { kind: 'connection-broke', test: /^(io|transport message decrypt failed): / },
    // The browser's own camera texts.
    { kind: 'no-camera', test: /constraint|not available|no camera/i },
  ];

  var WRONG_PHRASE = 'Wrong phrase, or the text was changed.';

  // Someone's device in a sentence: "Ann's device", or "the other device" without a name.
  function deviceOf(who) { return who ? who + '\u2019s device' : 'the other device'; }
  function askFor(who) { return who ? 'ask ' + who : 'ask the other person'; }

  // The page's words for each kind, given the failure's detail and who it is about
  // (ctx.name: the other person's name, when known).
  var WORDS = {
    'peer-unreachable': function (_, ctx) {
      var who = ctx.name;
      return capital(deviceOf(who)) + ' did not answer. The pairing code may have expired or ' +
        (who ? who + '\u2019s' : 'the other') + ' app is closed; ' + askFor(who) + ' to show a new code.';
    },
    'invite-expired': function (_, ctx) { return 'This pairing code has expired; ' + askFor(ctx.name) + ' to show a new one.'; },
    'invite-unreadable': function () {
      return 'This is not a YOL pairing code, or part of it is missing. Scan it again, or copy the whole text.';
    },
    'peer-other-key': function (_, ctx) {
      return 'The device that answered is not the one this code came from. ' + capital(askFor(ctx.name)) + ' to show a new code.';
    },
    'connection-broke': function (_, ctx) {
      return 'The connection to ' + deviceOf(ctx.name) + ' broke off. Try again; if it keeps happening, ' +
        askFor(ctx.name) + ' to show a new code.';
    },
    'no-relay': function () { return 'No relay configured \u2014 set one in Settings'; },
    'relay-key-unproved': function (where) {
      return 'the relay at ' + where + ' did not prove it holds this key. The key is wrong, or another relay answers there.';
    },
    'relay-refused': function (why) { return 'The relay did not take it: ' + why; },
    'keystore-refused': function (why) { return 'the system keyring refused it (' + why + ').'; },
    'keystore-silent': function () { return 'the system keyring did not answer. It may be locked or waiting for its password.'; },
    'no-keystore': function () { return 'this system has no keyring to keep it in.'; },
    'wrong-phrase': function () { return WRONG_PHRASE; },
    damaged: function () { return 'This file or text is damaged, or it is not what it should be. ' + WRONG_PHRASE; },
    'phrase-too-short': function (n) { return 'The phrase must be at least ' + n + ' characters.'; },
    'phrase-empty': function () { return 'Enter the phrase first.'; },
  };

  // { kind, text, detail }: the kind ("no-relay", "wrong-phrase", ...; null for any other
  // failure), the text as given, and what the kind's text carries after its fixed part.
  function failure(e) {
    var text = errText(e);
    var inner = text.replace(/^internal bug: /, '');
    for (var i = 0; i < FAILURES.length; i++) {
      var m = FAILURES[i].test.exec(inner);
      if (m) return { kind: FAILURES[i].kind, text: text, detail: m[1] === undefined ? '' : m[1] };
    }
    return { kind: null, text: text, detail: '' };
  }

  function capital(text) { return text.charAt(0).toUpperCase() + text.slice(1); }

  // A failure in plain words where the page has its own for the kind; else the text as given.
  // ctx: { name } of the other person where the words name them.
  function failureWords(e, ctx) {
    var f = failure(e);
    var words = f.kind && WORDS[f.kind];
    return words ? words(f.detail, ctx || {}) : f.text;
  }

  // A status line that tells a failure in words, with the command's own text behind "Details"
  // when the words replaced it. lead (optional) comes first ("Could not send: "); words
  // (optional) are the caller's own for this failure, in place of the table's.
  function showFailure(node, e, opts) {
    if (!node) return;
    var o = opts || {};
    var raw = errText(e);
    var words = o.words || failureWords(e, o);
    setStatus(node, (o.lead || '') + words, o.kind || 'err', o.family);
    if (words === raw) return;
    var more = el('details', 'app-failure-details');
    more.appendChild(el('summary', null, 'Details'));
    more.appendChild(el('code', null, raw));
    node.appendChild(more);
  }

  // "1 device", "2 devices"; the plural given where adding "s" is wrong.
  function count(n, one, many) {
    var k = Number(n) || 0;
    return k + ' ' + (k === 1 ? one : (many || one + 's'));
  }

  // "Ann removed this pairing" once the peer said so (its notice came in, or the mark stored
  // with the peer after a restart); null while the pairing stands on both sides.
  function removedText(peer) {
    if (!peer || !peer.removed_by_peer_at) return null;
    return (str(peer.peer_name) || 'The other device') + ' removed this pairing';
  }

  // The notice's words and its button, the same in Devices and the chat.
  var removedConsequence = '. Nothing more is sent to this device. ';
  function removeTooLabel(name) {
    return 'Remove ' + (str(name) || 'it') + ' too';
  }

  // ---------- the panels' event bus ----------

  // "vault-locked" (a new vault is in the Lock result), "vault-sent" (it reached a peer),
  // "vault-opened" ({ text }: the Open panel opened this text with its phrase),
  // "leave-confirmed" (the panel named was left anyway after its question).
  var listeners = {};

  function on(name, handler) {
    (listeners[name] = listeners[name] || []).push(handler);
  }

  function emit(name, detail) {
    (listeners[name] || []).slice().forEach(function (handler) {
      try {
        handler(detail);
      } catch (e) {
        logError('listener of ' + name + ' failed:', e);
      }
    });
  }

  // ---------- saving a file ----------

  // The host's save dialog, or the browser's download: { saved, path } (path null when none is
  // known; a cancelled dialog is saved false). A failed host save rejects with its error.
  function saveText(opts) {
    var o = opts || {};
    var filename = str(o.filename) || 'vault.bin';
    if (!inHost) {
      var url = URL.createObjectURL(new Blob([str(o.text)], { type: str(o.mime) || 'text/plain' }));
      var a = el('a');
      a.href = url;
      a.download = filename;
      a.style.display = 'none';
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(function () { URL.revokeObjectURL(url); }, 1000);
      return Promise.resolve({ saved: true, path: null });
    }
    return invoke('save_vault_file', { payload: { filename: filename, text: str(o.text) } }).then(function (res) {
      var saved = !!(res && res.saved === true);
      return { saved: saved, path: saved && typeof res.path === 'string' && res.path ? res.path : null };
    }, function (err) {
      logError('saveText failed:', err);
      throw err;
    });
  }

  // ---------- leaving with unsaved work ----------

  // Panels that hold unsaved work register a check: it returns the question to ask before
  // the user leaves the panel (or closes the window), or '' when there is nothing to lose.
  // The check is told whether the window is closing; a tab left anyway keeps its work, so a
  // panel may ask about that once ("leave-confirmed" says it was answered).
  var leaveChecks = {};

  function guardLeave(panel, check) {
    leaveChecks[panel] = check;
  }

  function leaveQuestion(panel) {
    var keys = panel ? [panel] : Object.keys(leaveChecks);
    for (var i = 0; i < keys.length; i++) {
      var check = leaveChecks[keys[i]];
      var q = typeof check === 'function' ? check(!panel) : '';
      if (q) return String(q);
    }
    return '';
  }

  // ---------- icons ----------

  // Small line icons, drawn (the desktop's fonts may lack an emoji or symbol) and made only when
  // a panel first shows one: a page with no SVG in it leaves the engine's SVG code unloaded
  // (about 1.5 MiB at start).
  var SVG_NS = 'http://www.w3.org/2000/svg';
  var ICONS = {
    lock: [
      ['rect', { x: 3, y: 7, width: 10, height: 7, rx: 1.5, fill: 'currentColor' }],
      ['path', { d: 'M5 7V5a3 3 0 0 1 6 0v2', fill: 'none', stroke: 'currentColor', 'stroke-width': 1.6 }],
    ],
    warning: [
      ['path', { d: 'M8 1.5 15 14H1z', fill: 'none', stroke: 'currentColor', 'stroke-width': 1.5, 'stroke-linejoin': 'round' }],
      ['path', { d: 'M8 6v4', stroke: 'currentColor', 'stroke-width': 1.6, 'stroke-linecap': 'round' }],
      ['circle', { cx: 8, cy: 12, r: 0.9, fill: 'currentColor' }],
    ],
  };

  function setAttrs(node, attrs) {
    Object.keys(attrs).forEach(function (k) { node.setAttribute(k, String(attrs[k])); });
  }

  // An icon of ICONS (drawn on a 16-unit square) at `size` pixels; `extraClass` is added to "app-icon".
  function icon(name, size, extraClass) {
    var svg = document.createElementNS(SVG_NS, 'svg');
    setAttrs(svg, {
      'class': 'app-icon' + (extraClass ? ' ' + extraClass : ''), viewBox: '0 0 16 16',
      width: size, height: size, 'aria-hidden': 'true', focusable: 'false',
    });
    (ICONS[name] || []).forEach(function (shape) {
      var node = document.createElementNS(SVG_NS, shape[0]);
      setAttrs(node, shape[1]);
      svg.appendChild(node);
    });
    return svg;
  }

  // Puts the icon first in `holder` unless it has one already.
  function ensureIcon(holder, name, size, extraClass) {
    if (holder && !holder.querySelector('svg')) holder.insertBefore(icon(name, size, extraClass), holder.firstChild);
  }

  // ---------- the other panels ----------

  // The scripts of the panels other than Lock and Open, loaded once the crypto library has
  // settled (ready or failed): the first panel is ready sooner, and nothing in them is needed
  // before it. Appended in this order and run in it; "yol:panels-loaded" marks the end.
  var PANEL_SCRIPTS = ['./chat-panel.js', './trust.js', './pairing.js', './settings.js'];
  var panelsRequested = false;

  function loadPanels() {
    if (panelsRequested) return;
    panelsRequested = true;
    var remaining = PANEL_SCRIPTS.length;
    var settled = function () {
      remaining -= 1;
      if (remaining === 0 && window.performance && performance.mark) performance.mark('yol:panels-loaded');
    };
    PANEL_SCRIPTS.forEach(function (src) {
      var script = document.createElement('script');
      script.src = src;
      script.async = false;
      script.addEventListener('load', settled);
      script.addEventListener('error', function () {
        logError('could not load ' + src);
        settled();
      });
      document.body.appendChild(script);
    });
  }

  window.YolPage = Object.freeze({
    inHost: inHost,
    appVersion: APP_VERSION,
    publisherSite: PUBLISHER_SITE,
    byId: byId,
    el: el,
    button: button,
    str: str,
    clear: clear,
    setStatus: setStatus,
    invoke: invoke,
    errText: errText,
    onHostEvent: onHostEvent,
    ask: ask,
    logError: logError,
    failure: failure,
    NO_RELAY_WORDS: WORDS['no-relay'](),
    failureWords: failureWords,
    showFailure: showFailure,
    count: count,
    removedText: removedText,
    removedConsequence: removedConsequence,
    removeTooLabel: removeTooLabel,
    on: on,
    emit: emit,
    saveText: saveText,
    guardLeave: guardLeave,
    loadPanels: loadPanels,
    icon: icon,
    ensureIcon: ensureIcon,
    // Also for the host: evaluated before the window closes, '' when nothing would be lost.
    leaveQuestion: function () { return leaveQuestion(null); },
    leaveQuestionFor: leaveQuestion,
  });
})();
