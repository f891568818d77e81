// Trust you can see: the Devices list (badges, the safety number before "Mark as verified",
// unpair asks, where each peer is reached, a pairing the peer removed), comparing the number by pasted code text (equal marks, different does not),
// the seal phrase dialog, and the chat phrase check code on two pages.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fireEvent, openPage, setAnswer, setupSuite, stubCalls, waitFor } from './harness.mjs';
import { EVIL, assertNothingInjected, callsOf, dialogs, openPair, untilDialogs, visible } from './pair-fixture.mjs';

let suite;
before(async () => { suite = await setupSuite(); });
after(async () => { await suite?.close(); });

const SN = '12345 67890 12345 67890 12345 67890';
const OTHER_SN = '12345 67890 12345 67890 12345 67899';
const SVG = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 29 29"><path d="M4 4h7v7H4z"/></svg>';
const ANN = { id: 'a'.repeat(64), peer_name: 'Ann', peer_device: 'ann-pc', trust: 'verified', peer_addrs: [],
  last_seen_at: '2024-05-02T10:00:00.000000000Z', paired_at: '2024-05-01T10:00:00.000000000Z' };
const EVE = { id: 'e'.repeat(64), peer_name: EVIL, peer_device: 'ev & il', trust: 'unverified', peer_addrs: [],
  last_seen_at: '2024-05-03T10:00:00.000000000Z', paired_at: '2024-05-03T09:00:00.000000000Z' };

const rows = (page) => page.evaluate(() => [...document.querySelectorAll('#pair-devices-list .trust-device')].map((r) => ({
  name: r.querySelector('.trust-device-name').textContent,
  device: r.querySelector('.trust-device-device').textContent,
  badge: r.querySelector('.pair-trust').textContent,
  meta: r.querySelector('.trust-device-meta').textContent,
  verify: r.querySelector('.trust-verify') ? r.querySelector('.trust-verify').disabled : 'none',
})));

async function openDevices(answers) {
  const opened = await openPair(suite, {
    pairing_peers_list: { value: [ANN, EVE] },
    pairing_safety_qr: { value: { safety_number: SN, qr_text: 'YOL-SN-V1 ' + SN, qr_svg: SVG } },
    pairing_verify_peer: { value: null },
    pairing_unpair: { value: null },
    ...answers,
  });
  await opened.page.click('#app-tab-pair');
  await waitFor(async () => (await rows(opened.page)).length === 2);
  return opened;
}

const evRow = '#pair-devices-list .trust-device:nth-child(2)';

describe('Devices section', () => {
  test('every peer with its badge and dates; Mark as verified only after the number was shown; unpair asks', async () => {
    const { context, page } = await openDevices();
    const got = await rows(page);
    assert.deepEqual(got.map((r) => [r.name, r.device, r.badge, r.verify]),
      [['Ann', 'ann-pc', 'Verified', 'none'], [EVIL, 'ev & il', 'Not verified', true]]);
    assert.match(got[1].meta, /^Paired .*2024 · Last seen .*2024$/);
    await assertNothingInjected(page, assert);

    await page.click(`${evRow} .trust-show-sn`);
    await waitFor(() => page.evaluate((r) => !!document.querySelector(r + ' .trust-number-qr svg'), evRow));
    assert.equal(await page.evaluate((r) => document.querySelector(r + ' .trust-number-text').textContent, evRow), SN);
    assert.deepEqual(await callsOf(page, 'pairing_safety_qr'), [{ peerId: EVE.id }]);
    assert.equal((await rows(page))[1].verify, false);
    assert.equal((await stubCalls(page, 'pairing_verify_peer')).length, 0);

    const lists = (await stubCalls(page, 'pairing_peers_list')).length;
    await setAnswer(page, 'pairing_peers_list', { value: [ANN, { ...EVE, trust: 'verified' }] });
    await page.click(`${evRow} .trust-verify`);
    await waitFor(async () => (await rows(page))[1]?.badge === 'Verified');
    assert.deepEqual(await callsOf(page, 'pairing_verify_peer'), [{ peerId: EVE.id }]);
    assert.ok((await stubCalls(page, 'pairing_peers_list')).length > lists);

    // Unpair asks; declining sends nothing.
    await page.click('#pair-devices-list .trust-device:nth-child(1) .trust-unpair');
    await untilDialogs(page, 1);
    await page.waitForTimeout(100);
    assert.match((await dialogs(page))[0].text, /^Unpair Ann \/ ann-pc\?/);
    assert.equal((await stubCalls(page, 'pairing_unpair')).length, 0);
    await setAnswer(page, 'pairing_peers_list', { value: [] });
    await page.evaluate(() => window.__confirmAnswers.push(true));
    await page.click('#pair-devices-list .trust-device:nth-child(1) .trust-unpair');
    await waitFor(() => page.evaluate(() => document.getElementById('pair-devices-list').textContent.startsWith('No paired devices')));
    assert.deepEqual(await callsOf(page, 'pairing_unpair'), [{ peerId: ANN.id }]);
    await context.close();
  });

  test('where each peer is reached; a pairing the peer removed says so, sends nothing and offers to remove it too', async () => {
    const LEARNED = '2024-05-04T14:02:00.000000000Z';
    const told = { ...ANN, relays: [{ host: 'r1.example', port: 7001, public_key_hex: '1'.repeat(64) },
      { host: 'r2.example', port: 7002, public_key_hex: '2'.repeat(64) }], relays_learned_at: LEARNED };
    const { context, page } = await openDevices({ pairing_peers_list: { value: [told, EVE] } });
    const relayLines = () => page.$$eval('#pair-devices-list .trust-device',
      (els) => els.map((r) => r.querySelector('.trust-device-relays')?.textContent ?? null));
    const at = await page.evaluate((iso) => {
      const d = new Date(iso);
      return d.toLocaleDateString([], { year: 'numeric', month: 'short', day: 'numeric' }) + ', ' +
        d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
    }, LEARNED);
    assert.deepEqual(await relayLines(), [
      `Reached through r1.example:7001 (then r2.example:7002) · Ann told this on ${at}`,
      `Reached through this device’s relays: ${EVIL}’s app has not said which relays it uses.`,
    ]);
    await assertNothingInjected(page, assert);

    // The peer's notice comes in: the row says so at once, and only "Remove Ann too" is left.
    await setAnswer(page, 'pairing_peers_list', { value: [{ ...told, removed_by_peer_at: LEARNED }, EVE] });
    await fireEvent(page, 'peer://removed', { peer_id: ANN.id, peer_name: 'Ann', text: 'Ann removed this pairing' });
    const first = '#pair-devices-list .trust-device:nth-child(1)';
    await waitFor(() => page.evaluate((r) => !!document.querySelector(r + ' .trust-device-removed'), first));
    assert.deepEqual(await page.evaluate((r) => ({
      notice: document.querySelector(r + ' .trust-device-removed').textContent,
      buttons: [...document.querySelectorAll(r + ' button')].map((b) => b.textContent),
    }), first), { notice: 'Ann removed this pairing. Nothing more is sent to this device. Remove Ann too', buttons: ['Remove Ann too'] });
    await setAnswer(page, 'pairing_peers_list', { value: [EVE] });
    await page.click(`${first} .trust-remove-too`);
    await waitFor(async () => (await rows(page)).length === 1);
    assert.deepEqual(await callsOf(page, 'pairing_unpair'), [{ peerId: ANN.id }]);
    await context.close();
  });

  test('comparing: the other code\'s text marks verified when equal; a different number marks nothing', async () => {
    const { context, page } = await openDevices();
    await page.click(`${evRow} .trust-show-sn`);
    await waitFor(() => page.evaluate((r) => document.querySelector(r + ' .trust-number-text').textContent.length === 35, evRow));
    await page.evaluate((r) => { document.querySelector(r + ' details').open = true; }, evRow);
    const compare = async (textIn) => {
      await page.fill(`${evRow} .trust-paste-input`, textIn);
      await page.click(`${evRow} .trust-compare-btn`);
      await page.waitForTimeout(100);
      return page.evaluate((r) => {
        const s = document.querySelector(r + ' .trust-compare-result > div');
        return s ? { text: s.textContent, cls: s.className } : null;
      }, evRow);
    };
    for (const [input, re] of [
      [OTHER_SN, /^The numbers differ\. Do not trust this pairing/],
      ['YOL-SN-V1 ' + OTHER_SN, /^The numbers differ/],
      ['hello', /^That is not a safety number/],
    ]) {
      const st = await compare(input);
      assert.match(st.text, re, input);
      assert.match(st.cls, /app-status-err/);
    }
    assert.equal((await stubCalls(page, 'pairing_verify_peer')).length, 0);

    // The scanned code's text, or the number typed without spaces, both match.
    const ok = await compare('YOL-SN-V1 ' + SN);
    assert.match(ok.text, /^The numbers match\./);
    assert.deepEqual(await callsOf(page, 'pairing_verify_peer'), [{ peerId: EVE.id }]);
    await compare(SN.replace(/ /g, ''));
    assert.equal((await stubCalls(page, 'pairing_verify_peer')).length, 2);
    await context.close();
  });
});

describe('seal phrase dialog', () => {
  test('masked with Show, a confirmation that must match, the generator, Cancel gives null', async () => {
    const { context, page } = await openPair(suite, {});
    const ask = () => page.evaluate(() => {
      window.__answer = undefined;
      window.YolTrust.askPhrase({ title: 'Add a seal phrase', text: 'Why', confirm: true }).then((v) => { window.__answer = v; });
    });
    await ask();
    await waitFor(() => visible(page, 'trust-phrase-dialog'));
    assert.equal(await page.getAttribute('#trust-phrase-input', 'type'), 'password');
    assert.equal(await page.getAttribute('#trust-phrase-confirm', 'type'), 'password');

    await page.fill('#trust-phrase-input', 'one phrase here');
    await page.fill('#trust-phrase-confirm', 'one phrase hera');
    await page.click('#trust-phrase-ok');
    assert.equal(await page.textContent('#trust-phrase-status'), 'The two phrases differ. Type the same phrase twice.');
    assert.equal(await page.evaluate(() => window.__answer), undefined);

    await page.click('#trust-phrase-generate');
    const gen = await page.inputValue('#trust-phrase-input');
    assert.match(gen, /^[a-z]+(-[a-z]+){4}-\d\d$/, gen);
    assert.equal(await page.inputValue('#trust-phrase-confirm'), gen);
    assert.equal(await page.getAttribute('#trust-phrase-input', 'type'), 'text');
    assert.notEqual(await page.textContent('#trust-phrase-dialog .vault-pw-strength-label'), '(empty)');
    await page.click('#trust-phrase-ok');
    await waitFor(() => page.evaluate(() => window.__answer !== undefined));
    assert.equal(await page.evaluate(() => window.__answer), gen);
    assert.equal(await page.evaluate(() => document.getElementById('trust-phrase-dialog')), null);

    await ask();
    await waitFor(() => visible(page, 'trust-phrase-dialog'));
    await page.fill('#trust-phrase-input', 'typed');
    await page.keyboard.press('Escape');
    await waitFor(() => page.evaluate(() => window.__answer !== undefined));
    assert.equal(await page.evaluate(() => window.__answer), null);
    await context.close();
  });
});

describe('chat phrase check code', () => {
  const A = 'a'.repeat(64);
  const B = 'b'.repeat(64);

  // A page with the real chat panel: this device is `own`, paired with `peer`.
  async function chatPage(own, peer) {
    const opened = await openPage(suite.browser, suite.url, {
      host: true,
      answers: {
        pairing_own_public_hex: { value: own },
        pairing_peers_list: { value: [{ id: peer, peer_name: 'Bob', peer_device: 'pc', trust: 'verified', peer_addrs: [], last_seen_at: '' }] },
        chat_keystore_available: { value: true },
        chat_remember_key: { value: null },
        chat_recall_key: { value: null },
        chat_unread_counts: { value: {} },
        chat_get_history: { value: [] },
        chat_fetch_relay_messages: { value: 0 },
        identity_backup_status: { value: { has_identity: true, has_never_backed_up: false, last_backup_at: '', peer_count: 1 } },
      },
    });
    await waitFor(() => opened.page.evaluate(() => typeof window.yolShowPhraseDialog === 'function' && !!window.sodium));
    return opened;
  }

  async function codeFor(page, peer, phrase) {
    if (!(await visible(page, 'chat-phrase-dialog'))) {
      await page.evaluate((id) => {
        window.__got = undefined;
        window.yolShowPhraseDialog('Bob', (p) => { window.__got = p; window.yolSetPhraseForPeer(id, p); }, id);
      }, peer);
      await waitFor(() => page.evaluate(() => document.getElementById('chat-phrase-dialog').classList.contains('chat-phrase-visible')));
    }
    await page.fill('#chat-phrase-input', phrase);
    await waitFor(() => page.evaluate(() => !!document.querySelector('#chat-phrase-check code')));
    return page.evaluate(() => document.querySelector('#chat-phrase-check code').textContent);
  }

  test('both pages show the same code for the same phrase and another for a typo; remember keeps only the key', async () => {
    const one = await chatPage(A, B);
    const two = await chatPage(B, A);
    try {
      const c1 = await codeFor(one.page, B, 'river stone lamp');
      const c2 = await codeFor(two.page, A, '  river stone lamp ');
      assert.match(c1, /^\d{4}( \d{4})+$/);
      assert.equal(c1, c2);
      assert.match(await one.page.textContent('#chat-phrase-check'), /both of you must see the same code/);
      const typo = await codeFor(two.page, A, 'river stone lamb');
      assert.notEqual(typo, c1);

      // "Remember on this device" is offered (a keystore answers), off by default; ticked, the
      // key goes to the keystore, never the phrase.
      assert.equal(await visible(one.page, 'chat-phrase-remember-row'), true);
      assert.equal(await one.page.isChecked('#chat-phrase-remember'), false);
      await one.page.check('#chat-phrase-remember');
      await one.page.click('#chat-phrase-ok');
      await waitFor(async () => (await stubCalls(one.page, 'chat_remember_key')).length === 1);
      const [args] = await callsOf(one.page, 'chat_remember_key');
      assert.equal(args.peerId, B);
      assert.match(args.keyHex, /^[0-9a-f]{64}$/);
      assert.equal(JSON.stringify(await stubCalls(one.page)).includes('river stone'), false);
    } finally {
      await one.context.close();
      await two.context.close();
    }
  });

  test('the dialog says what is kept as the box is ticked; a keyring that refuses is reported, not logged', async () => {
    const { context, page } = await chatPage(A, B);
    const alerts = [];
    page.on('dialog', (d) => { alerts.push(d.message()); d.dismiss().catch(() => {}); });
    try {
      await codeFor(page, B, 'river stone lamp');
      await waitFor(() => visible(page, 'chat-phrase-remember-row'));
      const hint = () => page.textContent('#chat-phrase-hint');
      assert.match(await hint(), /The phrase is never saved — you re-enter it each time you unlock\.$/);
      await page.check('#chat-phrase-remember');
      assert.match(await hint(), /The phrase itself is never saved; this device keeps the chat key in its keyring, so the chat opens by itself next time\.$/);
      assert.doesNotMatch(await hint(), /re-enter/);
      await page.uncheck('#chat-phrase-remember');
      assert.match(await hint(), /re-enter it each time/);

      const cases = [
        ['keystore: Cannot create an item in a locked collection',
          'the system keyring refused it (Cannot create an item in a locked collection).'],
        ['keystore did not answer in time', 'the system keyring did not answer. It may be locked or waiting for its password.'],
        ['OS keystore not available on this platform', 'this system has no keyring to keep it in.'],
      ];
      for (const [error, words] of cases) {
        await setAnswer(page, 'chat_remember_key', { error });
        await codeFor(page, B, 'river stone lamp');
        await page.check('#chat-phrase-remember');
        await page.click('#chat-phrase-ok');
        await waitFor(() => alerts.length > 0);
        assert.equal(alerts.shift(), 'The key for chatting with Bob could not be remembered on this device: ' + words +
          ' The chat stays unlocked until YOL closes; then unlock it with the phrase again.');
      }
    } finally {
      await context.close();
    }
  });

  test('a message the phrase cannot open says the phrases differ', async () => {
    const { context, page } = await chatPage(A, B);
    try {
      const record = await page.evaluate(() => {
        const s = window.sodium;
        const key = s.randombytes_buf(32);
        const nonce = s.randombytes_buf(24);
        const ct = s.crypto_aead_xchacha20poly1305_ietf_encrypt(new TextEncoder().encode('hi'), null, null, nonce, key);
        const b = (x) => s.to_base64(x, s.base64_variants.URLSAFE_NO_PADDING);
        return JSON.stringify({ v: 1, nonce: b(nonce), ct: b(ct) });
      });
      await setAnswer(page, 'chat_get_history', { value: [{ direction: 'incoming', text: record, timestamp: 1, status: 'delivered' }] });
      await codeFor(page, B, 'my own phrase');
      await page.click('#chat-phrase-ok');
      // It does not open Bob's message: kept only on purpose.
      await page.click('#chat-phrase-anyway');
      await page.click('#app-tab-chat');
      await waitFor(() => page.evaluate(() => !!document.querySelector('.chat-peer')));
      assert.equal(await page.textContent('.chat-peer .trust-verified-mark'), 'Verified');
      await page.click('.chat-peer');
      await waitFor(() => page.evaluate(() => !!document.querySelector('.chat-msg-text')));
      assert.equal(await page.textContent('.chat-msg-text'), "Your phrase differs from Bob's. Compare the phrase check codes.");
    } finally {
      await context.close();
    }
  });
});
