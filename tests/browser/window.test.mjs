// The window as a user meets it: the lock result that keeps the phrase, panels that fit the
// default and the minimum window size, the dark palette, keyboard use and accessibility.
// Also leaves screenshots of every tab (both sizes, light and dark) for a human look.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { REPO, contrastFailures, openPage, setAnswer, setupSuite, stubCalls, waitFor } from './harness.mjs';

const SHOTS = join(REPO, 'build', 'screenshots');

let suite;
before(async () => { suite = await setupSuite(); });
after(async () => { await suite?.close(); });

const BOB = { id: 'b'.repeat(64), peer_name: 'Bob', peer_device: 'bob-phone', trust: 'unverified' };
const BANNER = { value: { has_identity: true, has_never_backed_up: true, last_backup_at: '', peer_count: 1 } };
const NO_BANNER = { value: { has_identity: true, has_never_backed_up: false, last_backup_at: '2030-01-01T10:00:00Z', peer_count: 1 } };
const SIZES = [{ width: 1100, height: 820 }, { width: 520, height: 560 }];

// A paired device with some history: enough for every panel to show its real content.
function answers(extra = {}) {
  return {
    pairing_peers_list: { value: [BOB] },
    pairing_own_public_hex: { value: 'a'.repeat(64) },
    identity_backup_status: NO_BANNER,
    chat_get_history: { value: [
      { id: 'm1', direction: 'incoming', text: 'Are you home tonight?', timestamp: Date.UTC(2030, 0, 1, 18, 2), status: 'read' },
      { id: 'm2', direction: 'outgoing', text: 'Yes, after seven.', timestamp: Date.UTC(2030, 0, 1, 18, 4), status: 'sent' },
    ] },
    chat_unread_counts: { value: {} },
    chat_mark_read: { value: null },
    chat_fetch_relay_messages: { value: 0 },
    copy_to_clipboard: { value: null },
    save_vault_file: { value: { saved: true, path: '/home/u/Documents/note.vault.json' } },
    pick_vault_file: { value: { loaded: false } },
    ...extra,
  };
}

// Answers the page's confirm as the host does (a promise), recording the questions.
function recordConfirms() {
  window.__asked = [];
  window.__confirmAnswer = false;
  window.confirm = (text) => {
    window.__asked.push(String(text));
    return Promise.resolve(window.__confirmAnswer);
  };
}

async function open(opts = {}) {
  const opened = await openPage(suite.browser, suite.url, {
    host: true, viewport: opts.viewport, answers: answers(opts.answers),
    prepare: async (context) => {
      await context.addInitScript(recordConfirms);
      if (opts.prepare) await opts.prepare(context);
    },
  });
  if (opts.dark) await opened.page.emulateMedia({ colorScheme: 'dark' });
  await waitFor(() => opened.page.evaluate(() => document.getElementById('vault-load-status').textContent === 'Ready'),
    { timeout: 20000 });
  return opened;
}

const tab = (page, name) => page.click(`.app-tab[data-app-tab="${name}"]`);
const activeTab = (page) => page.evaluate(() => document.querySelector('.app-tab-active').dataset.appTab);

async function lockQuick(page, message) {
  await tab(page, 'lock');
  await page.fill('#vault-encrypt-message', message);
  await page.click('#vault-lock-preset-quick');
  await page.click('#vault-pw-generate');
  const phrase = await page.inputValue('#vault-encrypt-password');
  await page.click('#vault-encrypt-submit');
  // The key is derived off the page's thread: the click returns with "Encrypting..." shown, and an
  // earlier result may still be on screen until this lock ends.
  await waitFor(() => page.evaluate(() => /^Locked\./.test(document.getElementById('vault-encrypt-status').textContent)
    && !document.getElementById('vault-encrypt-result').classList.contains('vault-hidden')), { timeout: 20000 });
  return phrase;
}

// An unlocked conversation with Bob, so the chat input bar shows.
async function openChatWithBob(page) {
  await tab(page, 'chat');
  await page.waitForSelector('.chat-peer');
  await page.click(`.chat-peer[data-peer-id="${BOB.id}"]`);
  await page.waitForSelector('#chat-messages .chat-msg');
  await page.evaluate((id) => window.yolSetPhraseForPeer(id, 'river stone lamp'), BOB.id);
  await page.waitForSelector('#chat-input-bar.chat-input-bar-visible');
}

describe('lock result', () => {
  test('comes into view with the focus; the phrase stays, masked, until confirmed or a new message', async () => {
    const { context, page } = await open({ viewport: { width: 520, height: 560 } });
    const phrase = await lockQuick(page, 'Meet at the north gate at 7.');
    const seen = await page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      const wrap = $('app-panel-wrap').getBoundingClientRect();
      const box = $('vault-encrypt-result').getBoundingClientRect();
      const field = $('vault-encrypt-result-phrase');
      return {
        focused: document.activeElement.id,
        inView: box.top >= wrap.top - 1 && box.top < wrap.bottom - 100,
        phrase: [field.value, field.type, !$('vault-encrypt-result-phrase-row').hidden],
        label: document.querySelector('label[for="vault-encrypt-result-phrase"]').textContent,
        form: [$('vault-encrypt-message').value, $('vault-encrypt-password').value],
      };
    });
    assert.deepEqual(seen, {
      focused: 'vault-encrypt-result', inView: true,
      phrase: [phrase, 'password', true], label: 'Your phrase:', form: ['', ''],
    });
    assert.deepEqual((await measure(page, [])).innerScrollers, [], 'the envelope text is not a second scroll area');
    await page.click('#vault-encrypt-result-phrase-row [data-vault-reveal-target]');
    assert.equal(await page.getAttribute('#vault-encrypt-result-phrase', 'type'), 'text');

    await page.click('#vault-phrase-saved-btn');
    const gone = () => page.evaluate(() => [document.getElementById('vault-encrypt-result-phrase').value,
      document.getElementById('vault-encrypt-result-phrase-row').hidden]);
    assert.deepEqual(await gone(), ['', true]);

    // A new lock shows its own phrase again, masked; starting a new message forgets it.
    const second = await lockQuick(page, 'second note');
    assert.deepEqual(await page.evaluate(() => [document.getElementById('vault-encrypt-result-phrase').value,
      document.getElementById('vault-encrypt-result-phrase').type]), [second, 'password']);
    await page.fill('#vault-encrypt-message', 'n');
    assert.deepEqual(await gone(), ['', true]);
    await context.close();
  });

  test('leaving with a vault neither saved nor copied asks first; a save says where it went', async () => {
    const { context, page } = await open();
    await lockQuick(page, 'keep me');
    const asked = () => page.evaluate(() => window.__asked.slice());
    const question = 'The locked vault has not been saved or copied yet. Leave it anyway?';
    assert.equal(await page.evaluate(() => window.YolPage.leaveQuestion()), question);
    assert.equal(await page.evaluate(() => {
      const ev = new Event('beforeunload', { cancelable: true });
      window.dispatchEvent(ev);
      return ev.defaultPrevented;
    }), true);

    await tab(page, 'open');
    await waitFor(async () => (await asked()).length === 1);
    assert.deepEqual(await asked(), [question]);
    assert.equal(await activeTab(page), 'lock', 'answered no: the tab stays');
    await page.evaluate(() => { window.__confirmAnswer = true; });
    await tab(page, 'pair');
    await waitFor(async () => (await activeTab(page)) === 'pair');
    await tab(page, 'lock');
    // Answered for this vault: later tab switches leave without asking; closing still asks.
    await tab(page, 'open');
    await waitFor(async () => (await activeTab(page)) === 'open');
    assert.equal((await asked()).length, 2);
    assert.equal(await page.evaluate(() => window.YolPage.leaveQuestion()), question);
    await tab(page, 'lock');

    // A failed save says why and still guards; a saved one names the place and ends the guard.
    await setAnswer(page, 'save_vault_file', { error: 'io: Permission denied' });
    await page.click('#vault-download-btn');
    await waitFor(() => page.evaluate(() => /Could not save/.test(document.getElementById('vault-encrypt-result-status').textContent)));
    assert.deepEqual(await page.evaluate(() => [document.getElementById('vault-encrypt-result-status').textContent,
      window.YolPage.leaveQuestion() !== '']), ['Could not save: io: Permission denied', true]);
    await setAnswer(page, 'save_vault_file', { value: { saved: true, path: '/home/u/Documents/note.vault.json' } });
    await page.click('#vault-download-btn');
    await waitFor(() => page.evaluate(() => /^Saved/.test(document.getElementById('vault-encrypt-result-status').textContent)));
    assert.deepEqual(await page.evaluate(() => [document.getElementById('vault-encrypt-result-status').textContent,
      window.YolPage.leaveQuestion()]), ['Saved to /home/u/Documents/note.vault.json.', '']);
    await tab(page, 'open');
    assert.equal(await activeTab(page), 'open');
    assert.equal((await asked()).length, 2);

    // Copying counts as keeping it too, and so does sending it to a peer.
    await lockQuick(page, 'copy me');
    await page.click('#vault-copy-btn');
    await waitFor(() => page.evaluate(() => window.YolPage.leaveQuestion() === ''));
    await lockQuick(page, 'send me');
    assert.notEqual(await page.evaluate(() => window.YolPage.leaveQuestion()), '');
    // A new vault is asked about again when its tab is left.
    assert.equal(await page.evaluate(() => window.YolPage.leaveQuestionFor('lock')), question);
    await page.evaluate(() => window.YolPage.emit('vault-sent'));
    assert.equal(await page.evaluate(() => window.YolPage.leaveQuestion()), '');
    await context.close();
  });
});

// Geometry of the window at a size: the outer page never scrolls and the given elements lie
// wholly inside the visible panel area.
function measure(page, ids) {
  return page.evaluate((list) => {
    const wrap = document.getElementById('app-panel-wrap');
    const w = wrap.getBoundingClientRect();
    const out = { pageScrolls: document.scrollingElement.scrollHeight > innerHeight || scrollY !== 0, inView: {} };
    for (const id of list) {
      const r = document.getElementById(id).getBoundingClientRect();
      out.inView[id] = r.height > 0 && r.top >= w.top - 0.5 && r.bottom <= Math.min(w.bottom, innerHeight) + 0.5 &&
        r.left >= 0 && r.right <= innerWidth;
    }
    out.wrapScrolls = wrap.scrollHeight > wrap.clientHeight + 1;
    // Scroll areas inside the shown panel (text boxes scroll their own text and do not count).
    const panel = document.querySelector('.app-panel:not(.app-panel-hidden)');
    out.innerScrollers = [...panel.querySelectorAll('*')].filter((el) => el.tagName !== 'TEXTAREA' &&
      /auto|scroll/.test(getComputedStyle(el).overflowY) && el.scrollHeight > el.clientHeight + 1).map((el) => el.id || el.className);
    out.header = Math.round(document.getElementById('app-header').getBoundingClientRect().height);
    out.frame = Math.round(w.top); // header, banner and tabs together
    return out;
  }, ids);
}

describe('layout', () => {
  const MAIN = {
    lock: ['vault-encrypt-submit'],
    open: ['vault-decrypt-submit'],
    pair: ['pair-show-btn'],
    chat: ['chat-input', 'chat-send-btn'],
  };
  for (const size of SIZES) {
    for (const banner of [false, true]) {
      test(`${size.width}x${size.height}${banner ? ' with the backup banner' : ''}: every main action and the chat input in view`, async () => {
        const { context, page } = await open({ viewport: size, answers: { identity_backup_status: banner ? BANNER : NO_BANNER } });
        if (banner) await waitFor(() => page.evaluate(() => !document.getElementById('identity-risk-banner').hidden));
        // The Lock form at its tallest: a weak phrase shows its hint and a status line shows.
        await page.fill('#vault-encrypt-password', 'weak');
        await page.fill('#vault-encrypt-message', 'x\n'.repeat(40));
        for (const name of ['lock', 'open', 'pair', 'chat']) {
          if (name === 'chat') await openChatWithBob(page);
          else await tab(page, name);
          const got = await measure(page, MAIN[name]);
          assert.equal(got.pageScrolls, false, `${name}: the outer page scrolls`);
          for (const id of MAIN[name]) assert.ok(got.inView[id], `${name}: #${id} not in view ${JSON.stringify(got)}`);
          // One scroll area a panel: the panel area, or for the chat its message list alone.
          if (name === 'chat') assert.equal(got.wrapScrolls, false, 'chat: the panel area scrolls as well');
          assert.deepEqual(got.innerScrollers, name === 'chat' && got.innerScrollers.length ? ['chat-messages'] : [], name);
          if (size.width < 700) {
            assert.ok(got.header <= 56, `compact header below 700 px: ${got.header}`);
            assert.ok(got.frame <= 160, `header, banner and tabs leave the room to the panel: ${got.frame}`);
          }
        }
        await context.close();
      });
    }
  }
});

describe('dark palette', () => {
  test('applied when the desktop prefers dark; every text in every panel passes WCAG AA', async () => {
    const { context, page } = await open({ dark: true, answers: { identity_backup_status: BANNER } });
    // The page's own dark background (not the light one), and the engine's dark controls.
    const scheme = await page.evaluate(() => [getComputedStyle(document.body).backgroundColor,
      getComputedStyle(document.documentElement).colorScheme]);
    const rgb = scheme[0].match(/\d+/g).slice(0, 3).map(Number);
    assert.ok(Math.max(...rgb) < 64, `dark background: ${scheme[0]}`);
    assert.equal(scheme[1], 'dark');
    await waitFor(() => page.evaluate(() => !document.getElementById('identity-risk-banner').hidden));

    // Status lines of every kind, in both families, are part of what is checked.
    const fillStatuses = () => page.evaluate(() => {
      const kinds = ['info', 'ok', 'err', 'warn'];
      document.querySelectorAll('.app-panel:not(.app-panel-hidden) [role="status"]').forEach((el, i) => {
        const fam = el.id.startsWith('vault-') && el.id.endsWith('-status') && !el.id.includes('result') ? 'vault-status' : 'app-status';
        const kind = kinds[i % (fam === 'vault-status' ? 3 : 4)];
        el.textContent = 'status ' + kind;
        el.className = fam + ' ' + fam + '-' + kind;
      });
    });
    await lockQuick(page, 'dark note');
    await page.click('#vault-copy-btn');
    await waitFor(() => page.evaluate(() => window.YolPage.leaveQuestion() === ''));
    const failures = {};
    for (const name of ['lock', 'open', 'pair', 'chat']) {
      if (name === 'chat') await openChatWithBob(page);
      else await tab(page, name);
      if (name === 'pair') {
        await page.evaluate(() => { document.querySelectorAll('#app-panel-pair details').forEach((d) => { d.open = true; }); });
        await page.evaluate(() => { document.getElementById('backup-export-btn').click(); });
      }
      await fillStatuses();
      failures[name] = await page.evaluate(contrastFailures);
    }
    await page.keyboard.press('F1');
    failures.shortcuts = await page.evaluate(contrastFailures);
    assert.deepEqual(failures, { lock: [], open: [], pair: [], chat: [], shortcuts: [] });
    await context.close();
  });
});

describe('keyboard', () => {
  test('the shortcuts table (F1), tabs by Ctrl+digit and arrows, Ctrl+Enter, Ctrl+S, Ctrl+O, Escape', async () => {
    const { context, page } = await open();
    await page.focus('#vault-encrypt-message');
    await page.keyboard.press('F1');
    await waitFor(() => page.evaluate(() => !document.getElementById('app-shortcuts-dialog').hidden));
    const table = await page.$$eval('#app-shortcuts-table tr', (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)));
    assert.deepEqual(table, [
      ['Ctrl+O', 'Open a vault file'],
      ['Ctrl+S', 'Save the locked vault'],
      ['Ctrl+Enter', 'Lock, open or send in the current tab'],
      ['Ctrl+1 … Ctrl+5', 'Go to a tab'],
      ['← →', 'Move between tabs'],
      ['Esc', 'Close a dialog'],
      ['F1', 'Show these shortcuts'],
      ['Ctrl+Q, Ctrl+W', 'Close the window'],
    ]);
    // The application's version as the build wrote it, from the project's one version.
    const project = /project\(\s*yol\s+VERSION\s+([0-9.]+)/.exec(readFileSync(join(REPO, 'CMakeLists.txt'), 'utf8'))[1];
    assert.equal(await page.textContent('#app-version'), `YOL ${project}`);
    // Modal: the focus is inside and Tab keeps it there; Escape closes and gives it back.
    for (let i = 0; i < 3; i++) {
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.getElementById('app-shortcuts-dialog').contains(document.activeElement)), true);
    }
    await page.keyboard.press('Escape');
    assert.deepEqual(await page.evaluate(() => [document.getElementById('app-shortcuts-dialog').hidden, document.activeElement.id]),
      [true, 'vault-encrypt-message']);

    for (const [key, name] of [['Control+2', 'open'], ['Control+4', 'chat'], ['Control+3', 'pair'], ['Control+1', 'lock']]) {
      await page.keyboard.press(key);
      assert.equal(await activeTab(page), name, key);
    }
    await page.focus('.app-tab[data-app-tab="lock"]');
    await page.keyboard.press('ArrowRight');
    assert.deepEqual(await page.evaluate(() => [document.querySelector('.app-tab-active').dataset.appTab,
      document.activeElement.dataset.appTab, document.activeElement.tabIndex]), ['open', 'open', 0]);
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await activeTab(page), 'settings', 'the arrows wrap around');

    // Ctrl+Enter locks from the message field; Ctrl+S saves what was locked.
    await page.keyboard.press('Control+1');
    await page.fill('#vault-encrypt-message', 'by keyboard');
    await page.click('#vault-lock-preset-quick');
    await page.click('#vault-pw-generate');
    await page.focus('#vault-encrypt-message');
    await page.keyboard.press('Control+Enter');
    await waitFor(() => page.evaluate(() => !document.getElementById('vault-encrypt-result').classList.contains('vault-hidden')),
      { timeout: 20000 });
    assert.equal(await page.inputValue('#vault-encrypt-message'), '', 'no line break was typed, the form was sent');
    await page.keyboard.press('Control+s');
    await waitFor(async () => (await stubCalls(page, 'save_vault_file')).length === 1);

    // Ctrl+O goes to the Open tab and asks the host for a file; Ctrl+Enter there opens.
    const text = await page.textContent('#vault-encrypt-result-json');
    await setAnswer(page, 'pick_vault_file', { value: { loaded: true, text, filename: 'k.vault.json' } });
    await page.keyboard.press('Control+o');
    await waitFor(async () => (await page.inputValue('#vault-decrypt-input')) === text);
    assert.equal(await activeTab(page), 'open');
    await page.fill('#vault-decrypt-password', 'wrong words here');
    await page.keyboard.press('Control+Enter');
    await waitFor(() => page.evaluate(() => /Could not decrypt/.test(document.getElementById('vault-decrypt-status').textContent)),
      { timeout: 20000 });

    // Ctrl+Enter sends in the chat.
    await openChatWithBob(page);
    await setAnswer(page, 'chat_send', { value: 'x1' });
    await page.fill('#chat-input', 'hello');
    await page.keyboard.press('Control+Enter');
    await waitFor(async () => (await stubCalls(page, 'chat_send')).length === 1);
    await context.close();
  });
});

describe('accessibility', () => {
  test('labels, live status lines, visible focus, modal dialogs, drawn icons', async () => {
    const { context, page } = await open({ answers: { identity_backup_status: BANNER } });
    await waitFor(() => page.evaluate(() => !document.getElementById('identity-risk-banner').hidden));
    const markup = await page.evaluate(() => {
      const named = (el) => el.labels?.length || el.getAttribute('aria-label') || el.getAttribute('aria-labelledby');
      return {
        unlabelled: [...document.querySelectorAll('input, textarea, select')]
          .filter((el) => el.type !== 'hidden' && !el.closest('.app-hidden-wiring') && !named(el)).map((el) => el.id),
        notLive: [...document.querySelectorAll('.app-status, .vault-status, #vault-load-status')]
          .filter((el) => el.getAttribute('role') !== 'status' && !el.getAttribute('aria-live')).map((el) => el.id),
        dialogs: [...document.querySelectorAll('[role="dialog"]')].map((d) => [d.id, d.getAttribute('aria-modal')]),
      };
    });
    assert.deepEqual(markup, {
      unlabelled: [], notLive: [],
      dialogs: [['vault-send-peer-modal', 'true'], ['chat-phrase-dialog', 'true'], ['app-shortcuts-dialog', 'true']],
    });

    // Every stop of the Tab key, on each panel, shows where the focus is.
    const unmarked = [];
    for (const name of ['lock', 'open', 'pair']) {
      await tab(page, name);
      await page.focus(`.app-tab[data-app-tab="${name}"]`);
      for (let i = 0; i < 30; i++) {
        await page.keyboard.press('Tab');
        const f = await page.evaluate(() => {
          const el = document.activeElement;
          if (el === document.body) return { marked: true }; // past the last stop, outside the page
          const cs = getComputedStyle(el);
          return { id: el.id || el.className || el.tagName, marked: cs.outlineStyle !== 'none' || cs.boxShadow !== 'none' };
        });
        if (!f.marked) unmarked.push(`${name}: ${f.id}`);
      }
    }
    assert.deepEqual(unmarked, []);

    // The chat phrase dialog keeps the focus and gives it back to the button that opened it.
    await tab(page, 'chat');
    await page.waitForSelector('.chat-peer');
    await page.focus(`.chat-peer[data-peer-id="${BOB.id}"]`);
    await page.keyboard.press('Enter');
    await page.waitForSelector('#chat-unlock-btn');
    await page.waitForFunction(() => document.getElementById('chat-locked-notice').style.display !== 'none');
    await page.focus('#chat-unlock-btn');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.activeElement.id === 'chat-phrase-input');
    for (let i = 0; i < 4; i++) await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.getElementById('chat-phrase-dialog').contains(document.activeElement)), true);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('chat-phrase-dialog').classList.contains('chat-phrase-visible'));
    await waitFor(() => page.evaluate(() => document.activeElement.id === 'chat-unlock-btn'));

    // No emoji the desktop fonts may lack: the banner and the lock marks are drawn.
    const emoji = await page.evaluate(() => (document.body.innerText.match(/[\u{1F000}-\u{1FAFF}\u26A0]/gu) || []));
    assert.deepEqual(emoji, []);
    assert.ok(await page.$('#identity-risk-banner svg') && await page.$('.chat-peer-locked svg') && await page.$('#chat-locked-notice svg'));
    await context.close();
  });
});

describe('stale state', () => {
  test('messages arriving in the conversation on screen are read at once: no badge stays', async () => {
    const { context, page } = await open();
    await page.clock.install();
    await page.reload();
    await page.evaluate(() => window.sodium.ready);
    await tab(page, 'chat');
    await page.waitForSelector('.chat-peer');
    await page.click(`.chat-peer[data-peer-id="${BOB.id}"]`);
    await waitFor(async () => (await stubCalls(page, 'chat_mark_read')).length === 1);

    // Unread until marked read: the fake counts follow the mark.
    await page.evaluate((id) => {
      const stub = window.__yolStub;
      stub.answers.chat_unread_counts = { value: { [id]: 1 } };
      stub.answers.chat_fetch_relay_messages = { value: 1 };
      const invoke = window.__YOL__.core.invoke;
      window.__YOL__.core.invoke = (name, args) => {
        if (name === 'chat_mark_read') stub.answers.chat_unread_counts = { value: {} };
        return invoke(name, args);
      };
    }, BOB.id);
    await page.clock.runFor(8000);
    await waitFor(async () => (await stubCalls(page, 'chat_mark_read')).length === 2);
    await waitFor(() => page.evaluate(() => document.getElementById('chat-badge').style.display === 'none'));

    // Not on screen (another tab): the badge shows until the user comes back to it.
    await page.evaluate(() => { window.__yolStub.answers.chat_unread_counts = { value: { ['b'.repeat(64)]: 2 } }; });
    await tab(page, 'lock');
    await page.clock.runFor(8000);
    await waitFor(() => page.evaluate(() => document.getElementById('chat-badge').textContent === '2' &&
      document.getElementById('chat-badge').style.display !== 'none'));
    await tab(page, 'chat');
    await page.clock.runFor(100);
    await waitFor(() => page.evaluate(() => document.getElementById('chat-badge').style.display === 'none'));
    await context.close();
  });
});

describe('host hooks', () => {
  test('name and device are remembered through the host; a notification click shows its tab', async () => {
    const { context, page } = await open({
      answers: {
        settings_get: { value: { pair_name: 'alice', pair_device: 'alice-laptop' } },
        settings_set: { value: null },
        pairing_show_qr: { value: { qr_text: 'INVITE', qr_svg: '<svg xmlns="http://www.w3.org/2000/svg"/>' } },
      },
      prepare: (context) => context.addInitScript(() => {
        window.__listeners = {};
        window.__YOL__.event.listen = (name, fn) => { window.__listeners[name] = fn; return Promise.resolve(() => {}); };
      }),
    });
    assert.deepEqual([await page.inputValue('#pair-show-name'), await page.inputValue('#pair-show-device')],
      ['alice', 'alice-laptop']);
    await tab(page, 'pair');
    await page.fill('#pair-show-name', 'Alice B');
    await page.click('#pair-show-btn');
    await waitFor(async () => (await stubCalls(page, 'settings_set')).length === 1);
    assert.deepEqual((await stubCalls(page, 'settings_set'))[0].args,
      { values: { pair_name: 'Alice B', pair_device: 'alice-laptop' } });

    await page.evaluate(() => window.__listeners['app://show-tab']({ event: 'app://show-tab', id: 1, payload: { tab: 'chat' } }));
    assert.equal(await activeTab(page), 'chat');
    await context.close();
  });

  test('without the settings commands nothing is filled in and nothing breaks', async () => {
    const { context, page, logs } = await open();
    await tab(page, 'pair');
    assert.deepEqual([await page.inputValue('#pair-show-name'), await page.inputValue('#pair-show-device')], ['', '']);
    assert.deepEqual(logs.filter((l) => l.type === 'pageerror'), []);
    await context.close();
  });
});

describe('camera', () => {
  test('the browser\'s camera errors read as plain words', async () => {
    const { context, page } = await open();
    await tab(page, 'pair');
    const cases = [
      [['NotAllowedError', 'Permission denied'], 'Camera access was refused'],
      [['OverconstrainedError', 'Invalid constraint'], 'No camera found'],
      [['NotFoundError', 'Requested device not found'], 'No camera found'],
      [null, 'No camera found'], // no camera API at all
    ];
    for (const [error, want] of cases) {
      await page.evaluate((e) => {
        document.getElementById('pair-scan-status').textContent = '';
        if (!e) {
          Object.defineProperty(navigator, 'mediaDevices', { value: undefined, configurable: true });
          return;
        }
        navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException(e[1], e[0]));
      }, error);
      await page.click('#pair-scan-btn');
      await waitFor(() => page.evaluate(() => !/^(|Requesting camera access\.\.\.)$/.test(document.getElementById('pair-scan-status').textContent)));
      assert.equal(await page.textContent('#pair-scan-status'), want, JSON.stringify(error));
    }
    await context.close();
  });
});

describe('screenshots', () => {
  test('every tab at 1100x820 and 520x560, light and dark, saved for review', async () => {
    mkdirSync(SHOTS, { recursive: true });
    const written = [];
    for (const dark of [false, true]) {
      for (const size of SIZES) {
        const { context, page } = await open({ viewport: size, dark, answers: { identity_backup_status: BANNER } });
        await waitFor(() => page.evaluate(() => !document.getElementById('identity-risk-banner').hidden));
        const scheme = dark ? 'dark' : 'light';
        const shot = async (name) => {
          await page.waitForTimeout(200);
          const path = join(SHOTS, `window-${name}-${size.width}x${size.height}-${scheme}.png`);
          await page.screenshot({ path });
          written.push({ path, name, size, scheme });
        };
        await shot('lock');
        await lockQuick(page, 'Meet at the north gate at 7.');
        await shot('lock-result');
        await page.click('#vault-copy-btn');
        await waitFor(() => page.evaluate(() => window.YolPage.leaveQuestion() === ''));
        await tab(page, 'open');
        await shot('open');
        await tab(page, 'pair');
        await shot('pair');
        await openChatWithBob(page);
        await shot('chat');
        await page.keyboard.press('F1');
        await shot('shortcuts');
        await context.close();
      }
    }
    // Each shot is a whole PNG of its window size, and the dark palette really changed it.
    const png = (path) => {
      const bytes = readFileSync(path);
      assert.equal(bytes.subarray(1, 4).toString('latin1'), 'PNG', path);
      return { bytes, width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
    };
    for (const w of written) {
      const { width, height } = png(w.path);
      assert.deepEqual({ width, height }, w.size, w.path);
      if (w.scheme !== 'dark') continue;
      const light = written.find((o) => o.scheme === 'light' && o.name === w.name && o.size === w.size);
      assert.ok(light, `a light shot for ${w.path}`);
      assert.ok(!png(light.path).bytes.equals(png(w.path).bytes), `${w.path} differs from its light shot`);
    }
  });
});
