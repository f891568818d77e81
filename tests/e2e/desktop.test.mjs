// The window as part of the desktop: closing asks before unsaved work is lost (Ctrl+Q,
// Ctrl+W), the save dialog writes through and the page says where, the name, device and
// window size come back on the next start, and the dark preference reaches the page.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  AppDriver, answerWindow, appWindows, ensureDisplay, mainWindow, outputDir, screenshot, sleep, tempDir, waitFor,
  waitForReady, xdotool,
} from './support.mjs';

async function startApp(display, dataDir, env = {}) {
  const app = await AppDriver.start({ env: { XDG_DATA_HOME: dataDir, ...env }, display });
  await waitForReady(app);
  return app;
}

async function lockSomething(app) {
  await app.click('button[data-app-tab="lock"]');
  await app.type('#vault-encrypt-message', 'Meet at the north gate at 7.');
  await app.click('#vault-pw-generate');
  await app.click('#vault-lock-preset-quick');
  // A result of an earlier lock may still be on screen: wait for a new vault, not a visible card.
  const before = await app.execute('return document.getElementById("vault-encrypt-result-json").textContent');
  await app.click('#vault-encrypt-submit');
  await waitFor('the result', () => app.execute(
    'return !document.getElementById("vault-encrypt-result").classList.contains("vault-hidden")' +
    ' && document.getElementById("vault-encrypt-result-json").textContent !== arguments[0]', before),
  { timeoutMs: 60000 });
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// Sends a key chord to the main window as a user at the keyboard would.
function keyToWindow(display, win, keys) {
  xdotool(display, 'windowfocus', '--sync', win);
  xdotool(display, 'key', '--clearmodifiers', keys);
}

describe('the window on the desktop (real app)', () => {
  let display;
  let data;
  let app;
  const shots = join(outputDir(), 'desktop');

  before(async () => {
    display = await ensureDisplay();
    data = tempDir('yol-e2e-desktop-');
    mkdirSync(shots, { recursive: true });
  });

  after(async () => {
    if (app) await app.stop();
    if (data) data.remove();
    if (display) await display.stop();
  });

  test('saving writes through the native dialog, replaces the old file and says where', async () => {
    app = await startApp(display.display, data.dir);
    const pid = app.appPid();
    const target = join(data.dir, 'kept.vault.json');
    writeFileSync(target, 'the old vault');
    await lockSomething(app);
    const main = mainWindow(display.display, pid);
    await app.click('#vault-download-btn');
    // The name field has the focus: a full path goes there; then the replace question.
    const chooser = await answerWindow(display.display, pid, [main], ['ctrl+a', { type: target }, 'Return'],
      { stays: true });
    await screenshot(display.display, join(shots, 'save-replace-question.png')).catch(() => {});
    await answerWindow(display.display, pid, [main, chooser], ['alt+r'], { stays: true });
    const status = await waitFor('the saved status', async () => {
      const t = await app.text('#vault-encrypt-result-status');
      return t.startsWith('Saved to') && t;
    }, { timeoutMs: 20000 });
    assert.equal(status, `Saved to ${target}.`);
    assert.equal(typeof JSON.parse(readFileSync(target, 'utf8')), 'object', 'the vault replaced the old file');
  });

  test('closing with an unsaved vault asks; Keep open keeps it, Close anyway closes', async () => {
    const pid = app.appPid();
    await app.click('button[data-app-tab="pair"]');
    await app.type('#pair-show-name', 'Alice');
    await app.type('#pair-show-device', 'alice-laptop');
    await app.click('#pair-show-btn'); // showing a code remembers the name and the device
    await waitFor('the code', async () => (await app.text('#pair-qr-status')).startsWith('Waiting'), { timeoutMs: 30000 });
    await lockSomething(app); // a new vault, neither saved nor copied
    assert.notEqual(await app.execute('return window.YolPage.leaveQuestion()'), '');
    await app.windowRect({ width: 900, height: 700 });
    await sleep(300);
    const main = mainWindow(display.display, pid);

    keyToWindow(display.display, main, 'ctrl+q');
    await answerWindow(display.display, pid, [main], [], { stays: true });
    await screenshot(display.display, join(shots, 'close-question.png'));
    xdotool(display.display, 'key', '--clearmodifiers', 'Escape');
    await waitFor('the question to close', () => appWindows(display.display, pid).length === 1, { timeoutMs: 10000 });
    await sleep(1500); // longer than the page's time to answer: still open
    assert.ok(alive(pid), 'Keep open closed the window');

    keyToWindow(display.display, main, 'ctrl+w');
    await answerWindow(display.display, pid, [main], ['alt+c'], { stays: true });
    await waitFor('the app to end', () => !alive(pid), { timeoutMs: 15000 });
    await app.stop();
    app = null;
    const prefs = JSON.parse(readFileSync(join(data.dir, 'com.brightfold.yol', 'preferences.json'), 'utf8'));
    assert.deepEqual([prefs.pair_name, prefs.pair_device, prefs.window_width, prefs.window_height],
      ['Alice', 'alice-laptop', 900, 700]);
    assert.equal(prefs.save_folder, data.dir);
  });

  test('the next start brings back the name, the device and the window size; nothing to lose closes at once', async () => {
    app = await startApp(display.display, data.dir);
    const pid = app.appPid();
    await app.click('button[data-app-tab="pair"]');
    await waitFor('the remembered name', async () =>
      (await app.execute('return document.getElementById("pair-show-name").value')) === 'Alice');
    assert.equal(await app.execute('return document.getElementById("pair-show-device").value'), 'alice-laptop');
    const rect = await app.windowRect();
    assert.deepEqual([rect.width, rect.height], [900, 700]);
    // The desktop knows the window by the application id and has its icon.
    const main = mainWindow(display.display, pid);
    const props = execFileSync('xprop', ['-id', main, 'WM_CLASS', '_NET_WM_ICON'],
      { env: { ...process.env, DISPLAY: display.display }, encoding: 'utf8', maxBuffer: 1 << 26 });
    assert.match(props, /^WM_CLASS\(STRING\) = "com\.brightfold\.yol", /m);
    assert.match(props, /^_NET_WM_ICON\(CARDINAL\) = \s*Icon \(\d+ x \d+\)|^_NET_WM_ICON\(CARDINAL\) = \d+, \d+/m);
    keyToWindow(display.display, main, 'ctrl+w');
    await waitFor('the app to end without a question', () => !alive(pid), { timeoutMs: 5000 });
    await app.stop();
    app = null;
  });

  test('with the dark preference the page is dark (in the fonts the window hands it)', async () => {
    app = await startApp(display.display, data.dir, { YOL_COLOR_SCHEME: 'dark' });
    const got = await app.execute(`return [matchMedia('(prefers-color-scheme: dark)').matches,
      getComputedStyle(document.body).backgroundColor]`);
    assert.deepEqual(got, [true, 'rgb(21, 23, 28)']);
    // The window hands the page font lists without the system names its web view lacks.
    const fonts = await app.execute(`return [getComputedStyle(document.querySelector('.app-tab')).fontFamily,
      getComputedStyle(document.getElementById('vault-encrypt-message')).fontFamily]`);
    assert.deepEqual(fonts, ['Arial, sans-serif', '"Liberation Mono", monospace']);
    await screenshot(display.display, join(shots, 'dark-override.png'));
    await app.stop();
    app = null;
    assert.equal(existsSync(join(data.dir, 'com.brightfold.yol', 'preferences.json')), true);
  });
});
