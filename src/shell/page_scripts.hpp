// Scripts injected into the page at document start, before any page script runs.
// They talk to the host through two script message handlers that answer with a reply.
#pragma once

namespace yol::shell {

inline constexpr const char* kInvokeHandlerName = "yolInvoke";
inline constexpr const char* kDialogHandlerName = "yolDialog";
// Page-world entry point the host calls to deliver an event: (name, payload).
inline constexpr const char* kEmitFunctionName = "__YOL_EMIT__";

// window.__YOL__ = { core: { invoke }, event: { listen } }.
// Requests travel as JSON text; the host answers with JSON text {ok, value | error}.
// A rejection carries the plain error string, never an Error object.
inline constexpr const char* kBridgeScript = R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.yolInvoke;
  if (!channel || window.__YOL__) return;

  function invoke(name, args) {
    let request;
    try {
      request = JSON.stringify({ name: String(name), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject('invalid args for command ' + String(name) + ': ' + String(e && e.message || e));
    }
    return channel.postMessage(request).then((raw) => {
      const reply = JSON.parse(raw);
      if (reply.ok) return reply.value;
      throw String(reply.error);
    }, (e) => {
      throw String(e && e.message || e);
    });
  }

  const listeners = new Map();
  function listen(name, handler) {
    if (typeof handler !== 'function') return Promise.reject('event handler must be a function');
    const key = String(name);
    let set = listeners.get(key);
    if (!set) listeners.set(key, (set = new Set()));
    const entry = { handler };
    set.add(entry);
    return Promise.resolve(() => { set.delete(entry); });
  }

  let nextEventId = 1;
  function emit(name, payload) {
    const set = listeners.get(name);
    if (!set) return;
    const id = nextEventId++;
    for (const entry of Array.from(set)) {
      try {
        entry.handler({ event: name, id, payload });
      } catch (e) {
        console.error('YOL: event handler failed:', e);
      }
    }
  }

  Object.defineProperty(window, '__YOL_EMIT__', { value: emit });
  Object.defineProperty(window, '__YOL__', {
    value: Object.freeze({
      core: Object.freeze({ invoke }),
      event: Object.freeze({ listen }),
    }),
    enumerable: true,
  });
})();
)JS";

// alert(message) shows a native message box and returns at once;
// confirm(message) asks OK/Cancel and returns a Promise<boolean>.
inline constexpr const char* kDialogScript = R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.yolDialog;
  if (!channel) return;
  const text = (args) => (args.length ? String(args[0]) : '');
  window.alert = function alert(message) {
    channel.postMessage(JSON.stringify({ kind: 'alert', text: text(arguments) })).catch(() => {});
  };
  window.confirm = function confirm(message) {
    return channel.postMessage(JSON.stringify({ kind: 'confirm', text: text(arguments) }))
      .then((answer) => answer === true, () => false);
  };
})();
)JS";

}  // namespace yol::shell
