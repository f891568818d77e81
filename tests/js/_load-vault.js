'use strict';
// Loads the page's vault module and chat cryptography under node with the same libsodium build the page bundles.
const sodium = require('../../ui/node_modules/libsodium-wrappers-sumo');

let loaded = null;

async function loadVault() {
  if (!loaded) {
    await sodium.ready;
    globalThis.sodium = sodium;
    const V = require('../../ui/vault.js');
    const C = require('../../ui/chat-crypto.js');
    loaded = { V, C, sodium };
  }
  return loaded;
}

// Cheap Argon2 costs for tests: the "quick" preset's work units with the minimum memory.
const CHEAP = Object.freeze({ opslimit: 1, memlimit: 8388608 });

module.exports = { loadVault, CHEAP };
