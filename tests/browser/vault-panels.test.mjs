// The Lock and Open panels driven through the real page: start-up badge, phrase gate,
// generator, locking with the quick preset, the save/copy routes through the host, and
// opening every accepted form; start-up when the crypto library is late or missing.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, setAnswer, setupSuite, stubCalls, uiRequireModule, waitFor } from './harness.mjs';

const MESSAGE = 'Meet at the north gate at 7.\nBring the blue folder — ünïcødé ✓';
const STAMP = '\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d-\\d{3}';

let suite;
before(async () => { suite = await setupSuite(); });
after(async () => { await suite?.close(); });

const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const statusOf = (page, id) => page.evaluate((i) => {
  const el = document.getElementById(i);
  return { text: el.textContent, cls: el.className };
}, id);
const waitStatus = (page, id, re) =>
  waitFor(async () => re.test((await statusOf(page, id)).text), { timeout: 30000 });
const resultShown = (page, id) =>
  page.evaluate((i) => !document.getElementById(i).classList.contains('vault-hidden'), id);

async function waitReady(page) {
  await waitFor(async () => (await text(page, 'vault-load-status')) !== 'Starting up...'
    && !/Loading/.test(await text(page, 'vault-load-status')), { timeout: 30000 });
  assert.deepEqual(await statusOf(page, 'vault-load-status'), { text: 'Ready', cls: 'vault-status vault-status-ok' });
}

async function lockQuick(page, message) {
  await page.click('.app-tab[data-app-tab="lock"]');
  await page.fill('#vault-encrypt-message', message);
  await page.click('#vault-lock-preset-quick');
  await page.click('#vault-pw-generate');
  const phrase = await page.inputValue('#vault-encrypt-password');
  await page.click('#vault-encrypt-submit');
  await waitStatus(page, 'vault-encrypt-status', /^Locked\./);
  return { phrase, json: await text(page, 'vault-encrypt-result-json') };
}

async function openWith(page, input, phrase) {
  await page.click('.app-tab[data-app-tab="open"]');
  await page.fill('#vault-decrypt-input', input);
  await page.fill('#vault-decrypt-password', phrase);
  await page.evaluate(() => { document.getElementById('vault-decrypt-status').textContent = ''; });
  await page.click('#vault-decrypt-submit');
  await waitStatus(page, 'vault-decrypt-status', /^(?!Decrypting\.\.\.$)./);
  return {
    status: await statusOf(page, 'vault-decrypt-status'),
    plain: await text(page, 'vault-decrypt-result-text'),
    meta: await text(page, 'vault-decrypt-result-meta'),
    shown: await resultShown(page, 'vault-decrypt-result'),
    phraseLeft: await page.inputValue('#vault-decrypt-password'),
  };
}

describe('Lock and Open inside the host', () => {
  let page, context, locked;
  before(async () => {
    ({ page, context } = await openPage(suite.browser, suite.url, {
      host: true,
      answers: {
        save_vault_file: { value: { saved: true, path: '/home/u/x' } },
        copy_to_clipboard: { value: null },
      },
    }));
    await waitReady(page);
  });
  after(async () => { await context?.close(); });

  test('the gate keeps Lock disabled until the phrase is strong; the generator makes a strong visible phrase', async () => {
    const gate = async () => page.evaluate(() => {
      const b = document.getElementById('vault-encrypt-submit');
      return { disabled: b.disabled, title: b.title,
        label: document.querySelector('.vault-pw-strength-label').textContent };
    });
    assert.deepEqual(await gate(), { disabled: true, title: 'Phrase is too weak. Use 4+ random words or the generator button.', label: '(empty)' });
    await page.fill('#vault-encrypt-password', 'hunter2hunt');
    assert.deepEqual(await gate(), { disabled: true, title: 'Phrase is too weak. Use 4+ random words or the generator button.', label: 'weak' });
    await page.fill('#vault-encrypt-password', 'correct horse battery staple');
    assert.equal((await gate()).disabled, false);
    assert.equal((await gate()).title, '');

    await page.fill('#vault-encrypt-password', '');
    await page.click('#vault-pw-generate');
    const phrase = await page.inputValue('#vault-encrypt-password');
    assert.match(phrase, /^[a-z]+-[a-z]+-[a-z]+-[a-z]+-\d\d$/);
    assert.equal(await page.getAttribute('#vault-encrypt-password', 'type'), 'text');
    assert.deepEqual(await gate(), { disabled: false, title: '', label: 'very strong' });
  });

  test('lock with the quick preset shows the envelope and clears both fields', async () => {
    locked = await lockQuick(page, MESSAGE);
    const env = JSON.parse(locked.json);
    assert.equal(env.schema, 'KAL-MORP-TZ-VAULT-V2');
    assert.deepEqual([env.kdf.opslimit, env.kdf.memlimit], [1, 33554432]);
    assert.equal(locked.json, JSON.stringify(env, null, 2));
    assert.match(await text(page, 'vault-encrypt-result-envelope-id'), /^[0-9a-f]{64}$/);
    assert.equal(await resultShown(page, 'vault-encrypt-result'), true);
    assert.deepEqual(await statusOf(page, 'vault-encrypt-status'),
      { text: 'Locked. Keep the vault: save it, copy it or send it.', cls: 'vault-status vault-status-ok' });
    assert.equal(await page.inputValue('#vault-encrypt-message'), '');
    assert.equal(await page.inputValue('#vault-encrypt-password'), '');
  });

  test('save vault file, save recovery sheet and copy as text reach the host commands', async () => {
    // Before the file is saved the sheet says so; after, it names the file as the dialog saved it.
    await page.click('#vault-recovery-btn');
    await waitFor(async () => (await stubCalls(page, 'save_vault_file')).length === 1);
    const early = (await stubCalls(page, 'save_vault_file'))[0].args.payload.text;
    assert.match(early, /\n {5}Not saved to a file yet: use "Save vault file" in YOL\.\n/);
    assert.doesNotMatch(early, /File name:|downloads|https?:|Made on/);
    await setAnswer(page, 'save_vault_file', { value: { saved: true, path: '/home/u/notes/ann-note.vault.json' } });
    await page.click('#vault-download-btn');
    await waitFor(async () => (await stubCalls(page, 'save_vault_file')).length === 2);
    await waitStatus(page, 'vault-encrypt-result-status', /^Saved to/);
    await setAnswer(page, 'save_vault_file', { value: { saved: true, path: '/home/u/x' } });
    await page.click('#vault-recovery-btn');
    await waitFor(async () => (await stubCalls(page, 'save_vault_file')).length === 3);
    const [file, sheet] = (await stubCalls(page, 'save_vault_file')).slice(1).map((c) => c.args);
    assert.deepEqual(Object.keys(file), ['payload']);
    assert.deepEqual(Object.keys(file.payload).sort(), ['filename', 'text']);
    assert.match(file.payload.filename, new RegExp(`^vault-${STAMP}\\.vault\\.json$`));
    assert.equal(file.payload.text, locked.json);
    assert.match(sheet.payload.filename, new RegExp(`^vault-recovery-${STAMP}\\.txt$`));
    assert.match(sheet.payload.text, /\n {5}File name: {2}ann-note\.vault\.json\n/);
    assert.ok(sheet.payload.text.includes(`----- BEGIN KAL-MORP-TZ VAULT -----\n${locked.json}\n----- END KAL-MORP-TZ VAULT -----`));
    locked.sheet = sheet.payload.text;
    locked.file = file.payload.text;

    await page.click('#vault-copy-btn');
    await waitStatus(page, 'vault-encrypt-status', /^Copied/);
    const copies = await stubCalls(page, 'copy_to_clipboard');
    assert.equal(copies.length, 1);
    assert.match(copies[0].args.text, /^KAL-VAULT-V2\.[A-Za-z0-9_-]+$/);
    locked.line = copies[0].args.text;
    assert.deepEqual(await statusOf(page, 'vault-encrypt-status'),
      { text: 'Copied vault text to clipboard', cls: 'vault-status vault-status-ok' });

    await setAnswer(page, 'copy_to_clipboard', { error: 'clipboard: no owner' });
    await page.click('#vault-copy-btn');
    await waitStatus(page, 'vault-encrypt-status', /^Could not copy/);
    assert.deepEqual(await statusOf(page, 'vault-encrypt-status'),
      { text: 'Could not copy: clipboard: no owner', cls: 'vault-status vault-status-err' });
  });

  test('the file (through the native picker), single-line and recovery-sheet forms all open the message', async () => {
    const created = JSON.parse(locked.json).created_at;
    const meta = `Your own note · locked ${created.replace('T', ' ').replace(/\.\d+Z$/, ' UTC')}`;

    await page.click('.app-tab[data-app-tab="open"]');
    await setAnswer(page, 'pick_vault_file', { value: { loaded: true, text: locked.file, filename: 'box.vault.json' } });
    await page.click('label[for="vault-decrypt-file"]');
    await waitFor(async () => (await page.inputValue('#vault-decrypt-input')) === locked.file);

    // Each open tells the other panels which text opened (the inbox marks its item by it).
    await page.evaluate(() => {
      window.__opened = [];
      window.YolPage.on('vault-opened', (d) => window.__opened.push(d.text));
    });
    const forms = [['file', locked.file], ['single line', locked.line],
      ['recovery sheet', locked.sheet], ['sheet without its head', locked.sheet.slice(locked.sheet.indexOf('----- BEGIN'))]];
    for (const [form, input] of forms) {
      const r = await openWith(page, input, locked.phrase);
      assert.deepEqual(r, {
        status: { text: 'Opened.', cls: 'vault-status vault-status-ok' },
        plain: MESSAGE, meta, shown: true, phraseLeft: '',
      }, form);
      assert.equal(await page.inputValue('#vault-decrypt-input'), input, `${form}: envelope text stays`);
    }
    assert.deepEqual(await page.evaluate(() => window.__opened), forms.map((f) => f[1]));
  });

  test('a failed open keeps the phrase; the earlier result is gone, so it cannot pass for this one', async () => {
    const r = await openWith(page, locked.line, 'not the phrase at all');
    // In words, with the command's text behind "Details".
    assert.deepEqual(r.status, { text: 'Wrong phrase, or the text was changed.DetailsCould not decrypt: wrong phrase or tampered vault',
      cls: 'vault-status vault-status-err' });
    assert.equal(r.plain, '');
    assert.equal(r.shown, false);
    assert.equal(r.phraseLeft, 'not the phrase at all');
    assert.equal(await page.isDisabled('#vault-decrypt-submit'), false);
    assert.equal((await page.evaluate(() => window.__opened)).length, 4, 'a failed open tells nobody');
  });

  test('a chat envelope opens with the shared phrase and names both participants', async () => {
    const sodium = uiRequireModule('libsodium-wrappers-sumo');
    await sodium.ready;
    const a = '0a'.repeat(32);
    const b = 'f1'.repeat(32);
    const key = sodium.crypto_generichash(32,
      Buffer.concat([Buffer.from('kitchen table phrase'), Buffer.from(`YOL-CHAT-V1:${a}:${b}`)]), null);
    const nonce = sodium.randombytes_buf(24);
    const ct = sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(Buffer.from('see you at 8 ✓'), null, null, nonce, key);
    const b64 = (x) => sodium.to_base64(x, sodium.base64_variants.URLSAFE_NO_PADDING);
    // Upper-case ids in the other order must give the same key.
    const envelope = JSON.stringify({ schema: 'YOL-CHAT-ENVELOPE-V1', ids: [b.toUpperCase(), a], nonce: b64(nonce), ct: b64(ct), v: 1 });

    const r = await openWith(page, envelope, 'kitchen table phrase');
    assert.deepEqual(r, {
      status: { text: 'Chat message opened.', cls: 'vault-status vault-status-ok' },
      plain: 'see you at 8 ✓',
      meta: 'Schema: YOL-CHAT-ENVELOPE-V1  |  Participants: 0a0a0a0a… ↔ f1f1f1f1…',
      shown: true, phraseLeft: '',
    });
    const wrong = await openWith(page, envelope, 'other phrase');
    assert.deepEqual(wrong.status, { text: 'Wrong phrase, or the text was changed.DetailsWrong phrase (AEAD auth tag mismatch)',
      cls: 'vault-status vault-status-err' });
    assert.deepEqual([wrong.plain, wrong.shown], ['', false]);
  });
});

describe('Lock in a plain browser', () => {
  test('save vault file falls back to a real download of the envelope', async () => {
    const { context, page } = await openPage(suite.browser, suite.url);
    await waitReady(page);
    const { json } = await lockQuick(page, 'plain browser note');
    const download = page.waitForEvent('download');
    await page.click('#vault-download-btn');
    const d = await download;
    assert.match(d.suggestedFilename(), new RegExp(`^vault-${STAMP}\\.vault\\.json$`));
    const chunks = [];
    for await (const c of await d.createReadStream()) chunks.push(c);
    assert.equal(Buffer.concat(chunks).toString('utf8'), json);
    await context.close();
  });
});

describe('start-up without the crypto library', () => {
  test('a library that never arrives leaves both forms disabled with the failure text; the other panels still load', async () => {
    const { context, page } = await openPage(suite.browser, suite.url, {
      prepare: (c) => c.route('**/sodium.js', (route) => route.fulfill({ status: 404, body: '' })),
    });
    assert.deepEqual(await statusOf(page, 'vault-load-status'),
      { text: 'Crypto library failed to load. Refresh and try again.', cls: 'vault-status vault-status-err' });
    assert.deepEqual(await page.evaluate(() => ['vault-encrypt-submit', 'vault-decrypt-submit']
      .map((id) => document.getElementById(id).disabled)), [true, true]);
    assert.equal(await page.evaluate(() => typeof window.YolTrust), 'object');
    await context.close();
  });

  test('a library that arrives after the page has been parsed still brings the page to Ready', async () => {
    const { context, page } = await openPage(suite.browser, suite.url, {
      prepare: (c) => c.route('**/sodium.js', (route) => setTimeout(() => route.continue(), 1500)),
    });
    await waitReady(page);
    await context.close();
  });
});
