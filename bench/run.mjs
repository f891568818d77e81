// Whole-app benchmarks of the real `yol` window against a floor: a window of the same toolkit
// and web view, with the same settings, showing a blank page (bench_floor_window). Both are
// started and driven the same way (WebKitWebDriver), interleaved, and compared as ratios:
//  - start-up: process start to "Ready" (app) / to the blank page's load (floor);
//  - footprint: resident pages of the process and all its descendants (the web view's helper
//    processes), each physical page counted once (below), at Ready and after ten "vault" locks;
//  - Argon2id at the three lock presets: the app (the page asking the host over the bridge,
//    round trip included) against native libsodium (bench_pwhash), interleaved run by run;
//    the page's own wasm in a Worker (the plain-browser path) for reference;
//  - the longest stall of the page's thread while a "vault" lock runs, from a timer probe in
//    the page (a 5 ms timer chain; the figure is the longest gap between two of its ticks).
// Usage: node bench/run.mjs [--runs N] [--startups N]
// Binaries: $YOL_BIN (see tests/e2e/support.mjs); bench_pwhash and bench_floor_window next to
// yol's build (BUILD/bench) or $YOL_BENCH_PWHASH / $YOL_BENCH_FLOOR.
import { execFileSync } from 'node:child_process';
import { closeSync, existsSync, openSync, readFileSync, readSync, readdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { AppDriver, ensureDisplay, sleep, tempDir, waitFor, yolBinary } from '../tests/e2e/support.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? Number(args[i + 1]) : fallback;
};
const RUNS = option('--runs', 3);
const STARTUPS = option('--startups', 5);
const LOCKS = 10;

const PRESETS = [
  { preset: 'quick', opslimit: 1, memlimit: 32 * 1024 * 1024 },
  { preset: 'strong', opslimit: 4, memlimit: 96 * 1024 * 1024 },
  { preset: 'vault', opslimit: 6, memlimit: 128 * 1024 * 1024 },
];

function benchBinary(envName, name) {
  if (process.env[envName]) return resolve(process.env[envName]);
  // yol lives in BUILD/src/shell/gtk; the bench binaries in BUILD/bench.
  const candidate = join(dirname(yolBinary()), '..', '..', '..', 'bench', name);
  if (existsSync(candidate)) return resolve(candidate);
  throw new Error(`${name} not found; build it or set ${envName}`);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const mib = (kib) => (kib / 1024).toFixed(1);

// Epoch milliseconds at which a process started. The kernel records the start in clock
// ticks since boot; /proc/uptime (10 ms resolution) ties that to the wall clock now.
function processStartMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const startTicks = Number(fields[19]);
  const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
  const uptimeMs = Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0]) * 1000;
  const now = Date.now();
  return now - (uptimeMs - (startTicks / ticksPerSecond) * 1000);
}

function descendants(pid) {
  const out = [];
  const walk = (p) => {
    let tasks = [];
    try { tasks = readdirSync(`/proc/${p}/task`); } catch { return; }
    for (const task of tasks) {
      let text = '';
      try { text = readFileSync(`/proc/${p}/task/${task}/children`, 'utf8').trim(); } catch { continue; }
      for (const child of text ? text.split(/\s+/).map(Number) : []) {
        out.push(child);
        walk(child);
      }
    }
  };
  walk(pid);
  return out;
}

// Footprint: the physical pages resident in any of the processes, each counted once however
// many of them map it (shared libraries, shared memory between the web view's processes).
// For every mapping with resident pages (/proc/PID/smaps: Rss > 0) the page frame numbers of
// its present pages come from /proc/PID/pagemap (root sees them); the answer is the number of
// distinct frames × 4 KiB. Swapped-out pages are not counted.
const PAGE = 4096;
function footprintKiB(pids) {
  const frames = new Set();
  const buf = Buffer.alloc(8 * 65536);
  for (const pid of pids) {
    let smaps;
    try { smaps = readFileSync(`/proc/${pid}/smaps`, 'utf8'); } catch { continue; }
    const ranges = [];
    let range = null;
    for (const line of smaps.split('\n')) {
      const m = /^([0-9a-f]+)-([0-9a-f]+) /.exec(line);
      if (m) { range = [parseInt(m[1], 16) / PAGE, parseInt(m[2], 16) / PAGE]; continue; }
      const rss = /^Rss:\s+(\d+) kB/.exec(line);
      if (rss && range && Number(rss[1]) > 0) ranges.push(range);
    }
    let fd;
    try { fd = openSync(`/proc/${pid}/pagemap`, 'r'); } catch { continue; }
    try {
      for (const [first, end] of ranges) {
        for (let page = first; page < end;) {
          const n = Math.min(65536, end - page);
          const got = readSync(fd, buf, 0, n * 8, page * 8) / 8;
          for (let i = 0; i < got; i++) {
            const hi = buf.readUInt32LE(i * 8 + 4);
            if (hi & 0x80000000) frames.add((hi & 0x7fffff) * 2 ** 32 + buf.readUInt32LE(i * 8)); // present: PFN
          }
          page += n;
        }
      }
    } finally {
      closeSync(fd);
    }
  }
  if (frames.size === 0) throw new Error('no page frames visible: run as root');
  return frames.size * (PAGE / 1024);
}

const treeFootprint = (pid) => footprintKiB([pid, ...descendants(pid)]);

async function startApp(display) {
  const data = tempDir('yol-bench-');
  const app = await AppDriver.start({ env: { XDG_DATA_HOME: data.dir }, display });
  const stop = async () => {
    await app.stop();
    data.remove();
  };
  try {
    const pid = app.appPid();
    const started = processStartMs(pid);
    await waitFor('the "Ready" badge', async () => (await app.text('#vault-load-status')) === 'Ready', {
      timeoutMs: 120000, intervalMs: 20,
    });
    const footprint = treeFootprint(pid);
    const ready = await app.execute(`return performance.timeOrigin
      + performance.getEntriesByName('yol:ready')[0].startTime`);
    return { app, pid, stop, startupMs: ready - started, footprint };
  } catch (e) {
    await stop();
    throw e;
  }
}

async function startFloor(display) {
  const floor = await AppDriver.start({ display, binary: benchBinary('YOL_BENCH_FLOOR', 'bench_floor_window') });
  try {
    const pid = floor.appPid();
    const started = processStartMs(pid);
    const loaded = await waitFor('the blank page to load', () => {
      const m = /^loaded (\d+)$/m.exec(floor.log());
      return m && Number(m[1]);
    }, { timeoutMs: 60000, intervalMs: 10 });
    return { pid, stop: () => floor.stop(), startupMs: loaded - started, footprint: treeFootprint(pid) };
  } catch (e) {
    await floor.stop();
    throw e;
  }
}

// One lock at the "vault" preset through the panel, with the page's timer probe running.
const lockScript = `
  const done = arguments[arguments.length - 1];
  (async () => {
    const byId = (id) => document.getElementById(id);
    document.querySelector('.app-tab[data-app-tab="lock"]').click();
    byId('vault-encrypt-message').value = 'bench message';
    byId('vault-lock-preset-vault').click();
    byId('vault-pw-generate').click();
    let last = performance.now();
    let worst = 0;
    let probing = true;
    const tick = () => {
      const now = performance.now();
      worst = Math.max(worst, now - last);
      last = now;
      if (probing) setTimeout(tick, 5);
    };
    setTimeout(tick, 5);
    const t0 = performance.now();
    byId('vault-encrypt-submit').click();
    while (!/^Locked!/.test(byId('vault-encrypt-status').textContent)) {
      if (/vault-status-err/.test(byId('vault-encrypt-status').className)) throw new Error(byId('vault-encrypt-status').textContent);
      await new Promise((r) => setTimeout(r, 5));
    }
    const ms = performance.now() - t0;
    probing = false;
    document.dispatchEvent(new Event('yol:vault-sent')); // counts as kept: closing asks nothing
    return { ms, worstGapMs: worst };
  })().then(done, (e) => done({ error: String(e) }));`;

const deriveScript = `
  const [kdf, path, done] = arguments;
  (async () => {
    const V = window.YolVault;
    const k = { password: 'correct-horse-battery-staple-42', salt: new Uint8Array(16).fill(7),
      opslimit: kdf.opslimit, memlimit: kdf.memlimit };
    const t0 = performance.now();
    const key = await V.derivers[path](k);
    const ms = performance.now() - t0;
    if (!(key instanceof Uint8Array) || key.length !== 32) throw new Error('no key');
    return ms;
  })().then(done, (e) => done({ error: String(e) }));`;

async function argon2(display) {
  const native = execFileSync.bind(null, benchBinary('YOL_BENCH_PWHASH', 'bench_pwhash'));
  const { app, stop } = await startApp(display);
  const rows = [];
  try {
    await waitFor('the self-test', () => app.execute(
      `return performance.getEntriesByName('yol:self-test-passed').length > 0`), { timeoutMs: 60000 });
    for (const p of PRESETS) {
      const row = { ...p, app: [], native: [], wasm: [] };
      for (let i = 0; i < RUNS; i++) {
        const line = native([String(1), p.preset], { encoding: 'utf8' }).trim();
        row.native.push(JSON.parse(line).median_ms);
        const viaHost = await app.executeAsync(deriveScript, p, 'host');
        if (viaHost.error) throw new Error(`host derivation failed: ${viaHost.error}`);
        row.app.push(viaHost);
        const viaWorker = await app.executeAsync(deriveScript, p, 'worker');
        if (viaWorker.error) throw new Error(`worker derivation failed: ${viaWorker.error}`);
        row.wasm.push(viaWorker);
      }
      rows.push(row);
    }
  } finally {
    await stop();
  }
  console.log(`Argon2id, median of ${RUNS} interleaved runs (app = the page asking the host's libsodium over `
    + 'the bridge; native = libsodium in a bare process; wasm = the page\'s sodium.js in a Worker)');
  console.log('preset   ops  MiB     app ms  native ms  app/native    wasm ms  wasm/native');
  for (const r of rows) {
    const a = median(r.app);
    const n = median(r.native);
    const w = median(r.wasm);
    console.log(`${r.preset.padEnd(7)}  ${String(r.opslimit).padStart(3)}  ${String(r.memlimit >> 20).padStart(3)}  `
      + `${a.toFixed(1).padStart(9)}  ${n.toFixed(1).padStart(9)}  ${(a / n).toFixed(2).padStart(10)}  `
      + `${w.toFixed(1).padStart(9)}  ${(w / n).toFixed(2).padStart(11)}`);
  }
}

async function startupAndFootprint(display) {
  const app = { startup: [], footprint: [] };
  const floor = { startup: [], footprint: [] };
  for (let i = 0; i < STARTUPS; i++) {
    const f = await startFloor(display);
    floor.startup.push(f.startupMs);
    floor.footprint.push(f.footprint);
    await f.stop();
    const a = await startApp(display);
    app.startup.push(a.startupMs);
    app.footprint.push(a.footprint);
    await a.stop();
  }
  const ms = (xs) => `${median(xs).toFixed(0)} ms (min ${Math.min(...xs).toFixed(0)}, max ${Math.max(...xs).toFixed(0)})`;
  console.log(`\nStart-up, ${STARTUPS} interleaved runs each, medians (process start; WebKitWebDriver attached to both)`);
  console.log(`  app to "Ready" ${ms(app.startup)}; floor to its blank page's load ${ms(floor.startup)}; `
    + `app/floor ${(median(app.startup) / median(floor.startup)).toFixed(2)}`);
  console.log('Footprint at Ready (distinct resident physical pages of the process and its descendants, '
    + 'from smaps + pagemap), medians');
  console.log(`  app ${mib(median(app.footprint))} MiB; floor ${mib(median(floor.footprint))} MiB; `
    + `app/floor ${(median(app.footprint) / median(floor.footprint)).toFixed(2)}`);
  return median(floor.footprint);
}

async function locks(display, floorFootprint) {
  const { app, pid, stop, footprint } = await startApp(display);
  const results = [];
  let after;
  try {
    await waitFor('the self-test', () => app.execute(
      `return performance.getEntriesByName('yol:self-test-passed').length > 0`), { timeoutMs: 60000 });
    for (let i = 0; i < LOCKS; i++) {
      const r = await app.executeAsync(lockScript);
      if (r.error) throw new Error(`lock failed: ${r.error}`);
      results.push(r);
    }
    await sleep(500);
    after = treeFootprint(pid);
  } finally {
    await stop();
  }
  console.log(`\nTen "vault" locks through the Lock panel (one app; its footprint at Ready ${mib(footprint)} MiB)`);
  console.log(`  footprint after them ${mib(after)} MiB; /floor ${(after / floorFootprint).toFixed(2)}`);
  console.log(`  lock time median ${median(results.map((r) => r.ms)).toFixed(0)} ms; longest page-thread stall `
    + `during a lock: max ${Math.max(...results.map((r) => r.worstGapMs)).toFixed(1)} ms, `
    + `median ${median(results.map((r) => r.worstGapMs)).toFixed(1)} ms (5 ms timer probe)`);
}

const display = await ensureDisplay();
try {
  console.log(`binary: ${yolBinary()}`);
  await argon2(display.display);
  const floorFootprint = await startupAndFootprint(display.display);
  await locks(display.display, floorFootprint);
} finally {
  await display.stop();
}
