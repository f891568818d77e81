// The page's start: waits for the crypto library (it loads on its own from the head), shows
// "Ready" and starts the Lock and Open panels, then asks for the other panels' scripts and runs
// the vault self-test off the page's thread. Performance marks note each milestone.
(function (root) {
  'use strict';

  const shared = root.YolPage;
  const panels = root.YolVaultPanels;
  const V = root.YolVault;

  // Start-up milestones for the benchmarks; a mark is a timestamp, nothing more.
  function mark(name) {
    if (typeof performance !== 'undefined' && performance.mark) performance.mark(name);
  }

  function setBadge(message, kind) {
    shared.setStatus(shared.byId('vault-load-status'), message, kind, 'vault-status');
  }

  function init() {
    const s = root.sodium;
    if (!s && root.document.readyState !== 'complete') {
      // The library loads on its own (async, so its wasm compiles while the page is laid out):
      // by the window's load event it has run or failed.
      root.addEventListener('load', init, { once: true });
      return;
    }
    // The other panels' scripts follow once Lock and Open are ready, or have said why not.
    if (!s) {
      setBadge('Crypto library failed to load. Refresh and try again.', 'err');
      shared.loadPanels();
      return;
    }
    setBadge('Loading crypto module...', 'info');
    Promise.resolve(s.ready).then(function () {
      mark('yol:crypto-ready');
      panels.enable();
      setBadge('Ready', 'ok');
      mark('yol:ready');
      panels.start();
      shared.loadPanels();
      // Its six derivations run off this thread, after "Ready".
      V.runSelfTestAsync(V.derivers.offThread).then(function () {
        mark('yol:self-test-passed');
        // Timed after the self-test, so the two never share the processor.
        panels.measurePresets();
      }, function (e) {
        panels.disable();
        setBadge('Self-test failed: ' + shared.errText(e) + '. Encryption disabled.', 'err');
      });
    }, function (err) {
      setBadge('Crypto module init error: ' + (err && err.message ? err.message : String(err)), 'err');
      shared.loadPanels();
    });
  }

  if (root.document.readyState === 'loading') {
    root.document.addEventListener('DOMContentLoaded', init);
  } else {
    init();
  }
})(window);
