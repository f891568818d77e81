'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadVault, CHEAP } = require('./_load-vault.js');

let V;
test.before(async () => ({ V } = await loadVault()));

const ID = '9f'.repeat(32);
const EQ = '='.repeat(54);
const DASH = '-'.repeat(54);

// A fixed V2 envelope (values are placeholders of the right lengths; the sheet never decrypts).
function fixedV2() {
  return {
    schema: 'KAL-MORP-TZ-VAULT-V2',
    version: '0.28.1',
    created_at: '2024-05-06T07:08:09.010Z',
    mode: 'share',
    kdf: { algorithm: 'argon2id', opslimit: 6, memlimit: 33554432, salt: 'S'.repeat(22) },
    wrap: { algorithm: 'XChaCha20-Poly1305', nonce: 'W'.repeat(32), wrapped_key: 'K'.repeat(64) },
    content: { algorithm: 'XChaCha20-Poly1305', nonce: 'N'.repeat(32), ciphertext: 'C'.repeat(64) + 'd' },
  };
}

const SITE = 'yol.example.org';

test('V2 recovery sheet text, line by line', () => {
  const expected = [
    EQ,
    'KAL-MORP-TZ VAULT  RECOVERY SHEET',
    EQ,
    '',
    'Locked at: 2024-05-06T07:08:09.010Z',
    'Made on:   yol.example.org/chat',
    '',
    DASH,
    'TO OPEN THIS LATER, YOU NEED TWO THINGS:',
    DASH,
    '',
    '  1. THE LOCKED BOX FILE',
    '     File name:  ann-note.vault.json',
    '     Save this file. Email it to yourself. Put it on a USB drive.',
    '',
    '  2. YOUR SECRET PHRASE',
    '     This is the phrase you typed.',
    '     We do not know it. We do not store it.',
    '     If you forget it, the box CANNOT be opened. There is no recovery.',
    '',
    DASH,
    'EVERYTHING BELOW IS ALREADY INSIDE THE BOX.',
    'You do NOT need to save it separately.',
    'It is here only for your records.',
    DASH,
    '',
    '  Box name (envelope ID):',
    '      ' + ID,
    '',
    '  Box style:         KAL-MORP-TZ-VAULT-V2',
    '  Made by version:   0.28.1',
    '  Mode:              share with someone',
    '',
    '  Lock recipe:',
    '      Wrap (vault key): XChaCha20-Poly1305 (24-byte nonce, 16-byte tag)',
    '      Content:          XChaCha20-Poly1305 (24-byte nonce, 16-byte tag)',
    '      Phrase mix:    argon2id (work units 6, memory 32 MiB)',
    '',
    '  Your scramble code (salt, base64url):',
    '      ' + 'S'.repeat(22),
    '',
    '  Wrap nonce (base64url):',
    '      ' + 'W'.repeat(32),
    '',
    '  Wrapped vault key (base64url):',
    '      ' + 'K'.repeat(64),
    '',
    '  Content nonce (base64url):',
    '      ' + 'N'.repeat(32),
    '',
    '  Encrypted message (ciphertext, base64url):',
    '      ' + 'C'.repeat(64),
    '      d',
    '',
    DASH,
    'HOW TO OPEN THIS BOX AGAIN:',
    DASH,
    '',
    '  1. In YOL, open the "Open a vault" tab.',
    '  2. Drop EITHER the .vault.json file OR this recovery sheet onto',
    '     it, or paste this whole sheet into its box.',
    '  3. Type your secret phrase.',
    '  4. Click "Open it".',
    '  Or go to:    https://yol.example.org/chat and do the same there.',
    '',
    DASH,
    'THE LOCKED BOX (machine-readable copy)',
    DASH,
    '',
    'If you lost the .vault.json file, you can paste this entire recovery',
    'sheet into the box of the "Open a vault" tab. YOL will find the box',
    'content between the markers below automatically.',
    '',
    '----- BEGIN KAL-MORP-TZ VAULT -----',
    '{',
    '  "schema": "KAL-MORP-TZ-VAULT-V2",',
    '  "version": "0.28.1",',
    '  "created_at": "2024-05-06T07:08:09.010Z",',
    '  "mode": "share",',
    '  "kdf": {',
    '    "algorithm": "argon2id",',
    '    "opslimit": 6,',
    '    "memlimit": 33554432,',
    '    "salt": "' + 'S'.repeat(22) + '"',
    '  },',
    '  "wrap": {',
    '    "algorithm": "XChaCha20-Poly1305",',
    '    "nonce": "' + 'W'.repeat(32) + '",',
    '    "wrapped_key": "' + 'K'.repeat(64) + '"',
    '  },',
    '  "content": {',
    '    "algorithm": "XChaCha20-Poly1305",',
    '    "nonce": "' + 'N'.repeat(32) + '",',
    '    "ciphertext": "' + 'C'.repeat(64) + 'd"',
    '  }',
    '}',
    '----- END KAL-MORP-TZ VAULT -----',
    '',
    DASH,
    'HOW TO VERIFY THIS PAGE IS HONEST:',
    DASH,
    '',
    '  1. Go to:    https://yol.example.org/verify',
    '  2. Compare the SHA-256 of /chat/chat.js and /chat/sodium.js',
    '     against the signed integrity record.',
    '  3. If they match, the JavaScript is the published, signed version.',
    '',
    EQ,
  ].join('\n') + '\n';
  assert.equal(V.buildRecoverySheet(fixedV2(), 'ann-note.vault.json', ID, SITE), expected);

  // A build that names no site leaves out every line with its address, and a vault not yet saved
  // is said to be so; the rest, machine-readable copy and markers included, stays as it is.
  const bare = expected
    .replace('Made on:   yol.example.org/chat\n', '')
    .replace('     File name:  ann-note.vault.json\n     Save this file. Email it to yourself. Put it on a USB drive.\n',
      '     Not saved to a file yet: use "Save vault file" in YOL.\n' +
      '     This sheet also holds the whole box (at the bottom).\n')
    .replace('  Or go to:    https://yol.example.org/chat and do the same there.\n', '')
    .replace(/-{54}\nHOW TO VERIFY[\s\S]*signed version\.\n\n/, '');
  assert.notEqual(bare, expected);
  assert.equal(V.buildRecoverySheet(fixedV2(), '', ID, ''), bare);
  assert.doesNotMatch(bare, /https?:|\.org|downloads/);
});

test('sheet details: ciphertext wrapping, memory rounding, mode wording', () => {
  const linesOf = (env) => V.buildRecoverySheet(env, 'f.vault.json', ID).split('\n');
  const cipherLines = (lines) => {
    const at = lines.indexOf('  Encrypted message (ciphertext, base64url):');
    return lines.slice(at + 1, lines.indexOf('', at));
  };

  const exact = fixedV2();
  exact.content.ciphertext = 'C'.repeat(64);
  assert.deepEqual(cipherLines(linesOf(exact)), ['      ' + 'C'.repeat(64)]);

  const long = fixedV2();
  long.content.ciphertext = 'A'.repeat(128) + 'BC';
  assert.deepEqual(cipherLines(linesOf(long)), ['      ' + 'A'.repeat(64), '      ' + 'A'.repeat(64), '      BC']);

  const cases = [
    [{ memlimit: 100663296, opslimit: 4, mode: 'self' },
      '      Phrase mix:    argon2id (work units 4, memory 96 MiB)', '  Mode:              just for yourself'],
    [{ memlimit: 8388608 + 524288, opslimit: 1, mode: 'share' },
      '      Phrase mix:    argon2id (work units 1, memory 9 MiB)', '  Mode:              share with someone'],
    [{ memlimit: 8388608 + 524287, opslimit: 10, mode: 'other' },
      '      Phrase mix:    argon2id (work units 10, memory 8 MiB)', '  Mode:              just for yourself'],
  ];
  for (const [over, mixLine, modeLine] of cases) {
    const env = fixedV2();
    env.kdf.memlimit = over.memlimit;
    env.kdf.opslimit = over.opslimit;
    env.mode = over.mode;
    const lines = linesOf(env);
    assert.ok(lines.includes(mixLine), mixLine);
    assert.ok(lines.includes(modeLine), modeLine);
  }
});

test('V1 sheet lists the single AEAD section', () => {
  const env = {
    schema: 'KAL-MORP-TZ-VAULT-V1', version: '0.20.0', created_at: 'then', mode: 'self',
    kdf: { algorithm: 'argon2id', opslimit: 2, memlimit: 67108864, salt: 'S'.repeat(22) },
    aead: { algorithm: 'XChaCha20-Poly1305', nonce: 'N'.repeat(32), ciphertext: 'C'.repeat(70) },
  };
  const text = V.buildRecoverySheet(env, 'v.vault.json', ID);
  const from = text.indexOf('  Lock recipe:');
  const to = text.indexOf(DASH + '\nHOW TO OPEN');
  assert.equal(text.slice(from, to), [
    '  Lock recipe:',
    '      Encryption:    XChaCha20-Poly1305 (24-byte nonce, 16-byte tag)',
    '      Phrase mix:    argon2id (work units 2, memory 64 MiB)',
    '',
    '  Your scramble code (salt, base64url):',
    '      ' + 'S'.repeat(22),
    '',
    '  Your secret number (nonce, base64url):',
    '      ' + 'N'.repeat(32),
    '',
    '  Encrypted message (ciphertext, base64url):',
    '      ' + 'C'.repeat(64),
    '      CCCCCC',
    '',
    '',
  ].join('\n'));
  assert.ok(text.includes('  Box style:         KAL-MORP-TZ-VAULT-V1\n  Made by version:   0.20.0\n'));
  assert.ok(text.includes('----- BEGIN KAL-MORP-TZ VAULT -----\n' + JSON.stringify(env, null, 2) +
    '\n----- END KAL-MORP-TZ VAULT -----\n'));
});

test('a sheet made from a real lock opens the same message', () => {
  const phrase = 'clay-coast-dove-bread-19';
  for (const lock of [V.encryptVault, V.encryptVaultV1]) {
    const env = lock(Object.assign({ plaintext: 'line one\nline two', password: phrase, mode: 'self' }, CHEAP));
    const sheet = V.buildRecoverySheet(env, 'vault-2024-01-01.vault.json', V.computeEnvelopeId(env));
    assert.ok(sheet.includes('      ' + V.computeEnvelopeId(env) + '\n'));
    const parsed = V.parseVaultInput(sheet);
    assert.deepEqual(parsed, env);
    assert.equal(V.decryptVault({ vault: parsed, password: phrase }), 'line one\nline two');
  }
});
