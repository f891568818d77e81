// What a first-time user sees: the start card, help that explains the tabs, readable text
// everywhere in both palettes, and fields that the sticky action bar never lies over, at the
// window's two sizes.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { contrastFailures, openPage, setupSuite, stubCalls, waitFor } from './harness.mjs';

let suite;
before(async () => { suite = await setupSuite(); });
after(async () => { await suite?.close(); });

const SIZES = [{ width: 1100, height: 820 }, { width: 520, height: 560 }];
const BOB = { id: 'b'.repeat(64), peer_name: 'Bob', peer_device: 'phone', trust: 'verified' };
// A record of Bob's chat that the phrase held here cannot open.
const UNREADABLE = JSON.stringify({ v: 1, nonce: 'A'.repeat(32), ct: 'A'.repeat(40) });

function answers(peers) {
  return {
    pairing_peers_list: { value: peers },
    pairing_own_public_hex: { value: 'a'.repeat(64) },
    identity_backup_status: { value: { has_identity: peers.length > 0, peer_count: peers.length, has_never_backed_up: false } },
    chat_get_history: { value: [
      { id: 'm1', direction: 'outgoing', text: UNREADABLE, timestamp: Date.UTC(2030, 0, 1, 18, 2), status: 'delivered' },
    ] },
    chat_unread_counts: { value: {} },
    chat_mark_read: { value: null },
    chat_fetch_relay_messages: { value: 0 },
    relay_get_settings: { value: { host: 'relay.example.net', port: 7892, public_key_hex: 'c'.repeat(64), source: 'setting' } },
    settings_get: { value: { pair_name: null, pair_device: null, lock_seconds: null } },
    settings_set: { value: null },
    derive_key: { error: 'no native derivation here' },
  };
}

async function open(opts = {}) {
  const opened = await openPage(suite.browser, suite.url, { host: true, viewport: opts.viewport, answers: answers(opts.peers || []) });
  if (opts.dark) await opened.page.emulateMedia({ colorScheme: 'dark' });
  await waitFor(() => opened.page.evaluate(() => document.getElementById('vault-load-status').textContent === 'Ready'),
    { timeout: 20000 });
  return opened;
}

const tab = (page, name) => page.click(`.app-tab[data-app-tab="${name}"]`);
const shown = (page, id) => page.evaluate((i) => !!document.getElementById(i).getClientRects().length, id);

describe('lock preset times', () => {
  const hints = (page) => page.$$eval('.vault-preset-hint', (h) => h.map((x) => x.textContent));

  test('measured once at the first use, remembered, and shown as this device\'s seconds', async () => {
    // The host's derivation fails here, so every key comes from the page's Worker instead.
    const { context, page } = await openPage(suite.browser, suite.url, { host: true, answers: answers([]) });
    await waitFor(() => page.evaluate(() => performance.getEntriesByName('yol:self-test-passed').length > 0),
      { timeout: 60000 });
    const selfTest = (await stubCalls(page, 'derive_key')).length;
    // Nothing measured or written before the form is used: the presets say what they are for.
    assert.deepEqual(await hints(page), ['fastest', 'recommended', 'hardest to guess']);
    assert.equal((await stubCalls(page, 'settings_set')).length, 0);
    await page.fill('#vault-encrypt-message', 'x');
    await waitFor(async () => (await stubCalls(page, 'settings_set')).length === 1, { timeout: 60000 });
    const [set] = await stubCalls(page, 'settings_set');
    assert.match(set.args.values.lock_seconds, /^\d+\.\d\d \d+\.\d\d \d+\.\d\d$/);
    assert.deepEqual((await stubCalls(page, 'derive_key')).slice(selfTest).map((c) => c.args.opslimit), [1, 4, 6]);
    await waitFor(async () => (await hints(page)).every((h) => /^about \d+(\.\d)? s on this device$/.test(h)));
    await context.close();

    // Remembered figures are shown as they are; nothing is measured again.
    const again = await openPage(suite.browser, suite.url, { host: true, answers: {
      ...answers([]), settings_get: { value: { lock_seconds: '0.12 0.34 1.50' } } } });
    await waitFor(async () => (await hints(again.page))[0] !== 'fastest');
    assert.deepEqual(await hints(again.page),
      ['about 0.1 s on this device', 'about 0.3 s on this device', 'about 2 s on this device']);
    await waitFor(() => again.page.evaluate(() => performance.getEntriesByName('yol:self-test-passed').length > 0),
      { timeout: 60000 });
    const before = (await stubCalls(again.page, 'derive_key')).length;
    await again.page.fill('#vault-encrypt-message', 'x');
    await again.page.waitForTimeout(300);
    assert.equal((await stubCalls(again.page, 'derive_key')).length, before);
    await again.context.close();
  });
});

describe('first start', () => {
  test('with nothing paired the Lock tab says what YOL does and offers three ways in', async () => {
    const { context, page } = await open();
    await waitFor(() => shown(page, 'app-start'));
    const card = await page.evaluate(() => ({
      line: document.getElementById('app-start-line').textContent,
      actions: [...document.querySelectorAll('#app-start button')].map((b) => b.textContent),
    }));
    assert.match(card.line, /^YOL locks a message with a phrase/);
    assert.deepEqual(card.actions, ['Lock a message', 'Open a vault', 'Pair a device']);
    await page.click('#app-start-pair');
    assert.equal(await shown(page, 'app-panel-pair'), true);
    await tab(page, 'lock');
    assert.equal(await shown(page, 'app-start'), false, 'a way taken hides the card');
    await context.close();

    // A device that has a paired device never sees it.
    const paired = await open({ peers: [BOB] });
    await waitFor(async () => (await stubCalls(paired.page, 'pairing_peers_list')).length > 0);
    await paired.page.waitForTimeout(200);
    assert.equal(await shown(paired.page, 'app-start'), false);
    await paired.context.close();
  });

  test('F1 explains every tab and the marks on sent messages, then the shortcuts', async () => {
    const { context, page } = await open();
    await page.keyboard.press('F1');
    await waitFor(() => shown(page, 'app-shortcuts-dialog'));
    const help = await page.evaluate(() => ({
      tabs: [...document.querySelectorAll('#app-help-tabs dt')].map((d) => d.textContent),
      bar: [...document.querySelectorAll('.app-tab')].map((t) => t.firstChild.textContent.trim()),
      marks: [...document.querySelectorAll('#app-help-marks dt')].map((d) => d.textContent),
    }));
    assert.deepEqual(help.tabs, help.bar);
    assert.deepEqual(help.marks, ['\u2713', '\u2713\u2713', '\u2717']);
    await context.close();
  });
});

// Every field and button of a panel, focused as a keyboard user reaches it: inside the panel
// area, wholly, and not under the action bar.
function coveredFields(panelId) {
  const wrap = document.getElementById('app-panel-wrap');
  const panel = document.getElementById(panelId);
  const w = wrap.getBoundingClientRect();
  const bad = [];
  const items = [...panel.querySelectorAll('input:not([type=file]), textarea, button')]
    .filter((el) => el.getClientRects().length && !el.closest('[hidden], .app-action-bar, .vault-send-peer-modal') &&
      !el.closest('details:not([open]) > :not(summary)'));
  for (const el of items) {
    el.focus();
    const r = el.getBoundingClientRect();
    const bar = [...panel.querySelectorAll('.app-action-bar')].find((b) => b.getClientRects().length);
    const b = bar && bar.getBoundingClientRect();
    const inside = r.top >= w.top - 0.5 && r.bottom <= w.bottom + 0.5 && r.left >= w.left - 0.5 && r.right <= w.right + 0.5;
    const under = b && r.bottom > b.top + 0.5 && r.top < b.bottom - 0.5;
    if (!inside || under) bad.push(`${el.id || el.className} ${Math.round(r.top)}-${Math.round(r.bottom)}${b ? ` bar ${Math.round(b.top)}` : ''}`);
  }
  return bad;
}

describe('layout and contrast at both sizes, both palettes', () => {
  for (const size of SIZES) {
    for (const dark of [false, true]) {
      test(`${size.width}x${size.height} ${dark ? 'dark' : 'light'}`, async () => {
        const { context, page } = await open({ viewport: size, dark, peers: [BOB] });
        // The tallest action bars: a status line under each.
        await page.evaluate(() => {
          for (const id of ['vault-decrypt-status', 'settings-relay-status']) {
            const s = document.getElementById(id);
            s.textContent = 'Loaded vault.json. Now type its phrase.';
            s.className = 'app-status app-status-info';
          }
        });
        const covered = {};
        const contrast = {};
        for (const [name, panel] of [['lock', 'app-panel-lock'], ['open', 'app-panel-open'], ['pair', 'app-panel-pair'],
          ['settings', 'app-panel-settings']]) {
          await tab(page, name);
          covered[name] = await page.evaluate(coveredFields, panel);
          contrast[name] = await page.evaluate(contrastFailures);
        }
        // The tab bar shows every tab whole.
        const tabsCut = await page.evaluate(() => {
          const bar = document.getElementById('app-tabs').getBoundingClientRect();
          return [...document.querySelectorAll('.app-tab')].filter((t) => {
            const r = t.getBoundingClientRect();
            return r.left < bar.left - 0.5 || r.right > bar.right + 0.5;
          }).map((t) => t.textContent.trim());
        });
        // The chat with Bob, whose phrase differs: the notice on one's own bubble is readable too.
        await tab(page, 'chat');
        await page.waitForSelector('.chat-peer');
        await page.click(`.chat-peer[data-peer-id="${BOB.id}"]`);
        await page.evaluate((id) => window.yolSetPhraseForPeer(id, 'river stone lamp'), BOB.id);
        await page.waitForSelector('.chat-msg-out .chat-msg-undecryptable');
        contrast.chat = await page.evaluate(contrastFailures);
        assert.deepEqual({ covered, tabsCut, contrast }, {
          covered: { lock: [], open: [], pair: [], settings: [] }, tabsCut: [],
          contrast: { lock: [], open: [], pair: [], settings: [], chat: [] },
        });
        await context.close();
      });
    }
  }
});
