// The shell's page-side interface: commands to the back end, its events, and
// desktop notifications. No DOM.
const bridge = (() => {

  function shell() {
    return typeof window !== 'undefined' ? window.tessarin : undefined;
  }

  function invoke(name, args) {
    const api = shell();
    if (!api || typeof api.invoke !== 'function') return Promise.reject('no shell');
    try {
      return Promise.resolve(api.invoke(name, args || {}));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  // Rejections arrive as plain strings; anything else is shown as best we can.
  function errText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  function listen(event, handler) {
    const api = shell();
    if (!api || typeof api.listen !== 'function') return;
    try { api.listen(event, handler); } catch (_) { /* no events */ }
  }

  let notifGranted = false;

  function notifApi() {
    const api = shell();
    return api && api.notification ? api.notification : null;
  }

  async function ensureNotifPerm() {
    const n = notifApi();
    if (!n) return false;
    if (notifGranted) return true;
    if (await n.isPermissionGranted()) {
      notifGranted = true;
      return true;
    }
    notifGranted = (await n.requestPermission()) === 'granted';
    return notifGranted;
  }

  // Fire and forget. Title and body are plain text: the shell escapes the body
  // for the notification service, which reads bodies as markup.
  function osNotify(title, body) {
    const n = notifApi();
    if (!n) return;
    (async () => {
      try {
        if (await ensureNotifPerm()) await n.sendNotification({ title: String(title), body: String(body) });
      } catch (_) { /* notifications fail silently */ }
    })();
  }

  return { invoke, errText, listen, osNotify };
})();
