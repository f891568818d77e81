// The vault module: the envelope format and its cryptography (key derivation, lock, open,
// the self-test), the textual forms and the recovery sheet, the phrase generator and the
// strength score. No DOM: it runs the same in the page (on the global `sodium`) and under
// node for the tests. Passphrases and plain text never leave this script.
//
// Published as window.YolVault; under node the same object is exported.
(function (root) {
  'use strict';

  // ---------------------------------------------------------------------------
  // Constants
  // ---------------------------------------------------------------------------

  const SCHEMA_V2 = 'KAL-MORP-TZ-VAULT-V2';
  const SCHEMA_V1 = 'KAL-MORP-TZ-VAULT-V1';
  // The format's version, written into every new envelope; not the application's version.
  const VAULT_FORMAT_VERSION = '0.28.1';
  const KDF_ALG = 'argon2id';
  const AEAD_ALG = 'XChaCha20-Poly1305';
  const DEFAULT_OPSLIMIT = 4;
  const DEFAULT_MEMLIMIT = 100663296; // 96 MiB
  const MIN_OPSLIMIT = 1;
  const MAX_OPSLIMIT = 10;
  const MIN_MEMLIMIT = 8388608; // 8 MiB
  const MAX_MEMLIMIT = 268435456; // 256 MiB
  const SALT_BYTES = 16;
  const NONCE_BYTES = 24;
  const KEY_BYTES = 32;
  const TAG_BYTES = 16;
  const MAX_PLAINTEXT_BYTES = 262144;
  const MAX_CIPHERTEXT_BYTES = 1048576;
  const VAULT_TEXT_PREFIX_V2 = 'KAL-VAULT-V2.';
  const VAULT_TEXT_PREFIX_V1 = 'KAL-VAULT-V1.';

  const SHEET_BEGIN = '----- BEGIN KAL-MORP-TZ VAULT -----';
  const SHEET_END = '----- END KAL-MORP-TZ VAULT -----';

  const LOCK_PRESETS = Object.freeze({
    quick: Object.freeze({ opslimit: 1, memlimit: 33554432 }),
    strong: Object.freeze({ opslimit: 4, memlimit: 100663296 }),
    vault: Object.freeze({ opslimit: 6, memlimit: 134217728 }),
  });
  const DEFAULT_PRESET_KEY = 'strong';

  const PASSPHRASE_WORDS = Object.freeze((
    'able acid acre add age aim air ant ape arm army art ask atom auto baby back bad bag ' +
    'bake ball band bank bar barn base bat bath bay beam bean bear beat bed bee beef bell ' +
    'belt bend best bid big bike bill bird bit blue boat body bold bolt bone book boot born ' +
    'boss both bow bowl box boy bran brave bread bring brown brush bug build burn bus bush ' +
    'busy buy cab cage cake calf calm camp can cap car card care cart case cash cast cat ' +
    'catch cave cell chair chalk charm cheap chest chief chin chip city claim clay clean ' +
    'clear click cliff cloak clock cloth cloud club coal coast coat coin cold come cook cool ' +
    'corn cost couch count court cow crab crew crop cross crown cry cup curl daisy damp ' +
    'dance dark dawn day deal deep deer desk dial dig dim dish dive dock dog doll door dot ' +
    'dove down draft drag draw dream dress drift drive drop drum dry duck dust eagle ear ' +
    'earth east easy edge egg eight elbow elf elm').split(' '));

  const MIN_STRENGTH_SCORE = 3;
  const MAX_STRENGTH_SCORE = 7;

  const STRENGTH_TEXTS = [
    { upTo: 1, label: 'too weak',
      hint: 'A single word is crackable in hours. Use 4+ random words or the generator below.' },
    { upTo: 2, label: 'weak', hint: 'Still guessable offline. Try 4+ random words.' },
    { upTo: 4, label: 'okay', hint: 'Usable. Longer or more words would be safer.' },
    { upTo: 6, label: 'strong', hint: 'Good. Hard to guess.' },
    { upTo: 7, label: 'very strong', hint: 'Excellent. This is very hard to crack.' },
  ];
  const WEAK_PREFIXES = /^(password|qwerty|123|letmein|admin|secret|welcome)/i;

  // ---------------------------------------------------------------------------
  // Small helpers
  // ---------------------------------------------------------------------------

  // The library is looked up at call time: the page loads it as a global before us,
  // the tests install it after requiring this file.
  function lib() {
    const s = root.sodium;
    if (!s) throw new Error('Crypto library failed to load. Refresh and try again.');
    return s;
  }

  function b64encode(bytes) {
    const s = lib();
    return s.to_base64(bytes, s.base64_variants.URLSAFE_NO_PADDING);
  }

  // Strict: rejects padding, foreign characters and non-zero spare bits.
  function b64decode(text) {
    const s = lib();
    return s.from_base64(text, s.base64_variants.URLSAFE_NO_PADDING);
  }

  function utf8Encode(text) {
    return new TextEncoder().encode(text);
  }

  function utf8DecodeStrict(bytes) {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  }

  function wipe(bytes) {
    if (bytes instanceof Uint8Array) lib().memzero(bytes);
  }

  function isObject(v) {
    return v !== null && typeof v === 'object' && !Array.isArray(v);
  }

  function isBytes(v, length) {
    return v instanceof Uint8Array && v.length === length;
  }

  function fail(message) {
    throw new Error(message);
  }

  function inRange(v, min, max) {
    return typeof v === 'number' && v >= min && v <= max;
  }

  // ---------------------------------------------------------------------------
  // Canonical JSON, AAD, identifier, textual forms
  // ---------------------------------------------------------------------------

  function canonicalJSON(value) {
    if (Array.isArray(value)) {
      // Members JSON cannot carry (undefined, functions) become null, as JSON.stringify does.
      return '[' + value.map(function (m) {
        const c = canonicalJSON(m);
        return c === undefined ? 'null' : c;
      }).join(',') + ']';
    }
    if (value !== null && typeof value === 'object' && typeof value.toJSON !== 'function') {
      const parts = [];
      Object.keys(value).sort().forEach(function (k) {
        const c = canonicalJSON(value[k]);
        if (c !== undefined) parts.push(JSON.stringify(k) + ':' + c);
      });
      return '{' + parts.join(',') + '}';
    }
    return JSON.stringify(value);
  }

  function kdfAAD(kdf) {
    return {
      algorithm: kdf.algorithm, memlimit: kdf.memlimit, opslimit: kdf.opslimit, salt: kdf.salt,
    };
  }

  // The AAD binds every metadata field and nothing secret; it is rebuilt on open.
  function buildAADV2(vault) {
    return utf8Encode(canonicalJSON({
      content: { algorithm: vault.content.algorithm, nonce: vault.content.nonce },
      created_at: vault.created_at,
      kdf: kdfAAD(vault.kdf),
      mode: vault.mode,
      schema: vault.schema,
      version: vault.version,
      wrap: { algorithm: vault.wrap.algorithm, nonce: vault.wrap.nonce },
    }));
  }

  function buildAADV1(vault) {
    return utf8Encode(canonicalJSON({
      aead: { algorithm: vault.aead.algorithm, nonce: vault.aead.nonce },
      created_at: vault.created_at,
      kdf: kdfAAD(vault.kdf),
      mode: vault.mode,
      schema: vault.schema,
      version: vault.version,
    }));
  }

  function computeEnvelopeId(vault) {
    const s = lib();
    return s.to_hex(s.crypto_hash_sha256(utf8Encode(canonicalJSON(vault))));
  }

  function vaultFileText(vault) {
    return JSON.stringify(vault, null, 2);
  }

  // Single-line text form.
  function copyVaultText(vault) {
    const prefix = vault && vault.schema === SCHEMA_V1 ? VAULT_TEXT_PREFIX_V1 : VAULT_TEXT_PREFIX_V2;
    return prefix + b64encode(utf8Encode(canonicalJSON(vault)));
  }

  // ---------------------------------------------------------------------------
  // Key derivation
  // ---------------------------------------------------------------------------

  function deriveKey(password, salt, opslimit, memlimit) {
    const s = lib();
    const pwBytes = utf8Encode(password); // as typed: no trimming, no normalisation
    try {
      return s.crypto_pwhash(KEY_BYTES, pwBytes, salt, opslimit, memlimit,
        s.crypto_pwhash_ALG_ARGON2ID13);
    } finally {
      wipe(pwBytes);
    }
  }

  // Lock and open are plans: every check runs first, then the key derivation
  // (plan.kdf: password, salt, opslimit, memlimit), then plan.finish(key) builds the
  // result; plan.discard() wipes what a plan holds when no key comes. The envelope
  // depends on the key alone, so every deriver gives the same bytes.
  function runPlan(plan) {
    let key;
    try {
      key = deriveKey(plan.kdf.password, plan.kdf.salt, plan.kdf.opslimit, plan.kdf.memlimit);
    } catch (e) {
      plan.discard();
      throw e;
    }
    return plan.finish(key);
  }

  // `derive(kdf)` answers the key as a promise (the host's libsodium, or a Worker).
  function runPlanAsync(plan, derive) {
    return Promise.resolve(plan.kdf).then(derive).then(function (key) {
      if (!isBytes(key, KEY_BYTES)) {
        wipe(key);
        plan.discard();
        fail('Key derivation gave no key');
      }
      return plan.finish(key);
    }, function (e) {
      plan.discard();
      throw e;
    });
  }

  // ---------------------------------------------------------------------------
  // Derivers that keep Argon2id off the page's thread
  // ---------------------------------------------------------------------------

  // The host's libsodium over the bridge (native speed, on the host's command pool).
  function deriveInHost(kdf) {
    const pwBytes = utf8Encode(kdf.password);
    const args = {
      passphrase: Array.from(pwBytes), salt: Array.from(kdf.salt),
      opslimit: kdf.opslimit, memlimit: kdf.memlimit, length: KEY_BYTES,
    };
    wipe(pwBytes);
    const forget = function () { args.passphrase.fill(0); };
    return root.YolPage.invoke('derive_key', args).then(function (value) {
      forget();
      if (!Array.isArray(value) || value.length !== KEY_BYTES) fail('Key derivation gave no key');
      const key = Uint8Array.from(value);
      value.fill(0);
      return key;
    }, function (e) {
      forget();
      throw e;
    });
  }

  // The page's own libsodium in a Worker, for a page without the host. The worker (and its
  // wasm memory, up to the largest memlimit used) goes away soon after its last job.
  const WORKER_URL = './derive-worker.js';
  const WORKER_IDLE_MS = 1500;
  const workers = { current: null, jobs: new Map(), nextId: 1, idle: null };

  function dropWorker(error) {
    const w = workers.current;
    workers.current = null;
    if (w) w.terminate();
    const jobs = Array.from(workers.jobs.values());
    workers.jobs.clear();
    jobs.forEach(function (job) { job.reject(error || new Error('Key derivation stopped')); });
  }

  function deriveWorker() {
    if (workers.idle) {
      clearTimeout(workers.idle);
      workers.idle = null;
    }
    if (workers.current) return workers.current;
    const w = new root.Worker(WORKER_URL);
    w.onmessage = function (ev) {
      const m = ev.data || {};
      const job = workers.jobs.get(m.id);
      if (!job) return;
      workers.jobs.delete(m.id);
      if (m.key instanceof Uint8Array) job.resolve(m.key);
      else job.reject(new Error(typeof m.error === 'string' ? m.error : 'Key derivation failed'));
      if (workers.jobs.size === 0 && workers.current === w) {
        workers.idle = setTimeout(function () { if (workers.jobs.size === 0) dropWorker(); }, WORKER_IDLE_MS);
      }
    };
    w.onerror = function (ev) {
      if (ev && ev.preventDefault) ev.preventDefault();
      if (workers.current === w) dropWorker(new Error('Key derivation worker failed'));
    };
    workers.current = w;
    return w;
  }

  function deriveInWorker(kdf) {
    return new Promise(function (resolve, reject) {
      if (typeof root.Worker !== 'function') {
        reject(new Error('Workers are not available'));
        return;
      }
      const w = deriveWorker();
      const id = workers.nextId++;
      workers.jobs.set(id, { resolve: resolve, reject: reject });
      const pwBytes = utf8Encode(kdf.password);
      // Transferred: the page keeps no copy of the phrase's bytes.
      w.postMessage({
        id: id, password: pwBytes, salt: new Uint8Array(kdf.salt),
        opslimit: kdf.opslimit, memlimit: kdf.memlimit, length: KEY_BYTES,
      }, [pwBytes.buffer]);
    });
  }

  // Last resort: here, on the page's thread (it stalls for the derivation).
  function deriveHere(kdf) {
    return deriveKey(kdf.password, kdf.salt, kdf.opslimit, kdf.memlimit);
  }

  // The host when there is one, else (or when its call fails) a Worker, else this thread.
  function deriveOffThread(kdf) {
    const viaWorker = function () {
      return deriveInWorker(kdf).catch(function () { return deriveHere(kdf); });
    };
    const shared = root.YolPage;
    if (!shared || !shared.inHost) return viaWorker();
    return deriveInHost(kdf).catch(viaWorker);
  }

  // ---------------------------------------------------------------------------
  // Lock
  // ---------------------------------------------------------------------------

  // Checks shared by both lock functions (message, phrase, mode, salt).
  function checkLockBasics(o) {
    if (typeof o.plaintext !== 'string' || o.plaintext.length === 0) {
      fail('Type a message before encrypting');
    }
    if (typeof o.password !== 'string' || o.password.length === 0) {
      fail('Type a phrase before encrypting');
    }
    if (o.mode !== 'self' && o.mode !== 'share') fail('Pick a mode first');
    const salt = o.salt || lib().randombytes_buf(SALT_BYTES);
    if (!isBytes(salt, SALT_BYTES)) fail('Invalid salt (must be 16 bytes)');
    return salt;
  }

  function checkLockLimits(o) {
    const opslimit = o.opslimit || DEFAULT_OPSLIMIT;
    const memlimit = o.memlimit || DEFAULT_MEMLIMIT;
    if (!inRange(opslimit, MIN_OPSLIMIT, MAX_OPSLIMIT)) fail('opslimit out of range');
    if (!inRange(memlimit, MIN_MEMLIMIT, MAX_MEMLIMIT)) fail('memlimit out of range');
    return { opslimit: opslimit, memlimit: memlimit };
  }

  function checkMessageSize(msgBytes) {
    if (msgBytes.length > MAX_PLAINTEXT_BYTES) fail('Message too large (max 256 KiB)');
  }

  // The fields both schemas open with, in their order (the envelope's bytes depend on it).
  function vaultHead(schema, o, limits, salt) {
    return {
      schema: schema,
      version: VAULT_FORMAT_VERSION,
      created_at: new Date().toISOString(),
      mode: o.mode,
      kdf: {
        algorithm: KDF_ALG, opslimit: limits.opslimit, memlimit: limits.memlimit,
        salt: b64encode(salt),
      },
    };
  }

  function planLockV2(opts) {
    const o = opts || {};
    const s = lib();
    const salt = checkLockBasics(o);
    const wrapNonce = o.wrapNonce || s.randombytes_buf(NONCE_BYTES);
    if (!isBytes(wrapNonce, NONCE_BYTES)) fail('Invalid wrap nonce (must be 24 bytes)');
    const contentNonce = o.contentNonce || s.randombytes_buf(NONCE_BYTES);
    if (!isBytes(contentNonce, NONCE_BYTES)) fail('Invalid content nonce (must be 24 bytes)');
    const vaultKey = o.vaultKey || s.randombytes_buf(KEY_BYTES);
    if (!isBytes(vaultKey, KEY_BYTES)) fail('Invalid vault_key (must be 32 bytes)');

    let msgBytes = null;
    // A caller-supplied key is wiped in place too: it must not outlive the lock.
    const discard = function () {
      wipe(vaultKey);
      wipe(msgBytes);
    };
    let limits;
    try {
      limits = checkLockLimits(o);
      msgBytes = utf8Encode(o.plaintext);
      checkMessageSize(msgBytes);
    } catch (e) {
      discard();
      throw e;
    }
    return {
      kdf: { password: o.password, salt: salt, opslimit: limits.opslimit, memlimit: limits.memlimit },
      discard: discard,
      finish: function (wrapKey) {
        try {
          const vault = vaultHead(SCHEMA_V2, o, limits, salt);
          vault.wrap = { algorithm: AEAD_ALG, nonce: b64encode(wrapNonce), wrapped_key: '' };
          vault.content = { algorithm: AEAD_ALG, nonce: b64encode(contentNonce), ciphertext: '' };
          const aad = buildAADV2(vault);
          try {
            vault.wrap.wrapped_key = b64encode(
              s.crypto_aead_xchacha20poly1305_ietf_encrypt(vaultKey, aad, null, wrapNonce, wrapKey));
          } finally {
            wipe(wrapKey);
          }
          vault.content.ciphertext = b64encode(
            s.crypto_aead_xchacha20poly1305_ietf_encrypt(msgBytes, aad, null, contentNonce, vaultKey));
          return vault;
        } finally {
          wipe(wrapKey);
          discard();
        }
      },
    };
  }

  function encryptVaultV2(opts) {
    return runPlan(planLockV2(opts));
  }

  function encryptVault(opts) {
    return encryptVaultV2(opts);
  }

  // The same envelope as encryptVault, with the key from `derive` (a promise).
  function encryptVaultAsync(opts, derive) {
    return Promise.resolve().then(function () { return runPlanAsync(planLockV2(opts), derive); });
  }

  // Legacy format; only the self-test still writes it.
  function planLockV1(opts) {
    const o = opts || {};
    const s = lib();
    const salt = checkLockBasics(o);
    const nonce = o.nonce || s.randombytes_buf(NONCE_BYTES);
    if (!isBytes(nonce, NONCE_BYTES)) fail('Invalid nonce (must be 24 bytes)');
    const limits = checkLockLimits(o);
    const msgBytes = utf8Encode(o.plaintext);
    const discard = function () { wipe(msgBytes); };
    try {
      checkMessageSize(msgBytes);
    } catch (e) {
      discard();
      throw e;
    }
    return {
      kdf: { password: o.password, salt: salt, opslimit: limits.opslimit, memlimit: limits.memlimit },
      discard: discard,
      finish: function (key) {
        try {
          const vault = vaultHead(SCHEMA_V1, o, limits, salt);
          vault.aead = { algorithm: AEAD_ALG, nonce: b64encode(nonce), ciphertext: '' };
          const aad = buildAADV1(vault);
          vault.aead.ciphertext = b64encode(
            s.crypto_aead_xchacha20poly1305_ietf_encrypt(msgBytes, aad, null, nonce, key));
          return vault;
        } finally {
          wipe(key);
          discard();
        }
      },
    };
  }

  function encryptVaultV1(opts) {
    return runPlan(planLockV1(opts));
  }

  // ---------------------------------------------------------------------------
  // Validation
  // ---------------------------------------------------------------------------

  function enforceKdfCaps(kdf) {
    if (!inRange(kdf.opslimit, MIN_OPSLIMIT, MAX_OPSLIMIT)) fail('KDF opslimit out of range (1-10)');
    if (!inRange(kdf.memlimit, MIN_MEMLIMIT, MAX_MEMLIMIT)) {
      fail('KDF memlimit out of range (8-256 MiB)');
    }
  }

  function validateCommonVaultFields(vault) {
    if (!isObject(vault)) fail('Vault malformed: not an object');
    if (typeof vault.version !== 'string') fail('Vault malformed: missing version');
    if (typeof vault.created_at !== 'string') fail('Vault malformed: missing created_at');
    if (vault.mode !== 'self' && vault.mode !== 'share') {
      fail('Vault malformed: mode must be "self" or "share"');
    }
    const kdf = vault.kdf;
    if (!isObject(kdf)) fail('Vault malformed: missing kdf section');
    if (kdf.algorithm !== KDF_ALG) fail('Unsupported KDF algorithm: ' + kdf.algorithm);
    enforceKdfCaps(kdf);
    if (typeof kdf.salt !== 'string') fail('Vault malformed: kdf.salt must be a string');
  }

  function sectionAlgorithm(section) {
    return isObject(section) ? section.algorithm : undefined;
  }

  function validateVaultSchemaV2(vault) {
    validateCommonVaultFields(vault);
    if (vault.schema !== SCHEMA_V2) {
      fail('Unsupported vault schema: "' + String(vault.schema) + '" (expected ' + SCHEMA_V2 + ')');
    }
    const wrapAlg = sectionAlgorithm(vault.wrap);
    if (wrapAlg !== AEAD_ALG) fail('Unsupported wrap algorithm: ' + wrapAlg);
    if (typeof vault.wrap.nonce !== 'string') fail('Vault malformed: missing wrap.nonce');
    if (typeof vault.wrap.wrapped_key !== 'string') fail('Vault malformed: missing wrap.wrapped_key');
    const contentAlg = sectionAlgorithm(vault.content);
    if (contentAlg !== AEAD_ALG) fail('Unsupported content algorithm: ' + contentAlg);
    if (typeof vault.content.nonce !== 'string') fail('Vault malformed: missing content.nonce');
    if (typeof vault.content.ciphertext !== 'string') {
      fail('Vault malformed: missing content.ciphertext');
    }
  }

  function validateVaultSchemaV1(vault) {
    validateCommonVaultFields(vault);
    if (vault.schema !== SCHEMA_V1) {
      fail('Unsupported vault schema: "' + String(vault.schema) + '" (expected ' + SCHEMA_V1 + ')');
    }
    const aeadAlg = sectionAlgorithm(vault.aead);
    if (aeadAlg !== AEAD_ALG) fail('Unsupported AEAD algorithm: ' + aeadAlg);
    if (typeof vault.aead.nonce !== 'string') fail('Vault malformed: missing aead.nonce');
    if (typeof vault.aead.ciphertext !== 'string') fail('Vault malformed: missing aead.ciphertext');
  }

  function unsupportedSchema(schema) {
    return new Error('Unsupported vault schema: "' + String(schema) + '" (expected ' +
      SCHEMA_V2 + ' or ' + SCHEMA_V1 + ')');
  }

  function validateVaultSchema(vault) {
    if (!isObject(vault)) fail('Vault malformed: not an object');
    if (vault.schema === SCHEMA_V2) return validateVaultSchemaV2(vault);
    if (vault.schema === SCHEMA_V1) return validateVaultSchemaV1(vault);
    throw unsupportedSchema(vault.schema);
  }

  // ---------------------------------------------------------------------------
  // Open
  // ---------------------------------------------------------------------------

  function checkPhrase(password) {
    if (typeof password !== 'string' || password.length === 0) fail('Type the phrase');
  }

  function checkCiphertextSize(ct) {
    if (ct.length === 0) fail('Vault malformed: empty ciphertext');
    if (ct.length > MAX_CIPHERTEXT_BYTES) fail('Vault too large (max 1024 KiB)');
  }

  function plaintextFrom(bytes) {
    try {
      return utf8DecodeStrict(bytes);
    } catch (e) {
      throw new Error('Decrypted bytes are not valid UTF-8 (vault may be corrupted)');
    } finally {
      wipe(bytes);
    }
  }

  function planOpenV2(opts) {
    const o = opts || {};
    const vault = o.vault;
    const s = lib();
    validateVaultSchemaV2(vault);
    checkPhrase(o.password);

    const salt = b64decode(vault.kdf.salt);
    const wrapNonce = b64decode(vault.wrap.nonce);
    const wrappedKey = b64decode(vault.wrap.wrapped_key);
    const contentNonce = b64decode(vault.content.nonce);
    const ct = b64decode(vault.content.ciphertext);
    if (salt.length !== SALT_BYTES) fail('Vault malformed: salt length');
    if (wrapNonce.length !== NONCE_BYTES) fail('Vault malformed: wrap nonce length');
    if (contentNonce.length !== NONCE_BYTES) fail('Vault malformed: content nonce length');
    if (wrappedKey.length !== KEY_BYTES + TAG_BYTES) {
      fail('Vault malformed: wrapped_key length (got ' + wrappedKey.length + ')');
    }
    checkCiphertextSize(ct);

    return {
      kdf: { password: o.password, salt: salt, opslimit: vault.kdf.opslimit, memlimit: vault.kdf.memlimit },
      discard: function () {},
      finish: function (wrapKey) {
        let vaultKey;
        let aad;
        try {
          aad = buildAADV2(vault);
          vaultKey = s.crypto_aead_xchacha20poly1305_ietf_decrypt(null, wrappedKey, aad, wrapNonce,
            wrapKey);
        } catch (e) {
          // A wrong phrase and edited metadata look the same here, on purpose.
          throw new Error('Could not decrypt: wrong phrase or tampered vault');
        } finally {
          wipe(wrapKey);
        }
        let pt;
        try {
          if (!(vaultKey instanceof Uint8Array) || vaultKey.length !== KEY_BYTES) {
            fail('Vault malformed: unwrapped vault_key is not 32 bytes');
          }
          try {
            pt = s.crypto_aead_xchacha20poly1305_ietf_decrypt(null, ct, aad, contentNonce, vaultKey);
          } catch (e) {
            throw new Error('Could not decrypt: vault content was tampered with');
          }
        } finally {
          wipe(vaultKey);
        }
        return plaintextFrom(pt);
      },
    };
  }

  function planOpenV1(opts) {
    const o = opts || {};
    const vault = o.vault;
    const s = lib();
    validateVaultSchemaV1(vault);
    checkPhrase(o.password);

    const salt = b64decode(vault.kdf.salt);
    const nonce = b64decode(vault.aead.nonce);
    const ct = b64decode(vault.aead.ciphertext);
    if (salt.length !== SALT_BYTES) fail('Vault malformed: salt length');
    if (nonce.length !== NONCE_BYTES) fail('Vault malformed: nonce length');
    checkCiphertextSize(ct);

    return {
      kdf: { password: o.password, salt: salt, opslimit: vault.kdf.opslimit, memlimit: vault.kdf.memlimit },
      discard: function () {},
      finish: function (key) {
        let pt;
        try {
          pt = s.crypto_aead_xchacha20poly1305_ietf_decrypt(null, ct, buildAADV1(vault), nonce, key);
        } catch (e) {
          throw new Error('Could not decrypt: wrong phrase or tampered vault');
        } finally {
          wipe(key);
        }
        return plaintextFrom(pt);
      },
    };
  }

  function planOpen(opts) {
    const o = opts || {};
    const vault = o.vault;
    if (!isObject(vault)) fail('Vault malformed: not an object');
    if (vault.schema === SCHEMA_V2) return planOpenV2(o);
    if (vault.schema === SCHEMA_V1) return planOpenV1(o);
    throw unsupportedSchema(vault.schema);
  }

  function decryptVaultV2(opts) {
    return runPlan(planOpenV2(opts));
  }

  function decryptVaultV1(opts) {
    return runPlan(planOpenV1(opts));
  }

  function decryptVault(opts) {
    return runPlan(planOpen(opts));
  }

  // The same plaintext as decryptVault, with the key from `derive` (a promise).
  function decryptVaultAsync(opts, derive) {
    return Promise.resolve().then(function () { return runPlanAsync(planOpen(opts), derive); });
  }

  // ---------------------------------------------------------------------------
  // Pasted input
  // ---------------------------------------------------------------------------

  function parseVaultInput(text) {
    const t = (typeof text === 'string' ? text : String(text == null ? '' : text)).trim();
    if (t.length === 0) fail('Paste a vault first');

    const begin = t.indexOf(SHEET_BEGIN);
    if (begin >= 0) {
      const end = t.indexOf(SHEET_END, begin + SHEET_BEGIN.length);
      if (end >= 0) {
        try {
          return JSON.parse(t.slice(begin + SHEET_BEGIN.length, end).trim());
        } catch (e) {
          throw new Error('Recovery sheet found but the embedded vault JSON is malformed');
        }
      }
    }

    if (t.startsWith(VAULT_TEXT_PREFIX_V2) || t.startsWith(VAULT_TEXT_PREFIX_V1)) {
      // Both prefixes have the same length; the prefix does not restrict the schema inside.
      let bytes;
      try {
        bytes = b64decode(t.slice(VAULT_TEXT_PREFIX_V2.length));
      } catch (e) {
        throw new Error('Vault text format is invalid');
      }
      return JSON.parse(utf8DecodeStrict(bytes));
    }

    try {
      return JSON.parse(t);
    } catch (e) {
      throw new Error('Could not parse vault. Drop the .vault.json file or the recovery sheet .txt file.');
    }
  }


  // ---------------------------------------------------------------------------
  // Self-test
  // ---------------------------------------------------------------------------

  const SELF_TEST_MESSAGE = 'self-test: hello world';
  const SELF_TEST_PHRASE = 'self-test phrase: lantern orbit maple 42';
  const SELF_TEST_WRONG_PHRASE = 'self-test phrase: lantern orbit maple 43';

  // The steps, written once: each `yield` hands a plan to the driver and gets its result
  // back (or its error thrown in), so the same checks run with any deriver.
  function* selfTestSteps() {
    const quick = LOCK_PRESETS.quick;
    const base = {
      plaintext: SELF_TEST_MESSAGE, password: SELF_TEST_PHRASE, mode: 'self',
      opslimit: quick.opslimit, memlimit: quick.memlimit,
    };
    const throwsOnOpen = function* (vault, password) {
      try {
        yield planOpen({ vault: vault, password: password });
      } catch (e) {
        return true;
      }
      return false;
    };

    const v2 = yield planLockV2(Object.assign({}, base));
    if (v2.schema !== SCHEMA_V2) fail('Self-test: V2 encrypt produced wrong schema');
    if ((yield planOpen({ vault: v2, password: SELF_TEST_PHRASE })) !== SELF_TEST_MESSAGE) {
      fail('Self-test: V2 round-trip mismatch');
    }
    if (!(yield* throwsOnOpen(v2, SELF_TEST_WRONG_PHRASE))) fail('Self-test: V2 wrong-phrase check failed');

    const tampered = JSON.parse(JSON.stringify(v2));
    const ct = b64decode(tampered.content.ciphertext);
    ct[0] ^= 1;
    tampered.content.ciphertext = b64encode(ct);
    if (!(yield* throwsOnOpen(tampered, SELF_TEST_PHRASE))) fail('Self-test: V2 tamper check failed');

    const v1 = yield planLockV1(Object.assign({}, base));
    if (v1.schema !== SCHEMA_V1) fail('Self-test: V1 encrypt produced wrong schema');
    if ((yield planOpen({ vault: v1, password: SELF_TEST_PHRASE })) !== SELF_TEST_MESSAGE) {
      fail('Self-test: V1 legacy round-trip mismatch');
    }
  }

  function runSelfTest() {
    const steps = selfTestSteps();
    let step = steps.next();
    while (!step.done) {
      let out;
      let error = null;
      try {
        out = runPlan(step.value);
      } catch (e) {
        error = e;
      }
      step = error ? steps.throw(error) : steps.next(out);
    }
  }

  function runSelfTestAsync(derive) {
    const steps = selfTestSteps();
    const advance = function (step) {
      if (step.done) return undefined;
      return runPlanAsync(step.value, derive).then(
        function (out) { return advance(steps.next(out)); },
        function (e) { return advance(steps.throw(e)); });
    };
    return Promise.resolve().then(function () { return advance(steps.next()); });
  }

  // ---------------------------------------------------------------------------
  // Recovery sheet
  // ---------------------------------------------------------------------------

  function chunk64(text) {
    const s = String(text);
    const out = [];
    for (let i = 0; i < s.length; i += 64) out.push(s.slice(i, i + 64));
    return out;
  }

  // fileName: the name the vault file was saved under, or empty while it was not saved. site:
  // the publisher's host name, or empty when this build names none (its lines are left out).
  function buildRecoverySheet(vault, fileName, envelopeId, site) {
    const EQ = '='.repeat(54);
    const DASH = '-'.repeat(54);
    const IND = '      ';
    const isV2 = vault.schema === SCHEMA_V2;
    const kdf = vault.kdf || {};
    const indented = function (value) {
      return chunk64(value).map(function (p) { return IND + p; });
    };

    const lines = [
      EQ,
      'KAL-MORP-TZ VAULT  RECOVERY SHEET',
      EQ,
      '',
      'Locked at: ' + vault.created_at,
    ];
    if (site) lines.push('Made on:   ' + site + '/chat');
    lines.push(
      '',
      DASH,
      'TO OPEN THIS LATER, YOU NEED TWO THINGS:',
      DASH,
      '',
      '  1. THE LOCKED BOX FILE');
    if (fileName) {
      lines.push('     File name:  ' + fileName,
        '     Save this file. Email it to yourself. Put it on a USB drive.');
    } else {
      lines.push('     Not saved to a file yet: use "Save vault file" in YOL.',
        '     This sheet also holds the whole box (at the bottom).');
    }
    lines.push(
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
      IND + envelopeId,
      '',
      '  Box style:         ' + vault.schema,
      '  Made by version:   ' + vault.version,
      '  Mode:              ' + (vault.mode === 'share' ? 'share with someone' : 'just for yourself'),
      '',
      '  Lock recipe:');
    if (isV2) {
      lines.push('      Wrap (vault key): ' + vault.wrap.algorithm + ' (24-byte nonce, 16-byte tag)');
      lines.push('      Content:          ' + vault.content.algorithm + ' (24-byte nonce, 16-byte tag)');
    } else {
      lines.push('      Encryption:    ' + vault.aead.algorithm + ' (24-byte nonce, 16-byte tag)');
    }
    lines.push(
      '      Phrase mix:    ' + kdf.algorithm + ' (work units ' + kdf.opslimit + ', memory ' +
        Math.round(kdf.memlimit / 1024 / 1024) + ' MiB)',
      '',
      '  Your scramble code (salt, base64url):',
      IND + kdf.salt,
      '');
    if (isV2) {
      lines.push('  Wrap nonce (base64url):', IND + vault.wrap.nonce, '',
        '  Wrapped vault key (base64url):');
      lines.push.apply(lines, indented(vault.wrap.wrapped_key));
      lines.push('', '  Content nonce (base64url):', IND + vault.content.nonce, '',
        '  Encrypted message (ciphertext, base64url):');
      lines.push.apply(lines, indented(vault.content.ciphertext));
    } else {
      lines.push('  Your secret number (nonce, base64url):', IND + vault.aead.nonce, '',
        '  Encrypted message (ciphertext, base64url):');
      lines.push.apply(lines, indented(vault.aead.ciphertext));
    }
    lines.push(
      '',
      DASH,
      'HOW TO OPEN THIS BOX AGAIN:',
      DASH,
      '',
      '  1. In YOL, open the "Open a vault" tab.',
      '  2. Drop EITHER the .vault.json file OR this recovery sheet onto',
      '     it, or paste this whole sheet into its box.',
      '  3. Type your secret phrase.',
      '  4. Click "Open it".');
    if (site) lines.push('  Or go to:    https://' + site + '/chat and do the same there.');
    lines.push(
      '',
      DASH,
      'THE LOCKED BOX (machine-readable copy)',
      DASH,
      '',
      'If you lost the .vault.json file, you can paste this entire recovery',
      'sheet into the box of the "Open a vault" tab. YOL will find the box',
      'content between the markers below automatically.',
      '',
      SHEET_BEGIN);
    // The embedded copy is made from the envelope itself, independent of the listing above.
    lines.push.apply(lines, vaultFileText(vault).split('\n'));
    lines.push(
      SHEET_END,
      '');
    if (site) {
      lines.push(
        DASH,
        'HOW TO VERIFY THIS PAGE IS HONEST:',
        DASH,
        '',
        '  1. Go to:    https://' + site + '/verify',
        '  2. Compare the SHA-256 of /chat/chat.js and /chat/sodium.js',
        '     against the signed integrity record.',
        '  3. If they match, the JavaScript is the published, signed version.',
        '');
    }
    lines.push(EQ);
    return lines.join('\n') + '\n';
  }

  // ---------------------------------------------------------------------------
  // Phrase generator and strength score
  // ---------------------------------------------------------------------------

  // Words from PASSPHRASE_WORDS joined by "-", then "-" and two random digits. Four words by
  // default (the Lock panel: Argon2id stretches the phrase).
  const GENERATED_WORDS = 4;
  // A phrase whose key is one fast hash (no stretching) takes one word more.
  const UNSTRETCHED_PHRASE_WORDS = 5;

  function generatePassphrase(wordCount) {
    const s = lib();
    const n = wordCount === undefined ? GENERATED_WORDS : wordCount;
    if (!Number.isInteger(n) || n < 1) fail('Word count must be a positive whole number');
    const words = [];
    for (let i = 0; i < n; i++) {
      words.push(PASSPHRASE_WORDS[s.randombytes_uniform(PASSPHRASE_WORDS.length)]);
    }
    const digits = String(s.randombytes_uniform(10)) + String(s.randombytes_uniform(10));
    return words.join('-') + '-' + digits;
  }

  function strengthTexts(score) {
    for (let i = 0; i < STRENGTH_TEXTS.length; i++) {
      if (score <= STRENGTH_TEXTS[i].upTo) return STRENGTH_TEXTS[i];
    }
    return STRENGTH_TEXTS[STRENGTH_TEXTS.length - 1];
  }

  // How a meter shows a score: the fill's share of the bar and its colour.
  function strengthLook(score) {
    return {
      width: Math.round(score / MAX_STRENGTH_SCORE * 100) + '%',
      color: score >= 5 ? '#0d7a4f' : (score >= MIN_STRENGTH_SCORE ? '#d97706' : '#dc2626'),
    };
  }

  function passwordStrength(password) {
    const pw = typeof password === 'string' ? password : '';
    if (pw.length === 0) return { score: 0, label: '(empty)', hint: 'Type a phrase' };
    const len = pw.length; // UTF-16 code units
    let score = 0;
    [8, 12, 16, 24].forEach(function (n) { if (len >= n) score += 1; });

    let classes = 0;
    if (/[a-z]/.test(pw)) classes += 1;
    if (/[A-Z]/.test(pw)) classes += 1;
    if (/[0-9]/.test(pw)) classes += 1;
    if (/[^a-zA-Z0-9]/.test(pw)) classes += 1;
    score += Math.min(classes, 2);

    const runs = (pw.match(/[\s\-_.]+/g) || []).length;
    if (runs >= 3) score += 1;
    if (runs >= 4) score += 1;

    if (/([\s\S])\1\1/.test(pw)) score -= 2;
    if (WEAK_PREFIXES.test(pw)) score -= 4;

    if (len < 8) score = Math.min(score, 1);
    if (len < 12 && runs === 0) score = Math.min(score, 2);
    score = Math.max(0, Math.min(MAX_STRENGTH_SCORE, score));

    const texts = strengthTexts(score);
    return { score: score, label: texts.label, hint: texts.hint };
  }


  // ---------------------------------------------------------------------------
  // Publication
  // ---------------------------------------------------------------------------

  const api = {
    SCHEMA_V2: SCHEMA_V2,
    SCHEMA_V1: SCHEMA_V1,
    VAULT_FORMAT_VERSION: VAULT_FORMAT_VERSION,
    KDF_ALG: KDF_ALG,
    AEAD_ALG: AEAD_ALG,
    DEFAULT_OPSLIMIT: DEFAULT_OPSLIMIT,
    DEFAULT_MEMLIMIT: DEFAULT_MEMLIMIT,
    MIN_OPSLIMIT: MIN_OPSLIMIT,
    MAX_OPSLIMIT: MAX_OPSLIMIT,
    MIN_MEMLIMIT: MIN_MEMLIMIT,
    MAX_MEMLIMIT: MAX_MEMLIMIT,
    SALT_BYTES: SALT_BYTES,
    NONCE_BYTES: NONCE_BYTES,
    KEY_BYTES: KEY_BYTES,
    MAX_PLAINTEXT_BYTES: MAX_PLAINTEXT_BYTES,
    MAX_CIPHERTEXT_BYTES: MAX_CIPHERTEXT_BYTES,
    VAULT_TEXT_PREFIX_V2: VAULT_TEXT_PREFIX_V2,
    VAULT_TEXT_PREFIX_V1: VAULT_TEXT_PREFIX_V1,
    RECOVERY_SHEET_BEGIN: SHEET_BEGIN,
    RECOVERY_SHEET_END: SHEET_END,
    LOCK_PRESETS: LOCK_PRESETS,
    DEFAULT_PRESET_KEY: DEFAULT_PRESET_KEY,
    PASSPHRASE_WORDS: PASSPHRASE_WORDS,
    UNSTRETCHED_PHRASE_WORDS: UNSTRETCHED_PHRASE_WORDS,
    MIN_STRENGTH_SCORE: MIN_STRENGTH_SCORE,
    MAX_STRENGTH_SCORE: MAX_STRENGTH_SCORE,

    encryptVault: encryptVault,
    encryptVaultV2: encryptVaultV2,
    encryptVaultV1: encryptVaultV1,
    encryptVaultAsync: encryptVaultAsync,
    decryptVaultAsync: decryptVaultAsync,
    runSelfTestAsync: runSelfTestAsync,
    // Where a key can come from: the host, a Worker, or this thread (each kdf => promise of key).
    derivers: Object.freeze({
      offThread: deriveOffThread,
      host: deriveInHost,
      worker: deriveInWorker,
      here: function (kdf) { return Promise.resolve().then(function () { return deriveHere(kdf); }); },
    }),
    decryptVault: decryptVault,
    decryptVaultV2: decryptVaultV2,
    decryptVaultV1: decryptVaultV1,
    validateVaultSchema: validateVaultSchema,
    validateVaultSchemaV2: validateVaultSchemaV2,
    validateVaultSchemaV1: validateVaultSchemaV1,
    validateCommonVaultFields: validateCommonVaultFields,
    enforceKdfCaps: enforceKdfCaps,
    buildAADV2: buildAADV2,
    buildAADV1: buildAADV1,
    canonicalJSON: canonicalJSON,
    computeEnvelopeId: computeEnvelopeId,
    vaultFileText: vaultFileText,
    copyVaultText: copyVaultText,
    parseVaultInput: parseVaultInput,
    runSelfTest: runSelfTest,
    buildRecoverySheet: buildRecoverySheet,
    generatePassphrase: generatePassphrase,
    passwordStrength: passwordStrength,
    strengthLook: strengthLook,
    // The byte helpers the page's other cryptography shares (strict base64url, UTF-8, wiping).
    bytes: Object.freeze({
      b64encode: b64encode, b64decode: b64decode, utf8Encode: utf8Encode, wipe: wipe,
      isObject: isObject, isBytes: isBytes,
    }),
  };
  Object.freeze(api);

  root.YolVault = api;
  if (typeof module !== 'undefined' && module && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
