// Shared set-up for the Pair tab tests: the stand-in host with recorded dialogs (alert, an
// asynchronous confirm as the host has, prompt) and stand-ins for the chat panel's phrase
// helpers. The real chat panel script is replaced by an empty one so its own timers and
// commands do not mix with what these tests count.
import { openPage, stubCalls, waitFor } from './harness.mjs';

export const EVIL = '<img src=x onerror=alert(1)>';

function installDialogs() {
  window.__dialogs = [];
  window.__confirmAnswers = [];
  window.__promptAnswers = [];
  window.__phrase = { answer: null, stored: [], result: true };
  window.alert = (m) => { window.__dialogs.push({ kind: 'alert', text: String(m) }); };
  window.confirm = (m) => {
    window.__dialogs.push({ kind: 'confirm', text: String(m) });
    const a = window.__confirmAnswers.length ? window.__confirmAnswers.shift() : false;
    return new Promise((ok) => setTimeout(() => ok(a), 0));
  };
  window.prompt = (m) => {
    window.__dialogs.push({ kind: 'prompt', text: String(m) });
    return window.__promptAnswers.length ? window.__promptAnswers.shift() : null;
  };
  window.yolShowPhraseDialog = (name, cb) => {
    window.__dialogs.push({ kind: 'phrase', text: String(name) });
    cb(window.__phrase.answer);
  };
  window.yolSetPhraseForPeer = (id, phrase) => {
    window.__phrase.stored.push([id, phrase]);
    return window.__phrase.result;
  };
  window.yolHasPhraseForPeer = (id) =>
    window.__phrase.result === true && window.__phrase.stored.some((s) => s[0] === id);
}

export async function openPair(suite, answers, { viewport } = {}) {
  const opened = await openPage(suite.browser, suite.url, {
    host: true,
    viewport,
    answers: { identity_backup_status: { value: { has_identity: false, has_never_backed_up: true, last_backup_at: '', peer_count: 0 } }, ...answers },
    prepare: async (context) => {
      await context.route('**/chat-panel.js', (route) =>
        route.fulfill({ status: 200, contentType: 'text/javascript', body: '' }));
      await context.addInitScript(installDialogs);
    },
  });
  // The backup status refresh runs 500 ms after load; waiting for it keeps it out of the
  // calls a test counts, however slow the machine.
  await waitFor(async () => (await stubCalls(opened.page, 'identity_backup_status')).length > 0, { timeout: 15000 });
  // The start-up self-test derives six keys (here in a Worker, or on this thread where a Worker
  // cannot start); waiting for it keeps its calls and its busy page out of every test.
  await waitFor(() => opened.page.evaluate(() => performance.getEntriesByName('yol:self-test-passed').length > 0),
    { timeout: 60000 });
  return opened;
}

export const dialogs = (page) => page.evaluate(() => window.__dialogs.slice());

export const statusOf = (page, id) => page.evaluate((i) => {
  const el = document.getElementById(i);
  return { text: el.textContent, cls: el.className };
}, id);

export const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);

export const visible = (page, id) => page.evaluate((i) => {
  const el = document.getElementById(i);
  return !el.hidden && getComputedStyle(el).display !== 'none';
}, id);

export const callsOf = async (page, name) => (await stubCalls(page, name)).map((c) => c.args);

// No peer-supplied markup became an element, and nothing ran an alert with it.
export async function assertNothingInjected(page, assert) {
  const got = await page.evaluate(() => ({
    imgs: document.querySelectorAll('img').length,
    alerts: window.__dialogs.filter((d) => d.kind === 'alert' && d.text === '1').length,
  }));
  assert.deepEqual(got, { imgs: 0, alerts: 0 });
}

// Settles the oldest pending call of a command.
export const settle = (page, name, outcome) => page.evaluate(([n, o]) => {
  const i = window.__yolStub.pending.findIndex((p) => p.name === n);
  if (i < 0) throw new Error('no pending ' + n);
  const [p] = window.__yolStub.pending.splice(i, 1);
  if ('error' in o) p.rej(o.error); else p.res(o.value);
}, [name, outcome]);

export const pendingCount = (page, name) =>
  page.evaluate((n) => window.__yolStub.pending.filter((p) => p.name === n).length, name);

export const untilStatus = (page, id, re) =>
  waitFor(() => page.evaluate(([i, src]) => new RegExp(src).test(document.getElementById(i).textContent), [id, re.source]));

export const untilDialogs = (page, n) =>
  waitFor(() => page.evaluate((k) => window.__dialogs.length >= k, n));
