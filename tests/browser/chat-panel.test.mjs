// The chat panel in a real browser with a stand-in host that keeps a small chat store:
// phrase dialog, lock state, key agreement between two devices, ciphertext records and
// portable envelopes, sending, badges, previews, the relay poll and escaping.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fireEvent, openPage, setAnswer, setupSuite, stubCalls, uiRequireModule, waitFor } from './harness.mjs';

const sodium = uiRequireModule('libsodium-wrappers-sumo');
const B64 = () => sodium.base64_variants.URLSAFE_NO_PADDING;

let suite;
before(async () => { await sodium.ready; suite = await setupSuite(); });
after(async () => { await suite?.close(); });

const A_ID = 'a1'.repeat(32);
const B_ID = 'b2'.repeat(32);
const C_ID = 'c3'.repeat(32);
const EVIL = '<img src=x onerror=alert(1)>';
// A held key that opens nothing: the two phrases differ, and the text says what to do.
const CANT = "Your phrase differs from Alice's. Compare the phrase check codes.";
const peer = (id, name) => ({ id, peer_name: name, peer_device: 'dev', trust: 'unverified', peer_addrs: [] });

// The chat key computed here, independently of the page: BLAKE2b-256 over the phrase
// followed by "YOL-CHAT-V1:" + the two ids sorted.
function chatKey(phrase, x, y) {
  const [first, second] = [x, y].map((s) => s.toLowerCase()).sort();
  return sodium.crypto_generichash(32, Buffer.from(phrase + 'YOL-CHAT-V1:' + first + ':' + second, 'utf8'), null);
}
function record(text, key) {
  const nonce = sodium.randombytes_buf(24);
  const ct = sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(Buffer.from(text, 'utf8'), null, null, nonce, key);
  return JSON.stringify({ v: 1, nonce: sodium.to_base64(nonce, B64()), ct: sodium.to_base64(ct, B64()) });
}
function openRecord(text, key) {
  const r = JSON.parse(text);
  return Buffer.from(sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(null,
    sodium.from_base64(r.ct, B64()), null, sodium.from_base64(r.nonce, B64()), key)).toString('utf8');
}
let seq = 0;
const msg = (direction, text, status, timestamp = Date.UTC(2024, 0, 1, 9, 5)) =>
  ({ id: 'm' + ++seq, direction, text, timestamp, status });

// Runs in the page before its scripts: chat commands served from an in-page store.
function fakeChatStore(histories) {
  const hist = JSON.parse(JSON.stringify(histories || {}));
  const state = { hist, sendStatus: 'sent', sendError: null, holdSend: false, release: null, n: 0 };
  window.__chat = state;
  const core = window.__YOL__.core;
  const orig = core.invoke;
  const copy = (v) => JSON.parse(JSON.stringify(v));
  core.invoke = function (name, args) {
    const own = { chat_get_history: 1, chat_unread_counts: 1, chat_mark_read: 1, chat_send: 1 };
    if (!own[name]) return orig(name, args);
    window.__yolStub.calls.push({ name, args: args === undefined ? undefined : copy(args) });
    if (name === 'chat_get_history') {
      const answer = () => copy(hist[args.peerId] || []);
      if (state.holdNext !== args.peerId) return Promise.resolve(answer());
      state.holdNext = null;
      return new Promise((res) => { state.releaseHistory = () => res(answer()); });
    }
    if (name === 'chat_unread_counts') {
      const out = {};
      for (const id of Object.keys(hist)) {
        out[id] = hist[id].filter((m) => m.direction === 'incoming' && m.status !== 'read').length;
      }
      return Promise.resolve(out);
    }
    if (name === 'chat_mark_read') {
      for (const m of hist[args.peerId] || []) if (m.direction === 'incoming') m.status = 'read';
      return Promise.resolve(null);
    }
    // Refused before anything is stored, as with no relay configured.
    if (state.refuse) return Promise.reject(state.refuse);
    const id = 'sent-' + ++state.n;
    const m = { id, direction: 'outgoing', text: args.text, timestamp: Date.now(), status: 'sending' };
    (hist[args.peerId] = hist[args.peerId] || []).push(m);
    const finish = () => {
      m.status = state.sendStatus;
      return state.sendError ? Promise.reject(state.sendError) : id;
    };
    if (!state.holdSend) return Promise.resolve().then(finish);
    return new Promise((res) => { state.release = () => res(); }).then(finish);
  };
}

async function openChat({ own = A_ID, peers = [peer(B_ID, 'Bob')], histories = {}, answers = {},
  viewport, clock = false, tab = true } = {}) {
  const base = {
    pairing_own_public_hex: { value: own },
    pairing_peers_list: { value: peers },
    chat_fetch_relay_messages: { value: 0 },
    chat_report_unreadable: { value: 1 },
    chat_report_readable: { value: 1 },
    copy_to_clipboard: { value: null },
  };
  const { context, page, logs } = await openPage(suite.browser, suite.url,
    { host: true, viewport, answers: { ...base, ...answers } });
  await context.addInitScript(fakeChatStore, histories);
  if (clock) await page.clock.install();
  await page.reload();
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss().catch(() => {}); });
  await page.evaluate(() => window.sodium.ready);
  if (tab) {
    await page.click('#app-tab-chat');
    if (peers.length) await page.waitForSelector('.chat-peer');
  }
  return { context, page, logs, dialogs };
}

// Opens a conversation and waits until its thread has been rendered afresh.
const openPeer = async (page, id) => {
  await page.evaluate(() => {
    const mark = document.createElement('i');
    mark.id = 'stale-thread';
    document.getElementById('chat-messages').appendChild(mark);
  });
  await page.click(`.chat-peer[data-peer-id="${id}"]`);
  await page.waitForFunction(() => !document.getElementById('stale-thread') &&
    document.getElementById('chat-messages').children.length > 0);
};
const bubbles = (page) => page.$$eval('#chat-messages .chat-msg', (els) => els.map((el) => ({
  cls: el.className,
  text: el.querySelector('.chat-msg-text').textContent,
  cipher: !!el.querySelector('.chat-msg-cipher'),
  copy: el.querySelector('.chat-msg-copy')?.textContent ?? null,
  time: el.querySelector('.chat-msg-time').textContent,
  mark: el.querySelector('.chat-msg-status')?.textContent ?? null,
})));
const lockView = (page) => page.evaluate(() => {
  const $ = (id) => document.getElementById(id);
  const shown = (el) => getComputedStyle(el).display !== 'none';
  return {
    btn: $('chat-lock-btn').textContent,
    locked: $('chat-lock-btn').getAttribute('data-locked'),
    notice: shown($('chat-locked-notice')) ? $('chat-locked-notice').textContent.replace(/\s+/g, ' ').trim() : null,
    bar: shown($('chat-input-bar')),
    marker: !!document.querySelector('.chat-peer-active .chat-peer-locked'),
  };
});
async function answerDialog(page, phrase, how = 'enter') {
  await page.waitForSelector('#chat-phrase-dialog.chat-phrase-visible');
  await page.fill('#chat-phrase-input', phrase);
  if (how === 'enter') await page.press('#chat-phrase-input', 'Enter');
  else await page.click(how === 'ok' ? '#chat-phrase-ok' : '#chat-phrase-cancel');
}

describe('chat panel', () => {
  test('phrase dialog: trimmed phrase on Enter or Save, null on Cancel or empty, one pending caller', async () => {
    const { context, page } = await openChat({ tab: false });
    const ask = (name) => page.evaluate((n) => {
      window.__answers = window.__answers || [];
      window.yolShowPhraseDialog(n, (p) => window.__answers.push(p));
    }, name);
    const answers = () => page.evaluate(() => window.__answers);

    await ask('Bob');
    const opened = await page.evaluate(() => ({
      title: document.getElementById('chat-phrase-title').textContent,
      hint: document.getElementById('chat-phrase-hint').textContent,
    }));
    assert.deepEqual(opened, {
      title: 'Shared phrase with Bob',
      hint: 'Pick a secret phrase and both type it in. It encrypts every message between you two. ' +
        'The phrase never leaves your devices — agree on it in person right now.',
    });
    await page.waitForFunction(() => document.activeElement?.id === 'chat-phrase-input');
    await answerDialog(page, '  two words  ', 'enter');
    for (const [phrase, how] of [['other words', 'ok'], ['typed then cancelled', 'cancel'], ['   ', 'ok']]) {
      await ask('Bob');
      assert.equal(await page.inputValue('#chat-phrase-input'), '', 'field is emptied on open');
      await answerDialog(page, phrase, how);
    }
    assert.deepEqual(await answers(), ['two words', 'other words', null, null]);
    assert.equal(await page.isVisible('#chat-phrase-dialog'), false);

    // Opening it again replaces the pending caller; only the latest is answered.
    await ask('First');
    await ask('Second');
    assert.equal(await page.textContent('#chat-phrase-title'), 'Shared phrase with Second');
    await answerDialog(page, 'latest');
    assert.deepEqual((await answers()).slice(4), ['latest']);
    await context.close();
  });

  test('key rule: both devices agree, surrounding spaces do not matter, a wrong phrase reads nothing', async () => {
    const dev = {
      a: await openChat({ own: A_ID, peers: [peer(B_ID, 'Bob')] }),
      b: await openChat({ own: B_ID, peers: [peer(A_ID, 'Alice')] }),
    };
    assert.equal(await dev.a.page.evaluate((id) => window.yolSetPhraseForPeer(id, '  river stone  '), B_ID), true);
    assert.equal(await dev.a.page.evaluate((id) => window.yolHasPhraseForPeer(id), B_ID), true);

    // A sends; the record handed to the host opens with the key computed here.
    await openPeer(dev.a.page, B_ID);
    await dev.a.page.fill('#chat-input', '  héllo <b>Bob</b> 🙂  ');
    await dev.a.page.press('#chat-input', 'Enter');
    await waitFor(async () => (await stubCalls(dev.a.page, 'chat_send')).length === 1);
    const [send] = await stubCalls(dev.a.page, 'chat_send');
    assert.equal(send.args.peerId, B_ID);
    const rec = JSON.parse(send.args.text);
    assert.deepEqual(Object.keys(rec), ['v', 'nonce', 'ct']);
    assert.equal(rec.v, 1);
    assert.match(rec.nonce, /^[A-Za-z0-9_-]{32}$/);
    assert.equal(send.args.text, JSON.stringify(rec), 'compact JSON');
    assert.equal(openRecord(send.args.text, chatKey('river stone', B_ID, A_ID)), 'héllo <b>Bob</b> 🙂');

    // B unlocks with the same phrase (no spaces) and reads A's message; then a wrong phrase.
    await dev.b.page.evaluate(([id, text]) => {
      window.__chat.hist[id] = [{ id: 'x1', direction: 'incoming', text, timestamp: 0, status: 'delivered' }];
    }, [A_ID, send.args.text]);
    await openPeer(dev.b.page, A_ID);
    assert.equal(await dev.b.page.isVisible('#chat-phrase-dialog'), false, 'opening never asks');
    await dev.b.page.click('#chat-unlock-btn');
    await answerDialog(dev.b.page, 'river stone');
    await dev.b.page.waitForFunction(() => !document.querySelector('.chat-msg-cipher'));
    assert.equal((await bubbles(dev.b.page))[0].text, 'héllo <b>Bob</b> 🙂');

    // A mistyped phrase is tried on Alice's newest message first, and not kept.
    await dev.b.page.click('#chat-lock-btn');
    await dev.b.page.click('#chat-lock-btn');
    await answerDialog(dev.b.page, 'river stones');
    const refused = "This phrase does not open Alice's messages. Check it against Alice's phrase check code. Use it anyway";
    await dev.b.page.waitForSelector('#chat-phrase-refused:not([hidden])');
    assert.equal((await dev.b.page.textContent('#chat-phrase-refused')).trim(), refused);
    assert.equal(await dev.b.page.isVisible('#chat-phrase-dialog'), true);
    assert.equal(await dev.b.page.evaluate((id) => window.yolHasPhraseForPeer(id), A_ID), false, 'the old state stays');
    // Typing again takes the word back; "Use it anyway" keeps the phrase on purpose.
    await dev.b.page.type('#chat-phrase-input', 'x');
    assert.equal(await dev.b.page.isVisible('#chat-phrase-refused'), false);
    await dev.b.page.fill('#chat-phrase-input', 'river stones');
    await dev.b.page.press('#chat-phrase-input', 'Enter');
    await dev.b.page.click('#chat-phrase-anyway');
    await dev.b.page.waitForFunction(() => !document.querySelector('.chat-msg-cipher'));
    assert.equal((await bubbles(dev.b.page))[0].text, CANT);
    // A message already read here is never reported unreadable.
    await dev.b.page.waitForTimeout(150);
    assert.equal((await stubCalls(dev.b.page, 'chat_report_unreadable')).length, 0);

    // A new message the kept phrase cannot open: Alice hears of it once, however often the
    // thread is drawn again.
    const rec2 = record('second', chatKey('river stone', A_ID, B_ID));
    await dev.b.page.evaluate(([id, text]) => {
      window.__chat.hist[id].push({ id: 'x2', direction: 'incoming', text, timestamp: 1, status: 'delivered' });
    }, [A_ID, rec2]);
    await fireEvent(dev.b.page, 'chat://delivered', { peer_id: A_ID, msg_ids: [] });
    await waitFor(async () => (await stubCalls(dev.b.page, 'chat_report_unreadable')).length === 1);
    assert.deepEqual((await stubCalls(dev.b.page, 'chat_report_unreadable'))[0].args, { peerId: A_ID, msgIds: ['x2'] });
    await fireEvent(dev.b.page, 'chat://delivered', { peer_id: A_ID, msg_ids: [] });
    await dev.b.page.waitForTimeout(150);
    assert.equal((await stubCalls(dev.b.page, 'chat_report_unreadable')).length, 1);

    // The right phrase again: it opens the newest message, is kept, and Alice hears that the
    // message reported unreadable is readable after all.
    await dev.b.page.click('#chat-lock-btn');
    await dev.b.page.click('#chat-lock-btn');
    await answerDialog(dev.b.page, 'river stone');
    await waitFor(async () => (await stubCalls(dev.b.page, 'chat_report_readable')).length === 1);
    assert.deepEqual((await stubCalls(dev.b.page, 'chat_report_readable'))[0].args, { peerId: A_ID, msgIds: ['x2'] });
    assert.deepEqual((await bubbles(dev.b.page)).map((b) => b.text), ['héllo <b>Bob</b> 🙂', 'second']);
    await dev.a.context.close();
    await dev.b.context.close();
  });

  test('after a restart: a message the host keeps as reported unreadable is reported readable once it opens, never unreadable again', async () => {
    // Bob's page in a new run: his store says x1 and x2 were reported unreadable earlier; x1 opens
    // with the phrase now held, x2 still does not.
    const key = chatKey('river stone', A_ID, B_ID);
    const histories = {
      [A_ID]: [
        { id: 'x1', direction: 'incoming', text: record('one', key), timestamp: 0, status: 'read', reported_unreadable: true },
        { id: 'x2', direction: 'incoming', text: record('two', chatKey('other', A_ID, B_ID)), timestamp: 1, status: 'delivered',
          reported_unreadable: true },
        { id: 'x3', direction: 'incoming', text: record('three', key), timestamp: 2, status: 'read' },
      ],
    };
    const b = await openChat({ own: B_ID, peers: [peer(A_ID, 'Alice')], histories });
    await openPeer(b.page, A_ID);
    await b.page.click('#chat-unlock-btn');
    await answerDialog(b.page, 'river stone');
    await waitFor(async () => (await stubCalls(b.page, 'chat_report_readable')).length === 1);
    assert.deepEqual((await stubCalls(b.page, 'chat_report_readable'))[0].args, { peerId: A_ID, msgIds: ['x1'] });
    await b.page.waitForTimeout(150);
    assert.equal((await stubCalls(b.page, 'chat_report_unreadable')).length, 0, 'x2 was told already');
    await b.context.close();
  });

  test('identity changed: the peer list reads again; keys made with another own key are dropped', async () => {
    const key = chatKey('open sesame', A_ID, B_ID);
    const { context, page } = await openChat({
      histories: { [B_ID]: [msg('incoming', record('first secret', key), 'delivered')] },
    });
    await openPeer(page, B_ID);
    await page.click('#chat-unlock-btn');
    await answerDialog(page, 'open sesame');
    await page.waitForFunction(() => !document.querySelector('.chat-msg-cipher'));

    // A pairing: same own key, one more peer; the conversation stays open.
    await setAnswer(page, 'pairing_peers_list', { value: [peer(B_ID, 'Bob'), peer(C_ID, 'Cleo')] });
    await fireEvent(page, 'identity://changed', { cause: 'paired' });
    await page.waitForSelector(`.chat-peer[data-peer-id="${C_ID}"]`);
    assert.equal(await page.evaluate((id) => window.yolHasPhraseForPeer(id), B_ID), true);

    // A restored backup of another identity: the key no longer fits, the thread locks.
    await setAnswer(page, 'pairing_own_public_hex', { value: C_ID });
    await fireEvent(page, 'identity://changed', { cause: 'restored' });
    await page.waitForSelector('.chat-msg-cipher');
    assert.equal(await page.evaluate((id) => window.yolHasPhraseForPeer(id), B_ID), false);
    assert.equal((await lockView(page)).locked, 'true');
    await context.close();
  });

  test('the peer removed the pairing: the list and the open thread say so, nothing can be sent, "Remove Bob too"', async () => {
    const key = chatKey('open sesame', A_ID, B_ID);
    const { context, page } = await openChat({
      histories: { [B_ID]: [msg('incoming', record('still readable', key), 'delivered')] },
      answers: { pairing_unpair: { value: null } },
    });
    await openPeer(page, B_ID);
    await page.evaluate((id) => window.yolSetPhraseForPeer(id, 'open sesame'), B_ID);
    await page.waitForSelector('#chat-input-bar.chat-input-bar-visible');

    await setAnswer(page, 'pairing_peers_list', { value: [{ ...peer(B_ID, 'Bob'), removed_by_peer_at: '2024-05-04T14:02:00Z' }] });
    await fireEvent(page, 'peer://removed', { peer_id: B_ID, peer_name: 'Bob', text: 'Bob removed this pairing' });
    await page.waitForSelector('#chat-removed-notice:not([hidden])');
    assert.deepEqual(await page.evaluate(() => ({
      notice: document.getElementById('chat-removed-notice').textContent,
      row: document.querySelector('.chat-peer .chat-peer-removed').textContent,
      bar: getComputedStyle(document.getElementById('chat-input-bar')).display !== 'none',
      text: document.querySelector('#chat-messages .chat-msg-text').textContent,
    })), { notice: 'Bob removed this pairing. Nothing more is sent to this device. Remove Bob too',
      row: 'Bob removed this pairing', bar: false, text: 'still readable' });
    // Even a send forced through the hidden bar sends nothing.
    await page.evaluate(() => {
      document.getElementById('chat-input').value = 'hello?';
      document.getElementById('chat-send-btn').click();
    });
    await page.waitForTimeout(100);
    assert.equal((await stubCalls(page, 'chat_send')).length, 0);

    await setAnswer(page, 'pairing_peers_list', { value: [] });
    await page.click('#chat-removed-notice button');
    await page.waitForSelector('#chat-removed-notice', { state: 'hidden' });
    assert.deepEqual((await stubCalls(page, 'pairing_unpair')).map((c) => c.args), [{ peerId: B_ID }]);
    assert.equal(await page.$$eval('.chat-peer', (els) => els.length), 0);
    await context.close();
  });

  test('phrase dialog: random words only for a conversation with nothing in it yet', async () => {
    const { context, page } = await openChat({
      peers: [peer(B_ID, 'Bob'), peer(C_ID, 'Cleo')],
      histories: { [B_ID]: [msg('outgoing', record('hi', chatKey('w', A_ID, B_ID)), 'sent')] },
    });
    const generatorShown = () => page.evaluate(() => {
      const row = document.getElementById('chat-phrase-generate').parentNode;
      return getComputedStyle(row).display !== 'none';
    });
    for (const [id, shown] of [[B_ID, false], [C_ID, true]]) {
      await openPeer(page, id);
      await page.click('#chat-unlock-btn');
      await page.waitForSelector('#chat-phrase-dialog.chat-phrase-visible');
      await waitFor(async () => (await generatorShown()) === shown);
      // With no incoming message to try, any phrase is kept.
      await answerDialog(page, 'any words');
      await page.waitForFunction(() => !document.getElementById('chat-phrase-dialog').classList.contains('chat-phrase-visible'));
      assert.equal(await page.evaluate((p) => window.yolHasPhraseForPeer(p), id), true);
    }
    await context.close();
  });

  test('lock state: locked notice and ciphertext, unlock via the dialog, cancel keeps it locked, lock again', async () => {
    const key = chatKey('open sesame', A_ID, B_ID);
    const { context, page } = await openChat({
      histories: { [B_ID]: [msg('incoming', record('first secret', key), 'delivered')] },
    });
    await openPeer(page, B_ID);
    const locked = {
      btn: 'Unlock', locked: 'true', bar: false, marker: true,
      notice: 'This chat is locked. Enter the phrase you and Bob agreed on. Unlock',
    };
    assert.deepEqual(await lockView(page), locked);
    assert.equal((await bubbles(page))[0].cipher, true);

    await page.click('#chat-lock-btn');
    assert.match(await page.textContent('#chat-phrase-hint'),
      /^Enter the shared phrase for chatting with Bob\. The phrase is never saved — you re-enter it each time you unlock\.$/);
    await answerDialog(page, 'open sesame', 'cancel');
    assert.deepEqual(await lockView(page), locked);
    assert.equal(await page.evaluate((id) => window.yolHasPhraseForPeer(id), B_ID), false);

    await page.click('#chat-unlock-btn');
    await answerDialog(page, 'open sesame', 'ok');
    await page.waitForFunction(() => !document.querySelector('.chat-msg-cipher'));
    assert.deepEqual(await lockView(page), { btn: 'Lock', locked: 'false', notice: null, bar: true, marker: false });
    assert.equal((await bubbles(page))[0].text, 'first secret');

    await page.click('#chat-lock-btn');
    await page.waitForSelector('.chat-msg-cipher');
    assert.deepEqual(await lockView(page), locked);
    assert.equal(await page.evaluate((id) => window.yolHasPhraseForPeer(id), B_ID), false);
    await context.close();
  });

  test('messages: ciphertext bubbles offer a portable envelope that opens elsewhere; other texts shown as stored', async () => {
    const key = chatKey('shared words', A_ID, B_ID);
    const rec = record('meet at noon', key);
    const history = [
      msg('incoming', rec, 'delivered'),
      msg('outgoing', 'plain <i>not json</i>', 'sending'),
      msg('outgoing', JSON.stringify({ v: 2, nonce: 'x', ct: 'y' }), 'sent'),
      msg('outgoing', '{"v":1,"nonce":"","ct":"y"}', 'failed'),
      msg('outgoing', '{broken', 'weird'),
    ];
    const { context, page } = await openChat({ histories: { [B_ID]: history } });
    await openPeer(page, B_ID);
    const got = await bubbles(page);
    for (const b of got) assert.match(b.time, /^\d{2}:\d{2}/);
    const hhmm = got[0].time;
    assert.deepEqual(got, [
      { cls: 'chat-msg chat-msg-in', text: JSON.parse(rec).ct, cipher: true, copy: 'Copy locked message', time: hhmm, mark: null },
      { cls: 'chat-msg chat-msg-out', text: 'plain <i>not json</i>', cipher: false, copy: null, time: hhmm, mark: '...' },
      { cls: 'chat-msg chat-msg-out', text: history[2].text, cipher: false, copy: null, time: hhmm, mark: '✓' },
      { cls: 'chat-msg chat-msg-out', text: history[3].text, cipher: false, copy: null, time: hhmm, mark: 'Failed' },
      { cls: 'chat-msg chat-msg-out', text: '{broken', cipher: false, copy: null, time: hhmm, mark: null },
    ]);
    assert.equal(await page.$$eval('#chat-messages i', (els) => els.length), 0, 'stored text is not markup');

    await page.click('.chat-msg-copy');
    await waitFor(async () => (await stubCalls(page, 'copy_to_clipboard')).length === 1);
    const copied = (await stubCalls(page, 'copy_to_clipboard'))[0].args.text;
    const env = JSON.parse(copied);
    assert.deepEqual(Object.keys(env), ['schema', 'ids', 'nonce', 'ct', 'v']);
    assert.deepEqual(env, { schema: 'YOL-CHAT-ENVELOPE-V1', ids: [A_ID, B_ID], nonce: JSON.parse(rec).nonce,
      ct: JSON.parse(rec).ct, v: 1 });
    assert.equal(copied, JSON.stringify(env));
    const opened = await page.evaluate((t) => window.YolChatCrypto.tryDecryptChatEnvelope(t, 'shared words').plaintext, copied);
    assert.equal(opened, 'meet at noon');
    assert.equal(await page.textContent('.chat-msg-copy'), 'Copied');
    await page.waitForFunction(() => document.querySelector('.chat-msg-copy').textContent === 'Copy locked message');
    await context.close();
  });

  test('without the own key: the stored record is copied as is and no phrase can be set', async () => {
    const rec = record('x', chatKey('p', A_ID, B_ID));
    const { context, page, logs } = await openChat({
      answers: { pairing_own_public_hex: { error: 'internal bug: keystore' } },
      histories: { [B_ID]: [msg('incoming', rec, 'delivered')] },
    });
    assert.ok(logs.some((l) => l.type === 'error' && l.text.startsWith('[chat] Could not load own pk hex:')
      && l.text.includes('internal bug: keystore')));
    assert.equal(await page.evaluate((id) => window.yolSetPhraseForPeer(id, 'p'), B_ID), false);
    await openPeer(page, B_ID);
    await page.click('#chat-unlock-btn');
    await answerDialog(page, 'p');
    assert.equal((await lockView(page)).locked, 'true');
    await page.click('.chat-msg-copy');
    await waitFor(async () => (await stubCalls(page, 'copy_to_clipboard')).length === 1);
    assert.equal((await stubCalls(page, 'copy_to_clipboard'))[0].args.text, rec);
    await context.close();
  });

  test('send: locked alerts, empty does nothing, button disabled while sending, a failed send shows Failed', async () => {
    const { context, page, dialogs } = await openChat();
    await openPeer(page, B_ID);
    // The bar is hidden while locked; press Send directly to reach the check.
    await page.evaluate(() => {
      document.getElementById('chat-input').value = 'hello';
      document.getElementById('chat-send-btn').click();
    });
    await waitFor(() => dialogs.length === 1);
    assert.deepEqual(dialogs, ['This conversation is locked. Unlock it first with the shared phrase.']);
    assert.equal((await stubCalls(page, 'chat_send')).length, 0);

    await page.evaluate((id) => window.yolSetPhraseForPeer(id, 'pw'), B_ID);
    await page.waitForSelector('#chat-input-bar.chat-input-bar-visible');
    await page.fill('#chat-input', '   ');
    await page.press('#chat-input', 'Enter');
    await page.fill('#chat-input', 'line one');
    await page.press('#chat-input', 'Shift+Enter');
    assert.equal(await page.inputValue('#chat-input'), 'line one\n', 'Shift+Enter is a new line');
    assert.equal((await stubCalls(page, 'chat_send')).length, 0);

    await page.evaluate(() => {
      Object.assign(window.__chat, { holdSend: true, sendStatus: 'failed', sendError: 'relay deliver: io: refused' });
    });
    await page.fill('#chat-input', 'are you there?');
    await page.click('#chat-send-btn');
    await waitFor(() => page.evaluate(() => !!window.__chat.release));
    assert.equal(await page.isDisabled('#chat-send-btn'), true);
    assert.equal(await page.inputValue('#chat-input'), '');
    await page.press('#chat-input', 'Enter'); // a second Enter during the send sends nothing more
    await page.evaluate(() => window.__chat.release());
    await page.waitForFunction(() => !document.getElementById('chat-send-btn').disabled);
    const got = await bubbles(page);
    assert.deepEqual(got.map((b) => [b.text, b.mark]), [['are you there?', 'Failed']]);
    assert.equal((await stubCalls(page, 'chat_send')).length, 1);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'chat-input');
    assert.equal(dialogs.length, 1, 'no separate error for a failed send');
    await context.close();
  });

  test('a failed send is never lost: kept in the input when nothing was stored, else on the message; Retry', async () => {
    const { context, page } = await openChat();
    await openPeer(page, B_ID);
    await page.evaluate((id) => window.yolSetPhraseForPeer(id, 'pw'), B_ID);
    await page.waitForSelector('#chat-input-bar.chat-input-bar-visible');
    const sendError = () => page.evaluate(() => {
      const el = document.getElementById('chat-send-error');
      return el && !el.hidden ? el.textContent : null;
    });
    const notes = () => page.$$eval('#chat-messages .chat-msg-warning', (els) => els.map((el) => el.textContent));

    await page.evaluate(() => { window.__chat.refuse = 'No relay configured \u2014 set one in Settings'; });
    await page.fill('#chat-input', 'are you there?');
    await page.click('#chat-send-btn');
    await waitFor(sendError);
    assert.equal(await sendError(), 'Not sent: No relay configured \u2014 set one in Settings Retry');
    assert.equal(await page.inputValue('#chat-input'), 'are you there?');
    assert.equal((await bubbles(page)).length, 0);

    // Retry sends what is in the input again.
    await page.evaluate(() => { window.__chat.refuse = null; });
    await page.click('#chat-send-error button');
    await waitFor(async () => (await bubbles(page)).length === 1);
    assert.deepEqual((await bubbles(page)).map((b) => [b.text, b.mark]), [['are you there?', '\u2713']]);
    assert.equal(await sendError(), null);
    assert.equal(await page.inputValue('#chat-input'), '');

    // Stored, then not delivered: the message says why and offers Retry; a retry sends the
    // same record and the failed copy is not shown twice.
    await page.evaluate(() => Object.assign(window.__chat, { sendStatus: 'failed', sendError: 'relay deliver: io: refused' }));
    await page.fill('#chat-input', 'second');
    await page.click('#chat-send-btn');
    await waitFor(async () => (await notes()).length === 1);
    assert.deepEqual(await notes(), ['Not sent. The relay did not take it: io: refused Retry']);
    assert.equal(await page.inputValue('#chat-input'), '');
    await page.evaluate(() => Object.assign(window.__chat, { sendStatus: 'sent', sendError: null }));
    await page.click('.chat-msg-retry');
    await waitFor(async () => (await notes()).length === 0);
    assert.deepEqual((await bubbles(page)).map((b) => [b.text, b.mark]), [['are you there?', '\u2713'], ['second', '\u2713']]);
    const sent = (await stubCalls(page, 'chat_send')).map((c) => c.args.text);
    assert.equal(sent.length, 4);
    assert.equal(sent[3], sent[2]);
    await context.close();
  });

  test('receipts: each status has its own mark and words; a receipt redraws only the conversation on screen', async () => {
    const histories = { [B_ID]: [msg('outgoing', 'one', 'sent'), msg('outgoing', 'two', 'delivered'),
      msg('outgoing', 'three', 'sending'), msg('outgoing', 'four', 'failed'), msg('incoming', 'five', 'delivered')] };
    const { context, page } = await openChat({ peers: [peer(B_ID, 'Bob'), peer(C_ID, 'Carol')], histories });
    await openPeer(page, B_ID);
    const marks = () => page.$$eval('#chat-messages .chat-msg', (els) => els.map((el) => {
      const st = el.querySelector('.chat-msg-status');
      return st && [st.textContent, st.title, st.getAttribute('aria-label')];
    }));
    assert.deepEqual(await marks(), [['\u2713', 'Sent', 'Sent'], ['\u2713\u2713', 'Delivered', 'Delivered'],
      ['...', 'Sending', 'Sending'], ['Failed', '', null], null]);

    await page.evaluate((id) => { window.__chat.hist[id][0].status = 'delivered'; }, B_ID);
    assert.equal(await fireEvent(page, 'chat://delivered', { peer_id: C_ID, msg_ids: ['x'] }), 1);
    await page.waitForTimeout(150);
    assert.equal((await marks())[0][0], '\u2713', 'another conversation\'s receipt changes nothing here');
    await fireEvent(page, 'chat://delivered', { peer_id: B_ID, msg_ids: [histories[B_ID][0].id] });
    await waitFor(async () => (await marks())[0][0] === '\u2713\u2713');
    assert.deepEqual((await bubbles(page)).map((b) => b.text), ['one', 'two', 'three', 'four', 'five']);

    // Bob could not read one: the sender sees it on that message, with what to do.
    await page.evaluate((id) => { window.__chat.hist[id][1].status = 'unreadable'; }, B_ID);
    await fireEvent(page, 'chat://unreadable', { peer_id: B_ID, msg_ids: [histories[B_ID][1].id] });
    await waitFor(async () => (await marks())[1][0] === '\u2717');
    assert.deepEqual((await marks())[1], ['\u2717', 'Could not be read', 'Could not be read']);
    assert.deepEqual(await page.$$eval('.chat-msg-warning', (els) => els.map((el) => el.textContent)),
      ['Bob could not read this. Compare the phrase check codes.', 'Not sent. Retry']);
    await context.close();
  });

  test('a receipt keeps the reader where they are: scrolled up stays put, at the bottom stays at the bottom', async () => {
    const many = Array.from({ length: 40 }, (_, i) => msg('outgoing', 'line ' + i, 'sent'));
    const { context, page } = await openChat({ histories: { [B_ID]: many } });
    await openPeer(page, B_ID);
    const scroll = () => page.$eval('#chat-messages', (el) => [el.scrollTop, el.scrollHeight - el.clientHeight]);
    const receipt = async (i) => {
      await page.evaluate(([id, k]) => { window.__chat.hist[id][k].status = 'delivered'; }, [B_ID, i]);
      await fireEvent(page, 'chat://delivered', { peer_id: B_ID, msg_ids: [many[i].id] });
      await page.waitForFunction((k) => document.querySelectorAll('#chat-messages .chat-msg-status')[k].textContent.length === 2, i);
    };
    const [top, max] = await scroll();
    assert.ok(max > 100 && top === max, 'the thread opens at its end');
    await receipt(39);
    assert.deepEqual(await scroll(), [max, max]);
    await page.$eval('#chat-messages', (el) => { el.scrollTop = 40; });
    await receipt(38);
    assert.equal((await scroll())[0], 40);
    await context.close();
  });

  test('badges, previews and escaping of peer names and texts', async () => {
    const kb = chatKey('pw', A_ID, B_ID);
    const longOut = record('a message long enough for a long ciphertext', kb);
    const histories = {
      [B_ID]: [msg('incoming', record('1', kb), 'delivered'), msg('incoming', record('2', kb), 'delivered'),
        msg('incoming', record('3', kb), 'delivered'), msg('outgoing', longOut, 'sent')],
      [C_ID]: [msg('incoming', 'x', 'read'), msg('incoming', 'y', 'delivered'), msg('incoming', EVIL, 'delivered')],
    };
    const { context, page, dialogs } = await openChat({ peers: [peer(B_ID, 'Bob'), peer(C_ID, EVIL)], histories });
    const view = () => page.evaluate(([b, c]) => {
      const $ = (id) => document.getElementById(id);
      const badge = (el) => (el.style.display === 'none' ? null : el.textContent);
      return {
        tab: badge($('chat-badge')), b: badge($('badge-' + b)), c: badge($('badge-' + c)),
        pb: $('preview-' + b).textContent, pc: $('preview-' + c).textContent,
      };
    }, [B_ID, C_ID]);
    await waitFor(async () => (await view()).tab === '5');
    await waitFor(async () => (await view()).pc !== '');
    // Locked: the list says so and shows nothing of the locked text.
    assert.deepEqual(await view(), { tab: '5', b: '3', c: '2', pb: 'Locked', pc: EVIL });

    await openPeer(page, B_ID);
    await waitFor(async () => (await view()).tab === '2');
    assert.deepEqual(await view(), { tab: '2', b: null, c: '2', pb: 'Locked', pc: EVIL });
    assert.deepEqual((await stubCalls(page, 'chat_mark_read')).map((c) => c.args), [{ peerId: B_ID }]);

    // Unlocked, the preview is the start of the message itself.
    await page.evaluate((id) => window.yolSetPhraseForPeer(id, 'pw'), B_ID);
    await page.waitForFunction(() => !document.querySelector('.chat-msg-cipher'));
    await waitFor(async () => (await view()).pb !== 'Locked');
    assert.equal((await view()).pb, 'You: a message long enough for a long cip...');

    // The peer named like markup stays text everywhere.
    await openPeer(page, C_ID);
    const names = await page.evaluate((id) => ({
      row: document.querySelector(`.chat-peer[data-peer-id="${id}"] .chat-peer-name`).textContent,
      title: document.getElementById('chat-thread-title').textContent,
      imgs: document.querySelectorAll('#app-panel-chat img, #chat-phrase-dialog img').length,
    }), C_ID);
    assert.deepEqual(names, { row: EVIL, title: EVIL, imgs: 0 });
    assert.equal((await bubbles(page)).at(-1).text, EVIL);
    await page.click('#chat-unlock-btn');
    assert.equal(await page.textContent('#chat-phrase-title'), 'Shared phrase with ' + EVIL);
    assert.equal(await page.$$eval('#chat-phrase-dialog img', (e) => e.length), 0);
    await answerDialog(page, '', 'cancel');
    assert.deepEqual(dialogs, []);
    await context.close();
  });

  test('timers: peer list every 5 s, relay poll at once and every 8 s, errors kept in _lastRelayErr', async () => {
    const rec = record('late news', chatKey('pw', A_ID, B_ID));
    const { context, page, logs } = await openChat({
      clock: true, tab: false, answers: { chat_fetch_relay_messages: { error: 'relay fetch: io: connection refused' } },
    });
    const count = async (name) => (await stubCalls(page, name)).length;
    await waitFor(async () => (await count('chat_fetch_relay_messages')) === 1);
    // The Lock tab's first-start check and the chat's first poll (whether someone is paired)
    // ask once each; the list refresh itself starts at 5 s.
    assert.equal(await count('pairing_peers_list'), 2);
    assert.equal(await page.evaluate(() => document.querySelectorAll('.chat-peer').length), 0);
    await page.clock.runFor(5000);
    await waitFor(async () => (await count('pairing_peers_list')) === 3);
    await page.clock.runFor(3000);
    await waitFor(async () => (await count('chat_fetch_relay_messages')) === 2);
    assert.equal(await page.evaluate(() => window._lastRelayErr), 'relay fetch: io: connection refused');
    assert.ok(logs.some((l) => l.text === '[chat] fetch failed: relay fetch: io: connection refused'));

    // New messages: badges, previews and the open thread are refreshed.
    await page.click('#app-tab-chat');
    await page.waitForSelector('.chat-peer');
    await openPeer(page, B_ID);
    await page.evaluate(([id, text]) => {
      window.__chat.hist[id] = [{ id: 'n1', direction: 'incoming', text, timestamp: 0, status: 'delivered' }];
      window.__yolStub.answers.chat_fetch_relay_messages = { value: 1 };
    }, [B_ID, rec]);
    const before = await count('chat_unread_counts');
    await page.clock.runFor(8000);
    await page.waitForSelector('#chat-messages .chat-msg');
    await waitFor(async () => (await count('chat_unread_counts')) > before);
    assert.equal(await count('chat_fetch_relay_messages'), 3, 'the tab click does not start a second poll');

    // A fetch still running when the next tick comes is not doubled.
    await page.evaluate(() => { window.__yolStub.answers.chat_fetch_relay_messages = { pending: true }; });
    await page.clock.runFor(8000);
    await waitFor(async () => (await count('chat_fetch_relay_messages')) === 4);
    await page.clock.runFor(16000);
    assert.equal(await count('chat_fetch_relay_messages'), 4);
    await context.close();
  });

  test('relay poll every 60 s while the host holds its links, every 8 s otherwise; a ring\'s drain shows at once', async () => {
    const { context, page } = await openChat({
      clock: true, tab: false, answers: { relay_link_state: { value: { up: true, links: [] } } },
    });
    const count = async (name) => (await stubCalls(page, name)).length;
    await waitFor(async () => (await count('chat_fetch_relay_messages')) === 1);
    await waitFor(async () => (await count('relay_link_state')) === 1);
    // The page's clock also runs on by itself meanwhile: the steps leave it room.
    await page.clock.runFor(50000);
    assert.equal(await count('chat_fetch_relay_messages'), 1, 'no 8 s poll while linked');
    await page.clock.runFor(10000);
    await waitFor(async () => (await count('chat_fetch_relay_messages')) === 2);

    // The link is lost: the short poll again; back up: the long one.
    assert.equal(await fireEvent(page, 'relay://link', { up: false }), 1);
    await page.clock.runFor(8000);
    await waitFor(async () => (await count('chat_fetch_relay_messages')) === 3);
    await page.clock.runFor(8000);
    await waitFor(async () => (await count('chat_fetch_relay_messages')) === 4);
    await fireEvent(page, 'relay://link', { up: true });
    await page.clock.runFor(50000);
    assert.equal(await count('chat_fetch_relay_messages'), 4);

    // The host drained after a ring and stored a message: the open thread shows it without a fetch.
    await page.click('#app-tab-chat');
    await page.waitForSelector('.chat-peer');
    await openPeer(page, B_ID);
    const fetches = await count('chat_fetch_relay_messages');
    await page.evaluate(([id, text]) => {
      window.__chat.hist[id] = [{ id: 'n1', direction: 'incoming', text, timestamp: 0, status: 'delivered' }];
    }, [B_ID, record('rung', chatKey('pw', A_ID, B_ID))]);
    await fireEvent(page, 'relay-sync', { fetched: 1, chats: 1 });
    await page.waitForSelector('#chat-messages .chat-msg');
    assert.equal(await count('chat_fetch_relay_messages'), fetches);
    await context.close();
  });

  test('with nobody paired the relay is not contacted and no identity is asked for', async () => {
    const { context, page } = await openChat({ peers: [], clock: true, tab: false });
    const count = async (name) => (await stubCalls(page, name)).length;
    await waitFor(async () => (await count('pairing_peers_list')) >= 1);
    await page.clock.runFor(20000);
    assert.equal(await count('chat_fetch_relay_messages'), 0);
    assert.equal(await count('pairing_own_public_hex'), 0);

    // Once a peer exists, the next tick fetches and the own key is loaded for the phrase.
    await page.evaluate((p) => { window.__yolStub.answers.pairing_peers_list = { value: [p] }; }, peer(B_ID, 'Bob'));
    await page.clock.runFor(8000);
    await waitFor(async () => (await count('chat_fetch_relay_messages')) === 1);
    await waitFor(async () => (await count('pairing_own_public_hex')) === 1);
    await context.close();
  });

  test('a late history answer for a conversation already left does not fill the open one', async () => {
    const { context, page } = await openChat({
      peers: [peer(B_ID, 'Bob'), peer(C_ID, 'Carol')],
      histories: { [B_ID]: [msg('incoming', 'from Bob', 'delivered')], [C_ID]: [msg('incoming', 'from Carol', 'delivered')] },
    });
    await page.evaluate((id) => { window.__chat.holdNext = id; }, B_ID);
    await page.click(`.chat-peer[data-peer-id="${B_ID}"]`);
    await waitFor(() => page.evaluate(() => !!window.__chat.releaseHistory));
    await openPeer(page, C_ID);
    await page.evaluate(() => window.__chat.releaseHistory());
    await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
    assert.deepEqual((await bubbles(page)).map((b) => b.text), ['from Carol']);
    assert.equal(await page.textContent('#chat-thread-title'), 'Carol');
    await context.close();
  });

  test('narrow window: list or thread, never both; back returns to the list', async () => {
    const { context, page } = await openChat({ viewport: { width: 700, height: 800 } });
    const layout = () => page.evaluate(() => {
      const shown = (el) => getComputedStyle(el).display !== 'none' && el.getBoundingClientRect().height > 0;
      const $ = (id) => document.getElementById(id);
      return [shown($('chat-peer-list')), shown($('chat-thread')), shown($('chat-thread-back'))];
    });
    assert.deepEqual(await layout(), [true, false, false]);
    await openPeer(page, B_ID);
    assert.deepEqual(await layout(), [false, true, true]);
    await page.click('#chat-thread-back');
    assert.deepEqual(await layout(), [true, false, false]);
    const state = await page.evaluate(() => ({
      header: document.getElementById('chat-thread-header').style.display,
      empty: getComputedStyle(document.getElementById('chat-thread-empty')).display,
      active: document.querySelectorAll('.chat-peer-active').length,
    }));
    assert.deepEqual(state, { header: 'none', empty: 'block', active: 0 });
    await context.close();
  });

  test('no peers, and no host bridge', async () => {
    const { context, page } = await openChat({ peers: [] });
    await page.waitForSelector('.chat-peer-empty');
    assert.equal(await page.innerHTML('.chat-peer-empty'), 'No paired peers yet. Go to the <b>Pair</b> tab to add someone.');
    assert.equal(await page.textContent('.chat-peer-list-header'), 'Conversations');
    await context.close();

    const plain = await openPage(suite.browser, suite.url);
    const globals = await plain.page.evaluate(() =>
      ['yolShowPhraseDialog', 'yolSetPhraseForPeer', 'yolHasPhraseForPeer'].map((g) => typeof window[g]));
    assert.deepEqual(globals, ['undefined', 'undefined', 'undefined']);
    await plain.context.close();
  });
});
