// Argon2id off the page's thread: the same envelope from every deriver, the page usable
// while a "vault" lock runs, and a failing self-test disabling the forms after "Ready".
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, setupSuite, waitFor } from './harness.mjs';

let suite;
before(async () => { suite = await setupSuite(); });
after(async () => { await suite?.close(); });

const badge = (page) => page.evaluate(() => {
  const el = document.getElementById('vault-load-status');
  return { text: el.textContent, cls: el.className };
});
const selfTestPassed = (page) => page.evaluate(
  () => performance.getEntriesByName('yol:self-test-passed').length > 0);

describe('in a plain browser (the Worker derives)', () => {
  let page, context;
  before(async () => {
    ({ page, context } = await openPage(suite.browser, suite.url));
    await waitFor(() => selfTestPassed(page), { timeout: 60000 });
  });
  after(async () => { await context?.close(); });

  test('worker and page thread give the same envelope at every preset, for any phrase', async () => {
    const rows = await page.evaluate(async () => {
      const V = window.YolVault;
      const bytes = (n, seed) => Uint8Array.from({ length: n }, (_, i) => (i * 31 + seed) & 255);
      const frozen = Date.prototype.toISOString;
      Date.prototype.toISOString = () => '2026-01-02T03:04:05.678Z';
      const out = [];
      try {
        for (const [preset, limits] of Object.entries(V.LOCK_PRESETS)) {
          for (const phrase of ['correct horse battery staple', 'Grüße, 世界 — 🔐 fünf \u{1F600}']) {
            const lock = (derive) => V.encryptVaultAsync({
              plaintext: 'the same message ✓', password: phrase, mode: 'share',
              salt: bytes(16, 1), wrapNonce: bytes(24, 2), contentNonce: bytes(24, 3), vaultKey: bytes(32, 4),
              opslimit: limits.opslimit, memlimit: limits.memlimit,
            }, derive);
            const here = V.canonicalJSON(await lock(V.derivers.here));
            const worker = V.canonicalJSON(await lock(V.derivers.worker));
            out.push({ preset, phrase, same: here === worker, opens: await V.decryptVaultAsync(
              { vault: JSON.parse(worker), password: phrase }, V.derivers.worker) });
          }
        }
        // Lock and open refuse an empty phrase before deriving; the derivers still agree on it.
        const kdf = { password: '', salt: bytes(16, 9), opslimit: 1, memlimit: 8388608 };
        const a = await V.derivers.here(kdf);
        const b = await V.derivers.worker(kdf);
        out.push({ preset: 'min', phrase: '', same: a.join() === b.join(), opens: 'n/a' });
      } finally {
        Date.prototype.toISOString = frozen;
      }
      return out;
    });
    assert.equal(rows.length, 7);
    for (const r of rows) {
      assert.ok(r.same, `${r.preset} ${JSON.stringify(r.phrase)}`);
      if (r.opens !== 'n/a') assert.equal(r.opens, 'the same message ✓');
    }
  });

  test('a "vault" lock leaves the tabs working, shows the elapsed time and refuses a second start', async () => {
    await page.click('.app-tab[data-app-tab="lock"]');
    await page.fill('#vault-encrypt-message', 'while it runs');
    await page.click('#vault-lock-preset-vault');
    await page.click('#vault-pw-generate');
    await page.click('#vault-encrypt-submit');
    await waitFor(() => page.evaluate(() => !!document.getElementById('vault-encrypt-submit-progress')));
    const during = await page.evaluate(() => {
      // A second start while the first runs changes nothing.
      document.getElementById('vault-encrypt-form').requestSubmit();
      return {
        progress: document.querySelectorAll('.vault-progress').length,
        time: document.querySelector('#vault-encrypt-submit-progress .vault-progress-time').textContent,
        submitDisabled: document.getElementById('vault-encrypt-submit').disabled,
      };
    });
    assert.equal(during.progress, 1);
    assert.match(during.time, /^\d+\.\d s$/);
    assert.equal(during.submitDisabled, true);

    await page.click('.app-tab[data-app-tab="open"]');
    const switched = await page.evaluate(() => ({
      openShown: !document.getElementById('app-panel-open').classList.contains('app-panel-hidden'),
      lockStatus: document.getElementById('vault-encrypt-status').textContent,
    }));
    assert.deepEqual(switched, { openShown: true, lockStatus: 'Encrypting...' });

    await waitFor(() => page.evaluate(
      () => /^Locked\./.test(document.getElementById('vault-encrypt-status').textContent)), { timeout: 60000 });
    const done = await page.evaluate(() => ({
      progress: document.querySelectorAll('.vault-progress').length,
      vault: JSON.parse(document.getElementById('vault-encrypt-result-json').textContent),
      workerLoaded: performance.getEntriesByType('resource').some((e) => /derive-worker\.js$/.test(e.name)),
    }));
    assert.equal(done.progress, 0);
    assert.deepEqual([done.vault.kdf.opslimit, done.vault.kdf.memlimit], [6, 134217728]);
    assert.ok(done.workerLoaded, 'the key came from the Worker');
  });
});

describe('inside the host', () => {
  test('keys come from derive_key; a self-test that fails disables both forms again', async () => {
    // A host that answers every derivation with the same key: the wrong-phrase check fails.
    // (A fresh array per answer, as the real bridge gives: the page wipes the one it gets.)
    const { page, context } = await openPage(suite.browser, suite.url, {
      host: true,
      prepare: (ctx) => ctx.addInitScript(() => {
        Object.defineProperty(window.__yolStub.answers, 'derive_key', { get: () => ({ value: new Array(32).fill(7) }) });
      }),
    });
    try {
      await waitFor(async () => (await badge(page)).cls.includes('err'), { timeout: 30000 });
      assert.deepEqual(await badge(page), {
        text: 'Self-test failed: Self-test: V2 wrong-phrase check failed. Encryption disabled.',
        cls: 'vault-status vault-status-err',
      });
      const calls = await page.evaluate(() => window.__yolStub.calls.filter((c) => c.name === 'derive_key'));
      assert.equal(calls.length, 3); // encrypt, open, open with the wrong phrase
      assert.deepEqual(Object.keys(calls[0].args).sort(), ['length', 'memlimit', 'opslimit', 'passphrase', 'salt']);
      assert.deepEqual(calls[0].args.passphrase,
        Array.from(new TextEncoder().encode('self-test phrase: lantern orbit maple 42')));
      assert.deepEqual([calls[0].args.opslimit, calls[0].args.memlimit, calls[0].args.length], [1, 33554432, 32]);
      await page.click('#vault-pw-generate');
      const disabled = await page.evaluate(() => ['vault-encrypt-submit', 'vault-decrypt-submit']
        .map((id) => document.getElementById(id).disabled));
      assert.deepEqual(disabled, [true, true]);
    } finally {
      await context.close();
    }
  });
});

test('the QR decoder is not loaded at start-up; the first scan loads it', async () => {
  const { page, context } = await openPage(suite.browser, suite.url, { host: true });
  try {
    await waitFor(async () => (await badge(page)).text === 'Ready', { timeout: 30000 });
    assert.equal(await page.evaluate(() => typeof window.jsQR), 'undefined');
    await page.click('.app-tab[data-app-tab="pair"]');
    await page.click('#pair-scan-btn');
    await waitFor(() => page.evaluate(() => typeof window.jsQR === 'function'), { timeout: 10000 });
  } finally {
    await context.close();
  }
});
