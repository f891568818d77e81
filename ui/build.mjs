// Assembles the page assets into one folder: our own files as they are, libsodium
// bundled into a single classic script defining the global `sodium`, and jsQR.
// Usage: node ui/build.mjs OUT_DIR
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
  console.error('usage: node ui/build.mjs OUT_DIR');
  process.exit(2);
}

const OWN_FILES = ['index.html', 'styles.css', 'app.js', 'chat.js', 'chat-ui.js', 'trust.js', 'pairing.js', 'settings.js',
  'derive-worker.js'];

mkdirSync(join(out, 'vendor'), { recursive: true });

function writeIfChanged(path, data) {
  if (existsSync(path) && Buffer.compare(readFileSync(path), Buffer.from(data)) === 0) return;
  writeFileSync(path, data);
}

for (const name of OWN_FILES) {
  const src = join(here, name);
  // Scripts of panels not built yet still need to exist: the page loads all six.
  const data = existsSync(src) ? readFileSync(src) : Buffer.from('');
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
