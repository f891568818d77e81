// Start-up failures of the built `yol`: a store file that cannot be decoded stops the
// process before anything is served or written.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { spawn } from 'node:child_process';
import { cliBinary, ensureDisplay, runYol, tempDir } from './support.mjs';

const VALID_PEERS = JSON.stringify({
  schema: 'YOL-PEER-STORE-V1', version: '0.29.0', own_identity: null, peers: [], last_backup_at: null,
}, null, 2);

const FATAL = 'Failed to setup app: error encountered during setup hook: ';

describe('start-up with broken store files', () => {
  let display;
  before(async () => {
    display = await ensureDisplay();
  });
  after(async () => {
    if (display) await display.stop();
  });

  const cases = [
    // [what, files in the data directory, expected start of the setup error]
    ['an empty peers.json', { 'peers.json': '' }, 'peer store init: internal bug: store decode:'],
    ['a peers.json that is not JSON', { 'peers.json': '{"schema": ' }, 'peer store init: internal bug: store decode:'],
    ['an empty peers.json beside a broken chat store', { 'peers.json': '', 'chat-messages.json': 'x' },
      'peer store init: internal bug: store decode:'],
    ['a valid peers.json with an empty chat-messages.json', { 'peers.json': VALID_PEERS, 'chat-messages.json': '' },
      'chat store init: '],
    ['a valid peers.json with a chat store that is not JSON',
      { 'peers.json': VALID_PEERS, 'chat-messages.json': '[1,' }, 'chat store init: '],
  ];

  for (const [what, files, expected] of cases) {
    test(`${what} stops start-up`, async () => {
      const home = tempDir('yol-start-');
      try {
        const dataDir = join(home.dir, 'com.brightfold.yol');
        mkdirSync(dataDir);
        for (const [name, text] of Object.entries(files)) writeFileSync(join(dataDir, name), text);

        const run = await runYol({ XDG_DATA_HOME: home.dir, DISPLAY: display.display });

        assert.notEqual(run.code, 0, 'exit status');
        assert.equal(run.signal, null);
        const fatal = run.stderr.split('\n').find((line) => line.startsWith(FATAL));
        assert.ok(fatal, `stderr lacks the fatal message: ${run.stderr}`);
        assert.ok(fatal.slice(FATAL.length).startsWith(expected), fatal);
        // Nothing written: the folder holds the files the test put there, unchanged, and the
        // empty lock file of its owner.
        assert.deepEqual(readdirSync(dataDir).sort(), [...Object.keys(files), 'yol.lock'].sort());
        for (const [name, text] of Object.entries(files)) {
          assert.equal(readFileSync(join(dataDir, name), 'utf8'), text, name);
        }
      } finally {
        home.remove();
      }
    });
  }

  test('a window on a data folder another YOL process owns says so and changes nothing', async () => {
    const home = tempDir('yol-start-');
    const dataDir = join(home.dir, 'com.brightfold.yol');
    mkdirSync(dataDir);
    writeFileSync(join(dataDir, 'peers.json'), VALID_PEERS);
    // The owner: `yol-cli listen` on the same folder, up once it says it listens.
    const owner = spawn(cliBinary(), ['--data-dir', dataDir, 'listen'], {
      env: { ...process.env, YOL_ADVERTISE_ADDR: '127.0.0.1' }, stdio: ['ignore', 'pipe', 'ignore'],
    });
    try {
      await new Promise((res, rej) => {
        let out = '';
        owner.once('exit', (code) => rej(new Error(`yol-cli listen exited with ${code}`)));
        owner.stdout.on('data', (c) => {
          out += c;
          if (out.includes('"event":"listening"')) res();
        });
      });
      // The files (the owner's door, a socket, is no file).
      const files = () => Object.fromEntries(readdirSync(dataDir, { withFileTypes: true }).filter((e) => e.isFile())
        .map((e) => [e.name, readFileSync(join(dataDir, e.name), 'utf8')]));
      const before = files();

      // A driven window shows no box: it writes the message and leaves.
      const run = await runYol({ XDG_DATA_HOME: home.dir, DISPLAY: display.display }, { args: ['--automation'] });

      assert.equal(run.code, 1, run.stderr);
      assert.match(run.stderr, /the data directory is in use by another YOL process: /);
      assert.deepEqual(files(), before);
    } finally {
      owner.kill('SIGTERM');
      await new Promise((r) => (owner.exitCode !== null ? r() : owner.once('exit', r)));
      home.remove();
    }
  });

  test('an unknown command-line option is refused as a host failure', async () => {
    const home = tempDir('yol-start-');
    try {
      const run = await runYol({ XDG_DATA_HOME: home.dir, DISPLAY: display.display }, { args: ['--verbose'] });
      assert.notEqual(run.code, 0);
      assert.match(run.stderr, /^error while running YOL: /m);
      assert.deepEqual(readdirSync(home.dir), []);
    } finally {
      home.remove();
    }
  });
});
