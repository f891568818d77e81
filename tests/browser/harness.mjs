// Shared set-up for the page tests: assembled assets, a loopback static server that sends
// the page policy as a header (as the host does), headless Chromium and a stand-in bridge.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

export const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const uiRequire = createRequire(join(REPO, 'ui', 'package.json'));
export const { chromium } = uiRequire('playwright-core');
export const uiRequireModule = uiRequire;

// The policy text the host serves, read from the build-time configuration.
export function hostPolicy() {
  const src = readFileSync(join(REPO, 'src', 'lib', 'app_config.hpp'), 'utf8');
  const m = src.match(/kContentSecurityPolicy\s*=\s*((?:\s*"[^"]*")+)\s*;/);
  if (!m) throw new Error('policy not found in app_config.hpp');
  return [...m[1].matchAll(/"([^"]*)"/g)].map((x) => x[1]).join('');
}

export function buildAssets() {
  const out = mkdtempSync(join(tmpdir(), 'yol-page-'));
  execFileSync(process.execPath, [join(REPO, 'ui', 'build.mjs'), out], { stdio: 'inherit' });
  return out;
}

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.txt': 'text/plain; charset=utf-8',
};

export async function startServer(root) {
  const policy = hostPolicy();
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
    const file = normalize(join(root, path === '/' ? '/index.html' : path));
    if (!file.startsWith(root + sep) || !existsSync(file) || !TYPES[extname(file)]) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    res.writeHead(200, {
      'Content-Type': TYPES[extname(file)],
      'Content-Security-Policy': policy,
      'Cache-Control': 'no-store',
    });
    res.end(readFileSync(file));
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/index.html`,
    close: () => new Promise((ok) => { server.closeAllConnections?.(); server.close(ok); }),
  };
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic'],
  });
}

// Runs in the page before any page script: the host bridge global with recorded calls and
// scripted answers. answers[name] = { value } | { error } | { pending: true }.
function installStubBridge(answers) {
  const calls = [];
  const pending = [];
  const listeners = {};
  window.__yolStub = { calls, answers: answers || {}, pending, listeners };
  window.__YOL__ = {
    core: {
      invoke(name, args) {
        calls.push({ name, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
        const a = window.__yolStub.answers[name];
        if (!a) return Promise.reject('Command ' + name + ' not found');
        if (a.pending) return new Promise((res, rej) => pending.push({ name, res, rej }));
        if ('error' in a) return Promise.reject(a.error);
        return Promise.resolve(a.value === undefined ? null : a.value);
      },
    },
    event: {
      listen(name, handler) {
        const list = (listeners[name] = listeners[name] || []);
        list.push(handler);
        return Promise.resolve(() => { list.splice(list.indexOf(handler), 1); });
      },
    },
  };
}

// A page context with console capture; host = true injects the stand-in bridge.
// prepare(context), when given, runs before the page loads (extra init scripts, routes).
export async function openPage(browser, url, { host = false, answers = {}, viewport, prepare } = {}) {
  const context = await browser.newContext({
    viewport: viewport || { width: 1100, height: 820 },
    acceptDownloads: true,
  });
  if (host) await context.addInitScript(installStubBridge, answers);
  if (prepare) await prepare(context);
  const page = await context.newPage();
  const logs = [];
  page.on('console', (msg) => logs.push({ type: msg.type(), text: msg.text() }));
  page.on('pageerror', (err) => logs.push({ type: 'pageerror', text: String(err) }));
  await page.goto(url);
  // The panels other than Lock and Open load their scripts after the crypto library settles.
  await page.waitForFunction(() => performance.getEntriesByName('yol:panels-loaded').length > 0, null,
    { timeout: 60000 });
  return { context, page, logs };
}

export const stubCalls = (page, name) =>
  page.evaluate((n) => window.__yolStub.calls.filter((c) => !n || c.name === n), name);

// Delivers a host event to the page's listeners in the bridge's form; resolves with how many heard it.
export const fireEvent = (page, name, payload) => page.evaluate(([n, p]) => {
  const heard = (window.__yolStub.listeners[n] || []).slice();
  const id = (window.__yolStub.eventId = (window.__yolStub.eventId || 0) + 1);
  heard.forEach((fn) => fn({ event: n, id, payload: p }));
  return heard.length;
}, [name, payload]);

export const setAnswer = (page, name, answer) =>
  page.evaluate(([n, a]) => { window.__yolStub.answers[n] = a; }, [name, answer]);

export async function waitFor(fn, { timeout = 5000, interval = 25 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting: ' + fn.toString().slice(0, 120));
    await new Promise((r) => setTimeout(r, interval));
  }
}

// One server and one browser for a test file.
export async function setupSuite() {
  const assets = buildAssets();
  const server = await startServer(assets);
  const browser = await launchBrowser();
  return {
    assets, server, browser, url: server.url,
    async close() {
      await browser.close();
      await server.close();
      rmSync(assets, { recursive: true, force: true });
    },
  };
}

// WCAG relative luminance contrast of every piece of text on screen, against what is really
// behind it (backgrounds composited up the tree, opacity applied to the text).
export function contrastFailures() {
  const parse = (c) => {
    const m = /rgba?\(([^)]+)\)/.exec(c);
    if (!m) return null;
    const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
  };
  const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3]));
  const lum = (rgb) => {
    const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * f(rgb[0]) + 0.7152 * f(rgb[1]) + 0.0722 * f(rgb[2]);
  };
  const ratio = (a, b) => { const x = lum(a); const y = lum(b); return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05); };
  const backdrop = (el) => {
    const chain = [];
    for (let n = el; n && n.nodeType === 1; n = n.parentElement) chain.unshift(n);
    let rgb = [255, 255, 255];
    for (const n of chain) {
      const bg = parse(getComputedStyle(n).backgroundColor);
      if (bg && bg[3] > 0) rgb = over(bg, rgb);
    }
    return rgb;
  };
  const opacity = (el) => {
    let o = 1;
    for (let n = el; n && n.nodeType === 1; n = n.parentElement) o *= Number(getComputedStyle(n).opacity);
    return o;
  };
  const failures = [];
  const candidates = [...document.body.querySelectorAll('*')].filter((el) =>
    (el.matches('input:not([type=checkbox]):not([type=file]), textarea') ||
      [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim())) &&
    el.getClientRects().length && getComputedStyle(el).visibility === 'visible' &&
    !el.closest('button:disabled, .app-hidden-wiring, script, style'));
  for (const el of candidates) {
    const cs = getComputedStyle(el);
    const fg = parse(cs.color);
    const bg = backdrop(el);
    const text = over([fg[0], fg[1], fg[2], fg[3] * opacity(el)], bg);
    const size = parseFloat(cs.fontSize);
    const large = size >= 24 || (size >= 18.66 && Number(cs.fontWeight) >= 700);
    const r = ratio(text, bg);
    if (r < (large ? 3 : 4.5)) {
      failures.push(`${el.tagName.toLowerCase()}${el.id ? '#' + el.id : ''}.${el.className} "${(el.value || el.textContent).trim().slice(0, 30)}" ${r.toFixed(2)}`);
    }
  }
  return failures;
}
