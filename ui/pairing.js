// Pair tab: show / scan / paste a pairing invite, accept it, the peer picker of the Lock
// result card (send, seal, unpair, relay fallback), the relay inbox, the vaults sent and how
// far each got, and the identity backup section with its banner. Loads after the chat panel
// and trust scripts, whose helpers it uses (jsQR comes with the first scan). It hears of a new
// locked vault and tells of a sent one through YolPage's event bus.
// Every peer-supplied or stored value reaches the page through textContent.
(function () {
  'use strict';

  var shared = window.YolPage;
  if (!shared || !shared.inHost) return;
  var pairTab = document.getElementById('app-tab-pair');
  if (!pairTab) return;

  var invoke = shared.invoke;
  var errText = shared.errText;
  var setStatus = shared.setStatus;
  var logError = shared.logError;
  var ask = shared.ask;

  var POLL_MS = 2000;
  var MAX_POLLS = 150; // five minutes of polling
  var PHRASE_DIALOG_DELAY_MS = 400;
  var EXPORT_WATCHDOG_MS = 6000;
  var MIN_BACKUP_CHARS = 12;
  var SENT_SHOWN = 5; // sent vaults listed before "Show all"
  var RISK_DISMISS_KEY = 'yol_identity_risk_banner_dismissed_this_session';

  var $ = shared.byId;
  var el = shared.el;
  var str = shared.str;
  var onHostEvent = shared.onHostEvent;

  function utcDate() { return new Date().toISOString().slice(0, 10); }

  function utf8Bytes(text) { return Array.from(new TextEncoder().encode(text)); }

  function sizeText(n) {
    n = Number(n) || 0;
    if (n < 1024) return n + ' B';
    if (n < 1024 * 1024) return (n / 1024).toFixed(n < 10240 ? 1 : 0) + ' KB';
    return (n / (1024 * 1024)).toFixed(1) + ' MB';
  }

  function timeText(ms) {
    var when = new Date(Number(ms));
    return isNaN(when.getTime()) || !Number(ms) ? '' : when.toLocaleString();
  }

  // ---------- chat panel hand-over ----------

  // Right after a pairing: the safety number first ("Numbers match" / "Not now"), then the
  // shared chat phrase, never one on top of the other. onSaved runs only when the chat panel
  // really holds a key for the peer afterwards.
  function runPhraseDialog(peerId, peerName, onSaved, onFailed, number) {
    var trust = window.YolTrust;
    var first = trust && typeof trust.confirmNumber === 'function'
      ? trust.confirmNumber({ id: peerId, peer_name: peerName }, number || '').catch(function () { return false; })
      : new Promise(function (ok) { setTimeout(ok, PHRASE_DIALOG_DELAY_MS); });
    first.then(function () {
      var show = window.yolShowPhraseDialog;
      if (typeof show !== 'function') return;
      try {
        show(peerName, function (phrase) {
          if (!phrase) return;
          var set = window.yolSetPhraseForPeer;
          if (typeof set !== 'function') return;
          var ok;
          try { ok = set(peerId, phrase); } catch (e) { ok = false; logError('phrase not stored:', e); }
          var has = window.yolHasPhraseForPeer;
          if (ok !== false && (typeof has !== 'function' || has(peerId))) onSaved();
          else onFailed();
        }, peerId);
      } catch (e) {
        logError('phrase dialog failed:', e);
      }
    });
  }

  // The user's own mistakes (wrong phrase, damaged file) in plain words.
  var plain = shared.failureWords;

  // A phrase asked in the page's own dialog; the web view's prompt only without it.
  function askPhrase(opts) {
    var trust = window.YolTrust;
    if (trust) return trust.askPhrase(opts);
    var answer = window.prompt(opts.text);
    return Promise.resolve(answer === null || answer === undefined || answer === '' ? null : String(answer));
  }

  var refreshSent = function () {}; // set once the Sent list is wired

  var PHRASE_NOT_SAVED = 'Could not save the shared phrase. Set it in the Chat tab.';

  // Show a QR code, or scan / paste one, preview it and accept it.
  function initPair() {
    // ---------- show QR (responder side) ----------

    var showName = $('pair-show-name');
    var showDevice = $('pair-show-device');
    var showBtn = $('pair-show-btn');
    var qrBox = $('pair-qr-box');
    var qrSvg = $('pair-qr-svg');
    var qrText = $('pair-qr-text');
    var qrStatus = $('pair-qr-status');
    var pollTimer = null;

    function resetShowBtn() {
      if (!showBtn) return;
      showBtn.disabled = false;
      showBtn.textContent = 'Show QR';
    }

    function stopPolling() {
      if (pollTimer !== null) clearInterval(pollTimer);
      pollTimer = null;
    }

    // The host draws the code; parse it as an SVG document rather than pasting markup.
    function putSvg(holder, svgText) {
      while (holder.firstChild) holder.removeChild(holder.firstChild);
      var doc = new DOMParser().parseFromString(str(svgText), 'image/svg+xml');
      var root = doc.documentElement;
      if (!root || root.nodeName.toLowerCase() !== 'svg' || doc.getElementsByTagName('parsererror').length) {
        throw new Error('the QR image could not be read');
      }
      holder.appendChild(document.importNode(root, true));
    }

    function onPeerFound(peer) {
      var name = str(peer.peer_name);
      invoke('pairing_safety_number', { peerId: peer.id }).then(function (sn) {
        if (qrBox) qrBox.hidden = true;
        setStatus(qrStatus, 'Paired with ' + name + '!\n\nSafety number:\n' + str(sn) + '\n\n' +
          'Compare this number with ' + name + ' in person.\nIf it matches, set your shared chat phrase next.', 'ok');
        resetShowBtn();
        runPhraseDialog(peer.id, name, function () {
          setStatus(qrStatus, 'Paired with ' + name + '. Shared phrase saved. Go to Chat to start messaging.', 'ok');
        }, function () {
          setStatus(qrStatus, PHRASE_NOT_SAVED, 'warn');
        }, str(sn));
      }, function () {
        if (qrBox) qrBox.hidden = true;
        setStatus(qrStatus, 'Paired with ' + name + '! Go to Chat to start messaging.', 'ok');
        resetShowBtn();
      });
    }

    // known: { ids } filled by the snapshot taken before the code was shown; ids stays null
    // until an answer arrives, so a slow snapshot cannot make old peers look new.
    function startPolling(known) {
      stopPolling();
      var polls = 0;
      var busy = false;
      var timer = setInterval(function () {
        if (timer !== pollTimer) return;
        polls += 1;
        if (polls >= MAX_POLLS) {
          stopPolling();
          setStatus(qrStatus, 'Timed out waiting. Try again.', 'err');
          resetShowBtn();
          return;
        }
        if (busy) return; // a slow answer is not stacked with another request
        busy = true;
        // The card's own outcome first: it also reports a re-paired, already known peer.
        invoke('pairing_qr_status').then(function (st) {
          if (timer !== pollTimer || !st || typeof st !== 'object') return;
          if (st.state === 'paired' && st.peer && typeof st.peer.id === 'string') {
            stopPolling();
            onPeerFound(st.peer);
          } else if (st.state === 'failed') {
            stopPolling();
            if (qrBox) qrBox.hidden = true;
            shared.showFailure(qrStatus, str(st.error), { lead: 'Pairing did not finish. ' });
            resetShowBtn();
          } else if (st.state === 'cancelled') {
            stopPolling();
            if (qrBox) qrBox.hidden = true;
            resetShowBtn();
          }
        }, function () {
          return pollPeerList(timer, known);
        }).then(function () { busy = false; });
      }, POLL_MS);
      pollTimer = timer;
    }

    // A host without the card status: a new id in the peer list is the sign.
    function pollPeerList(timer, known) {
      return invoke('pairing_peers_list').then(function (list) {
        if (timer !== pollTimer || !Array.isArray(list)) return;
        // Without a snapshot the first answer becomes the baseline.
        if (known.ids === null) { known.ids = idsOf(list); return; }
        for (var i = 0; i < list.length; i++) {
          var p = list[i];
          if (p && typeof p.id === 'string' && known.ids.indexOf(p.id) < 0) {
            stopPolling();
            onPeerFound(p);
            return;
          }
        }
      }, function () { /* the next poll asks again */ });
    }

    function idsOf(list) {
      return Array.isArray(list) ? list.map(function (p) { return p && p.id; }) : [];
    }

    // Name and device are remembered by the host between runs (nothing secret). An older host
    // without the settings commands simply remembers nothing.
    invoke('settings_get').then(function (st) {
      st = st || {};
      if (showName && !showName.value && typeof st.pair_name === 'string') showName.value = st.pair_name;
      if (showDevice && !showDevice.value && typeof st.pair_device === 'string') showDevice.value = st.pair_device;
    }, function () { /* nothing remembered */ });

    function rememberNames(name, device) {
      invoke('settings_set', { values: { pair_name: name, pair_device: device } }).catch(function () {});
    }

    // Ends the card's listener: "Show QR" never waits for a code nobody scans.
    var qrCancel = $('pair-qr-cancel-btn');
    if (qrCancel) {
      qrCancel.addEventListener('click', function () {
        stopPolling();
        if (qrBox) qrBox.hidden = true;
        resetShowBtn();
        setStatus(qrStatus, 'Cancelled. The QR code no longer works.', 'info');
        invoke('pairing_cancel_qr').catch(function (e) { logError('cancel QR failed:', e); });
      });
    }

    if (showBtn) {
      showBtn.addEventListener('click', function () {
        showBtn.textContent = 'Working...';
        var own = ownNames(qrStatus);
        if (!own) {
          showBtn.textContent = 'Show QR';
          return;
        }
        var name = own.name;
        var device = own.device;
        showBtn.disabled = true;
        setStatus(qrStatus, 'Starting listener and generating QR...', 'info');
        stopPolling();
        var known = { ids: null };
        invoke('pairing_peers_list').then(function (list) {
          if (known.ids === null) known.ids = idsOf(list);
        }, function () { /* the first poll answer becomes the baseline */ });
        invoke('pairing_show_qr', { name: name, device: device }).then(function (res) {
          res = res || {};
          try {
            putSvg(qrSvg, res.qr_svg);
          } catch (e) {
            logError('QR image:', e);
          }
          if (qrText) qrText.textContent = str(res.qr_text);
          if (qrBox) qrBox.hidden = false;
          showBtn.textContent = 'Show QR';
          setStatus(qrStatus, 'Waiting for the other device to scan this QR...', 'ok');
          rememberNames(name, device);
          startPolling(known);
        }, function (e) {
          setStatus(qrStatus, errText(e), 'err');
          resetShowBtn();
        });
      });
    }

    // ---------- scan / paste / preview / accept (initiator side) ----------

    var scanBtn = $('pair-scan-btn');
    var scanVideo = null; // made on the first scan: a media element costs memory from the start on
    var pasteArea = $('pair-scan-paste');
    var pasteBtn = $('pair-scan-paste-btn');
    var previewBox = $('pair-scan-preview');
    var acceptBtn = $('pair-scan-accept-btn');
    var resultBox = $('pair-scan-result');
    var scanStatus = $('pair-scan-status');
    var stream = null;
    var frame = null;
    var canvas = null;
    var pending = null; // { text, preview }
    var previewSeq = 0;

    // The browser's own texts ("Invalid constraint", "NotFoundError") in plain words.
    function cameraProblem(e) {
      var name = e && e.name;
      var text = errText(e);
      if (name === 'NotAllowedError' || name === 'SecurityError' || name === 'PermissionDeniedError') {
        return 'Camera access was refused';
      }
      if (name === 'NotFoundError' || name === 'DevicesNotFoundError' || name === 'OverconstrainedError' ||
          name === 'ConstraintNotSatisfiedError' || shared.failure(e).kind === 'no-camera') {
        return 'No camera found';
      }
      if (name === 'NotReadableError' || name === 'TrackStartError' || name === 'AbortError') {
        return 'The camera could not be started. Is another app using it?';
      }
      return 'Camera denied or unavailable: ' + text;
    }

    function stopScanner() {
      if (frame !== null) cancelAnimationFrame(frame);
      frame = null;
      if (stream) {
        stream.getTracks().forEach(function (t) { try { t.stop(); } catch (e) { /* already ended */ } });
      }
      stream = null;
      if (scanVideo) {
        try { scanVideo.pause(); } catch (e) { /* not playing */ }
        scanVideo.srcObject = null;
        scanVideo.hidden = true;
      }
      if (scanBtn) scanBtn.textContent = 'Scan QR with camera';
    }

    function scanFrame() {
      frame = null;
      if (!stream || !scanVideo) return;
      if (scanVideo.readyState < scanVideo.HAVE_ENOUGH_DATA || !scanVideo.videoWidth) {
        frame = requestAnimationFrame(scanFrame);
        return;
      }
      var w = scanVideo.videoWidth;
      var h = scanVideo.videoHeight;
      if (!canvas) canvas = document.createElement('canvas');
      if (canvas.width !== w) canvas.width = w;
      if (canvas.height !== h) canvas.height = h;
      var ctx = canvas.getContext('2d', { willReadFrequently: true });
      ctx.drawImage(scanVideo, 0, 0, w, h);
      var found = null;
      if (typeof window.jsQR === 'function') {
        var img = ctx.getImageData(0, 0, w, h);
        found = window.jsQR(img.data, w, h);
      }
      if (found && found.data) {
        stopScanner();
        previewInvite(String(found.data));
        return;
      }
      frame = requestAnimationFrame(scanFrame);
    }

    // The QR decoder is loaded on the first scan, not at start-up: most sessions never scan.
    function loadDecoder() {
      if (typeof window.jsQR === 'function' || document.getElementById('pair-jsqr-script')) return;
      var script = document.createElement('script');
      script.id = 'pair-jsqr-script';
      script.src = './vendor/jsQR.js';
      document.body.appendChild(script);
    }

    if (scanBtn) {
      scanBtn.addEventListener('click', function () {
        if (stream) { stopScanner(); return; }
        loadDecoder();
        setStatus(scanStatus, 'Requesting camera access...', 'info');
        var md = navigator.mediaDevices;
        var req = (md && typeof md.getUserMedia === 'function')
          ? md.getUserMedia({ video: { facingMode: { ideal: 'environment' } }, audio: false })
          : Promise.reject(new Error('camera API not available'));
        req.then(function (s) {
          stream = s;
          if (!scanVideo) {
            scanVideo = document.createElement('video');
            scanVideo.id = 'pair-scan-video';
            scanVideo.className = 'pair-video';
            scanBtn.insertAdjacentElement('afterend', scanVideo);
          }
          scanVideo.setAttribute('playsinline', '');
          scanVideo.muted = true;
          scanVideo.srcObject = s;
          scanVideo.hidden = false;
          return scanVideo.play();
        }).then(function () {
          if (!stream) return;
          setStatus(scanStatus, 'Camera on. Point at a YOL pairing QR.', 'info');
          scanBtn.textContent = 'Stop camera';
          frame = requestAnimationFrame(scanFrame);
        }).catch(function (e) {
          setStatus(scanStatus, cameraProblem(e), 'err');
          stopScanner();
        });
      });
    }

    if (pasteBtn) {
      pasteBtn.addEventListener('click', function () {
        var text = pasteArea ? pasteArea.value.trim() : '';
        if (!text) {
          setStatus(scanStatus, 'Paste the invite text first.', 'err');
          return;
        }
        previewInvite(text);
      });
    }

    function clearPreview() {
      pending = null;
      if (previewBox) {
        previewBox.hidden = true;
        while (previewBox.firstChild) previewBox.removeChild(previewBox.firstChild);
      }
      if (acceptBtn) acceptBtn.hidden = true;
    }

    function infoRow(label, value, asCode) {
      var row = el('div', 'pair-info-row');
      row.appendChild(el('strong', null, label));
      row.appendChild(document.createTextNode(' '));
      row.appendChild(el(asCode ? 'code' : 'span', null, value));
      return row;
    }

    // The invite's expiry (RFC 3339, nanoseconds) as a time of day, with the date when not today.
    function untilText(stamp) {
      var when = new Date(str(stamp).replace(/(\.\d{3})\d+/, '$1'));
      if (isNaN(when.getTime())) return '';
      var time = when.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
      return when.toDateString() === new Date().toDateString() ? time : when.toLocaleDateString() + ' ' + time;
    }

    function previewInvite(text) {
      var seq = ++previewSeq;
      setStatus(scanStatus, 'Checking the code...', 'info');
      invoke('pairing_preview_invite', { qrText: text }).then(function (p) {
        if (seq !== previewSeq) return; // a newer preview replaced this one
        p = p || {};
        clearPreview();
        pending = { text: text, preview: p };
        var name = str(p.name);
        var until = untilText(p.expires_at);
        var who = el('p', 'pair-preview-who');
        who.appendChild(el('strong', null, name));
        who.appendChild(document.createTextNode(' (' + str(p.device) + ') wants to pair'));
        if (until) who.appendChild(el('span', 'pair-preview-until', ' \u00b7 code valid until ' + until));
        previewBox.appendChild(who);
        var more = el('details', 'app-collapse');
        more.appendChild(el('summary', null, 'Details'));
        more.appendChild(infoRow('Public key:', str(p.public_hex), true));
        more.appendChild(infoRow('Addresses:', Array.isArray(p.addrs) ? p.addrs.map(str).join(', ') : ''));
        previewBox.appendChild(more);
        previewBox.hidden = false;
        acceptBtn.textContent = 'Pair with ' + name;
        acceptBtn.hidden = false;
        acceptBtn.disabled = false;
        setStatus(scanStatus, '', null); // checking is over; the preview speaks for itself
        // Below the pasted text it starts under the fold: who wants to pair, and the button, come into view.
        previewBox.scrollIntoView({ block: 'nearest' });
        acceptBtn.scrollIntoView({ block: 'nearest' });
      }, function (e) {
        if (seq !== previewSeq) return;
        // A rejected invite must not leave an older one ready to accept.
        clearPreview();
        shared.showFailure(scanStatus, e, { lead: 'This code cannot be used. ' });
      });
    }

    // The accepting side names itself too: its peer never sees a made-up name.
    function ownNames(status) {
      var name = showName ? showName.value.trim() : '';
      var device = showDevice ? showDevice.value.trim() : '';
      if (name && device) return { name: name, device: device };
      setStatus(status, 'First enter your name and this device\u2019s name above: the other device shows them.', 'err');
      var missing = !name ? showName : showDevice;
      if (missing) {
        missing.scrollIntoView({ block: 'center' });
        missing.focus();
      }
      return null;
    }

    if (acceptBtn) {
      acceptBtn.addEventListener('click', function () {
        if (!pending) return;
        var invite = pending.text;
        var other = str(pending.preview && pending.preview.name);
        var own = ownNames(scanStatus);
        if (!own) return;
        acceptBtn.disabled = true;
        setStatus(scanStatus, 'Connecting to ' + (other ? other + '\u2019s device' : 'the other device') + '...', 'info');
        invoke('pairing_accept_invite', { qrText: invite, ownName: own.name, ownDevice: own.device }).then(function (r) {
          r = r || {};
          var name = str(r.peer_name);
          rememberNames(own.name, own.device);
          renderPairResult(r);
          setStatus(scanStatus, 'Paired. Compare the safety number in person, then set your shared chat phrase.', 'ok');
          runPhraseDialog(r.id, name, function () {
            setStatus(scanStatus, 'Shared phrase saved. Go to Chat to start messaging.', 'ok');
          }, function () {
            setStatus(scanStatus, PHRASE_NOT_SAVED, 'warn');
          }, str(r.safety_number));
        }, function (e) {
          shared.showFailure(scanStatus, e, { name: other });
        }).then(function () {
          acceptBtn.disabled = false;
        });
      });
    }

    function renderPairResult(r) {
      if (!resultBox) return;
      while (resultBox.firstChild) resultBox.removeChild(resultBox.firstChild);
      var name = str(r.peer_name);
      resultBox.appendChild(el('h4', 'pair-result-title', 'Paired with ' + name + ' (' + str(r.peer_device) + ')'));
      resultBox.appendChild(infoRow('Peer ID:', str(r.id), true));
      resultBox.appendChild(el('div', 'pair-info-row', 'Safety number:'));
      resultBox.appendChild(el('div', 'pair-safety-number', str(r.safety_number)));
      resultBox.appendChild(el('p', 'pair-result-hint',
        'Compare this number out loud with ' + name + '. If it matches on both devices, mark it as verified. ' +
        'If it does NOT match, something is wrong — unpair and try again.'));
      resultBox.hidden = false;
    }

    pairTab.addEventListener('click', function () {
      setStatus(qrStatus, '', null);
      setStatus(scanStatus, '', null);
    });
  }

  // The Lock result card's "Send to paired peer...": picker, seal, unpair, relay fallback.
  function initSend() {
    var encJson = $('vault-encrypt-result-json');
    var sendBtn = $('vault-send-peer-btn');
    var modal = $('vault-send-peer-modal');
    var peerList = $('vault-send-peer-list');
    var modalCancel = $('vault-send-peer-cancel');
    var sealCheck = $('pair-send-seal-check');
    var resultStatus = $('vault-encrypt-result-status');

    function setSendBtnShown(on) {
      if (sendBtn) sendBtn.style.display = on ? '' : 'none';
    }

    function hideModal() { if (modal) modal.hidden = true; }

    // A new vault in the Lock result: "Send to paired peer..." shows when there is a peer.
    shared.on('vault-locked', function () {
      invoke('pairing_peers_list').then(function (list) {
        setSendBtnShown(Array.isArray(list) && list.some(function (p) { return !shared.removedText(p); }));
      }, function () { setSendBtnShown(false); });
    });

    function openPicker(peers) {
      while (peerList.firstChild) peerList.removeChild(peerList.firstChild);
      if (!peers.length) {
        peerList.appendChild(el('p', 'pair-peer-empty', 'No paired devices yet. Pair one in the Pair tab.'));
      }
      peers.forEach(function (peer) {
        var row = el('div', 'pair-peer-row');
        var info = el('button', 'pair-peer-info');
        info.type = 'button';
        info.appendChild(el('strong', 'pair-peer-name', str(peer.peer_name)));
        info.appendChild(el('span', 'pair-peer-device', str(peer.peer_device)));
        var trust = str(peer.trust);
        var badge = el('span', 'pair-trust ' + (trust === 'verified' ? 'pair-trust-verified' : 'pair-trust-unverified'), trust);
        // A pairing the peer removed is listed, but nothing goes to it.
        var removed = shared.removedText(peer);
        if (removed) {
          info.disabled = true;
          info.appendChild(el('span', 'pair-peer-removed', removed));
        } else {
          info.addEventListener('click', function () { sendToPeer(peer); });
        }
        row.appendChild(info);
        row.appendChild(badge);
        peerList.appendChild(row);
      });
      modal.hidden = false;
    }

    if (sendBtn && modal && peerList) {
      sendBtn.addEventListener('click', function () {
        invoke('pairing_peers_list').then(function (list) {
          openPicker(Array.isArray(list) ? list : []);
        }, function (e) {
          window.alert('Could not load peers: ' + errText(e));
        });
      });
    }
    if (modalCancel) modalCancel.addEventListener('click', hideModal);

    var SEAL_PROMPT = 'Enter a seal phrase for extra protection.\n\n' +
      'The recipient will need BOTH this seal phrase AND the original vault phrase to read the message.\n\n' +
      'Use a different phrase from the vault phrase.';

    function sendToPeer(peer) {
      var vaultText = encJson ? encJson.textContent.trim() : '';
      if (!vaultText) {
        window.alert('No locked vault found. Lock a message first.');
        return Promise.resolve();
      }
      var mode;
      try {
        mode = JSON.parse(vaultText).mode;
      } catch (e) {
        window.alert('Could not parse locked vault JSON: ' + errText(e));
        return Promise.resolve();
      }
      var sealed = !!(sealCheck && sealCheck.checked);
      var name = str(peer.peer_name);
      hideModal();
      setStatus(resultStatus, '', null);
      // A note meant for oneself is only sent on purpose.
      var meant = mode === 'share' ? Promise.resolve(true) : ask('This vault was locked "Just for me". Send it to ' +
        name + ' anyway? ' + name + ' can open it only with your phrase.');
      return meant.then(function (yes) {
        if (yes) return sendPayload(peer, vaultText, sealed, name);
      });
    }

    function sendPayload(peer, vaultText, sealed, name) {
      var ready;
      if (sealed) {
        ready = askPhrase({ title: 'Add a seal phrase', text: SEAL_PROMPT, confirm: true, okLabel: 'Seal and send' }).then(function (phrase) {
          if (!phrase) {
            window.alert('Seal cancelled — message not sent.');
            return null;
          }
          return invoke('seal_vault_cmd', { innerVaultJson: vaultText, sealPhrase: String(phrase) }).then(function (s) {
            return str(s);
          }, function (e) {
            window.alert('Seal failed: ' + plain(e));
            return null;
          });
        });
      } else {
        ready = Promise.resolve(vaultText);
      }
      return ready.then(function (payload) {
        if (payload === null) return;
        var args = {
          peerId: peer.id,
          vaultBytes: utf8Bytes(payload),
          filename: 'vault-' + utcDate() + '.vault.json',
          note: null,
        };
        var tag = sealed ? ' (sealed)' : '';
        // Directly when the peer answers on this network, else through the relay: no
        // question in between, only which way it went.
        return invoke('deliver_vault', args).then(function (r) {
          vaultSent();
          if (r && r.way === 'direct') {
            window.alert('Delivered to ' + name + ' directly' + tag + '.');
          } else {
            window.alert('Sent to ' + name + ' via relay' + tag + '; it waits there until ' + name + '\'s device is online.');
          }
        }, function (e) {
          // It left even though its record did not: the Lock panel must not ask to keep it.
          if (shared.failure(e).kind === 'sent-unrecorded') vaultSent();
          var words = sendFailedWords(name, e);
          shared.showFailure(resultStatus, e, words ? { words: words }
            : { lead: 'Could not send to ' + name + ': ', name: name });
        });
      });
    }

    // A vault that reached a peer is kept: the Lock panel no longer asks before it is left.
    function vaultSent() {
      shared.emit('vault-sent');
    }

    // The page's own words for what sending meets; null where the failures table speaks.
    function sendFailedWords(name, e) {
      var f = shared.failure(e);
      if (f.kind === 'no-relay') {
        return name + '\'s device could not be reached on this network, and no relay is configured. ' +
          'Set one in Settings, or try again when both devices are on the same network.';
      }
      if (f.kind === 'relay-refused') return 'The relay did not take the vault for ' + name + '. Try again later.';
      if (f.kind === 'sent-unrecorded') {
        return 'The vault was sent to ' + name + ', but it could not be added to your list of sent vaults.';
      }
      return null;
    }
  }

  // The inbox section of the Pair tab: the relay is drained into the local inbox first,
  // then the local inbox is listed. Open only loads a vault into the Open tab; an item leaves
  // only when the person removes it, and is marked opened once its phrase has opened it there.
  function initInbox() {
    var inboxBtn = $('pair-relay-inbox-btn');
    var inboxList = $('pair-relay-inbox-list');

    function clearList() {
      while (inboxList.firstChild) inboxList.removeChild(inboxList.firstChild);
    }

    function hint(text, cls) {
      return el('p', 'pair-inbox-hint' + (cls ? ' ' + cls : ''), text);
    }

    // A failure as a warning among the items: the page's words, the command's text behind Details.
    function failureHint(e, opts) {
      var node = el('p');
      shared.showFailure(node, e, opts);
      node.className = 'pair-inbox-hint pair-inbox-warn';
      return node;
    }

    function emptyHint() {
      if (!inboxList.querySelector('.pair-inbox-row')) inboxList.appendChild(hint('Nothing waiting for you.'));
    }

    var SEAL_OPEN_PROMPT = 'This message has an extra seal.\n\n' +
      'Enter the seal phrase the sender shared with you (this is separate from the vault phrase):';

    // Resolves with the text for the Open panel, or null when the user stopped.
    function unsealIfNeeded(text) {
      return invoke('is_sealed_cmd', { jsonStr: text }).then(function (isSealed) {
        if (isSealed !== true) return text;
        return askPhrase({ title: 'Sealed message', text: SEAL_OPEN_PROMPT, okLabel: 'Unseal' }).then(function (phrase) {
          if (!phrase) return null;
          return invoke('unseal_vault_cmd', { sealedJson: text, sealPhrase: String(phrase) }).then(str);
        });
      });
    }

    function dropRow(row) {
      if (row.parentNode) row.parentNode.removeChild(row);
      emptyHint();
    }

    // The vault last loaded into the Open tab from here: { id, text, item }. Opening exactly
    // that text with its phrase marks the item opened.
    var loaded = null;

    shared.on('vault-opened', function (detail) {
      var from = loaded;
      if (!from || !detail || detail.text !== from.text) return;
      loaded = null;
      invoke('inbox_mark_opened', { id: from.id }).then(function () {
        from.item.opened = true;
        if (listed && !inboxBtn.disabled) relist();
      }, function (e) {
        logError('inbox mark opened failed:', e);
      });
    });

    function openInboxItem(item, row, buttons) {
      buttons.forEach(function (b) { b.disabled = true; });
      var done = function () { buttons.forEach(function (b) { b.disabled = false; }); };
      invoke('inbox_read', { id: item.id }).then(function (read) {
        return unsealIfNeeded(str(read && read.vault_text)).catch(function (e) {
          window.alert('Unseal failed: ' + plain(e));
          return null;
        });
      }, function (e) {
        window.alert('Could not read this vault: ' + errText(e));
        return null;
      }).then(function (text) {
        done();
        if (text === null) return;
        var input = $('vault-decrypt-input');
        if (input) {
          input.value = text;
          input.dispatchEvent(new Event('input', { bubbles: true }));
        }
        loaded = { id: item.id, text: text, item: item };
        setStatus($('vault-decrypt-status'), 'Loaded ' + (str(item.filename) || 'the vault') + ' from your inbox. ' +
          'Now type its phrase. It stays in the inbox until you remove it.', 'info', 'vault-status');
        var openTab = document.querySelector('.app-tab[data-app-tab="open"]');
        if (openTab) openTab.click();
      });
    }

    // A vault never opened is asked about first: removing it loses it for good.
    function removeInboxItem(item, row, buttons) {
      var go = item.opened === true ? Promise.resolve(true)
        : ask('You have not opened this vault yet. Remove it from your inbox anyway? It cannot be recovered.');
      go.then(function (yes) {
        if (!yes) return;
        buttons.forEach(function (b) { b.disabled = true; });
        return invoke('inbox_remove', { id: item.id }).then(function () {
          if (loaded && loaded.id === item.id) loaded = null;
          dropRow(row);
        }, function (e) {
          window.alert('Remove failed: ' + errText(e));
        }).then(function () {
          buttons.forEach(function (b) { b.disabled = false; });
        });
      });
    }

    function stateText(item) {
      if (item.state === 'receiving') {
        return 'Still arriving: ' + str(item.parts_held) + ' of ' + str(item.part_count) + ' pieces';
      }
      if (item.state === 'incomplete') return 'Incomplete: the rest never arrived';
      return '';
    }

    function renderRow(item) {
      var row = el('div', 'pair-inbox-row');
      var meta = el('div', 'pair-inbox-meta');
      var from = el('span', 'pair-inbox-from', 'From: ');
      if (item.paired) {
        from.appendChild(el('strong', 'pair-inbox-sender', str(item.sender_name)));
        if (str(item.sender_device)) from.appendChild(document.createTextNode(' / ' + str(item.sender_device)));
      } else {
        from.appendChild(document.createTextNode('unknown sender '));
        from.appendChild(el('code', null, str(item.sender_key_prefix) + '...'));
      }
      meta.appendChild(from);
      meta.appendChild(el('span', 'pair-inbox-file', str(item.filename)));
      if (item.note !== null && item.note !== undefined && str(item.note) !== '') {
        meta.appendChild(el('span', 'pair-inbox-note', str(item.note)));
      }
      var facts = [sizeText(item.size), timeText(item.received_at),
        item.arrival === 'direct' ? 'direct' : 'via relay', item.opened === true ? 'opened' : ''].filter(Boolean);
      meta.appendChild(el('span', 'pair-inbox-time', facts.join(' · ')));
      var state = stateText(item);
      if (state) meta.appendChild(el('span', 'pair-inbox-state', state));
      var open = el('button', 'app-btn pair-inbox-open', 'Open');
      open.type = 'button';
      open.disabled = item.state !== 'complete';
      var remove = el('button', 'app-btn pair-inbox-remove', 'Remove');
      remove.type = 'button';
      var buttons = [open, remove];
      open.addEventListener('click', function () { openInboxItem(item, row, buttons); });
      remove.addEventListener('click', function () { removeInboxItem(item, row, buttons); });
      var actions = el('div', 'pair-inbox-actions');
      actions.appendChild(open);
      actions.appendChild(remove);
      row.appendChild(meta);
      row.appendChild(actions);
      return row;
    }

    // Why the inbox last took nothing new in (the host's plain words), until a sync takes again.
    var noRoom = null;
    // The home relays the last check could not reach while others answered ("host:port").
    var unreached = [];

    function renderInbox(listing, syncError) {
      clearList();
      // With no relay the Settings notice above already says so; direct arrivals still list.
      if (syncError !== null && shared.failure(syncError).kind !== 'no-relay') {
        inboxList.appendChild(failureHint(syncError, { words: 'No relay could be checked, so nothing new came in. ' +
          'What is already on this device is listed below.' }));
      }
      if (unreached.length) {
        inboxList.appendChild(hint('Not checked: ' + unreached.join(', ') + ' did not answer. The other relays were.',
          'pair-inbox-warn'));
      }
      // The disk is nearly full, or a device holds its share: the host's own plain words.
      if (noRoom) inboxList.appendChild(hint(noRoom, 'pair-inbox-warn'));
      var dropped = Number(listing && listing.dropped_unknown) || 0;
      if (dropped > 0) {
        inboxList.appendChild(hint(dropped === 1 ? '1 item from unknown senders was dropped.'
          : dropped + ' items from unknown senders were dropped.', 'pair-inbox-warn'));
      }
      var items = listing && Array.isArray(listing.items) ? listing.items : [];
      items.forEach(function (item) { if (item) inboxList.appendChild(renderRow(item)); });
      emptyHint();
    }

    var listed = false;
    var listSeq = 0; // only the newest listing is drawn, whatever order the answers come in
    var relisting = false;
    var relistAgain = false;

    // One listing at a time: a relay drain that brings several vaults asks once more, not once each.
    function relist() {
      if (relisting) { relistAgain = true; return; }
      relisting = true;
      var seq = ++listSeq;
      invoke('inbox_list').then(function (listing) {
        if (seq !== listSeq) return;
        listed = true;
        renderInbox(listing, null);
      }, function (e) {
        logError('inbox list failed:', e);
      }).then(function () {
        relisting = false;
        if (relistAgain && !inboxBtn.disabled) { relistAgain = false; relist(); }
      });
    }

    if (inboxBtn && inboxList) {
      // The local inbox is on this device: it shows as the tab opens (a clicked notice lands
      // here); the button also drains the relay first.
      pairTab.addEventListener('click', function () { if (!inboxBtn.disabled) relist(); });
      inboxBtn.addEventListener('click', function () {
        inboxBtn.disabled = true;
        inboxBtn.textContent = 'Checking...';
        relistAgain = false;
        var syncError = null;
        var seq;
        invoke('inbox_sync').then(function (r) {
          noRoom = r && typeof r.no_room === 'string' ? r.no_room : null;
          unreached = r && Array.isArray(r.relay_errors) ? r.relay_errors.map(function (f) {
            return str(f && f.host) + ':' + str(f && f.port);
          }) : [];
        }, function (e) { syncError = e; unreached = []; }).then(function () {
          seq = ++listSeq;
          return invoke('inbox_list');
        }).then(function (listing) {
          listed = true;
          if (seq === listSeq) renderInbox(listing, syncError);
        }, function (e) {
          if (seq !== listSeq) return;
          clearList();
          inboxList.appendChild(failureHint(e, { lead: 'Could not read the inbox: ' }));
        }).then(function () {
          inboxBtn.disabled = false;
          inboxBtn.textContent = 'Check relay inbox';
          refreshSent();
        });
      });
    }

    // A vault the inbox had no room for (sent directly, say): the list says why.
    onHostEvent('inbox://no-room', function (p) {
      noRoom = str(p.text) || null;
      if (inboxBtn && inboxList && listed && !inboxBtn.disabled) relist();
    });

    // A vault that arrives, directly or in any relay drain: a desktop notice with the sender's
    // name only (the host shows it only while the window is in the background), and the list
    // on screen shows it by itself.
    onHostEvent('inbox://received', function (p) {
      arrivalBadge.arrived();
      var who = str(p.sender_name) || 'Unknown sender';
      invoke('notify', { kind: 'vault', sender: Array.from(who).slice(0, 64).join(''), tab: 'pair' }).catch(function () {});
      if (!inboxBtn || !inboxList || !listed || inboxBtn.disabled) return;
      relist();
    });
  }

  // The Pair tab's count of vaults that arrived while it was not in view, as the Chat tab
  // counts messages; made at the first arrival, cleared when the tab is seen.
  var arrivalBadge = (function () {
    var panel = $('app-panel-pair');
    var unseen = 0;
    var badge = null;

    function inView() {
      return !!panel && !panel.classList.contains('app-panel-hidden') && document.visibilityState !== 'hidden';
    }

    function show() {
      var tab = $('app-tab-pair');
      if (!badge && tab && unseen) {
        badge = el('span', 'chat-badge');
        badge.id = 'pair-badge';
        tab.appendChild(badge);
      }
      if (!badge) return;
      badge.textContent = String(unseen);
      badge.title = unseen === 1 ? '1 new vault in the inbox' : unseen + ' new vaults in the inbox';
      badge.style.display = unseen ? 'inline-block' : 'none';
    }

    function seen() {
      if (!unseen || !inView()) return;
      unseen = 0;
      show();
    }

    if (panel) new MutationObserver(seen).observe(panel, { attributes: true, attributeFilter: ['class'] });
    document.addEventListener('visibilitychange', seen);
    return {
      arrived: function () {
        if (inView()) return;
        unseen++;
        show();
      },
    };
  })();

  // The vaults this device sent and how far each got; hidden while there are none.
  function initSent() {
    var box = $('pair-sent-section');
    var list = $('pair-sent-list');
    if (!box || !list) return;
    var seq = 0;

    function stateOf(item) {
      if (item.state === 'delivered') return { text: 'Delivered directly', cls: 'pair-sent-done' };
      if (item.state === 'waiting') {
        return { text: 'Waiting on the relay', cls: 'pair-sent-waiting',
          title: 'It waits there until ' + (item.paired && str(item.peer_name) ? str(item.peer_name) + '\'s' : 'the recipient\'s') +
            ' device is online.' };
      }
      if (item.state === 'received') {
        var who = item.paired && str(item.peer_name) ? str(item.peer_name) : 'the recipient';
        var when = timeText(item.received_at);
        return { text: 'Received by ' + who + (when ? ' · ' + when : ''), cls: 'pair-sent-done' };
      }
      return { text: 'Sent', cls: '' };
    }

    function renderRow(item) {
      var row = el('div', 'pair-sent-row');
      var meta = el('div', 'pair-sent-meta');
      var to = el('span', 'pair-sent-to', 'To ');
      if (item.paired) {
        to.appendChild(el('strong', null, str(item.peer_name)));
        if (str(item.peer_device)) to.appendChild(document.createTextNode(' / ' + str(item.peer_device)));
      } else {
        to.appendChild(document.createTextNode('unknown device'));
      }
      meta.appendChild(to);
      meta.appendChild(el('span', 'pair-sent-file', str(item.filename)));
      var when = timeText(item.sent_at);
      meta.appendChild(el('span', 'pair-sent-facts', [sizeText(item.size), when ? 'sent ' + when : ''].filter(Boolean).join(' · ')));
      row.appendChild(meta);
      var st = stateOf(item);
      var state = el('span', 'pair-sent-state' + (st.cls ? ' ' + st.cls : ''), st.text);
      if (st.title) state.title = st.title;
      row.appendChild(state);
      return row;
    }

    var items = [];
    var expanded = false;

    // The newest few; the rest behind "Show all" so the backup section stays within reach.
    function render() {
      while (list.firstChild) list.removeChild(list.firstChild);
      var shown = expanded ? items : items.slice(0, SENT_SHOWN);
      shown.forEach(function (item) { list.appendChild(renderRow(item)); });
      more.hidden = items.length <= SENT_SHOWN;
      more.textContent = expanded ? 'Show fewer' : 'Show all ' + items.length;
      more.setAttribute('aria-expanded', expanded ? 'true' : 'false');
      box.hidden = !items.length;
    }

    var more = el('button', 'app-btn app-btn-small pair-sent-more');
    more.id = 'pair-sent-more';
    more.type = 'button';
    more.hidden = true;
    more.addEventListener('click', function () { expanded = !expanded; render(); });
    box.appendChild(more);

    // A failed listing leaves what is shown (and the inbox) alone.
    refreshSent = function () {
      var mine = ++seq;
      return invoke('sent_list').then(function (res) {
        if (mine !== seq) return;
        items = (res && Array.isArray(res.items) ? res.items : []).filter(function (item) {
          return item && typeof item === 'object';
        });
        render();
      }, function (e) {
        logError('sent list failed:', e);
      });
    };

    pairTab.addEventListener('click', function () { refreshSent(); });
    shared.on('vault-sent', function () { refreshSent(); });
    onHostEvent('sent://updated', function () { refreshSent(); });
  }

  // The identity backup section and its banner.
  function initBackup() {
    var banner = $('identity-risk-banner');
    var bannerCount = $('identity-risk-peer-count');
    var bannerCta = $('identity-risk-banner-cta');
    var bannerDismiss = $('identity-risk-banner-dismiss');
    var backupSection = $('identity-backup-section');
    var backupStatusText = $('identity-backup-status-text');
    var exportBtn = $('backup-export-btn');
    var importBtn = $('backup-import-btn');
    var exportPanel = $('backup-export-panel');
    var exportPass = $('backup-export-passphrase');
    var exportConfirm = $('backup-export-passphrase-confirm');
    var exportGo = $('backup-export-go-btn');
    var exportCancel = $('backup-export-cancel-btn');
    var exportStatus = $('backup-export-status');
    var importPanel = $('backup-import-panel');
    var importPick = $('backup-import-pick-btn');
    var importFilename = $('backup-import-filename');
    var importPass = $('backup-import-passphrase');
    var importGo = $('backup-import-go-btn');
    var importCancel = $('backup-import-cancel-btn');
    var importStatus = $('backup-import-status');
    var loadedBackup = null;

    // A backup step's failure in words, with the command's text behind Details.
    function failed(node, lead, e) {
      if (e) shared.showFailure(node, e, { lead: lead });
      else setStatus(node, lead + 'unknown', 'err');
    }

    function bannerDismissed() {
      try { return window.sessionStorage.getItem(RISK_DISMISS_KEY) === '1'; } catch (e) { return false; }
    }

    function refreshBackupStatus() {
      return invoke('identity_backup_status').then(function (st) {
        st = st || {};
        hasIdentity = st.has_identity === true;
        var count = Number(st.peer_count) || 0;
        var show = st.has_identity === true && count > 0 && st.has_never_backed_up === true && !bannerDismissed();
        if (banner) {
          if (show && bannerCount) bannerCount.textContent = shared.count(count, 'device');
          if (show) shared.ensureIcon(banner.querySelector('.identity-risk-banner-icon'), 'warning', 18);
          banner.hidden = !show;
        }
        if (!backupStatusText) return;
        while (backupStatusText.firstChild) backupStatusText.removeChild(backupStatusText.firstChild);
        if (st.has_identity !== true) {
          backupStatusText.textContent = 'No identity yet — pair a device first, then back up.';
        } else if (st.has_never_backed_up === true) {
          backupStatusText.appendChild(el('strong', null, "You've never backed up your identity."));
          backupStatusText.appendChild(document.createTextNode(
            ' If you lose ' + words.computer + " without a backup, you'll need to re-pair every device."));
        } else {
          var when = str(st.last_backup_at).replace('T', ' ').slice(0, 19);
          backupStatusText.textContent = 'Last backup: ' + when + ' (UTC). Refresh your backup after major changes.';
        }
      }, function (e) {
        console.error('identity_backup_status failed:', e);
      });
    }

    function hideBackupPanels() {
      if (exportPanel) exportPanel.hidden = true;
      if (importPanel) importPanel.hidden = true;
      [exportPass, exportConfirm, importPass].forEach(function (i) { if (i) i.value = ''; });
      if (importFilename) { importFilename.hidden = true; importFilename.textContent = ''; }
      if (importGo) importGo.disabled = true;
      loadedBackup = null;
      setStatus(exportStatus, '', null);
      setStatus(importStatus, '', null);
    }

    function openExportForm() {
      hideBackupPanels();
      if (exportPanel) exportPanel.hidden = false;
      if (exportPass) exportPass.focus();
    }

    if (exportBtn) exportBtn.addEventListener('click', openExportForm);
    if (importBtn) {
      importBtn.addEventListener('click', function () {
        hideBackupPanels();
        if (importPanel) importPanel.hidden = false;
      });
    }
    if (exportCancel) exportCancel.addEventListener('click', hideBackupPanels);
    if (importCancel) importCancel.addEventListener('click', hideBackupPanels);

    var words = (window.YolTrust && window.YolTrust.platform) ||
      { computer: 'this computer', passwordPrompt: 'the password prompt', switchKeys: 'Alt+Tab', lookElsewhere: '' };
    var WATCHDOG_TEXT = 'Still waiting… if ' + words.passwordPrompt + ' or save dialog is hidden behind the window, ' +
      'click outside this app (' + words.switchKeys + ')' + words.lookElsewhere + ". If it's truly stuck, press Cancel " +
      'and try again.';
    var hasIdentity = false;

    if (exportGo) {
      exportGo.addEventListener('click', function () {
        var pass = exportPass ? exportPass.value : '';
        var confirmPass = exportConfirm ? exportConfirm.value : '';
        // Counted in characters, not UTF-16 units, as the host counts them.
        if (Array.from(pass).length < MIN_BACKUP_CHARS) {
          setStatus(exportStatus, 'The phrase must be at least 12 characters.', 'err');
          return;
        }
        if (pass !== confirmPass) {
          setStatus(exportStatus, "The two phrases differ.", 'err');
          return;
        }
        setStatus(exportStatus, 'Encrypting backup…', null);
        exportGo.disabled = true;
        var fired = false;
        var watchdog = setTimeout(function () {
          fired = true;
          setStatus(exportStatus, WATCHDOG_TEXT, 'warn');
        }, EXPORT_WATCHDOG_MS);
        var filename = 'yol-identity-backup-' + utcDate() + '.json';
        // One command encrypts, asks where to save and writes; the backup counts only once written.
        invoke('save_identity_backup', { passphrase: pass, filename: filename }).then(function (res) {
          clearTimeout(watchdog);
          if (res && res.saved === true) {
            setStatus(exportStatus, 'Backup saved to ' + (res.path ? str(res.path) : filename) +
              '. Keep it somewhere safe — 1Password, encrypted USB, or similar. The phrase is the only thing protecting it.', 'ok');
            refreshBackupStatus();
          } else {
            setStatus(exportStatus, 'Save cancelled.', 'info');
          }
        }, function (e) {
          clearTimeout(watchdog);
          failed(exportStatus, 'Export failed: ', e);
        }).then(function () {
          clearTimeout(watchdog);
          exportGo.disabled = false;
        });
      });
    }

    if (importPick) {
      importPick.addEventListener('click', function () {
        invoke('pick_vault_file', {}).then(function (res) {
          if (!res || res.loaded !== true) {
            setStatus(importStatus, 'No file picked.', 'info');
            return;
          }
          loadedBackup = str(res.text);
          if (importFilename) {
            importFilename.textContent = 'Loaded: ' + (res.filename ? str(res.filename) : 'backup file');
            importFilename.hidden = false;
          }
          if (importGo) importGo.disabled = false;
          setStatus(importStatus, 'Enter the phrase that locks this backup.', 'info');
        }, function (e) {
          failed(importStatus, 'Pick failed: ', e);
        });
      });
    }

    if (importGo) {
      importGo.addEventListener('click', function () {
        if (loadedBackup === null) {
          setStatus(importStatus, 'Pick a backup file first.', 'err');
          return;
        }
        var pass = importPass ? importPass.value : '';
        if (!pass) {
          setStatus(importStatus, 'Enter the phrase.', 'err');
          return;
        }
        // Another device may still use the identity in the backup: say what that costs first.
        var go = hasIdentity ? ask('Restore this backup over the identity of ' + words.computer + '?\n\n' +
          'If the backup holds another device\'s identity and that device is still in use, the two will compete ' +
          'for its relay messages: each one takes messages the other never sees. Restore only on a device that ' +
          'replaces the old one.') : Promise.resolve(true);
        importGo.disabled = true;
        go.then(function (yes) {
          if (!yes) {
            setStatus(importStatus, 'Restore cancelled. Nothing was changed.', 'info');
            importGo.disabled = false;
            return;
          }
          restore(pass);
        });
      });
    }

    function restore(pass) {
      setStatus(importStatus, 'Decrypting & restoring…', 'info');
      invoke('import_identity_backup', { envelopeJson: loadedBackup, passphrase: pass }).then(function (r) {
        r = r || {};
        // Every panel reads the restored identity and peers again on the host's identity event.
        setStatus(importStatus, 'Restored. You are now ' + str(r.name) + ' (' + str(r.device) + ') · fingerprint ' +
          str(r.own_public_hex).slice(0, 16) + ' · ' + shared.count(r.peers_restored, 'paired device') + ' taken from the backup.', 'ok');
        loadedBackup = null;
        if (importPass) importPass.value = '';
      }, function (e) {
        failed(importStatus, 'Restore failed: ', e);
      }).then(function () {
        importGo.disabled = false;
      });
    }

    if (bannerCta) {
      bannerCta.addEventListener('click', function () {
        pairTab.click();
        setTimeout(function () {
          if (backupSection) backupSection.scrollIntoView({ behavior: 'smooth', block: 'start' });
          openExportForm();
        }, 50);
      });
    }
    if (bannerDismiss) {
      bannerDismiss.addEventListener('click', function () {
        if (banner) banner.hidden = true;
        try { window.sessionStorage.setItem(RISK_DISMISS_KEY, '1'); } catch (e) { /* shows again next load */ }
      });
    }

    pairTab.addEventListener('click', function () { setTimeout(refreshBackupStatus, 120); });
    // A restored backup, a pairing or an unpairing: the banner and the status line follow at once.
    onHostEvent('identity://changed', function () { refreshBackupStatus(); });

    if (document.readyState === 'loading') {
      document.addEventListener('DOMContentLoaded', function () { setTimeout(refreshBackupStatus, 500); });
    } else {
      setTimeout(refreshBackupStatus, 500);
    }
  }

  initPair();
  initSend();
  initInbox();
  initSent();
  initBackup();
})();
