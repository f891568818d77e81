// The real window as a first-time user meets it: the lock result keeps the phrase in view,
// every main action fits at 1100 × 820 and at 520 × 560, every input is labelled, F1 lists
// the shortcuts, and a dark desktop gets the dark palette. Screenshots of every tab at both
// sizes, light and dark, go to the test output folder.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { AppDriver, ensureDisplay, outputDir, screenshot, sleep, tempDir, waitFor, waitForReady } from './support.mjs';

const F1 = '\uE031';
const ESCAPE = '\uE00C';
const SIZES = [[1100, 820], [520, 560]];
const MAIN = {
  lock: ['vault-encrypt-submit'],
  open: ['vault-decrypt-submit'],
  pair: ['pair-show-btn'],
  chat: ['chat-peer-list'],
  settings: ['settings-relay-save-btn'],
};

// Whether the outer page scrolls, and which of the ids lie wholly inside the panel area.
const measureScript = `
  const wrap = document.getElementById('app-panel-wrap').getBoundingClientRect();
  const inView = {};
  for (const id of arguments[0]) {
    const r = document.getElementById(id).getBoundingClientRect();
    inView[id] = r.height > 0 && r.top >= wrap.top - 0.5 && r.bottom <= Math.min(wrap.bottom, innerHeight) + 0.5;
  }
  return { pageScrolls: document.scrollingElement.scrollHeight > innerHeight, inView };`;

async function startApp(display, env = {}) {
  const data = tempDir('yol-e2e-window-');
  const app = await AppDriver.start({ env: { XDG_DATA_HOME: data.dir, ...env }, display });
  await waitForReady(app);
  return { app, data };
}

async function press(app, key) {
  await app.chord(key);
}

// Every tab at both sizes: the main actions in view, then a screenshot.
async function tour(app, display, scheme) {
  const dir = join(outputDir(), 'window');
  mkdirSync(dir, { recursive: true });
  for (const [width, height] of SIZES) {
    await app.windowRect({ width, height });
    await sleep(300);
    const tabsOverflow = await app.execute(
      'const t = document.getElementById("app-tabs"); return t.scrollWidth > t.clientWidth;');
    assert.equal(tabsOverflow, false, `the tab bar scrolls sideways at ${width}x${height}`);
    for (const tab of Object.keys(MAIN)) {
      await app.click(`button[data-app-tab="${tab}"]`);
      await sleep(250);
      const got = await app.execute(measureScript, MAIN[tab]);
      assert.equal(got.pageScrolls, false, `${tab} at ${width}x${height}: the outer page scrolls`);
      for (const id of MAIN[tab]) assert.ok(got.inView[id], `${tab} at ${width}x${height}: #${id} out of view`);
      await screenshot(display, join(dir, `${tab}-${width}x${height}-${scheme}.png`));
    }
  }
  await app.windowRect({ width: 1100, height: 820 });
  await app.click('button[data-app-tab="lock"]');
}

describe('the window (real app)', () => {
  let display;
  let light;

  before(async () => {
    display = await ensureDisplay();
    light = await startApp(display.display);
  });

  after(async () => {
    if (light) {
      await light.app.stop();
      light.data.remove();
    }
    if (display) await display.stop();
  });

  test('lock: the result comes into view with the focus and keeps the phrase', async () => {
    const { app } = light;
    await app.type('#vault-encrypt-message', 'Meet at the north gate at 7.');
    await app.click('#vault-pw-generate');
    await app.click('#vault-lock-preset-quick');
    const phrase = await app.execute('return document.getElementById("vault-encrypt-password").value');
    await app.click('#vault-encrypt-submit');
    await waitFor('the result', () => app.execute(
      'return !document.getElementById("vault-encrypt-result").classList.contains("vault-hidden")'), { timeoutMs: 60000 });
    const seen = await app.execute(`
      const box = document.getElementById('vault-encrypt-result').getBoundingClientRect();
      const wrap = document.getElementById('app-panel-wrap').getBoundingClientRect();
      const field = document.getElementById('vault-encrypt-result-phrase');
      return { focused: document.activeElement.id, inView: box.top >= wrap.top - 1 && box.top < wrap.bottom - 100,
        phrase: field.value, type: field.type };`);
    assert.deepEqual(seen, { focused: 'vault-encrypt-result', inView: true, phrase, type: 'password' });
    assert.equal(await app.execute('return window.YolPage.leaveQuestion() !== ""'), true, 'unsaved: leaving asks');
    await app.click('#vault-copy-btn');
    await waitFor('the copy', () => app.execute('return window.YolPage.leaveQuestion() === ""'));
  });

  test('every input is labelled; F1 lists the shortcuts and Escape closes the list', async () => {
    const { app } = light;
    const unlabelled = await app.execute(`
      return [...document.querySelectorAll('input, textarea, select')]
        .filter((el) => el.type !== 'hidden' && !el.closest('.app-hidden-wiring'))
        .filter((el) => !(el.labels && el.labels.length) && !el.getAttribute('aria-label') && !el.getAttribute('aria-labelledby'))
        .map((el) => el.id);`);
    assert.deepEqual(unlabelled, []);
    await press(app, F1);
    await waitFor('the shortcuts list', () => app.execute('return !document.getElementById("app-shortcuts-dialog").hidden'));
    const rows = await app.execute('return [...document.querySelectorAll("#app-shortcuts-table tr")].map((r) => r.cells[0].textContent)');
    assert.deepEqual(rows, ['Ctrl+O', 'Ctrl+S', 'Ctrl+Enter', 'Ctrl+1 … Ctrl+5', '← →', 'Esc', 'F1', 'Ctrl+Q, Ctrl+W']);
    await screenshot(display.display, join(outputDir(), 'window', 'shortcuts-1100x820-light.png')).catch(() => {});
    await press(app, ESCAPE);
    await waitFor('the list to close', () => app.execute('return document.getElementById("app-shortcuts-dialog").hidden'));
  });

  test('every tab at 1100 × 820 and 520 × 560: main actions in view (light)', async () => {
    mkdirSync(join(outputDir(), 'window'), { recursive: true });
    await tour(light.app, display.display, 'light');
  });

  test('a dark desktop theme gives the page its dark palette', async () => {
    // One window on the display at a time, so the screenshots show only this one.
    await light.app.stop();
    light.data.remove();
    light = null;
    const dark = await startApp(display.display, { GTK_THEME: 'Adwaita:dark' });
    try {
      const got = await dark.app.execute(`return [matchMedia('(prefers-color-scheme: dark)').matches,
        getComputedStyle(document.body).backgroundColor]`);
      assert.deepEqual(got, [true, 'rgb(21, 23, 28)']);
      await tour(dark.app, display.display, 'dark');
    } finally {
      await dark.app.stop();
      dark.data.remove();
    }
  });
});
