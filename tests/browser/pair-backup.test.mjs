// The identity backup section and the warning banner: when the banner shows, the status
// sentence, the export form's checks and its 6 s watchdog (fake clock), and the restore form.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fireEvent, setAnswer, setupSuite, stubCalls, waitFor } from './harness.mjs';
import { assertNothingInjected, callsOf, openPair, settle, statusOf, text, untilStatus, visible } from './pair-fixture.mjs';

let suite;
before(async () => { suite = await setupSuite(); });
after(async () => { await suite?.close(); });

const st = (has_identity, has_never_backed_up, peer_count, last_backup_at = '') =>
  ({ value: { has_identity, has_never_backed_up, last_backup_at, peer_count } });
const NEVER = "You've never backed up your identity. If you lose this computer without a backup, you'll need to re-pair every device.";
const statusCalls = async (page) => (await stubCalls(page, 'identity_backup_status')).length;

async function refreshVia(page) {
  const n = await statusCalls(page);
  await page.click('#app-tab-pair');
  await waitFor(async () => (await statusCalls(page)) > n);
  await page.waitForTimeout(50);
}

describe('banner and status', () => {
  test('the banner shows only for an identity with peers and no backup; the sentence follows the state', async () => {
    const { context, page, logs } = await openPair(suite, { identity_backup_status: st(true, true, 2) });
    // The first refresh runs by itself shortly after load.
    await waitFor(() => visible(page, 'identity-risk-banner'));
    assert.equal(await text(page, 'identity-risk-peer-count'), '2 devices');
    assert.equal((await text(page, 'identity-risk-banner')).replace(/\s+/g, ' ').trim(),
      // The warning sign is drawn (an SVG), not a character.
      "Back up your identity. You've paired with 2 devices. If this computer is lost or wiped, your private key goes with it " +
      "and you'll need to re-pair everything. Takes 10 seconds. Back up now ×");
    assert.equal(await text(page, 'identity-backup-status-text'), NEVER);
    assert.equal(await page.evaluate(() => document.querySelector('#identity-backup-status-text strong').textContent),
      "You've never backed up your identity.");

    const cases = [
      [st(false, true, 0), false, 'No identity yet — pair a device first, then back up.'],
      [st(true, true, 0), false, NEVER],
      [st(true, false, 3, '2024-05-01T10:20:30.123456789Z'), false, 'Last backup: 2024-05-01 10:20:30 (UTC). Refresh your backup after major changes.'],
      [st(false, true, 4), false, 'No identity yet — pair a device first, then back up.'],
      [st(true, true, 1), true, NEVER],
    ];
    for (const [answer, banner, sentence] of cases) {
      await setAnswer(page, 'identity_backup_status', answer);
      await refreshVia(page);
      assert.equal(await visible(page, 'identity-risk-banner'), banner, JSON.stringify(answer));
      assert.equal(await text(page, 'identity-backup-status-text'), sentence);
    }
    assert.equal(await text(page, 'identity-risk-peer-count'), '1 device');

    // A failing status call changes nothing and is only logged.
    await setAnswer(page, 'identity_backup_status', { error: 'peer store mutex poisoned: x' });
    await refreshVia(page);
    assert.equal(await visible(page, 'identity-risk-banner'), true);
    assert.equal(await text(page, 'identity-backup-status-text'), NEVER);
    assert.ok(logs.some((l) => l.type === 'error' && l.text.startsWith('identity_backup_status failed:')));
    await context.close();
  });

  test('dismissing lasts for the session; "Back up now" opens the export form on the Pair tab', async () => {
    const { context, page } = await openPair(suite, { identity_backup_status: st(true, true, 1) });
    await waitFor(() => visible(page, 'identity-risk-banner'));
    await page.click('#identity-risk-banner-cta');
    await waitFor(() => visible(page, 'backup-export-panel'));
    assert.equal(await page.evaluate(() => document.getElementById('app-tab-pair').classList.contains('app-tab-active')), true);
    assert.equal(await visible(page, 'app-panel-pair'), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'backup-export-passphrase');

    await page.click('#identity-risk-banner-dismiss');
    assert.equal(await visible(page, 'identity-risk-banner'), false);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('yol_identity_risk_banner_dismissed_this_session')), '1');
    await refreshVia(page);
    assert.equal(await visible(page, 'identity-risk-banner'), false);
    await page.reload();
    await waitFor(async () => (await statusCalls(page)) >= 1);
    await page.waitForTimeout(50);
    assert.equal(await text(page, 'identity-backup-status-text'), NEVER);
    assert.equal(await visible(page, 'identity-risk-banner'), false);
    await context.close();
  });
});

describe('export', () => {
  const FILE = /^yol-identity-backup-\d{4}-\d\d-\d\d\.json$/;
  const SAVED = 'Backup saved to /home/u/yol.json. Keep it somewhere safe — 1Password, encrypted USB, or similar. ' +
    'The phrase is the only thing protecting it.';
  // This platform's words: no "macOS", "Cmd+Tab" or "menu bar" on Linux.
  const WARN = 'Still waiting… if the password prompt or save dialog is hidden behind the window, click outside ' +
    "this app (Alt+Tab). If it's truly stuck, press Cancel and try again.";

  async function fillExport(page, pass, confirm = pass) {
    await page.fill('#backup-export-passphrase', pass);
    await page.fill('#backup-export-passphrase-confirm', confirm);
    await page.click('#backup-export-go-btn');
  }

  test('length counted in characters and matching confirmation, before any command', async () => {
    const { context, page } = await openPair(suite, { save_identity_backup: { pending: true } });
    await page.click('#app-tab-pair');
    await page.click('#backup-export-btn');
    const SHORT = 'The phrase must be at least 12 characters.';
    for (const [pass, confirm, want] of [
      ['eleven char', 'eleven char', SHORT],
      ['😀'.repeat(11), '😀'.repeat(11), SHORT], // 22 UTF-16 units, 11 characters
      ['twelve chars', 'twelve charz', 'The two phrases differ.'],
    ]) {
      await fillExport(page, pass, confirm);
      assert.deepEqual(await statusOf(page, 'backup-export-status'), { text: want, cls: 'app-status app-status-err' }, pass);
    }
    assert.equal((await stubCalls(page, 'save_identity_backup')).length, 0);
    await fillExport(page, '😀'.repeat(12));
    await waitFor(async () => (await stubCalls(page, 'save_identity_backup')).length === 1);
    const [args] = await callsOf(page, 'save_identity_backup');
    assert.deepEqual(Object.keys(args), ['passphrase', 'filename']);
    assert.equal(args.passphrase, '😀'.repeat(12));
    assert.match(args.filename, FILE);
    // The page no longer exports the text itself.
    assert.equal((await stubCalls(page, 'export_identity_backup')).length, 0);
    assert.deepEqual(await statusOf(page, 'backup-export-status'), { text: 'Encrypting backup…', cls: 'app-status' });
    assert.equal(await page.evaluate(() => document.getElementById('backup-export-go-btn').disabled), true);

    // Cancel resets the forms.
    await page.click('#backup-export-cancel-btn');
    assert.equal(await visible(page, 'backup-export-panel'), false);
    assert.deepEqual(await page.evaluate(() => ['backup-export-passphrase', 'backup-export-passphrase-confirm']
      .map((id) => document.getElementById(id).value)), ['', '']);
    assert.equal(await text(page, 'backup-export-status'), '');
    await context.close();
  });

  test('a save dialog left open past 6 s shows the warning; saving then still reports the path', async () => {
    const { context, page } = await openPair(suite, { save_identity_backup: { pending: true } });
    await page.click('#app-tab-pair');
    // The load-time and tab-click refreshes have run before time is frozen.
    await waitFor(async () => (await statusCalls(page)) >= 2);
    await page.clock.install();
    // Paused: only runFor moves time, so a slow machine cannot push the 6 s warning early.
    await page.clock.pauseAt(Date.now() + 1000);
    await page.click('#backup-export-btn');
    await fillExport(page, 'correct horse battery');
    await waitFor(async () => (await stubCalls(page, 'save_identity_backup')).length === 1);

    await page.clock.runFor(5900);
    assert.match(await text(page, 'backup-export-status'), /^Encrypting/);
    await page.clock.runFor(200);
    assert.deepEqual(await statusOf(page, 'backup-export-status'), { text: WARN, cls: 'app-status app-status-warn' });
    assert.equal(await page.evaluate(() => document.getElementById('backup-export-go-btn').disabled), true);

    const before = await statusCalls(page);
    await settle(page, 'save_identity_backup',
      { value: { saved: true, path: '/home/u/yol.json', last_backup_at: '2024-01-01T00:00:00.000000000Z' } });
    await untilStatus(page, 'backup-export-status', /^Backup saved/);
    assert.deepEqual(await statusOf(page, 'backup-export-status'), { text: SAVED, cls: 'app-status app-status-ok' });
    assert.equal(await page.evaluate(() => document.getElementById('backup-export-go-btn').disabled), false);
    await waitFor(async () => (await statusCalls(page)) === before + 1);
    await context.close();
  });

  test('cancelled save, export errors and a missing path; the watchdog never fires after the end', async () => {
    const { context, page } = await openPair(suite, {
      save_identity_backup: { value: { saved: false, path: null, last_backup_at: null } },
    });
    await page.click('#app-tab-pair');
    // The load-time and tab-click refreshes have run before time is frozen.
    await waitFor(async () => (await statusCalls(page)) >= 2);
    await page.clock.install();
    await page.click('#backup-export-btn');
    const refreshes = await statusCalls(page);
    const outcomes = [
      [null, 'Save cancelled.', 'app-status app-status-info'],
      [{ error: 'no identity yet — pair a device first' }, 'Export failed: no identity yet — pair a device first', 'app-status app-status-err'],
      [{ error: 'internal bug: passphrase must be at least 12 characters' }, 'Export failed: The phrase must be at least 12 characters.' +
        'Detailsinternal bug: passphrase must be at least 12 characters', 'app-status app-status-err'],
      [{ error: '' }, 'Export failed: unknown', 'app-status app-status-err'],
    ];
    for (const [exportAnswer, want, cls] of outcomes) {
      if (exportAnswer) await setAnswer(page, 'save_identity_backup', exportAnswer);
      await fillExport(page, 'correct horse battery');
      await untilStatus(page, 'backup-export-status', new RegExp('^' + want.slice(0, 10)));
      await page.clock.runFor(7000);
      assert.deepEqual(await statusOf(page, 'backup-export-status'), { text: want, cls });
      assert.equal(await page.evaluate(() => document.getElementById('backup-export-go-btn').disabled), false);
    }
    assert.equal(await statusCalls(page), refreshes, 'no refresh without a saved backup');

    // Saved without a path: the file name stands in.
    await setAnswer(page, 'save_identity_backup', { value: { saved: true } });
    await fillExport(page, 'correct horse battery');
    await untilStatus(page, 'backup-export-status', /^Backup saved/);
    assert.match(await text(page, 'backup-export-status'), /^Backup saved to yol-identity-backup-\d{4}-\d\d-\d\d\.json\. Keep it/);
    await context.close();
  });
});

describe('restore', () => {
  test('pick, passphrase and restore, with every failure text', async () => {
    const { context, page } = await openPair(suite, {
      pick_vault_file: { value: { loaded: false, text: null, filename: null } },
      import_identity_backup: { error: 'wrong passphrase or corrupted backup' },
    });
    await page.click('#app-tab-pair');
    await page.click('#backup-import-btn');
    assert.equal(await visible(page, 'backup-import-panel'), true);
    assert.equal(await page.evaluate(() => document.getElementById('backup-import-go-btn').disabled), true);

    await page.click('#backup-import-pick-btn');
    await untilStatus(page, 'backup-import-status', /^No file/);
    assert.equal(await text(page, 'backup-import-status'), 'No file picked.');
    await setAnswer(page, 'pick_vault_file', { error: 'dialog: no display' });
    await page.click('#backup-import-pick-btn');
    await untilStatus(page, 'backup-import-status', /^Pick failed/);
    assert.deepEqual(await statusOf(page, 'backup-import-status'), { text: 'Pick failed: dialog: no display', cls: 'app-status app-status-err' });

    await setAnswer(page, 'pick_vault_file', { value: { loaded: true, text: '{"schema":"YOL-IDENTITY-BACKUP-V1"}', filename: '' } });
    await page.click('#backup-import-pick-btn');
    await untilStatus(page, 'backup-import-status', /^Enter the phrase that/);
    assert.equal(await text(page, 'backup-import-filename'), 'Loaded: backup file');
    assert.equal(await visible(page, 'backup-import-filename'), true);

    await page.click('#backup-import-go-btn');
    assert.deepEqual(await statusOf(page, 'backup-import-status'), { text: 'Enter the phrase.', cls: 'app-status app-status-err' });
    assert.equal((await stubCalls(page, 'import_identity_backup')).length, 0);

    await page.fill('#backup-import-passphrase', 'the backup phrase');
    await page.click('#backup-import-go-btn');
    await untilStatus(page, 'backup-import-status', /^Restore failed/);
    // The user's own mistake in plain words, not the command's text.
    assert.deepEqual(await statusOf(page, 'backup-import-status'),
      { text: 'Restore failed: Wrong phrase, or the text was changed.Detailswrong passphrase or corrupted backup',
        cls: 'app-status app-status-err' });
    assert.equal(await page.evaluate(() => document.getElementById('backup-import-go-btn').disabled), false);

    await setAnswer(page, 'import_identity_backup', { value: {
      own_public_hex: '0123456789abcdef' + 'f'.repeat(48), name: 'A & <img src=x onerror=alert(1)>', device: 'pc "1"',
      peers_restored: 2, backup_created_at: '2024-01-01T00:00:00.000000000Z' } });
    const refreshes = await statusCalls(page);
    await page.click('#backup-import-go-btn');
    await untilStatus(page, 'backup-import-status', /^Restored/);
    assert.deepEqual(await callsOf(page, 'import_identity_backup'), [
      { envelopeJson: '{"schema":"YOL-IDENTITY-BACKUP-V1"}', passphrase: 'the backup phrase' },
      { envelopeJson: '{"schema":"YOL-IDENTITY-BACKUP-V1"}', passphrase: 'the backup phrase' },
    ]);
    assert.deepEqual(await statusOf(page, 'backup-import-status'), {
      text: 'Restored. You are now A & <img src=x onerror=alert(1)> (pc "1") · fingerprint 0123456789abcdef · 2 paired devices taken from the backup.',
      cls: 'app-status app-status-ok' });
    await assertNothingInjected(page, assert);

    // The host's word that identity and peers changed: every panel shows them at once.
    await setAnswer(page, 'identity_backup_status', st(true, true, 1));
    await setAnswer(page, 'pairing_peers_list', { value: [
      { id: 'b2'.repeat(32), peer_name: 'Bob', peer_device: 'phone', trust: 'verified', peer_addrs: [], last_seen_at: '', paired_at: '' }] });
    await fireEvent(page, 'identity://changed', { cause: 'restored' });
    await waitFor(async () => (await statusCalls(page)) === refreshes + 1);
    await waitFor(async () => (await text(page, 'identity-backup-status-text')) === NEVER);
    assert.equal(await visible(page, 'identity-risk-banner'), true);
    await waitFor(async () => /Bob/.test(await text(page, 'pair-devices-list')));

    // The loaded backup is forgotten after a restore.
    await page.fill('#backup-import-passphrase', 'again');
    await page.click('#backup-import-go-btn');
    assert.deepEqual(await statusOf(page, 'backup-import-status'), { text: 'Pick a backup file first.', cls: 'app-status app-status-err' });
    assert.equal((await stubCalls(page, 'import_identity_backup')).length, 2);

    await page.click('#backup-import-cancel-btn');
    assert.equal(await visible(page, 'backup-import-panel'), false);
    assert.equal(await visible(page, 'backup-import-filename'), false);
    await context.close();
  });

  test('over an existing identity the restore warns of the competing device first', async () => {
    const { context, page } = await openPair(suite, {
      identity_backup_status: st(true, false, 1, '2024-05-01T10:20:30.123456789Z'),
      pick_vault_file: { value: { loaded: true, text: '{"schema":"YOL-IDENTITY-BACKUP-V2"}', filename: 'b.json' } },
      import_identity_backup: { value: { own_public_hex: 'a'.repeat(64), name: 'n', device: 'd', peers_restored: 0, backup_created_at: '' } },
    });
    await page.click('#app-tab-pair');
    await page.click('#backup-import-btn');
    await page.click('#backup-import-pick-btn');
    await untilStatus(page, 'backup-import-status', /^Enter the phrase that/);
    await page.fill('#backup-import-passphrase', 'the backup phrase');
    await page.click('#backup-import-go-btn');
    await untilStatus(page, 'backup-import-status', /^Restore cancelled/);
    const [question] = await page.evaluate(() => window.__dialogs.filter((d) => d.kind === 'confirm').map((d) => d.text));
    assert.match(question, /^Restore this backup over the identity of this computer\?/);
    assert.match(question, /compete for its relay messages/);
    assert.equal((await stubCalls(page, 'import_identity_backup')).length, 0);

    await page.evaluate(() => window.__confirmAnswers.push(true));
    await page.click('#backup-import-go-btn');
    await untilStatus(page, 'backup-import-status', /^Restored/);
    assert.equal((await stubCalls(page, 'import_identity_backup')).length, 1);
    await context.close();
  });
});
