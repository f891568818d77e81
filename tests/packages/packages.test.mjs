// The Debian packages as a user receives them: built by scripts/package, then taken apart,
// validated, linted, and run from a scratch root.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const repo = path.resolve(import.meta.dirname, '../..');
const buildDir = path.resolve(repo, process.env.YOL_BUILD_DIR ?? 'build');
const appId = 'com.brightfold.yol';

let scratch;
let root; // both packages extracted here, as dpkg would lay them out
const deb = {};

function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', maxBuffer: 64 << 20, ...opts });
  if (r.error) throw r.error;
  return r;
}

function ok(cmd, args, opts) {
  const r = run(cmd, args, opts);
  assert.equal(r.status, 0, `${cmd} ${args.join(' ')} exited ${r.status}\n${r.stdout}\n${r.stderr}`);
  return r.stdout;
}

function field(pkg, name) {
  return ok('dpkg-deb', ['-f', deb[pkg], name]).trim();
}

// dpkg-deb -c lines: "mode owner size date time ./path"
function contents(pkg) {
  return ok('dpkg-deb', ['-c', deb[pkg]])
    .trim()
    .split('\n')
    .map((line) => {
      const parts = line.split(/\s+/);
      return { mode: parts[0], owner: parts[1], path: parts.slice(5).join(' ').replace(/^\./, '') };
    });
}

before(() => {
  ok(path.join(repo, 'scripts/package'), [], { cwd: repo, stdio: ['ignore', 'pipe', 'pipe'] });
  const dir = path.join(buildDir, 'packages');
  for (const name of fs.readdirSync(dir)) {
    const m = /^(yol|yol-relay)_[^_]+_[a-z0-9]+\.deb$/.exec(name);
    if (m) deb[m[1]] = path.join(dir, name);
  }
  assert.deepEqual(Object.keys(deb).sort(), ['yol', 'yol-relay'], `packages in ${dir}`);
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'yol-packages-'));
  root = path.join(scratch, 'root');
  for (const file of Object.values(deb)) ok('dpkg-deb', ['-x', file, root]);
});

after(() => {
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

test('each package holds its own files, owned by root', () => {
  const icons = ['48x48', '128x128', '256x256'].map((s) => `/usr/share/icons/hicolor/${s}/apps/${appId}.png`);
  const expected = {
    yol: [
      '/usr/bin/yol',
      '/usr/bin/yol-cli',
      `/usr/share/applications/${appId}.desktop`,
      `/usr/share/metainfo/${appId}.metainfo.xml`,
      `/usr/share/icons/hicolor/scalable/apps/${appId}.svg`,
      ...icons,
      '/usr/share/doc/yol/copyright',
      '/usr/share/doc/yol/changelog.gz',
    ],
    'yol-relay': [
      '/usr/bin/yol-relay',
      '/lib/systemd/system/yol-relay.service',
      '/etc/yol-relay/yol-relay.conf',
      '/usr/share/doc/yol-relay/copyright',
      '/usr/share/doc/yol-relay/changelog.gz',
    ],
  };
  const other = { yol: 'yol-relay', 'yol-relay': 'yol' };
  for (const [pkg, wanted] of Object.entries(expected)) {
    const entries = contents(pkg);
    const paths = entries.map((e) => e.path);
    for (const p of wanted) assert.ok(paths.includes(p), `${pkg} lacks ${p}`);
    for (const p of expected[other[pkg]]) assert.ok(!paths.includes(p), `${pkg} also holds ${p}`);
    for (const e of entries) assert.equal(e.owner, 'root/root', `${pkg}: ${e.path}`);
    for (const bin of wanted.filter((p) => p.includes('/bin/'))) {
      assert.equal(entries.find((e) => e.path === bin).mode, '-rwxr-xr-x', bin);
    }
  }
});

test('control data: library dependencies from shlibdeps, the conffile, version of the newest release', () => {
  // Only "adduser" is written by hand; the libraries can only have come from the binaries.
  const depends = { yol: ['libc6', 'libsodium23', 'libgtk-3-0', 'libwebkit2gtk-4.1-0'],
    'yol-relay': ['libc6', 'libsodium23', 'libsqlite3-0', 'adduser'] };
  for (const [pkg, names] of Object.entries(depends)) {
    const listed = field(pkg, 'Depends').split(',').map((d) => d.trim().split(/\s/)[0]);
    for (const n of names) assert.ok(listed.includes(n), `${pkg} Depends lacks ${n}: ${listed}`);
  }
  assert.equal(field('yol-relay', 'Depends').includes('libgtk'), false);

  const ctrl = path.join(scratch, 'relay-control');
  ok('dpkg-deb', ['-e', deb['yol-relay'], ctrl]);
  assert.equal(fs.readFileSync(path.join(ctrl, 'conffiles'), 'utf8').trim(), '/etc/yol-relay/yol-relay.conf');
  for (const script of ['postinst', 'prerm', 'postrm']) {
    assert.equal(fs.statSync(path.join(ctrl, script)).mode & 0o777, 0o755, script);
  }

  const metainfo = fs.readFileSync(path.join(root, `usr/share/metainfo/${appId}.metainfo.xml`), 'utf8');
  const newest = /<release version="([^"]+)"/.exec(metainfo)[1];
  assert.equal(field('yol', 'Version'), newest);
  assert.equal(field('yol-relay', 'Version'), newest);
});

test('desktop entry, metainfo and icons validate', () => {
  ok('desktop-file-validate', [path.join(root, `usr/share/applications/${appId}.desktop`)]);
  ok('appstreamcli', ['validate', '--no-net', path.join(root, `usr/share/metainfo/${appId}.metainfo.xml`)]);
  const desktop = fs.readFileSync(path.join(root, `usr/share/applications/${appId}.desktop`), 'utf8');
  assert.match(desktop, new RegExp(`^Icon=${appId}$`, 'm'));
  assert.match(desktop, /^Exec=yol$/m);
  for (const size of [48, 128, 256]) {
    const png = path.join(root, `usr/share/icons/hicolor/${size}x${size}/apps/${appId}.png`);
    assert.match(ok('file', ['-b', png]), new RegExp(`^PNG image data, ${size} x ${size}, `), png);
  }
});

test('lintian reports no errors', () => {
  const r = run('lintian', ['--fail-on', 'error', '--tag-display-limit', '0', deb.yol, deb['yol-relay']]);
  const errors = r.stdout.split('\n').filter((l) => l.startsWith('E: '));
  assert.deepEqual(errors, []);
  assert.equal(r.status, 0, r.stdout + r.stderr);
});

test('the extracted programs run', () => {
  const dataDir = path.join(scratch, 'data');
  assert.equal(ok(path.join(root, 'usr/bin/yol-cli'), ['--data-dir', dataDir, 'pairing_peers_list']).trim(), '[]');

  // --help prints the usage on stdout and succeeds: the binary loads and answers.
  const help = ok(path.join(root, 'usr/bin/yol-relay'), ['--help']);
  assert.match(help, /yol-relay serve --key FILE --listen ADDR:PORT --db DB/);
  assert.match(help, /--max-total-bytes N/);

  const ldd = ok('ldd', [path.join(root, 'usr/bin/yol')]);
  assert.doesNotMatch(ldd, /not found/);
});

// The unit's ExecStart with the shipped configuration, its paths moved into the scratch root.
test('the relay service: sandboxed, and its command line serves with the configured key and database', async () => {
  const unit = fs.readFileSync(path.join(root, 'lib/systemd/system/yol-relay.service'), 'utf8');
  const directive = (name) => [...unit.matchAll(new RegExp(`^${name}=(.*)$`, 'gm'))].map((m) => m[1]);
  for (const [name, value] of [
    ['User', 'yol-relay'],
    ['StateDirectory', 'yol-relay'],
    ['ProtectSystem', 'strict'],
    ['NoNewPrivileges', 'yes'],
    ['PrivateTmp', 'yes'],
    ['RestrictAddressFamilies', 'AF_INET AF_INET6 AF_UNIX'],
    ['EnvironmentFile', '/etc/yol-relay/yol-relay.conf'],
  ]) {
    assert.deepEqual(directive(name), [value], name);
  }

  // systemd's own reading of the unit (unknown keys, bad values), with its paths in the scratch root.
  const unitCopy = path.join(scratch, 'yol-relay.service');
  fs.writeFileSync(unitCopy, unit.replaceAll('=/usr/bin/', `=${root}/usr/bin/`).replaceAll('=/etc/', `=${root}/etc/`));
  const verify = run('systemd-analyze', ['verify', unitCopy]);
  assert.equal(verify.status, 0, verify.stderr);
  assert.equal(verify.stderr.trim(), '');

  const conf = Object.fromEntries(
    fs.readFileSync(path.join(root, 'etc/yol-relay/yol-relay.conf'), 'utf8')
      .split('\n')
      .filter((l) => /^[A-Z_]+=/.test(l))
      .map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]),
  );
  assert.equal(conf.YOL_RELAY_KEY, '/var/lib/yol-relay/relay.key');
  assert.equal(conf.YOL_RELAY_DB, '/var/lib/yol-relay/mailboxes.db');
  assert.match(conf.YOL_RELAY_LISTEN, /^[0-9.]+:[0-9]+$/);

  const state = path.join(scratch, 'var/lib/yol-relay');
  fs.mkdirSync(state, { recursive: true });
  const env = {
    ...conf,
    YOL_RELAY_KEY: path.join(scratch, conf.YOL_RELAY_KEY),
    YOL_RELAY_DB: path.join(scratch, conf.YOL_RELAY_DB),
    YOL_RELAY_LISTEN: '127.0.0.1:0',
  };
  const pub = ok(path.join(root, 'usr/bin/yol-relay'), ['keygen', '--key', env.YOL_RELAY_KEY]);
  assert.match(pub, /^[0-9a-f]{64}$/m);

  // systemd's expansion: ${NAME} is one word, $NAME splits on white space.
  const [exec] = directive('ExecStart');
  const argv = exec.split(/\s+/).flatMap((word) => {
    const braced = /^\$\{([A-Z_]+)\}$/.exec(word);
    if (braced) return [env[braced[1]]];
    const bare = /^\$([A-Z_]+)$/.exec(word);
    if (bare) return env[bare[1]].split(/\s+/).filter(Boolean);
    return [word];
  });
  assert.equal(argv[0], '/usr/bin/yol-relay');
  const relay = spawn(path.join(root, argv[0]), argv.slice(1), { stdio: ['ignore', 'pipe', 'pipe'] });
  try {
    const line = await new Promise((resolve, reject) => {
      let out = '';
      let err = '';
      const timer = setTimeout(() => reject(new Error(`no "listening" line; stderr: ${err}`)), 15000);
      relay.stdout.on('data', (d) => {
        out += d;
        const m = /listening on 127\.0\.0\.1:(\d+)/.exec(out);
        if (m) { clearTimeout(timer); resolve(m[0]); }
      });
      relay.stderr.on('data', (d) => { err += d; });
      relay.on('exit', (code) => { clearTimeout(timer); reject(new Error(`exited ${code}: ${err}`)); });
    });
    assert.match(line, /:[1-9]\d*$/);
    assert.ok(fs.existsSync(env.YOL_RELAY_DB), 'the database was created where the configuration says');
  } finally {
    relay.kill('SIGTERM');
    const ended = relay.exitCode !== null || relay.signalCode !== null;
    if (!ended) await new Promise((resolve) => relay.once('exit', resolve));
  }
});
