// Argon2id with the page's libsodium, off the page's thread: the page uses this worker when
// there is no host to derive the key (a plain browser) or the host's call fails.
// Message in: { id, password (UTF-8 bytes, transferred), salt, opslimit, memlimit, length };
// out: { id, key } or { id, error }. The phrase bytes are wiped after use.
/* global sodium, importScripts */
'use strict';
importScripts('./sodium.js');

self.onmessage = function (ev) {
  const job = ev.data || {};
  sodium.ready.then(function () {
    try {
      const derived = sodium.crypto_pwhash(job.length, job.password, job.salt, job.opslimit, job.memlimit,
        sodium.crypto_pwhash_ALG_ARGON2ID13);
      // A copy of its own, so the transfer never touches the library's memory.
      const key = new Uint8Array(derived);
      sodium.memzero(derived);
      self.postMessage({ id: job.id, key: key }, [key.buffer]);
    } catch (e) {
      self.postMessage({ id: job.id, error: e && e.message ? String(e.message) : String(e) });
    } finally {
      if (job.password instanceof Uint8Array) sodium.memzero(job.password);
    }
  }, function (e) {
    self.postMessage({ id: job.id, error: 'Crypto module init error: ' + (e && e.message ? e.message : String(e)) });
  });
};
