// The style rules the scripts rely on: state classes, status line kinds, the chat overlay and
// input bar, and the narrow-window layouts.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, setupSuite } from './harness.mjs';

let suite;
before(async () => { suite = await setupSuite(); });
after(async () => { await suite?.close(); });

const shown = (el) => getComputedStyle(el).display !== 'none' && el.getBoundingClientRect().height > 0;

describe('page look', () => {
  let page, context;
  before(async () => { ({ page, context } = await openPage(suite.browser, suite.url)); });
  after(async () => { await context?.close(); });
  test('colour variables and typography', async () => {
    const got = await page.evaluate(() => {
      const cs = getComputedStyle(document.documentElement);
      const v = (n) => cs.getPropertyValue(n).trim();
      return {
        vars: ['--bg', '--surface', '--text', '--accent', '--green', '--amber', '--accent-bg'].map(v),
        lineHeight: getComputedStyle(document.body).lineHeight,
        fontSize: getComputedStyle(document.body).fontSize,
        bodyOverflow: getComputedStyle(document.body).overflow,
        textareaFont: getComputedStyle(document.getElementById('vault-encrypt-message')).fontFamily,
      };
    });
    assert.deepEqual(got.vars, ['#ffffff', '#f8f9fb', '#1a1d23', '#1a56db', '#0d7a4f', '#9a6700', 'rgba(26, 86, 219, 0.06)']);
    assert.equal(parseFloat(got.lineHeight) / parseFloat(got.fontSize), 1.65);
    assert.equal(got.bodyOverflow, 'hidden');
    assert.match(got.textareaFont, /monospace/);
  });

  test('status lines: empty takes no space, each kind has its colours', async () => {
    const got = await page.evaluate(() => {
      const el = document.createElement('div');
      el.className = 'app-status';
      document.getElementById('app-panel-lock').appendChild(el);
      const empty = { display: getComputedStyle(el).display, height: el.getBoundingClientRect().height };
      const kinds = {};
      for (const k of ['info', 'ok', 'err', 'warn']) {
        el.className = 'app-status app-status-' + k;
        el.textContent = 'x';
        const cs = getComputedStyle(el);
        kinds[k] = [cs.backgroundColor, cs.color, cs.borderTopColor, cs.fontSize, cs.paddingTop, cs.paddingLeft];
      }
      return { empty, kinds };
    });
    assert.deepEqual(got.empty, { display: 'none', height: 0 });
    // 0.82rem of a 16px root = 13.12px; padding 10 x 12.
    const size = ['13.12px', '10px', '12px'];
    assert.deepEqual(got.kinds, {
      info: ['rgb(248, 249, 251)', 'rgb(85, 93, 110)', 'rgb(226, 229, 234)', ...size],
      ok: ['rgba(13, 122, 79, 0.08)', 'rgb(13, 122, 79)', 'rgba(13, 122, 79, 0.2)', ...size],
      err: ['rgba(220, 38, 38, 0.06)', 'rgb(185, 28, 28)', 'rgba(220, 38, 38, 0.2)', ...size],
      warn: ['rgba(230, 162, 60, 0.1)', 'rgb(180, 83, 9)', 'rgba(230, 162, 60, 0.3)', ...size],
    });
  });

  test('state classes hide and show what the scripts expect', async () => {
    const got = await page.evaluate((shownSrc) => {
      const shown = new Function('return ' + shownSrc)();
      const $ = (id) => document.getElementById(id);
      const out = {};
      const overlay = $('chat-phrase-dialog');
      const bar = $('chat-input-bar');
      $('app-panel-chat').classList.remove('app-panel-hidden');
      out.overlay = [overlay.style.display, shown(overlay)];
      overlay.classList.add('chat-phrase-visible');
      const r = overlay.getBoundingClientRect();
      out.overlayOn = [shown(overlay), r.width === innerWidth && r.height === innerHeight,
        getComputedStyle(overlay).backgroundColor, Number(getComputedStyle(overlay).zIndex) >= 1000];
      overlay.classList.remove('chat-phrase-visible');
      out.overlayOff = shown(overlay);
      out.bar = [bar.style.display, shown(bar)];
      bar.classList.add('chat-input-bar-visible');
      out.barOn = shown(bar);
      bar.classList.remove('chat-input-bar-visible');
      out.barOff = shown(bar);
      out.wiring = [...document.querySelectorAll('.app-hidden-wiring')].map((w) => getComputedStyle(w).display);
      out.resultHidden = getComputedStyle($('vault-encrypt-result')).display;
      const tab = document.querySelector('.app-tab-active');
      out.activeTab = [getComputedStyle(tab).borderBottomWidth, getComputedStyle(tab).borderBottomColor, getComputedStyle(tab).color];
      return out;
    }, shown.toString());
    assert.deepEqual(got, {
      overlay: ['', false], overlayOn: [true, true, 'rgba(0, 0, 0, 0.4)', true], overlayOff: false,
      bar: ['', false], barOn: true, barOff: false,
      wiring: ['none'], resultHidden: 'none',
      activeTab: ['3px', 'rgb(26, 86, 219)', 'rgb(26, 29, 35)'],
    });
  });

  const layouts = [
    // width, chat list/thread without and with the threaded class, preset and mode layout
    { width: 1100, plain: [true, true], threaded: [true, true], presetsOneRow: true, modesOneRow: true, minPreset: 0, minMode: 0, minSubmit: 0 },
    { width: 700, plain: [true, false], threaded: [false, true], presetsOneRow: true, modesOneRow: true, minPreset: 0, minMode: 0, minSubmit: 0 },
    { width: 600, plain: [true, false], threaded: [false, true], presetsOneRow: true, modesOneRow: false, minPreset: 44, minMode: 56, minSubmit: 52 },
    { width: 360, plain: [true, false], threaded: [false, true], presetsOneRow: false, modesOneRow: false, minPreset: 44, minMode: 56, minSubmit: 52 },
  ];
  test('narrow windows: chat list or thread, stacked buttons, larger touch targets', async () => {
    for (const l of layouts) {
      await page.setViewportSize({ width: l.width, height: 700 });
      const got = await page.evaluate((shownSrc) => {
        const shown = new Function('return ' + shownSrc)();
        const $ = (id) => document.getElementById(id);
        const tops = (ids) => new Set(ids.map((id) => Math.round($(id).getBoundingClientRect().top))).size === 1;
        const h = (id) => $(id).getBoundingClientRect().height;
        const lock = {
          presetsOneRow: tops(['vault-lock-preset-quick', 'vault-lock-preset-strong', 'vault-lock-preset-vault']),
          modesOneRow: tops(['vault-mode-self', 'vault-mode-share']),
          preset: h('vault-lock-preset-quick'), mode: h('vault-mode-self'), submit: h('vault-encrypt-submit'),
        };
        $('app-tab-chat').click();
        const c = document.querySelector('.chat-container');
        const plain = [shown($('chat-peer-list')), shown($('chat-thread'))];
        c.classList.add('chat-mobile-threaded');
        const threaded = [shown($('chat-peer-list')), shown($('chat-thread'))];
        c.classList.remove('chat-mobile-threaded');
        $('app-panel-lock').classList.remove('app-panel-hidden');
        $('app-panel-chat').classList.add('app-panel-hidden');
        return { ...lock, plain, threaded };
      }, shown.toString());
      const at = `at ${l.width}px`;
      assert.deepEqual([got.plain, got.threaded], [l.plain, l.threaded], at);
      assert.equal(got.presetsOneRow, l.presetsOneRow, at);
      assert.equal(got.modesOneRow, l.modesOneRow, at);
      assert.ok(got.preset >= l.minPreset && got.mode >= l.minMode && got.submit >= l.minSubmit, `${at}: ${JSON.stringify(got)}`);
    }
  });
});
