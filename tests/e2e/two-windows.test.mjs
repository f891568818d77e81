// Two real `yol` windows, each with its own data folder and two home relays (local yol-relay
// processes: Alice's first is R1, Bob's first is R2, each has the other's as its second, added
// in Settings): pair by pasted invite, send a vault, open it from the other inbox, chat both
// ways, back up and restore an identity, and see a pairing removed on one side and a home
// relay that stops answering. Alice's window is dark, Bob's light, for the screenshots.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import {
  AppDriver, answerWindow, appWindows, ensureDisplay, mainWindow, xdotool, outputDir, screenshot, sleep, startRelay, tempDir, waitFor,
  waitForReady, waitText,
} from './support.mjs';

const PHRASE = 'purple otter under the bridge';
const VAULT_PASSPHRASE = 'correct-horse-battery-staple-42';
const SEAL_PHRASE = 'second lock on the door';

// Records what the page says through alert/confirm while the host still shows its boxes.
const recordDialogs = `
  if (!window.__said) {
    window.__said = [];
    for (const name of ['alert', 'confirm']) {
      const original = window[name];
      window[name] = function (message) { window.__said.push(name + ': ' + String(message)); return original.apply(this, arguments); };
    }
  }`;

const valueOf = (id) => `return document.getElementById(${JSON.stringify(id)})?.textContent ?? null`;

// The Pair tab refreshes the backup banner 120 ms after a click, which moves everything
// below it; clicks wait for that to happen first.
async function openPairTab(app) {
  await app.click('#app-tab-pair');
  await sleep(500);
}

describe('two windows', () => {
  let display;
  let relay;
  let relay2;
  let relayDir;
  let relayDir2;
  let dataA;
  let dataB;
  let a;
  let b;
  let pidA;
  let pidB;
  const shots = join(outputDir(), 'two-windows');

  // One window's contents (the other window may overlap it on the shared display).
  const shot = async (app, name) => {
    mkdirSync(shots, { recursive: true });
    const main = mainWindow(display.display, app === a ? pidA : pidB);
    xdotool(display.display, 'windowraise', main);
    await sleep(400);
    await screenshot(display.display, join(shots, `${name}.png`), main);
  };

  before(async () => {
    display = await ensureDisplay();
    relayDir = tempDir('yol-e2e-relay-');
    relayDir2 = tempDir('yol-e2e-relay2-');
    relay = await startRelay(relayDir.dir);
    relay2 = await startRelay(relayDir2.dir);
    dataA = tempDir('yol-e2e-a-');
    dataB = tempDir('yol-e2e-b-');
    // The environment names each window's first home relay; the second is added in Settings.
    const common = { YOL_ADVERTISE_ADDR: '127.0.0.1' };
    a = await AppDriver.start({ env: { ...common, ...relay.env, YOL_COLOR_SCHEME: 'dark', XDG_DATA_HOME: dataA.dir },
      display: display.display });
    b = await AppDriver.start({ env: { ...common, ...relay2.env, XDG_DATA_HOME: dataB.dir }, display: display.display });
    pidA = a.appPid();
    pidB = b.appPid();
    for (const app of [a, b]) {
      await waitForReady(app, 90000);
      await app.execute(recordDialogs);
    }
  });

  after(async () => {
    for (const app of [a, b]) if (app) await app.stop();
    for (const r of [relay, relay2]) if (r) await r.stop();
    for (const d of [dataA, dataB, relayDir, relayDir2]) if (d) d.remove();
    if (display) await display.stop();
  });

  // "127.0.0.1:PORT" and the connection line of a relay started here.
  const whereOf = (r) => `${r.env.YOL_RELAY_HOST}:${r.env.YOL_RELAY_PORT}`;
  const lineOf = (r) => `yol-relay://${whereOf(r)}/${r.env.YOL_RELAY_STATIC_PK_HEX}`;
  const relayRows = (app) => app.execute(
    'return [...document.querySelectorAll("#settings-relay-list .settings-relay-row")].map((r) => r.textContent)');

  test('each window adds a second home relay in Settings and tests it', async () => {
    for (const [app, first, second] of [[a, relay, relay2], [b, relay2, relay]]) {
      await app.click('#app-tab-settings');
      await waitFor('the first relay listed', async () => (await relayRows(app)).length === 1);
      await app.type('#settings-relay-line', lineOf(second));
      await app.click('#settings-relay-save-btn');
      await waitFor('two relays listed', async () => (await relayRows(app)).length === 2);
      const rows = await relayRows(app);
      assert.ok(rows[0].startsWith(whereOf(first)) && rows[1].startsWith(whereOf(second)), rows.join(' | '));
      assert.equal(await app.execute(valueOf('settings-relay-first')),
        'Paired devices deliver to the first relay; when it does not answer, to the next one.');
      await app.click('#settings-relay-list .settings-relay-row:nth-child(2) .settings-relay-row-test');
      await waitFor('the test of the second relay', () => app.execute(
        'return /answered in \\d+ ms/.test(document.querySelector("#settings-relay-list .settings-relay-row:nth-child(2) .app-status").textContent)'),
      { timeoutMs: 20000 });
    }
    await shot(a, 'settings-relays-dark-1100x820');
    await shot(b, 'settings-relays-1100x820');
    await a.windowRect({ width: 520, height: 560 });
    await sleep(300);
    await shot(a, 'settings-relays-dark-520x560');
    await a.windowRect({ width: 1100, height: 820 });
  });

  test('pair by pasted invite; both windows show the same safety number', async () => {
    await openPairTab(a);
    await a.type('#pair-show-name', 'Alice & Co');
    await a.type('#pair-show-device', 'laptop');
    await a.click('#pair-show-btn');
    const invite = await waitText(a, 'pair-qr-text', (t) => t.trim().length > 50, 'the invite text');
    await shot(a, 'pair-qr-1100x820');

    await openPairTab(b);
    // The paste field sits in a collapsed section; the text goes in as a paste would.
    await b.execute(`const t = document.getElementById('pair-scan-paste');
      t.closest('details')?.setAttribute('open', '');
      t.value = arguments[0]; t.dispatchEvent(new Event('input', { bubbles: true }));`, `\n  ${invite.trim()}\n`);
    await b.click('#pair-scan-paste-btn');
    await waitFor('the invite preview', () => b.execute(
      'return !document.getElementById("pair-scan-accept-btn").hidden && !document.getElementById("pair-scan-accept-btn").disabled'));
    // Below the pasted text, yet in view: who wants to pair and the button.
    assert.deepEqual(await b.execute(`return ['pair-scan-preview', 'pair-scan-accept-btn'].map((id) => {
      const r = document.getElementById(id).getBoundingClientRect();
      return r.top >= 0 && r.bottom <= innerHeight; })`), [true, true]);
    await shot(b, 'invite-preview-1100x820');
    const preview = await b.execute(valueOf('pair-scan-preview'));
    assert.match(preview, /^Alice & Co \(laptop\) wants to pair · code valid until \d/);
    assert.equal(await b.execute(valueOf('pair-scan-accept-btn')), 'Pair with Alice & Co');
    // The accepting side is asked for its own name and device first.
    await b.click('#pair-scan-accept-btn');
    await waitText(b, 'pair-scan-status', (t) => /^First enter your name/.test(t), 'the question for the own name');
    await shot(b, 'accept-asks-name-1100x820');
    await b.type('#pair-show-name', 'Bob');
    await b.type('#pair-show-device', 'phone');
    await b.click('#pair-scan-accept-btn');
    const result = await waitText(b, 'pair-scan-result', (t) => /Safety number/.test(t), 'the pairing result');
    assert.match(result, /Paired with Alice & Co \(laptop\)/);
    // The showing side knows the accepting side by the names it gave, never "user / device".
    const namesOnA = await a.executeAsync(`const done = arguments[0];
      window.__YOL__.core.invoke('pairing_peers_list', {}).then((peers) => done(peers.map((p) => p.peer_name + ' / ' + p.peer_device)));`);
    assert.deepEqual(namesOnA, ['Bob / phone']);

    // Each side shows the safety number first, alone; both compare it and mark the other verified.
    const dialogNumber = (app) => waitFor('the safety number dialog', () => app.execute(
      'const d = document.querySelector("#trust-sn-dialog .trust-number-text"); ' +
      'return d && /^(\\d{5} ){5}\\d{5}$/.test(d.textContent) ? d.textContent : null'), { timeoutMs: 30000 });
    const numberOnB = await dialogNumber(b);
    const numberOnA = await dialogNumber(a);
    assert.equal(numberOnA, numberOnB);
    for (const app of [a, b]) {
      assert.equal(await app.execute(
        'return document.getElementById("chat-phrase-dialog").classList.contains("chat-phrase-visible")'), false,
      'the phrase dialog must not cover the number');
    }
    await waitFor('the number as a code', () => b.execute('return !!document.querySelector("#trust-sn-dialog .trust-number-qr svg")'));
    await shot(b, 'safety-number-1100x820');
    await b.windowRect({ width: 520, height: 560 });
    await sleep(300);
    await shot(b, 'safety-number-520x560');
    await b.windowRect({ width: 1100, height: 820 });
    for (const app of [a, b]) await app.click('#trust-sn-match');
    const trustOf = (app) => app.executeAsync(`const done = arguments[0];
      window.__YOL__.core.invoke('pairing_peers_list', {}).then((peers) => done(peers.map((p) => p.trust)));`);
    for (const app of [a, b]) {
      await waitFor('the peer marked verified', async () => (await trustOf(app)).join() === 'verified');
    }

    // Then each side asks for the shared chat phrase.
    for (const app of [b, a]) {
      await waitFor('the phrase dialog', () => app.execute(
        'return document.getElementById("chat-phrase-dialog").classList.contains("chat-phrase-visible")'), { timeoutMs: 30000 });
      await app.type('#chat-phrase-input', `  ${PHRASE} `);
      await app.click('#chat-phrase-ok');
    }
    const statusA = await waitText(a, 'pair-qr-status', (t) => /Shared phrase saved/.test(t), 'A to notice the pairing');
    assert.match(statusA, /Paired with Bob/);
    await waitText(b, 'pair-scan-status', (t) => /Shared phrase saved/.test(t), 'B to save the phrase');

    const number = (text) => (text.match(/(\d{5} ){5}\d{5}/) || [])[0];
    const peerOfA = await a.executeAsync(`const done = arguments[0];
      window.__YOL__.core.invoke('pairing_peers_list', {}).then(async (peers) =>
        done(await window.__YOL__.core.invoke('pairing_safety_number', { peerId: peers[0].id })));`);
    const shownOnB = number(result.replace(/\s+/g, ' '));
    assert.ok(shownOnB, `a safety number on B: ${result}`);
    assert.equal(shownOnB, peerOfA.replace(/\s+/g, ' ').trim());
    await b.execute('document.getElementById("pair-scan-result").scrollIntoView({ block: "center" })');
    await sleep(300);
    await shot(b, 'pair-result-1100x820');

    // Each learned the other's home relays while pairing: Devices says where the other is reached.
    for (const [app, other, first, second] of [[a, 'Bob', relay2, relay], [b, 'Alice & Co', relay, relay2]]) {
      await openPairTab(app);
      const line = await waitFor('the relays line', () => app.execute(
        'return document.querySelector("#pair-devices-list .trust-device-relays")?.textContent ?? null'));
      assert.ok(line.startsWith(`Reached through ${whereOf(first)} (then ${whereOf(second)}) · ${other} told this on `), line);
      await app.execute('document.getElementById("pair-devices-section").scrollIntoView({ block: "start" })');
    }
    await shot(a, 'devices-dark-1100x820');
    await b.windowRect({ width: 520, height: 560 });
    await sleep(300);
    await b.execute('document.getElementById("pair-devices-section").scrollIntoView({ block: "start" })');
    await shot(b, 'devices-520x560');
    await b.windowRect({ width: 1100, height: 820 });
  });

  test('a sealed vault goes directly to the other window, confirmed, and opens from its inbox', async () => {
    const message = 'The spare key is under the third flowerpot.';
    await a.click('button[data-app-tab="lock"]');
    // Meant for Bob: a "Just for me" vault would be asked about before it is sent.
    await a.click('#vault-mode-share');
    await a.type('#vault-encrypt-message', message);
    await a.type('#vault-encrypt-password', VAULT_PASSPHRASE);
    await a.click('#vault-lock-preset-quick');
    await waitFor('the lock button', () => a.execute('return !document.getElementById("vault-encrypt-submit").disabled'));
    await a.click('#vault-encrypt-submit');
    await waitFor('the send-to-peer button', () => a.execute(
      'return getComputedStyle(document.getElementById("vault-send-peer-btn")).display !== "none"'), { timeoutMs: 60000 });
    await a.click('#vault-send-peer-btn');
    await waitFor('the peer picker', () => a.execute(
      'return document.querySelectorAll("#vault-send-peer-list .pair-peer-info").length === 1'));
    await shot(a, 'send-picker-1100x820');
    const known = appWindows(display.display, pidA);
    await a.click('#pair-send-seal-check');
    await a.click('#vault-send-peer-list .pair-peer-info');
    // The page's own masked dialog, with a confirmation field.
    await waitFor('the seal dialog', () => a.execute('return !!document.getElementById("trust-phrase-dialog")'));
    assert.match(await a.execute(valueOf('trust-phrase-text')), /^Enter a seal phrase for extra protection\./);
    await a.type('#trust-phrase-input', SEAL_PHRASE);
    await a.type('#trust-phrase-confirm', SEAL_PHRASE);
    await shot(a, 'seal-dialog-1100x820');
    await a.click('#trust-phrase-ok');

    // B's window listens for its paired devices: the vault goes directly, no question asked,
    // and "delivered" only once B has stored it.
    await waitFor('the send result', () => a.execute('return window.__said.some((s) => s.startsWith("alert: "))'),
      { timeoutMs: 60000 });
    const said = await a.execute('return window.__said');
    assert.deepEqual(said.filter((s) => !s.startsWith('prompt: ')), ['alert: Delivered to Bob directly (sealed).']);
    await answerWindow(display.display, pidA, known, ['Return']);
    // A keeps a record of it: delivered directly.
    await openPairTab(a);
    await waitText(a, 'pair-sent-list', (t) => /To Bob.*Delivered directly/s.test(t), 'the sent record');
    await a.execute('document.getElementById("pair-sent-list").scrollIntoView({ block: "center" })');
    await shot(a, 'sent-1100x820');
    await a.windowRect({ width: 520, height: 560 });
    await sleep(300);
    await a.execute('document.getElementById("pair-sent-list").scrollIntoView({ block: "center" })');
    await shot(a, 'sent-520x560');
    await a.windowRect({ width: 1100, height: 820 });

    // B: the inbox lists the vault (not the chat traffic) and opening it fills the Open panel.
    await openPairTab(b);
    await b.click('#pair-relay-inbox-btn');
    await waitFor('an inbox row', () => b.execute('return document.querySelectorAll("#pair-relay-inbox-list .pair-inbox-row").length === 1'),
      { timeoutMs: 30000 }).catch(async (e) => {
      throw new Error(`${e.message}; inbox: ${await b.execute(valueOf('pair-relay-inbox-list'))}; relay log: ${relay.log()}`);
    });
    await b.execute('document.getElementById("pair-relay-inbox-list").scrollIntoView({ block: "center" })');
    assert.match(await b.execute(valueOf('pair-relay-inbox-list')), /From: Alice & Co \/ laptop.*direct/s);
    await shot(b, 'relay-inbox-1100x820');
    await b.click('#pair-relay-inbox-list .pair-inbox-open');
    await waitFor('the unseal dialog', () => b.execute('return !!document.getElementById("trust-phrase-dialog")'));
    assert.match(await b.execute(valueOf('trust-phrase-text')), /seal phrase/);
    await b.type('#trust-phrase-input', SEAL_PHRASE);
    await b.click('#trust-phrase-ok');
    await waitFor('the Open panel to hold the unsealed vault', () => b.execute(
      'const v = document.getElementById("vault-decrypt-input").value; return v.includes("ciphertext") && !v.includes("YOL-SEAL")'));
    await b.type('#vault-decrypt-password', VAULT_PASSPHRASE);
    await b.click('#vault-decrypt-submit');
    const opened = await waitText(b, 'vault-decrypt-result-text', (t) => t.length > 0, 'the opened vault', 60000);
    assert.equal(opened, message);

    // Taken off the relay once; kept in the inbox, marked opened, until Bob removes it.
    await openPairTab(b);
    await b.click('#pair-relay-inbox-btn');
    await waitText(b, 'pair-relay-inbox-list', (t) => /direct · opened/.test(t), 'the item marked opened');
    assert.equal(await b.execute('return document.querySelectorAll("#pair-relay-inbox-list .pair-inbox-row").length'), 1);
  });

  test('chat messages travel both ways, encrypted, with badges', async () => {
    const send = async (app, text) => {
      await app.type('#chat-input', text);
      await app.click('#chat-send-btn');
    };
    const bubbles = (app) => app.execute(
      'return [...document.querySelectorAll("#chat-messages .chat-msg")].map((m) => m.textContent)');
    const openConversation = async (app) => {
      await app.click('#app-tab-chat');
      await waitFor('a peer row', () => app.execute('return document.querySelector("#chat-peer-list .chat-peer") !== null'));
      await app.click('#chat-peer-list .chat-peer');
      await waitFor('the unlocked conversation', () => app.execute(
        'return document.getElementById("chat-input-bar").classList.contains("chat-input-bar-visible")'));
    };

    await openConversation(a);
    await send(a, 'Hi Bob <b>not bold</b>');
    await waitFor('the sent mark', async () => (await bubbles(a)).some((t) => t.includes('not bold') && t.includes('✓')),
      { timeoutMs: 60000 });

    // B's poll (every 8 s) brings it in; the tab badge counts it until the thread is opened.
    await b.click('#app-tab-chat');
    await waitFor('the unread badge on B', () => b.execute(
      'const e = document.getElementById("chat-badge"); return e.style.display !== "none" && e.textContent === "1"'),
    { timeoutMs: 40000, intervalMs: 250 });
    await shot(b, 'chat-list-1100x820');
    await openConversation(b);
    // With the backup banner up, the input still sits inside the window and the page does not scroll.
    const inputInView = (app) => app.execute(`
      const r = document.getElementById('chat-input').getBoundingClientRect();
      return { banner: !document.getElementById('identity-risk-banner').hidden,
        inView: r.height > 0 && r.top >= 0 && r.bottom <= innerHeight,
        pageScrolls: document.scrollingElement.scrollHeight > innerHeight };`);
    assert.deepEqual(await inputInView(b), { banner: true, inView: true, pageScrolls: false }, '1100x820');
    await waitFor('the message on B', async () => (await bubbles(b)).some((t) => t.includes('Hi Bob <b>not bold</b>')));
    assert.equal(await b.execute('return document.querySelector("#chat-messages b")'), null, 'shown as text');
    await send(b, 'Hi Alice, got the key.');
    await waitFor('the reply on A', async () => (await bubbles(a)).some((t) => t.includes('got the key')),
      { timeoutMs: 40000, intervalMs: 250 });
    // B's poll stored A's message, so its receipt comes back with the reply: delivered.
    await waitFor('the delivered mark on A', async () => (await bubbles(a)).some((t) => t.includes('not bold') && t.includes('✓✓')),
      { timeoutMs: 40000, intervalMs: 250 });
    await shot(a, 'chat-thread-1100x820');

    // The stored history holds ciphertext records only.
    const stored = readFileSync(join(dataB.dir, 'com.brightfold.yol', 'chat-messages.json'), 'utf8');
    assert.ok(!stored.includes('not bold') && !stored.includes('got the key'), 'no plain text on disk');

    // Narrow window: the thread replaces the list.
    await b.windowRect({ width: 520, height: 560 });
    await sleep(300);
    assert.deepEqual(await inputInView(b), { banner: true, inView: true, pageScrolls: false }, '520x560');
    await shot(b, 'chat-thread-520x560');
    await b.click('#chat-thread-back');
    await shot(b, 'chat-list-520x560');
    await openPairTab(b);
    await shot(b, 'pair-520x560');
    await b.windowRect({ width: 1100, height: 820 });
  });

  test('an identity backup is written and restored through the file dialogs', async () => {
    const file = join(dataA.dir, 'identity-backup.json');
    const backupPhrase = 'twelve chars plus';
    await openPairTab(a);
    await a.click('#backup-export-btn');
    await a.type('#backup-export-passphrase', backupPhrase);
    await a.type('#backup-export-passphrase-confirm', backupPhrase);
    const known = appWindows(display.display, pidA);
    await a.click('#backup-export-go-btn');
    // The save dialog: the name field takes a whole path.
    await answerWindow(display.display, pidA, known, ['ctrl+a', { type: file }, 'Return']);
    const saved = await waitText(a, 'backup-export-status', (t) => /Backup saved to/.test(t), 'the saved backup', 60000);
    assert.ok(saved.includes(file), saved);
    assert.ok(existsSync(file));
    await waitText(a, 'identity-backup-status-text', (t) => /^Last backup: /.test(t), 'the last-backup line');

    await a.click('#backup-import-btn');
    const beforePick = appWindows(display.display, pidA);
    await a.click('#backup-import-pick-btn');
    await answerWindow(display.display, pidA, beforePick, ['ctrl+l', { type: file }, 'Return']);
    await waitText(a, 'backup-import-filename', (t) => /Loaded: identity-backup.json/.test(t), 'the loaded file');
    await a.type('#backup-import-passphrase', backupPhrase);
    const beforeWarning = appWindows(display.display, pidA);
    await a.click('#backup-import-go-btn');
    // Over an existing identity the page warns of the competing device first.
    await answerWindow(display.display, pidA, beforeWarning, ['Return']);
    const restored = await waitText(a, 'backup-import-status', (t) => /^Restored\./.test(t) || /failed/.test(t), 'the restore');
    assert.match(restored, /^Restored\. You are now Alice & Co \(laptop\) · fingerprint [0-9a-f]{16} · 1 paired device taken from the backup\./);
    await a.execute('document.getElementById("backup-import-status").scrollIntoView({ block: "center" })');
    await sleep(300);
    await shot(a, 'backup-restored-1100x820');
    await a.windowRect({ width: 520, height: 560 });
    await sleep(300);
    await shot(a, 'backup-restored-520x560');
    await a.windowRect({ width: 1100, height: 820 });
  });

  test('Bob removes the pairing: Alice sees it in Devices and the chat, and removes it too', async () => {
    await openPairTab(b);
    const known = appWindows(display.display, pidB);
    await b.click('#pair-devices-list .trust-unpair');
    await answerWindow(display.display, pidB, known, ['Return']);
    await waitFor('the pairing gone on B', () => b.execute(
      'return document.getElementById("pair-devices-list").textContent.startsWith("No paired devices")'));

    // The sealed notice reaches Alice through Bob's first relay, her second.
    await waitFor('the notice on A', () => a.executeAsync(`const done = arguments[0];
      window.__YOL__.core.invoke('pairing_peers_list', {}).then((p) => done(p.length === 1 && !!p[0].removed_by_peer_at));`),
    { timeoutMs: 60000, intervalMs: 500 });
    await openPairTab(a);
    const removed = await waitFor('the removed row', () => a.execute(
      'return document.querySelector("#pair-devices-list .trust-device-removed")?.textContent ?? null'));
    assert.equal(removed, 'Bob removed this pairing. Nothing more is sent to this device. Remove Bob too');
    await a.execute('document.getElementById("pair-devices-section").scrollIntoView({ block: "start" })');
    await shot(a, 'devices-removed-dark-1100x820');

    await a.click('#app-tab-chat');
    await a.click('#chat-peer-list .chat-peer');
    await waitFor('the notice in the chat', () => a.execute(
      'const n = document.getElementById("chat-removed-notice"); return !!n && !n.hidden'));
    assert.equal(await a.execute(
      'return document.getElementById("chat-input-bar").classList.contains("chat-input-bar-visible")'), false);
    await shot(a, 'chat-removed-dark-1100x820');
    await a.windowRect({ width: 520, height: 560 });
    await sleep(300);
    await shot(a, 'chat-removed-dark-520x560');
    await a.windowRect({ width: 1100, height: 820 });
    await a.click('#chat-removed-notice button');
    await waitFor('no peer left on A', () => a.executeAsync(`const done = arguments[0];
      window.__YOL__.core.invoke('pairing_peers_list', {}).then((p) => done(p.length === 0));`));
  });

  test('a home relay that stops answering: the inbox check names it, Settings says since when', async () => {
    await relay.stop();
    await openPairTab(a);
    await a.click('#pair-relay-inbox-btn');
    const hint = await waitText(a, 'pair-relay-inbox-list', (t) => /did not answer/.test(t), 'the relay named', 30000);
    assert.match(hint, new RegExp(`^Not checked: ${whereOf(relay)} did not answer\\. The other relays were\\.`));
    await a.execute('document.getElementById("pair-relay-inbox-section").scrollIntoView({ block: "start" })');
    await shot(a, 'inbox-relay-down-dark-1100x820');
    await a.click('#app-tab-settings');
    const down = await waitFor('the unreachable line', () => a.execute(
      'return document.querySelector("#settings-relay-list .settings-relay-row:nth-child(1) .settings-relay-down")?.textContent ?? null'));
    assert.match(down, /^Unreachable since \d{1,2}:\d{2}/);
    await shot(a, 'settings-relay-down-dark-1100x820');
    await a.windowRect({ width: 520, height: 560 });
    await sleep(300);
    await shot(a, 'settings-relay-down-dark-520x560');
    await a.windowRect({ width: 1100, height: 820 });
  });
});
