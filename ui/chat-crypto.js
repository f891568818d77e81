// Chat cryptography, in one place for the chat panel and the Open panel: the shared chat key
// (BLAKE2b over the phrase and both devices' ids), the phrase check code both people compare,
// the stored message record, and the portable chat envelope anyone with the phrase can open.
// No DOM; on top of the vault module's byte helpers and the global `sodium`.
//
// Published as window.YolChatCrypto; under node the same object is exported.
(function (root) {
  'use strict';

  const V = root.YolVault || (typeof require === 'function' ? require('./vault.js') : null);
  const b64encode = V.bytes.b64encode;
  const b64decode = V.bytes.b64decode;
  const utf8Encode = V.bytes.utf8Encode;
  const wipe = V.bytes.wipe;
  const isObject = V.bytes.isObject;
  const isBytes = V.bytes.isBytes;
  const KEY_BYTES = V.KEY_BYTES;
  const NONCE_BYTES = V.NONCE_BYTES;

  const CHAT_ENVELOPE_SCHEMA = 'YOL-CHAT-ENVELOPE-V1';
  const CHAT_KEY_CONTEXT = 'YOL-CHAT-V1:';
  const RECORD_VERSION = 1;

  function lib() {
    const s = root.sodium;
    if (!s) throw new Error('Crypto library failed to load. Refresh and try again.');
    return s;
  }

  function fail(message) {
    throw new Error(message);
  }

  // Shared chat key: BLAKE2b-256 over phrase || "YOL-CHAT-V1:" + first + ":" + second,
  // ids lower-cased and sorted so both sides of a pair get the same key.
  function sortedChatIds(idA, idB) {
    return [String(idA).toLowerCase(), String(idB).toLowerCase()].sort();
  }

  function deriveChatKey(phrase, idA, idB) {
    const s = lib();
    const ids = sortedChatIds(idA, idB);
    const phraseBytes = utf8Encode(phrase);
    const context = utf8Encode(CHAT_KEY_CONTEXT + ids[0] + ':' + ids[1]);
    const input = new Uint8Array(phraseBytes.length + context.length);
    input.set(phraseBytes, 0);
    input.set(context, phraseBytes.length);
    try {
      return s.crypto_generichash(KEY_BYTES, input, null);
    } finally {
      wipe(input);
      wipe(phraseBytes);
    }
  }

  // The phrase check code both people compare before chatting: three groups of four digits
  // from BLAKE2b keyed with the chat key, so it shows whether the keys agree without
  // revealing the key or the phrase.
  const CHAT_CHECK_CONTEXT = 'YOL-CHAT-CHECK-V1';
  const CHAT_CHECK_GROUPS = 3;

  function chatPhraseCheckCode(chatKey) {
    if (!isBytes(chatKey, KEY_BYTES)) fail('Chat key must be 32 bytes');
    const h = lib().crypto_generichash(4 * CHAT_CHECK_GROUPS, utf8Encode(CHAT_CHECK_CONTEXT), chatKey);
    const groups = [];
    for (let i = 0; i < CHAT_CHECK_GROUPS; i++) {
      const n = ((h[4 * i] << 24) >>> 0) + (h[4 * i + 1] << 16) + (h[4 * i + 2] << 8) + h[4 * i + 3];
      groups.push(String(n % 10000).padStart(4, '0'));
    }
    wipe(h);
    return groups.join(' ');
  }

  // Returns null for anything that is not a chat envelope; throws once it clearly is one.
  function tryDecryptChatEnvelope(text, phrase) {
    const s = lib();
    const t = typeof text === 'string' ? text.trim() : '';
    if (t.length === 0 || t[0] !== '{') return null;
    let env;
    try {
      env = JSON.parse(t);
    } catch (e) {
      return null;
    }
    if (!isObject(env) || env.schema !== CHAT_ENVELOPE_SCHEMA) return null;

    if (!Array.isArray(env.ids) || env.ids.length !== 2) fail("Chat envelope missing 'ids' pair");
    if (typeof env.nonce !== 'string' || typeof env.ct !== 'string') {
      fail("Chat envelope missing 'nonce' or 'ct'");
    }
    if (typeof phrase !== 'string' || phrase.length === 0) {
      fail('Type the shared phrase to decrypt the chat message');
    }
    const ids = sortedChatIds(env.ids[0], env.ids[1]);
    const key = deriveChatKey(phrase, ids[0], ids[1]);
    let pt;
    try {
      let nonce, ct;
      try {
        nonce = b64decode(env.nonce);
        ct = b64decode(env.ct);
      } catch (e) {
        throw new Error('Chat envelope base64 malformed');
      }
      try {
        pt = s.crypto_aead_xchacha20poly1305_ietf_decrypt(null, ct, null, nonce, key);
      } catch (e) {
        throw new Error('Wrong phrase (AEAD auth tag mismatch)');
      }
    } finally {
      wipe(key);
    }
    const plaintext = new TextDecoder('utf-8').decode(pt); // lenient: bad bytes become U+FFFD
    wipe(pt);
    return {
      plaintext: plaintext,
      meta: 'Schema: ' + CHAT_ENVELOPE_SCHEMA + '  |  Participants: ' + ids[0].slice(0, 8) +
        '\u2026 \u2194 ' + ids[1].slice(0, 8) + '\u2026',
    };
  }

  // ---------------------------------------------------------------------------
  // The stored record of one message: { v: 1, nonce, ct }, no additional data
  // ---------------------------------------------------------------------------

  function encryptRecord(text, key) {
    const s = lib();
    const nonce = s.randombytes_buf(NONCE_BYTES);
    const pt = utf8Encode(text);
    try {
      const ct = s.crypto_aead_xchacha20poly1305_ietf_encrypt(pt, null, null, nonce, key);
      return JSON.stringify({ v: RECORD_VERSION, nonce: b64encode(nonce), ct: b64encode(ct) });
    } finally {
      wipe(pt);
    }
  }

  // The plain text, or null when the key does not open the record.
  function decryptRecord(record, key) {
    const s = lib();
    try {
      const pt = s.crypto_aead_xchacha20poly1305_ietf_decrypt(null, b64decode(record.ct), null,
        b64decode(record.nonce), key);
      const text = new TextDecoder('utf-8').decode(pt);
      wipe(pt);
      return text;
    } catch (e) {
      return null;
    }
  }

  // The parsed record when the stored text is one, else null.
  function parseRecord(text) {
    if (typeof text !== 'string' || text.charAt(0) !== '{') return null;
    let rec;
    try {
      rec = JSON.parse(text);
    } catch (e) {
      return null;
    }
    if (!rec || typeof rec !== 'object' || rec.v !== RECORD_VERSION) return null;
    if (typeof rec.nonce !== 'string' || !rec.nonce || typeof rec.ct !== 'string' || !rec.ct) return null;
    return rec;
  }

  // The record as a chat envelope: what the Open panel (and anyone with the phrase) can read
  // without this device.
  function portableEnvelope(ownId, peerId, rec) {
    const ids = sortedChatIds(ownId, peerId);
    return JSON.stringify({ schema: CHAT_ENVELOPE_SCHEMA, ids: ids, nonce: rec.nonce, ct: rec.ct, v: 1 });
  }

  const api = Object.freeze({
    CHAT_ENVELOPE_SCHEMA: CHAT_ENVELOPE_SCHEMA,
    sortedChatIds: sortedChatIds,
    deriveChatKey: deriveChatKey,
    chatPhraseCheckCode: chatPhraseCheckCode,
    tryDecryptChatEnvelope: tryDecryptChatEnvelope,
    encryptRecord: encryptRecord,
    decryptRecord: decryptRecord,
    parseRecord: parseRecord,
    portableEnvelope: portableEnvelope,
  });

  root.YolChatCrypto = api;
  if (typeof module !== 'undefined' && module && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
