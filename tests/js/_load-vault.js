'use strict';
// Loads the page's vault logic under node with the same libsodium build the page bundles.
const sodium = require('../../ui/node_modules/libsodium-wrappers-sumo');

let loaded = null;

async function loadVault() {
  if (!loaded) {
    await sodium.ready;
    globalThis.sodium = sodium;
    const V = require('../../ui/chat.js');
    loaded = { V, sodium };
  }
  return loaded;
}

// Cheap Argon2 costs for tests: the "quick" preset's work units with the minimum memory.
const CHEAP = Object.freeze({ opslimit: 1, memlimit: 8388608 });

module.exports = { loadVault, CHEAP };
