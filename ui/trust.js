// Trust you can see: the Devices list of the Pair tab (badge, safety number, verify, unpair),
// the safety number shown first right after a pairing, comparing it by camera or pasted
// text, and the phrase dialog for seal phrases (the vault module's generator and the page's
// strength meter). Publishes window.YolTrust for the pairing panel. Peer-supplied text reaches the
// page through textContent only.
(function () {
  'use strict';

  var shared = window.YolPage;
  if (!shared) return;
  var invoke = shared.invoke;
  var errText = shared.errText;
  var setStatus = shared.setStatus;
  var ask = shared.ask;

  var SAFETY_QR_PREFIX = 'YOL-SN-V1 ';
  var SAFETY_DIGITS = 30;
  var GENERATED_WORDS = window.YolVault.UNSTRETCHED_PHRASE_WORDS;

  var onMac = /Mac/i.test(String(navigator.platform || ''));

  var $ = shared.byId;
  var el = shared.el;
  var button = shared.button;
  var str = shared.str;
  var clear = shared.clear;

  // ---------- words ----------

  // This platform's words for texts first written for another one.
  var PLATFORM = onMac ? {
    computer: 'this Mac', passwordPrompt: 'your macOS password prompt', switchKeys: 'Cmd+Tab',
    lookElsewhere: ' or check your menu bar',
  } : {
    computer: 'this computer', passwordPrompt: 'the password prompt', switchKeys: 'Alt+Tab', lookElsewhere: '',
  };

  // A masked field with its Show button.
  function secretField(id, labelText, placeholder) {
    var wrap = el('div', 'vault-field trust-field');
    var label = el('label', null, labelText);
    label.htmlFor = id;
    var row = el('div', 'vault-input-with-toggle');
    var input = document.createElement('input');
    input.type = 'password';
    input.id = id;
    input.autocomplete = 'off';
    input.spellcheck = false;
    input.setAttribute('autocapitalize', 'off');
    if (placeholder) input.placeholder = placeholder;
    var show = button('Show', 'app-btn vault-reveal-btn');
    show.addEventListener('click', function () {
      var hidden = input.type === 'password';
      input.type = hidden ? 'text' : 'password';
      show.textContent = hidden ? 'Hide' : 'Show';
    });
    row.appendChild(input);
    row.appendChild(show);
    wrap.appendChild(label);
    wrap.appendChild(row);
    return { node: wrap, input: input, show: show };
  }

  // ---------- dialogs ----------

  function overlay(id, titleText) {
    var root = el('div', 'app-dialog-overlay trust-dialog');
    root.id = id;
    root.hidden = true;
    root.setAttribute('role', 'dialog');
    root.setAttribute('aria-modal', 'true');
    var card = el('div', 'app-modal-card trust-card');
    var title = el('h2', 'app-modal-title', titleText);
    title.id = id + '-title';
    root.setAttribute('aria-labelledby', title.id);
    card.appendChild(title);
    root.appendChild(card);
    document.body.appendChild(root);
    return { root: root, card: card, title: title };
  }

  var phraseDlg = null;

  // Asks for a phrase in the page: masked with Show, a confirmation field when `confirm`,
  // the generator and the strength meter. Resolves with the phrase, or null on Cancel.
  function askPhrase(opts) {
    opts = opts || {};
    if (phraseDlg && phraseDlg.cancel) phraseDlg.cancel();
    var d = overlay('trust-phrase-dialog', str(opts.title) || 'Seal phrase');
    var text = el('p', 'trust-text', str(opts.text));
    text.id = 'trust-phrase-text';
    d.card.appendChild(text);
    var first = secretField('trust-phrase-input', opts.confirm ? 'Seal phrase' : 'Phrase', opts.placeholder || '');
    var row = el('div', 'vault-field-row trust-gen-row');
    var gen = null;
    if (opts.confirm) {
      gen = button('Pick ' + GENERATED_WORDS + ' random words for me', 'app-btn-link', 'trust-phrase-generate');
      row.appendChild(gen);
    }
    d.card.appendChild(first.node);
    var meter = null;
    var second = null;
    if (opts.confirm) {
      meter = window.YolVaultPanels.strengthMeter();
      first.node.appendChild(meter.node);
      first.node.appendChild(row);
      second = secretField('trust-phrase-confirm', 'Type it again', '');
      d.card.appendChild(second.node);
    }
    var status = el('div', 'app-status');
    status.id = 'trust-phrase-status';
    status.setAttribute('role', 'status');
    d.card.appendChild(status);
    var actions = el('div', 'app-modal-actions');
    var cancel = button('Cancel', 'app-btn', 'trust-phrase-cancel');
    var ok = button(str(opts.okLabel) || 'OK', 'app-btn', 'trust-phrase-ok');
    actions.appendChild(cancel);
    actions.appendChild(ok);
    d.card.appendChild(actions);

    return new Promise(function (resolve) {
      var done = false;
      function finish(value) {
        if (done) return;
        done = true;
        first.input.value = '';
        if (second) second.input.value = '';
        if (d.root.parentNode) d.root.parentNode.removeChild(d.root);
        if (phraseDlg === state) phraseDlg = null;
        resolve(value);
      }
      var state = { cancel: function () { finish(null); } };
      phraseDlg = state;
      function submit() {
        var phrase = first.input.value;
        if (!phrase.trim()) { setStatus(status, 'Enter a phrase first.', 'err'); return; }
        if (second && second.input.value !== phrase) {
          setStatus(status, 'The two phrases differ. Type the same phrase twice.', 'err');
          return;
        }
        finish(phrase);
      }
      if (meter) first.input.addEventListener('input', function () { meter.update(first.input.value); });
      if (gen) {
        gen.addEventListener('click', function () {
          var p = window.YolVault.generatePassphrase(GENERATED_WORDS);
          first.input.value = p;
          second.input.value = p;
          // A generated phrase must be seen to be passed on.
          first.input.type = 'text';
          first.show.textContent = 'Hide';
          meter.update(p);
        });
      }
      ok.addEventListener('click', submit);
      cancel.addEventListener('click', function () { finish(null); });
      d.root.addEventListener('keydown', function (ev) {
        if (ev.isComposing) return;
        if (ev.key === 'Escape') { ev.preventDefault(); finish(null); }
        else if (ev.key === 'Enter' && ev.target && ev.target.tagName === 'INPUT') { ev.preventDefault(); submit(); }
      });
      d.root.hidden = false;
      // At once: a delayed focus would pull keys typed meanwhile into the first field.
      first.input.focus();
    });
  }

  // ---------- comparing safety numbers ----------

  // The 30 digits of a safety number given as its text or as the code's text; null otherwise.
  function safetyDigits(text) {
    var t = str(text).trim();
    if (t.indexOf(SAFETY_QR_PREFIX.trim()) === 0) t = t.slice(SAFETY_QR_PREFIX.trim().length);
    t = t.replace(/\s+/g, '');
    return /^\d+$/.test(t) && t.length === SAFETY_DIGITS ? t : null;
  }

  // The number, its QR code and the ways to compare it with the other device. onVerified
  // runs once the peer is marked verified here (by a matching scan or paste).
  function numberPanel(peer, number, onVerified) {
    var name = str(peer.peer_name);
    var box = el('div', 'trust-number');
    var big = el('div', 'pair-safety-number trust-number-text', number || '…');
    box.appendChild(big);
    var qr = el('div', 'pair-qr-svg trust-number-qr');
    box.appendChild(qr);
    box.appendChild(el('p', 'pair-result-hint', 'Compare this number with ' + name +
      ' in person: read it aloud, or scan the code on their screen.'));

    var tools = el('div', 'trust-compare');
    var scan = button('Scan their code', 'app-btn app-btn-small trust-scan-btn');
    var video = document.createElement('video');
    video.className = 'pair-video';
    video.hidden = true;
    video.muted = true;
    video.setAttribute('playsinline', '');
    var details = el('details', 'trust-paste');
    details.appendChild(el('summary', null, 'Or paste the number from their device'));
    var paste = document.createElement('textarea');
    paste.rows = 2;
    paste.className = 'trust-paste-input';
    paste.setAttribute('aria-label', 'Their safety number');
    paste.spellcheck = false;
    var compareBtn = button('Compare', 'app-btn app-btn-small trust-compare-btn');
    details.appendChild(paste);
    details.appendChild(compareBtn);
    // setStatus owns the line's class list; the wrapper carries the name.
    var resultWrap = el('div', 'trust-compare-result');
    var result = el('div', 'app-status');
    result.setAttribute('role', 'status');
    result.setAttribute('aria-live', 'polite');
    resultWrap.appendChild(result);
    tools.appendChild(scan);
    tools.appendChild(video);
    tools.appendChild(details);
    box.appendChild(tools);
    box.appendChild(resultWrap);

    var ours = safetyDigits(number);
    var stream = null;
    var frame = null;
    var canvas = null;

    var loaded = invoke('pairing_safety_qr', { peerId: peer.id }).then(function (r) {
      r = r || {};
      if (!number && r.safety_number) {
        number = str(r.safety_number);
        big.textContent = number;
        ours = safetyDigits(number);
      }
      putSvg(qr, r.qr_svg);
    }, function () {
      // No code: the number alone still serves.
      qr.hidden = true;
    });
    if (!number) {
      loaded = loaded.then(function () {
        if (number) return;
        return invoke('pairing_safety_number', { peerId: peer.id }).then(function (sn) {
          number = str(sn);
          big.textContent = number;
          ours = safetyDigits(number);
        }, function (e) { big.textContent = 'Could not compute the safety number: ' + errText(e); });
      });
    }

    function stopCamera() {
      if (frame !== null) cancelAnimationFrame(frame);
      frame = null;
      if (stream) stream.getTracks().forEach(function (t) { try { t.stop(); } catch (e) { /* ended */ } });
      stream = null;
      video.srcObject = null;
      video.hidden = true;
      scan.textContent = 'Scan their code';
    }

    function compare(text) {
      var theirs = safetyDigits(text);
      if (!theirs) {
        setStatus(result, 'That is not a safety number. It has six groups of five digits.', 'err');
        return Promise.resolve(false);
      }
      if (!ours || theirs !== ours) {
        setStatus(result, 'The numbers differ. Do not trust this pairing: unpair ' + name +
          ' and pair again in person. Nothing was marked.', 'err');
        return Promise.resolve(false);
      }
      return invoke('pairing_verify_peer', { peerId: peer.id }).then(function () {
        setStatus(result, 'The numbers match. ' + name + ' is verified.', 'ok');
        if (onVerified) onVerified();
        return true;
      }, function (e) {
        setStatus(result, 'Could not mark as verified: ' + errText(e), 'err');
        return false;
      });
    }

    function scanFrame() {
      frame = null;
      if (!stream) return;
      if (video.readyState < video.HAVE_ENOUGH_DATA || !video.videoWidth) {
        frame = requestAnimationFrame(scanFrame);
        return;
      }
      var w = video.videoWidth;
      var h = video.videoHeight;
      if (!canvas) canvas = document.createElement('canvas');
      canvas.width = w;
      canvas.height = h;
      var ctx = canvas.getContext('2d', { willReadFrequently: true });
      ctx.drawImage(video, 0, 0, w, h);
      var found = typeof window.jsQR === 'function' ? window.jsQR(ctx.getImageData(0, 0, w, h).data, w, h) : null;
      if (found && found.data) {
        stopCamera();
        compare(String(found.data));
        return;
      }
      frame = requestAnimationFrame(scanFrame);
    }

    scan.addEventListener('click', function () {
      if (stream) { stopCamera(); return; }
      var md = navigator.mediaDevices;
      var req = md && typeof md.getUserMedia === 'function'
        ? md.getUserMedia({ video: { facingMode: { ideal: 'environment' } }, audio: false })
        : Promise.reject(new Error('No camera found'));
      setStatus(result, 'Requesting camera access...', 'info');
      req.then(function (s) {
        stream = s;
        video.srcObject = s;
        video.hidden = false;
        return video.play();
      }).then(function () {
        if (!stream) return;
        setStatus(result, 'Point the camera at the code on ' + name + '\'s screen.', 'info');
        scan.textContent = 'Stop camera';
        frame = requestAnimationFrame(scanFrame);
      }).catch(function (e) {
        stopCamera();
        setStatus(result, 'The camera is not available (' + errText(e) + '). Paste the number instead.', 'err');
      });
    });
    compareBtn.addEventListener('click', function () { compare(paste.value); });

    return { node: box, stop: stopCamera, loaded: loaded, compare: compare };
  }

  // The host draws the code; parse it as an SVG document rather than pasting markup.
  function putSvg(holder, svgText) {
    clear(holder);
    var doc = new DOMParser().parseFromString(str(svgText), 'image/svg+xml');
    var root = doc.documentElement;
    if (!root || root.nodeName.toLowerCase() !== 'svg' || doc.getElementsByTagName('parsererror').length) {
      holder.hidden = true;
      return;
    }
    holder.appendChild(document.importNode(root, true));
  }

  // Right after a pairing: the number first, with "Numbers match" (marks the peer verified)
  // and "Not now". Resolves once the dialog is closed, with true when the peer is verified.
  function confirmNumber(peer, number) {
    var name = str(peer.peer_name);
    var d = overlay('trust-sn-dialog', 'Paired with ' + name + '. Compare the safety number');
    var verified = false;
    var matchBtn = button('Numbers match', 'app-btn', 'trust-sn-match');
    var laterBtn = button('Not now', 'app-btn', 'trust-sn-later');
    var panel = numberPanel(peer, number, function () {
      verified = true;
      finish();
    });
    d.card.appendChild(panel.node);
    var status = el('div', 'app-status');
    status.id = 'trust-sn-status';
    status.setAttribute('role', 'status');
    d.card.appendChild(status);
    var actions = el('div', 'app-modal-actions');
    actions.appendChild(laterBtn);
    actions.appendChild(matchBtn);
    d.card.appendChild(actions);
    var resolveIt;
    var closed = false;
    function finish() {
      if (closed) return;
      closed = true;
      panel.stop();
      if (d.root.parentNode) d.root.parentNode.removeChild(d.root);
      refreshDevices();
      resolveIt(verified);
    }
    matchBtn.addEventListener('click', function () {
      matchBtn.disabled = true;
      invoke('pairing_verify_peer', { peerId: peer.id }).then(function () {
        verified = true;
        finish();
      }, function (e) {
        matchBtn.disabled = false;
        setStatus(status, 'Could not mark as verified: ' + errText(e), 'err');
      });
    });
    laterBtn.addEventListener('click', finish);
    d.root.addEventListener('keydown', function (ev) {
      if (ev.key === 'Escape') { ev.preventDefault(); finish(); }
    });
    d.root.hidden = false;
    matchBtn.focus();
    return new Promise(function (resolve) { resolveIt = resolve; });
  }

  // ---------- Devices section ----------

  function dateText(iso) {
    var d = new Date(str(iso));
    if (!iso || isNaN(d.getTime())) return 'unknown';
    return d.toLocaleDateString([], { year: 'numeric', month: 'short', day: 'numeric' });
  }

  function badge(trust) {
    var ok = trust === 'verified';
    return el('span', 'pair-trust ' + (ok ? 'pair-trust-verified' : 'pair-trust-unverified'),
      ok ? 'Verified' : 'Not verified');
  }

  var listEl = null;
  var devicesSeq = 0;
  var lastShown = null; // the list last drawn, as JSON

  function dateTimeText(iso) {
    var d = new Date(str(iso));
    if (!iso || isNaN(d.getTime())) return '';
    return dateText(iso) + ', ' + d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  }

  // Where vaults and messages for the peer go: the relays it told (the first takes them, the
  // others when it does not answer), else this device's own.
  function relaysText(peer) {
    var name = str(peer.peer_name) || 'this device';
    var told = Array.isArray(peer.relays) ? peer.relays.filter(function (r) { return r && r.host; }) : [];
    if (!told.length) {
      return 'Reached through this device\u2019s relays: ' + name + '\u2019s app has not said which relays it uses.';
    }
    var where = told.map(function (r) { return str(r.host) + ':' + str(r.port); });
    var learned = dateTimeText(peer.relays_learned_at);
    return 'Reached through ' + where[0] +
      (where.length > 1 ? ' (then ' + where.slice(1).join(', then ') + ')' : '') +
      (learned ? ' \u00b7 ' + name + ' told this on ' + learned : '');
  }

  // A pairing the peer removed: nothing is sent to it any more; what is left is to remove it here too.
  function removedRow(row, peer, text) {
    row.classList.add('trust-device-gone');
    var note = el('div', 'app-status app-status-warn trust-device-removed');
    note.setAttribute('role', 'status');
    note.appendChild(el('span', null, text + shared.removedConsequence));
    var go = button(shared.removeTooLabel(peer.peer_name), 'app-btn app-btn-small trust-remove-too');
    note.appendChild(go);
    row.appendChild(note);
    var status = el('div', 'app-status');
    status.setAttribute('role', 'status');
    row.appendChild(status);
    go.addEventListener('click', function () {
      go.disabled = true;
      invoke('pairing_unpair', { peerId: peer.id }).then(function () {
        refreshDevices();
      }, function (e) {
        go.disabled = false;
        shared.showFailure(status, e, { lead: 'Could not remove the pairing: ' });
      });
    });
    return row;
  }

  function deviceRow(peer) {
    var row = el('div', 'trust-device');
    row.setAttribute('data-peer-id', str(peer.id));
    var head = el('div', 'trust-device-head');
    var who = el('div', 'trust-device-who');
    who.appendChild(el('strong', 'trust-device-name', str(peer.peer_name)));
    who.appendChild(el('span', 'trust-device-device', str(peer.peer_device)));
    head.appendChild(who);
    head.appendChild(badge(str(peer.trust)));
    row.appendChild(head);
    var meta = el('div', 'trust-device-meta',
      (peer.paired_at ? 'Paired ' + dateText(peer.paired_at) + ' · ' : '') + 'Last seen ' + dateText(peer.last_seen_at));
    row.appendChild(meta);
    var removed = shared.removedText(peer);
    if (removed) return removedRow(row, peer, removed);
    row.appendChild(el('div', 'trust-device-relays', relaysText(peer)));

    var actions = el('div', 'trust-device-actions');
    var showBtn = button('Show safety number', 'app-btn app-btn-small trust-show-sn');
    var verifyBtn = button('Mark as verified', 'app-btn app-btn-small trust-verify');
    verifyBtn.disabled = true;
    verifyBtn.title = 'Show the safety number and compare it first.';
    var unpairBtn = button('Unpair', 'app-btn app-btn-small trust-unpair');
    actions.appendChild(showBtn);
    if (peer.trust !== 'verified') actions.appendChild(verifyBtn);
    actions.appendChild(unpairBtn);
    row.appendChild(actions);
    var statusWrap = el('div', 'trust-device-status');
    var status = el('div', 'app-status');
    status.setAttribute('role', 'status');
    statusWrap.appendChild(status);
    row.appendChild(statusWrap);

    var panel = null;
    showBtn.addEventListener('click', function () {
      if (panel) {
        panel.stop();
        row.removeChild(panel.node);
        panel = null;
        showBtn.textContent = 'Show safety number';
        return;
      }
      panel = numberPanel(peer, '', function () { refreshDevices(); });
      row.insertBefore(panel.node, statusWrap);
      showBtn.textContent = 'Hide safety number';
      verifyBtn.disabled = false;
      verifyBtn.title = '';
    });
    verifyBtn.addEventListener('click', function () {
      verifyBtn.disabled = true;
      invoke('pairing_verify_peer', { peerId: peer.id }).then(function () {
        refreshDevices();
      }, function (e) {
        verifyBtn.disabled = false;
        setStatus(status, 'Could not mark as verified: ' + errText(e), 'err');
      });
    });
    unpairBtn.addEventListener('click', function () {
      ask('Unpair ' + str(peer.peer_name) + ' / ' + str(peer.peer_device) +
        '? You will need to pair again in person to send or chat.').then(function (yes) {
        if (!yes) return;
        return invoke('pairing_unpair', { peerId: peer.id }).then(function () {
          if (panel) panel.stop();
          refreshDevices();
        }, function (e) {
          setStatus(status, 'Unpair failed: ' + errText(e), 'err');
        });
      });
    });
    return row;
  }

  function refreshDevices() {
    if (!listEl) return Promise.resolve();
    var seq = ++devicesSeq;
    return invoke('pairing_peers_list').then(function (list) {
      if (seq !== devicesSeq) return;
      var peers = Array.isArray(list) ? list.filter(function (p) { return p && typeof p.id === 'string'; }) : [];
      // Unchanged: an open safety number stays open.
      var shown = JSON.stringify(peers);
      if (shown === lastShown) return;
      lastShown = shown;
      clear(listEl);
      if (!peers.length) {
        listEl.appendChild(el('p', 'pair-peer-empty', 'No paired devices yet. Show or scan a QR code above.'));
        return;
      }
      peers.forEach(function (p) { listEl.appendChild(deviceRow(p)); });
    }, function (e) {
      if (seq !== devicesSeq) return;
      lastShown = null;
      clear(listEl);
      listEl.appendChild(el('p', 'pair-peer-empty', 'Could not load paired devices: ' + errText(e)));
    });
  }

  function initDevices() {
    listEl = $('pair-devices-list');
    if (!listEl || !shared.inHost) return;
    var tab = $('app-tab-pair');
    if (tab) tab.addEventListener('click', function () { refreshDevices(); });
    // Loaded when the Pair tab is shown, not at every start.
    var panel = $('app-panel-pair');
    var inView = function () { return !!panel && !panel.classList.contains('app-panel-hidden'); };
    if (inView()) refreshDevices();
    // A restored backup, a pairing or an unpairing anywhere: a list already shown reads again.
    shared.onHostEvent('identity://changed', function () {
      if (inView() || lastShown !== null) refreshDevices();
    });
    // The peer removed the pairing: its row says so at once.
    shared.onHostEvent('peer://removed', function () {
      if (inView() || lastShown !== null) refreshDevices();
    });
  }

  window.YolTrust = Object.freeze({
    platform: PLATFORM,
    askPhrase: askPhrase,
    confirmNumber: confirmNumber,
    safetyDigits: safetyDigits,
    refreshDevices: refreshDevices,
  });

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', initDevices);
  else initDevices();
})();
