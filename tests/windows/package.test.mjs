// The Windows zip as a user receives it: built by scripts/package-windows, the same bytes when
// built again, unpacked into a fresh folder and both programs run from there under wine.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { repo, windowsBuild, ok, run, tempDir, winPath } from './support.mjs';

const zip = path.join(windowsBuild, 'packages', 'yol-windows-x64.zip');
let scratch;

function packageZip() {
  ok(path.join(repo, 'scripts/package-windows'), []);
  return fs.readFileSync(zip);
}

// [name, date_time, mode] of each entry, in the zip's order.
function entries(file) {
  const listing = ok('python3', [
    '-c',
    'import json, sys, zipfile\n' +
      'print(json.dumps([[i.filename, list(i.date_time), i.external_attr >> 16] for i in zipfile.ZipFile(sys.argv[1]).infolist()]))',
    file,
  ]);
  return JSON.parse(listing);
}

// A PE file's link time (COFF header TimeDateStamp): 0 when the linker wrote none.
function peTimestamp(file) {
  const bytes = fs.readFileSync(file);
  const pe = bytes.readUInt32LE(0x3c);
  assert.equal(bytes.toString('latin1', pe, pe + 4), 'PE\0\0', file);
  return bytes.readUInt32LE(pe + 8);
}

let built; // the zip's bytes from the first build

before(() => {
  built = packageZip();
  scratch = tempDir('yol-windows-zip-');
  ok('python3', ['-m', 'zipfile', '-e', zip, scratch]);
});

after(() => {
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

test('the zip holds the two programs, a README and the licence, built the same way every time', () => {
  const again = packageZip();
  assert.equal(createHash('sha256').update(again).digest('hex'), createHash('sha256').update(built).digest('hex'));
  assert.deepEqual(entries(zip), [
    ['LICENSE.txt', [1980, 1, 1, 0, 0, 0], 0o100644],
    ['README.txt', [1980, 1, 1, 0, 0, 0], 0o100644],
    ['yol-cli.exe', [1980, 1, 1, 0, 0, 0], 0o100755],
    ['yol-relay.exe', [1980, 1, 1, 0, 0, 0], 0o100755],
  ]);
  for (const exe of ['yol-cli.exe', 'yol-relay.exe']) assert.equal(peTimestamp(path.join(scratch, exe)), 0, exe);
  const readme = fs.readFileSync(path.join(scratch, 'README.txt'), 'utf8');
  assert.match(readme, /^YOL \d+\.\d+\.\d+ for 64-bit Windows/);
  assert.match(readme, /yol-cli\.exe .*\r\n/);
  assert.match(readme, /yol-relay\.exe .*\r\n/);
  assert.doesNotMatch(readme, /[^\r]\n/, 'Windows line ends throughout');
  assert.match(fs.readFileSync(path.join(scratch, 'LICENSE.txt'), 'utf8'), /^Copyright: .*Brightfold\r\nLicense: /);
});

test('the unpacked programs run under wine: help, a relay key under a non-ASCII name, a data directory', () => {
  const cli = path.join(scratch, 'yol-cli.exe');
  const relay = path.join(scratch, 'yol-relay.exe');
  const help = run(relay, ['--help']);
  assert.equal(help.status, 0, help.stderr);
  assert.match(help.stdout, /yol-relay serve --key FILE --listen ADDR:PORT --db DB/);
  assert.doesNotMatch(help.stdout, /\r/, 'standard output is binary');
  const cliHelp = run(cli, ['--help']);
  assert.equal(cliHelp.status, 0, cliHelp.stderr);
  assert.match(cliHelp.stderr, /usage: yol-cli \[--data-dir DIR\]/);

  // Named in UTF-8 on the command line, made and read back under that very name.
  const keyName = 'clé-ключ-鍵.key';
  const made = run(relay, ['keygen', '--key', winPath(path.join(scratch, keyName)), '--host', '127.0.0.1', '--port', '7000']);
  assert.equal(made.status, 0, made.stderr);
  const publicHex = made.stdout.trim();
  assert.match(publicHex, /^[0-9a-f]{64}$/);
  // Matched as a line: wine may say something of its own on stderr.
  assert.match(made.stderr, new RegExp(`^yol-relay://127\\.0\\.0\\.1:7000/${publicHex}$`, 'm'));
  assert.ok(fs.readdirSync(scratch).includes(keyName), fs.readdirSync(scratch).join(', '));
  const shown = ok(relay, ['show-key', '--key', winPath(path.join(scratch, keyName)), '--host', '127.0.0.1', '--port', '7000']);
  assert.equal(shown.trim(), `yol-relay://127.0.0.1:7000/${publicHex}`);
  const again = run(relay, ['keygen', '--key', winPath(path.join(scratch, keyName))]);
  assert.equal(again.status, 1);
  assert.match(again.stderr, new RegExp(`${keyName}: already exists; not overwriting a key file`));

  // A data directory under a non-ASCII name: the identity made in it is found there again.
  const dataName = 'données-данные';
  const ownHex = () => JSON.parse(ok(cli, ['--data-dir', winPath(path.join(scratch, dataName)), 'pairing_own_public_hex']));
  const own = ownHex();
  assert.match(own, /^[0-9a-f]{64}$/);
  assert.equal(ownHex(), own);
  assert.ok(fs.readdirSync(scratch).includes(dataName), fs.readdirSync(scratch).join(', '));
  assert.ok(fs.readdirSync(path.join(scratch, dataName)).includes('peers.json'));
});
