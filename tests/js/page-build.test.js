'use strict';
// The page build writes the version and the publisher's site into page.js, and refuses a site
// that is not a host name (it ends up in a web address on every recovery sheet).
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { mkdtempSync, readFileSync, rmSync } = require('node:fs');
const { tmpdir } = require('node:os');
const { join } = require('node:path');

const BUILD = join(__dirname, '..', '..', 'ui', 'build.mjs');

function build(args) {
  const out = mkdtempSync(join(tmpdir(), 'yol-page-build-'));
  try {
    const run = spawnSync(process.execPath, [BUILD, out, ...args], { encoding: 'utf8' });
    const page = run.status === 0 ? readFileSync(join(out, 'page.js'), 'utf8') : null;
    return { status: run.status, stderr: run.stderr, page };
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
}

test('the site is written in when given, left empty otherwise; a bad one stops the build', () => {
  const named = build(['1.2.3', '--site=yol.example.org']);
  assert.equal(named.status, 0, named.stderr);
  assert.match(named.page, /var APP_VERSION = '1\.2\.3';/);
  assert.match(named.page, /var PUBLISHER_SITE = 'yol\.example\.org';/);

  for (const args of [['1.2.3'], ['1.2.3', '--site=']]) {
    const none = build(args);
    assert.equal(none.status, 0, none.stderr);
    assert.match(none.page, /var PUBLISHER_SITE = '';/, args.join(' '));
  }

  for (const site of ["yol.example.org/x", "a b", "x'+alert(1)+'"]) {
    const bad = build(['1.2.3', '--site=' + site]);
    assert.notEqual(bad.status, 0, site);
    assert.match(bad.stderr, /not a host name/, site);
  }
});
