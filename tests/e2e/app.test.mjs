// The built `yol` window under X, driven through WebKitWebDriver: page start-up,
// lock and open through the real bridge, commands, served assets and the window.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join } from 'node:path';
import {
  AppDriver, ensureDisplay, repoRoot, outputDir, screenshot, sleep, tempDir, waitFor, waitForReady, yolBinary,
} from './support.mjs';

const ASSETS = {
  '/index.html': 'text/html',
  '/styles.css': 'text/css',
  '/page.js': 'text/javascript',
  '/shell.js': 'text/javascript',
  '/sodium.js': 'text/javascript',
  '/vault.js': 'text/javascript',
  '/chat-crypto.js': 'text/javascript',
  '/vault-panels.js': 'text/javascript',
  '/boot.js': 'text/javascript',
  '/vendor/jsQR.js': 'text/javascript',
  '/vendor/JSQR-VERSION.txt': 'text/plain',
  '/chat-panel.js': 'text/javascript',
  '/trust.js': 'text/javascript',
  '/pairing.js': 'text/javascript',
  '/settings.js': 'text/javascript',
};

// The assembled page folder next to the binary's build tree (what was embedded).
function builtUiDir() {
  let dir = dirname(yolBinary());
  while (dir !== dirname(dir)) {
    if (existsSync(join(dir, 'ui', 'index.html')) && existsSync(join(dir, 'CMakeCache.txt'))) return join(dir, 'ui');
    dir = dirname(dir);
  }
  return null;
}

const invokeScript = `
  const [name, args, done] = arguments;
  window.__YOL__.core.invoke(name, args).then(
    (value) => done({ ok: true, value }),
    (error) => done({ ok: false, type: typeof error, error }));`;

const fetchScript = `
  const [path, done] = arguments;
  fetch(path).then(async (r) => {
    const bytes = new Uint8Array(await r.arrayBuffer());
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
    done({
      status: r.status,
      type: r.headers.get('content-type'),
      csp: r.headers.get('content-security-policy'),
      sha256: Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join(''),
    });
  }, (e) => done({ error: String(e) }));`;

describe('yol window', () => {
  let display;
  let data;
  let app;

  before(async () => {
    display = await ensureDisplay();
    data = tempDir('yol-e2e-');
    app = await AppDriver.start({ env: { XDG_DATA_HOME: data.dir }, display: display.display });
    await waitFor('the page to load', async () => (await app.url()).startsWith('yol://app/index.html'), {
      timeoutMs: 30000,
    });
  });

  after(async () => {
    if (app) await app.stop();
    if (data) data.remove();
    if (display) await display.stop();
  });

  test('the page reaches Ready and a message locks and opens again through the host', async () => {
    await waitForReady(app);
    // First run: start-up writes no store; the data directory holds only its owner's lock and
    // the door for handed-over commands.
    const dir = join(data.dir, 'com.brightfold.yol');
    assert.deepEqual(readdirSync(dir).filter((name) => !['yol.lock', 'yol.sock'].includes(name)), []);
    assert.equal(existsSync(join(dir, 'yol.lock')), true);

    // Nothing paired yet: the Lock tab starts with what YOL does and three ways in.
    await waitFor('the first-start card', () => app.execute(
      'const c = document.getElementById("app-start"); return !!c && !c.hidden && c.getClientRects().length > 0'));
    assert.deepEqual(await app.execute('return [...document.querySelectorAll("#app-start button")].map((b) => b.textContent)'),
      ['Lock a message', 'Open a vault', 'Pair a device']);
    mkdirSync(outputDir(), { recursive: true });
    await screenshot(display.display, join(outputDir(), 'first-start-1100x820.png'));
    await app.windowRect({ width: 520, height: 560 });
    await new Promise((ok) => setTimeout(ok, 400));
    await screenshot(display.display, join(outputDir(), 'first-start-520x560.png'));
    await app.windowRect({ width: 1100, height: 820 });

    // The page moves the focus to the message field once, a few seconds after it loads;
    // typing starts after that so keystrokes land where they are sent.
    await waitFor('the start-up focus on the message field', () =>
      app.execute('return document.activeElement && document.activeElement.id === "vault-encrypt-message"'), {
      timeoutMs: 30000, intervalMs: 100,
    });
    const message = 'Meet at the north gate at 7. Bring the blue folder — ключ';
    const phrase = 'correct-horse-battery-staple-42';
    await app.type('#vault-encrypt-message', message);
    await app.type('#vault-encrypt-password', phrase);
    await app.click('#vault-lock-preset-quick');
    assert.deepEqual(await app.execute(
      'return ["vault-encrypt-message", "vault-encrypt-password"].map((id) => document.getElementById(id).value)'),
    [message, phrase], 'typed text reached the Lock form');
    await waitFor('the lock button to be enabled', () =>
      app.execute('return !document.getElementById("vault-encrypt-submit").disabled'));
    await app.click('#vault-encrypt-submit');
    const vault = await waitFor('the locked vault', () =>
      app.execute('return document.getElementById("vault-encrypt-result-json").textContent.trim()'), {
      timeoutMs: 60000, intervalMs: 250,
    });
    const envelope = JSON.parse(vault);
    assert.equal(typeof envelope, 'object');
    assert.ok(!vault.includes(message), 'the vault must not carry the plain text');

    mkdirSync(outputDir(), { recursive: true });
    await screenshot(display.display, join(outputDir(), 'locked.png'));

    // The phrase stays in the result until the user confirms it is saved.
    assert.equal(await app.execute('return document.getElementById("vault-encrypt-result-phrase").value'), phrase);
    assert.equal(await app.execute('return document.activeElement.id'), 'vault-encrypt-result');
    // Copied, the vault is kept: the Open tab no longer asks first.
    await app.click('#vault-copy-btn');
    await waitFor('the copy', async () => (await app.text('#vault-encrypt-status')) === 'Copied vault text to clipboard');

    // Paste it into the Open panel through the real system clipboard.
    await app.click('button[data-app-tab="open"]');
    const copied = await app.executeAsync(invokeScript, 'copy_to_clipboard', { text: vault });
    assert.deepEqual(copied, { ok: true, value: null });
    const input = await app.find('#vault-decrypt-input');
    await app.call('POST', `${app.session}/element/${input}/click`, {});
    await app.chord('\uE009', 'v');
    await waitFor('the pasted vault', async () =>
      (await app.execute('return document.getElementById("vault-decrypt-input").value')) === vault);

    await app.type('#vault-decrypt-password', phrase);
    await app.click('#vault-decrypt-submit');
    const opened = await waitFor('the opened message', () =>
      app.execute('return document.getElementById("vault-decrypt-result-text").textContent'), {
      timeoutMs: 60000, intervalMs: 250,
    }).catch(async (e) => {
      const status = await app.execute('return document.getElementById("vault-decrypt-status")?.textContent');
      await screenshot(display.display, join(outputDir(), 'open-failed.png'));
      const typed = await app.execute('return document.getElementById("vault-decrypt-password").value === arguments[0]', phrase);
      throw new Error(`${e.message}; open status: ${status}; phrase intact: ${typed}`);
    });
    assert.equal(opened, message);
    await screenshot(display.display, join(outputDir(), 'opened.png'));
  });

  test('core.invoke answers through the real bridge', async () => {
    const notFound = (name) => ({ ok: false, type: 'string', error: `Command ${name} not found` });
    const cases = [
      // [command, args (undefined: omitted), expected answer or a prefix of the rejection text]
      ['nope', {}, notFound('nope')],
      ['Copy_To_Clipboard', { text: 'x' }, notFound('Copy_To_Clipboard')],
      ['copy_to_clipboard', undefined, {
        ok: false, type: 'string', error: 'command copy_to_clipboard missing required key text',
      }],
      ['copy_to_clipboard', { txt: 'x' }, {
        ok: false, type: 'string', error: 'command copy_to_clipboard missing required key text',
      }],
      ['copy_to_clipboard', { text: 5 }, 'invalid args `text` for command `copy_to_clipboard`: '],
      ['copy_to_clipboard', { text: 'x', unknown: [1, { a: null }] }, { ok: true, value: null }],
    ];
    for (const [name, args, expected] of cases) {
      const answer = args === undefined
        ? await app.executeAsync(invokeScript.replace('invoke(name, args)', 'invoke(name)'), name, null)
        : await app.executeAsync(invokeScript, name, args);
      if (typeof expected === 'string') {
        assert.equal(answer.ok, false, name);
        assert.equal(answer.type, 'string', name);
        assert.ok(answer.error.startsWith(expected), `${name}: ${answer.error}`);
      } else {
        assert.deepEqual(answer, expected, `${name} ${JSON.stringify(args)}`);
      }
    }
  });

  test('overlapping commands each get their own answer', async () => {
    const answers = await app.executeAsync(`
      const done = arguments[0];
      const calls = [];
      for (let i = 0; i < 20; i++) {
        const call = i % 2
          ? window.__YOL__.core.invoke('copy_to_clipboard', { text: 'overlap ' + i })
          : window.__YOL__.core.invoke('missing_' + i);
        calls.push(call.then((v) => ['ok', v], (e) => ['err', e]));
      }
      Promise.all(calls).then(done);`);
    assert.equal(answers.length, 20);
    answers.forEach((answer, i) => {
      assert.deepEqual(answer, i % 2 ? ['ok', null] : ['err', `Command missing_${i} not found`]);
    });
  });

  test('copy_to_clipboard puts UTF-8 text on the system clipboard', async () => {
    const text = 'naïve – ключ 🔑\nsecond line';
    assert.deepEqual(await app.executeAsync(invokeScript, 'copy_to_clipboard', { text }), { ok: true, value: null });
    const onClipboard = execFileSync('xclip', ['-o', '-selection', 'clipboard'], {
      env: { ...process.env, DISPLAY: display.display }, encoding: 'utf8', timeout: 10000,
    });
    assert.equal(onClipboard, text);
  });

  test('the bridge global has the shape the page detects', async () => {
    const shape = await app.executeAsync(`
      const done = arguments[0];
      const y = window.__YOL__;
      const un = y.event.listen('pairing://complete', () => {});
      Promise.resolve(un).then((f) => done({
        invoke: typeof y.core.invoke, listen: typeof y.event.listen,
        listenGivesPromise: un instanceof Promise, unlisten: typeof f, unlistenResult: f() === undefined,
        confirmIsAsync: typeof window.confirm === 'function',
      }));`);
    assert.deepEqual(shape, {
      invoke: 'function', listen: 'function', listenGivesPromise: true, unlisten: 'function',
      unlistenResult: true, confirmIsAsync: true,
    });
  });

  test('alert returns at once and confirm answers with the native box', async () => {
    const xdotool = (...args) => execFileSync('xdotool', args, {
      env: { ...process.env, DISPLAY: display.display }, encoding: 'utf8', timeout: 10000,
    }).trim().split('\n').filter(Boolean);
    const windows = () => xdotool('search', '--onlyvisible', '--name', '^YOL$');
    const before = windows();
    const answerBox = async (key) => {
      const box = await waitFor('a message box', () => windows().filter((w) => !before.includes(w)).pop());
      xdotool('windowfocus', '--sync', box);
      xdotool('key', key);
      await waitFor('the box to close', () => !windows().includes(box));
    };

    assert.deepEqual(await app.execute('return [alert("Saved."), alert()]'), [null, null]);
    await answerBox('Return');
    await answerBox('Return');

    for (const [key, expected] of [['Escape', false], ['Return', true]]) {
      const answer = app.executeAsync(`
        const done = arguments[0];
        const pending = confirm({ toString: () => 'Unpair this peer?' });
        pending.then((ok) => done([pending instanceof Promise, ok]));`);
      await answerBox(key);
      assert.deepEqual(await answer, [true, expected], key);
    }
  });

  test('every page asset is served, as built, under the page policy', async () => {
    const ui = builtUiDir();
    const policy = await app.execute(
      'return document.querySelector(\'meta[http-equiv="Content-Security-Policy"]\')?.content ?? null');
    for (const [path, mime] of Object.entries(ASSETS)) {
      const got = await app.executeAsync(fetchScript, path);
      assert.equal(got.status, 200, path);
      assert.equal(got.type, `${mime}; charset=utf-8`, path);
      assert.match(got.csp, /^default-src 'none'; script-src 'self' 'wasm-unsafe-eval' blob: data:; /, path);
      if (policy) assert.equal(got.csp, policy, `${path}: header and the page's meta policy agree`);
      if (ui) {
        const expected = createHash('sha256').update(readFileSync(join(ui, path))).digest('hex');
        assert.equal(got.sha256, expected, `${path} differs from the built file`);
      }
    }
    // The build wrote the project's version into the page.
    const project = /project\(\s*yol\s+VERSION\s+([0-9.]+)/.exec(readFileSync(join(repoRoot, 'CMakeLists.txt'), 'utf8'))[1];
    assert.equal(await app.execute('return window.YolPage.appVersion'), project);
    // No publisher site unless the build names one: recovery sheets send no one to an address.
    assert.equal(await app.execute('return window.YolPage.publisherSite'), '');
    for (const path of ['/nope.js', '/INDEX.HTML', '/vendor/', '/vendor', '/', '/sodium.js.map', '/ui/index.html',
      '/vendor/../jsQR.js']) {
      const got = await app.executeAsync(fetchScript, path);
      assert.equal(got.status, 404, path);
      assert.ok(got.csp, `${path}: refusals carry the policy too`);
    }
  });

  test('the page cannot navigate away from the embedded assets', async () => {
    let hits = 0;
    const server = createServer((req, res) => {
      hits += 1;
      res.end('<script>window.__away = 1</script>');
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    try {
      const target = `http://127.0.0.1:${server.address().port}/`;
      await app.execute('location.href = arguments[0]', target);
      await sleep(1500);
      assert.equal(hits, 0);
      assert.ok((await app.url()).startsWith('yol://app/'));
      assert.equal(await app.execute('return typeof window.__YOL__.core.invoke'), 'function');
    } finally {
      server.close();
    }
  });

  test('the window opens at 1100 × 820 and cannot shrink below 520 × 560', async () => {
    const rect = await app.windowRect();
    assert.deepEqual([rect.width, rect.height], [1100, 820]);
    const shrunk = await app.windowRect({ width: 300, height: 300 });
    assert.deepEqual([shrunk.width, shrunk.height], [520, 560]);
    const grown = await app.windowRect({ width: 900, height: 700 });
    assert.deepEqual([grown.width, grown.height], [900, 700]);
    await app.windowRect({ width: 1100, height: 820 });
  });
});
