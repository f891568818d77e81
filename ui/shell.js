// The page's shell: the capability layer that reroutes clipboard writes and the Open panel's
// file chooser to the host (saving goes through YolPage.saveText), the tab switcher, modal
// dialogs, keyboard shortcuts and the host's "show this tab". Runs right after page.js, before
// the vault scripts. Without the host it changes nothing but the context menu and the tabs.
(function () {
  'use strict';

  var shared = window.YolPage;
  var inHost = shared.inHost;
  var hostKind = inHost ? 'host' : 'browser';
  var invoke = shared.invoke;
  var logError = shared.logError;
  var setStatus = shared.setStatus;
  var ask = shared.ask;

  // Closing the window (or reloading) with unsaved work asks first where the web view allows it.
  window.addEventListener('beforeunload', function (ev) {
    if (!shared.leaveQuestion()) return;
    ev.preventDefault();
    ev.returnValue = '';
  });

  // Kept before the clipboard route replaces it.
  var browserWriteText = (navigator.clipboard && typeof navigator.clipboard.writeText === 'function')
    ? navigator.clipboard.writeText.bind(navigator.clipboard)
    : null;

  // ---------- capability layer: what the page may ask of the host, and its browser stand-ins ----------
  var bridge = {
    kind: hostKind,

    saveText: function (opts) {
      if (!inHost) return Promise.resolve(false);
      return shared.saveText(opts).then(function (r) { return r.saved; });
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
      var question = (from && from !== name && !confirmedLeave) ? shared.leaveQuestionFor(from) : '';
      if (question) {
        ask(question).then(function (yes) {
          if (!yes) return;
          shared.emit('leave-confirmed', from);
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

  // ---------- the sticky action bar never lies over the field in use ----------

  var BAR_GAP_PX = 8;

  function shownBar(wrap) {
    var bars = wrap.querySelectorAll('.app-action-bar');
    for (var i = 0; i < bars.length; i++) if (bars[i].getClientRects().length) return bars[i];
    return null;
  }

  // The room kept below what is scrolled into view follows the bar's height (a status line or
  // wrapped buttons make it taller), and a field that gets the focus under the bar is moved
  // up above it.
  function setupActionBarRoom() {
    var wrap = document.getElementById('app-panel-wrap');
    if (!wrap) return;
    var fit = function () {
      var bar = shownBar(wrap);
      wrap.style.scrollPaddingBottom = (bar ? bar.offsetHeight + BAR_GAP_PX : 0) + 'px';
    };
    if (typeof ResizeObserver === 'function') {
      var watch = new ResizeObserver(fit);
      Array.prototype.forEach.call(wrap.querySelectorAll('.app-action-bar'), function (b) { watch.observe(b); });
      watch.observe(wrap);
    }
    wrap.addEventListener('focusin', function (ev) {
      var bar = shownBar(wrap);
      var field = ev.target;
      if (!bar || !field || bar.contains(field) || !field.getBoundingClientRect) return;
      var f = field.getBoundingClientRect();
      var b = bar.getBoundingClientRect();
      if (f.bottom > b.top && f.top < b.bottom) wrap.scrollTop += f.bottom - b.top + BAR_GAP_PX;
    });
    fit();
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
        setStatus(status, 'Loaded ' + (picked.filename || 'file') + '. Now type its phrase.', 'info');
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
    var version = document.getElementById('app-version');
    if (version) version.textContent = 'YOL ' + shared.appVersion;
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
    shared.onHostEvent('app://show-tab', function (payload) {
      if (tabSwitcher && typeof payload.tab === 'string') tabSwitcher.show(payload.tab);
    });
  }

  function start() {
    setupTabs();
    setupActionBarRoom();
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
