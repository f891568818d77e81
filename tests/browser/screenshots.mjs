// Screenshots of the panels for a visual check (not a test): node tests/browser/screenshots.mjs [OUT_DIR]
// Default OUT_DIR: build/screenshots. Locks a message with the quick preset so the result card shows.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { REPO, openPage, setAnswer, setupSuite, waitFor } from './harness.mjs';

const out = process.argv[2] || join(REPO, 'build', 'screenshots');
mkdirSync(out, { recursive: true });
const suite = await setupSuite();
// Let tab and focus transitions settle before each picture.
async function shot(page, name) {
  await page.waitForTimeout(250);
  await page.screenshot({ path: join(out, name) });
}
// The Pair tab with the backup banner, an invite preview and a relay inbox filled in.
async function pairFilled(page, w, h) {
  await setAnswer(page, 'identity_backup_status',
    { value: { has_identity: true, has_never_backed_up: true, last_backup_at: '', peer_count: 2 } });
  await setAnswer(page, 'pairing_preview_invite', { value: { name: 'Bob', device: 'bob-phone',
    public_hex: 'b'.repeat(64), addrs: ['192.168.1.20:40123'], expires_at: '2030-01-01T12:00:00.000000000Z' } });
  const item = (n, extra) => ({ id: String(n).repeat(32), from_hex: String(n).repeat(64), paired: true, sender_name: 'Bob',
    sender_device: 'bob-phone', sender_key_prefix: String(n).repeat(16), filename: 'vault-2030-01-01.vault.json', note: null,
    size: 2300, sent_at: 0, received_at: Date.UTC(2030, 0, 1, 9, 30), arrival: 'direct', state: 'complete', parts_held: 0,
    part_count: 0, ...extra });
  await setAnswer(page, 'inbox_sync', { value: {} });
  await setAnswer(page, 'inbox_list', { value: { dropped_unknown: 4, items: [
    item(1),
    item(2, { paired: false, sender_name: 'unknown sender', sender_device: '', arrival: 'relay', size: 260000, note: 'from the office' }),
    item(3, { arrival: 'relay', state: 'receiving', parts_held: 2, part_count: 5 }),
  ] } });
  const sent = (n, extra) => ({ id: 's' + n, peer_id: 'b'.repeat(64), peer_name: 'Bob', peer_device: 'bob-phone', paired: true,
    filename: 'vault-2030-01-01.vault.json', size: 2300, sent_at: Date.UTC(2030, 0, 1, 8, n), way: 'relay', state: 'waiting',
    received_at: 0, ...extra });
  await setAnswer(page, 'sent_list', { value: { items: [
    sent(3, { state: 'received', received_at: Date.UTC(2030, 0, 1, 9, 10) }),
    sent(2, { way: 'direct', state: 'delivered' }),
    sent(1, { paired: false, peer_name: '', peer_device: '' }),
  ] } });
  await page.click('.app-tab[data-app-tab="pair"]');
  await waitFor(() => page.evaluate(() => !document.getElementById('identity-risk-banner').hidden));
  await page.evaluate(() => {
    document.querySelectorAll('#app-panel-pair details').forEach((d) => { d.open = true; });
    document.getElementById('pair-scan-paste').value = 'INVITE';
    document.getElementById('pair-scan-paste-btn').click();
    document.getElementById('pair-relay-inbox-btn').click();
  });
  await waitFor(() => page.evaluate(() => !document.getElementById('pair-scan-preview').hidden &&
    document.querySelectorAll('.pair-inbox-row').length === 3));
  await shot(page, `pair-filled-${w}x${h}.png`);
  await page.evaluate(() => { document.getElementById('pair-scan-preview').scrollIntoView(); });
  await shot(page, `pair-filled-scrolled-${w}x${h}.png`);
  await page.evaluate(() => { document.getElementById('pair-relay-inbox-list').scrollIntoView(); });
  await shot(page, `pair-inbox-${w}x${h}.png`);
  await page.evaluate(() => { document.getElementById('pair-sent-section').scrollIntoView(); });
  await shot(page, `pair-sent-${w}x${h}.png`);
  await page.click('#identity-risk-banner-dismiss');
}

try {
  for (const [w, h] of [[1100, 820], [520, 560], [360, 640]]) {
    const { context, page } = await openPage(suite.browser, suite.url, {
      host: true, viewport: { width: w, height: h },
      answers: { pairing_peers_list: { value: [] }, pairing_own_public_hex: { value: 'a'.repeat(64) } },
    });
    // Leaving the unsaved vault asks first; the tour says yes.
    page.on('dialog', (d) => d.accept().catch(() => {}));
    await waitFor(() => page.evaluate(() => document.getElementById('vault-load-status').textContent === 'Ready'),
      { timeout: 20000 });
    await shot(page, `lock-empty-${w}x${h}.png`);
    await page.fill('#vault-encrypt-message', 'Meet at the north gate at 7.');
    await page.click('#vault-lock-preset-quick');
    await page.click('#vault-pw-generate');
    await page.click('#vault-encrypt-submit');
    await waitFor(() => page.evaluate(() =>
      !document.getElementById('vault-encrypt-result').classList.contains('vault-hidden')), { timeout: 20000 });
    await shot(page, `lock-result-${w}x${h}.png`);
    await page.evaluate(() => { document.getElementById('app-panel-wrap').scrollTop = 1e6; });
    await shot(page, `lock-result-scrolled-${w}x${h}.png`);
    const text = await page.evaluate(() => document.getElementById('vault-encrypt-result-json').textContent);
    await page.click('.app-tab[data-app-tab="open"]');
    await shot(page, `open-empty-${w}x${h}.png`);
    await page.fill('#vault-decrypt-input', text);
    await page.fill('#vault-decrypt-password', 'wrong phrase');
    await page.click('#vault-decrypt-submit');
    await waitFor(() => page.evaluate(() => /Could not/.test(document.getElementById('vault-decrypt-status').textContent)),
      { timeout: 20000 });
    await shot(page, `open-error-${w}x${h}.png`);
    await page.click('.app-tab[data-app-tab="pair"]');
    await shot(page, `pair-${w}x${h}.png`);
    if (w !== 360) await pairFilled(page, w, h);
    await page.click('.app-tab[data-app-tab="chat"]');
    await shot(page, `chat-${w}x${h}.png`);
    await context.close();
  }
  console.log('screenshots in', out);
} finally {
  await suite.close();
}
