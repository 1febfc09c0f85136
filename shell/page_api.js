// The page-side interface, injected before the page's own script runs.
//
//   window.tessarin.invoke(name, args)   -> Promise of the JSON answer; rejects with the error text
//   window.tessarin.listen(event, fn)    -> fn(payload) per emission; returns an unsubscribe function
//   window.tessarin.notification.isPermissionGranted() -> Promise<boolean>
//   window.tessarin.notification.requestPermission()   -> Promise<"granted" | "denied" | "default">
//   window.tessarin.notification.sendNotification({ title, body })
//
// Calls travel to the shell as JSON text over the "tessarin" message handler;
// the shell answers through window.__tessarinShell.settle and emits events
// through window.__tessarinShell.emit.
(() => {
  'use strict';
  // Only our own page gets the interface (the shell also refuses calls from
  // anything else).
  if (window.tessarin || location.protocol !== 'tessarin:' || location.host !== 'app') return;
  const channel = window.webkit.messageHandlers.tessarin;

  // Ids carry a token of this page load, so that an answer meant for a call
  // of an earlier load can never settle a call of this one.
  const load = Math.random().toString(36).slice(2);
  let counter = 0;
  const pending = new Map();
  const listeners = new Map();

  function bytesOf(value) {
    if (value instanceof ArrayBuffer) return new Uint8Array(value);
    if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    return null;
  }

  function base64(bytes) {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }

  function invoke(name, args) {
    return new Promise((resolve, reject) => {
      const id = load + '.' + ++counter;
      const message = { id, name: String(name) };
      const bytes = bytesOf(args);
      if (bytes) message.bytes = base64(bytes);
      else message.args = args === undefined ? {} : args;
      let text;
      try {
        text = JSON.stringify(message);
      } catch (error) {
        reject(String(error && error.message ? error.message : error));
        return;
      }
      pending.set(id, { resolve, reject });
      channel.postMessage(text);
    });
  }

  function listen(event, handler) {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    // Wrapped, so that subscribing one function twice gives two subscriptions.
    const entry = (payload) => handler(payload);
    listeners.get(name).add(entry);
    return () => {
      const set = listeners.get(name);
      if (set) set.delete(entry);
    };
  }

  const notification = Object.freeze({
    isPermissionGranted: () => invoke('plugin:notification|is_permission_granted', {}),
    requestPermission: () => invoke('plugin:notification|request_permission', {}),
    sendNotification(options) {
      const title = options && options.title !== undefined ? String(options.title) : '';
      const body = options && options.body !== undefined ? String(options.body) : '';
      // Fire and forget: a desktop without a notification service shows nothing.
      invoke('plugin:notification|notify', { title, body }).catch(() => {});
    },
  });

  const shell = Object.freeze({
    settle(id, ok, value) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (ok) call.resolve(value);
      else call.reject(value);
    },
    emit(event, payload) {
      const set = listeners.get(event);
      if (!set) return;
      for (const handler of Array.from(set)) {
        try {
          handler(payload);
        } catch (error) {
          setTimeout(() => { throw error; });
        }
      }
    },
  });

  const fixed = { configurable: false, enumerable: false, writable: false };
  Object.defineProperty(window, 'tessarin', { ...fixed, value: Object.freeze({ invoke, listen, notification }) });
  Object.defineProperty(window, '__tessarinShell', { ...fixed, value: shell });
})();
