// Glue between the page and the native host. The vault panels are written as an
// ordinary web page (blob downloads, async clipboard, file input); inside the host
// this script reroutes those to host commands. It loads first so its hooks exist
// before any other script creates a blob URL. Without the host it changes nothing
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

  function invoke(name, args) {
    // A bridge that throws synchronously still ends up as a rejection.
    return new Promise(function (resolve, reject) {
      yol.core.invoke(name, args).then(resolve, reject);
    });
  }

  // Kept before the clipboard route replaces it.
  var browserWriteText = (navigator.clipboard && typeof navigator.clipboard.writeText === 'function')
    ? navigator.clipboard.writeText.bind(navigator.clipboard)
    : null;

  // ---------- capability layer: the only place that knows the host kind ----------
  var bridge = {
    kind: hostKind,

    saveText: function (opts) {
      if (!inHost) return Promise.resolve(false);
      var o = opts || {};
      return invoke('save_vault_file', { payload: { filename: o.filename, text: o.text } })
        .then(function (res) { return !!(res && res.saved === true); });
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
        return;
      }
      bridge.saveText({ filename: filename, mime: blob.type || 'text/plain', text: text })
        .catch(function (err) { logError('saveText failed:', err); });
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

  function setupTabs() {
    var tabs = Array.prototype.slice.call(document.querySelectorAll('.app-tab'));
    var panels = {};
    PANEL_KEYS.forEach(function (key) { panels[key] = document.getElementById('app-panel-' + key); });
    if (!tabs.length || !panels.lock || !panels.open) {
      logError('tab switcher DOM not found');
      return;
    }
    var wrap = document.getElementById('app-panel-wrap');

    function activate(name) {
      tabs.forEach(function (tab) {
        var on = tab.getAttribute('data-app-tab') === name;
        tab.classList.toggle('app-tab-active', on);
        tab.setAttribute('aria-selected', on ? 'true' : 'false');
      });
      PANEL_KEYS.forEach(function (key) {
        if (panels[key]) panels[key].classList.toggle('app-panel-hidden', key !== name);
      });
      if (wrap) wrap.scrollTop = 0;
    }

    tabs.forEach(function (tab) {
      tab.setAttribute('aria-selected', tab.classList.contains('app-tab-active') ? 'true' : 'false');
      tab.addEventListener('click', function () { activate(tab.getAttribute('data-app-tab')); });
    });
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
        if (status) {
          status.textContent = 'Loaded ' + (picked.filename || 'file') + '. Now type the password.';
          status.className = 'app-status app-status-info';
        }
      }).catch(function (err) {
        logError('pickFile failed:', err);
      });
    }, true);
  }

  function start() {
    setupTabs();
    startFocusPoll();
    setupNativePicker();
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start);
  } else {
    start();
  }
})();
