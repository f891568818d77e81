// Whole-app benchmarks of the real `yol` window against a floor: a window of the same toolkit
// and web view, with the same settings, showing a blank page (bench_floor_window). Both are
// started and driven the same way (WebKitWebDriver), interleaved, and compared as ratios:
//  - start-up: process start to "Ready" (app) / to the blank page's load (floor);
//  - footprint: resident pages of the process and all its descendants (the web view's helper
//    processes), each physical page counted once (below), at Ready, settled (a second after the
//    self-test, whose 32 MiB derivations run in the host just after Ready) and after ten "vault" locks;
//  - Argon2id at the three lock presets: the app (the page asking the host over the bridge,
//    round trip included) against native libsodium (bench_pwhash), interleaved run by run;
//    the page's own wasm in a Worker (the plain-browser path) for reference;
//  - the longest stall of the page's thread while a "vault" lock runs, from a timer probe in
//    the page (a 5 ms timer chain; the figure is the longest gap between two of its ticks).
// Usage: node bench/run.mjs [--runs N] [--startups N] | --breakdown
// --breakdown: where the footprints differ, per process and kind of mapping (see breakdowns).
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
const SETTLE_MS = 1000;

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

// Calls visit(pid, mapping, frame) for every present page of every resident mapping of the
// processes; mapping = { perms, path }.
function eachFrame(pids, visit) {
  const buf = Buffer.alloc(8 * 65536);
  for (const pid of pids) {
    let smaps;
    try { smaps = readFileSync(`/proc/${pid}/smaps`, 'utf8'); } catch { continue; }
    const ranges = [];
    let range = null;
    for (const line of smaps.split('\n')) {
      const m = /^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$/.exec(line);
      if (m) {
        range = { first: parseInt(m[1], 16) / PAGE, end: parseInt(m[2], 16) / PAGE, perms: m[3], path: m[4] };
        continue;
      }
      const rss = /^Rss:\s+(\d+) kB/.exec(line);
      if (rss && range && Number(rss[1]) > 0) ranges.push(range);
    }
    let fd;
    try { fd = openSync(`/proc/${pid}/pagemap`, 'r'); } catch { continue; }
    try {
      for (const r of ranges) {
        for (let page = r.first; page < r.end;) {
          const n = Math.min(65536, r.end - page);
          const got = readSync(fd, buf, 0, n * 8, page * 8) / 8;
          for (let i = 0; i < got; i++) {
            const hi = buf.readUInt32LE(i * 8 + 4);
            if (hi & 0x80000000) visit(pid, r, (hi & 0x7fffff) * 2 ** 32 + buf.readUInt32LE(i * 8)); // present: PFN
          }
          page += n;
        }
      }
    } finally {
      closeSync(fd);
    }
  }
}

function footprintKiB(pids) {
  const frames = new Set();
  eachFrame(pids, (pid, mapping, frame) => frames.add(frame));
  if (frames.size === 0) throw new Error('no page frames visible: run as root');
  return frames.size * (PAGE / 1024);
}

// The kind of memory a mapping holds, for the breakdown.
function mappingKind({ perms, path }) {
  if (path === '[heap]') return 'malloc heap [heap]';
  if (path === '[stack]') return 'main stack';
  if (path === '') return perms.includes('x') ? 'anonymous, executable (JIT code)' : 'anonymous (mmap heaps, JS heap, thread stacks)';
  if (/^\/memfd:|^\/dev\/shm\/|^\/SYSV|\(deleted\)$/.test(path)) return 'shared memory (memfd, shm)';
  if (path.startsWith('[')) return `kernel ${path}`;
  if (/\.so(\.|$)/.test(path)) return 'file: libraries';
  if (/fonts?\b|\.(ttf|otf|pcf|cache-\d+)$/i.test(path)) return 'file: fonts and font caches';
  if (path.startsWith('/')) return 'file: other';
  return `other ${path}`;
}

// Process names of the tree: the window process, then its helpers by their command name.
function processLabels(root, pids) {
  const labels = new Map();
  const seen = new Map();
  for (const pid of pids) {
    let name = pid === root ? 'window process' : readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
    const n = (seen.get(name) || 0) + 1;
    seen.set(name, n);
    if (n > 1) name += ` #${n}`;
    labels.set(pid, name);
  }
  return labels;
}

// Where the footprint of one process tree is: each distinct frame is charged to the first
// process (window process first) and kind it is seen in, so the rows add up to the footprint.
// Also per process: all its resident frames, and those no other process of the tree maps.
function breakdown(root) {
  const pids = [root, ...descendants(root)];
  const labels = processLabels(root, pids);
  const owner = new Map(); // frame -> "process|kind"
  const holders = new Map(); // frame -> number of processes mapping it
  const perProcess = new Map(pids.map((p) => [p, new Set()]));
  const files = new Map(); // file -> Set(frame)
  eachFrame(pids, (pid, mapping, frame) => {
    const mine = perProcess.get(pid);
    if (!mine.has(frame)) {
      mine.add(frame);
      holders.set(frame, (holders.get(frame) || 0) + 1);
    }
    if (!owner.has(frame)) owner.set(frame, `${labels.get(pid)}|${mappingKind(mapping)}`);
    if (mapping.path.startsWith('/')) {
      if (!files.has(mapping.path)) files.set(mapping.path, new Set());
      files.get(mapping.path).add(frame);
    }
  });
  const rows = new Map();
  for (const key of owner.values()) rows.set(key, (rows.get(key) || 0) + PAGE / 1024);
  const processes = new Map();
  for (const pid of pids) {
    let own = 0;
    for (const f of perProcess.get(pid)) if (holders.get(f) === 1) own++;
    processes.set(labels.get(pid), { resident: perProcess.get(pid).size * 4, own: own * 4 });
  }
  const fileKiB = new Map([...files].map(([f, set]) => [f, set.size * 4]));
  return { total: owner.size * 4, rows, processes, files: fileKiB };
}

function printBreakdown(app, floor) {
  const line = (label, a, f) => console.log(`  ${label.padEnd(62)} ${mib(a).padStart(7)} ${mib(f).padStart(7)} ${mib(a - f).padStart(7)}`);
  const header = (title) => console.log(`\n${title}\n  ${''.padEnd(62)} ${'app'.padStart(7)} ${'floor'.padStart(7)} ${'diff'.padStart(7)}   (MiB)`);
  // The two trees name their window process alike; helpers keep their command names.
  header('Footprint by process and kind of mapping (each page counted once, charged to the first process seen)');
  const keys = [...new Set([...app.rows.keys(), ...floor.rows.keys()])]
    .sort((x, y) => ((app.rows.get(y) || 0) - (floor.rows.get(y) || 0)) - ((app.rows.get(x) || 0) - (floor.rows.get(x) || 0)));
  for (const k of keys) line(k.replace('|', ': '), app.rows.get(k) || 0, floor.rows.get(k) || 0);
  line('total (footprint)', app.total, floor.total);
  header('Per process: resident pages / of them mapped by no other process of the tree');
  for (const name of new Set([...app.processes.keys(), ...floor.processes.keys()])) {
    const a = app.processes.get(name) || { resident: 0, own: 0 };
    const f = floor.processes.get(name) || { resident: 0, own: 0 };
    line(`${name}: resident`, a.resident, f.resident);
    line(`${name}: only here`, a.own, f.own);
  }
  header('Files with the largest difference (resident pages of the file over the tree)');
  const names = [...new Set([...app.files.keys(), ...floor.files.keys()])]
    .map((n) => [n, (app.files.get(n) || 0) - (floor.files.get(n) || 0)])
    .filter(([, d]) => Math.abs(d) >= 256)
    .sort((x, y) => Math.abs(y[1]) - Math.abs(x[1]))
    .slice(0, 25);
  for (const [n] of names) line(n.length > 62 ? `…${n.slice(-61)}` : n, app.files.get(n) || 0, floor.files.get(n) || 0);
}

const treeFootprint = (pid) => footprintKiB([pid, ...descendants(pid)]);

// Both windows are asked through the driver exactly once before each measurement: one
// asynchronous script. Polling the page through the driver runs the driver's own scripts in the
// web process at every call and grows it (30 calls add about 9 MiB to the blank floor), so the
// app is not polled: the script waits inside the page for the app's own performance mark.
const awaitMark = `
  const [name, done] = arguments;
  const seen = () => performance.getEntriesByName(name).length > 0;
  if (seen()) { done(true); return; }
  new PerformanceObserver((list, observer) => {
    if (list.getEntriesByName(name).length > 0) { observer.disconnect(); done(true); }
  }).observe({ entryTypes: ['mark'] });`;
const askOnce = 'arguments[arguments.length - 1](document.readyState)';

// Waits until the window shows one of our pages (the driver answers that from the window
// process, without running anything in the page), then for the mark.
async function awaitAppMark(app, name) {
  await waitFor('the app\'s page', async () => String(await app.url()).startsWith('yol://app/'), {
    timeoutMs: 60000, intervalMs: 10,
  });
  if ((await app.executeAsync(awaitMark, name)) !== true) throw new Error(`no ${name} mark`);
}

async function startApp(display, measure = treeFootprint) {
  const data = tempDir('yol-bench-');
  const app = await AppDriver.start({ env: { XDG_DATA_HOME: data.dir }, display });
  const stop = async () => {
    await app.stop();
    data.remove();
  };
  try {
    const pid = app.appPid();
    const started = processStartMs(pid);
    await awaitAppMark(app, 'yol:ready');
    const footprint = measure(pid);
    if ((await app.text('#vault-load-status')) !== 'Ready') throw new Error('the badge does not read "Ready"');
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
    await floor.executeAsync(askOnce); // as the app is asked once for its mark
    return { floor, pid, stop: () => floor.stop(), startupMs: loaded - started, footprint: treeFootprint(pid) };
  } catch (e) {
    await floor.stop();
    throw e;
  }
}

const awaitSelfTest = (app) => awaitAppMark(app, 'yol:self-test-passed');

// Between Ready and the settled measurement the app is asked for its badge's text, its start
// time and (asynchronously) its self-test mark; the floor gets the same calls.
async function askAsTheAppIsAfterReady(floor) {
  await floor.text('body');
  await floor.execute('return performance.timeOrigin');
  await floor.executeAsync(askOnce);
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
    window.YolPage.emit('vault-sent'); // counts as kept: closing asks nothing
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
    await awaitSelfTest(app);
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
  // Settled: once the self-test's derivations (in the host, right after Ready) are over.
  app.settled = [];
  floor.settled = [];
  for (let i = 0; i < STARTUPS; i++) {
    const f = await startFloor(display);
    floor.startup.push(f.startupMs);
    floor.footprint.push(f.footprint);
    await askAsTheAppIsAfterReady(f.floor);
    await sleep(SETTLE_MS);
    floor.settled.push(treeFootprint(f.pid));
    await f.stop();
    const a = await startApp(display);
    app.startup.push(a.startupMs);
    app.footprint.push(a.footprint);
    try {
      await awaitSelfTest(a.app);
      await sleep(SETTLE_MS);
      app.settled.push(treeFootprint(a.pid));
    } finally {
      await a.stop();
    }
  }
  const ms = (xs) => `${median(xs).toFixed(0)} ms (min ${Math.min(...xs).toFixed(0)}, max ${Math.max(...xs).toFixed(0)})`;
  console.log(`\nStart-up, ${STARTUPS} interleaved runs each, medians (process start; WebKitWebDriver attached to both)`);
  console.log(`  app to "Ready" ${ms(app.startup)}; floor to its blank page's load ${ms(floor.startup)}; `
    + `app/floor ${(median(app.startup) / median(floor.startup)).toFixed(2)}`);
  console.log('Footprint at Ready (distinct resident physical pages of the process and its descendants, '
    + 'from smaps + pagemap), medians');
  console.log(`  app ${mib(median(app.footprint))} MiB; floor ${mib(median(floor.footprint))} MiB; `
    + `app/floor ${(median(app.footprint) / median(floor.footprint)).toFixed(2)}`);
  console.log(`Footprint settled (${SETTLE_MS} ms after the self-test passed; the floor ${SETTLE_MS} ms after its load), medians`);
  console.log(`  app ${mib(median(app.settled))} MiB; floor ${mib(median(floor.settled))} MiB; `
    + `app/floor ${(median(app.settled) / median(floor.settled)).toFixed(2)}`);
  return { atLoad: median(floor.footprint), settled: median(floor.settled) };
}

async function locks(display, floorFootprint) { // { atLoad, settled }
  const { app, pid, stop, footprint } = await startApp(display);
  const results = [];
  let after;
  try {
    await awaitSelfTest(app);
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
  // The settled floor has had the driver calls the app has had before its locks (not the locks).
  console.log(`  footprint after them ${mib(after)} MiB; /floor at load ${(after / floorFootprint.atLoad).toFixed(2)}, `
    + `/floor settled ${(after / floorFootprint.settled).toFixed(2)}`);
  console.log(`  lock time median ${median(results.map((r) => r.ms)).toFixed(0)} ms; longest page-thread stall `
    + `during a lock: max ${Math.max(...results.map((r) => r.worstGapMs)).toFixed(1)} ms, `
    + `median ${median(results.map((r) => r.worstGapMs)).toFixed(1)} ms (5 ms timer probe)`);
}

// --breakdown: where the app's footprint differs from the floor's, both running side by side:
// at Ready, a second after the self-test, and after ten "vault" locks.
async function breakdowns(display) {
  const floor = await startFloor(display);
  try {
    // As the start-up figures take it: the moment "Ready" shows (the self-test may be running).
    const { app, pid, stop, footprint: atReady } = await startApp(display, breakdown);
    try {
      console.log('\n=== At Ready');
      printBreakdown(atReady, breakdown(floor.pid));
      await awaitSelfTest(app);
      await askAsTheAppIsAfterReady(floor.floor);
      await sleep(SETTLE_MS);
      console.log('\n=== Settled: a second after the self-test passed');
      printBreakdown(breakdown(pid), breakdown(floor.pid));
      for (let i = 0; i < LOCKS; i++) {
        const r = await app.executeAsync(lockScript);
        if (r.error) throw new Error(`lock failed: ${r.error}`);
      }
      await sleep(500);
      console.log(`\n=== After ${LOCKS} "vault" locks`);
      printBreakdown(breakdown(pid), breakdown(floor.pid));
    } finally {
      await stop();
    }
  } finally {
    await floor.stop();
  }
}

const display = await ensureDisplay();
try {
  console.log(`binary: ${yolBinary()}`);
  if (args.includes('--breakdown')) {
    await breakdowns(display.display);
  } else {
    await argon2(display.display);
    const floorFootprint = await startupAndFootprint(display.display);
    await locks(display.display, floorFootprint);
  }
} finally {
  await display.stop();
}
