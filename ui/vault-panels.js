// The Lock and Open panels: mode, lock strength and phrase (generator, strength display and
// gate), the result card (save, recovery sheet, copy, the phrase shown until saved), and opening
// a pasted or loaded vault, recovery sheet, vault text or chat envelope, the first-start card
// and the lock presets' times measured on this machine. The vault module does the cryptography;
// keys come from off the page's thread. boot.js starts the panels once the crypto library is
// ready. Published as window.YolVaultPanels.
(function (root) {
  'use strict';

  const V = root.YolVault;
  const chatCrypto = root.YolChatCrypto;
  const shared = root.YolPage;
  const LOCK_PRESETS = V.LOCK_PRESETS;
  const DEFAULT_PRESET_KEY = V.DEFAULT_PRESET_KEY;
  const MIN_STRENGTH_SCORE = V.MIN_STRENGTH_SCORE;
  const NONCE_BYTES = V.NONCE_BYTES;
  const SALT_BYTES = V.SALT_BYTES;
  const b64encode = V.bytes.b64encode;
  const passwordStrength = V.passwordStrength;
  const deriveOffThread = V.derivers.offThread;

  function lib() {
    return root.sodium;
  }

  function fail(message) {
    throw new Error(message);
  }

  const MODE_TEXTS = {
    self: {
      headline: 'Just for me',
      helper: 'A note for yourself. Only your phrase opens it.',
    },
    share: {
      headline: 'Share with someone',
      helper: 'Send the file one way and tell them the phrase another way.',
    },
  };

  const page = {
    mode: 'self',
    presetKey: DEFAULT_PRESET_KEY,
    wrapNonce: null,
    salt: null,
    formsEnabled: false,
    // The self-test failed: both forms stay disabled for the life of the page.
    disabled: false,
    // A lock or an open is deriving its key: a second start of the same action is refused.
    busy: { lock: false, open: false },
    // The latest locked vault has been neither saved nor copied: leaving asks first.
    unkept: false,
  };

  const LEAVE_QUESTION = 'The locked vault has not been saved or copied yet. Leave it anyway?';

  const byId = shared.byId;
  const errorText = shared.errText;

  function setStatus(el, message, kind) {
    shared.setStatus(el, message, kind, 'vault-status');
  }

  function fileStamp(date) {
    return date.toISOString().replace(/[:.]/g, '-').replace('T', '_').replace('Z', '');
  }

  // Saves through the page's one save route (the host's dialog, or a browser download) and says
  // how it ended; a cancelled dialog says nothing. Resolves with the name saved under, or ''.
  function offerDownload(text, mime, fileName) {
    const resultStatus = byId('vault-encrypt-result-status');
    return shared.saveText({ filename: fileName, mime: mime, text: text }).then(function (r) {
      if (!r.saved) return '';
      markKept();
      setStatus(resultStatus, 'Saved to ' + (r.path || fileName) + '.', 'ok');
      return r.path ? r.path.replace(/^.*[\\/]/, '') : fileName;
    }, function (err) {
      setStatus(resultStatus, 'Could not save: ' + errorText(err), 'err');
      return '';
    });
  }

  function prepareLockInputs() {
    const s = lib();
    page.wrapNonce = s.randombytes_buf(NONCE_BYTES);
    page.salt = s.randombytes_buf(SALT_BYTES);
    const nonceEl = byId('vault-knob-nonce-value');
    const saltEl = byId('vault-knob-salt-value');
    if (nonceEl) nonceEl.textContent = b64encode(page.wrapNonce);
    if (saltEl) saltEl.textContent = b64encode(page.salt);
  }

  function selectMode(mode) {
    if (mode !== 'self' && mode !== 'share') return;
    page.mode = mode;
    ['self', 'share'].forEach(function (m) {
      const btn = byId('vault-mode-' + m);
      if (btn) btn.classList.toggle('vault-mode-active', m === mode);
    });
    const headline = byId('vault-mode-headline');
    const helper = byId('vault-mode-helper');
    if (headline) headline.textContent = MODE_TEXTS[mode].headline;
    if (helper) helper.textContent = MODE_TEXTS[mode].helper;
  }

  // A reveal button names what it does next: "Show" while its field is masked, "Hide" after.
  function setRevealed(field, on) {
    if (!field) return;
    field.type = on ? 'text' : 'password';
    const toggle = root.document.querySelector('[data-vault-reveal-target="' + field.id + '"]');
    if (toggle) toggle.textContent = on ? 'Hide' : 'Show';
  }

  // ---------- the lock presets' times on this machine ----------

  // Timed once with the same derivation a lock uses, kept in the preferences as
  // "quick strong vault" seconds ("0.1 0.3 0.6"); until then each preset says what it is for.
  const PRESET_PURPOSE = { quick: 'fastest', strong: 'recommended', vault: 'hardest to guess' };

  function secondsText(sec) {
    return 'about ' + (sec < 0.95 ? sec.toFixed(1) : String(Math.round(sec))) + ' s on this device';
  }

  function showPresetTimes(times) {
    Object.keys(LOCK_PRESETS).forEach(function (k, i) {
      const hint = root.document.querySelector('#vault-lock-preset-' + k + ' .vault-preset-hint');
      if (!hint) return;
      const sec = times ? times[i] : NaN;
      hint.textContent = isFinite(sec) && sec > 0 ? secondsText(sec) : PRESET_PURPOSE[k];
    });
  }

  function parseTimes(text) {
    const parts = typeof text === 'string' ? text.trim().split(/\s+/).map(Number) : [];
    const ok = parts.length === Object.keys(LOCK_PRESETS).length && parts.every(function (n) { return isFinite(n) && n > 0; });
    return ok ? parts : null;
  }

  // One derivation per preset, one after the other, with a throw-away phrase and salt.
  function timePresets(derive) {
    const times = [];
    return Object.keys(LOCK_PRESETS).reduce(function (chain, k) {
      return chain.then(function () {
        const p = LOCK_PRESETS[k];
        const started = Date.now();
        return derive({ password: 'timing only', salt: lib().randombytes_buf(SALT_BYTES), opslimit: p.opslimit, memlimit: p.memlimit })
          .then(function (key) {
            times.push(Math.max(0.05, (Date.now() - started) / 1000));
            if (key && key.fill) key.fill(0);
          });
      });
    }, Promise.resolve()).then(function () { return times; });
  }

  // Resolves when the Lock form is first used (the message typed in): a start writes nothing.
  function firstUse() {
    return new Promise(function (resolve) {
      const msg = byId('vault-encrypt-message');
      if (!msg) return;
      msg.addEventListener('input', function () { resolve(); }, { once: true });
    });
  }

  // The host's remembered times, or measured at the Lock form's first use and remembered.
  // Where nothing can be remembered (no host, or one without settings) nothing is measured:
  // the purposes stay. `when` (a promise) stands in for the first use in tests.
  function measurePresets(derive, when) {
    if (!shared.inHost) return Promise.resolve(null);
    return shared.invoke('settings_get').then(function (st) {
      const known = parseTimes(st && st.lock_seconds);
      if (known) return known;
      if (!st || !Object.prototype.hasOwnProperty.call(st, 'lock_seconds')) return null;
      return (when || firstUse()).then(function () {
        return timePresets(derive || deriveOffThread);
      }).then(function (times) {
        const text = times.map(function (t) { return t.toFixed(2); }).join(' ');
        return shared.invoke('settings_set', { values: { lock_seconds: text } }).then(function () { return times; },
          function () { return times; });
      });
    }).then(function (times) {
      showPresetTimes(times);
      return times;
    }, function () { return null; });
  }

  // ---------- the first start: what YOL does and three ways in ----------

  // Shown in the Lock tab while this device has no paired device (vaults sent or received
  // need one). Hidden for this run once a vault is locked or a way in is taken.
  function hasNothing() {
    if (!shared.inHost) return Promise.resolve(true);
    return shared.invoke('pairing_peers_list').then(function (list) {
      return Array.isArray(list) && list.length === 0;
    }, function () { return false; });
  }

  function wireStartCard() {
    const card = byId('app-start');
    if (!card) return;
    let done = false;
    const hide = function () { done = true; card.hidden = true; };
    const go = function (tab) {
      hide();
      const t = root.document.querySelector('.app-tab[data-app-tab="' + tab + '"]');
      if (t) t.click();
    };
    const lockBtn = byId('app-start-lock');
    const openBtn = byId('app-start-open');
    const pairBtn = byId('app-start-pair');
    if (lockBtn) lockBtn.addEventListener('click', function () {
      hide();
      const msg = byId('vault-encrypt-message');
      if (msg) msg.focus();
    });
    if (openBtn) openBtn.addEventListener('click', function () { go('open'); });
    if (pairBtn) pairBtn.addEventListener('click', function () { go('pair'); });
    shared.on('vault-locked', hide);
    hasNothing().then(function (nothing) { if (!done) card.hidden = !nothing; });
  }

  function selectPreset(key) {
    if (!Object.prototype.hasOwnProperty.call(LOCK_PRESETS, key)) return;
    page.presetKey = key;
    Object.keys(LOCK_PRESETS).forEach(function (k) {
      const btn = byId('vault-lock-preset-' + k);
      if (btn) btn.classList.toggle('vault-preset-active', k === key);
    });
  }

  // Every strength meter of the page (this panel's and the phrase dialogs') shows the score so.
  function paintStrength(fill, label, r) {
    if (fill) {
      const look = V.strengthLook(r.score);
      fill.style.width = look.width;
      fill.style.backgroundColor = look.color;
    }
    if (label) label.textContent = r.label;
  }

  // A meter for a phrase field elsewhere: { node, update(phrase) }.
  function strengthMeter() {
    const box = shared.el('div', 'vault-pw-strength');
    const bar = shared.el('div', 'vault-pw-strength-bar');
    const fill = shared.el('div', 'vault-pw-strength-fill');
    const label = shared.el('span', 'vault-pw-strength-label', '(empty)');
    bar.appendChild(fill);
    box.appendChild(bar);
    box.appendChild(label);
    return {
      node: box,
      update: function (phrase) { paintStrength(fill, label, passwordStrength(phrase)); },
    };
  }

  function updateStrength() {
    const doc = root.document;
    const field = byId('vault-encrypt-password');
    const pw = field ? field.value : '';
    const r = passwordStrength(pw);
    const meter = byId('vault-pw-strength');
    const fill = (meter && meter.querySelector('.vault-pw-strength-fill')) ||
      doc.querySelector('.vault-pw-strength-fill');
    const label = (meter && meter.querySelector('.vault-pw-strength-label')) ||
      doc.querySelector('.vault-pw-strength-label');
    paintStrength(fill, label, r);
    const submit = byId('vault-encrypt-submit');
    if (page.formsEnabled && submit) {
      const weak = r.score < MIN_STRENGTH_SCORE;
      submit.disabled = weak || page.busy.lock;
      submit.title = weak ? 'Phrase is too weak. Use 4+ random words or the generator button.' : '';
    }
    const hint = byId('vault-pw-hint');
    if (hint) {
      hint.textContent = pw ? r.hint : '';
      hint.className = 'vault-pw-hint ' +
        (r.score < MIN_STRENGTH_SCORE ? 'vault-pw-hint-weak' : 'vault-pw-hint-ok');
    }
  }

  // The phrase stays readable (masked) in the result until the user says it is saved or
  // starts a new message.
  function showResultPhrase(phrase) {
    const row = byId('vault-encrypt-result-phrase-row');
    const field = byId('vault-encrypt-result-phrase');
    if (!row || !field) return;
    field.value = phrase;
    setRevealed(field, false);
    row.hidden = false;
  }

  function forgetResultPhrase() {
    const row = byId('vault-encrypt-result-phrase-row');
    const field = byId('vault-encrypt-result-phrase');
    if (field) {
      field.value = '';
      setRevealed(field, false);
    }
    if (row) row.hidden = true;
  }

  function markKept() {
    page.unkept = false;
  }

  // A new vault, not yet kept: leaving its tab asks once; closing the window always asks.
  function markUnkept() {
    page.unkept = true;
    page.leaveAnswered = false;
  }

  // A vault handed to a peer counts as kept, as a saved or copied one does.
  function wireKeptSignals() {
    shared.on('vault-sent', markKept);
    shared.on('leave-confirmed', function (panel) { if (panel === 'lock') page.leaveAnswered = true; });
    shared.guardLeave('lock', function (closing) {
      return page.unkept && (closing || !page.leaveAnswered) ? LEAVE_QUESTION : '';
    });
  }

  function bindResultButtons(vault, envelopeId) {
    // The sheet names the file as it was last saved, or says it was not saved yet.
    let savedName = '';
    const status = byId('vault-encrypt-status');
    const resultStatus = byId('vault-encrypt-result-status');
    const fileText = V.vaultFileText(vault);
    const download = byId('vault-download-btn');
    const recovery = byId('vault-recovery-btn');
    const copy = byId('vault-copy-btn');
    if (download) {
      download.onclick = function (ev) {
        if (ev) ev.preventDefault();
        offerDownload(fileText, 'application/json', 'vault-' + fileStamp(new Date()) + '.vault.json').then(function (name) {
          if (name) savedName = name;
        });
      };
    }
    if (recovery) {
      recovery.onclick = function (ev) {
        if (ev) ev.preventDefault();
        offerDownload(V.buildRecoverySheet(vault, savedName, envelopeId, shared.publisherSite),
          'text/plain;charset=utf-8', 'vault-recovery-' + fileStamp(new Date()) + '.txt');
      };
    }
    if (copy) {
      copy.onclick = function (ev) {
        if (ev) ev.preventDefault();
        Promise.resolve().then(function () {
          const clip = root.navigator && root.navigator.clipboard;
          if (!clip || typeof clip.writeText !== 'function') {
            throw new Error('Clipboard API not available');
          }
          return clip.writeText(V.copyVaultText(vault));
        }).then(function () {
          markKept();
          setStatus(status, 'Copied vault text to clipboard', 'ok');
          setStatus(resultStatus, 'Copied vault text to clipboard', 'ok');
        }, function (err) {
          setStatus(status, 'Could not copy: ' + errorText(err), 'err');
          setStatus(resultStatus, 'Could not copy: ' + errorText(err), 'err');
        });
      };
    }
  }

  // While a derivation runs: a spinner and the elapsed time next to the button that started
  // it, and the action's own fields held (the rest of the window stays usable).
  const PROGRESS_TICK_MS = 100;

  function startProgress(action, button, fields) {
    page.busy[action] = true;
    if (button) button.disabled = true;
    fields.forEach(function (f) { if (f) f.readOnly = true; });
    const doc = root.document;
    let box = null;
    let timer = null;
    if (button && button.parentNode) {
      box = doc.createElement('span');
      box.className = 'vault-progress';
      box.id = button.id + '-progress';
      const spinner = doc.createElement('span');
      spinner.className = 'vault-progress-spinner';
      spinner.setAttribute('aria-hidden', 'true');
      const time = doc.createElement('span');
      time.className = 'vault-progress-time';
      box.appendChild(spinner);
      box.appendChild(time);
      button.parentNode.insertBefore(box, button.nextSibling);
      const started = Date.now();
      const tick = function () { time.textContent = ((Date.now() - started) / 1000).toFixed(1) + ' s'; };
      tick();
      timer = setInterval(tick, PROGRESS_TICK_MS);
    }
    return function stop() {
      if (timer) clearInterval(timer);
      if (box) box.remove();
      fields.forEach(function (f) { if (f) f.readOnly = false; });
      page.busy[action] = false;
      if (button) button.disabled = page.disabled;
    };
  }

  function runLock() {
    const status = byId('vault-encrypt-status');
    const submit = byId('vault-encrypt-submit');
    const msgField = byId('vault-encrypt-message');
    const pwField = byId('vault-encrypt-password');
    const stop = startProgress('lock', submit, [msgField, pwField]);
    let phrase = '';
    return Promise.resolve().then(function () {
      const message = msgField ? msgField.value : '';
      phrase = pwField ? pwField.value : '';
      if (passwordStrength(phrase).score < MIN_STRENGTH_SCORE) {
        fail('Phrase is too weak to lock. Use 4+ random words or click the generator button.');
      }
      const preset = LOCK_PRESETS[page.presetKey] || LOCK_PRESETS[DEFAULT_PRESET_KEY];
      return V.encryptVaultAsync({
        plaintext: message, password: phrase, mode: page.mode,
        salt: page.salt, wrapNonce: page.wrapNonce,
        opslimit: preset.opslimit, memlimit: preset.memlimit,
      }, deriveOffThread);
    }).then(function (vault) {
      stop();
      if (msgField) msgField.value = '';
      if (pwField) pwField.value = '';
      setRevealed(pwField, false);
      const envelopeId = V.computeEnvelopeId(vault);
      prepareLockInputs(); // no two locks share a salt or wrap nonce
      updateStrength();
      const jsonEl = byId('vault-encrypt-result-json');
      const idEl = byId('vault-encrypt-result-envelope-id');
      const box = byId('vault-encrypt-result');
      if (jsonEl) jsonEl.textContent = V.vaultFileText(vault);
      if (idEl) idEl.textContent = envelopeId;
      setStatus(byId('vault-encrypt-result-status'), '', null);
      showResultPhrase(phrase);
      markUnkept();
      if (box) box.classList.remove('vault-hidden');
      bindResultButtons(vault, envelopeId);
      shared.emit('vault-locked');
      setStatus(status, 'Locked. Keep the vault: save it, copy it or send it.', 'ok');
      if (box) {
        // The result replaces the form as the thing to act on: bring it into view with the focus.
        box.scrollIntoView({ block: 'start' });
        box.focus({ preventScroll: true });
      }
    }).catch(function (e) {
      stop();
      setStatus(status, errorText(e), 'err');
    });
  }

  // The opened message replaces the form as the thing to read: in view, with the focus.
  function showOpened(plaintext, meta) {
    const textEl = byId('vault-decrypt-result-text');
    const metaEl = byId('vault-decrypt-result-meta');
    const box = byId('vault-decrypt-result');
    if (textEl) textEl.textContent = plaintext;
    if (metaEl) metaEl.textContent = meta;
    if (!box) return;
    box.classList.remove('vault-hidden');
    box.scrollIntoView({ block: 'start' });
    (textEl || box).focus({ preventScroll: true });
  }

  function clearOpened() {
    const textEl = byId('vault-decrypt-result-text');
    const metaEl = byId('vault-decrypt-result-meta');
    const box = byId('vault-decrypt-result');
    if (box) box.classList.add('vault-hidden');
    if (textEl) textEl.textContent = '';
    if (metaEl) metaEl.textContent = '';
  }

  function runOpen() {
    const status = byId('vault-decrypt-status');
    const submit = byId('vault-decrypt-submit');
    const input = byId('vault-decrypt-input');
    const pwField = byId('vault-decrypt-password');
    const stop = startProgress('open', submit, [input, pwField]);
    return Promise.resolve().then(function () {
      const text = input ? input.value : '';
      const phrase = pwField ? pwField.value : '';
      const chat = chatCrypto.tryDecryptChatEnvelope(text, phrase);
      if (chat) {
        if (pwField) pwField.value = '';
        setStatus(status, 'Chat message opened.', 'ok');
        showOpened(chat.plaintext, chat.meta);
        return;
      }
      const vault = V.parseVaultInput(text);
      return V.decryptVaultAsync({ vault: vault, password: phrase }, deriveOffThread).then(function (plaintext) {
        if (pwField) pwField.value = '';
        setRevealed(pwField, false);
        setStatus(status, 'Opened.', 'ok');
        showOpened(plaintext, (vault.mode === 'share' ? 'Shared with you' : 'Your own note') +
          ' \u00b7 locked ' + String(vault.created_at).replace('T', ' ').replace(/\.\d+/, '').replace('Z', ' UTC'));
        // The text that opened, for a panel that handed it over (the inbox marks its item opened).
        shared.emit('vault-opened', { text: text });
      });
    }).catch(function (e) {
      shared.showFailure(status, e, { family: 'vault-status' });
    }).then(stop);
  }

  function loadFileIntoOpen(file) {
    const status = byId('vault-decrypt-status');
    const input = byId('vault-decrypt-input');
    if (!file) return;
    const reader = new FileReader();
    reader.onload = function () {
      if (input) input.value = String(reader.result);
      setStatus(status, 'Loaded ' + file.name + '. Now type its phrase.', 'info');
    };
    reader.onerror = function () {
      setStatus(status, 'Could not read file', 'err');
    };
    try {
      reader.readAsText(file, 'UTF-8');
    } catch (e) {
      setStatus(status, 'Could not read file', 'err');
    }
  }

  function wireDropzone() {
    const zone = byId('vault-decrypt-dropzone');
    const fileInput = byId('vault-decrypt-file');
    if (zone) {
      ['dragenter', 'dragover'].forEach(function (type) {
        zone.addEventListener(type, function (ev) {
          ev.preventDefault();
          zone.classList.add('vault-dropzone-hover');
        });
      });
      zone.addEventListener('dragleave', function () {
        zone.classList.remove('vault-dropzone-hover');
      });
      zone.addEventListener('drop', function (ev) {
        ev.preventDefault();
        zone.classList.remove('vault-dropzone-hover');
        const files = ev.dataTransfer && ev.dataTransfer.files;
        if (files && files.length > 0) loadFileIntoOpen(files[0]);
      });
    }
    if (fileInput) {
      fileInput.addEventListener('change', function () {
        const files = fileInput.files;
        if (files && files.length > 0) loadFileIntoOpen(files[0]);
        fileInput.value = ''; // choosing the same file again still fires
      });
    }
  }

  function wireToggles() {
    const doc = root.document;
    Array.prototype.forEach.call(doc.querySelectorAll('[data-vault-reveal-target]'), function (btn) {
      btn.addEventListener('click', function (ev) {
        ev.preventDefault();
        const target = byId(btn.getAttribute('data-vault-reveal-target'));
        if (target) setRevealed(target, target.type === 'password');
      });
    });
    Array.prototype.forEach.call(doc.querySelectorAll('[data-vault-tooltip-toggle]'), function (el) {
      el.addEventListener('click', function () {
        const target = byId(el.getAttribute('data-vault-tooltip-toggle'));
        if (target) target.classList.toggle('vault-tooltip-open');
      });
    });
  }

  // Emptying the vault text takes the old message and its status with it.
  function wireOpenInput() {
    const input = byId('vault-decrypt-input');
    if (!input) return;
    input.addEventListener('input', function () {
      if (input.value.trim()) return;
      clearOpened();
      setStatus(byId('vault-decrypt-status'), '', null);
    });
  }

  function wireForms() {
    const lockForm = byId('vault-encrypt-form');
    const openForm = byId('vault-decrypt-form');
    if (lockForm) {
      lockForm.addEventListener('submit', function (ev) {
        ev.preventDefault();
        if (page.busy.lock || page.disabled) return; // one lock at a time
        page.busy.lock = true;
        setStatus(byId('vault-encrypt-status'), 'Encrypting...', 'info');
        const submit = byId('vault-encrypt-submit');
        if (submit) submit.disabled = true;
        // A timer, not an animation frame: the status paints first and the work also
        // runs when the window is in the background.
        setTimeout(runLock, 0);
      });
    }
    if (openForm) {
      openForm.addEventListener('submit', function (ev) {
        ev.preventDefault();
        if (page.busy.open || page.disabled) return; // one open at a time
        page.busy.open = true;
        setStatus(byId('vault-decrypt-status'), 'Decrypting...', 'info');
        clearOpened(); // an older message must not pass for this one's
        const submit = byId('vault-decrypt-submit');
        if (submit) submit.disabled = true;
        setTimeout(runOpen, 0);
      });
    }
  }

  function wirePanels() {
    ['self', 'share'].forEach(function (m) {
      const btn = byId('vault-mode-' + m);
      if (btn) btn.addEventListener('click', function (ev) { ev.preventDefault(); selectMode(m); });
    });
    selectMode('self');

    const regenNonce = byId('vault-regen-nonce');
    const regenSalt = byId('vault-regen-salt');
    if (regenNonce) {
      regenNonce.addEventListener('click', function (ev) {
        ev.preventDefault();
        page.wrapNonce = lib().randombytes_buf(NONCE_BYTES);
        const el = byId('vault-knob-nonce-value');
        if (el) el.textContent = b64encode(page.wrapNonce);
      });
    }
    if (regenSalt) {
      regenSalt.addEventListener('click', function (ev) {
        ev.preventDefault();
        page.salt = lib().randombytes_buf(SALT_BYTES);
        const el = byId('vault-knob-salt-value');
        if (el) el.textContent = b64encode(page.salt);
      });
    }

    Object.keys(LOCK_PRESETS).forEach(function (k) {
      const btn = byId('vault-lock-preset-' + k);
      if (btn) btn.addEventListener('click', function (ev) { ev.preventDefault(); selectPreset(k); });
    });

    const generate = byId('vault-pw-generate');
    const pwField = byId('vault-encrypt-password');
    if (generate) {
      generate.addEventListener('click', function (ev) {
        ev.preventDefault();
        if (!pwField) return;
        pwField.value = V.generatePassphrase();
        setRevealed(pwField, true);
        updateStrength();
      });
    }
    if (pwField) pwField.addEventListener('input', updateStrength);
    const msgField = byId('vault-encrypt-message');
    if (msgField) msgField.addEventListener('input', forgetResultPhrase);
    const phraseSaved = byId('vault-phrase-saved-btn');
    if (phraseSaved) {
      phraseSaved.addEventListener('click', function (ev) {
        ev.preventDefault();
        forgetResultPhrase();
        const box = byId('vault-encrypt-result');
        if (box) box.focus();
      });
    }
    wireKeptSignals();
    wireOpenInput();
    wireStartCard();
    showPresetTimes(null);

    selectPreset(page.presetKey);
    updateStrength();
    wireForms();
    wireToggles();
    wireDropzone();
    updateStrength(); // the gate: Lock stays disabled until the phrase is strong enough
  }

  // The crypto library is ready: the submits work from now on (until a failed self-test).
  function enable() {
    const openSubmit = byId('vault-decrypt-submit');
    const lockSubmit = byId('vault-encrypt-submit');
    if (openSubmit) openSubmit.disabled = false;
    if (lockSubmit) lockSubmit.disabled = false;
    page.formsEnabled = true;
  }

  // The self-test failed after "Ready": both forms are disabled again, for good.
  function disable() {
    page.disabled = true;
    page.formsEnabled = false;
    ['vault-decrypt-submit', 'vault-encrypt-submit'].forEach(function (id) {
      const el = byId(id);
      if (el) el.disabled = true;
    });
  }

  function start() {
    prepareLockInputs();
    wirePanels();
  }

  root.YolVaultPanels = Object.freeze({
    enable: enable, start: start, disable: disable, strengthMeter: strengthMeter, measurePresets: measurePresets,
  });
})(window);
