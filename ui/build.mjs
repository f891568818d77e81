// Assembles the page assets into one folder: our own files as they are (page.js with the
// application version written in), libsodium bundled into a single classic script defining
// the global `sodium`, and jsQR.
// Usage: node ui/build.mjs OUT_DIR [APP_VERSION] [--site=HOST]
// The build passes the project's version; without it (the page tests) it is read from the
// project's CMakeLists.txt, so the version is written in one place either way. --site names the
// publisher's site (a host name) for the recovery sheet; without it, or empty, none is named.
import { build } from 'esbuild';
import { copyFileSync, mkdirSync, readFileSync, writeFileSync, existsSync, statSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { stripBackupModule, useNativeBase64 } from './edit-libsodium.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const out = process.argv[2];
if (!out) {
  console.error('usage: node ui/build.mjs OUT_DIR [APP_VERSION] [--site=HOST]');
  process.exit(2);
}

function projectVersion() {
  const cmake = readFileSync(join(here, '..', 'CMakeLists.txt'), 'utf8');
  const m = /project\(\s*yol\s+VERSION\s+([0-9.]+)/.exec(cmake);
  if (!m) throw new Error('no project(yol VERSION ...) in CMakeLists.txt');
  return m[1];
}
const options = process.argv.slice(3);
const siteOption = options.find((a) => a.startsWith('--site='));
const appVersion = options.find((a) => !a.startsWith('--')) || projectVersion();
if (!/^\d+(\.\d+)*$/.test(appVersion)) throw new Error(`not a version: ${appVersion}`);
const publisherSite = siteOption ? siteOption.slice('--site='.length) : '';
if (!/^([A-Za-z0-9-]+(\.[A-Za-z0-9-]+)*(:\d{1,5})?)?$/.test(publisherSite)) {
  throw new Error(`not a host name: ${publisherSite}`);
}

// In load order: the shared surface, the shell, then Lock and Open; the other panels follow.
const OWN_FILES = ['index.html', 'styles.css', 'page.js', 'shell.js', 'vault.js', 'chat-crypto.js', 'vault-panels.js',
  'boot.js', 'chat-panel.js', 'trust.js', 'pairing.js', 'settings.js', 'derive-worker.js'];
const PLACEHOLDERS = { '@APP_VERSION@': appVersion, '@PUBLISHER_SITE@': publisherSite };

mkdirSync(join(out, 'vendor'), { recursive: true });

function writeIfChanged(path, data) {
  if (existsSync(path) && Buffer.compare(readFileSync(path), Buffer.from(data)) === 0) return;
  writeFileSync(path, data);
}

for (const name of OWN_FILES) {
  let data = readFileSync(join(here, name));
  if (name === 'page.js') {
    let text = data.toString('utf8');
    for (const [placeholder, value] of Object.entries(PLACEHOLDERS)) {
      if (!text.includes(placeholder)) throw new Error(`page.js lacks ${placeholder}`);
      text = text.replace(placeholder, value);
    }
    data = Buffer.from(text);
  }
  writeIfChanged(join(out, name), data);
}

const jsqrPkg = require('jsqr/package.json');
writeIfChanged(join(out, 'vendor', 'jsQR.js'), readFileSync(require.resolve('jsqr/dist/jsQR.js')));
writeIfChanged(join(out, 'vendor', 'JSQR-VERSION.txt'),
  `jsQR ${jsqrPkg.version} (dist/jsQR.js, unmodified), license ${jsqrPkg.license}\n`);

const sodiumOut = join(out, 'sodium.js');
const sodiumMain = require.resolve('libsodium-wrappers-sumo');
const stamp = join(out, '.sodium-source');
const editor = join(here, 'edit-libsodium.mjs');
const source = `${sodiumMain}:${statSync(sodiumMain).mtimeMs}:${statSync(editor).mtimeMs}`;
if (!existsSync(sodiumOut) || !existsSync(stamp) || readFileSync(stamp, 'utf8') !== source) {
  await build({
    stdin: { contents: 'module.exports = require("libsodium-wrappers-sumo");', resolveDir: here },
    bundle: true,
    format: 'iife',
    globalName: 'sodium',
    platform: 'browser',
    // Node-only branches of the library; never taken in the page.
    external: ['node:fs', 'node:path', 'node:crypto', 'fs', 'path', 'crypto'],
    minify: true,
    legalComments: 'inline',
    // The wasm-only library, edited as it is read (edit-libsodium.mjs).
    plugins: [{
      name: 'libsodium-wasm-only',
      setup(b) {
        b.onLoad({ filter: /libsodium-sumo\.js$/ }, (args) => ({
          contents: useNativeBase64(stripBackupModule(readFileSync(args.path, 'utf8'))),
          loader: 'js',
        }));
      },
    }],
    outfile: sodiumOut,
    logLevel: 'warning',
  });
  writeFileSync(stamp, source);
}
