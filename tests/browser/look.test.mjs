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
  // What the colours must do, not which they are: every variable resolves to a colour, text
  // and the status kinds are readable on their backgrounds (WCAG AA), the accent and the
  // strength colours stand out from the page, and the dark palette really is another one.
  function palette() {
    const parse = (c) => {
      const m = /rgba?\(([^)]+)\)/.exec(c);
      const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
      return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
    };
    const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1);
    const lum = (c) => {
      const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
      return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]);
    };
    const ratio = (a, b) => { const x = lum(a); const y = lum(b); return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05); };
    // A variable that does not resolve leaves the probe on its sentinel colour.
    const probe = document.createElement('div');
    document.body.appendChild(probe);
    const resolve = (name) => {
      probe.style.backgroundColor = `var(${name}, rgb(1, 2, 3))`;
      const c = getComputedStyle(probe).backgroundColor;
      return c === 'rgb(1, 2, 3)' ? null : parse(c);
    };
    const names = ['--bg', '--surface', '--text', '--text-secondary', '--text-dim', '--accent', '--green', '--amber',
      '--accent-bg', '--border'];
    const vars = Object.fromEntries(names.map((n) => [n, resolve(n)]));
    const bg = vars['--bg'];
    const status = document.createElement('div');
    document.getElementById('app-panel-lock').appendChild(status);
    const kinds = {};
    for (const k of ['info', 'ok', 'err', 'warn']) {
      status.className = 'app-status app-status-' + k;
      status.textContent = 'x';
      const cs = getComputedStyle(status);
      const back = over(parse(cs.backgroundColor), bg);
      kinds[k] = { text: cs.color, contrast: ratio(over(parse(cs.color), back), back) };
    }
    status.remove();
    probe.remove();
    return {
      unresolved: names.filter((n) => !vars[n]),
      bg: getComputedStyle(document.body).backgroundColor,
      bgLum: lum(bg),
      text: ['--text', '--text-secondary', '--text-dim'].map((n) => ratio(over(vars[n], bg), bg)),
      onSurface: ratio(vars['--text'], over(vars['--surface'], bg)),
      marks: ['--accent', '--green', '--amber'].map((n) => ratio(vars[n], bg)),
      kinds,
    };
  }

  test('colour variables resolve; text, marks and status kinds are readable in both palettes', async () => {
    // A page of its own: switching palettes starts colour transitions the other tests would see.
    const own = await openPage(suite.browser, suite.url);
    const seen = {};
    for (const scheme of ['light', 'dark']) {
      await own.page.emulateMedia({ colorScheme: scheme });
      const p = await own.page.evaluate(palette);
      seen[scheme] = p;
      assert.deepEqual(p.unresolved, [], scheme);
      // Text and secondary text pass AA; dimmed text (placeholders, disabled buttons) is quieter
      // than text, yet still passes the level for large text and controls.
      const [text, secondary, dim] = p.text;
      assert.ok(text >= 4.5 && secondary >= 4.5, `${scheme} text ${text.toFixed(2)}, secondary ${secondary.toFixed(2)}`);
      assert.ok(dim >= 3 && dim < text, `${scheme} dimmed text ${dim.toFixed(2)}`);
      assert.ok(p.onSurface >= 4.5, `${scheme} text on the surface: ${p.onSurface.toFixed(2)}`);
      p.marks.forEach((r, i) => assert.ok(r >= 3, `${scheme} accent/strength colour ${i}: ${r.toFixed(2)}`));
      for (const [k, v] of Object.entries(p.kinds)) assert.ok(v.contrast >= 4.5, `${scheme} ${k} status: ${v.contrast.toFixed(2)}`);
      // Each kind can be told from the others by its text colour.
      assert.equal(new Set(Object.values(p.kinds).map((v) => v.text)).size, 4, scheme);
    }
    await own.context.close();
    assert.notEqual(seen.dark.bg, seen.light.bg);
    assert.ok(seen.dark.bgLum < 0.1 && seen.light.bgLum > 0.8, `${seen.light.bgLum} / ${seen.dark.bgLum}`);
  });

  test('typography and status lines: empty takes no space, each kind has its size and padding', async () => {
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
        kinds[k] = [cs.fontSize, cs.paddingTop, cs.paddingLeft, cs.borderTopWidth];
      }
      el.remove();
      return {
        empty, kinds,
        lineHeight: getComputedStyle(document.body).lineHeight,
        fontSize: getComputedStyle(document.body).fontSize,
        bodyOverflow: getComputedStyle(document.body).overflow,
        textareaFont: getComputedStyle(document.getElementById('vault-encrypt-message')).fontFamily,
      };
    });
    assert.equal(parseFloat(got.lineHeight) / parseFloat(got.fontSize), 1.65);
    assert.equal(got.bodyOverflow, 'hidden');
    assert.match(got.textareaFont, /monospace/);
    assert.deepEqual(got.empty, { display: 'none', height: 0 });
    // 0.82rem of a 16px root = 13.12px; padding 10 x 12; a one-pixel border.
    const box = ['13.12px', '10px', '12px', '1px'];
    assert.deepEqual(got.kinds, { info: box, ok: box, err: box, warn: box });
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
        // A see-through dimming layer: some alpha, not none and not all.
        (() => { const a = Number((/rgba\([^)]*,\s*([\d.]+)\)/.exec(getComputedStyle(overlay).backgroundColor) || [])[1]); return a > 0 && a < 1; })(),
        Number(getComputedStyle(overlay).zIndex) >= 1000];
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
      const probe = document.createElement('div');
      document.body.appendChild(probe);
      const resolved = (n) => { probe.style.color = `var(${n})`; return getComputedStyle(probe).color; };
      const tabCs = getComputedStyle(tab);
      out.activeTab = [tabCs.borderBottomWidth, tabCs.borderBottomColor === resolved('--accent'), tabCs.color === resolved('--text')];
      probe.remove();
      return out;
    }, shown.toString());
    assert.deepEqual(got, {
      overlay: ['', false], overlayOn: [true, true, true, true], overlayOff: false,
      bar: ['', false], barOn: true, barOff: false,
      wiring: ['none'], resultHidden: 'none',
      activeTab: ['3px', true, true],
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
