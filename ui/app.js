// Glue between the page and the native host. The vault panels are written as an
// ordinary web page (blob downloads, async clipboard, file input); inside the host
// this script reroutes those to host commands. It runs before the page's other scripts
// (the crypto library aside, which makes no blob URLs) so its hooks exist before any of
// them creates a blob URL. Without the host it changes nothing
// but the context menu and the tab switcher.
(function () {
  'use strict';

  var yol = window.__YOL__;
  var inHost = !!(yol && yol.core && typeof yol.core.invoke === 'function');
  var hostKind = inHost ? 'host' : 'browser';

  function logError() {
    var args = Array.prototype.slice.call(arguments);
    args[0] = 'YOL: ' + args[0];
    console.error.apply(console, args);
  }

  // ---------- helpers every page script shares (published once on window.YolPage) ----------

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

  // Replaces the text and the whole class list: family ("app-status" unless given), plus
  // family-kind for a kind ("info", "ok", "err", "warn").
  function setStatus(el, text, kind, family) {
    if (!el) return;
    var base = family || 'app-status';
    el.textContent = text;
    el.className = base + (kind ? ' ' + base + '-' + kind : '');
  }

  // In the host confirm answers with a promise; in a plain browser with a boolean.
  function ask(text) {
    try {
      return Promise.resolve(window.confirm(text)).then(function (v) { return v === true; });
    } catch (e) {
      return Promise.resolve(false);
    }
  }

  // Panels that hold unsaved work register a check: it returns the question to ask before
  // the user leaves the panel (or closes the window), or '' when there is nothing to lose.
  var leaveChecks = {};

  function guardLeave(panel, check) {
    leaveChecks[panel] = check;
  }

  function leaveQuestion(panel) {
    var keys = panel ? [panel] : Object.keys(leaveChecks);
    for (var i = 0; i < keys.length; i++) {
      var check = leaveChecks[keys[i]];
      var q = typeof check === 'function' ? check() : '';
      if (q) return String(q);
    }
    return '';
  }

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

  // The scripts of the panels other than Lock and Open, loaded once the crypto library has
  // settled (ready or failed): the first panel is ready sooner, and nothing in them is needed
  // before it. Appended in this order and run in it; "yol:panels-loaded" marks the end.
  var PANEL_SCRIPTS = ['./chat-ui.js', './trust.js', './pairing.js', './settings.js'];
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
    invoke: invoke,
    errText: errText,
    setStatus: setStatus,
    logError: logError,
    ask: ask,
    guardLeave: guardLeave,
    loadPanels: loadPanels,
    icon: icon,
    ensureIcon: ensureIcon,
    // Also for the host: evaluated before the window closes, '' when nothing would be lost.
    leaveQuestion: function () { return leaveQuestion(null); },
  });

  // Closing the window (or reloading) with unsaved work asks first where the web view allows it.
  window.addEventListener('beforeunload', function (ev) {
    if (!leaveQuestion(null)) return;
    ev.preventDefault();
    ev.returnValue = '';
  });

  // Kept before the clipboard route replaces it.
  var browserWriteText = (navigator.clipboard && typeof navigator.clipboard.writeText === 'function')
    ? navigator.clipboard.writeText.bind(navigator.clipboard)
    : null;

  // The save command's answer: { saved, path } (path null when the host names none).
  function saveFile(opts) {
    var o = opts || {};
    return invoke('save_vault_file', { payload: { filename: o.filename, text: o.text } }).then(function (res) {
      var saved = !!(res && res.saved === true);
      return { saved: saved, path: saved && typeof res.path === 'string' && res.path ? res.path : null };
    });
  }

  // Tells the panels how a save they started ended: "yol:saved" { filename, path } or
  // "yol:save-failed" { filename, error }. A cancelled dialog says nothing.
  function announceSave(name, detail) {
    document.dispatchEvent(new CustomEvent(name, { detail: detail }));
  }

  // ---------- capability layer: the only place that knows the host kind ----------
  var bridge = {
    kind: hostKind,

    saveText: function (opts) {
      if (!inHost) return Promise.resolve(false);
      return saveFile(opts).then(function (r) { return r.saved; });
    },

    copyText: function (text) {
      if (inHost) return invoke('copy_to_clipboard', { text: String(text) });
      if (browserWriteText) return browserWriteText(String(text));
      return Promise.reject(new Error('Clipboard not available'));
    },

    pickFile: function () {
      if (!inHost) return Promise.resolve(null);
      return invoke('pick_vault_file', {}).then(function (res) {
        if (!res || res.loaded !== true) return null;
        return { text: res.text, filename: res.filename };
      });
    },
  };
  window.YolBridge = Object.freeze(bridge);

  // ---------- blob registry ----------
  var vaultBlobs = new Map();
  window.__vaultBlobs = vaultBlobs;
  var browserCreateObjectURL = URL.createObjectURL;
  var browserRevokeObjectURL = URL.revokeObjectURL;

  URL.createObjectURL = function (obj) {
    var url = browserCreateObjectURL.call(URL, obj);
    if (obj instanceof Blob) vaultBlobs.set(url, obj);
    return url;
  };
  URL.revokeObjectURL = function (url) {
    vaultBlobs.delete(url);
    return browserRevokeObjectURL.call(URL, url);
  };

  function readBlobText(blob) {
    return new Promise(function (resolve, reject) {
      var reader = new FileReader();
      reader.onload = function () { resolve(String(reader.result)); };
      reader.onerror = function () { reject(reader.error || new Error('FileReader error')); };
      reader.readAsText(blob, 'utf-8');
    });
  }

  function findDownloadLink(target) {
    for (var node = target; node && node !== document; node = node.parentNode) {
      if (node.nodeType === 1 && node.tagName === 'A' &&
          node.hasAttribute('download') && !node.hasAttribute('data-vault-passthrough')) {
        return node;
      }
    }
    return null;
  }

  function browserDownload(href, filename) {
    var a = document.createElement('a');
    a.href = href;
    a.download = filename;
    a.setAttribute('data-vault-passthrough', '1');
    a.style.display = 'none';
    document.body.appendChild(a);
    a.click();
    a.remove();
  }

  // ---------- download interception (capture phase: before the link navigates) ----------
  document.addEventListener('click', function (ev) {
    var link = findDownloadLink(ev.target);
    if (!link) return;
    ev.preventDefault();
    ev.stopPropagation();

    var href = link.href;
    var filename = link.getAttribute('download') || 'vault.bin';
    // Looked up now: the panel releases its URL shortly after the click.
    var blob = vaultBlobs.get(href);
    if (!blob) {
      logError('blob URL not in cache:', href);
      return;
    }
    readBlobText(blob).then(function (text) {
      if (!inHost) {
        console.warn('YOL: no native bridge; using default download');
        browserDownload(href, filename);
        announceSave('yol:saved', { filename: filename, path: null });
        return;
      }
      saveFile({ filename: filename, mime: blob.type || 'text/plain', text: text }).then(function (r) {
        if (r.saved) announceSave('yol:saved', { filename: filename, path: r.path });
      }, function (err) {
        logError('saveText failed:', err);
        announceSave('yol:save-failed', { filename: filename, error: err });
      });
    }, function (err) {
      logError('blob read failed:', err);
    });
  }, true);

  // ---------- clipboard route ----------
  if (inHost && navigator.clipboard) {
    try {
      navigator.clipboard.writeText = function (text) { return bridge.copyText(text); };
    } catch (err) {
      logError('clipboard route not installed:', err);
    }
  }

  // ---------- context menu: none, anywhere ----------
  document.addEventListener('contextmenu', function (ev) { ev.preventDefault(); }, true);

  // ---------- set up once the document is there ----------
  var PANEL_KEYS = ['lock', 'open', 'pair', 'chat', 'settings'];

  var tabSwitcher = null;

  function setupTabs() {
    var tabs = Array.prototype.slice.call(document.querySelectorAll('.app-tab'));
    var panels = {};
    PANEL_KEYS.forEach(function (key) { panels[key] = document.getElementById('app-panel-' + key); });
    if (!tabs.length || !panels.lock || !panels.open) {
      logError('tab switcher DOM not found');
      return;
    }
    var wrap = document.getElementById('app-panel-wrap');

    function current() {
      var on = tabs.filter(function (t) { return t.classList.contains('app-tab-active'); })[0];
      return on ? on.getAttribute('data-app-tab') : null;
    }

    function activate(name) {
      tabs.forEach(function (tab) {
        var on = tab.getAttribute('data-app-tab') === name;
        tab.classList.toggle('app-tab-active', on);
        tab.setAttribute('aria-selected', on ? 'true' : 'false');
        // One tab stop for the bar; the arrow keys move between the tabs.
        tab.tabIndex = on ? 0 : -1;
      });
      PANEL_KEYS.forEach(function (key) {
        if (panels[key]) panels[key].classList.toggle('app-panel-hidden', key !== name);
      });
      if (wrap) wrap.scrollTop = 0;
    }

    // Leaving a panel with unsaved work asks first; the click that started it is then repeated.
    var confirmedLeave = false;
    function onTabClick(ev) {
      var tab = ev.currentTarget;
      var from = current();
      var name = tab.getAttribute('data-app-tab');
      var question = (from && from !== name && !confirmedLeave) ? leaveQuestion(from) : '';
      if (question) {
        ask(question).then(function (yes) {
          if (!yes) return;
          confirmedLeave = true;
          try { tab.click(); } finally { confirmedLeave = false; }
        });
        return;
      }
      activate(name);
    }

    tabs.forEach(function (tab, i) {
      tab.id = tab.id || ('app-tab-' + tab.getAttribute('data-app-tab'));
      var panel = panels[tab.getAttribute('data-app-tab')];
      if (panel) {
        tab.setAttribute('aria-controls', panel.id);
        panel.setAttribute('aria-labelledby', tab.id);
      }
      var on = tab.classList.contains('app-tab-active');
      tab.setAttribute('aria-selected', on ? 'true' : 'false');
      tab.tabIndex = on ? 0 : -1;
      tab.addEventListener('click', onTabClick);
      tab.addEventListener('keydown', function (ev) {
        var to = null;
        if (ev.key === 'ArrowRight') to = (i + 1) % tabs.length;
        else if (ev.key === 'ArrowLeft') to = (i - 1 + tabs.length) % tabs.length;
        else if (ev.key === 'Home') to = 0;
        else if (ev.key === 'End') to = tabs.length - 1;
        if (to === null) return;
        ev.preventDefault();
        tabs[to].focus();
        tabs[to].click();
      });
    });

    tabSwitcher = {
      current: current,
      // Switches as a click on the tab would (the same checks and listeners).
      show: function (name) {
        var tab = tabs.filter(function (t) { return t.getAttribute('data-app-tab') === name; })[0];
        if (tab) tab.click();
        return !!tab;
      },
      byIndex: function (i) { return tabs[i] ? tabs[i].getAttribute('data-app-tab') : null; },
    };
  }

  var FOCUS_POLL_MS = 100;
  var FOCUS_POLL_CHECKS = 41;

  function startFocusPoll() {
    var checks = 0;
    var timer = setInterval(function () {
      checks += 1;
      var submit = document.getElementById('vault-encrypt-submit');
      var message = document.getElementById('vault-encrypt-message');
      var ready = submit && !submit.disabled;
      if (ready || checks >= FOCUS_POLL_CHECKS) {
        clearInterval(timer);
        // The submit is usually disabled again by the phrase gate before we look, so the end of
        // the poll counts too. Never take the focus from a field the user is already in.
        var lockPanel = document.getElementById('app-panel-lock');
        var idle = !document.activeElement || document.activeElement === document.body;
        var lockShown = lockPanel && !lockPanel.classList.contains('app-panel-hidden');
        if (message && idle && lockShown) message.focus();
      }
    }, FOCUS_POLL_MS);
  }

  function setupNativePicker() {
    if (!inHost) return;
    var label = document.querySelector('label[for="vault-decrypt-file"]');
    var input = document.getElementById('vault-decrypt-input');
    var status = document.getElementById('vault-decrypt-status');
    if (!label || !input) return;
    label.addEventListener('click', function (ev) {
      // Keep the hidden file input closed; the host's dialog reads the file instead.
      ev.preventDefault();
      ev.stopPropagation();
      bridge.pickFile().then(function (picked) {
        if (!picked) return;
        input.value = picked.text == null ? '' : String(picked.text);
        input.dispatchEvent(new Event('input', { bubbles: true }));
        setStatus(status, 'Loaded ' + (picked.filename || 'file') + '. Now type the password.', 'info');
      }).catch(function (err) {
        logError('pickFile failed:', err);
      });
    }, true);
  }

  // ---------- dialogs: modal, focus kept inside and given back afterwards ----------

  var FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]):not([type="hidden"]), ' +
    'select:not([disabled]), textarea:not([disabled]), summary, [tabindex]:not([tabindex="-1"])';
  var openDialogs = []; // innermost last

  function isShown(el) {
    return !el.hidden && getComputedStyle(el).display !== 'none';
  }

  function focusablesIn(root) {
    return Array.prototype.filter.call(root.querySelectorAll(FOCUSABLE), function (el) {
      return el.getClientRects().length > 0;
    });
  }

  function topDialog() { return openDialogs.length ? openDialogs[openDialogs.length - 1].el : null; }

  function dialogChanged(dialog) {
    var index = -1;
    openDialogs.forEach(function (d, i) { if (d.el === dialog) index = i; });
    var shown = isShown(dialog);
    if (shown && index < 0) {
      openDialogs.push({ el: dialog, back: document.activeElement });
      if (!dialog.contains(document.activeElement)) {
        var first = focusablesIn(dialog)[0];
        if (first) first.focus();
      }
    } else if (!shown && index >= 0) {
      var back = openDialogs.splice(index, 1)[0].back;
      var fallback = document.querySelector('.app-tab-active');
      var target = back && back !== document.body && document.contains(back) && back.getClientRects().length ? back : fallback;
      if (target && (!topDialog() || topDialog().contains(target))) target.focus();
    }
  }

  function setupDialogs() {
    var dialogs = document.querySelectorAll('[role="dialog"][aria-modal="true"]');
    Array.prototype.forEach.call(dialogs, function (dialog) {
      new MutationObserver(function () { dialogChanged(dialog); })
        .observe(dialog, { attributes: true, attributeFilter: ['class', 'hidden', 'style'] });
    });
    // Tab cycles inside the open dialog; focus that escapes (a click, a script) is brought back.
    document.addEventListener('keydown', function (ev) {
      var top = topDialog();
      if (!top || ev.key !== 'Tab') return;
      var items = focusablesIn(top);
      if (!items.length) { ev.preventDefault(); return; }
      var i = items.indexOf(document.activeElement);
      if (ev.shiftKey && i <= 0) { ev.preventDefault(); items[items.length - 1].focus(); }
      else if (!ev.shiftKey && (i < 0 || i === items.length - 1)) { ev.preventDefault(); items[0].focus(); }
    }, true);
    document.addEventListener('focusin', function (ev) {
      var top = topDialog();
      if (!top || top.contains(ev.target)) return;
      var first = focusablesIn(top)[0];
      if (first) first.focus();
    });
  }

  function closeTopDialog() {
    var top = topDialog();
    if (!top) return false;
    var close = top.querySelector('[data-dialog-close]');
    if (close) close.click();
    return true;
  }

  // ---------- keyboard shortcuts ----------

  // One list for the handler and the help dialog. Ctrl+Q / Ctrl+W are the window's (the host's).
  var SHORTCUTS = [
    { keys: 'Ctrl+O', what: 'Open a vault file' },
    { keys: 'Ctrl+S', what: 'Save the locked vault' },
    { keys: 'Ctrl+Enter', what: 'Lock, open or send in the current tab' },
    { keys: 'Ctrl+1 … Ctrl+5', what: 'Go to a tab' },
    { keys: '← →', what: 'Move between tabs' },
    { keys: 'Esc', what: 'Close a dialog' },
    { keys: 'F1', what: 'Show these shortcuts' },
    { keys: 'Ctrl+Q, Ctrl+W', what: 'Close the window' },
  ];

  function clickIfUsable(id) {
    var el = document.getElementById(id);
    if (!el || el.disabled || !el.getClientRects().length) return false;
    el.click();
    return true;
  }

  function showShortcuts() {
    var dialog = document.getElementById('app-shortcuts-dialog');
    if (dialog) dialog.hidden = false;
  }

  function setupShortcuts() {
    var table = document.getElementById('app-shortcuts-table');
    if (table) {
      SHORTCUTS.forEach(function (s) {
        var row = table.insertRow();
        var keys = document.createElement('kbd');
        keys.textContent = s.keys;
        row.insertCell().appendChild(keys);
        row.insertCell().textContent = s.what;
      });
    }
    var dialog = document.getElementById('app-shortcuts-dialog');
    var close = document.getElementById('app-shortcuts-close');
    var open = document.getElementById('app-shortcuts-btn');
    if (close && dialog) close.addEventListener('click', function () { dialog.hidden = true; });
    if (open) open.addEventListener('click', showShortcuts);
    if (dialog) {
      dialog.addEventListener('click', function (ev) { if (ev.target === dialog) dialog.hidden = true; });
    }

    document.addEventListener('keydown', function (ev) {
      if (ev.defaultPrevented || ev.isComposing) return;
      if (ev.key === 'Escape') {
        if (closeTopDialog()) ev.preventDefault();
        return;
      }
      if (ev.key === 'F1') {
        ev.preventDefault();
        showShortcuts();
        return;
      }
      if (!ev.ctrlKey || ev.altKey || ev.metaKey || topDialog()) return;
      var tabs = tabSwitcher;
      var digit = /^Digit([1-5])$/.exec(ev.code || '') || /^([1-5])$/.exec(ev.key);
      var key = String(ev.key).toLowerCase();
      if (digit && !ev.shiftKey) {
        ev.preventDefault();
        if (tabs) tabs.show(tabs.byIndex(Number(digit[1]) - 1));
      } else if (key === 'o' && !ev.shiftKey) {
        ev.preventDefault();
        if (!tabs) return;
        tabs.show('open');
        // A guarded switch may still be asking; the file chooser only follows a done switch.
        var label = document.querySelector('label[for="vault-decrypt-file"]');
        if (tabs.current() === 'open' && label) label.click();
      } else if (key === 's' && !ev.shiftKey) {
        ev.preventDefault();
        var result = document.getElementById('vault-encrypt-result');
        if (result && !result.classList.contains('vault-hidden')) clickIfUsable('vault-download-btn');
      } else if (ev.key === 'Enter') {
        var action = { lock: 'vault-encrypt-submit', open: 'vault-decrypt-submit', chat: 'chat-send-btn' };
        var id = tabs && action[tabs.current()];
        if (!id) return;
        ev.preventDefault();
        clickIfUsable(id);
      }
    });
  }

  // The host raises the window on a tab (a clicked notification): "app://show-tab" { tab }.
  function listenForHost() {
    if (!inHost || !yol.event || typeof yol.event.listen !== 'function') return;
    Promise.resolve(yol.event.listen('app://show-tab', function (ev) {
      var tab = ev && ev.payload && ev.payload.tab;
      if (tabSwitcher && typeof tab === 'string') tabSwitcher.show(tab);
    })).catch(function (err) { logError('event listener not installed:', err); });
  }

  function start() {
    setupTabs();
    startFocusPoll();
    setupNativePicker();
    setupDialogs();
    setupShortcuts();
    listenForHost();
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start);
  } else {
    start();
  }
})();
