// Running the Windows build's programs under wine beside the Linux build's, for the node tests
// of tests/windows/ (scripts/test-windows runs them after the cross build).
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const repo = path.resolve(import.meta.dirname, '../..');
export const linuxBuild = path.resolve(repo, process.env.YOL_BUILD_DIR ?? 'build');
export const windowsBuild = path.resolve(repo, process.env.YOL_WINDOWS_BUILD_DIR ?? 'build-windows');

// The build tree's own wine prefix (the one ctest uses), never the user's ~/.wine; a UTF-8
// locale so that non-ASCII arguments reach the program as the characters they are.
export const wineEnv = {
  ...process.env,
  WINEPREFIX: path.join(windowsBuild, 'wine'),
  WINEDEBUG: '-all',
  LANG: 'C.UTF-8',
  LC_ALL: 'C.UTF-8',
};

// A Linux path as the Windows program sees it: wine maps the root to drive Z:.
export function winPath(p) {
  return 'Z:' + path.resolve(p).replaceAll('/', '\\');
}

// A program and its first arguments: an .exe runs under wine.
export function command(exe, args) {
  return exe.endsWith('.exe') ? ['wine', [exe, ...args]] : [exe, args];
}

export function run(exe, args, { env = {}, input } = {}) {
  const [cmd, argv] = command(exe, args);
  const r = spawnSync(cmd, argv, { encoding: 'utf8', maxBuffer: 64 << 20, env: { ...wineEnv, ...env }, input });
  if (r.error) throw r.error;
  return r;
}

export function ok(exe, args, opts) {
  const r = run(exe, args, opts);
  assert.equal(r.status, 0, `${exe} ${args.join(' ')} exited ${r.status}\n${r.stdout}\n${r.stderr}`);
  return r.stdout;
}

// A started program whose standard output is read line by line.
export function start(exe, args, env = {}) {
  const [cmd, argv] = command(exe, args);
  const child = spawn(cmd, argv, { env: { ...wineEnv, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = [];
  const waiters = [];
  let rest = '';
  let stderr = '';
  child.stderr.setEncoding('utf8').on('data', (d) => (stderr += d));
  child.stdout.setEncoding('utf8').on('data', (d) => {
    rest += d;
    for (let at; (at = rest.indexOf('\n')) >= 0; rest = rest.slice(at + 1)) lines.push(rest.slice(0, at));
    for (const w of waiters.splice(0)) w();
  });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  child.on('exit', () => {
    for (const w of waiters.splice(0)) w();
  });
  return {
    child,
    exited,
    stderr: () => stderr,
    // The first line (from the start) that `match` accepts; fails after `ms`.
    async line(match, ms = 30_000) {
      const deadline = Date.now() + ms;
      for (;;) {
        const found = lines.find(match);
        if (found !== undefined) return found;
        if (child.exitCode !== null || Date.now() > deadline)
          throw new Error(`no such line from ${exe}; got:\n${lines.join('\n')}\n${stderr}`);
        await new Promise((resolve) => {
          waiters.push(resolve);
          setTimeout(resolve, 200);
        });
      }
    },
  };
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}
