// Chat panel: peer list with unread badges and previews, one thread per peer, the phrase
// dialog with its check code, and the keys held for each conversation. Every text is encrypted
// here (chat-crypto.js) with a key derived from a phrase the two users agree on in person; the
// host and the relay only see ciphertext. Keys live in memory only (or, when asked, in the
// system keystore), so every other conversation starts locked after a reload.
//
// Also publishes yolShowPhraseDialog / yolSetPhraseForPeer / yolHasPhraseForPeer for the
// pairing panel, which asks for the phrase right after a pairing.
(function () {
  'use strict';

  var PEER_REFRESH_MS = 5000;
  // The poll is a safety net while the host holds a link to every home relay (it drains when
  // one rings and says so with relay-sync); without one it is how messages arrive.
  var RELAY_POLL_MS = 8000;
  var LINKED_POLL_MS = 60000;
  var COPIED_FEEDBACK_MS = 1200;
  var PREVIEW_CHARS = 36;
  var GENERATED_WORDS = window.YolVault.UNSTRETCHED_PHRASE_WORDS;

  var CANT_DECRYPT = '[can\'t decrypt \u2014 wrong phrase or different device]';
  var OWN_KEY_MISSING = 'Own public key not loaded yet. Try again in a moment.';
  var LOCKED_ALERT = 'This conversation is locked. Unlock it first with the shared phrase.';
  var PAIRING_HINT = 'Pick a secret phrase and both type it in. It encrypts every message between ' +
    'you two. The phrase never leaves your devices \u2014 agree on it in person right now.';

  var shared = window.YolPage;
  var peerListEl = document.getElementById('chat-peer-list');
  var messagesEl = document.getElementById('chat-messages');
  if (!shared || !shared.inHost || !peerListEl || !messagesEl) return;
  var invoke = shared.invoke;
  var errorText = shared.errText;

  var vault = window.YolVault;
  var chatCrypto = window.YolChatCrypto;
  var $ = shared.byId;
  var containerEl = document.querySelector('.chat-container');
  var threadEmptyEl = $('chat-thread-empty');
  var headerEl = $('chat-thread-header');
  var titleEl = $('chat-thread-title');
  var backBtn = $('chat-thread-back');
  var lockBtn = $('chat-lock-btn');
  var noticeEl = $('chat-locked-notice');
  var unlockBtn = $('chat-unlock-btn');
  var inputBar = $('chat-input-bar');
  var inputEl = $('chat-input');
  var sendBtn = $('chat-send-btn');
  var tabBadge = $('chat-badge');
  var tabBtn = $('app-tab-chat');
  var dialogEl = $('chat-phrase-dialog');
  var dialogTitle = $('chat-phrase-title');
  var dialogHint = $('chat-phrase-hint');
  var dialogInput = $('chat-phrase-input');
  var dialogOk = $('chat-phrase-ok');
  var dialogCancel = $('chat-phrase-cancel');
  var dialogReveal = $('chat-phrase-reveal');
  var dialogGenerate = $('chat-phrase-generate');
  var dialogStrength = $('chat-phrase-strength');
  var dialogCheck = $('chat-phrase-check');
  var rememberRow = $('chat-phrase-remember-row');
  var rememberBox = $('chat-phrase-remember');
  var forgetBtn = $('chat-forget-btn');

  // ---- page state (memory only) ----
  var phraseKeys = new Map(); // peer id -> 32-byte key
  var ownPkHex = '';
  var ownPkRequest = null;
  var peers = [];
  var activePeer = null; // { id, name }
  var pollTimer = null;
  var linkUp = false;
  var fetchInFlight = false;
  var phraseResolver = null;
  var dialogPeerId = null; // whose check code the dialog shows
  var dialogMeter = null;
  var rememberWanted = false; // the last submitted dialog's "Remember on this device"
  var rememberedPeers = new Set(); // peers whose key this device keeps in the keystore
  var recallTried = new Set();
  var keystoreCheck = null;
  var dialogHistory = null; // the dialog's peer's history facts: a promise of { any, newest }
  var refusalEl = null; // made at the first phrase that does not open a conversation

  function lib() { return window.sodium; }

  function sodiumReady() {
    var s = lib();
    if (!s) return Promise.reject(new Error('Crypto library failed to load. Refresh and try again.'));
    return Promise.resolve(s.ready);
  }

  function loadOwnPk() {
    if (ownPkHex || ownPkRequest) return ownPkRequest || Promise.resolve(ownPkHex);
    ownPkRequest = invoke('pairing_own_public_hex').then(function (hex) {
      if (typeof hex === 'string' && hex) ownPkHex = hex;
    }, function (err) {
      console.error('[chat] Could not load own pk hex:', err);
    }).then(function () {
      ownPkRequest = null;
      return ownPkHex;
    });
    return ownPkRequest;
  }

  // ---- keys ----

  // The phrase is trimmed so stray spaces typed on one device do not split the pair.
  function deriveKey(phrase, peerId) {
    if (!ownPkHex) throw new Error(OWN_KEY_MISSING);
    return chatCrypto.deriveChatKey(String(phrase).trim(), ownPkHex, String(peerId));
  }

  function forgetKey(peerId) {
    var key = phraseKeys.get(peerId);
    if (key) lib().memzero(key);
    phraseKeys.delete(peerId);
  }

  // Derives and keeps the key; false when it cannot be made (own key missing, no phrase).
  function setKey(peerId, phrase) {
    if (typeof peerId !== 'string' || !peerId) return false;
    if (typeof phrase !== 'string' || phrase.trim() === '') return false;
    var key;
    try {
      key = deriveKey(phrase, peerId);
    } catch (e) {
      return false;
    }
    forgetKey(peerId);
    phraseKeys.set(peerId, key);
    return true;
  }

  // What to do about a message the held key cannot open: the two phrases differ.
  function phraseDiffersText(name) {
    return name ? 'Your phrase differs from ' + name + '\'s. Compare the phrase check codes.' : CANT_DECRYPT;
  }

  // ---- remembered keys (the OS keystore; never the phrase) ----

  function keystoreAvailable() {
    if (!keystoreCheck) {
      keystoreCheck = invoke('chat_keystore_available').then(function (v) { return v === true; },
        function () { return false; });
    }
    return keystoreCheck;
  }

  function rememberKey(peerId, name) {
    var key = phraseKeys.get(peerId);
    if (!key) return Promise.resolve(false);
    return invoke('chat_remember_key', { peerId: peerId, keyHex: lib().to_hex(key) }).then(function () {
      rememberedPeers.add(peerId);
      applyLockState();
      return true;
    }, function (err) {
      var who = name || peerNameOf(peerId);
      window.alert('The key for chatting with ' + (who || 'this peer') + ' could not be remembered on this device: ' +
        shared.failureWords(err) + ' The chat stays unlocked until YOL closes; then unlock it with the phrase again.');
      return false;
    });
  }

  function forgetRemembered(peerId) {
    return invoke('chat_forget_key', { peerId: peerId }).then(function () {
      rememberedPeers.delete(peerId);
      applyLockState();
    }, function (err) {
      window.alert('Could not forget the key: ' + errorText(err));
    });
  }

  // Opens the conversations whose key this device keeps, once per peer and page load.
  function recallKeys() {
    var todo = peers.filter(function (p) { return !phraseKeys.has(p.id) && !recallTried.has(p.id); });
    if (!todo.length) return Promise.resolve();
    return keystoreAvailable().then(function (ok) {
      if (!ok) return;
      return Promise.all(todo.map(function (p) {
        recallTried.add(p.id);
        return invoke('chat_recall_key', { peerId: p.id }).then(function (hex) {
          if (typeof hex !== 'string' || hex.length !== 64 || phraseKeys.has(p.id)) return;
          phraseKeys.set(p.id, lib().from_hex(hex));
          rememberedPeers.add(p.id);
          if (activePeer && activePeer.id === p.id) {
            applyLockState();
            loadMessages();
          }
        }, function () { /* nothing kept */ });
      })).then(function () { renderPeerList(); });
    });
  }

  // ---- phrase dialog ----

  // The short code both people compare: equal codes mean equal phrases.
  function updateCheckCode() {
    if (!dialogCheck) return;
    var phrase = dialogInput.value.trim();
    dialogCheck.textContent = '';
    if (dialogMeter) dialogMeter.update(dialogInput.value);
    if (!phrase || !dialogPeerId || !ownPkHex) return;
    var key;
    try {
      key = deriveKey(phrase, dialogPeerId);
      var code = chatCrypto.chatPhraseCheckCode(key);
      dialogCheck.appendChild(document.createTextNode('Phrase check code: '));
      var c = document.createElement('code');
      c.textContent = code;
      dialogCheck.appendChild(c);
      dialogCheck.appendChild(document.createTextNode(
        '. Compare it with the other person: both of you must see the same code. If the codes differ, so do your phrases.'));
    } catch (e) {
      dialogCheck.textContent = '';
    } finally {
      if (key) lib().memzero(key);
    }
  }

  function closeDialog(value) {
    rememberWanted = !!(value && rememberBox && rememberBox.checked && rememberRow && !rememberRow.hidden);
    dialogEl.classList.remove('chat-phrase-visible');
    dialogInput.value = '';
    dialogInput.type = 'password';
    if (dialogReveal) dialogReveal.textContent = 'Show';
    if (dialogCheck) dialogCheck.textContent = '';
    dialogPeerId = null;
    dialogHistory = null;
    showRefusal(null);
    var resolve = phraseResolver;
    phraseResolver = null;
    if (resolve) resolve(value);
  }

  // What is kept follows the "Remember on this device" box as it is ticked.
  var dialogHintBase = dialogHint.textContent;
  function updateHint() {
    if (!dialogPeerId) {
      dialogHint.textContent = dialogHintBase;
      return;
    }
    var remember = rememberBox && rememberBox.checked && rememberRow && !rememberRow.hidden;
    dialogHint.textContent = dialogHintBase + ' ' + (remember
      ? 'The phrase itself is never saved; this device keeps the chat key in its keyring, so the chat opens by itself next time.'
      : 'The phrase is never saved \u2014 you re-enter it each time you unlock.');
  }

  function showPhraseDialog(peerName, hint, peerId) {
    dialogTitle.textContent = 'Shared phrase with ' + (peerName == null ? '' : String(peerName));
    if (hint) dialogHintBase = hint;
    dialogInput.value = '';
    dialogPeerId = typeof peerId === 'string' && peerId ? peerId : null;
    if (!dialogMeter && dialogStrength) {
      dialogMeter = window.YolVaultPanels.strengthMeter();
      dialogStrength.appendChild(dialogMeter.node);
    }
    if (dialogMeter) dialogMeter.update('');
    if (dialogCheck) dialogCheck.textContent = '';
    if (dialogPeerId && !ownPkHex) loadOwnPk().then(updateCheckCode);
    showRefusal(null);
    // Random words can only be right for a conversation that has nothing in it yet.
    showGenerator(!dialogPeerId);
    dialogHistory = dialogPeerId ? historyFacts(dialogPeerId) : null;
    if (dialogHistory) {
      var asked = dialogHistory;
      asked.then(function (facts) { if (dialogHistory === asked) showGenerator(!facts.any); });
    }
    if (rememberBox) rememberBox.checked = false; // off unless asked for, every time
    if (rememberRow) {
      rememberRow.hidden = true;
      if (dialogPeerId) keystoreAvailable().then(function (ok) { rememberRow.hidden = !ok; });
    }
    updateHint();
    dialogEl.classList.add('chat-phrase-visible');
    // After the dialog keeper has noted where the focus comes from (it hears of the class
    // change in a microtask), and long before anyone can type.
    Promise.resolve().then(function () { dialogInput.focus(); });
    // A second dialog takes over; the earlier caller is simply never answered.
    return new Promise(function (resolve) { phraseResolver = resolve; });
  }

  function showGenerator(on) {
    if (dialogGenerate && dialogGenerate.parentNode) dialogGenerate.parentNode.style.display = on ? '' : 'none';
  }

  // { any: the conversation holds messages, newest: the newest incoming record, or null }.
  // A history that cannot be read counts as one (no random words) that cannot be checked.
  function historyFacts(peerId) {
    return invoke('chat_get_history', { peerId: peerId }).then(function (list) {
      list = Array.isArray(list) ? list : [];
      for (var i = list.length - 1; i >= 0; i--) {
        var m = list[i];
        var rec = m && m.direction === 'incoming' ? chatCrypto.parseRecord(m.text) : null;
        if (rec) return { any: true, newest: rec };
      }
      return { any: list.length > 0, newest: null };
    }, function () { return { any: true, newest: null }; });
  }

  // Whether the phrase opens the newest message the peer sent (true when there is none to try).
  function phraseOpensHistory(peerId, phrase, history) {
    return Promise.all([history, loadOwnPk(), sodiumReady()]).then(function (got) {
      var newest = got[0] && got[0].newest;
      if (!newest) return true;
      var key;
      try {
        key = deriveKey(phrase, peerId);
      } catch (e) {
        return true; // no own key: keeping the phrase fails on its own, as before
      }
      try {
        return chatCrypto.decryptRecord(newest, key) !== null;
      } finally {
        lib().memzero(key);
      }
    }, function () { return true; });
  }

  // The dialog's word that the phrase typed does not open the conversation, with the way to
  // keep it on purpose; null hides it.
  function showRefusal(name) {
    if (name === null) {
      if (refusalEl) refusalEl.hidden = true;
      return;
    }
    if (!refusalEl) {
      refusalEl = document.createElement('div');
      refusalEl.id = 'chat-phrase-refused';
      refusalEl.className = 'app-status app-status-err chat-phrase-refused';
      refusalEl.setAttribute('role', 'alert');
      refusalEl.appendChild(document.createElement('span'));
      refusalEl.appendChild(document.createTextNode(' '));
      var anyway = document.createElement('button');
      anyway.type = 'button';
      anyway.id = 'chat-phrase-anyway';
      anyway.className = 'app-btn-link';
      anyway.textContent = 'Use it anyway';
      anyway.addEventListener('click', function () {
        var phrase = dialogInput.value.trim();
        if (phrase) closeDialog(phrase);
      });
      refusalEl.appendChild(anyway);
      dialogCheck.parentNode.insertBefore(refusalEl, dialogCheck.nextSibling);
    }
    refusalEl.firstChild.textContent = 'This phrase does not open ' + name + '\'s messages. Check it against ' + name +
      '\'s phrase check code.';
    refusalEl.hidden = false;
  }

  // A phrase is kept for a conversation with incoming messages only when it opens the newest
  // one; otherwise the dialog says so and the old state stays (a mistyped phrase would make
  // every message unreadable and tell the sender so).
  function submitDialog() {
    var phrase = dialogInput.value.trim();
    if (!phrase || !dialogPeerId || !dialogHistory) {
      closeDialog(phrase ? phrase : null);
      return;
    }
    var peerId = dialogPeerId;
    var resolver = phraseResolver;
    var name = peerNameOf(peerId) || dialogTitle.textContent.replace(/^Shared phrase with /, '');
    dialogOk.disabled = true;
    phraseOpensHistory(peerId, phrase, dialogHistory).then(function (opens) {
      dialogOk.disabled = false;
      // Closed, or another phrase typed meanwhile: this answer is about nothing on screen.
      if (phraseResolver !== resolver || dialogPeerId !== peerId || dialogInput.value.trim() !== phrase) return;
      if (opens) closeDialog(phrase);
      else showRefusal(name);
    });
  }

  dialogOk.addEventListener('click', submitDialog);
  if (rememberBox) rememberBox.addEventListener('change', updateHint);
  dialogInput.addEventListener('input', function () {
    showRefusal(null);
    updateCheckCode();
  });
  if (dialogReveal) {
    dialogReveal.addEventListener('click', function () {
      var hidden = dialogInput.type === 'password';
      dialogInput.type = hidden ? 'text' : 'password';
      dialogReveal.textContent = hidden ? 'Hide' : 'Show';
    });
  }
  if (dialogGenerate) {
    dialogGenerate.addEventListener('click', function () {
      dialogInput.value = vault.generatePassphrase(GENERATED_WORDS);
      // Both people type it: it has to be seen.
      dialogInput.type = 'text';
      if (dialogReveal) dialogReveal.textContent = 'Hide';
      updateCheckCode();
    });
  }
  dialogCancel.addEventListener('click', function () { closeDialog(null); });
  dialogInput.addEventListener('keydown', function (ev) {
    if (ev.isComposing) return;
    if (ev.key === 'Enter') {
      ev.preventDefault();
      submitDialog();
    } else if (ev.key === 'Escape') {
      ev.preventDefault();
      closeDialog(null);
    }
  });

  // ---- peer list ----

  function peerNameOf(id) {
    for (var i = 0; i < peers.length; i++) if (peers[i].id === id) return peerName(peers[i]);
    return activePeer && activePeer.id === id ? activePeer.name : '';
  }

  function peerOf(id) {
    for (var i = 0; i < peers.length; i++) if (peers[i].id === id) return peers[i];
    return null;
  }

  function peerName(p) {
    return p && typeof p.peer_name === 'string' && p.peer_name ? p.peer_name : String(p && p.id).slice(0, 8) + '\u2026';
  }

  function loadPeers() {
    return invoke('pairing_peers_list').then(function (list) {
      peers = Array.isArray(list) ? list.filter(function (p) { return p && typeof p.id === 'string'; }) : [];
      // The own key only matters once there is someone to chat with; asking for it creates
      // the identity (and may wake the keyring).
      if (!ownPkHex && peers.length) loadOwnPk();
      renderPeerList();
      applyLockState();
      updateBadges();
      recallKeys();
    }, function () {
      peers = [];
      renderPeerList();
    });
  }

  function renderPeerList() {
    Array.prototype.slice.call(peerListEl.childNodes).forEach(function (node) {
      if (!(node.classList && node.classList.contains('chat-peer-list-header'))) peerListEl.removeChild(node);
    });
    if (!peers.length) {
      var empty = document.createElement('div');
      empty.className = 'chat-peer-empty';
      var bold = document.createElement('b');
      bold.textContent = 'Pair';
      empty.appendChild(document.createTextNode('No paired peers yet. Go to the '));
      empty.appendChild(bold);
      empty.appendChild(document.createTextNode(' tab to add someone.'));
      peerListEl.appendChild(empty);
      return;
    }
    peers.forEach(function (p) {
      var row = document.createElement('div');
      row.className = 'chat-peer' + (activePeer && activePeer.id === p.id ? ' chat-peer-active' : '');
      row.setAttribute('data-peer-id', p.id);

      var top = document.createElement('div');
      top.className = 'chat-peer-top';
      var name = document.createElement('span');
      name.className = 'chat-peer-name';
      name.textContent = peerName(p);
      top.appendChild(name);
      if (p.trust === 'verified') {
        var verified = document.createElement('span');
        verified.className = 'trust-verified-mark';
        verified.textContent = 'Verified';
        top.appendChild(verified);
      }
      if (!phraseKeys.has(p.id)) {
        var lock = document.createElement('small');
        lock.className = 'chat-peer-locked';
        lock.appendChild(shared.icon('lock', 12));
        lock.appendChild(document.createTextNode('locked'));
        top.appendChild(lock);
      }
      var badge = document.createElement('span');
      badge.className = 'chat-peer-badge';
      badge.id = 'badge-' + p.id;
      badge.style.display = 'none';
      badge.textContent = '0';
      top.appendChild(badge);
      row.appendChild(top);

      var preview = document.createElement('div');
      preview.className = 'chat-peer-preview';
      preview.id = 'preview-' + p.id;
      row.appendChild(preview);
      var removed = shared.removedText(p);
      if (removed) {
        var gone = document.createElement('div');
        gone.className = 'chat-peer-removed';
        gone.textContent = removed;
        row.appendChild(gone);
      }

      row.addEventListener('click', function () { openConversation(p.id, peerName(p)); });
      // Rows are reachable and usable from the keyboard like buttons.
      row.tabIndex = 0;
      row.setAttribute('role', 'button');
      row.addEventListener('keydown', function (ev) {
        if (ev.key !== 'Enter' && ev.key !== ' ') return;
        ev.preventDefault();
        openConversation(p.id, peerName(p));
      });
      peerListEl.appendChild(row);
    });
    updatePreviews();
  }

  function markActiveRow() {
    Array.prototype.forEach.call(peerListEl.querySelectorAll('.chat-peer'), function (row) {
      row.classList.toggle('chat-peer-active', !!activePeer && row.getAttribute('data-peer-id') === activePeer.id);
    });
  }

  // ---- badges and previews ----

  // A peer's unread count going up is a new message: the host turns it into a desktop notice
  // with the sender's name (only while the window is in the background).
  var lastUnread = null;
  function noticeArrivals(counts) {
    var before = lastUnread;
    lastUnread = {};
    peers.forEach(function (p) {
      var n = Number(counts[p.id]) || 0;
      lastUnread[p.id] = n;
      if (before && n > (before[p.id] || 0)) {
        invoke('notify', { kind: 'chat', sender: Array.from(peerName(p)).slice(0, 64).join('') }).catch(function () {});
      }
    });
  }

  function updateBadges() {
    return invoke('chat_unread_counts').then(function (counts) {
      counts = counts && typeof counts === 'object' ? counts : {};
      noticeArrivals(counts);
      var total = 0;
      peers.forEach(function (p) {
        var n = Number(counts[p.id]) || 0;
        total += n;
        var badge = $('badge-' + p.id);
        if (badge) {
          badge.textContent = String(n);
          badge.style.display = n > 0 ? 'inline-block' : 'none';
        }
      });
      if (tabBadge) {
        tabBadge.textContent = String(total);
        tabBadge.style.display = total > 0 ? 'inline-block' : 'none';
      }
    }, function () {});
  }

  // The last message's start when the chat is unlocked; "Locked" otherwise, never its
  // locked form.
  function previewText(msg, peerId) {
    if (!msg || typeof msg !== 'object') return '';
    var rec = chatCrypto.parseRecord(msg.text);
    var key = phraseKeys.get(peerId);
    if (rec && !key) return 'Locked';
    var source = rec ? chatCrypto.decryptRecord(rec, key) : (typeof msg.text === 'string' ? msg.text : '');
    if (source === null) return 'Your phrases differ';
    var chars = Array.from(source).slice(0, PREVIEW_CHARS);
    var snippet = chars.join('');
    return (msg.direction === 'outgoing' ? 'You: ' : '') + snippet + (chars.length === PREVIEW_CHARS ? '...' : '');
  }

  function updatePreviews() {
    peers.forEach(function (p) {
      invoke('chat_get_history', { peerId: p.id }).then(function (list) {
        var el = $('preview-' + p.id);
        if (!el) return;
        el.textContent = Array.isArray(list) && list.length ? previewText(list[list.length - 1], p.id) : '';
      }, function () {});
    });
  }

  // ---- thread ----

  function openConversation(id, name) {
    activePeer = { id: id, name: name };
    showSendError(null);
    markActiveRow();
    if (threadEmptyEl) threadEmptyEl.style.display = 'none';
    if (headerEl) headerEl.style.display = 'flex';
    if (titleEl) titleEl.textContent = name;
    if (containerEl) containerEl.classList.add('chat-mobile-threaded');
    applyLockState();
    // Marked read once listed: the listing still shows which messages are new (see reportUnreadable).
    loadMessages().then(function () {
      return invoke('chat_mark_read', { peerId: id }).catch(function () {});
    }).then(function () {
      updateBadges();
      renderPeerList();
    });
  }

  function closeConversation() {
    if (containerEl) containerEl.classList.remove('chat-mobile-threaded');
    if (headerEl) headerEl.style.display = 'none';
    if (threadEmptyEl) threadEmptyEl.style.display = '';
    activePeer = null;
    markActiveRow();
    // Nothing of the closed conversation stays behind the empty-state text.
    messagesEl.textContent = '';
    showSendError(null);
    if (noticeEl) noticeEl.style.display = 'none';
    if (removedEl) removedEl.hidden = true;
    if (inputBar) inputBar.classList.remove('chat-input-bar-visible');
  }

  function lockedNoticeText() {
    var name = activePeer && activePeer.name;
    return 'This chat is locked. Enter the phrase you and ' + (name || 'the other person') + ' agreed on.';
  }

  function applyLockState() {
    if (!activePeer) return;
    var unlocked = phraseKeys.has(activePeer.id);
    if (lockBtn) {
      lockBtn.textContent = unlocked ? 'Lock' : 'Unlock';
      lockBtn.setAttribute('data-locked', unlocked ? 'false' : 'true');
    }
    if (noticeEl) {
      var textEl = noticeEl.querySelector('.chat-locked-text');
      if (textEl) textEl.textContent = lockedNoticeText();
      if (!unlocked) shared.ensureIcon(noticeEl, 'lock', 16, 'chat-locked-icon');
      noticeEl.style.display = unlocked ? 'none' : 'block';
    }
    // A pairing the peer removed takes nothing more: the thread stays readable, the input goes.
    var removed = shared.removedText(peerOf(activePeer.id));
    showRemoved(removed);
    if (inputBar) inputBar.classList.toggle('chat-input-bar-visible', unlocked && !removed);
    if (forgetBtn) forgetBtn.style.display = rememberedPeers.has(activePeer.id) ? '' : 'none';
  }

  var removedEl = null;

  // "Ann removed this pairing" above the thread's input, with the way to remove it here too.
  function showRemoved(text) {
    if (!removedEl && text && inputBar) {
      removedEl = document.createElement('div');
      removedEl.id = 'chat-removed-notice';
      removedEl.className = 'app-status app-status-warn chat-removed-notice';
      removedEl.setAttribute('role', 'status');
      removedEl.appendChild(document.createElement('span'));
      var too = document.createElement('button');
      too.type = 'button';
      too.className = 'app-btn app-btn-small chat-remove-too';
      too.addEventListener('click', function () {
        if (!activePeer) return;
        var id = activePeer.id;
        too.disabled = true;
        invoke('pairing_unpair', { peerId: id }).then(function () {
          if (activePeer && activePeer.id === id) closeConversation();
          return loadPeers();
        }, function (e) {
          removedEl.firstChild.textContent = 'Could not remove the pairing: ' + shared.failureWords(e) + ' ';
        }).then(function () { too.disabled = false; });
      });
      removedEl.appendChild(too);
      inputBar.parentNode.insertBefore(removedEl, inputBar);
    }
    if (!removedEl) return;
    removedEl.hidden = !text;
    if (!text) return;
    removedEl.firstChild.textContent = text + shared.removedConsequence;
    removedEl.lastChild.textContent = shared.removeTooLabel(activePeer.name);
  }

  function promptUnlock() {
    if (!activePeer) return Promise.resolve();
    var peer = activePeer;
    return showPhraseDialog(peer.name, 'Enter the shared phrase for chatting with ' + peer.name + '.',
      peer.id).then(function (phrase) {
      if (!phrase || !setKey(peer.id, phrase)) return;
      if (rememberWanted) rememberKey(peer.id, peer.name);
      applyLockState();
      loadMessages();
      renderPeerList();
    });
  }

  function doLock() {
    if (!activePeer) return;
    forgetKey(activePeer.id);
    applyLockState();
    loadMessages();
    renderPeerList();
  }

  // Resolves with the history shown, or nothing when no conversation is (still) open.
  function loadMessages(keepScroll) {
    if (!activePeer) return Promise.resolve();
    var peerId = activePeer.id;
    return invoke('chat_get_history', { peerId: peerId }).then(function (list) {
      return Array.isArray(list) ? list : [];
    }, function () { return []; }).then(function (list) {
      return sodiumReady().then(function () { return list; }, function () { return list; });
    }).then(function (list) {
      // A late answer for a conversation the user has left must not fill another thread.
      if (!activePeer || activePeer.id !== peerId) return;
      renderMessages(list, peerId, keepScroll === true);
      return list;
    });
  }

  function timeText(ms) {
    var d = new Date(Number(ms));
    if (isNaN(d.getTime())) return '';
    return d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  }

  // The mark and what it means in words (for the tooltip and screen readers).
  var STATUS_MARKS = {
    sending: ['...', 'Sending'],
    sent: ['\u2713', 'Sent'],
    delivered: ['\u2713\u2713', 'Delivered'],
    failed: ['Failed', 'Failed'],
    unreadable: ['\u2717', 'Could not be read'],
  };

  // What this run told senders about their messages, by "peer/msg": reported unreadable (a
  // report that did not get through is tried again at the next showing), and opened here.
  var reportedUnreadable = new Set();
  var reportRetry = new Set();
  var openedHere = new Set();

  // Sends one report for ids not yet in `done`; a failed one takes them out again.
  function report(command, peerId, ids, done, onFail) {
    var fresh = ids.filter(function (id) { return !done.has(peerId + '/' + id); });
    if (!fresh.length) return;
    fresh.forEach(function (id) { done.add(peerId + '/' + id); });
    invoke(command, { peerId: peerId, msgIds: fresh }).then(function () {
      fresh.forEach(function (id) { reportRetry.delete(peerId + '/' + id); });
    }, function () {
      fresh.forEach(function (id) {
        done.delete(peerId + '/' + id);
        if (onFail) onFail(peerId + '/' + id);
      });
    });
  }

  // Tells the sender which of its messages the held phrase cannot open. Only a message shown
  // for the first time (not yet read) is reported, never one this run has opened: a phrase
  // changed later on purpose must not turn messages already read into "could not be read".
  function reportUnreadable(peerId, msgs) {
    var ids = msgs.filter(function (m) {
      var k = peerId + '/' + m.id;
      return !openedHere.has(k) && m.reported_unreadable !== true && (m.status !== 'read' || reportRetry.has(k));
    }).map(function (m) { return m.id; });
    report('chat_report_unreadable', peerId, ids, reportedUnreadable, function (k) { reportRetry.add(k); });
  }

  // Messages opened here: those reported unreadable before are reported readable, so their
  // sender's mark moves back.
  var reportedReadable = new Set();
  function noteOpened(peerId, ids) {
    var wrong = [];
    ids.forEach(function (id) {
      var k = peerId + '/' + id;
      openedHere.add(k);
      reportRetry.delete(k);
      if (reportedUnreadable.has(k)) wrong.push(id);
    });
    report('chat_report_readable', peerId, wrong, reportedReadable);
  }

  // keepScroll: a refresh of what is shown (receipts) leaves a reader scrolled up where they are.
  function renderMessages(list, peerId, keepScroll) {
    var atBottom = messagesEl.scrollHeight - messagesEl.scrollTop - messagesEl.clientHeight < 8;
    var scrolled = messagesEl.scrollTop;
    messagesEl.textContent = '';
    if (!list.length) {
      var empty = document.createElement('div');
      empty.className = 'chat-messages-empty';
      empty.textContent = 'No messages yet. Say hello!';
      messagesEl.appendChild(empty);
      return;
    }
    var key = phraseKeys.get(peerId);
    var unreadable = [];
    var opened = [];
    var retried = retriedFailures(list);
    list.forEach(function (msg, index) {
      if (!msg || typeof msg !== 'object' || retried.has(index)) return;
      var outgoing = msg.direction === 'outgoing';
      var bubble = document.createElement('div');
      bubble.className = 'chat-msg ' + (outgoing ? 'chat-msg-out' : 'chat-msg-in');

      var stored = typeof msg.text === 'string' ? msg.text : '';
      var rec = chatCrypto.parseRecord(stored);
      var body = document.createElement('div');
      body.className = 'chat-msg-text';
      if (rec && key) {
        var plain = chatCrypto.decryptRecord(rec, key);
        if (plain === null) {
          body.className = 'chat-msg-text chat-msg-undecryptable';
          body.textContent = phraseDiffersText(peerNameOf(peerId));
          if (!outgoing && typeof msg.id === 'string') unreadable.push(msg);
        } else {
          body.textContent = plain;
          if (!outgoing && typeof msg.id === 'string') {
            // Reported unreadable in an earlier run: the host kept that, so it is owed a "readable".
            if (msg.reported_unreadable === true) reportedUnreadable.add(peerId + '/' + msg.id);
            opened.push(msg.id);
          }
        }
        bubble.appendChild(body);
      } else if (rec) {
        body.className = 'chat-msg-text chat-msg-cipher';
        body.textContent = rec.ct;
        bubble.appendChild(body);
        var copy = document.createElement('button');
        copy.type = 'button';
        copy.className = 'chat-msg-copy';
        // Locked, there is no text to copy: what is copied is the message still locked, which
        // the Open tab (here or on another device) opens with the phrase.
        copy.textContent = 'Copy locked message';
        copy.title = 'Copies this message still locked; the Open tab opens it with your shared phrase.';
        copy.addEventListener('click', function (ev) {
          ev.stopPropagation();
          copyToClipboard(ownPkHex ? chatCrypto.portableEnvelope(ownPkHex, peerId, rec) : stored, copy);
        });
        bubble.appendChild(copy);
      } else {
        body.textContent = stored;
        bubble.appendChild(body);
      }

      var meta = document.createElement('div');
      meta.className = 'chat-msg-meta';
      var time = document.createElement('span');
      time.className = 'chat-msg-time';
      time.textContent = timeText(msg.timestamp);
      meta.appendChild(time);
      var mark = outgoing && Object.prototype.hasOwnProperty.call(STATUS_MARKS, msg.status) ? STATUS_MARKS[msg.status] : null;
      if (mark) {
        var st = document.createElement('span');
        st.className = 'chat-msg-status chat-msg-' + msg.status;
        st.textContent = mark[0];
        if (mark[1] !== mark[0]) {
          st.title = mark[1];
          st.setAttribute('aria-label', mark[1]);
        }
        meta.appendChild(document.createTextNode(' '));
        meta.appendChild(st);
      }
      bubble.appendChild(meta);
      if (outgoing && msg.status === 'unreadable') {
        var why = document.createElement('div');
        why.className = 'chat-msg-warning';
        var name = peerNameOf(peerId);
        why.textContent = (name || 'Your peer') + ' could not read this. Compare the phrase check codes.';
        bubble.appendChild(why);
      }
      if (outgoing && msg.status === 'failed') bubble.appendChild(failedNote(peerId, stored));
      messagesEl.appendChild(bubble);
    });
    if (opened.length) noteOpened(peerId, opened);
    if (unreadable.length) reportUnreadable(peerId, unreadable);
    messagesEl.scrollTop = keepScroll && !atBottom ? scrolled : messagesEl.scrollHeight;
  }

  // ---- copy ----

  function legacyCopy(text) {
    var ta = document.createElement('textarea');
    ta.value = text;
    ta.setAttribute('readonly', '');
    ta.style.position = 'fixed';
    ta.style.left = '-10000px';
    ta.style.top = '0';
    document.body.appendChild(ta);
    ta.select();
    var ok = false;
    try {
      ok = document.execCommand('copy');
    } catch (e) {
      ok = false;
    }
    document.body.removeChild(ta);
    return ok;
  }

  function copyToClipboard(text, btn) {
    var label = btn.textContent;
    var attempt = navigator.clipboard && typeof navigator.clipboard.writeText === 'function'
      ? Promise.resolve().then(function () { return navigator.clipboard.writeText(text); })
      : Promise.reject(new Error('Clipboard not available'));
    return attempt.then(function () { return true; }, function () { return legacyCopy(text); })
      .then(function (ok) {
        // Say so when nothing reached the clipboard rather than claim success.
        btn.textContent = ok ? 'Copied' : 'Copy failed';
        setTimeout(function () { btn.textContent = label; }, COPIED_FEEDBACK_MS);
      });
  }

  // ---- send ----

  // Why a stored message failed, by its record, for this session.
  var failReasons = new Map();

  // A retry sends the same record again, so a failed message with a later copy was retried
  // and is not shown twice.
  function retriedFailures(list) {
    var hidden = new Set();
    var later = new Set();
    for (var i = list.length - 1; i >= 0; i--) {
      var m = list[i];
      if (!m || m.direction !== 'outgoing' || typeof m.text !== 'string') continue;
      if (m.status === 'failed' && later.has(m.text)) hidden.add(i);
      later.add(m.text);
    }
    return hidden;
  }

  function failedNote(peerId, record) {
    var note = document.createElement('div');
    note.className = 'chat-msg-warning';
    var reason = failReasons.get(record);
    note.appendChild(document.createTextNode('Not sent.' + (reason ? ' ' + reason : '') + ' '));
    var retry = document.createElement('button');
    retry.type = 'button';
    retry.className = 'app-btn-link chat-msg-retry';
    retry.textContent = 'Retry';
    retry.addEventListener('click', function () {
      retry.disabled = true;
      sendRecord(peerId, record, null);
    });
    note.appendChild(retry);
    return note;
  }

  var sendErrorEl = null;

  // The reason a message could not even be kept, above the input that holds it again.
  function showSendError(text) {
    if (!sendErrorEl && inputBar) {
      sendErrorEl = document.createElement('div');
      sendErrorEl.id = 'chat-send-error';
      sendErrorEl.className = 'app-status app-status-err chat-send-error';
      sendErrorEl.setAttribute('role', 'alert');
      sendErrorEl.appendChild(document.createElement('span'));
      var retry = document.createElement('button');
      retry.type = 'button';
      retry.className = 'app-btn-link';
      retry.textContent = 'Retry';
      retry.addEventListener('click', function () { doSend(); });
      sendErrorEl.appendChild(document.createTextNode(' '));
      sendErrorEl.appendChild(retry);
      inputBar.parentNode.insertBefore(sendErrorEl, inputBar);
    }
    if (!sendErrorEl) return;
    sendErrorEl.firstChild.textContent = text === null ? '' : 'Not sent: ' + text;
    sendErrorEl.hidden = text === null;
  }

  // Sends a record and shows the thread again. A failure is shown on the message when it was
  // stored; when it was not, typed (the text of a new message) goes back into the input.
  function sendRecord(peerId, record, typed) {
    return invoke('chat_send', { peerId: peerId, text: record }).then(function () {
      failReasons.delete(record);
      return null;
    }, function (e) {
      return shared.failureWords(e);
    }).then(function (reason) {
      if (reason !== null) failReasons.set(record, reason);
      return loadMessages().then(function (list) {
        var kept = (list || []).some(function (m) { return m && m.direction === 'outgoing' && m.text === record; });
        if (reason === null || kept || typed === null) return;
        failReasons.delete(record);
        if (activePeer && activePeer.id === peerId) {
          inputEl.value = typed + (inputEl.value ? '\n' + inputEl.value : '');
          showSendError(reason);
        }
      });
    });
  }

  function doSend() {
    if (!activePeer || !sendBtn || !inputEl || sendBtn.disabled) return Promise.resolve();
    var peerId = activePeer.id;
    var text = inputEl.value.trim();
    if (!text) return Promise.resolve();
    if (shared.removedText(peerOf(peerId))) return Promise.resolve();
    var key = phraseKeys.get(peerId);
    if (!key) {
      window.alert(LOCKED_ALERT);
      return Promise.resolve();
    }
    sendBtn.disabled = true;
    showSendError(null);
    return sodiumReady().then(function () {
      var record = chatCrypto.encryptRecord(text, key);
      inputEl.value = '';
      return sendRecord(peerId, record, text);
    }, function (e) {
      showSendError(shared.errText(e));
    }).then(function () {
      updatePreviews();
      sendBtn.disabled = false;
      inputEl.focus();
    });
  }

  // ---- relay poll ----

  // The last peer list, or a fresh one while none is known yet.
  function knownPeers() {
    if (peers.length) return Promise.resolve(peers);
    return invoke('pairing_peers_list').then(function (list) {
      var found = Array.isArray(list) ? list : [];
      if (!ownPkHex && found.length) loadOwnPk();
      return found;
    }, function () { return []; });
  }

  function fetchNewMessages() {
    // A slow relay must not have two fetches store the same envelopes twice.
    if (fetchInFlight) return Promise.resolve();
    fetchInFlight = true;
    return knownPeers().then(function (list) {
      // Unpaired, nothing could be stored: the relay is not contacted at all.
      if (!list.length) return;
      return fetchFromRelay();
    }).then(function () { fetchInFlight = false; });
  }

  // The open conversation is on screen: what arrives in it is read, and its badge must not show.
  function conversationShown() {
    var panel = $('app-panel-chat');
    return !!activePeer && !!panel && !panel.classList.contains('app-panel-hidden') &&
      document.visibilityState !== 'hidden';
  }

  function markShownRead() {
    if (!conversationShown()) return updateBadges();
    return invoke('chat_mark_read', { peerId: activePeer.id }).catch(function () {}).then(updateBadges);
  }

  // New messages are in the store: counted and listed before the shown conversation marks them
  // read, so they still make a notice and are still new in the listing.
  function showArrivals() {
    var listing = activePeer ? loadMessages() : Promise.resolve();
    invoke('chat_unread_counts').then(noticeArrivals, function () {}).then(function () { return listing; })
      .then(markShownRead);
    updatePreviews();
  }

  function fetchFromRelay() {
    return invoke('chat_fetch_relay_messages').then(function (n) {
      if (Number(n) > 0) showArrivals();
    }, function (err) {
      console.error('[chat] fetch failed:', err);
      window._lastRelayErr = errorText(err);
    });
  }

  function pollEvery() {
    return linkUp ? LINKED_POLL_MS : RELAY_POLL_MS;
  }

  function startPolling() {
    if (pollTimer) return;
    fetchNewMessages();
    pollTimer = setInterval(fetchNewMessages, pollEvery());
  }

  function setLinkUp(up) {
    up = up === true;
    if (up === linkUp) return;
    linkUp = up;
    if (!pollTimer) return;
    clearInterval(pollTimer);
    pollTimer = setInterval(fetchNewMessages, pollEvery());
  }

  // ---- wiring ----

  if (backBtn) backBtn.addEventListener('click', closeConversation);
  if (lockBtn) {
    lockBtn.addEventListener('click', function () {
      if (!activePeer) return;
      if (phraseKeys.has(activePeer.id)) doLock();
      else promptUnlock();
    });
  }
  if (unlockBtn) unlockBtn.addEventListener('click', function () { promptUnlock(); });
  if (forgetBtn) {
    forgetBtn.addEventListener('click', function () {
      if (activePeer) forgetRemembered(activePeer.id);
    });
  }
  if (sendBtn) sendBtn.addEventListener('click', function () { doSend(); });
  if (inputEl) {
    inputEl.addEventListener('keydown', function (ev) {
      if (ev.key === 'Enter' && !ev.shiftKey && !ev.isComposing) {
        ev.preventDefault();
        doSend();
      }
    });
  }
  if (tabBtn) {
    tabBtn.addEventListener('click', function () {
      loadPeers();
      startPolling();
      // Back on the tab with a conversation open: listed again (the Pair tab's inbox check
      // also stores messages), then read once the panel shows.
      if (activePeer) loadMessages(true).then(function () { setTimeout(markShownRead, 0); });
    });
  }
  // The peer's device stored some of our messages, or could not read them: their marks move.
  ['chat://delivered', 'chat://unreadable'].forEach(function (name) {
    shared.onHostEvent(name, function (p) {
      if (activePeer && p.peer_id === activePeer.id) loadMessages(true);
    });
  });
  // Whether every home relay holds a link: asked once (the state may predate the page), then told.
  // An answer that comes after an event is older than it.
  var linkTold = false;
  shared.onHostEvent('relay://link', function (p) {
    linkTold = true;
    setLinkUp(p.up);
  });
  invoke('relay_link_state').then(function (state) {
    if (!linkTold) setLinkUp(!!state && state.up === true);
  }, function () {});
  // The host drained after a ring and stored chat messages.
  shared.onHostEvent('relay-sync', function (p) {
    if (Number(p.chats) > 0) showArrivals();
  });
  // A restored backup, a pairing or an unpairing: the own key may be another one now (keys
  // made with the old one open nothing), and the peer list follows.
  shared.onHostEvent('identity://changed', function () {
    var before = ownPkHex;
    ownPkHex = '';
    loadOwnPk().then(function (now) {
      if (before && now !== before) {
        Array.from(phraseKeys.keys()).forEach(forgetKey);
        applyLockState();
        if (activePeer) loadMessages();
      }
      return loadPeers();
    });
  });
  // The peer removed the pairing: the list and an open thread say so at once.
  shared.onHostEvent('peer://removed', function () { loadPeers(); });
  document.addEventListener('visibilitychange', function () {
    if (activePeer && document.visibilityState === 'visible') markShownRead();
  });

  window.yolShowPhraseDialog = function (name, callback, peerId) {
    // Called right after a pairing: the key derivation that follows needs the own key.
    if (!ownPkHex) loadOwnPk();
    showPhraseDialog(name, PAIRING_HINT, peerId).then(function (phrase) {
      var remember = rememberWanted;
      if (typeof callback === 'function') callback(phrase);
      // The caller has set the key by now when it took the phrase.
      if (phrase && remember && typeof peerId === 'string') rememberKey(peerId, name);
    });
  };
  window.yolSetPhraseForPeer = function (peerId, phrase) {
    var ok = setKey(peerId, phrase);
    if (!ok) return false;
    if (activePeer && activePeer.id === peerId) {
      applyLockState();
      loadMessages();
    }
    renderPeerList();
    return true;
  };
  window.yolHasPhraseForPeer = function (peerId) {
    return phraseKeys.has(peerId);
  };

  setInterval(loadPeers, PEER_REFRESH_MS);
  startPolling();
})();
