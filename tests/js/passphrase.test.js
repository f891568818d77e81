'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadVault } = require('./_load-vault.js');

let V, sodium;
test.before(async () => ({ V, sodium } = await loadVault()));

const HINTS = {
  'too weak': 'A single word is crackable in hours. Use 4+ random words or the generator below.',
  weak: 'Still guessable offline. Try 4+ random words.',
  okay: 'Usable. Longer or more words would be safer.',
  strong: 'Good. Hard to guess.',
  'very strong': 'Excellent. This is very hard to crack.',
};

test('passwordStrength scores phrases as documented', () => {
  const cases = [
    // [phrase, score, label]
    ['', 0, '(empty)'],
    ['abc', 1, 'too weak'], // below 8 characters: capped at 1
    ['Ab1!', 1, 'too weak'],
    ['abcdefgh', 2, 'weak'],
    ['abcdefgh123', 2, 'weak'], // 11 characters, no separator: capped at 2
    ['Abcdefg#123', 2, 'weak'], // "#" is a class but not a separator
    ['abcd efgh12', 3, 'okay'], // one separator run lifts the cap
    ['correcthorsebattery', 4, 'okay'], // 8, 12, 16 reached, one class
    ['correct horse battery', 5, 'strong'], // two runs: no bonus yet
    ['correct horse battery staple', 7, 'very strong'], // three runs
    ['correct horse battery staaaple', 5, 'strong'], // triple repeat: -2
    ['a.b_c-d e', 5, 'strong'], // four runs of ".", "_", "-" and space
    ['Admin-correct-horse-battery', 3, 'okay'], // 7, then -4 for the beginning
    ['aDMIN-correct-horse-battery', 3, 'okay'],
    ['123-correct-horse-battery-x', 4, 'okay'], // 8 before the -4
    ['welcome', 0, 'too weak'], // clamped at 0
    ['my password is long enough!', 7, 'very strong'], // clamped at 7; "password" only counts first
    ['aaaaaaaaaaaaaaaaaaaaaaaaa', 3, 'okay'],
  ];
  for (const [pw, score, label] of cases) {
    const r = V.passwordStrength(pw);
    assert.equal(r.score, score, `score of ${JSON.stringify(pw)}`);
    assert.equal(r.label, label, `label of ${JSON.stringify(pw)}`);
    assert.equal(r.hint, pw ? HINTS[label] : 'Type a phrase', `hint of ${JSON.stringify(pw)}`);
  }
});

test('generated phrases: four list words and two digits, always very strong', () => {
  const words = V.PASSPHRASE_WORDS;
  assert.equal(words.length, 180);
  assert.equal(new Set(words).size, 180);
  assert.ok(words.every((w) => /^[a-z]+$/.test(w)));
  assert.deepEqual([words[0], words[179]], ['able', 'elm']);

  const seen = new Set();
  for (let i = 0; i < 300; i++) {
    const p = V.generatePassphrase();
    const parts = p.split('-');
    assert.equal(parts.length, 5, p);
    assert.ok(parts.slice(0, 4).every((w) => words.includes(w)), p);
    assert.match(parts[4], /^\d\d$/, p);
    assert.deepEqual(V.passwordStrength(p), { score: 7, label: 'very strong', hint: HINTS['very strong'] });
    seen.add(p);
  }
  assert.ok(seen.size > 290, 'phrases are drawn at random');
});

test('phrases for an unstretched key take more words by the same rule', () => {
  const n = V.UNSTRETCHED_PHRASE_WORDS;
  assert.ok(n > 4);
  const parts = V.generatePassphrase(n).split('-');
  assert.equal(parts.length, n + 1);
  assert.ok(parts.slice(0, n).every((w) => V.PASSPHRASE_WORDS.includes(w)));
  assert.match(parts[n], /^\d\d$/);
  for (const bad of [0, -1, 2.5, '5']) {
    assert.throws(() => V.generatePassphrase(bad), /Word count must be a positive whole number/, String(bad));
  }
});

test('a meter shows the score as a share of the bar, coloured by the gate', () => {
  assert.deepEqual(V.strengthLook(0), { width: '0%', color: '#dc2626' });
  assert.deepEqual(V.strengthLook(V.MIN_STRENGTH_SCORE - 1).color, '#dc2626');
  assert.deepEqual(V.strengthLook(V.MIN_STRENGTH_SCORE), { width: '43%', color: '#d97706' });
  assert.deepEqual(V.strengthLook(5), { width: '71%', color: '#0d7a4f' });
  assert.deepEqual(V.strengthLook(7), { width: '100%', color: '#0d7a4f' });
});

test('generator draws with randombytes_uniform over the whole list', () => {
  // A fixed sequence of draws shows the mapping from draws to words and digits.
  const draws = [0, 179, 42, 7, 3, 9];
  const real = globalThis.sodium;
  const bounds = [];
  globalThis.sodium = Object.assign(Object.create(real), {
    randombytes_uniform: (n) => { bounds.push(n); return draws[bounds.length - 1]; },
  });
  try {
    assert.equal(V.generatePassphrase(),
      `able-elm-${V.PASSPHRASE_WORDS[42]}-${V.PASSPHRASE_WORDS[7]}-39`);
  } finally {
    globalThis.sodium = real;
  }
  assert.deepEqual(bounds, [180, 180, 180, 180, 10, 10]);
});

test('lock presets and constants', () => {
  assert.deepEqual(JSON.parse(JSON.stringify(V.LOCK_PRESETS)), {
    quick: { opslimit: 1, memlimit: 33554432 },
    strong: { opslimit: 4, memlimit: 100663296 },
    vault: { opslimit: 6, memlimit: 134217728 },
  });
  assert.equal(V.DEFAULT_PRESET_KEY, 'strong');
  assert.equal(V.MIN_STRENGTH_SCORE, 3);
});

test('self-test passes with the real library and reports a broken one', () => {
  V.runSelfTest();

  const real = globalThis.sodium;
  const decrypt = real.crypto_aead_xchacha20poly1305_ietf_decrypt;
  const breakages = [
    [{ crypto_pwhash: () => { throw new Error('pwhash broke'); } }, 'pwhash broke'],
    // Opens return some other text.
    [{ crypto_aead_xchacha20poly1305_ietf_decrypt: (...a) => {
      const r = decrypt(...a);
      return r.length === 32 ? r : new Uint8Array(Buffer.from('something else'));
    } }, 'Self-test: V2 round-trip mismatch'],
    // Decryption that accepts any key lets the wrong phrase through.
    [{ crypto_aead_xchacha20poly1305_ietf_decrypt: (s, c) => (c.length === 48
      ? new Uint8Array(32) : new Uint8Array(Buffer.from('self-test: hello world'))) },
    'Self-test: V2 wrong-phrase check failed'],
  ];
  for (const [over, message] of breakages) {
    globalThis.sodium = Object.assign(Object.create(real), over);
    try {
      assert.throws(() => V.runSelfTest(), { message });
    } finally {
      globalThis.sodium = real;
    }
  }
});
