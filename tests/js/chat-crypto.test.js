'use strict';
// Chat cryptography: the chat key, the phrase check code, the chat envelope the Open panel
// accepts, and the stored message record.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadVault, CHEAP } = require('./_load-vault.js');

let V, C, sodium, vault;
test.before(async () => {
  ({ V, C, sodium } = await loadVault());
  vault = V.encryptVault(Object.assign({ plaintext: 'a vault, not a chat envelope', password: 'brave-cloud-drum-east-07', mode: 'self' }, CHEAP));
});

function b64(bytes) {
  return sodium.to_base64(bytes, sodium.base64_variants.URLSAFE_NO_PADDING);
}

const ANN = 'a'.repeat(64);
const BOB = '0b'.repeat(32);
const PHRASE = 'maple-orbit-lantern-cloud-42';

// What each window shows: its own key from the phrase, its own id and the peer's id.
function codeSeenBy(own, peer, phrase) {
  return C.chatPhraseCheckCode(C.deriveChatKey(phrase, own, peer));
}

test('both windows show the same code for the same phrase', () => {
  const ann = codeSeenBy(ANN, BOB, PHRASE);
  assert.match(ann, /^\d{4} \d{4} \d{4}$/);
  assert.equal(codeSeenBy(BOB, ANN, PHRASE), ann);
});

test('a typo, another pair of devices or another phrase gives another code', () => {
  const ann = codeSeenBy(ANN, BOB, PHRASE);
  const others = [
    codeSeenBy(BOB, ANN, 'maple-orbit-lantern-cloud-43'),
    codeSeenBy(BOB, ANN, 'Maple-orbit-lantern-cloud-42'),
    codeSeenBy(BOB, 'c'.repeat(64), PHRASE),
    codeSeenBy(ANN, BOB, 'an entirely different phrase'),
  ];
  for (const other of others) assert.notEqual(other, ann);
});

test('only a 32-byte chat key is accepted', () => {
  const key = C.deriveChatKey(PHRASE, ANN, BOB);
  assert.throws(() => C.chatPhraseCheckCode(key.slice(0, 31)), /Chat key must be 32 bytes/);
  assert.throws(() => C.chatPhraseCheckCode(PHRASE), /Chat key must be 32 bytes/);
});

// --- chat envelopes -------------------------------------------------------------

const ID_A = '0f'.repeat(16) + 'a1b2c3d4'.repeat(4);
const ID_B = 'c0ffee00'.repeat(8);
const CHAT_PHRASE = 'we met at the harbour café';

// Key computed here independently: streaming BLAKE2b over the phrase, then the context.
function chatKey(phrase, x, y) {
  const [first, second] = [x.toLowerCase(), y.toLowerCase()].sort();
  const st = sodium.crypto_generichash_init(null, 32);
  sodium.crypto_generichash_update(st, Buffer.from(phrase, 'utf8'));
  sodium.crypto_generichash_update(st, Buffer.from(`YOL-CHAT-V1:${first}:${second}`, 'utf8'));
  return sodium.crypto_generichash_final(st, 32);
}

function chatEnvelope(plainBytes, opts) {
  const o = Object.assign({ ids: [ID_A, ID_B].sort(), phrase: CHAT_PHRASE }, opts);
  const nonce = sodium.randombytes_buf(24);
  const ct = sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(plainBytes, null, null, nonce,
    chatKey(o.phrase, ID_A, ID_B));
  return { schema: 'YOL-CHAT-ENVELOPE-V1', ids: o.ids, nonce: b64(nonce), ct: b64(ct), v: 1 };
}

test('chat key is unkeyed BLAKE2b-256 of phrase followed by the sorted-id context', () => {
  const expected = Buffer.from(chatKey(CHAT_PHRASE, ID_A, ID_B));
  for (const [x, y] of [[ID_A, ID_B], [ID_B, ID_A], [ID_A.toUpperCase(), ID_B]]) {
    assert.deepEqual(Buffer.from(C.deriveChatKey(CHAT_PHRASE, x, y)), expected);
  }
  assert.notDeepEqual(Buffer.from(C.deriveChatKey(CHAT_PHRASE + ' ', ID_A, ID_B)), expected);
});

test('a chat envelope opens whatever the case and order of its ids', () => {
  const env = chatEnvelope(Buffer.from('see you at 8 🌙', 'utf8'));
  const [first, second] = [ID_A, ID_B].sort();
  const meta = 'Schema: YOL-CHAT-ENVELOPE-V1  |  Participants: ' + first.slice(0, 8) + '\u2026 \u2194 ' +
    second.slice(0, 8) + '\u2026';
  const variants = [
    env.ids,
    [env.ids[1], env.ids[0]],
    env.ids.map((s) => s.toUpperCase()),
  ];
  for (const ids of variants) {
    const text = '  ' + JSON.stringify(Object.assign({}, env, { ids })) + '\n';
    assert.deepEqual(C.tryDecryptChatEnvelope(text, CHAT_PHRASE), { plaintext: 'see you at 8 🌙', meta });
  }
});

test('chat envelope failures and non-envelopes', () => {
  const env = chatEnvelope(Buffer.from('hi', 'utf8'));
  const text = (over) => JSON.stringify(Object.assign({}, env, over));

  for (const other of ['', '   ', '[1]', '{not json', JSON.stringify(vault, null, 2),
    V.copyVaultText(vault), '{"schema":"YOL-CHAT-ENVELOPE-V2","ids":[]}']) {
    assert.equal(C.tryDecryptChatEnvelope(other, CHAT_PHRASE), null, other.slice(0, 20));
  }

  const cases = [
    [text({ ids: undefined }), CHAT_PHRASE, "Chat envelope missing 'ids' pair"],
    [text({ ids: [ID_A, ID_B, ID_A] }), CHAT_PHRASE, "Chat envelope missing 'ids' pair"],
    [text({ nonce: 5 }), CHAT_PHRASE, "Chat envelope missing 'nonce' or 'ct'"],
    [text({ ct: undefined }), CHAT_PHRASE, "Chat envelope missing 'nonce' or 'ct'"],
    [text({}), '', 'Type the shared phrase to decrypt the chat message'],
    [text({ ct: env.ct + '=' }), CHAT_PHRASE, 'Chat envelope base64 malformed'],
    [text({}), CHAT_PHRASE + '!', 'Wrong phrase (AEAD auth tag mismatch)'],
    [text({ nonce: b64(new Uint8Array(23)) }), CHAT_PHRASE, 'Wrong phrase (AEAD auth tag mismatch)'],
    [text({ ids: [ID_A, ID_A] }), CHAT_PHRASE, 'Wrong phrase (AEAD auth tag mismatch)'],
  ];
  for (const [input, phrase, message] of cases) {
    assert.throws(() => C.tryDecryptChatEnvelope(input, phrase), { message }, message);
  }
});

test('chat plaintext is decoded leniently', () => {
  const env = chatEnvelope(new Uint8Array([0x6f, 0xff, 0x6b]));
  assert.equal(C.tryDecryptChatEnvelope(JSON.stringify(env), CHAT_PHRASE).plaintext, 'o\ufffdk');
});

// --- stored records ------------------------------------------------------------

test('a record opens with its key only, and its envelope opens in the Open panel', () => {
  const key = C.deriveChatKey(CHAT_PHRASE, ID_A, ID_B);
  const stored = C.encryptRecord('meet at 8 🌙', key);
  const rec = C.parseRecord(stored);
  assert.deepEqual(Object.keys(rec), ['v', 'nonce', 'ct']);
  assert.equal(C.decryptRecord(rec, key), 'meet at 8 🌙');
  assert.equal(C.decryptRecord(rec, C.deriveChatKey(CHAT_PHRASE + '!', ID_A, ID_B)), null);
  assert.notEqual(C.parseRecord(C.encryptRecord('meet at 8 🌙', key)).nonce, rec.nonce);

  const env = C.portableEnvelope(ID_B.toUpperCase(), ID_A, rec);
  assert.equal(env, JSON.stringify({ schema: 'YOL-CHAT-ENVELOPE-V1', ids: [ID_A, ID_B].sort(), nonce: rec.nonce, ct: rec.ct, v: 1 }));
  assert.equal(C.tryDecryptChatEnvelope(env, CHAT_PHRASE).plaintext, 'meet at 8 🌙');
});

test('stored texts that are not records stay plain', () => {
  for (const text of [null, '', 'hello', '{oops', '{"v":2,"nonce":"a","ct":"b"}', '{"v":1,"nonce":"","ct":"b"}',
    '{"v":1,"nonce":"a"}', '[1]']) {
    assert.equal(C.parseRecord(text), null, String(text));
  }
});
