// Whole-app benchmarks of the real `yol` window (X display, WebKitWebDriver); prints figures only.
//  - Argon2id at the three lock presets: the page's bundled sodium.js in the web view
//    against native libsodium (bench_pwhash), as page/native ratios.
//  - Start-up: process start to the "Ready" badge (median of several runs) and peak RSS at Ready.
// Usage: node bench/run.mjs [--runs N] [--startups N]
// Binaries: $YOL_BIN (see tests/e2e/support.mjs) and $YOL_BENCH_PWHASH (default: next to yol's build).
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { AppDriver, ensureDisplay, sleep, tempDir, waitFor, yolBinary } from '../tests/e2e/support.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? Number(args[i + 1]) : fallback;
};
const RUNS = option('--runs', 3);
const STARTUPS = option('--startups', 5);

const PRESETS = [
  { preset: 'quick', opslimit: 1, memlimit: 32 * 1024 * 1024 },
  { preset: 'strong', opslimit: 4, memlimit: 96 * 1024 * 1024 },
  { preset: 'vault', opslimit: 6, memlimit: 128 * 1024 * 1024 },
];

function nativeBinary() {
  if (process.env.YOL_BENCH_PWHASH) return resolve(process.env.YOL_BENCH_PWHASH);
  // yol lives in BUILD/src/shell/gtk; the bench binary in BUILD/bench.
  const candidate = join(dirname(yolBinary()), '..', '..', '..', 'bench', 'bench_pwhash');
  if (existsSync(candidate)) return resolve(candidate);
  throw new Error('bench_pwhash not found; build it or set YOL_BENCH_PWHASH');
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function waitReady(app) {
  await waitFor('the "Ready" badge', async () => (await app.text('#vault-load-status')) === 'Ready', {
    timeoutMs: 120000, intervalMs: 20,
  });
  return Date.now();
}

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
    for (const task of readdirSync(`/proc/${p}/task`)) {
      const text = readFileSync(`/proc/${p}/task/${task}/children`, 'utf8').trim();
      for (const child of text ? text.split(/\s+/).map(Number) : []) {
        out.push(child);
        walk(child);
      }
    }
  };
  walk(pid);
  return out;
}

function peakKiB(pid) {
  const m = /^VmHWM:\s+(\d+) kB$/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : 0;
}

const pageScript = `
  const [presets, runs, done] = arguments;
  (async () => {
    await sodium.ready;
    const phrase = sodium.from_string('correct-horse-battery-staple-42');
    const salt = sodium.randombytes_buf(sodium.crypto_pwhash_SALTBYTES);
    const out = [];
    for (const p of presets) {
      const ms = [];
      for (let i = 0; i < runs; i++) {
        const t0 = performance.now();
        const key = sodium.crypto_pwhash(32, phrase, salt, p.opslimit, p.memlimit, sodium.crypto_pwhash_ALG_ARGON2ID13);
        ms.push(performance.now() - t0);
        sodium.memzero(key);
      }
      ms.sort((a, b) => a - b);
      out.push({ preset: p.preset, median_ms: ms[Math.floor(ms.length / 2)] });
    }
    return out;
  })().then(done, (e) => done({ error: String(e) }));`;

async function argon2(display) {
  const data = tempDir('yol-bench-');
  const app = await AppDriver.start({ env: { XDG_DATA_HOME: data.dir }, display });
  let page;
  try {
    await waitReady(app);
    await sleep(2000); // let the page's own start-up work settle
    page = await app.executeAsync(pageScript, PRESETS, RUNS);
    if (page.error) throw new Error(`page benchmark failed: ${page.error}`);
  } finally {
    await app.stop();
    data.remove();
  }
  const native = execFileSync(nativeBinary(), [String(RUNS)], { encoding: 'utf8' })
    .trim().split('\n').map((line) => JSON.parse(line));
  console.log(`Argon2id, median of ${RUNS} runs (page = sodium.js in the app's web view; native = libsodium)`);
  console.log('preset   ops  MiB    page ms  native ms  page/native');
  for (const p of PRESETS) {
    const pg = page.find((x) => x.preset === p.preset).median_ms;
    const nt = native.find((x) => x.preset === p.preset).median_ms;
    console.log(`${p.preset.padEnd(7)}  ${String(p.opslimit).padStart(3)}  ${String(p.memlimit >> 20).padStart(3)}  `
      + `${pg.toFixed(1).padStart(9)}  ${nt.toFixed(1).padStart(9)}  ${(pg / nt).toFixed(2).padStart(11)}`);
  }
}

async function startup(display) {
  const times = [];
  const toNavigation = [];
  const toCrypto = [];
  const toReady = [];
  const mainPeaks = [];
  const totalPeaks = [];
  for (let i = 0; i < STARTUPS; i++) {
    const data = tempDir('yol-bench-');
    const app = await AppDriver.start({ env: { XDG_DATA_HOME: data.dir }, display });
    try {
      const pid = app.appPid();
      const started = processStartMs(pid);
      const ready = await waitReady(app);
      times.push(ready - started);
      // The page's own clock: navigation start and the milestones the vault logic marks.
      const page = await app.execute(`return {
        origin: performance.timeOrigin,
        marks: Object.fromEntries(performance.getEntriesByType('mark').map((m) => [m.name, m.startTime])) }`);
      toNavigation.push(page.origin - started);
      toCrypto.push(page.marks['yol:crypto-ready']);
      toReady.push(page.marks['yol:ready']);
      const main = peakKiB(pid);
      mainPeaks.push(main);
      totalPeaks.push(main + descendants(pid).reduce((sum, p) => sum + peakKiB(p), 0));
    } finally {
      await app.stop();
      data.remove();
    }
  }
  console.log(`Start-up to "Ready", ${STARTUPS} runs: median ${median(times).toFixed(0)} ms `
    + `(min ${Math.min(...times).toFixed(0)}, max ${Math.max(...times).toFixed(0)})`);
  console.log(`  of which: process start to page navigation ${median(toNavigation).toFixed(0)} ms `
    + `(includes the WebDriver session set-up); navigation to crypto ready ${median(toCrypto).toFixed(0)} ms; `
    + `navigation to "Ready" (after the self-test) ${median(toReady).toFixed(0)} ms`);
  console.log(`Peak RSS at Ready (VmHWM), median: yol process ${(median(mainPeaks) / 1024).toFixed(1)} MiB; `
    + `with its WebKit helper processes ${(median(totalPeaks) / 1024).toFixed(1)} MiB`);
}

const display = await ensureDisplay();
try {
  console.log(`binary: ${yolBinary()}`);
  await argon2(display.display);
  await startup(display.display);
} finally {
  await display.stop();
}
