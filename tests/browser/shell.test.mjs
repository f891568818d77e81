// The page skeleton and the shell in a real browser: tabs, context menu, the save route,
// clipboard route and native file picker, inside a stand-in host and without one.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { hostPolicy, openPage, setAnswer, setupSuite, stubCalls, waitFor } from './harness.mjs';

let suite;
before(async () => { suite = await setupSuite(); });
after(async () => { await suite?.close(); });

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
    assert.deepEqual(head.servedScripts, ['./sodium.js async', './page.js', './shell.js', './vault.js',
      './chat-crypto.js', './vault-panels.js', './boot.js']);
    assert.deepEqual(head.scripts, ['./sodium.js', './page.js', './shell.js', './vault.js', './chat-crypto.js',
      './vault-panels.js', './boot.js', './chat-panel.js', './trust.js', './pairing.js', './settings.js']);

    // id -> expected properties; text is compared after collapsing white space.
    const expected = {
      'vault-load-status': { cls: 'app-load-badge' },
      'vault-encrypt-form': { tag: 'FORM', attr: { autocomplete: 'off' } },
      'vault-encrypt-message': { tag: 'TEXTAREA', label: 'Your message', required: true,
        placeholder: 'Type anything you want to keep safe. Up to 256 KiB.' },
      'vault-mode-self': { text: 'Just for me', cls: 'vault-mode-active' },
      'vault-mode-share': { text: 'Share with someone' },
      'vault-pw-generate': { text: 'Pick 4 random words for me' },
      'vault-encrypt-password': { type: 'password', label: 'Phrase', required: true,
        attr: { autocomplete: 'new-password', spellcheck: 'false', autocapitalize: 'off' },
        placeholder: '4+ random words, or use the generator above' },
      'vault-lock-preset-quick': { text: 'Quick fastest' },
      'vault-lock-preset-strong': { text: 'Strong recommended', cls: 'vault-preset-active' },
      'vault-lock-preset-vault': { text: 'Vault hardest to guess' },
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
        placeholder: '...or paste the vault text or recovery sheet here' },
      'vault-decrypt-password': { type: 'password', label: 'The phrase', required: true,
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

// One save route for the page: the host's dialog inside the host, a download in a browser.
const save = (page, o) => page.evaluate((opts) => window.YolPage.saveText(opts).then(
  (r) => ({ r }), (e) => ({ e })), o);

describe('saving inside the host', () => {
  test('save_vault_file receives {payload:{filename,text}}; the answer says where it went', async () => {
    const { context, page, logs } = await openPage(suite.browser, suite.url, {
      host: true, answers: { save_vault_file: { value: { saved: true, path: '/tmp/x' } } },
    });
    const cases = [
      { filename: 'vault-1.vault.json', text: '{"a":1}', mime: 'application/json', want: 'vault-1.vault.json' },
      { filename: 'vault-recovery-2.txt', text: 'sheet ✓ ünïcode', mime: 'text/plain;charset=utf-8', want: 'vault-recovery-2.txt' },
      { filename: '', text: 'no name', want: 'vault.bin' },
    ];
    for (const c of cases) assert.deepEqual(await save(page, c), { r: { saved: true, path: '/tmp/x' } });
    assert.deepEqual((await stubCalls(page, 'save_vault_file')).map((c) => c.args),
      cases.map((c) => ({ payload: { filename: c.want, text: c.text } })));
    // Saving leaves the page's URL functions as the browser made them.
    assert.deepEqual(await page.evaluate(() => [URL.createObjectURL, URL.revokeObjectURL]
      .map((f) => /\[native code\]/.test(Function.prototype.toString.call(f)))), [true, true]);
    assert.deepEqual(yolLogs(logs), []);
    await context.close();
  });

  test('a cancelled save is not saved and logs nothing; a failed save rejects and logs "YOL: saveText failed:"', async () => {
    const { context, page, logs } = await openPage(suite.browser, suite.url, {
      host: true, answers: { save_vault_file: { value: { saved: false, path: null } } },
    });
    assert.deepEqual(await save(page, { filename: 'a.json', text: 'x' }), { r: { saved: false, path: null } });
    await setAnswer(page, 'save_vault_file', { value: { saved: true, path: '' } });
    assert.deepEqual(await save(page, { filename: 'a.json', text: 'x' }), { r: { saved: true, path: null } });
    assert.deepEqual(yolLogs(logs), []);

    await setAnswer(page, 'save_vault_file', { error: 'write failed: disk full' });
    assert.deepEqual(await save(page, { filename: 'b.json', text: 'y' }), { e: 'write failed: disk full' });
    assert.deepEqual(yolLogs(logs), [{ type: 'error', text: 'YOL: saveText failed: write failed: disk full' }]);
    await context.close();
  });
});

describe('saving in a plain browser', () => {
  test('a real download with the same name and content', async () => {
    const { context, page, logs } = await openPage(suite.browser, suite.url);
    const download = page.waitForEvent('download');
    const answer = await save(page, { filename: 'vault-x.vault.json', mime: 'application/json', text: '{"plain":true}' });
    assert.deepEqual(answer, { r: { saved: true, path: null } });
    const d = await download;
    assert.equal(d.suggestedFilename(), 'vault-x.vault.json');
    const stream = await d.createReadStream();
    const chunks = [];
    for await (const c of stream) chunks.push(c);
    assert.equal(Buffer.concat(chunks).toString('utf8'), '{"plain":true}');
    assert.deepEqual(yolLogs(logs), []);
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
      status: 'Loaded box.vault.json. Now type its phrase.', cls: 'app-status app-status-info',
    });

    await setAnswer(page, 'pick_vault_file', { value: { loaded: true, text: 'second', filename: null } });
    await page.click('label[for="vault-decrypt-file"]');
    await waitFor(async () => (await state()).value === 'second');
    assert.equal((await state()).status, 'Loaded file. Now type its phrase.');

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
