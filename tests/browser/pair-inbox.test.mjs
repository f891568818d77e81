// The inbox of the Pair tab: the relay is drained into the local inbox, the local inbox is
// listed (paired senders by name, others as unknown), Open only loads a vault into the Open
// tab (the item is marked opened once its phrase opened it there), and an item leaves only when
// the user removes it.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fireEvent, setAnswer, setupSuite, stubCalls, waitFor } from './harness.mjs';
import { EVIL, assertNothingInjected, callsOf, dialogs, openPair, pendingCount, settle, text, untilDialogs, visible } from './pair-fixture.mjs';

let suite;
before(async () => { suite = await setupSuite(); });
after(async () => { await suite?.close(); });

const VAULT = JSON.stringify({ schema: 'KAL-MORP-TZ-VAULT-V2', note: 'héllo ✓' }, null, 2);
const SEALED = '{"ciphertext":"c","nonce":"n","schema":"YOL-SEAL-V1"}';
const AT = Date.UTC(2030, 0, 2, 3, 4, 5);
const item = (n, extra) => ({
  id: String(n).repeat(32), from_hex: String(n).repeat(64), paired: true, sender_name: 'Ann', sender_device: 'laptop',
  sender_key_prefix: String(n).repeat(16), filename: `vault-${n}.vault.json`, note: null, size: 2048, sent_at: AT,
  received_at: AT, arrival: 'relay', state: 'complete', parts_held: 0, part_count: 0, ...extra,
});
const ANN = item(1, { arrival: 'direct', size: 300 });
const STRANGER = item(2, { paired: false, sender_name: 'unknown sender', sender_device: '', note: EVIL, size: 3 * 1024 * 1024 });
const PARTIAL = item(3, { sender_name: EVIL, state: 'receiving', parts_held: 2, part_count: 5 });
const GONE = item(4, { state: 'incomplete', part_count: 5 });
const listing = (items, dropped = 0) => ({ value: { items, dropped_unknown: dropped } });
const SYNCED = { value: { fetched: 0, vaults: 0, parts: 0, chats: 0, discarded: 0, duplicates: 0, dropped: 0, more: false, ack_error: null } };

const rows = (page) => page.evaluate(() => [...document.querySelectorAll('#pair-relay-inbox-list .pair-inbox-row')].map((r) => ({
  from: r.querySelector('.pair-inbox-from').textContent,
  file: r.querySelector('.pair-inbox-file').textContent,
  facts: r.querySelector('.pair-inbox-time').textContent,
  state: r.querySelector('.pair-inbox-state')?.textContent ?? '',
  open: !r.querySelector('.pair-inbox-open').disabled,
})));
const hints = (page) => page.evaluate(() =>
  [...document.querySelectorAll('#pair-relay-inbox-list .pair-inbox-hint')].map((h) => h.textContent));

async function check(page) {
  await page.evaluate(() => { window.__yolStub.calls.length = 0; });
  await page.click('#pair-relay-inbox-btn');
  await waitFor(async () => (await text(page, 'pair-relay-inbox-btn')) === 'Check relay inbox');
}

const inboxCalls = async (page) => (await stubCalls(page)).map((c) => c.name).filter((n) => n.startsWith('inbox_'));
const openRow = (page, n) => page.click(`#pair-relay-inbox-list .pair-inbox-row:nth-of-type(${n}) .pair-inbox-open`);
const removeRow = (page, n) => page.click(`#pair-relay-inbox-list .pair-inbox-row:nth-of-type(${n}) .pair-inbox-remove`);
const openTabActive = (page) => page.evaluate(() =>
  document.querySelector('.app-tab[data-app-tab="open"]').classList.contains('app-tab-active'));

describe('inbox', () => {
  test('sync then list: senders, sizes, arrival, pieces; busy button; no markup from peers', async () => {
    const { context, page } = await openPair(suite, { inbox_sync: { pending: true }, inbox_list: listing([ANN, STRANGER, PARTIAL, GONE], 3) });
    await page.click('#app-tab-pair');
    // The local inbox shows as the tab opens, before anything is asked of the relay.
    await waitFor(async () => (await rows(page)).length === 4);
    assert.equal((await stubCalls(page, 'inbox_sync')).length, 0);
    await page.click('#pair-relay-inbox-btn');
    assert.deepEqual(await page.evaluate(() => {
      const b = document.getElementById('pair-relay-inbox-btn');
      return [b.disabled, b.textContent];
    }), [true, 'Checking...']);
    await page.evaluate(() => window.__yolStub.pending.shift().res({}));
    await waitFor(async () => (await text(page, 'pair-relay-inbox-btn')) === 'Check relay inbox');
    const when = await page.evaluate((t) => new Date(t).toLocaleString(), AT);
    assert.deepEqual(await rows(page), [
      { from: 'From: Ann / laptop', file: 'vault-1.vault.json', facts: `300 B · ${when} · direct`, state: '', open: true },
      { from: `From: unknown sender ${'2'.repeat(16)}...`, file: 'vault-2.vault.json', facts: `3.0 MB · ${when} · via relay`, state: '', open: true },
      { from: `From: ${EVIL} / laptop`, file: 'vault-3.vault.json', facts: `2.0 KB · ${when} · via relay`, state: 'Still arriving: 2 of 5 pieces', open: false },
      { from: 'From: Ann / laptop', file: 'vault-4.vault.json', facts: `2.0 KB · ${when} · via relay`, state: 'Incomplete: the rest never arrived', open: false },
    ]);
    assert.deepEqual(await hints(page), ['3 items from unknown senders were dropped.']);
    assert.equal(await page.evaluate(() => document.querySelector('.pair-inbox-note').textContent), EVIL);
    // The tab lists the local inbox as it opens; the button drains the relay, then lists.
    assert.deepEqual(await inboxCalls(page), ['inbox_list', 'inbox_sync', 'inbox_list']);
    await assertNothingInjected(page, assert);
    await context.close();
  });

  test('an unreachable relay still lists the local inbox; an empty inbox says so', async () => {
    const { context, page } = await openPair(suite, {
      inbox_sync: { error: 'relay fetch: io: Connection refused' }, inbox_list: listing([ANN], 1),
    });
    await page.click('#app-tab-pair');
    await check(page);
    assert.deepEqual(await hints(page), ['No relay could be checked, so nothing new came in. What is already on this ' +
      'device is listed below.Detailsrelay fetch: io: Connection refused', '1 item from unknown senders was dropped.']);
    assert.equal((await rows(page)).length, 1);

    // One home relay of two did not answer: named, the rest still listed.
    await setAnswer(page, 'inbox_sync', { value: { ...SYNCED.value,
      relay_errors: [{ host: 'b.example', port: 7002, error: 'relay connect: Connection refused' }] } });
    await setAnswer(page, 'inbox_list', listing([]));
    await check(page);
    assert.deepEqual(await hints(page), ['Not checked: b.example:7002 did not answer. The other relays were.',
      'Nothing waiting for you.']);
    await setAnswer(page, 'inbox_sync', SYNCED);
    await check(page);
    assert.deepEqual(await hints(page), ['Nothing waiting for you.']);
    await setAnswer(page, 'inbox_list', { error: 'inbox mutex poisoned: boom' });
    await check(page);
    assert.deepEqual(await hints(page), ['Could not read the inbox: inbox mutex poisoned: boom']);
    assert.deepEqual(await inboxCalls(page), ['inbox_sync', 'inbox_list']);
    await context.close();
  });

  test('no room: the words of the host show until a sync takes vaults in again; a direct refusal shows too', async () => {
    const FULL = 'The disk is nearly full: no new vaults are taken in until 256 MiB are free again.';
    const { context, page } = await openPair(suite, {
      inbox_sync: { value: { ...SYNCED.value, held_back: 2, no_room: FULL } }, inbox_list: listing([ANN]),
    });
    await page.click('#app-tab-pair');
    await check(page);
    assert.deepEqual(await hints(page), [FULL]);
    assert.equal((await rows(page)).length, 1);
    await setAnswer(page, 'inbox_sync', { value: { ...SYNCED.value, held_back: 0, no_room: null } });
    await check(page);
    assert.deepEqual(await hints(page), []);
    // A vault handed over directly that the inbox had no room for.
    const SHARE = "Ann's device holds as much of this inbox as one device may.";
    await fireEvent(page, 'inbox://no-room', { reason: 'peer_quota', code: 'storage_full', text: SHARE });
    await waitFor(async () => (await hints(page)).length === 1);
    assert.deepEqual(await hints(page), [SHARE]);
    await context.close();
  });

  test('open: the vault goes to the Open panel and stays in the inbox; opening it there marks it opened', async () => {
    const { context, page } = await openPair(suite, {
      inbox_sync: SYNCED, inbox_list: listing([ANN, STRANGER]),
      inbox_read: { error: 'inbox read: No such file or directory' },
      is_sealed_cmd: { value: false }, inbox_remove: { value: null }, inbox_mark_opened: { value: null },
    });
    await page.click('#app-tab-pair');
    await check(page);
    await openRow(page, 1);
    await untilDialogs(page, 1);
    assert.deepEqual(await dialogs(page), [{ kind: 'alert', text: 'Could not read this vault: inbox read: No such file or directory' }]);
    assert.equal((await rows(page)).length, 2);

    await setAnswer(page, 'inbox_read', { value: { vault_text: VAULT } });
    await openRow(page, 1);
    await waitFor(() => openTabActive(page));
    assert.deepEqual(await callsOf(page, 'inbox_read'), [{ id: ANN.id }, { id: ANN.id }]);
    assert.deepEqual(await callsOf(page, 'is_sealed_cmd'), [{ jsonStr: VAULT }]);
    assert.equal(await page.inputValue('#vault-decrypt-input'), VAULT);
    assert.equal(await text(page, 'vault-decrypt-status'),
      'Loaded vault-1.vault.json from your inbox. Now type its phrase. It stays in the inbox until you remove it.');
    assert.equal((await rows(page)).length, 2, 'nothing leaves the inbox on Open');
    assert.equal((await stubCalls(page, 'inbox_remove')).length, 0);

    // The Open panel opened some other text: not this item's doing.
    await page.evaluate(() => window.YolPage.emit('vault-opened', { text: 'another vault' }));
    await page.waitForTimeout(100);
    assert.equal((await stubCalls(page, 'inbox_mark_opened')).length, 0);
    // It opened this one with its phrase: marked once, and the list shows it.
    await setAnswer(page, 'inbox_list', listing([{ ...ANN, opened: true }, STRANGER]));
    await page.evaluate((t) => window.YolPage.emit('vault-opened', { text: t }), VAULT);
    await waitFor(async () => (await rows(page))[0]?.facts.endsWith(' · opened'));
    await page.evaluate((t) => window.YolPage.emit('vault-opened', { text: t }), VAULT);
    await page.waitForTimeout(100);
    assert.deepEqual(await callsOf(page, 'inbox_mark_opened'), [{ id: ANN.id }]);
    assert.equal((await stubCalls(page, 'inbox_remove')).length, 0);
    await context.close();
  });

  test('open sealed: cancel and a wrong phrase keep it; the right phrase unseals', async () => {
    const { context, page } = await openPair(suite, {
      inbox_sync: SYNCED, inbox_list: listing([ANN]), inbox_read: { value: { vault_text: SEALED } },
      is_sealed_cmd: { value: true },
      unseal_vault_cmd: { error: 'internal bug: seal decrypt failed: wrong phrase or tampered' },
      inbox_remove: { value: null },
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
    assert.equal((await stubCalls(page, 'inbox_remove')).length, 0);
    assert.equal(await page.inputValue('#vault-decrypt-input'), '');

    await setAnswer(page, 'unseal_vault_cmd', { value: VAULT });
    await openRow(page, 1);
    await answer('right');
    await waitFor(async () => (await page.inputValue('#vault-decrypt-input')) === VAULT);
    assert.equal((await stubCalls(page, 'inbox_remove')).length, 0);
    assert.deepEqual(await callsOf(page, 'unseal_vault_cmd'), [{ sealedJson: SEALED, sealPhrase: 'wrong' }, { sealedJson: SEALED, sealPhrase: 'right' }]);
    await context.close();
  });

  test('remove asks first about a vault never opened, not about an opened one; a failed removal keeps the row', async () => {
    const { context, page } = await openPair(suite, {
      inbox_sync: SYNCED, inbox_list: listing([{ ...ANN, opened: true }, STRANGER]), inbox_remove: { error: 'inbox write: disk full' },
    });
    await page.click('#app-tab-pair');
    await check(page);
    const confirmText = 'You have not opened this vault yet. Remove it from your inbox anyway? It cannot be recovered.';

    await removeRow(page, 2);
    await untilDialogs(page, 1);
    await page.waitForTimeout(100);
    assert.deepEqual(await dialogs(page), [{ kind: 'confirm', text: confirmText }]);
    assert.equal((await stubCalls(page, 'inbox_remove')).length, 0);

    await page.evaluate(() => window.__confirmAnswers.push(true));
    await removeRow(page, 2);
    await untilDialogs(page, 3);
    assert.deepEqual((await dialogs(page))[2], { kind: 'alert', text: 'Remove failed: inbox write: disk full' });
    assert.equal((await rows(page)).length, 2);

    await setAnswer(page, 'inbox_remove', { value: null });
    await page.evaluate(() => window.__confirmAnswers.push(true));
    await removeRow(page, 2);
    await waitFor(async () => (await rows(page)).length === 1);
    assert.deepEqual((await callsOf(page, 'inbox_remove')).at(-1), { id: STRANGER.id });

    // Opened before: it goes at once.
    await removeRow(page, 1);
    await waitFor(async () => (await rows(page)).length === 0);
    assert.deepEqual((await callsOf(page, 'inbox_remove')).at(-1), { id: ANN.id });
    assert.equal((await dialogs(page)).length, 4);
    assert.equal(await page.inputValue('#vault-decrypt-input'), '');
    await context.close();
  });
});

const sent = (n, extra) => ({
  id: 's' + n, peer_id: String(n).repeat(64), peer_name: 'Ann', peer_device: 'laptop', paired: true,
  filename: `vault-${n}.vault.json`, size: 2048, sent_at: AT, way: 'relay', state: 'waiting', received_at: 0, ...extra,
});
const LATER = AT + 3600 * 1000;
const sentRows = (page) => page.evaluate(() => [...document.querySelectorAll('#pair-sent-list .pair-sent-row')].map((r) => ({
  to: r.querySelector('.pair-sent-to').textContent,
  file: r.querySelector('.pair-sent-file').textContent,
  facts: r.querySelector('.pair-sent-facts').textContent,
  state: r.querySelector('.pair-sent-state').textContent,
  cls: r.querySelector('.pair-sent-state').className.replace('pair-sent-state', '').trim(),
  title: r.querySelector('.pair-sent-state').title,
})));
const sentShown = (page) => visible(page, 'pair-sent-section');

describe('sent', () => {
  test('each state in plain words, peer text as text; refreshed on the tab, with the inbox and on sent://updated', async () => {
    const { context, page, logs } = await openPair(suite, {
      inbox_sync: SYNCED, inbox_list: listing([ANN]), sent_list: { error: 'sent store: unreadable' },
    });
    // A failing list is logged and leaves the inbox alone; nothing is shown, nothing asks.
    await page.click('#app-tab-pair');
    await check(page);
    assert.equal((await rows(page)).length, 1);
    assert.equal(await sentShown(page), false);
    assert.deepEqual(await dialogs(page), []);
    assert.ok(logs.some((l) => l.type === 'error' && l.text === 'YOL: sent list failed: sent store: unreadable'));

    await setAnswer(page, 'sent_list', { value: { items: [
      sent(1, { way: 'direct', state: 'delivered', size: 300 }),
      sent(2, { peer_name: EVIL, peer_device: EVIL, filename: EVIL }),
      sent(3, { state: 'received', received_at: LATER }),
      sent(4, { paired: false, peer_name: 'Old name', state: 'received', received_at: LATER }),
      sent(5, { paired: false, peer_name: '', peer_device: '' }),
    ] } });
    await check(page);
    const [when, later] = await page.evaluate((t) => t.map((x) => new Date(x).toLocaleString()), [AT, LATER]);
    const facts = `2.0 KB · sent ${when}`;
    assert.deepEqual(await sentRows(page), [
      { to: 'To Ann / laptop', file: 'vault-1.vault.json', facts: `300 B · sent ${when}`, state: 'Delivered directly', cls: 'pair-sent-done', title: '' },
      { to: `To ${EVIL} / ${EVIL}`, file: EVIL, facts, state: 'Waiting on the relay', cls: 'pair-sent-waiting',
        title: `It waits there until ${EVIL}'s device is online.` },
      { to: 'To Ann / laptop', file: 'vault-3.vault.json', facts, state: `Received by Ann · ${later}`, cls: 'pair-sent-done', title: '' },
      { to: 'To unknown device', file: 'vault-4.vault.json', facts, state: `Received by the recipient · ${later}`, cls: 'pair-sent-done', title: '' },
      { to: 'To unknown device', file: 'vault-5.vault.json', facts, state: 'Waiting on the relay', cls: 'pair-sent-waiting',
        title: "It waits there until the recipient's device is online." },
    ]);
    assert.equal(await visible(page, 'pair-sent-more'), false, 'five fit without Show all');
    assert.equal(await sentShown(page), true);
    await assertNothingInjected(page, assert);
    assert.deepEqual(await inboxCalls(page), ['inbox_sync', 'inbox_list']);

    // A receipt: the host's record is the truth, so the list is asked for again.
    await setAnswer(page, 'sent_list', { value: { items: [sent(2, { state: 'received', received_at: LATER })] } });
    assert.equal(await fireEvent(page, 'sent://updated', { id: 's2', state: 'received' }), 1);
    await waitFor(async () => (await sentRows(page)).length === 1);
    assert.equal((await sentRows(page))[0].state, `Received by Ann · ${later}`);

    // A failed refresh keeps what is shown; an empty list hides the section.
    await setAnswer(page, 'sent_list', { error: 'sent store: unreadable' });
    await fireEvent(page, 'sent://updated', { id: 's2', state: 'received' });
    await page.waitForTimeout(100);
    assert.equal((await sentRows(page)).length, 1);
    await setAnswer(page, 'sent_list', { value: { items: [] } });
    await fireEvent(page, 'sent://updated', { id: 's2', state: 'received' });
    await waitFor(async () => !(await sentShown(page)));
    assert.deepEqual(await dialogs(page), []);
    await context.close();
  });

  test('the newest five, the rest behind Show all', async () => {
    const seven = [1, 2, 3, 4, 5, 6, 7].map((n) => sent(n));
    const { context, page } = await openPair(suite, { sent_list: { value: { items: seven } } });
    await page.click('#app-tab-pair');
    await waitFor(async () => (await sentRows(page)).length === 5);
    assert.equal(await text(page, 'pair-sent-more'), 'Show all 7');
    await page.click('#pair-sent-more');
    assert.deepEqual((await sentRows(page)).map((r) => r.file), seven.map((s) => s.filename));
    assert.equal(await text(page, 'pair-sent-more'), 'Show fewer');
    await page.click('#pair-sent-more');
    assert.equal((await sentRows(page)).length, 5);
    await context.close();
  });

  test('answers that come back out of order: the newest request is the one shown', async () => {
    const { context, page } = await openPair(suite, { sent_list: { pending: true } });
    await page.click('#app-tab-pair');
    await fireEvent(page, 'sent://updated', { id: 's1', state: 'received' });
    await waitFor(async () => (await pendingCount(page, 'sent_list')) === 2);
    await page.evaluate(() => { window.__yolStub.pending.pop().res({ items: [{ id: 's1', paired: true, peer_name: 'Ann', state: 'received' }] }); });
    await settle(page, 'sent_list', { value: { items: [sent(1)] } });
    await page.waitForTimeout(100);
    assert.deepEqual((await sentRows(page)).map((r) => r.state), ['Received by Ann']);
    await context.close();
  });
});

describe('arrival notice', () => {
  test('every arrival asks for a notice with the sender\'s name only; a listed inbox shows it, asked once per burst', async () => {
    const { context, page } = await openPair(suite, { notify: { value: null }, inbox_sync: SYNCED, inbox_list: listing([]) });
    const long = '\u{1F511}'.repeat(70);
    const cases = [
      [{ id: 'a', from_hex: 'f'.repeat(64), sender_name: 'Ann', filename: 'plans.vault.json', size: 9, arrival: 'relay' }, 'Ann'],
      [{ id: 'b', sender_name: 'Unknown sender', filename: EVIL, arrival: 'relay' }, 'Unknown sender'],
      [{ id: 'c', sender_name: long, arrival: 'direct' }, '\u{1F511}'.repeat(64)],
      [{ id: 'd', arrival: 'relay' }, 'Unknown sender'],
    ];
    for (const [payload] of cases) await fireEvent(page, 'inbox://received', payload);
    assert.deepEqual(await callsOf(page, 'notify'), cases.map(([, sender]) => ({ kind: 'vault', sender, tab: 'pair' })));
    // Before the inbox was ever listed nothing is fetched for it.
    assert.equal((await stubCalls(page, 'inbox_list')).length, 0);
    // Away from the Pair tab, its badge counts the arrivals until the tab is seen.
    const badge = () => page.evaluate(() => {
      const b = document.getElementById('pair-badge');
      return b && getComputedStyle(b).display !== 'none' ? [b.textContent, b.title] : null;
    });
    assert.deepEqual(await badge(), [String(cases.length), `${cases.length} new vaults in the inbox`]);

    await page.click('#app-tab-pair');
    await waitFor(async () => (await badge()) === null);
    await check(page);
    await page.evaluate(() => { window.__yolStub.calls.length = 0; });
    await setAnswer(page, 'notify', { error: 'no notification service' });
    await setAnswer(page, 'inbox_list', { pending: true });
    for (const [payload] of cases) await fireEvent(page, 'inbox://received', payload);
    assert.equal(await pendingCount(page, 'inbox_list'), 1);
    await settle(page, 'inbox_list', listing([ANN]));
    await waitFor(async () => (await pendingCount(page, 'inbox_list')) === 1);
    await settle(page, 'inbox_list', listing([ANN, item(5)]));
    await waitFor(async () => (await rows(page)).length === 2);
    await page.waitForTimeout(100);
    assert.equal((await stubCalls(page, 'inbox_list')).length, 2);
    assert.equal((await callsOf(page, 'notify')).length, cases.length);
    assert.equal(await badge(), null, 'arrivals in view raise no badge');
    await page.click('#app-tab-chat');
    await fireEvent(page, 'inbox://received', { id: 'e', sender_name: 'Ann' });
    assert.deepEqual(await badge(), ['1', '1 new vault in the inbox']);
    await assertNothingInjected(page, assert);
    await context.close();
  });
});
