// Screenshots of the panels for a visual check (not a test): node tests/browser/screenshots.mjs [OUT_DIR]
// Default OUT_DIR: build/screenshots. Locks a message with the quick preset so the result card shows.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { REPO, openPage, setupSuite, waitFor } from './harness.mjs';

const out = process.argv[2] || join(REPO, 'build', 'screenshots');
mkdirSync(out, { recursive: true });
const suite = await setupSuite();
// Let tab and focus transitions settle before each picture.
async function shot(page, name) {
  await page.waitForTimeout(250);
  await page.screenshot({ path: join(out, name) });
}
try {
  for (const [w, h] of [[1100, 820], [520, 560], [360, 640]]) {
    const { context, page } = await openPage(suite.browser, suite.url, {
      host: true, viewport: { width: w, height: h },
      answers: { pairing_peers_list: { value: [] }, pairing_own_public_hex: { value: 'a'.repeat(64) } },
    });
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
    await page.click('.app-tab[data-app-tab="chat"]');
    await shot(page, `chat-${w}x${h}.png`);
    await context.close();
  }
  console.log('screenshots in', out);
} finally {
  await suite.close();
}
