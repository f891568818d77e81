// Two real windows on a local relay, where a person could lose a vault or be told something
// untrue: the panels follow a pairing and a restored backup at once; a chat phrase that does
// not open the conversation is refused before anything is reported, and a message read after
// all moves the sender's mark back; an inbox vault survives Open, closing the window and a
// restart, and is marked opened once its phrase opened it.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  AppDriver, answerWindow, appWindows, ensureDisplay, mainWindow, outputDir, screenshot, sleep, startRelay, tempDir,
  textOf, waitFor, waitForReady, waitText, xdotool,
} from './support.mjs';

const PHRASE = 'purple otter under the bridge';
const WRONG = 'purple otter under the bridges';
const VAULT_PHRASE = 'correct-horse-battery-staple-42';
const BACKUP_PHRASE = 'twelve chars plus';

// Every command the page calls, by name, from now on.
const recordCommands = `
  if (!window.__invoked) {
    window.__invoked = [];
    const core = window.__YOL__.core;
    const original = core.invoke.bind(core);
    core.invoke = (name, args) => { window.__invoked.push(name); return original(name, args); };
  }`;

const invoke = (app, name, args = {}) => app.executeAsync(`const done = arguments[arguments.length - 1];
  window.__YOL__.core.invoke(arguments[0], arguments[1]).then((v) => done({ v }), (e) => done({ e: String(e) }));`,
name, args).then((r) => {
  if ('e' in r) throw new Error(`${name}: ${r.e}`);
  return r.v;
});

const bubbles = (app) => app.execute(
  'return [...document.querySelectorAll("#chat-messages .chat-msg")].map((m) => m.textContent)');

describe('nothing lost, nothing marked falsely', () => {
  let display;
  let relay;
  let relayDir;
  const dirs = {};
  const apps = {};
  let env;
  let annId;
  let bobId;
  const shots = join(outputDir(), 'no-loss');

  const start = async (who) => {
    apps[who] = await AppDriver.start({ env: { ...env, XDG_DATA_HOME: dirs[who].dir }, display: display.display });
    await waitForReady(apps[who], 90000);
    await apps[who].execute(recordCommands);
    return apps[who];
  };
  // One window's contents, at both sizes the app is checked at.
  const shot = async (app, name, { narrow = true, scrollTo = null } = {}) => {
    mkdirSync(shots, { recursive: true });
    const main = mainWindow(display.display, app.appPid());
    for (const [w, h] of narrow ? [[1100, 820], [520, 560]] : [[1100, 820]]) {
      await app.windowRect({ width: w, height: h });
      await sleep(300);
      if (scrollTo) await app.execute('document.getElementById(arguments[0])?.scrollIntoView({ block: "center" })', scrollTo);
      xdotool(display.display, 'windowraise', main);
      await sleep(300);
      await screenshot(display.display, join(shots, `${name}-${w}x${h}.png`), main);
    }
    await app.windowRect({ width: 1100, height: 820 });
  };
  const openPairTab = async (app) => {
    await app.click('#app-tab-pair');
    await sleep(500);
  };

  before(async () => {
    display = await ensureDisplay();
    relayDir = tempDir('yol-e2e-relay-');
    relay = await startRelay(relayDir.dir);
    env = { ...relay.env, YOL_ADVERTISE_ADDR: '127.0.0.1' };
    for (const who of ['ann', 'bob', 'fresh']) dirs[who] = tempDir(`yol-e2e-${who}-`);
    await start('ann');
    await start('bob');
  });

  after(async () => {
    for (const app of Object.values(apps)) if (app) await app.stop();
    if (relay) await relay.stop();
    for (const d of [...Object.values(dirs), relayDir]) if (d) d.remove();
    if (display) await display.stop();
  });

  test('a pairing shows at once in the backup status and the Devices list, without a tab switch', async () => {
    const { ann, bob } = apps;
    await openPairTab(ann);
    await waitText(ann, 'identity-backup-status-text', (t) => /^No identity yet/.test(t), 'no identity yet');
    await waitText(ann, 'pair-devices-list', (t) => /No paired devices yet/.test(t), 'no devices yet');

    const card = await invoke(ann, 'pairing_show_qr', { name: 'Ann', device: 'laptop' });
    const paired = await invoke(bob, 'pairing_accept_invite', { qrText: card.qr_text, ownName: 'Bob', ownDevice: 'phone' });
    annId = paired.id;
    bobId = await invoke(bob, 'pairing_own_public_hex');

    await waitText(ann, 'identity-backup-status-text', (t) => /^You've never backed up your identity\./.test(t),
      "Ann's backup status after the pairing");
    await waitText(ann, 'pair-devices-list', (t) => /Bob/.test(t), "Ann's Devices list after the pairing");
    await shot(ann, 'paired-panels', { narrow: false, scrollTo: 'pair-devices-list' });

    // Both agree on the chat phrase (no history yet: nothing to check it against).
    assert.equal(await ann.execute('return window.yolSetPhraseForPeer(arguments[0], arguments[1])', bobId, PHRASE), true);
    assert.equal(await bob.execute('return window.yolSetPhraseForPeer(arguments[0], arguments[1])', annId, PHRASE), true);
  });

  test('a mistyped phrase is refused before anything is reported; a message read after all moves the mark back', async () => {
    const { ann, bob } = apps;
    const openConversation = async (app) => {
      await app.click('#app-tab-chat');
      await waitFor('a peer row', () => app.execute('return document.querySelector("#chat-peer-list .chat-peer") !== null'));
      await app.click('#chat-peer-list .chat-peer');
    };
    const send = async (text) => {
      await ann.type('#chat-input', text);
      await ann.click('#chat-send-btn');
    };
    const markOf = async (text) => (await bubbles(ann)).find((t) => t.includes(text)) || '';
    const unlockWith = async (phrase) => {
      await bob.click('#chat-lock-btn');
      await waitFor('the phrase dialog', () => bob.execute(
        'return document.getElementById("chat-phrase-dialog").classList.contains("chat-phrase-visible")'));
      await bob.type('#chat-phrase-input', phrase);
      await bob.click('#chat-phrase-ok');
    };

    await openConversation(ann);
    await send('first message');
    await openConversation(bob);
    await waitFor('the message on Bob', async () => (await bubbles(bob)).some((t) => t.includes('first message')),
      { timeoutMs: 40000, intervalMs: 250 });
    await waitFor('the delivered mark on Ann', async () => (await markOf('first message')).includes('✓✓'),
      { timeoutMs: 40000, intervalMs: 250 });

    // Bob locks and mistypes the phrase: refused in the dialog, the conversation stays as it was.
    await bob.click('#chat-lock-btn');
    await bob.execute('window.__invoked.length = 0');
    await unlockWith(WRONG);
    const refused = () => waitFor('the refusal', () => bob.execute(
      'const r = document.getElementById("chat-phrase-refused"); return r && !r.hidden ? r.textContent : null'));
    const refusal = await refused();
    assert.equal(refusal.trim(),
      "This phrase does not open Ann's messages. Check it against Ann's phrase check code. Use it anyway");
    assert.equal(await bob.execute('return getComputedStyle(document.getElementById("chat-phrase-generate").parentNode).display'),
      'none', 'no random words for a conversation with history');
    await shot(bob, 'phrase-refused');
    await bob.click('#chat-phrase-cancel');
    assert.equal(await bob.execute('return window.yolHasPhraseForPeer(arguments[0])', annId), false);
    // Nothing was reported, so Ann's mark stays.
    await sleep(9000); // one chat poll of Ann's
    assert.ok((await markOf('first message')).includes('✓✓'));
    assert.ok(!(await bob.execute('return window.__invoked')).includes('chat_report_unreadable'));

    // Kept on purpose: the message already read is not reported; a new one is, and Ann sees ✗.
    await unlockWith(WRONG);
    await refused();
    await bob.click('#chat-phrase-anyway');
    await send('second message');
    await waitFor('the unreadable mark on Ann', async () => (await markOf('second message')).includes('✗'),
      { timeoutMs: 60000, intervalMs: 250 });
    assert.ok((await markOf('first message')).includes('✓✓'), 'a message read there stays delivered');

    // The right phrase: it opens the newest message, and Ann's mark moves back.
    await bob.click('#chat-lock-btn');
    await unlockWith(PHRASE);
    await waitFor('both messages read on Bob', async () => {
      const b = await bubbles(bob);
      return b.some((t) => t.includes('first message')) && b.some((t) => t.includes('second message'));
    }, { timeoutMs: 30000 });
    await waitFor('the mark back on Ann', async () => (await markOf('second message')).includes('✓✓'),
      { timeoutMs: 60000, intervalMs: 250 });
    assert.ok(!(await markOf('second message')).includes('could not read'));
    await shot(ann, 'mark-back', { narrow: false });
  });

  test('an inbox vault survives Open, closing the window and a restart; opening it marks it opened', async () => {
    const { ann } = apps;
    const message = 'The spare key is under the third flowerpot.';
    await ann.click('button[data-app-tab="lock"]');
    await ann.click('#vault-mode-share');
    await ann.type('#vault-encrypt-message', message);
    await ann.type('#vault-encrypt-password', VAULT_PHRASE);
    await ann.click('#vault-lock-preset-quick');
    await waitFor('the lock button', () => ann.execute('return !document.getElementById("vault-encrypt-submit").disabled'));
    await ann.click('#vault-encrypt-submit');
    const vault = await waitText(ann, 'vault-encrypt-result-json', (t) => t.includes('ciphertext'), 'the locked vault', 60000);
    await invoke(ann, 'deliver_vault', {
      peerId: bobId, vaultBytes: [...Buffer.from(vault.trim(), 'utf8')], filename: 'ann-note.vault.json', note: null,
    });

    let bob = apps.bob;
    await openPairTab(bob);
    await bob.click('#pair-relay-inbox-btn');
    await waitFor('the inbox row', () => bob.execute('return document.querySelectorAll(".pair-inbox-row").length === 1'));
    await bob.click('.pair-inbox-open');
    await waitFor('the vault in the Open tab', () => bob.execute(
      'return document.getElementById("vault-decrypt-input").value.includes("ciphertext")'));
    await shot(bob, 'inbox-loaded', { scrollTo: 'vault-decrypt-status' });

    // The window closes before the phrase is typed: nothing is lost.
    await bob.stop();
    bob = await start('bob');
    await openPairTab(bob);
    await waitFor('the vault still in the inbox', () => bob.execute(
      'return document.querySelectorAll(".pair-inbox-row").length === 1'), { timeoutMs: 30000 });
    assert.doesNotMatch(await textOf(bob, 'pair-relay-inbox-list'), /opened/);
    await bob.click('.pair-inbox-open');
    await waitFor('the vault in the Open tab', () => bob.execute(
      'return document.getElementById("vault-decrypt-input").value.includes("ciphertext")'));
    await bob.type('#vault-decrypt-password', VAULT_PHRASE);
    await bob.click('#vault-decrypt-submit');
    assert.equal(await waitText(bob, 'vault-decrypt-result-text', (t) => t.length > 0, 'the opened vault', 60000), message);

    const items = await waitFor('the item marked opened', async () => {
      const list = await invoke(bob, 'inbox_list');
      return list.items.length === 1 && list.items[0].opened === true ? list.items : null;
    });
    assert.equal(items[0].filename, 'ann-note.vault.json');
    await openPairTab(bob);
    await waitText(bob, 'pair-relay-inbox-list', (t) => /opened/.test(t), 'the opened mark in the list');
    await shot(bob, 'inbox-opened', { scrollTo: 'pair-relay-inbox-list' });
    // The sender's record still says it arrived.
    await openPairTab(ann);
    await waitText(ann, 'pair-sent-list', (t) => /Delivered directly|Received by Bob/.test(t), "Ann's sent record");
  });

  test('a backup restored into a fresh install shows in every panel at once', async () => {
    const backup = await invoke(apps.ann, 'export_identity_backup', { passphrase: BACKUP_PHRASE });
    const file = join(dirs.fresh.dir, 'ann-backup.json');
    writeFileSync(file, backup);
    await apps.ann.stop();
    apps.ann = null;

    const fresh = await start('fresh');
    const pid = fresh.appPid();
    await openPairTab(fresh);
    await waitText(fresh, 'identity-backup-status-text', (t) => /^No identity yet/.test(t), 'no identity yet');
    await fresh.click('#backup-import-btn');
    const beforePick = appWindows(display.display, pid);
    await fresh.click('#backup-import-pick-btn');
    await answerWindow(display.display, pid, beforePick, ['ctrl+l', { type: file }, 'Return']);
    await waitText(fresh, 'backup-import-filename', (t) => /Loaded: ann-backup.json/.test(t), 'the loaded file');
    await fresh.type('#backup-import-passphrase', BACKUP_PHRASE);
    await fresh.click('#backup-import-go-btn');
    const restored = await waitText(fresh, 'backup-import-status', (t) => /^Restored\.|failed/.test(t), 'the restore', 60000);
    assert.match(restored, /^Restored\. You are now Ann \(laptop\) · fingerprint [0-9a-f]{16} · 1 paired device taken from the backup\.$/);

    // No reload, no tab switch: the backup state, the Devices list and the Chat list follow.
    await waitText(fresh, 'identity-backup-status-text', (t) => /^Last backup: /.test(t), 'the backup state');
    await waitText(fresh, 'pair-devices-list', (t) => /Bob/.test(t), 'the Devices list');
    await shot(fresh, 'restored', { scrollTo: 'backup-import-status' });
    await fresh.click('#app-tab-chat');
    await waitText(fresh, 'chat-peer-list', (t) => /Bob/.test(t), 'the Chat list');
  });
});
