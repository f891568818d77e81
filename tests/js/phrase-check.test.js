'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadVault } = require('./_load-vault.js');

const ANN = 'a'.repeat(64);
const BOB = '0b'.repeat(32);
const PHRASE = 'maple-orbit-lantern-cloud-42';

let V;
test.before(async () => ({ V } = await loadVault()));

// What each window shows: its own key from the phrase, its own id and the peer's id.
function codeSeenBy(own, peer, phrase) {
  return V.chatPhraseCheckCode(V.deriveChatKey(phrase, own, peer));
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
  const key = V.deriveChatKey(PHRASE, ANN, BOB);
  assert.throws(() => V.chatPhraseCheckCode(key.slice(0, 31)), /Chat key must be 32 bytes/);
  assert.throws(() => V.chatPhraseCheckCode(PHRASE), /Chat key must be 32 bytes/);
});
