// The relay inbox of the Pair tab: what is listed, and that an envelope leaves the relay
// only once the user has opened it or removed it on purpose.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { setAnswer, setupSuite, stubCalls, waitFor } from './harness.mjs';
import { EVIL, assertNothingInjected, callsOf, dialogs, openPair, text, untilDialogs, visible } from './pair-fixture.mjs';

let suite;
before(async () => { suite = await setupSuite(); });
after(async () => { await suite?.close(); });

const VAULT = JSON.stringify({ schema: 'KAL-MORP-TZ-VAULT-V2', note: 'héllo ✓' }, null, 2);
const SEALED = '{"ciphertext":"c","nonce":"n","schema":"YOL-SEAL-V1"}';
const transfer = (inner) => JSON.stringify({
  filename: 'vault-2030-01-02.vault.json', note: null, timestamp: 1, type: 'vault-transfer',
  vault_bytes_b64: Buffer.from(inner, 'utf8').toString('base64url'),
});
const AT = Date.UTC(2030, 0, 2, 3, 4, 5);
const item = (n, payload) => ({ id: String(n).repeat(32), from_hex: String(n).repeat(64), payload, created_at: AT });
const CHAT = item(1, '{"msg_id":"m","text":"x","timestamp":1,"type":"chat-v1"}');
const PLAIN = item(2, transfer(VAULT));
const SEAL = item(3, transfer(SEALED));
const RAW = item(4, 'raw vault text \uFFFD');

const rows = (page) => page.evaluate(() => [...document.querySelectorAll('#pair-relay-inbox-list .pair-inbox-row')].map((r) => ({
  from: r.querySelector('.pair-inbox-from').textContent,
  code: r.querySelector('code').textContent,
  time: r.querySelector('.pair-inbox-time').textContent,
  buttons: [...r.querySelectorAll('button')].map((b) => b.textContent),
})));

async function check(page) {
  await page.evaluate(() => { window.__yolStub.calls.length = 0; });
  await page.click('#pair-relay-inbox-btn');
  await waitFor(async () => (await text(page, 'pair-relay-inbox-btn')) === 'Check relay inbox');
}

const relayCalls = async (page) => (await stubCalls(page)).map((c) => c.name).filter((n) => n.startsWith('relay_'));
const openRow = (page, n) => page.click(`#pair-relay-inbox-list .pair-inbox-row:nth-child(${n}) .pair-inbox-open`);
const removeRow = (page, n) => page.click(`#pair-relay-inbox-list .pair-inbox-row:nth-child(${n}) .pair-inbox-remove`);
const openTabActive = (page) => page.evaluate(() =>
  document.querySelector('.app-tab[data-app-tab="open"]').classList.contains('app-tab-active'));

describe('relay inbox', () => {
  test('failure, empty and chat-only mailboxes; the button is busy while fetching', async () => {
    const { context, page } = await openPair(suite, { relay_fetch_inbox: { pending: true } });
    await page.click('#app-tab-pair');
    await page.click('#pair-relay-inbox-btn');
    assert.deepEqual(await page.evaluate(() => {
      const b = document.getElementById('pair-relay-inbox-btn');
      return [b.disabled, b.textContent];
    }), [true, 'Checking...']);
    await page.evaluate((e) => window.__yolStub.pending.shift().rej('relay fetch: io: ' + e), EVIL);
    await waitFor(async () => (await text(page, 'pair-relay-inbox-btn')) === 'Check relay inbox');
    assert.equal(await text(page, 'pair-relay-inbox-list'), `Relay unreachable: relay fetch: io: ${EVIL}`);
    assert.equal(await page.evaluate(() => document.getElementById('pair-relay-inbox-btn').disabled), false);
    await assertNothingInjected(page, assert);

    for (const list of [[], [CHAT]]) {
      await setAnswer(page, 'relay_fetch_inbox', { value: list });
      await check(page);
      assert.equal(await text(page, 'pair-relay-inbox-list'), 'No pending envelopes.');
      assert.deepEqual(await relayCalls(page), ['relay_fetch_inbox']);
    }
    await context.close();
  });

  test('listing leaves everything on the relay; chat payloads are not listed', async () => {
    const { context, page } = await openPair(suite, { relay_fetch_inbox: { value: [CHAT, PLAIN, SEAL, RAW] } });
    await page.click('#app-tab-pair');
    await check(page);
    const when = await page.evaluate((t) => new Date(t).toLocaleString(), AT);
    assert.deepEqual(await rows(page), [2, 3, 4].map((n) => ({
      from: `From: ${String(n).repeat(16)}...`, code: `${String(n).repeat(16)}...`, time: when, buttons: ['Open', 'Remove'],
    })));
    await page.waitForTimeout(150);
    assert.deepEqual(await relayCalls(page), ['relay_fetch_inbox']);

    // Checking again shows the same items again.
    await check(page);
    assert.equal((await rows(page)).length, 3);
    await context.close();
  });

  test('open: a transfer is decoded into the Open panel, then acknowledged alone', async () => {
    const { context, page } = await openPair(suite, {
      relay_fetch_inbox: { value: [PLAIN, RAW] },
      is_sealed_cmd: { value: false },
      relay_ack_envelopes: { value: 1 },
    });
    await page.click('#app-tab-pair');
    await check(page);
    await openRow(page, 1);
    await waitFor(async () => (await rows(page)).length === 1);
    assert.deepEqual(await callsOf(page, 'is_sealed_cmd'), [{ jsonStr: VAULT }]);
    assert.equal(await page.inputValue('#vault-decrypt-input'), VAULT);
    assert.equal(await openTabActive(page), true);
    assert.deepEqual(await callsOf(page, 'relay_ack_envelopes'), [{ idsHex: [PLAIN.id] }]);

    // A payload that is not a transfer is handed over unchanged.
    await page.click('#app-tab-pair');
    await openRow(page, 1);
    await waitFor(async () => (await callsOf(page, 'relay_ack_envelopes')).length === 2);
    assert.equal(await page.inputValue('#vault-decrypt-input'), RAW.payload);
    assert.equal(await text(page, 'pair-relay-inbox-list'), 'No pending envelopes.');
    await context.close();
  });

  test('open sealed: cancel and a wrong phrase leave it on the relay; the right phrase unseals', async () => {
    const { context, page } = await openPair(suite, {
      relay_fetch_inbox: { value: [SEAL] },
      is_sealed_cmd: { value: true },
      unseal_vault_cmd: { error: 'internal bug: seal decrypt failed: wrong phrase or tampered' },
      relay_ack_envelopes: { value: 1 },
    });
    await page.click('#app-tab-pair');
    await check(page);

    // The page's own masked dialog asks; Cancel leaves the envelope alone.
    const answer = async (phrase) => {
      await waitFor(() => visible(page, 'trust-phrase-dialog'));
      assert.equal(await page.getAttribute('#trust-phrase-input', 'type'), 'password');
      if (phrase === null) { await page.click('#trust-phrase-cancel'); return; }
      await page.fill('#trust-phrase-input', phrase);
      await page.click('#trust-phrase-ok');
    };
    await openRow(page, 1);
    assert.equal(await text(page, 'trust-phrase-text'), 'This message has an extra seal.\n\n' +
      'Enter the seal phrase the sender shared with you (this is separate from the vault phrase):');
    await answer(null);
    await page.waitForTimeout(100);
    assert.deepEqual(await dialogs(page), []);
    assert.equal((await stubCalls(page, 'unseal_vault_cmd')).length, 0);

    await openRow(page, 1);
    await answer('wrong');
    await untilDialogs(page, 1);
    assert.deepEqual((await dialogs(page))[0],
      { kind: 'alert', text: 'Unseal failed: Wrong phrase, or the text was changed.' });
    assert.deepEqual(await callsOf(page, 'unseal_vault_cmd'), [{ sealedJson: SEALED, sealPhrase: 'wrong' }]);
    assert.equal((await stubCalls(page, 'relay_ack_envelopes')).length, 0);
    assert.equal(await page.inputValue('#vault-decrypt-input'), '');
    assert.equal((await rows(page)).length, 1);

    await setAnswer(page, 'unseal_vault_cmd', { value: VAULT });
    await openRow(page, 1);
    await answer('right');
    await waitFor(async () => (await callsOf(page, 'relay_ack_envelopes')).length === 1);
    assert.equal(await page.inputValue('#vault-decrypt-input'), VAULT);
    assert.equal(await openTabActive(page), true);
    assert.deepEqual(await callsOf(page, 'relay_ack_envelopes'), [{ idsHex: [SEAL.id] }]);
    await context.close();
  });

  test('remove asks first; a failed acknowledgement keeps the row', async () => {
    const { context, page } = await openPair(suite, {
      relay_fetch_inbox: { value: [PLAIN, RAW] },
      relay_ack_envelopes: { error: 'relay ack: io: timed out' },
    });
    await page.click('#app-tab-pair');
    await check(page);
    const confirmText = 'Remove this envelope from the relay? It cannot be recovered.';

    await removeRow(page, 2);
    await untilDialogs(page, 1);
    await page.waitForTimeout(100);
    assert.deepEqual(await dialogs(page), [{ kind: 'confirm', text: confirmText }]);
    assert.equal((await stubCalls(page, 'relay_ack_envelopes')).length, 0);

    await page.evaluate(() => window.__confirmAnswers.push(true));
    await removeRow(page, 2);
    await untilDialogs(page, 3);
    assert.deepEqual((await dialogs(page))[2], { kind: 'alert', text: 'Remove failed: relay ack: io: timed out' });
    assert.equal((await rows(page)).length, 2);

    await setAnswer(page, 'relay_ack_envelopes', { value: 1 });
    await page.evaluate(() => window.__confirmAnswers.push(true));
    await removeRow(page, 2);
    await waitFor(async () => (await rows(page)).length === 1);
    assert.deepEqual((await callsOf(page, 'relay_ack_envelopes')).at(-1), { idsHex: [RAW.id] });
    assert.equal((await rows(page))[0].code, `${'2'.repeat(16)}...`);
    assert.equal(await page.inputValue('#vault-decrypt-input'), '');
    await context.close();
  });
});
