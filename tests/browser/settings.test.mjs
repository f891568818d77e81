// The Settings tab's home relays (the list and adding one) and the "no relay configured" state of
// the Pair and Chat tabs.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { setAnswer, setupSuite, waitFor } from './harness.mjs';
import { callsOf, dialogs, openPair, statusOf, text, visible } from './pair-fixture.mjs';

let suite;
before(async () => { suite = await setupSuite(); });
after(async () => { await suite?.close(); });

const ZERO = '0'.repeat(64);
const KEY = 'ab'.repeat(32);
const NO_RELAY = 'No relay configured — set one in Settings';
const builtInNone = { host: 'relay.example.org', port: 7892, public_key_hex: ZERO, source: 'built-in' };
const entry = (host, port, key, since = null) => ({ host, port, public_key_hex: key, unreachable_since: since });
// An answer of relay_get_settings: the first relay's fields, then the whole list.
const settings = (relays, source = 'setting') => ({ host: relays[0].host, port: relays[0].port,
  public_key_hex: relays[0].public_key_hex, source, relays });
const saved = settings([entry('relay.example.net', 7000, KEY)]);

const value = (page, id) => page.evaluate((i) => document.getElementById(i).value, id);
const disabled = (page, id) => page.evaluate((i) => document.getElementById(i).disabled, id);
// The rows of the home relay list as a person reads them.
const rows = (page) => page.$$eval('#settings-relay-list .settings-relay-row', (els) => els.map((el) => ({
  where: el.querySelector('.settings-relay-where').textContent,
  down: el.querySelector('.settings-relay-down')?.textContent ?? null,
  buttons: [...el.querySelectorAll('.settings-relay-actions button')].map((b) => b.textContent),
})));

describe('relay settings', () => {
  test('with no relay: notices in Pair and Chat, the local inbox still lists, Settings is one click away', async () => {
    const { context, page } = await openPair(suite, {
      relay_get_settings: { value: builtInNone },
      inbox_sync: { error: 'No relay configured' },
      inbox_list: { value: { items: [], dropped_unknown: 0 } },
    });
    await waitFor(() => page.evaluate(() => !!document.getElementById('pair-no-relay')));

    await page.click('#app-tab-pair');
    assert.ok(await visible(page, 'pair-no-relay'));
    assert.equal(await text(page, 'pair-no-relay'), NO_RELAY + ' Open Settings');
    await page.click('#pair-relay-inbox-btn');
    // Listed as the tab opened and again after the attempted drain.
    await waitFor(async () => (await callsOf(page, 'inbox_list')).length === 2);
    await waitFor(async () => (await text(page, 'pair-relay-inbox-list')) === 'Nothing waiting for you.');

    await page.click('#app-tab-chat');
    assert.ok(await visible(page, 'chat-no-relay'));
    await page.click('#chat-no-relay button');
    assert.ok(await visible(page, 'app-panel-settings'));
    // Inside Settings the fact is told without pointing at Settings, and no host looks in use.
    assert.equal(await text(page, 'settings-relay-source'), 'No relay is set up: vaults and messages reach paired ' +
      'devices only on the same network. To use one, fill in its connection line below and add it.');
    assert.deepEqual([await value(page, 'settings-relay-host'), await value(page, 'settings-relay-port')], ['', '']);
    assert.deepEqual([await value(page, 'settings-relay-host'), await value(page, 'settings-relay-port')], ['', '']);
    assert.equal(await disabled(page, 'settings-relay-test-btn'), true);

    // Saving a relay takes the notices away and lets the inbox be asked again.
    assert.equal(await visible(page, 'settings-relay-list'), false);
    assert.equal(await text(page, 'settings-relay-add-title'), 'Use a relay');
    await page.fill('#settings-relay-line', `yol-relay://relay.example.net:7000/${KEY.toUpperCase()}`);
    assert.deepEqual([await value(page, 'settings-relay-host'), await value(page, 'settings-relay-port'),
      await value(page, 'settings-relay-key')], ['relay.example.net', '7000', KEY]);
    // What is on screen can be tried before it is saved, and trying it saves nothing.
    assert.equal(await disabled(page, 'settings-relay-test-btn'), false);
    await setAnswer(page, 'relay_test_connection', { value: { round_trip_ms: 9, host: saved.host, port: saved.port } });
    await page.click('#settings-relay-test-btn');
    await waitFor(async () => (await statusOf(page, 'settings-relay-status')).text ===
      'The relay at relay.example.net:7000 answered in 9 ms and proved it holds this key. Not added yet.');
    assert.deepEqual(await callsOf(page, 'relay_test_connection'),
      [{ host: 'relay.example.net', port: 7000, publicKeyHex: KEY }]);
    assert.deepEqual(await callsOf(page, 'relay_set_settings'), []);
    // Inside Settings the fact is told without pointing at Settings, and no host looks in use.
    assert.equal(await text(page, 'settings-relay-source'), 'No relay is set up: vaults and messages reach paired ' +
      'devices only on the same network. To use one, fill in its connection line below and add it.');
    await setAnswer(page, 'relay_set_settings', { value: saved });
    await page.click('#settings-relay-save-btn');
    await waitFor(async () => (await statusOf(page, 'settings-relay-status')).cls.includes('app-status-ok'));
    assert.deepEqual(await callsOf(page, 'relay_set_settings'),
      [{ relays: [{ host: 'relay.example.net', port: 7000, publicKeyHex: KEY }] }]);
    // One relay, one row; the form is empty again for a next one.
    assert.deepEqual(await rows(page), [{ where: 'relay.example.net:7000', down: null, buttons: ['Test'] }]);
    assert.equal(await text(page, 'settings-relay-first'), 'Paired devices deliver to this relay.');
    assert.equal(await value(page, 'settings-relay-host'), '');
    assert.equal(await visible(page, 'pair-no-relay'), false);
    assert.equal(await visible(page, 'chat-no-relay'), false);
    await page.click('#app-tab-pair');
    await page.click('#pair-relay-inbox-btn');
    await waitFor(async () => (await callsOf(page, 'inbox_sync')).length === 2);
    await context.close();
  });

  test('the key is checked as typed; a bad line, tests of the fields on screen and "Use no relay" asked first', async () => {
    const { context, page } = await openPair(suite, {
      relay_get_settings: { value: saved },
      relay_test_connection: { value: { round_trip_ms: 12, host: saved.host, port: saved.port } },
    });
    await page.click('#app-tab-settings');
    await waitFor(async () => (await rows(page)).length === 1);
    assert.equal(await text(page, 'settings-relay-source'), 'In use: the relays saved here.');
    await page.fill('#settings-relay-line', `yol-relay://relay.example.net:7000/${KEY}`);
    assert.equal(await visible(page, 'pair-no-relay'), false);

    const typed = [
      ['ab12', '4 of 64 hexadecimal characters.', true],
      ['ab1z', 'Not hexadecimal at character 4.', true],
      [ZERO, 'All zeros means no relay.', true],
      [KEY, 'Key format OK.', false],
    ];
    for (const [key, hint, off] of typed) {
      await page.fill('#settings-relay-key', key);
      assert.equal(await text(page, 'settings-relay-key-check'), hint, key);
      assert.equal(await disabled(page, 'settings-relay-save-btn'), off, key);
      assert.equal(await disabled(page, 'settings-relay-test-btn'), off, key);
    }
    await page.fill('#settings-relay-port', '65536');
    assert.equal(await disabled(page, 'settings-relay-save-btn'), true);
    await page.fill('#settings-relay-port', '7000');

    await page.fill('#settings-relay-line', 'yol-relay://host only');
    assert.match((await statusOf(page, 'settings-relay-status')).text, /not a relay connection line/);
    assert.equal(await value(page, 'settings-relay-host'), saved.host);

    await page.click('#settings-relay-test-btn');
    await waitFor(async () => (await statusOf(page, 'settings-relay-status')).text
      === 'The relay at relay.example.net:7000 answered in 12 ms and proved it holds this key.');
    // The relay in the list already is not added twice.
    await page.click('#settings-relay-save-btn');
    assert.equal((await statusOf(page, 'settings-relay-status')).text, 'The relay at relay.example.net:7000 is in the list already.');
    // The fields as edited are tried, not the relay in force.
    const other = 'cd'.repeat(32);
    await page.fill('#settings-relay-key', other.toUpperCase());
    await setAnswer(page, 'relay_test_connection', { error: 'wrong key: relay.example.net:7000 did not prove the pinned key' });
    await page.click('#settings-relay-test-btn');
    await waitFor(async () => (await statusOf(page, 'settings-relay-status')).text
      === 'Test failed: the relay at relay.example.net:7000 did not prove it holds this key. ' +
        'The key is wrong, or another relay answers there.Details' +
        'wrong key: relay.example.net:7000 did not prove the pinned key');
    assert.deepEqual((await callsOf(page, 'relay_test_connection')).at(-1),
      { host: saved.host, port: saved.port, publicKeyHex: other });
    await page.fill('#settings-relay-key', KEY);

    // "Use no relay" clears the key, so it asks first; No changes nothing.
    await page.click('#settings-relay-none-btn');
    await waitFor(async () => (await dialogs(page)).length === 1);
    assert.equal((await dialogs(page))[0].kind, 'confirm');
    assert.match((await dialogs(page))[0].text, /^Use no relay\? .*connection line/);
    await page.waitForTimeout(100);
    assert.deepEqual(await callsOf(page, 'relay_set_settings'), []);
    assert.equal(await value(page, 'settings-relay-key'), KEY);
    await page.evaluate(() => window.__confirmAnswers.push(true));
    await setAnswer(page, 'relay_set_settings', { value: settings([entry(saved.host, saved.port, ZERO)]) });
    await page.click('#settings-relay-none-btn');
    await waitFor(async () => (await visible(page, 'pair-no-relay')));
    assert.deepEqual(await callsOf(page, 'relay_set_settings'),
      [{ host: saved.host, port: saved.port, publicKeyHex: ZERO }]);
    assert.deepEqual(await rows(page), []);

    // A refusal from the host is shown as it stands.
    await setAnswer(page, 'relay_set_settings', { error: 'relay host contains a space or control character' });
    await page.fill('#settings-relay-host', 'a.example');
    await page.fill('#settings-relay-port', '7892');
    await page.fill('#settings-relay-key', KEY);
    await page.click('#settings-relay-save-btn');
    await waitFor(async () => (await statusOf(page, 'settings-relay-status')).text
      === 'Not saved: relay host contains a space or control character');
    await context.close();
  });


  // Three home relays, the second unreachable since 14:02 local time today.
  const A = entry('a.example', 7001, 'a1'.repeat(32));
  const B = entry('b.example', 7002, 'b2'.repeat(32), new Date(new Date().setHours(14, 2, 0, 0)).getTime());
  const C = entry('c.example', 7003, 'c3'.repeat(32));
  const arg = (r) => ({ host: r.host, port: r.port, publicKeyHex: r.public_key_hex });

  for (const viewport of [{ width: 1100, height: 820 }, { width: 520, height: 560 }]) {
    test(`the list at ${viewport.width}x${viewport.height}: test each, move up, remove; a refused list stays as it was`, async () => {
      const { context, page } = await openPair(suite, {
        relay_get_settings: { value: settings([A, B, C]) },
        relay_test_connection: { value: { round_trip_ms: 7, host: B.host, port: B.port } },
      }, { viewport });
      await page.click('#app-tab-settings');
      await waitFor(async () => (await rows(page)).length === 3);
      // 14:02 as this locale writes a time of day.
      const at = await page.evaluate((ms) => new Date(ms).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' }),
        B.unreachable_since);
      assert.deepEqual(await rows(page), [
        { where: 'a.example:7001', down: null, buttons: ['Test', 'Remove'] },
        { where: 'b.example:7002', down: `Unreachable since ${at}; the next relay is used meanwhile.`, buttons: ['Test', 'Move up', 'Remove'] },
        { where: 'c.example:7003', down: null, buttons: ['Test', 'Move up', 'Remove'] },
      ]);
      assert.equal(await text(page, 'settings-relay-first'),
        'Paired devices deliver to the first relay; when it does not answer, to the next one.');
      // Three is the most: nothing more can be added.
      assert.ok(await visible(page, 'settings-relay-full'));
      assert.equal(await disabled(page, 'settings-relay-save-btn'), true);
      // Every row and its buttons fit the window's width.
      const overflow = await page.$$eval('#settings-relay-list button, .settings-relay-row',
        (els) => els.filter((el) => el.getBoundingClientRect().right > window.innerWidth).length);
      assert.equal(overflow, 0);

      const row = (i) => `#settings-relay-list .settings-relay-row:nth-child(${i})`;
      await page.click(`${row(2)} .settings-relay-row-test`);
      await waitFor(async () => (await page.textContent(`${row(2)} .app-status`)) ===
        'The relay at b.example:7002 answered in 7 ms and proved it holds this key.');
      assert.deepEqual(await callsOf(page, 'relay_test_connection'), [arg(B)]);

      // A refused list: the message with the command's text behind Details, the rows unchanged.
      await setAnswer(page, 'relay_set_settings', { error: 'relay public key: not 64 hex characters' });
      await page.click(`${row(3)} .settings-relay-up`);
      await waitFor(async () => (await statusOf(page, 'settings-relay-list-status')).cls.includes('app-status-err'));
      assert.equal((await statusOf(page, 'settings-relay-list-status')).text,
        'Not saved: relay public key: not 64 hex characters');
      assert.deepEqual(await callsOf(page, 'relay_set_settings'), [{ relays: [arg(A), arg(C), arg(B)] }]);
      assert.equal((await rows(page)).map((r) => r.where).join(' '), 'a.example:7001 b.example:7002 c.example:7003');

      await setAnswer(page, 'relay_set_settings', { value: settings([B, A, C]) });
      await page.click(`${row(2)} .settings-relay-up`);
      await waitFor(async () => (await rows(page))[0].where === 'b.example:7002');
      assert.equal((await statusOf(page, 'settings-relay-list-status')).text,
        'Saved. b.example:7002 is first now: paired devices deliver there.');
      assert.deepEqual((await callsOf(page, 'relay_set_settings')).at(-1), { relays: [arg(B), arg(A), arg(C)] });

      await setAnswer(page, 'relay_set_settings', { value: settings([B, C]) });
      await page.click(`${row(2)} .settings-relay-remove`);
      await waitFor(async () => (await rows(page)).length === 2);
      assert.deepEqual((await callsOf(page, 'relay_set_settings')).at(-1), { relays: [arg(B), arg(C)] });
      // Room again for a third, added at the end.
      assert.equal(await visible(page, 'settings-relay-full'), false);
      await page.fill('#settings-relay-line', `yol-relay://${A.host}:${A.port}/${A.public_key_hex}`);
      await setAnswer(page, 'relay_set_settings', { value: settings([B, C, A]) });
      await page.click('#settings-relay-save-btn');
      await waitFor(async () => (await rows(page)).length === 3);
      assert.deepEqual((await callsOf(page, 'relay_set_settings')).at(-1), { relays: [arg(B), arg(C), arg(A)] });
      assert.equal((await statusOf(page, 'settings-relay-status')).text,
        'Added. a.example:7001 is used when the relays above it do not answer.');
      await context.close();
    });
  }
});
