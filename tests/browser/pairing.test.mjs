// The Pair tab in a browser with a stand-in host: showing a code and noticing the new peer
// (on a fake clock), scanning and pasting an invite, accepting it, and the handling of
// peer-supplied names.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, setAnswer, setupSuite, stubCalls, waitFor } from './harness.mjs';
import {
  EVIL, assertNothingInjected, callsOf, dialogs, openPair, statusOf, text, untilStatus, visible,
} from './pair-fixture.mjs';

let suite;
before(async () => { suite = await setupSuite(); });
after(async () => { await suite?.close(); });

const OLD = { id: 'a'.repeat(64), peer_name: 'Old', peer_device: 'old-pc', trust: 'verified', peer_addrs: [], last_seen_at: '' };
const NEW = { id: 'b'.repeat(64), peer_name: EVIL, peer_device: 'lab & co', trust: 'unverified', peer_addrs: [], last_seen_at: '' };
const SVG = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 29 29"><path d="M4 4h7v7H4z"/></svg>';
const SN = '12345 67890 12345 67890 12345 67890';

async function showQr(page, name = 'alice', device = 'alice-laptop') {
  await page.click('#app-tab-pair');
  await page.fill('#pair-show-name', name);
  await page.fill('#pair-show-device', device);
  await page.click('#pair-show-btn');
}

const showBtn = (page) => page.evaluate(() => {
  const b = document.getElementById('pair-show-btn');
  return { disabled: b.disabled, label: b.textContent };
});

describe('show QR', () => {
  test('a missing name or device sends nothing; a refused listener shows its error', async () => {
    const { context, page } = await openPair(suite, { pairing_show_qr: { error: 'bind: address in use' }, pairing_peers_list: { value: [] } });
    for (const [name, device] of [['', 'laptop'], ['alice', '   ']]) {
      await showQr(page, name, device);
      assert.deepEqual(await statusOf(page, 'pair-qr-status'),
        { text: 'First enter your name and this device\u2019s name above: the other device shows them.', cls: 'app-status app-status-err' });
      assert.deepEqual(await showBtn(page), { disabled: false, label: 'Show QR' });
    }
    assert.equal((await stubCalls(page, 'pairing_show_qr')).length, 0);

    await showQr(page, '  alice ', ' laptop ');
    await untilStatus(page, 'pair-qr-status', /^bind:/);
    assert.deepEqual(await callsOf(page, 'pairing_show_qr'), [{ name: 'alice', device: 'laptop' }]);
    assert.deepEqual(await statusOf(page, 'pair-qr-status'), { text: 'bind: address in use', cls: 'app-status app-status-err' });
    assert.deepEqual(await showBtn(page), { disabled: false, label: 'Show QR' });
    assert.equal(await visible(page, 'pair-qr-box'), false);
    await context.close();
  });

  test('the new peer is noticed by the 2 s poll, its safety number shown first, then the chat phrase asked', async () => {
    const { context, page } = await openPair(suite, {
      pairing_peers_list: { value: [OLD] },
      pairing_show_qr: { value: { qr_text: 'INVITE-TEXT', qr_svg: SVG, own_public_hex: 'c'.repeat(64), listen_port: 40000 } },
      pairing_safety_number: { value: SN },
      pairing_safety_qr: { value: { safety_number: SN, qr_text: 'YOL-SN-V1 ' + SN, qr_svg: SVG } },
      pairing_verify_peer: { value: null },
    });
    await page.clock.install();
    await page.evaluate(() => { window.__phrase.answer = 'river stone lamp'; });
    await showQr(page);
    await untilStatus(page, 'pair-qr-status', /^Waiting/);
    assert.deepEqual(await statusOf(page, 'pair-qr-status'),
      { text: 'Waiting for the other device to scan this QR...', cls: 'app-status app-status-ok' });
    assert.equal(await visible(page, 'pair-qr-box'), true);
    assert.equal(await text(page, 'pair-qr-text'), 'INVITE-TEXT');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#pair-qr-svg > svg path').length), 1);
    // Waiting: the button is not stuck on "Working...", and Cancel ends the card.
    assert.deepEqual(await showBtn(page), { disabled: true, label: 'Show QR' });
    assert.equal(await visible(page, 'pair-qr-cancel-btn'), true);

    // Only the peer known before the code was shown: nothing is reported.
    await page.clock.runFor(4100);
    assert.equal((await stubCalls(page, 'pairing_safety_number')).length, 0);

    await setAnswer(page, 'pairing_peers_list', { value: [OLD, NEW] });
    await page.clock.runFor(2000);
    await untilStatus(page, 'pair-qr-status', /^Paired with/);
    assert.deepEqual(await callsOf(page, 'pairing_safety_number'), [{ peerId: NEW.id }]);
    assert.deepEqual(await statusOf(page, 'pair-qr-status'), {
      text: `Paired with ${EVIL}!\n\nSafety number:\n${SN}\n\nCompare this number with ${EVIL} in person.\nIf it matches, set your shared chat phrase next.`,
      cls: 'app-status app-status-ok',
    });
    assert.equal(await visible(page, 'pair-qr-box'), false);
    assert.deepEqual(await showBtn(page), { disabled: false, label: 'Show QR' });

    // Polling has stopped.
    const polls = (await stubCalls(page, 'pairing_peers_list')).length;
    await page.clock.runFor(10000);
    assert.equal((await stubCalls(page, 'pairing_peers_list')).length, polls);

    // The number comes first, alone; the phrase dialog only once it is answered.
    await waitFor(() => page.evaluate(() => !!document.getElementById('trust-sn-dialog')));
    assert.equal(await page.evaluate(() => document.querySelector('#trust-sn-dialog .trust-number-text').textContent), SN);
    assert.deepEqual((await dialogs(page)).filter((d) => d.kind === 'phrase'), []);
    await page.click('#trust-sn-match');
    await waitFor(async () => (await dialogs(page)).some((d) => d.kind === 'phrase'));
    assert.deepEqual(await callsOf(page, 'pairing_verify_peer'), [{ peerId: NEW.id }]);
    assert.equal(await page.evaluate(() => document.getElementById('trust-sn-dialog')), null);
    assert.deepEqual((await dialogs(page)).filter((d) => d.kind === 'phrase'), [{ kind: 'phrase', text: EVIL }]);
    assert.deepEqual(await page.evaluate(() => window.__phrase.stored), [[NEW.id, 'river stone lamp']]);
    assert.deepEqual(await statusOf(page, 'pair-qr-status'), {
      text: `Paired with ${EVIL}. Shared phrase saved. Go to Chat to start messaging.`, cls: 'app-status app-status-ok' });
    await assertNothingInjected(page, assert);
    await context.close();
  });

  test('a re-paired known peer is a success by the card status; Cancel ends the card', async () => {
    const { context, page } = await openPair(suite, {
      pairing_peers_list: { value: [OLD] },
      pairing_show_qr: { value: { qr_text: 'T', qr_svg: SVG, own_public_hex: 'c'.repeat(64), listen_port: 1 } },
      pairing_qr_status: { value: { state: 'waiting', peer: null, error: null } },
      pairing_safety_number: { value: SN },
      pairing_cancel_qr: { value: { cancelled: 1 } },
    });
    await page.clock.install();
    await showQr(page);
    await untilStatus(page, 'pair-qr-status', /^Waiting/);
    await page.clock.runFor(2000);
    // The peer was already in the list: only the card's status can tell.
    await setAnswer(page, 'pairing_qr_status', { value: { state: 'paired', peer: { ...OLD, safety_number: SN }, error: null } });
    await page.clock.runFor(2000);
    await untilStatus(page, 'pair-qr-status', /^Paired with Old!/);
    assert.deepEqual(await showBtn(page), { disabled: false, label: 'Show QR' });
    await page.click('#trust-sn-later');

    await setAnswer(page, 'pairing_qr_status', { value: { state: 'waiting', peer: null, error: null } });
    await showQr(page);
    await untilStatus(page, 'pair-qr-status', /^Waiting/);
    await page.click('#pair-qr-cancel-btn');
    assert.equal((await stubCalls(page, 'pairing_cancel_qr')).length, 1);
    assert.deepEqual(await statusOf(page, 'pair-qr-status'),
      { text: 'Cancelled. The QR code no longer works.', cls: 'app-status app-status-info' });
    assert.deepEqual(await showBtn(page), { disabled: false, label: 'Show QR' });
    assert.equal(await visible(page, 'pair-qr-box'), false);
    // Polling has stopped with the card.
    const asked = (await stubCalls(page, 'pairing_qr_status')).length;
    await page.clock.runFor(10000);
    assert.equal((await stubCalls(page, 'pairing_qr_status')).length, asked);
    await context.close();
  });

  test('five minutes without a new peer time out; a failed snapshot does not make old peers look new', async () => {
    const { context, page } = await openPair(suite, {
      pairing_peers_list: { error: 'peer store mutex poisoned: x' },
      pairing_show_qr: { value: { qr_text: 'T', qr_svg: SVG, own_public_hex: 'c'.repeat(64), listen_port: 1 } },
      pairing_safety_number: { value: SN },
    });
    await page.clock.install();
    await showQr(page);
    await untilStatus(page, 'pair-qr-status', /^Waiting/);
    // The snapshot failed; the first answer that arrives is the baseline, not a new pairing.
    await setAnswer(page, 'pairing_peers_list', { value: [OLD] });
    await page.clock.runFor(297000);
    assert.equal((await stubCalls(page, 'pairing_safety_number')).length, 0);
    assert.match(await text(page, 'pair-qr-status'), /^Waiting/);
    assert.equal((await showBtn(page)).disabled, true);

    await page.clock.runFor(3000);
    await untilStatus(page, 'pair-qr-status', /^Timed out/);
    assert.deepEqual(await statusOf(page, 'pair-qr-status'), { text: 'Timed out waiting. Try again.', cls: 'app-status app-status-err' });
    assert.deepEqual(await showBtn(page), { disabled: false, label: 'Show QR' });
    // The snapshot, then one poll every 2 s until the 150th tick ends it (and the Devices list,
    // loaded by the tab click, and the Lock tab's first-start check).
    const polls = (await stubCalls(page, 'pairing_peers_list')).length;
    assert.equal(polls, 1 + 149 + 1 + 1);
    await page.clock.runFor(20000);
    assert.equal((await stubCalls(page, 'pairing_peers_list')).length, polls);
    await context.close();
  });

  test('a safety-number failure still reports the pairing; switching to the tab clears the status lines', async () => {
    const { context, page } = await openPair(suite, {
      pairing_peers_list: { value: [] },
      pairing_show_qr: { value: { qr_text: 'T', qr_svg: SVG, own_public_hex: 'c'.repeat(64), listen_port: 1 } },
      pairing_safety_number: { error: 'unknown peer: x' },
    });
    await page.clock.install();
    await showQr(page);
    await untilStatus(page, 'pair-qr-status', /^Waiting/);
    await setAnswer(page, 'pairing_peers_list', { value: [{ ...NEW, peer_name: 'Bob & Co' }] });
    await page.clock.runFor(2000);
    await untilStatus(page, 'pair-qr-status', /^Paired/);
    assert.deepEqual(await statusOf(page, 'pair-qr-status'),
      { text: 'Paired with Bob & Co! Go to Chat to start messaging.', cls: 'app-status app-status-ok' });
    assert.equal(await visible(page, 'pair-qr-box'), false);
    assert.deepEqual(await showBtn(page), { disabled: false, label: 'Show QR' });

    await page.click('#app-tab-pair');
    assert.deepEqual(await statusOf(page, 'pair-qr-status'), { text: '', cls: 'app-status' });
    await context.close();
  });
});

describe('scan, paste, preview and accept', () => {
  const PREVIEW = { name: EVIL, device: 'lab & co', public_hex: 'd'.repeat(64), addrs: ['192.168.1.20:40000', '127.0.0.1:40000'], expires_at: '2030-01-01T00:00:00.000000000Z' };
  const PAIRED = { id: 'd'.repeat(64), peer_name: EVIL, peer_device: 'lab & co', safety_number: SN, peer_addrs: PREVIEW.addrs };

  test('paste: empty text refused, surrounding blank lines trimmed, the preview rendered as text', async () => {
    const { context, page } = await openPair(suite, { pairing_preview_invite: { value: PREVIEW } });
    await page.click('#app-tab-pair');
    await page.evaluate(() => document.querySelectorAll('#app-panel-pair details').forEach((d) => { d.open = true; }));
    await page.fill('#pair-scan-paste', '  \n ');
    await page.click('#pair-scan-paste-btn');
    assert.deepEqual(await statusOf(page, 'pair-scan-status'), { text: 'Paste the invite text first.', cls: 'app-status app-status-err' });
    assert.equal((await stubCalls(page, 'pairing_preview_invite')).length, 0);

    await page.fill('#pair-scan-paste', '\n\n  INVITE-B64  \n\n');
    await page.click('#pair-scan-paste-btn');
    await waitFor(() => visible(page, 'pair-scan-preview'));
    assert.deepEqual(await callsOf(page, 'pairing_preview_invite'), [{ qrText: 'INVITE-B64' }]);
    // Who and until when in words; the key and addresses only behind "Details".
    const preview = await page.evaluate(() => {
      const box = document.getElementById('pair-scan-preview');
      const until = new Date('2030-01-01T00:00:00.000Z');
      return {
        who: box.querySelector('.pair-preview-who').textContent,
        want: until.toLocaleDateString() + ' ' + until.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' }),
        details: [...box.querySelectorAll('details .pair-info-row')].map((r) => r.textContent),
        open: box.querySelector('details').open,
      };
    });
    assert.equal(preview.who, `${EVIL} (lab & co) wants to pair · code valid until ${preview.want}`);
    assert.deepEqual(preview.details, [`Public key: ${'d'.repeat(64)}`, 'Addresses: 192.168.1.20:40000, 127.0.0.1:40000']);
    assert.equal(preview.open, false);
    assert.equal(await page.evaluate(() => document.querySelector('#pair-scan-preview code').textContent), 'd'.repeat(64));
    assert.equal(await visible(page, 'pair-scan-accept-btn'), true);
    assert.equal(await text(page, 'pair-scan-accept-btn'), `Pair with ${EVIL}`);
    // Brought into view below the pasted text: who wants to pair and the button to answer.
    assert.deepEqual(await page.evaluate(() => ['pair-scan-preview', 'pair-scan-accept-btn'].map((id) => {
      const r = document.getElementById(id).getBoundingClientRect();
      return r.top >= 0 && r.bottom <= window.innerHeight;
    })), [true, true]);
    // Verifying is over once the preview shows: its status line ends with it.
    assert.deepEqual(await statusOf(page, 'pair-scan-status'), { text: '', cls: 'app-status' });

    // A rejected invite replaces the earlier preview: nothing stale is left to accept.
    await setAnswer(page, 'pairing_preview_invite', { error: 'invite expired at 2020-01-01T00:00:00Z' });
    await page.fill('#pair-scan-paste', 'OLD-INVITE');
    await page.click('#pair-scan-paste-btn');
    await untilStatus(page, 'pair-scan-status', /^This code cannot be used/);
    assert.deepEqual(await statusOf(page, 'pair-scan-status'), {
      text: 'This code cannot be used. This pairing code has expired; ask the other person to show a new one.' +
        'Detailsinvite expired at 2020-01-01T00:00:00Z', cls: 'app-status app-status-err' });
    assert.equal(await visible(page, 'pair-scan-preview'), false);
    assert.equal(await visible(page, 'pair-scan-accept-btn'), false);
    await assertNothingInjected(page, assert);
    await context.close();
  });

  test('accept: asks for the own name and device first, the result card, the phrase dialog; a failure re-enables', async () => {
    const { context, page } = await openPair(suite, {
      pairing_preview_invite: { value: PREVIEW },
      pairing_accept_invite: { value: PAIRED },
    });
    await page.click('#app-tab-pair');
    await page.evaluate(() => { document.getElementById('pair-scan-paste').value = 'INV'; document.getElementById('pair-scan-paste-btn').click(); });
    await waitFor(() => visible(page, 'pair-scan-accept-btn'));
    // Without its own name and device nothing is sent: the peer would see made-up ones.
    await page.click('#pair-scan-accept-btn');
    await untilStatus(page, 'pair-scan-status', /^First enter your name/);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'pair-show-name');
    await page.fill('#pair-show-name', 'Ann');
    await page.click('#pair-scan-accept-btn');
    await untilStatus(page, 'pair-scan-status', /^First enter your name/);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'pair-show-device');
    assert.equal((await stubCalls(page, 'pairing_accept_invite')).length, 0);
    await page.fill('#pair-show-device', 'laptop');
    await page.click('#pair-scan-accept-btn');
    await untilStatus(page, 'pair-scan-status', /^Paired\./);
    assert.deepEqual(await callsOf(page, 'pairing_accept_invite'), [{ qrText: 'INV', ownName: 'Ann', ownDevice: 'laptop' }]);
    // Remembered, as the showing side's are.
    assert.deepEqual((await callsOf(page, 'settings_set')).at(-1), { values: { pair_name: 'Ann', pair_device: 'laptop' } });
    assert.deepEqual(await statusOf(page, 'pair-scan-status'), {
      text: 'Paired. Compare the safety number in person, then set your shared chat phrase.', cls: 'app-status app-status-ok' });
    const card = await page.evaluate(() => ({
      heading: document.querySelector('#pair-scan-result h4').textContent,
      id: document.querySelector('#pair-scan-result code').textContent,
      sn: document.querySelector('#pair-scan-result .pair-safety-number').textContent,
      hint: document.querySelector('#pair-scan-result p').textContent,
      text: document.getElementById('pair-scan-result').textContent,
    }));
    assert.equal(card.heading, `Paired with ${EVIL} (lab & co)`);
    assert.equal(card.id, 'd'.repeat(64));
    assert.equal(card.sn, SN);
    assert.ok(card.text.includes('Peer ID:') && card.text.includes('Safety number:'));
    assert.equal(card.hint, `Compare this number out loud with ${EVIL}. If it matches on both devices, mark it as verified. ` +
      'If it does NOT match, something is wrong — unpair and try again.');
    assert.equal(await visible(page, 'pair-scan-result'), true);
    assert.equal(await page.evaluate(() => document.getElementById('pair-scan-accept-btn').disabled), false);
    // "Not now" on the number marks nothing and goes on to the phrase.
    await waitFor(() => page.evaluate(() => !!document.getElementById('trust-sn-later')));
    await page.click('#trust-sn-later');
    // The user cancelled the phrase dialog: nothing stored, the status stays.
    await waitFor(async () => (await dialogs(page)).some((d) => d.kind === 'phrase'));
    assert.equal((await stubCalls(page, 'pairing_verify_peer')).length, 0);
    assert.deepEqual(await page.evaluate(() => window.__phrase.stored), []);
    assert.match(await text(page, 'pair-scan-status'), /^Paired\. Compare/);

    // With a phrase the chat panel could not take, the page does not claim it was saved.
    await page.evaluate(() => { window.__phrase.answer = 'a phrase'; window.__phrase.result = false; });
    await page.fill('#pair-show-name', ' bob ');
    await page.fill('#pair-show-device', 'bob-pc');
    await page.click('#pair-scan-accept-btn');
    await waitFor(() => page.evaluate(() => !!document.getElementById('trust-sn-later')));
    await page.click('#trust-sn-later');
    await untilStatus(page, 'pair-scan-status', /shared phrase/);
    assert.deepEqual((await callsOf(page, 'pairing_accept_invite'))[1], { qrText: 'INV', ownName: 'bob', ownDevice: 'bob-pc' });
    assert.deepEqual(await statusOf(page, 'pair-scan-status'),
      { text: 'Could not save the shared phrase. Set it in the Chat tab.', cls: 'app-status app-status-warn' });

    await page.evaluate(() => { window.__phrase.result = true; });
    await page.click('#pair-scan-accept-btn');
    await waitFor(() => page.evaluate(() => !!document.getElementById('trust-sn-later')));
    await page.click('#trust-sn-later');
    await untilStatus(page, 'pair-scan-status', /^Shared phrase saved/);
    assert.deepEqual(await statusOf(page, 'pair-scan-status'),
      { text: 'Shared phrase saved. Go to Chat to start messaging.', cls: 'app-status app-status-ok' });

    await setAnswer(page, 'pairing_accept_invite', { error: 'could not connect to any advertised address: 127.0.0.1:40000: connection refused' });
    await page.click('#pair-scan-accept-btn');
    await untilStatus(page, 'pair-scan-status', /did not answer/);
    // The words name the other person; the command's text waits behind "Details".
    assert.deepEqual(await statusOf(page, 'pair-scan-status'), {
      text: `${EVIL}\u2019s device did not answer. The pairing code may have expired or ${EVIL}\u2019s app is closed; ` +
        `ask ${EVIL} to show a new code.Detailscould not connect to any advertised address: 127.0.0.1:40000: connection refused`,
      cls: 'app-status app-status-err' });
    assert.equal(await page.evaluate(() => document.querySelector('#pair-scan-status details').open), false);
    assert.equal(await page.evaluate(() => document.getElementById('pair-scan-accept-btn').disabled), false);
    await assertNothingInjected(page, assert);
    await context.close();
  });

  test('camera: a refusal is reported; a decoded frame stops the camera and previews its text', async () => {
    const { context, page } = await openPair(suite, { pairing_preview_invite: { value: PREVIEW } });
    await page.click('#app-tab-pair');
    await page.evaluate(() => {
      navigator.mediaDevices.getUserMedia = (c) => {
        window.__camAsk = c;
        return Promise.reject(new DOMException('Permission denied', 'NotAllowedError'));
      };
    });
    await page.click('#pair-scan-btn');
    await untilStatus(page, 'pair-scan-status', /^Camera access/);
    assert.deepEqual(await statusOf(page, 'pair-scan-status'),
      { text: 'Camera access was refused', cls: 'app-status app-status-err' });
    assert.deepEqual(await page.evaluate(() => window.__camAsk), { video: { facingMode: { ideal: 'environment' } }, audio: false });
    assert.equal(await text(page, 'pair-scan-btn'), 'Scan QR with camera');

    // A canvas stream stands in for the camera; the decoder answers on its third frame. The
    // first click started loading the real decoder: it must be in before the stand-in replaces it.
    await page.waitForFunction(() => typeof window.jsQR === 'function');
    await page.evaluate(() => {
      const c = document.createElement('canvas');
      c.width = 64; c.height = 48;
      const g = c.getContext('2d');
      window.__paint = setInterval(() => { g.fillStyle = '#' + Math.floor(Math.random() * 0xffffff).toString(16).padStart(6, '0'); g.fillRect(0, 0, 64, 48); }, 30);
      window.__tracks = [];
      navigator.mediaDevices.getUserMedia = () => {
        const s = c.captureStream(30);
        window.__tracks = s.getTracks();
        return Promise.resolve(s);
      };
      window.__frames = [];
      window.jsQR = (data, w, h) => {
        window.__frames.push([data.length, w, h]);
        return window.__frames.length >= 3 ? { data: 'SCANNED-INVITE' } : null;
      };
    });
    await page.click('#pair-scan-btn');
    await waitFor(() => visible(page, 'pair-scan-preview'), { timeout: 10000 });
    assert.deepEqual(await callsOf(page, 'pairing_preview_invite'), [{ qrText: 'SCANNED-INVITE' }]);
    const cam = await page.evaluate(() => ({
      frames: window.__frames.slice(0, 3),
      tracks: window.__tracks.map((t) => t.readyState),
      src: document.getElementById('pair-scan-video').srcObject,
      label: document.getElementById('pair-scan-btn').textContent,
    }));
    assert.deepEqual(cam.frames, [[64 * 48 * 4, 64, 48], [64 * 48 * 4, 64, 48], [64 * 48 * 4, 64, 48]]);
    assert.deepEqual(cam.tracks, ['ended']);
    assert.equal(cam.src, null);
    assert.equal(cam.label, 'Scan QR with camera');
    assert.equal(await visible(page, 'pair-scan-video'), false);

    // A second click while the camera runs stops it without a decode.
    await page.evaluate(() => { window.jsQR = () => null; });
    await page.click('#pair-scan-btn');
    await waitFor(async () => (await text(page, 'pair-scan-btn')) === 'Stop camera');
    assert.deepEqual(await statusOf(page, 'pair-scan-status'), { text: 'Camera on. Point at a YOL pairing QR.', cls: 'app-status app-status-info' });
    await page.click('#pair-scan-btn');
    assert.equal(await text(page, 'pair-scan-btn'), 'Scan QR with camera');
    assert.deepEqual(await page.evaluate(() => window.__tracks.map((t) => t.readyState)), ['ended']);
    await context.close();
  });
});

test('without the host bridge the Pair tab stays inert', async () => {
  const { context, page, logs } = await openPage(suite.browser, suite.url);
  await page.click('#app-tab-pair');
  await page.fill('#pair-show-name', 'alice');
  await page.fill('#pair-show-device', 'laptop');
  await page.click('#pair-show-btn');
  await page.click('#pair-relay-inbox-btn');
  assert.equal(await text(page, 'pair-qr-status'), '');
  assert.equal(await text(page, 'pair-show-btn'), 'Show QR');
  assert.equal(await text(page, 'pair-relay-inbox-list'), '');
  assert.equal(await visible(page, 'identity-risk-banner'), false);
  assert.deepEqual(logs.filter((l) => l.type === 'pageerror'), []);
  await context.close();
});
