'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { loadVault, CHEAP } = require('./_load-vault.js');

const PHRASE = 'maple-orbit-lantern-cloud-42';
const AEAD = 'XChaCha20-Poly1305';
const B64URL = /^[A-Za-z0-9_-]*$/;

let V, sodium;
test.before(async () => ({ V, sodium } = await loadVault()));

function lock(extra) {
  return V.encryptVault(Object.assign(
    { plaintext: 'meet at the old mill, 7pm', password: PHRASE, mode: 'self' }, CHEAP, extra));
}

function clone(v) {
  return JSON.parse(JSON.stringify(v));
}

function b64(bytes) {
  return sodium.to_base64(bytes, sodium.base64_variants.URLSAFE_NO_PADDING);
}

function unb64(text) {
  return sodium.from_base64(text, sodium.base64_variants.URLSAFE_NO_PADDING);
}

test('V2 lock writes the documented envelope and opens again', () => {
  const msg = 'Grüße — 鍵 🔐 multi-byte text';
  const before = Date.now();
  const v = lock({ plaintext: msg, mode: 'share' });
  const text = JSON.stringify(v, null, 2);

  // File form key order, as written.
  assert.deepEqual(Object.keys(v), ['schema', 'version', 'created_at', 'mode', 'kdf', 'wrap', 'content']);
  assert.deepEqual(Object.keys(v.kdf), ['algorithm', 'opslimit', 'memlimit', 'salt']);
  assert.deepEqual(Object.keys(v.wrap), ['algorithm', 'nonce', 'wrapped_key']);
  assert.deepEqual(Object.keys(v.content), ['algorithm', 'nonce', 'ciphertext']);
  assert.equal(v.schema, 'KAL-MORP-TZ-VAULT-V2');
  assert.equal(v.version, '0.28.1');
  assert.equal(v.mode, 'share');
  assert.match(v.created_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  assert.ok(Date.parse(v.created_at) >= before - 1000);
  assert.deepEqual([v.kdf.algorithm, v.kdf.opslimit, v.kdf.memlimit], ['argon2id', 1, 8388608]);
  assert.equal(v.wrap.algorithm, AEAD);
  assert.equal(v.content.algorithm, AEAD);
  for (const f of [v.kdf.salt, v.wrap.nonce, v.wrap.wrapped_key, v.content.nonce, v.content.ciphertext]) {
    assert.match(f, B64URL);
  }
  assert.equal(v.kdf.salt.length, 22);
  assert.equal(v.wrap.nonce.length, 32);
  assert.equal(v.content.nonce.length, 32);
  assert.equal(v.wrap.wrapped_key.length, 64);
  assert.equal(unb64(v.content.ciphertext).length, Buffer.byteLength(msg, 'utf8') + 16);

  assert.equal(V.decryptVault({ vault: JSON.parse(text), password: PHRASE }), msg);
});

test('lock costs fall back to the defaults when absent or 0', () => {
  // One derivation at the default cost; the envelope records the costs it was made with.
  const v = V.encryptVaultV2({ plaintext: 'x', password: PHRASE, mode: 'self', opslimit: 0, memlimit: 0 });
  assert.deepEqual([v.kdf.opslimit, v.kdf.memlimit], [4, 100663296]);
});

test('V1 legacy envelope round-trips and uses its own AAD', () => {
  const v = V.encryptVaultV1(Object.assign(
    { plaintext: 'legacy note', password: PHRASE, mode: 'self' }, CHEAP));
  assert.deepEqual(Object.keys(v), ['schema', 'version', 'created_at', 'mode', 'kdf', 'aead']);
  assert.deepEqual(Object.keys(v.aead), ['algorithm', 'nonce', 'ciphertext']);
  assert.equal(v.schema, 'KAL-MORP-TZ-VAULT-V1');
  assert.equal(V.decryptVault({ vault: clone(v), password: PHRASE }), 'legacy note');

  // The V1 key is derived straight from the phrase: decrypt independently with that key.
  const key = sodium.crypto_pwhash(32, Buffer.from(PHRASE, 'utf8'), unb64(v.kdf.salt), 1, 8388608,
    sodium.crypto_pwhash_ALG_ARGON2ID13);
  const aad = Buffer.from(JSON.stringify({
    aead: { algorithm: AEAD, nonce: v.aead.nonce },
    created_at: v.created_at,
    kdf: { algorithm: 'argon2id', memlimit: 8388608, opslimit: 1, salt: v.kdf.salt },
    mode: 'self', schema: 'KAL-MORP-TZ-VAULT-V1', version: '0.28.1',
  }), 'utf8');
  const pt = sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(null, unb64(v.aead.ciphertext), aad,
    unb64(v.aead.nonce), key);
  assert.equal(Buffer.from(pt).toString('utf8'), 'legacy note');

  const edited = clone(v);
  edited.mode = 'share';
  assert.throws(() => V.decryptVault({ vault: edited, password: PHRASE }),
    { message: 'Could not decrypt: wrong phrase or tampered vault' });
});

test('V2 AAD is the canonical JSON of the metadata only, shared by wrap and content', () => {
  const vaultKey = sodium.randombytes_buf(32);
  const keyCopy = vaultKey.slice();
  const v = lock({ vaultKey });
  assert.ok(vaultKey.every((b) => b === 0), 'caller-supplied vault key is wiped in place');

  const expected = '{"content":{"algorithm":"XChaCha20-Poly1305","nonce":"' + v.content.nonce + '"},' +
    '"created_at":"' + v.created_at + '",' +
    '"kdf":{"algorithm":"argon2id","memlimit":8388608,"opslimit":1,"salt":"' + v.kdf.salt + '"},' +
    '"mode":"self","schema":"KAL-MORP-TZ-VAULT-V2","version":"0.28.1",' +
    '"wrap":{"algorithm":"XChaCha20-Poly1305","nonce":"' + v.wrap.nonce + '"}}';
  assert.equal(Buffer.from(V.buildAADV2(v)).toString('utf8'), expected);

  // The content opens under the caller's vault key with that AAD; the wrap under the derived key.
  const aad = Buffer.from(expected, 'utf8');
  const pt = sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(null, unb64(v.content.ciphertext), aad,
    unb64(v.content.nonce), keyCopy);
  assert.equal(Buffer.from(pt).toString('utf8'), 'meet at the old mill, 7pm');
  const wrapKey = sodium.crypto_pwhash(32, Buffer.from(PHRASE, 'utf8'), unb64(v.kdf.salt), 1, 8388608,
    sodium.crypto_pwhash_ALG_ARGON2ID13);
  const unwrapped = sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(null, unb64(v.wrap.wrapped_key), aad,
    unb64(v.wrap.nonce), wrapKey);
  assert.deepEqual(Buffer.from(unwrapped), Buffer.from(keyCopy));
});

test('the phrase is used exactly as typed', () => {
  const nfc = 'caf\u00e9-orbit-lantern-42';
  const v = lock({ password: nfc });
  for (const other of ['cafe\u0301-orbit-lantern-42', ' ' + nfc, nfc + ' ']) {
    assert.throws(() => V.decryptVault({ vault: v, password: other }),
      { message: 'Could not decrypt: wrong phrase or tampered vault' });
  }
  assert.equal(V.decryptVault({ vault: v, password: nfc }), 'meet at the old mill, 7pm');
});

test('edits to an envelope are caught with the right message', () => {
  const v = lock();
  const WRONG = 'Could not decrypt: wrong phrase or tampered vault';
  const TAMPERED = 'Could not decrypt: vault content was tampered with';
  const flipFirst = (text) => { const b = unb64(text); b[0] ^= 1; return b64(b); };
  const cases = [
    ['version', (e) => { e.version = '0.28.2'; }, WRONG],
    ['created_at', (e) => { e.created_at = '2020-01-01T00:00:00.000Z'; }, WRONG],
    ['mode', (e) => { e.mode = 'share'; }, WRONG],
    ['content nonce', (e) => { e.content.nonce = flipFirst(e.content.nonce); }, WRONG],
    ['wrapped key', (e) => { e.wrap.wrapped_key = flipFirst(e.wrap.wrapped_key); }, WRONG],
    ['salt', (e) => { e.kdf.salt = flipFirst(e.kdf.salt); }, WRONG],
    ['wrong phrase', null, WRONG],
    ['ciphertext byte', (e) => { e.content.ciphertext = flipFirst(e.content.ciphertext); }, TAMPERED],
  ];
  for (const [name, edit, message] of cases) {
    const e = clone(v);
    if (edit) edit(e);
    const password = edit ? PHRASE : PHRASE + 'x';
    assert.throws(() => V.decryptVault({ vault: e, password }), { message }, name);
  }
  assert.equal(V.decryptVault({ vault: clone(v), password: PHRASE }), 'meet at the old mill, 7pm');
});

test('validation reports the first failing check in the documented order', () => {
  const v = lock();
  const UNSUPPORTED = (s) =>
    `Unsupported vault schema: "${s}" (expected KAL-MORP-TZ-VAULT-V2 or KAL-MORP-TZ-VAULT-V1)`;
  const cases = [
    ['not an object', () => 'text', 'Vault malformed: not an object'],
    ['null', () => null, 'Vault malformed: not an object'],
    ['schema absent', (e) => { delete e.schema; }, UNSUPPORTED('undefined')],
    ['schema of a sealed vault', (e) => { e.schema = 'YOL-SEAL-V1'; }, UNSUPPORTED('YOL-SEAL-V1')],
    ['version number', (e) => { e.version = 28; }, 'Vault malformed: missing version'],
    ['created_at absent', (e) => { delete e.created_at; }, 'Vault malformed: missing created_at'],
    ['mode', (e) => { e.mode = 'other'; }, 'Vault malformed: mode must be "self" or "share"'],
    ['kdf absent', (e) => { delete e.kdf; }, 'Vault malformed: missing kdf section'],
    ['kdf algorithm', (e) => { e.kdf.algorithm = 'scrypt'; }, 'Unsupported KDF algorithm: scrypt'],
    ['opslimit 11', (e) => { e.kdf.opslimit = 11; }, 'KDF opslimit out of range (1-10)'],
    ['opslimit 0', (e) => { e.kdf.opslimit = 0; }, 'KDF opslimit out of range (1-10)'],
    ['opslimit "4"', (e) => { e.kdf.opslimit = '4'; }, 'KDF opslimit out of range (1-10)'],
    ['opslimit before salt', (e) => { e.kdf.opslimit = 11; delete e.kdf.salt; },
      'KDF opslimit out of range (1-10)'],
    ['memlimit low', (e) => { e.kdf.memlimit = 8388607; }, 'KDF memlimit out of range (8-256 MiB)'],
    ['memlimit high', (e) => { e.kdf.memlimit = 268435457; }, 'KDF memlimit out of range (8-256 MiB)'],
    ['salt number', (e) => { e.kdf.salt = 5; }, 'Vault malformed: kdf.salt must be a string'],
    ['common before section checks', (e) => { delete e.wrap; e.mode = 'x'; },
      'Vault malformed: mode must be "self" or "share"'],
    ['wrap absent', (e) => { delete e.wrap; }, 'Unsupported wrap algorithm: undefined'],
    ['wrap algorithm', (e) => { e.wrap.algorithm = 'AES-GCM'; }, 'Unsupported wrap algorithm: AES-GCM'],
    ['wrap nonce', (e) => { delete e.wrap.nonce; }, 'Vault malformed: missing wrap.nonce'],
    ['wrapped key', (e) => { e.wrap.wrapped_key = null; }, 'Vault malformed: missing wrap.wrapped_key'],
    ['content absent', (e) => { delete e.content; }, 'Unsupported content algorithm: undefined'],
    ['content nonce', (e) => { delete e.content.nonce; }, 'Vault malformed: missing content.nonce'],
    ['ciphertext', (e) => { delete e.content.ciphertext; }, 'Vault malformed: missing content.ciphertext'],
    ['empty phrase after the checks', (e, o) => { o.password = ''; }, 'Type the phrase'],
    ['padded base64', (e) => { e.kdf.salt += '=='; }, 'incomplete input'],
    // The library reports "invalid input" or "incomplete input" depending on the bits before it.
    ['foreign characters', (e) => { e.wrap.nonce = e.wrap.nonce.slice(0, 31) + '+'; },
      /^(invalid|incomplete) input$/],
    ['salt length', (e) => { e.kdf.salt = b64(new Uint8Array(15)); }, 'Vault malformed: salt length'],
    ['wrap nonce length', (e) => { e.wrap.nonce = b64(new Uint8Array(23)); },
      'Vault malformed: wrap nonce length'],
    ['content nonce length', (e) => { e.content.nonce = b64(new Uint8Array(25)); },
      'Vault malformed: content nonce length'],
    ['wrapped key 47 bytes', (e) => { e.wrap.wrapped_key = b64(new Uint8Array(47)); },
      'Vault malformed: wrapped_key length (got 47)'],
    ['empty ciphertext', (e) => { e.content.ciphertext = ''; }, 'Vault malformed: empty ciphertext'],
    ['ciphertext over 1 MiB', (e) => { e.content.ciphertext = b64(new Uint8Array(1048577)); },
      'Vault too large (max 1024 KiB)'],
    ['fractional opslimit', (e) => { e.kdf.opslimit = 1.5; }, 'opsLimit must be an unsigned integer'],
  ];
  // Cases before this one are schema checks: validation alone must report them too.
  const firstOpenCheck = cases.findIndex((c) => c[0] === 'empty phrase after the checks');
  cases.forEach(([name, edit, message], i) => {
    let e = clone(v);
    const opts = { password: PHRASE };
    const r = edit(e, opts);
    if (r !== undefined) e = r;
    assert.throws(() => V.decryptVault(Object.assign(opts, { vault: e })), { message }, name);
    if (i < firstOpenCheck) {
      assert.throws(() => V.validateVaultSchema(e), { message }, name + ' (validate only)');
    } else {
      assert.doesNotThrow(() => V.validateVaultSchema(e), name + ' passes validation');
    }
  });
  // A ciphertext of exactly 1 MiB passes the size check and fails only on authentication.
  const big = clone(v);
  big.content.ciphertext = b64(new Uint8Array(1048576));
  assert.throws(() => V.decryptVault({ vault: big, password: PHRASE }),
    { message: 'Could not decrypt: vault content was tampered with' });
});

test('V1 validation names its own section and schema', () => {
  const v = V.encryptVaultV1(Object.assign({ plaintext: 'x', password: PHRASE, mode: 'self' }, CHEAP));
  const cases = [
    [(e) => { delete e.aead; }, 'Unsupported AEAD algorithm: undefined'],
    [(e) => { delete e.aead.nonce; }, 'Vault malformed: missing aead.nonce'],
    [(e) => { delete e.aead.ciphertext; }, 'Vault malformed: missing aead.ciphertext'],
    [(e) => { e.aead.nonce = b64(new Uint8Array(12)); }, 'Vault malformed: nonce length'],
  ];
  for (const [edit, message] of cases) {
    const e = clone(v);
    edit(e);
    assert.throws(() => V.decryptVault({ vault: e, password: PHRASE }), { message });
  }
  assert.throws(() => V.validateVaultSchemaV1(lock()),
    { message: 'Unsupported vault schema: "KAL-MORP-TZ-VAULT-V2" (expected KAL-MORP-TZ-VAULT-V1)' });
  assert.throws(() => V.validateVaultSchemaV2(v),
    { message: 'Unsupported vault schema: "KAL-MORP-TZ-VAULT-V1" (expected KAL-MORP-TZ-VAULT-V2)' });
});

test('plaintext that is not valid UTF-8 is refused after decryption', () => {
  const vaultKey = sodium.randombytes_buf(32);
  const keyCopy = vaultKey.slice();
  const v = lock({ vaultKey });
  v.content.ciphertext = b64(sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(
    new Uint8Array([0x68, 0xff, 0x69]), V.buildAADV2(v), null, unb64(v.content.nonce), keyCopy));
  assert.throws(() => V.decryptVault({ vault: v, password: PHRASE }),
    { message: 'Decrypted bytes are not valid UTF-8 (vault may be corrupted)' });
});

test('lock checks its inputs in order before any key derivation', () => {
  const ok = { plaintext: 'm', password: PHRASE, mode: 'self', opslimit: 1, memlimit: 8388608 };
  const cases = [
    [{ plaintext: '' }, 'Type a message before encrypting'],
    [{ plaintext: 5, password: '' }, 'Type a message before encrypting'],
    [{ password: '' }, 'Type a phrase before encrypting'],
    [{ mode: 'both', salt: new Uint8Array(3) }, 'Pick a mode first'],
    [{ salt: new Uint8Array(15) }, 'Invalid salt (must be 16 bytes)'],
    [{ salt: [...new Uint8Array(16)] }, 'Invalid salt (must be 16 bytes)'],
    [{ wrapNonce: new Uint8Array(16) }, 'Invalid wrap nonce (must be 24 bytes)'],
    [{ contentNonce: new Uint8Array(32) }, 'Invalid content nonce (must be 24 bytes)'],
    [{ vaultKey: new Uint8Array(24) }, 'Invalid vault_key (must be 32 bytes)'],
    [{ opslimit: 11 }, 'opslimit out of range'],
    [{ memlimit: 268435457 }, 'memlimit out of range'],
    [{ memlimit: 4194304, plaintext: 'x'.repeat(262145) }, 'memlimit out of range'],
    [{ plaintext: 'x'.repeat(262145) }, 'Message too large (max 256 KiB)'],
    // 87382 three-byte characters are 262146 bytes but only 87382 UTF-16 units.
    [{ plaintext: '\u20ac'.repeat(87382) }, 'Message too large (max 256 KiB)'],
  ];
  for (const [over, message] of cases) {
    assert.throws(() => V.encryptVault(Object.assign({}, ok, over)), { message }, message);
  }
  assert.throws(() => V.encryptVaultV1(Object.assign({}, ok, { nonce: new Uint8Array(23) })),
    { message: 'Invalid nonce (must be 24 bytes)' });
});

test('messages up to 262144 UTF-8 bytes lock and open', () => {
  for (const msg of ['y'.repeat(262144), '\u20ac'.repeat(87381) + 'z']) {
    assert.equal(Buffer.byteLength(msg), 262144);
    const v = lock({ plaintext: msg });
    assert.equal(V.decryptVault({ vault: v, password: PHRASE }), msg);
  }
});

test('two locks with the same phrase, salt and wrap nonce still differ', async () => {
  const salt = sodium.randombytes_buf(16);
  const wrapNonce = sodium.randombytes_buf(24);
  const a = lock({ salt, wrapNonce });
  await new Promise((r) => setTimeout(r, 5));
  const b = lock({ salt, wrapNonce });
  assert.equal(a.kdf.salt, b.kdf.salt);
  assert.equal(a.wrap.nonce, b.wrap.nonce);
  assert.notEqual(a.created_at, b.created_at);
  assert.notEqual(a.content.nonce, b.content.nonce);
  assert.notEqual(a.wrap.wrapped_key, b.wrap.wrapped_key);
  assert.notEqual(V.computeEnvelopeId(a), V.computeEnvelopeId(b));
});

test('canonicalJSON sorts keys at every depth, keeps arrays, adds no whitespace', () => {
  const inner = { d: 1, c: 'two words' };
  const value = { b: true, a: [inner, 3, null, 'x'] };
  assert.equal(V.canonicalJSON(value), '{"a":[{"c":"two words","d":1},3,null,"x"],"b":true}');
  const cases = [
    [100663296, '100663296'],
    [4, '4'],
    [0.5, '0.5'],
    ['quote " and \\ and \n', JSON.stringify('quote " and \\ and \n')],
    [null, 'null'],
    [[], '[]'],
    [{}, '{}'],
    // Default sort is by UTF-16 code units: upper case before lower case, "a" before "ab".
    [{ b: 1, B: 2, ab: 3, a: 4, '\u00e9': 5 }, '{"B":2,"a":4,"ab":3,"b":1,"\u00e9":5}'],
  ];
  for (const [input, expected] of cases) assert.equal(V.canonicalJSON(input), expected);
});

test('envelope id is the SHA-256 of the canonical JSON of the whole envelope', () => {
  const v = lock();
  const canonical = V.canonicalJSON(v);
  assert.ok(canonical.includes(v.wrap.wrapped_key) && canonical.includes(v.content.ciphertext));
  const expected = crypto.createHash('sha256').update(Buffer.from(canonical, 'utf8')).digest('hex');
  assert.equal(V.computeEnvelopeId(v), expected);
  // Key order in the object does not matter; any value change does.
  const reordered = JSON.parse(JSON.stringify(v, Object.keys(v).reverse().concat(
    ['algorithm', 'opslimit', 'memlimit', 'salt', 'nonce', 'wrapped_key', 'ciphertext'])));
  assert.equal(V.computeEnvelopeId(reordered), expected);
  const changed = clone(v);
  changed.mode = 'share';
  assert.notEqual(V.computeEnvelopeId(changed), expected);
});
