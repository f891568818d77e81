// The page skeleton and the glue script in a real browser: tabs, context menu, download
// interception, clipboard route and native file picker, inside a stand-in host and without one.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { hostPolicy, openPage, setAnswer, setupSuite, stubCalls, waitFor } from './harness.mjs';

let suite;
before(async () => { suite = await setupSuite(); });
after(async () => { await suite?.close(); });

// Creates a blob download link the way the vault panels do and clicks `clickSelector` in it.
function clickBlobLink(page, { text, type = 'application/json', download, inner = false, passthrough = false }) {
  return page.evaluate(({ text, type, download, inner, passthrough }) => {
    const url = URL.createObjectURL(new Blob([text], { type }));
    const a = document.createElement('a');
    a.href = url;
    if (download !== null) a.setAttribute('download', download);
    if (passthrough) a.setAttribute('data-vault-passthrough', '1');
    const span = document.createElement('span');
    span.textContent = 'save';
    a.appendChild(span);
    document.body.appendChild(a);
    (inner ? span : a).click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
    return url;
  }, { text, type, download, inner, passthrough });
}

const yolLogs = (logs) => logs.filter((l) => l.text.startsWith('YOL: '));

describe('page skeleton', () => {
  test('head, scripts and the fixed elements of the Lock and Open panels', async () => {
    const { context, page } = await openPage(suite.browser, suite.url);
    // The markup as served, before any script has changed it.
    await page.evaluate(async () => {
      const html = await (await fetch('./index.html')).text();
      window.__markup = new DOMParser().parseFromString(html, 'text/html');
    });
    const head = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      title: document.title,
      charset: document.characterSet,
      styleBlocks: window.__markup.querySelectorAll('style').length,
      csp: document.querySelector('meta[http-equiv="Content-Security-Policy"]').content,
      metas: Object.fromEntries([...document.querySelectorAll('meta[name]')].map((m) => [m.name, m.content])),
      sheets: [...document.querySelectorAll('link[rel=stylesheet]')].map((l) => l.getAttribute('href')),
      inlineScripts: [...document.scripts].filter((s) => !s.src).length,
      scripts: [...document.scripts].map((s) => s.getAttribute('src')),
      servedScripts: [...window.__markup.scripts].map((s) => `${s.getAttribute('src')}${s.async ? ' async' : ''}`),
      h1: document.querySelector('#app-header h1').textContent,
    }));
    assert.equal(head.lang, 'en');
    assert.equal(head.title, 'YOL — Your Offline Lockbox');
    assert.equal(head.h1, 'YOL — Your Offline Lockbox');
    assert.equal(head.charset, 'UTF-8');
    assert.equal(head.csp, hostPolicy());
    assert.deepEqual(head.metas, {
      viewport: 'width=device-width, initial-scale=1.0, viewport-fit=cover, interactive-widget=resizes-content',
      'format-detection': 'telephone=no',
      'color-scheme': 'dark light',
    });
    assert.deepEqual(head.sheets, ['./styles.css']);
    assert.equal(head.styleBlocks, 1);
    assert.equal(head.inlineScripts, 0);
    // The library on its own from the head; the other panels' scripts once it has settled.
    assert.deepEqual(head.servedScripts, ['./sodium.js async', './app.js', './chat.js']);
    assert.deepEqual(head.scripts,
      ['./sodium.js', './app.js', './chat.js', './chat-ui.js', './trust.js', './pairing.js', './settings.js']);

    // id -> expected properties; text is compared after collapsing white space.
    const expected = {
      'vault-load-status': { cls: 'app-load-badge' },
      'vault-encrypt-form': { tag: 'FORM', attr: { autocomplete: 'off' } },
      'vault-encrypt-message': { tag: 'TEXTAREA', label: 'Your message', required: true,
        placeholder: 'Type anything you want to keep safe. Up to 256 KiB.' },
      'vault-mode-self': { text: 'Just for me', cls: 'vault-mode-active' },
      'vault-mode-share': { text: 'Share with someone' },
      'vault-pw-generate': { text: 'Pick 4 random words for me' },
      'vault-encrypt-password': { type: 'password', label: 'Secret phrase', required: true,
        attr: { autocomplete: 'new-password', spellcheck: 'false', autocapitalize: 'off' },
        placeholder: '4+ random words, or use the generator above' },
      'vault-lock-preset-quick': { text: 'Quick about 1 second' },
      'vault-lock-preset-strong': { text: 'Strong about 4 seconds', cls: 'vault-preset-active' },
      'vault-lock-preset-vault': { text: 'Vault about 7 seconds' },
      'vault-encrypt-submit': { type: 'submit', text: 'Lock it', disabled: true },
      'vault-encrypt-status': { cls: 'app-status' },
      'vault-encrypt-result': { cls: 'vault-hidden' },
      'vault-download-btn': { text: 'Save vault file' },
      'vault-recovery-btn': { text: 'Save recovery sheet' },
      'vault-copy-btn': { text: 'Copy as text' },
      'vault-encrypt-result-envelope-id': { text: '(computing...)' },
      'vault-encrypt-result-json': { tag: 'PRE' },
      'vault-decrypt-form': { tag: 'FORM', attr: { autocomplete: 'off' } },
      'vault-decrypt-file': { type: 'file', attr: { accept: '.json,.vault,.txt,text/plain,application/json' } },
      'vault-decrypt-input': { tag: 'TEXTAREA', required: true,
        placeholder: '...or paste the vault JSON / recovery sheet text here' },
      'vault-decrypt-password': { type: 'password', label: 'The secret phrase', required: true,
        attr: { autocomplete: 'off', spellcheck: 'false', autocapitalize: 'off' } },
      'vault-decrypt-submit': { type: 'submit', text: 'Open it', disabled: true },
      'vault-decrypt-status': { cls: 'app-status' },
      'vault-decrypt-result': { cls: 'vault-hidden' },
      'vault-decrypt-result-text': { tag: 'PRE' },
    };
    const found = await page.evaluate((ids) => Object.fromEntries(ids.map((id) => {
      const doc = window.__markup;
      const el = doc.getElementById(id);
      if (!el) return [id, null];
      const label = doc.querySelector(`label[for="${id}"]`);
      return [id, {
        tag: el.tagName, type: el.type, cls: [...el.classList], text: el.textContent.replace(/\s+/g, ' ').trim(),
        placeholder: el.placeholder, required: el.required, disabled: el.disabled,
        label: label && label.textContent.trim(),
        attr: Object.fromEntries([...el.attributes].map((a) => [a.name, a.value])),
      }];
    })), Object.keys(expected));
    for (const [id, want] of Object.entries(expected)) {
      const got = found[id];
      assert.ok(got, `#${id} missing`);
      for (const [k, v] of Object.entries(want)) {
        if (k === 'cls') assert.ok(got.cls.includes(v), `#${id} lacks class ${v}`);
        else if (k === 'attr') for (const [a, av] of Object.entries(v)) assert.equal(got.attr[a], av, `#${id} [${a}]`);
        else assert.equal(got[k], v, `#${id} ${k}`);
      }
    }

    const misc = await page.evaluate(() => { const document = window.__markup; return {
      tabs: [...document.querySelectorAll('#app-tabs .app-tab')].map((t) => [t.dataset.appTab, t.classList.contains('app-tab-active')]),
      tablist: document.getElementById('app-tabs').getAttribute('role'),
      reveal: [...document.querySelectorAll('[data-vault-reveal-target]')].map((b) => [b.dataset.vaultRevealTarget, b.textContent]),
      strength: [!!document.querySelector('#vault-pw-strength .vault-pw-strength-fill'),
        document.querySelector('#vault-pw-strength .vault-pw-strength-label')?.textContent],
      wiring: ['vault-knob-nonce-value', 'vault-regen-nonce', 'vault-knob-salt-value', 'vault-regen-salt']
        .map((id) => !!document.getElementById(id)?.closest('.app-hidden-wiring')),
      hiddenPanels: ['lock', 'open', 'pair', 'chat', 'settings'].map((k) => document.getElementById('app-panel-' + k).classList.contains('app-panel-hidden')),
      banner: document.getElementById('identity-risk-banner').hidden,
      dropzone: document.getElementById('vault-decrypt-dropzone').textContent.replace(/\s+/g, ' ').trim(),
      chooseLabel: document.querySelector('label[for="vault-decrypt-file"]').textContent,
      svgs: document.querySelectorAll('svg').length,
    }; });
    assert.deepEqual(misc.tabs, [['lock', true], ['open', false], ['pair', false], ['chat', false], ['settings', false]]);
    assert.equal(misc.tablist, 'tablist');
    assert.deepEqual(misc.reveal, [['vault-encrypt-password', 'Show'], ['vault-encrypt-result-phrase', 'Show'],
      ['vault-decrypt-password', 'Show']]);
    assert.deepEqual(misc.strength, [true, '(empty)']);
    assert.deepEqual(misc.wiring, [true, true, true, true]);
    assert.deepEqual(misc.hiddenPanels, [false, true, true, true, true]);
    assert.equal(misc.banner, true);
    assert.equal(await page.evaluate(() =>
      getComputedStyle(document.getElementById('identity-risk-banner')).display), 'none');
    assert.equal(misc.dropzone, 'Drop the .vault.json file or recovery sheet here or choose a file');
    assert.equal(misc.chooseLabel, 'or choose a file');
    // Icons are made when a panel first shows one: SVG in the markup loads the engine's SVG code at start.
    assert.equal(misc.svgs, 0);
    await context.close();
  });
});

describe('tab switcher', () => {
  test('each tab shows exactly its panel, marks itself active and scrolls the panel area to the top', async () => {
    const { context, page } = await openPage(suite.browser, suite.url, { viewport: { width: 800, height: 560 } });
    for (const name of ['open', 'chat', 'pair', 'lock', 'open']) {
      await page.evaluate(() => { document.getElementById('app-panel-wrap').scrollTop = 200; });
      await page.click(`.app-tab[data-app-tab="${name}"]`);
      const state = await page.evaluate(() => ({
        active: [...document.querySelectorAll('.app-tab.app-tab-active')].map((t) => t.dataset.appTab),
        visible: ['lock', 'open', 'pair', 'chat'].filter((k) =>
          getComputedStyle(document.getElementById('app-panel-' + k)).display !== 'none'),
        scroll: document.getElementById('app-panel-wrap').scrollTop,
        hash: location.hash,
      }));
      assert.deepEqual(state, { active: [name], visible: [name], scroll: 0, hash: '' }, `after clicking ${name}`);
    }
    await context.close();
  });
});

describe('context menu', () => {
  for (const host of [false, true]) {
    test(`is suppressed everywhere (${host ? 'host' : 'browser'})`, async () => {
      const { context, page } = await openPage(suite.browser, suite.url, { host });
      const prevented = await page.evaluate(() => ['app-header', 'vault-encrypt-message', 'app-panel-wrap'].map((id) => {
        const ev = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
        document.getElementById(id).dispatchEvent(ev);
        return ev.defaultPrevented;
      }));
      assert.deepEqual(prevented, [true, true, true]);
      await context.close();
    });
  }
});

describe('download interception inside the host', () => {
  test('save_vault_file receives {payload:{filename,text}} for the link, a nested span and an unnamed link', async () => {
    const { context, page, logs } = await openPage(suite.browser, suite.url, {
      host: true, answers: { save_vault_file: { value: { saved: true, path: '/tmp/x' } } },
    });
    const cases = [
      { download: 'vault-1.vault.json', inner: false, text: '{"a":1}', want: 'vault-1.vault.json' },
      { download: 'vault-recovery-2.txt', inner: true, text: 'sheet ✓ ünïcode', type: 'text/plain;charset=utf-8', want: 'vault-recovery-2.txt' },
      { download: '', inner: true, text: 'no name', type: '', want: 'vault.bin' },
    ];
    for (const c of cases) await clickBlobLink(page, c);
    await waitFor(async () => (await stubCalls(page, 'save_vault_file')).length === cases.length);
    const calls = await stubCalls(page, 'save_vault_file');
    assert.deepEqual(calls.map((c) => c.args),
      cases.map((c) => ({ payload: { filename: c.want, text: c.text } })));
    assert.deepEqual(yolLogs(logs), []);
    await context.close();
  });

  test('a passthrough link is left to the browser; an unknown blob URL is logged and not saved', async () => {
    const { context, page, logs } = await openPage(suite.browser, suite.url, {
      host: true, answers: { save_vault_file: { value: { saved: true, path: '/tmp/x' } } },
    });
    const download = page.waitForEvent('download');
    await clickBlobLink(page, { text: 'pass', download: 'own.txt', passthrough: true });
    assert.equal((await download).suggestedFilename(), 'own.txt');

    const href = await page.evaluate(() => {
      const url = URL.createObjectURL(new Blob(['gone']));
      URL.revokeObjectURL(url);
      const a = document.createElement('a');
      a.href = url; a.download = 'gone.txt';
      document.body.appendChild(a); a.click(); a.remove();
      return url;
    });
    await waitFor(() => yolLogs(logs).length > 0);
    assert.deepEqual(yolLogs(logs), [{ type: 'error', text: `YOL: blob URL not in cache: ${href}` }]);
    assert.deepEqual(await stubCalls(page, 'save_vault_file'), []);
    await context.close();
  });

  test('a cancelled save logs nothing; a failed save logs "YOL: saveText failed:"', async () => {
    const { context, page, logs } = await openPage(suite.browser, suite.url, {
      host: true, answers: { save_vault_file: { value: { saved: false, path: null } } },
    });
    await clickBlobLink(page, { text: 'x', download: 'a.json' });
    await waitFor(async () => (await stubCalls(page, 'save_vault_file')).length === 1);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    assert.deepEqual(yolLogs(logs), []);

    await setAnswer(page, 'save_vault_file', { error: 'write failed: disk full' });
    await clickBlobLink(page, { text: 'y', download: 'b.json' });
    await waitFor(() => yolLogs(logs).length > 0);
    assert.deepEqual(yolLogs(logs), [{ type: 'error', text: 'YOL: saveText failed: write failed: disk full' }]);
    await context.close();
  });
});

describe('download interception in a plain browser', () => {
  test('falls back to a real download with the same name and content', async () => {
    const { context, page, logs } = await openPage(suite.browser, suite.url);
    const download = page.waitForEvent('download');
    await clickBlobLink(page, { text: '{"plain":true}', download: 'vault-x.vault.json', inner: true });
    const d = await download;
    assert.equal(d.suggestedFilename(), 'vault-x.vault.json');
    const stream = await d.createReadStream();
    const chunks = [];
    for await (const c of stream) chunks.push(c);
    assert.equal(Buffer.concat(chunks).toString('utf8'), '{"plain":true}');
    assert.deepEqual(yolLogs(logs), [{ type: 'warning', text: 'YOL: no native bridge; using default download' }]);
    await context.close();
  });

  test('the bridge reports the browser kind: saveText false, pickFile null, copyText uses the browser', async () => {
    const { context, page } = await openPage(suite.browser, suite.url);
    await context.grantPermissions(['clipboard-read', 'clipboard-write']);
    const got = await page.evaluate(async () => {
      await window.YolBridge.copyText(1234);
      return {
        kind: window.YolBridge.kind,
        saved: await window.YolBridge.saveText({ filename: 'a', mime: 'text/plain', text: 'b' }),
        picked: await window.YolBridge.pickFile(),
        clip: await navigator.clipboard.readText(),
      };
    });
    assert.deepEqual(got, { kind: 'browser', saved: false, picked: null, clip: '1234' });
    await context.close();
  });
});

describe('clipboard route inside the host', () => {
  test('writeText reaches copy_to_clipboard as a string and rejects with the host string', async () => {
    const { context, page } = await openPage(suite.browser, suite.url, {
      host: true, answers: { copy_to_clipboard: { value: null } },
    });
    const ok = await page.evaluate(() => navigator.clipboard.writeText('KAL-VAULT-V2.abc').then((v) => ({ v })));
    assert.deepEqual(ok, { v: null });
    await page.evaluate(() => window.YolBridge.copyText(42));
    assert.deepEqual((await stubCalls(page, 'copy_to_clipboard')).map((c) => c.args),
      [{ text: 'KAL-VAULT-V2.abc' }, { text: '42' }]);

    await setAnswer(page, 'copy_to_clipboard', { error: 'clipboard unavailable: no display' });
    const rejected = await page.evaluate(() => navigator.clipboard.writeText('x').then(
      () => 'resolved', (e) => ({ type: typeof e, value: e })));
    assert.deepEqual(rejected, { type: 'string', value: 'clipboard unavailable: no display' });
    await context.close();
  });
});

describe('native file picker', () => {
  test('fills the textarea, fires input and sets the status; cancel and failure leave the page alone', async () => {
    const { context, page, logs } = await openPage(suite.browser, suite.url, {
      host: true,
      answers: { pick_vault_file: { value: { loaded: true, text: '{"schema":"x"}', filename: 'box.vault.json' } } },
    });
    let chooserOpened = false;
    page.on('filechooser', () => { chooserOpened = true; });
    await page.click('.app-tab[data-app-tab="open"]');
    await page.evaluate(() => {
      window.__inputs = [];
      document.getElementById('vault-decrypt-input')
        .addEventListener('input', (e) => window.__inputs.push(e.target.value));
    });
    const state = () => page.evaluate(() => ({
      value: document.getElementById('vault-decrypt-input').value,
      inputs: window.__inputs.slice(),
      status: document.getElementById('vault-decrypt-status').textContent,
      cls: document.getElementById('vault-decrypt-status').className,
    }));

    await page.click('label[for="vault-decrypt-file"]');
    await waitFor(async () => (await state()).value !== '');
    assert.deepEqual(await state(), {
      value: '{"schema":"x"}', inputs: ['{"schema":"x"}'],
      status: 'Loaded box.vault.json. Now type the password.', cls: 'app-status app-status-info',
    });

    await setAnswer(page, 'pick_vault_file', { value: { loaded: true, text: 'second', filename: null } });
    await page.click('label[for="vault-decrypt-file"]');
    await waitFor(async () => (await state()).value === 'second');
    assert.equal((await state()).status, 'Loaded file. Now type the password.');

    await setAnswer(page, 'pick_vault_file', { value: { loaded: false, text: null, filename: null } });
    await page.click('label[for="vault-decrypt-file"]');
    await setAnswer(page, 'pick_vault_file', { error: 'read failed: denied' });
    await page.click('label[for="vault-decrypt-file"]');
    await waitFor(() => yolLogs(logs).length > 0);
    const s = await state();
    assert.equal(s.value, 'second');
    assert.equal(s.inputs.length, 2);
    assert.deepEqual(yolLogs(logs), [{ type: 'error', text: 'YOL: pickFile failed: read failed: denied' }]);
    assert.deepEqual((await stubCalls(page, 'pick_vault_file')).length, 4);
    assert.equal(chooserOpened, false);
    await context.close();
  });

  test('in a plain browser the label opens the page file chooser', async () => {
    const { context, page } = await openPage(suite.browser, suite.url);
    await page.click('.app-tab[data-app-tab="open"]');
    const chooser = page.waitForEvent('filechooser');
    await page.click('label[for="vault-decrypt-file"]');
    assert.equal((await chooser).isMultiple(), false);
    await context.close();
  });
});

describe('start-up focus', () => {
  test('the message field gets the focus once at start, but never taken from a field the user is in', async () => {
    // The self-test's derivations stay pending: this check is about timing, and they would
    // otherwise run in Workers beside it.
    const answers = { derive_key: { pending: true } };
    const [idle, busy] = await Promise.all([
      openPage(suite.browser, suite.url, { host: true, answers }),
      openPage(suite.browser, suite.url, { host: true, answers }),
    ]);
    const focused = (p) => p.evaluate(() => document.activeElement && document.activeElement.id);
    await busy.page.click('.app-tab[data-app-tab="open"]');
    await busy.page.focus('#vault-decrypt-input');
    // Both pages loaded together: the poll is still running when the user takes the focus.
    assert.equal(await focused(idle.page), '');
    // The poll runs 41 checks 100 ms apart.
    await new Promise((r) => setTimeout(r, 4600));
    assert.equal(await focused(idle.page), 'vault-encrypt-message');
    assert.equal(await focused(busy.page), 'vault-decrypt-input');
    await Promise.all([idle.context.close(), busy.context.close()]);
  });
});
