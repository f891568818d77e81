// The real app: vault keys come from the host's derive_key and give byte-for-byte the envelope
// the page's own libsodium gives; the window keeps answering while a "vault" lock runs.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { AppDriver, ensureDisplay, tempDir, waitFor } from './support.mjs';

describe('key derivation in the real app', () => {
  let display, data, app;
  before(async () => {
    display = await ensureDisplay();
    data = tempDir('yol-derive-');
    app = await AppDriver.start({ env: { XDG_DATA_HOME: data.dir }, display: display.display });
    await waitFor('the self-test', () => app.execute(
      `return performance.getEntriesByName('yol:self-test-passed').length > 0`), { timeoutMs: 60000 });
  });
  after(async () => {
    await app?.stop();
    data?.remove();
    await display?.stop();
  });

  test('host and page derive the same envelope at every preset, for non-ASCII and empty phrases', async () => {
    const rows = await app.executeAsync(`
      const done = arguments[arguments.length - 1];
      (async () => {
        const V = window.YolVault;
        const bytes = (n, seed) => Uint8Array.from({ length: n }, (_, i) => (i * 31 + seed) & 255);
        const frozen = Date.prototype.toISOString;
        Date.prototype.toISOString = () => '2026-01-02T03:04:05.678Z';
        const out = [];
        try {
          for (const [preset, limits] of Object.entries(V.LOCK_PRESETS)) {
            for (const phrase of ['plain ascii words here', 'Grüße, 世界 — 🔐 \\u{1F600} fünf']) {
              const lock = (derive) => V.encryptVaultAsync({
                plaintext: 'the same message ✓', password: phrase, mode: 'self',
                salt: bytes(16, 1), wrapNonce: bytes(24, 2), contentNonce: bytes(24, 3), vaultKey: bytes(32, 4),
                opslimit: limits.opslimit, memlimit: limits.memlimit,
              }, derive);
              const host = V.canonicalJSON(await lock(V.derivers.host));
              const here = V.canonicalJSON(await lock(V.derivers.here));
              out.push({ what: preset + ' ' + phrase, same: host === here });
            }
          }
          const kdf = { password: '', salt: bytes(16, 9), opslimit: 1, memlimit: 8388608 };
          const a = await V.derivers.host(kdf);
          const b = await V.derivers.here(kdf);
          out.push({ what: 'empty phrase key', same: a.join() === b.join() });
          let refused = '';
          await window.YolPage.invoke('derive_key', { passphrase: [1], salt: Array.from(bytes(16, 1)),
            opslimit: 1, memlimit: 4294967296 }).catch((e) => { refused = e; });
          out.push({ what: 'absurd memlimit: ' + refused, same: refused === 'memlimit out of range (8-256 MiB)' });
        } finally {
          Date.prototype.toISOString = frozen;
        }
        return out;
      })().then(done, (e) => done([{ what: 'error ' + String(e), same: false }]));`);
    assert.equal(rows.length, 8);
    for (const r of rows) assert.ok(r.same, r.what);
  });

  test('a tab click switches while a "vault" lock runs', async () => {
    await app.click('.app-tab[data-app-tab="lock"]');
    await app.type('#vault-encrypt-message', 'while it runs');
    await app.click('#vault-lock-preset-vault');
    await app.click('#vault-pw-generate');
    await app.click('#vault-encrypt-submit');
    await app.click('.app-tab[data-app-tab="open"]');
    const seen = await app.execute(`return {
      openShown: !document.getElementById('app-panel-open').classList.contains('app-panel-hidden'),
      lockStatus: document.getElementById('vault-encrypt-status').textContent,
      progress: !!document.getElementById('vault-encrypt-submit-progress') }`);
    assert.deepEqual(seen, { openShown: true, lockStatus: 'Encrypting...', progress: true });
    // (Read from the DOM: the Lock panel is hidden now, and WebDriver's text of a hidden element is empty.)
    await waitFor('the lock', async () => /^Locked\./.test(await app.execute(
      `return document.getElementById('vault-encrypt-status').textContent`)), { timeoutMs: 60000 });
    await app.execute(`window.YolPage.emit('vault-sent')`);
  });
});
