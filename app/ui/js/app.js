// The page's start: its storage, polling, the first screen, and every
// control's handler. The last module: it runs the others.

// The page's storage, for the account signed in (enterApp sets its namespace).
const store = storage.createStorage(localStorage, storage.indexedDbImages());
store.onFull(onStorageFull);

function pageHidden() {
  return typeof document !== 'undefined' && (document.hidden === true || document.visibilityState === 'hidden');
}

// What filing reaches outside storage (filing.js).
const filingEnv = {
  store,
  invoke,
  notify: bridge.osNotify,
  unread,
  me: () => me,
  active: () => active,
  hidden: pageHidden,
};

// After each poll: the friends list when anything came, the open
// conversation when it changed.
const pollOnce = filing.poller(filingEnv, ({ entries, senders, swept }) => {
  if (entries) renderContacts();
  if (active && senders.has(active)) updateTimerBtn();
  if (active && (senders.has(active) || swept.has(active))) renderMessages();
});

function sweepExpired() {
  const swept = store.sweepExpired();
  if (active && swept.has(active)) renderMessages();
}

let pollingStarted = false;

function startPolling() {
  if (pollingStarted) return;
  pollingStarted = true;
  buildTimerMenu();
  pollOnce();
  setInterval(pollOnce, 3000);
  setInterval(sweepExpired, 5000);
}

// The answer to the app_info call that start.js made as the page began to
// load, taken once; any later call asks again.
function takeEarlyAppInfo() {
  if (typeof window === 'undefined' || !window.tessarinEarlyAppInfo) return null;
  const early = window.tessarinEarlyAppInfo;
  window.tessarinEarlyAppInfo = null;
  return early;
}

// The sign-in screen starts hidden, so that a remembered account's main
// screen comes up without the sign-in screen flashing before it.
async function boot() {
  let info;
  try {
    info = await (takeEarlyAppInfo() || invoke('app_info', {}));
  } catch (_) {
    show($('login'));
    return;
  }
  const s = info && typeof info === 'object' ? info : {};
  $('server').value = typeof s.server === 'string' ? s.server : '';
  if (s.loggedIn === true) {
    enterApp(s);
    invoke('refresh', {}).catch(() => {});
  } else {
    if (s.hasIdentity === true) switchTab('login');
    show($('login'));
  }
  // The start-up bench reads when the first screen was chosen.
  if (typeof performance !== 'undefined' && typeof performance.mark === 'function') performance.mark('first-screen');
}

function activateOnKey(handler) {
  return (e) => {
    if (e.key !== 'Enter' && e.key !== ' ') return;
    e.preventDefault();
    handler();
  };
}

function on(id, event, handler) {
  $(id).addEventListener(event, handler);
}

function attachHandlers() {
  on('tab-create', 'click', () => switchTab('create'));
  on('tab-login', 'click', () => switchTab('login'));
  on('create-btn', 'click', createAccount);
  on('login-btn', 'click', () => logIn(false));
  on('keep-stored-btn', 'click', keepStoredAccount);
  on('replace-stored-btn', 'click', () => logIn(true));
  for (const id of ['server', 'new-username', 'account-number']) on(id, 'keydown', submitSignIn);
  on('copy-number', 'click', () => copyText($('reveal-number').textContent));
  on('ack-saved', 'change', () => { $('reveal-continue').disabled = !$('ack-saved').checked; });
  on('reveal-continue', 'click', continueFromReveal);

  const copyOwnId = () => { if (me) copyText(me.id); };
  on('me-id', 'click', copyOwnId);
  on('me-id', 'keydown', activateOnKey(copyOwnId));
  on('qr-btn', 'click', openQr);
  on('qr-close', 'click', () => closeDialog($('qr-modal')));
  on('logout-btn', 'click', lock);
  on('friends-btn', 'click', openFriends);
  on('friends-close', 'click', () => closeDialog($('friends-modal')));
  on('add-btn', 'click', sendRequest);
  on('add-username', 'keydown', (e) => { if (e.key === 'Enter' && !e.isComposing) sendRequest(); });

  on('timer-btn', 'click', toggleTimerMenu);
  on('rename-btn', 'click', renameContact);
  on('verify-btn', 'click', showSafetyNumber);
  on('remove-btn', 'click', confirmRemove);
  on('block-btn', 'click', confirmBlock);

  on('send-btn', 'click', sendText);
  on('draft', 'keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      sendText();
    }
  });
  on('emoji-btn', 'click', toggleEmoji);
  on('gif-btn', 'click', toggleGifs);
  on('gif-search', 'input', onGifSearchInput);
  on('attach-btn', 'click', () => $('file-input').click());
  document.addEventListener('keydown', onKeydown);
  on('file-input', 'change', sendChosenFile);

  // The pane follows new records until the reader scrolls up.
  on('messages', 'scroll', onMessagesScroll);
  // An open timer menu stays under its button when the window changes size.
  window.addEventListener('resize', () => {
    if (isShown($('timer-menu'))) placeUnder($('timer-menu'), $('timer-btn'));
  });
}

function load() {
  bridge.listen('update', onUpdate);
  // app_info went out from start.js before this script ran; the rest of the
  // set-up (the first look at local storage loads all of it) runs while the
  // back end answers, and is done before the answer is handled.
  boot();
  store.removeLegacyKeys();
  attachHandlers();
  buildEmoji();
}

if (typeof document !== 'undefined' && typeof document.getElementById === 'function') {
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', load);
  else load();
}
