// Sending a locked vault to a paired peer: the button's visibility, the picker with unpair,
// the seal prompt, the direct attempt and the relay fallback behind an awaited confirm.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { setAnswer, setupSuite, stubCalls, waitFor } from './harness.mjs';
import { EVIL, assertNothingInjected, callsOf, dialogs, openPair, statusOf, untilDialogs, visible } from './pair-fixture.mjs';

let suite;
before(async () => { suite = await setupSuite(); });
after(async () => { await suite?.close(); });

const BOB = { id: 'b'.repeat(64), peer_name: 'Bob', peer_device: 'bob-pc', trust: 'verified', peer_addrs: [], last_seen_at: '' };
const EVE = { id: 'e'.repeat(64), peer_name: EVIL, peer_device: 'ev & il', trust: 'unverified', peer_addrs: [], last_seen_at: '' };
const VAULT = JSON.stringify({ schema: 'KAL-MORP-TZ-VAULT-V2', mode: 'share', note: 'héllo ✓' }, null, 2);
const FILENAME = /^vault-\d{4}-\d\d-\d\d\.vault\.json$/;
const utf8 = (s) => [...new TextEncoder().encode(s)];

// A vault just locked: the result card's text is set and the card revealed.
async function lockedVault(page, json = VAULT) {
  await page.evaluate((j) => {
    document.getElementById('vault-encrypt-result-json').textContent = j;
    document.getElementById('vault-encrypt-result').classList.remove('vault-hidden');
    window.YolPage.emit('vault-locked');
  }, json);
}

const pickerRows = (page) => page.evaluate(() => [...document.querySelectorAll('#vault-send-peer-list .pair-peer-row')].map((r) => ({
  name: r.querySelector('.pair-peer-name').textContent,
  device: r.querySelector('.pair-peer-device').textContent,
  trust: r.querySelector('.pair-trust').textContent,
  trustCls: r.querySelector('.pair-trust').className,
  buttons: r.querySelectorAll('button').length,
})));

async function openPicker(page) {
  await page.click('#vault-send-peer-btn');
  await waitFor(() => visible(page, 'vault-send-peer-modal'));
}

describe('send button and picker', () => {
  test('the button shows only when peers exist; the picker lists them safely and only sends', async () => {
    const { context, page } = await openPair(suite, { pairing_peers_list: { value: [] }, pairing_unpair: { value: null } });
    await lockedVault(page);
    // The Lock tab's first-start check asked once already; the new vault asks again.
    await waitFor(async () => (await stubCalls(page, 'pairing_peers_list')).length === 2);
    assert.equal(await visible(page, 'vault-send-peer-btn'), false);

    await setAnswer(page, 'pairing_peers_list', { value: [BOB, EVE] });
    await page.evaluate(() => window.YolPage.emit('vault-locked'));
    await waitFor(() => visible(page, 'vault-send-peer-btn'));

    await openPicker(page);
    // One button a row, the one that sends: unpairing lives in the Devices list.
    assert.deepEqual(await pickerRows(page), [
      { name: 'Bob', device: 'bob-pc', trust: 'verified', trustCls: 'pair-trust pair-trust-verified', buttons: 1 },
      { name: EVIL, device: 'ev & il', trust: 'unverified', trustCls: 'pair-trust pair-trust-unverified', buttons: 1 },
    ]);
    await assertNothingInjected(page, assert);
    await page.click('#vault-send-peer-cancel');

    // A peer that removed the pairing is listed with it, but cannot be picked; with only such
    // peers the button does not show.
    const gone = { ...BOB, removed_by_peer_at: '2024-05-04T14:02:00Z' };
    await setAnswer(page, 'pairing_peers_list', { value: [gone, EVE] });
    await openPicker(page);
    assert.deepEqual(await page.$$eval('#vault-send-peer-list .pair-peer-info', (els) => els.map((b) => [b.disabled, b.textContent])),
      [[true, 'Bobbob-pcBob removed this pairing'], [false, EVIL + 'ev & il']]);
    await page.click('#vault-send-peer-cancel');
    await setAnswer(page, 'pairing_peers_list', { value: [gone] });
    await page.evaluate(() => window.YolPage.emit('vault-locked'));
    await waitFor(async () => !(await visible(page, 'vault-send-peer-btn')));
    await setAnswer(page, 'pairing_peers_list', { value: [BOB, EVE] });
    await page.evaluate(() => window.YolPage.emit('vault-locked'));
    await waitFor(() => visible(page, 'vault-send-peer-btn'));

    // A new lock shows the button again; a list emptied meanwhile shows its hint; Cancel closes.
    await setAnswer(page, 'pairing_peers_list', { value: [BOB] });
    await lockedVault(page);
    await waitFor(() => visible(page, 'vault-send-peer-btn'));
    await setAnswer(page, 'pairing_peers_list', { value: [] });
    await openPicker(page);
    assert.equal(await page.evaluate(() => document.getElementById('vault-send-peer-list').textContent),
      'No paired devices yet. Pair one in the Pair tab.');
    await page.click('#vault-send-peer-cancel');
    assert.equal(await visible(page, 'vault-send-peer-modal'), false);
    await setAnswer(page, 'pairing_peers_list', { error: 'peer store mutex poisoned: boom' });
    await page.click('#vault-send-peer-btn');
    await waitFor(async () => (await dialogs(page)).some((d) => d.text.startsWith('Could not load peers')));
    assert.equal((await dialogs(page)).at(-1).text, 'Could not load peers: peer store mutex poisoned: boom');
    await context.close();
  });
});

describe('send to a peer', () => {
  let page, context;
  before(async () => {
    ({ page, context } = await openPair(suite, {
      pairing_peers_list: { value: [BOB] },
      deliver_vault: { value: { way: 'direct' } },
      seal_vault_cmd: { value: '{"ciphertext":"c","nonce":"n","schema":"YOL-SEAL-V1"}' },
    }));
    await lockedVault(page);
    await waitFor(() => visible(page, 'vault-send-peer-btn'));
  });
  after(async () => { await context?.close(); });

  // Clears the records, sets the seal box and the scripted answers, then picks Bob. With the
  // seal box ticked, `phrase` is typed into the page's seal dialog (null: Cancel).
  async function send({ seal = false, phrase = null, confirm = [], expectDialogs }) {
    await page.evaluate(([s, c]) => {
      window.__dialogs.length = 0;
      window.__yolStub.calls.length = 0;
      window.__confirmAnswers.push(...c);
      document.getElementById('pair-send-seal-check').checked = s;
    }, [seal, confirm]);
    await openPicker(page);
    await page.click('.pair-peer-info');
    if (seal) {
      await waitFor(() => visible(page, 'trust-phrase-dialog'));
      if (phrase === null) {
        await page.click('#trust-phrase-cancel');
      } else {
        await page.fill('#trust-phrase-input', phrase);
        await page.fill('#trust-phrase-confirm', phrase);
        await page.click('#trust-phrase-ok');
      }
    }
    await untilDialogs(page, expectDialogs);
    await page.waitForTimeout(100); // nothing further may follow
    return dialogs(page);
  }

  test('direct: the vault text as UTF-8 bytes, a dated file name and no note', async () => {
    await page.evaluate(() => {
      window.__sent = 0;
      window.YolPage.on('vault-sent', () => { window.__sent += 1; });
    });
    const d = await send({ expectDialogs: 1 });
    assert.deepEqual(d, [{ kind: 'alert', text: 'Delivered to Bob directly.' }]);
    // The Lock panel learns the vault reached someone, so leaving it no longer asks.
    assert.equal(await page.evaluate(() => window.__sent), 1);
    // and the Pair tab's Sent list is asked for afresh.
    assert.equal((await stubCalls(page, 'sent_list')).length, 1);
    const [args] = await callsOf(page, 'deliver_vault');
    assert.deepEqual(Object.keys(args), ['peerId', 'vaultBytes', 'filename', 'note']);
    assert.equal(args.peerId, BOB.id);
    assert.deepEqual(args.vaultBytes, utf8(VAULT));
    assert.match(args.filename, FILENAME);
    assert.equal(args.note, null);
    assert.equal(await visible(page, 'vault-send-peer-modal'), false);
  });

  test('seal: a cancelled phrase stops; a phrase seals first; a seal failure stops in plain words', async () => {
    const d0 = await send({ seal: true, phrase: null, expectDialogs: 1 });
    assert.deepEqual(d0, [{ kind: 'alert', text: 'Seal cancelled — message not sent.' }]);
    assert.deepEqual((await stubCalls(page)).map((c) => c.name), ['pairing_peers_list']);
    // The page's own dialog, never the web view's prompt.
    assert.equal(await page.evaluate(() => window.__dialogs.some((x) => x.kind === 'prompt')), false);

    const d = await send({ seal: true, phrase: ' sealing phrase ', expectDialogs: 1 });
    assert.deepEqual(d, [{ kind: 'alert', text: 'Delivered to Bob directly (sealed).' }]);
    assert.deepEqual(await callsOf(page, 'seal_vault_cmd'), [{ innerVaultJson: VAULT, sealPhrase: ' sealing phrase ' }]);
    assert.deepEqual((await callsOf(page, 'deliver_vault'))[0].vaultBytes,
      utf8('{"ciphertext":"c","nonce":"n","schema":"YOL-SEAL-V1"}'));

    await setAnswer(page, 'seal_vault_cmd', { error: 'internal bug: seal phrase must not be empty' });
    const f = await send({ seal: true, phrase: 'x', expectDialogs: 1 });
    assert.deepEqual(f, [{ kind: 'alert', text: 'Seal failed: Enter the phrase first.' }]);
    assert.equal((await stubCalls(page, 'deliver_vault')).length, 0);
    await setAnswer(page, 'seal_vault_cmd', { value: '{"ciphertext":"c","nonce":"n","schema":"YOL-SEAL-V1"}' });
  });

  test('via the relay without a question; failures in plain words on the result card, the text behind Details', async () => {
    const RELAYED = { way: 'relay', envelope_id: 'f'.repeat(32), direct_error: 'could not reach any peer address: no addrs' };
    const sent = [
      [false, "Sent to Bob via relay; it waits there until Bob's device is online."],
      [true, "Sent to Bob via relay (sealed); it waits there until Bob's device is online."],
    ];
    await setAnswer(page, 'deliver_vault', { value: RELAYED });
    for (const [seal, want] of sent) {
      const d = await send({ seal, phrase: seal ? 'p' : null, expectDialogs: 1 });
      assert.deepEqual(d, [{ kind: 'alert', text: want }]);
    }
    const failed = [
      ['No relay configured — set one in Settings',
        "Bob's device could not be reached on this network, and no relay is configured. " +
        'Set one in Settings, or try again when both devices are on the same network.'],
      ['relay deliver: relay: mailbox_full: recipient mailbox is full',
        'The relay did not take the vault for Bob. Try again later.'],
      ['sent, but the record of sent vaults could not be saved: sent store save: No space left on device',
        'The vault was sent to Bob, but it could not be added to your list of sent vaults.'],
      // No words of the page's own: the text as it stands, nothing behind Details.
      ['transport message too large: 1052700 bytes (max 1052672)',
        'Could not send to Bob: transport message too large: 1052700 bytes (max 1052672)', false],
    ];
    for (const [error, words, details = true] of failed) {
      await setAnswer(page, 'deliver_vault', { error });
      assert.deepEqual(await send({ expectDialogs: 0 }), []);
      await waitFor(async () => (await statusOf(page, 'vault-encrypt-result-status')).cls === 'app-status app-status-err');
      assert.equal((await statusOf(page, 'vault-encrypt-result-status')).text, words + (details ? 'Details' + error : ''));
      assert.equal((await stubCalls(page, 'deliver_vault')).length, 1);
    }
    // The next send starts with a clean line.
    await setAnswer(page, 'deliver_vault', { value: { way: 'direct' } });
    await send({ expectDialogs: 1 });
    assert.deepEqual(await statusOf(page, 'vault-encrypt-result-status'), { text: '', cls: 'app-status' });
  });

  test('a "Just for me" vault is sent only after a yes', async () => {
    const mine = JSON.stringify({ schema: 'KAL-MORP-TZ-VAULT-V2', mode: 'self' }, null, 2);
    await page.evaluate((j) => { document.getElementById('vault-encrypt-result-json').textContent = j; }, mine);
    const question = { kind: 'confirm',
      text: 'This vault was locked "Just for me". Send it to Bob anyway? Bob can open it only with your phrase.' };
    const no = await send({ expectDialogs: 1 });
    assert.deepEqual(no, [question]);
    assert.equal((await stubCalls(page, 'deliver_vault')).length, 0);
    assert.equal(await visible(page, 'vault-send-peer-modal'), false);

    const yes = await send({ confirm: [true], expectDialogs: 2 });
    assert.deepEqual(yes, [question, { kind: 'alert', text: 'Delivered to Bob directly.' }]);
    assert.deepEqual((await callsOf(page, 'deliver_vault'))[0].vaultBytes, utf8(mine));
    await page.evaluate((j) => { document.getElementById('vault-encrypt-result-json').textContent = j; }, VAULT);
  });

  test('no locked vault, or text that is not JSON, is refused before any command', async () => {
    for (const [json, want] of [['  ', 'No locked vault found. Lock a message first.'], ['{oops', /^Could not parse locked vault JSON: /]]) {
      await page.evaluate((j) => { document.getElementById('vault-encrypt-result-json').textContent = j; }, json);
      const d = await send({ expectDialogs: 1 });
      assert.equal(d.length, 1);
      if (typeof want === 'string') assert.equal(d[0].text, want); else assert.match(d[0].text, want);
      assert.equal((await stubCalls(page, 'deliver_vault')).length, 0);
      await page.click('#vault-send-peer-cancel');
    }
  });
});
