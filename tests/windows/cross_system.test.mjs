// One device on each system: a Windows yol-cli (under wine) and a Linux yol-cli, each with its
// own data directory, pair over loopback and exchange a vault each way and a chat message
// through a Linux yol-relay that the test starts on a free port and stops.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { linuxBuild, windowsBuild, ok, start, tempDir, winPath } from './support.mjs';

const linuxRelay = path.join(linuxBuild, 'relay/server/yol-relay');
const linuxCli = path.join(linuxBuild, 'src/yol-cli');
const windowsCli = path.join(windowsBuild, 'src/yol-cli.exe');

let scratch;
let relay;
let relayEnv;

// Each device: its program and its data directory as that program names it.
const devices = {};

function device(name, exe, dir) {
  fs.mkdirSync(dir);
  const own = exe.endsWith('.exe') ? winPath(dir) : dir;
  return {
    name,
    // The command's answer (events it raised follow on later lines). Arguments go through a
    // file: a vault is far longer than a Windows command line may be.
    on(cmd, args = {}) {
      const file = path.join(scratch, `${name}-args.json`);
      fs.writeFileSync(file, JSON.stringify(args));
      const at = exe.endsWith('.exe') ? winPath(file) : file;
      const out = ok(exe, ['--data-dir', own, cmd, `@${at}`], { env: relayEnv });
      return JSON.parse(out.slice(0, out.indexOf('\n')));
    },
    start(cmd, args) {
      return start(exe, ['--data-dir', own, cmd, JSON.stringify(args)], relayEnv);
    },
  };
}

// A vault-like text of `size` bytes: JSON with base64 inside, as the page makes it.
function vaultText(size) {
  const head = '{"v":2,"ct":"';
  return head + randomBytes(size).toString('base64url').slice(0, size - head.length - 2) + '"}';
}

before(async () => {
  scratch = tempDir('yol-cross-system-');
  const key = path.join(scratch, 'relay.key');
  const publicHex = ok(linuxRelay, ['keygen', '--key', key]).trim();
  relay = start(linuxRelay, ['serve', '--key', key, '--listen', '127.0.0.1:0', '--db', path.join(scratch, 'relay.sqlite')]);
  const listening = await relay.line((l) => l.startsWith('listening on '));
  const port = /^listening on 127\.0\.0\.1:(\d+)$/.exec(listening)[1];
  relayEnv = {
    YOL_ADVERTISE_ADDR: '127.0.0.1',
    YOL_CLI_WAIT_SECS: '30',
    YOL_RELAY_HOST: '127.0.0.1',
    YOL_RELAY_PORT: port,
    YOL_RELAY_STATIC_PK_HEX: publicHex,
  };
  devices.windows = device('windows', windowsCli, path.join(scratch, 'windows'));
  devices.linux = device('linux', linuxCli, path.join(scratch, 'linux'));
});

after(async () => {
  if (relay && relay.child.exitCode === null) {
    relay.child.kill('SIGTERM');
    assert.equal(await relay.exited, 0, relay.stderr());
  }
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

test('a Windows and a Linux device pair, then a vault goes each way and a chat message through the relay', async () => {
  const { windows, linux } = devices;

  // The Windows device shows the card (its pairing listener runs under wine), Linux accepts.
  const shower = windows.start('pairing_show_qr', { name: 'Wendy', device: 'pc' });
  const card = JSON.parse(await shower.line((l) => l.includes('"qr_text"')));
  linux.on('pairing_accept_invite', { qrText: card.qr_text, ownName: 'Linus', ownDevice: 'laptop' });
  const done = JSON.parse(await shower.line((l) => l.includes('"pairing://complete"')));
  assert.equal(done.payload.status, 'ok', JSON.stringify(done));
  assert.equal(await shower.exited, 0, shower.stderr());
  const ids = { windows: card.own_public_hex, linux: linux.on('pairing_own_public_hex') };
  assert.equal(windows.on('pairing_own_public_hex'), ids.windows);

  // Each way: larger than one envelope, so it travels in pieces and is put together again.
  for (const [from, to, size] of [
    ['windows', 'linux', 93_000],
    ['linux', 'windows', 70_000],
  ]) {
    const vault = vaultText(size);
    const filename = `from-${from}.vault.json`;
    devices[from].on('relay_send_to_peer', {
      peerId: ids[to],
      vaultBytes: [...Buffer.from(vault)],
      filename,
      note: null,
    });
    const counts = devices[to].on('inbox_sync');
    assert.equal(counts.vaults, 1, `${from} to ${to}: ${JSON.stringify(counts)}`);
    assert.ok(counts.parts > 0, 'in pieces');
    const [item] = devices[to].on('inbox_list').items;
    assert.equal(item.filename, filename);
    assert.equal(item.size, vault.length);
    assert.equal(item.state, 'complete');
    assert.ok(devices[to].on('inbox_read', { id: item.id }).vault_text === vault, `${from} to ${to}: byte-identical`);
    devices[to].on('inbox_remove', { id: item.id });
    assert.equal(devices[from].on('inbox_sync').receipts, 1, `${from} hears of it`);
    assert.equal(devices[from].on('sent_list').items[0].state, 'received');
  }

  const text = 'grüße aus Linux → Windows ✓';
  const sentId = linux.on('chat_send', { peerId: ids.windows, text });
  assert.equal(windows.on('inbox_sync').chats, 1);
  const history = windows.on('chat_get_history', { peerId: ids.linux });
  assert.equal(history.length, 1, JSON.stringify(history));
  assert.equal(history[0].id, sentId);
  assert.equal(history[0].text, text);
});
