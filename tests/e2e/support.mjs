// Shared helpers for driving the real `yol` window: an X display, free ports, and a
// small W3C WebDriver client for WebKitWebDriver.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');

// The built executable: $YOL_BIN, else the first build directory that has one.
export function yolBinary() {
  if (process.env.YOL_BIN) return resolve(process.env.YOL_BIN);
  for (const dir of ['build', 'build-gtk']) {
    const candidate = join(repoRoot, dir, 'src', 'shell', 'gtk', 'yol');
    if (existsSync(candidate)) return candidate;
  }
  throw new Error('yol executable not found; build it or set YOL_BIN');
}

// Where screenshots go: $YOL_E2E_OUT, else build/e2e.
export function outputDir() {
  return process.env.YOL_E2E_OUT ? resolve(process.env.YOL_E2E_OUT) : join(repoRoot, 'build', 'e2e');
}

export function tempDir(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// Polls `probe` until it returns a truthy value; fails with `what` after `timeoutMs`.
export async function waitFor(what, probe, { timeoutMs = 30000, intervalMs = 100 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}${last ? `: ${last.message || last}` : ''}`);
    }
    await sleep(intervalMs);
  }
}

export function freePort() {
  return new Promise((res, rej) => {
    const server = createServer();
    server.once('error', rej);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => res(port));
    });
  });
}

// The current $DISPLAY, or a private Xvfb started for this run.
export async function ensureDisplay() {
  if (process.env.DISPLAY) return { display: process.env.DISPLAY, stop: async () => {} };
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1400x1000x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const number = await new Promise((res, rej) => {
    let text = '';
    xvfb.once('error', rej);
    xvfb.once('exit', (code) => rej(new Error(`Xvfb exited with ${code}`)));
    xvfb.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) res(text.trim());
    });
  });
  return {
    display: `:${number}`,
    stop: async () => {
      xvfb.kill('SIGTERM');
      await new Promise((r) => (xvfb.exitCode !== null ? r() : xvfb.once('exit', r)));
    },
  };
}

// The app listens for paired devices (and pairing cards) on this address only in tests.
const LOOPBACK_ONLY = { YOL_ADVERTISE_ADDR: '127.0.0.1' };

// Runs `yol` directly (no driver) and collects its exit status and output.
export function runYol(env, { timeoutMs = 30000, args = [] } = {}) {
  return new Promise((res, rej) => {
    const child = spawn(yolBinary(), args, { env: { ...process.env, ...LOOPBACK_ONLY, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (c) => (stdout += c));
    child.stderr.on('data', (c) => (stderr += c));
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      rej(new Error(`yol still running after ${timeoutMs} ms; stderr: ${stderr}`));
    }, timeoutMs);
    child.once('error', rej);
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      res({ code, signal, stdout, stderr });
    });
  });
}

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

// The text of the element with this id, or null while there is none.
export const textOf = (app, id) => app.execute('return document.getElementById(arguments[0])?.textContent ?? null', id);

// Waits until the element's text passes `check`; resolves with it.
export function waitText(app, id, check, what, timeoutMs = 30000) {
  return waitFor(what, async () => {
    const t = await textOf(app, id);
    return t !== null && check(t) ? t : null;
  }, { timeoutMs, intervalMs: 200 });
}

// The page reads "Ready" and the other panels' scripts, which load after it, are in.
export async function waitForReady(app, timeoutMs = 60000) {
  await waitFor('the page to reach Ready', async () => (await app.text('#vault-load-status')) === 'Ready',
    { timeoutMs, intervalMs: 250 });
  await waitFor("the other panels' scripts", () => app.execute(
    "return performance.getEntriesByName('yol:panels-loaded').length > 0"), { timeoutMs, intervalMs: 100 });
}

// A WebKitWebDriver process plus one session that drives the real app.
export class AppDriver {
  // `binary`: another window of the same toolkit to drive (the benchmarks' floor window).
  static async start({ env = {}, display, binary = yolBinary() }) {
    const port = await freePort();
    const proc = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
      env: { ...process.env, ...LOOPBACK_ONLY, ...env, DISPLAY: display },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let log = '';
    proc.stdout.on('data', (c) => (log += c));
    proc.stderr.on('data', (c) => (log += c));
    const driver = new AppDriver(proc, `http://127.0.0.1:${port}`, () => log);
    try {
      await waitFor('WebKitWebDriver to listen', async () => (await fetch(`${driver.base}/status`)).ok, {
        timeoutMs: 15000,
      });
      const created = await driver.call('POST', '/session', {
        capabilities: {
          alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation'] } },
        },
      });
      driver.session = `/session/${created.sessionId}`;
      await driver.call('POST', `${driver.session}/timeouts`, { script: 120000, implicit: 0 });
    } catch (e) {
      await driver.stop();
      throw new Error(`${e.message}\ndriver log:\n${log}`);
    }
    return driver;
  }

  constructor(proc, base, log) {
    this.proc = proc;
    this.base = base;
    this.log = log;
    this.session = null;
  }

  async call(method, path, body) {
    const res = await fetch(this.base + path, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    // W3C errors come with a non-2xx status; a script result may itself have an `error` key.
    if (!res.ok) {
      const v = json.value || {};
      throw new Error(`${method} ${path}: ${v.error || res.status} ${v.message || ''}`);
    }
    return json.value;
  }

  // The app's own process id (WebKitWebDriver's child).
  appPid() {
    const children = readFileSync(`/proc/${this.proc.pid}/task/${this.proc.pid}/children`, 'utf8').trim();
    return Number(children.split(/\s+/)[0]);
  }

  go(url) {
    return this.call('POST', `${this.session}/url`, { url });
  }
  url() {
    return this.call('GET', `${this.session}/url`);
  }
  execute(script, ...args) {
    return this.call('POST', `${this.session}/execute/sync`, { script, args });
  }
  // `script` ends by calling arguments[arguments.length - 1] with its result.
  executeAsync(script, ...args) {
    return this.call('POST', `${this.session}/execute/async`, { script, args });
  }
  async find(css) {
    const found = await this.call('POST', `${this.session}/element`, { using: 'css selector', value: css });
    return found[ELEMENT];
  }
  async text(css) {
    return this.call('GET', `${this.session}/element/${await this.find(css)}/text`);
  }
  // Centred first: the driver's own scrolling would leave an element under the page's sticky
  // action bar, where a user scrolling by hand would not put it.
  // A list that re-renders between finding and clicking (a poll's refresh) is found again:
  // a user would click the row that is on screen now.
  async click(css) {
    for (let attempt = 1; ; attempt++) {
      try {
        const el = await this.find(css);
        await this.execute('arguments[0].scrollIntoView({ block: "center", inline: "nearest" })', { [ELEMENT]: el });
        return await this.call('POST', `${this.session}/element/${el}/click`, {});
      } catch (e) {
        if (attempt >= 3 || !/stale element/.test(String(e && e.message))) throw e;
      }
    }
  }
  async type(css, text) {
    const el = await this.find(css);
    await this.call('POST', `${this.session}/element/${el}/clear`, {});
    return this.call('POST', `${this.session}/element/${el}/value`, { text });
  }
  // Presses the keys together and releases them in reverse order (e.g. Ctrl+V).
  async chord(...keys) {
    const actions = [...keys.map((value) => ({ type: 'keyDown', value })),
      ...keys.reverse().map((value) => ({ type: 'keyUp', value }))];
    await this.call('POST', `${this.session}/actions`, { actions: [{ type: 'key', id: 'keyboard', actions }] });
    await this.call('DELETE', `${this.session}/actions`);
  }
  // The open prompt's text, once one is open.
  promptText() {
    return waitFor('a prompt', () => this.call('GET', `${this.session}/alert/text`), { timeoutMs: 30000, intervalMs: 200 });
  }
  async answerPrompt(text) {
    await this.call('POST', `${this.session}/alert/text`, { text });
    await this.call('POST', `${this.session}/alert/accept`, {});
  }
  windowRect(rect) {
    return rect === undefined
      ? this.call('GET', `${this.session}/window/rect`)
      : this.call('POST', `${this.session}/window/rect`, rect);
  }

  async stop() {
    if (this.session) {
      await this.call('DELETE', this.session).catch(() => {});
      this.session = null;
    }
    if (this.proc.exitCode === null) {
      this.proc.kill('SIGTERM');
      await new Promise((r) => (this.proc.exitCode !== null ? r() : this.proc.once('exit', r)));
    }
  }
}

// Screenshot of the whole X display (the page alone would miss the window frame), or of one
// window when its id is given.
export function screenshot(display, file, windowId = 'root') {
  return new Promise((res, rej) => {
    const p = spawn('import', ['-window', String(windowId), file], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
    p.once('error', rej);
    p.once('exit', (code) => (code === 0 ? res(file) : rej(new Error(`import exited with ${code}`))));
  });
}

// The built relay daemon.
export function relayBinary() {
  return join(dirname(dirname(dirname(dirname(yolBinary())))), 'relay', 'server', 'yol-relay');
}

// The built command-line tool.
export function cliBinary() {
  return join(dirname(dirname(dirname(dirname(yolBinary())))), 'src', 'yol-cli');
}

// A fresh `yol-relay` on 127.0.0.1 with its own key and mailboxes in `dir`; the environment
// that points an app at it.
export async function startRelay(dir) {
  const bin = relayBinary();
  const key = join(dir, 'relay.key');
  const pub = execFileSync(bin, ['keygen', '--key', key], { encoding: 'utf8' }).trim();
  const proc = spawn(bin, ['serve', '--key', key, '--listen', '127.0.0.1:0', '--db', join(dir, 'mailboxes.db')], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  proc.stderr.on('data', (c) => (log += c));
  const port = await new Promise((res, rej) => {
    let out = '';
    proc.once('exit', (code) => rej(new Error(`yol-relay exited with ${code}: ${log}`)));
    proc.stdout.on('data', (c) => {
      out += c;
      const m = out.match(/listening on 127\.0\.0\.1:(\d+)\n/);
      if (m) res(Number(m[1]));
    });
  });
  return {
    env: { YOL_RELAY_HOST: '127.0.0.1', YOL_RELAY_PORT: String(port), YOL_RELAY_STATIC_PK_HEX: pub },
    log: () => log,
    stop: async () => {
      if (proc.exitCode !== null) return;
      proc.kill('SIGTERM');
      await new Promise((r) => (proc.exitCode !== null ? r() : proc.once('exit', r)));
    },
  };
}

// xdotool on `display`: its output lines.
export function xdotool(display, ...args) {
  return execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8', timeout: 10000 })
    .trim().split('\n').filter(Boolean);
}

// Visible top-level windows of the app process `pid` (main window and its message boxes).
export function appWindows(display, pid) {
  try {
    return xdotool(display, 'search', '--onlyvisible', '--pid', String(pid));
  } catch {
    return []; // xdotool exits 1 when nothing matches
  }
}

// The app's main window: the largest visible window of `pid`.
export function mainWindow(display, pid) {
  let best = null;
  for (const id of appWindows(display, pid)) {
    const geometry = xdotool(display, 'getwindowgeometry', '--shell', id).join('\n');
    const w = Number((geometry.match(/WIDTH=(\d+)/) || [])[1] || 0);
    const h = Number((geometry.match(/HEIGHT=(\d+)/) || [])[1] || 0);
    if (!best || w * h > best.area) best = { id, area: w * h };
  }
  return best && best.id;
}

// Waits for a window of `pid` that is not in `known`, focuses it and sends `keys` (each an
// xdotool key name, or {type: text}); waits until it is gone unless `stays`.
export async function answerWindow(display, pid, known, keys, { stays = false } = {}) {
  const box = await waitFor('a dialog window', () => appWindows(display, pid).filter((w) => !known.includes(w)).pop(), {
    timeoutMs: 30000,
  });
  xdotool(display, 'windowfocus', '--sync', box);
  await sleep(300);
  for (const k of keys) {
    if (typeof k === 'string') xdotool(display, 'key', '--clearmodifiers', k);
    else xdotool(display, 'type', '--delay', '20', k.type);
    await sleep(150);
  }
  if (!stays) await waitFor('the dialog to close', () => !appWindows(display, pid).includes(box), { timeoutMs: 15000 });
  return box;
}
