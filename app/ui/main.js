// Tessarin page script: sign-in, reveal, main screen, friends, conversation, pickers.
// Every text from a peer, the relay, a command answer or a stored record goes in
// through textContent or an attribute value; the one markup insertion is the SVG
// that qr_svg renders for our own request.
'use strict';

// ---------------------------------------------------------------------------
// Shell bridge and small helpers
// ---------------------------------------------------------------------------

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

function $(id) {
  return document.getElementById(id);
}

function show(el) { el.classList.remove('hidden'); }
function hide(el) { el.classList.add('hidden'); }
function isShown(el) { return !el.classList.contains('hidden'); }

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = text;
  return node;
}

// Plain text to the clipboard, without confirmation; failures are not reported.
function copyText(text) {
  try {
    const clip = navigator.clipboard;
    if (clip && typeof clip.writeText === 'function') {
      clip.writeText(text).catch(() => copyByCommand(text));
      return;
    }
  } catch (_) { /* fall back below */ }
  copyByCommand(text);
}

// For pages the web view does not count as a secure context.
function copyByCommand(text) {
  try {
    const area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    document.execCommand('copy');
    area.remove();
  } catch (_) { /* not reported */ }
}

// Text from outside (a peer, the relay) in its own bidirectional isolate, so
// that direction controls inside it (a right-to-left override in a file name)
// cannot reorder the fixed text drawn after it.
function isolated(text) {
  return el('bdi', null, text);
}

// Fills `node` with fixed text around one isolated outside text, in place of
// what it held.
function withIsolated(node, before, text, after) {
  node.replaceChildren();
  if (before) node.appendChild(el('span', null, before));
  node.appendChild(isolated(text));
  if (after) node.appendChild(el('span', null, after));
  return node;
}

// A friend's display name: the nickname, else "@" and the username.
function showName(node, friend) {
  if (friend.nick) return withIsolated(node, '', friend.nick, '');
  return withIsolated(node, '@', String(friend.username), '');
}

function firstChar(text) {
  for (const ch of String(text)) return ch;
  return '';
}

function charCount(text) {
  return [...text].length;
}

// ---------------------------------------------------------------------------
// Formatting
// ---------------------------------------------------------------------------

const TIMER_OPTS = [
  { label: 'Off', seconds: 0 },
  { label: '1 minute', seconds: 60 },
  { label: '5 minutes', seconds: 300 },
  { label: '1 hour', seconds: 3600 },
  { label: '6 hours', seconds: 21600 },
  { label: '1 day', seconds: 86400 },
  { label: '1 week', seconds: 604800 },
];

function fmtTimer(seconds) {
  const opt = TIMER_OPTS.find((o) => o.seconds === seconds);
  return opt ? opt.label : String(seconds) + 's';
}

function nameOf(friend) {
  if (!friend) return '';
  return friend.nick ? friend.nick : '@' + friend.username;
}

// Tenths rounded half up; the divisions by powers of two are exact.
function fmtSize(bytes) {
  const n = Number(bytes);
  if (!n || !isFinite(n) || n < 0) return '';
  if (n < 1024) return n + ' B';
  if (n < 1048576) return (Math.floor((n * 10) / 1024 + 0.5) / 10).toFixed(1) + ' KB';
  return (Math.floor((n * 10) / 1048576 + 0.5) / 10).toFixed(1) + ' MB';
}

// The formats of toLocaleTimeString and toLocaleDateString with these
// options, built once: building one per call made drawing a long
// conversation take hundreds of milliseconds.
let timeFormats = null;

function fmtTime(ms) {
  if (typeof ms !== 'number' || !isFinite(ms)) return '';
  const d = new Date(ms);
  if (isNaN(d.getTime())) return '';
  if (!timeFormats) {
    timeFormats = {
      time: new Intl.DateTimeFormat([], { hour: '2-digit', minute: '2-digit' }),
      date: new Intl.DateTimeFormat([], { month: 'short', day: 'numeric' }),
    };
  }
  const time = timeFormats.time.format(d);
  if (d.toDateString() === new Date().toDateString()) return time;
  return timeFormats.date.format(d) + ' ' + time;
}

function colorFor(name) {
  const text = name ? String(name) : '?';
  let h = 0;
  for (const ch of text) h = (h * 31 + ch.charCodeAt(0)) % 360;
  return 'hsl(' + h + ' 52% 42%)';
}

function avatarLetter(name) {
  return name ? firstChar(name).toUpperCase() : '?';
}

// image/ + a restricted name (1 to 127 characters), nothing after it.
const IMAGE_TYPE = /^image\/[A-Za-z0-9][A-Za-z0-9!#$&\-^_.+]{0,126}$/;
const IMAGE_DATA_URL = /^data:image\/[A-Za-z0-9][A-Za-z0-9!#$&\-^_.+]{0,126};base64,[A-Za-z0-9+/=]*$/;

function isImageType(mime) {
  return typeof mime === 'string' && IMAGE_TYPE.test(mime);
}

// The source an attachment may be drawn from, or null when it cannot be shown.
// Received images must carry an image data URL; our own records hold either the
// data URL we made from a chosen image or a GIF address from the search result.
function imageSource(att, mine) {
  if (!att || att.kind !== 'image' || typeof att.dataUrl !== 'string' || att.dataUrl === '') return null;
  if (mine) return att.dataUrl;
  return IMAGE_DATA_URL.test(att.dataUrl) ? att.dataUrl : null;
}

// A disappearing-timer payload: the decimal integer at the start of the text
// (leading white space and a sign allowed). Anything else, and a negative
// value, turns the timer off.
function parseTimerPayload(text) {
  const m = /^\s*([+-]?\d+)/.exec(String(text));
  if (!m) return 0;
  const n = Number(m[1]);
  return isFinite(n) && n > 0 ? n : 0;
}

// ---------------------------------------------------------------------------
// Local storage (one namespace per account)
// ---------------------------------------------------------------------------

let ns = '';
const unread = new Map();
let ownStamp = 0;

function setNamespace(id) {
  ns = id ? String(id) : '';
}

function storageKey(suffix) {
  return 'tessarin.' + ns + '.' + suffix;
}

function readKey(suffix, fallback) {
  if (!ns) return fallback;
  let raw = null;
  try { raw = localStorage.getItem(storageKey(suffix)); } catch (_) { return fallback; }
  if (raw === null) return fallback;
  try {
    const v = JSON.parse(raw);
    if (Array.isArray(fallback)) return Array.isArray(v) ? v : fallback;
    return v && typeof v === 'object' && !Array.isArray(v) ? v : fallback;
  } catch (_) {
    return fallback;
  }
}

// Storage key of a conversation -> its stored length and the earliest expiry
// among its records (Infinity: none) as last swept. Every write of the key
// forgets it, and a stored value of another length is read again, so a
// conversation is parsed only when it changed or a record is due: idle sweeps
// parse nothing, however long the history.
const nextExpiry = new Map();

// Answers whether the value was stored. A full storage refuses the write: the
// window says so, and nothing stored is removed to make room.
function writeKey(suffix, value) {
  if (!ns) return false;
  nextExpiry.delete(storageKey(suffix));
  try {
    localStorage.setItem(storageKey(suffix), JSON.stringify(value));
  } catch (_) {
    storageFull(true);
    return false;
  }
  storageFull(false);
  return true;
}

const STORAGE_FULL_TEXT = "Storage is full: the latest change couldn't be saved. Nothing already saved was deleted, " +
  'and new messages wait in the app until there is room. Removing a conversation frees space.';

function storageFull(full) {
  const note = $('storage-alert');
  if (!note) return;
  if (full) {
    note.textContent = STORAGE_FULL_TEXT;
    show(note);
  } else if (isShown(note)) {
    hide(note);
  }
}

function removeKey(suffix) {
  if (!ns) return;
  nextExpiry.delete(storageKey(suffix));
  try { localStorage.removeItem(storageKey(suffix)); } catch (_) { /* nothing to do */ }
}

// Keys from before the per-account namespace mixed every account's data.
function removeLegacyKeys() {
  try {
    const doomed = [];
    for (let i = 0; i < localStorage.length; i++) {
      const k = localStorage.key(i);
      if (k === 'tessarin.contacts' || (k !== null && k.startsWith('tessarin.convo.'))) doomed.push(k);
    }
    for (const k of doomed) localStorage.removeItem(k);
  } catch (_) { /* storage unavailable */ }
}

// ---------------------------------------------------------------------------
// Image store: picture bytes in IndexedDB, records hold a reference
// ---------------------------------------------------------------------------
// Local storage holds a few megabytes for the whole page, so one photo inline
// would fill it. An image attachment's data URL is kept here under a key of its
// own and its record carries `ref` in place of `dataUrl`.

let imageDb = null;

function openImageDb() {
  if (!imageDb) {
    imageDb = new Promise((resolve, reject) => {
      const request = indexedDB.open('tessarin-images', 1);
      request.onupgradeneeded = () => request.result.createObjectStore('images');
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    });
    imageDb.catch(() => { imageDb = null; });
  }
  return imageDb;
}

// Runs `work` on the object store; settles once the transaction is on disk.
async function imageTransaction(mode, work) {
  const db = await openImageDb();
  return new Promise((resolve, reject) => {
    const tx = db.transaction('images', mode);
    const request = work(tx.objectStore('images'));
    tx.oncomplete = () => resolve(request ? request.result : undefined);
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error);
  });
}

let imageStore = {
  put: (key, dataUrl) => imageTransaction('readwrite', (s) => s.put(dataUrl, key)),
  get: (key) => imageTransaction('readonly', (s) => s.get(key)),
  remove: (keys) => imageTransaction('readwrite', (s) => { for (const k of keys) s.delete(k); }),
};

let imageCount = 0;

function imageKey() {
  imageCount += 1;
  return ns + '.' + Date.now().toString(36) + '.' + imageCount + '.' + Math.random().toString(36).slice(2);
}

// The attachments with each inline image moved to the image store. Rejects
// when one cannot be stored: the caller then stores nothing.
async function storeImages(atts) {
  const out = [];
  for (const att of atts) {
    if (att && att.kind === 'image' && typeof att.dataUrl === 'string' && att.dataUrl.startsWith('data:')) {
      const key = imageKey();
      await imageStore.put(key, att.dataUrl);
      const rest = Object.assign({}, att);
      delete rest.dataUrl;
      rest.ref = key;
      out.push(rest);
    } else {
      out.push(att);
    }
  }
  return out;
}

function imageRefs(records) {
  const refs = [];
  for (const rec of records) {
    if (!rec || !Array.isArray(rec.atts)) continue;
    for (const att of rec.atts) if (att && typeof att.ref === 'string') refs.push(att.ref);
  }
  return refs;
}

function forgetImages(records) {
  const refs = imageRefs(records);
  if (refs.length) imageStore.remove(refs).catch(() => { /* a leftover only costs space */ });
}

function byId(list, id) {
  return list.find((r) => r && r.id === id) || null;
}

const store = {
  contacts: () => readKey('contacts', []),
  setContacts: (v) => writeKey('contacts', v),
  convo: (id) => readKey('convo.' + id, []),
  disappear: () => readKey('disappear', {}),
  blocked: () => readKey('blocked', []),
  setBlocked: (v) => writeKey('blocked', v),
  requests: () => readKey('requests', []),
  setRequests: (v) => writeKey('requests', v),
  outgoing: () => readKey('outgoing', []),
  setOutgoing: (v) => writeKey('outgoing', v),
};

function disappearFor(id) {
  const v = store.disappear()[id];
  return typeof v === 'number' && v > 0 ? v : 0;
}

function setDisappear(id, seconds) {
  const map = store.disappear();
  if (seconds) map[id] = seconds;
  else delete map[id];
  writeKey('disappear', map);
}

function isBlocked(id) { return store.blocked().includes(id); }
function requestById(id) { return byId(store.requests(), id); }
function outgoingById(id) { return byId(store.outgoing(), id); }
function contactById(id) { return byId(store.contacts(), id); }

// Own records are found again by their time stamp, which is unique per page
// life: each own record takes a stamp above the previous one.
function ownTimestamp() {
  ownStamp = Math.max(Date.now(), ownStamp + 1);
  return ownStamp;
}

function writeConvo(id, list) {
  return writeKey('convo.' + id, list);
}

// Answers the reference to the appended record, or null when it could not be
// stored (the window then says so and the conversation is as it was).
function pushConvo(id, rec) {
  const timer = disappearFor(id);
  if (timer && rec.expiresAt === undefined) rec.expiresAt = Date.now() + timer * 1000;
  const all = store.convo(id);
  const list = all.slice(-499);
  list.push(rec);
  if (!writeConvo(id, list)) return null;
  forgetImages(all.slice(0, all.length - (list.length - 1)));
  return { ts: rec.ts, text: rec.text };
}

function patchConvo(id, ref, fields) {
  if (!ref) return false;
  const list = store.convo(id);
  const rec = list.find((r) => r && r.mine === true && r.ts === ref.ts && r.text === ref.text);
  if (!rec) return false;
  Object.assign(rec, fields);
  return writeConvo(id, list);
}

// Answers whether the friend is stored; only then are the request lists tidied.
function makeFriend(id, username) {
  const contacts = store.contacts();
  if (!byId(contacts, id)) {
    contacts.push({ username, id });
    if (!store.setContacts(contacts)) return false;
  }
  store.setOutgoing(store.outgoing().filter((r) => r.id !== id));
  store.setRequests(store.requests().filter((r) => r.id !== id));
  return true;
}

function dropConversation(id) {
  forgetImages(store.convo(id));
  removeKey('convo.' + id);
  unread.delete(id);
  if (active === id) closeActive();
  renderContacts();
  renderMessages();
}

function removePeer(id) {
  store.setContacts(store.contacts().filter((r) => r.id !== id));
  store.setOutgoing(store.outgoing().filter((r) => r.id !== id));
  dropConversation(id);
}

function blockPeer(id) {
  const blocked = store.blocked();
  if (!blocked.includes(id)) {
    blocked.push(id);
    store.setBlocked(blocked);
  }
  store.setContacts(store.contacts().filter((r) => r.id !== id));
  store.setRequests(store.requests().filter((r) => r.id !== id));
  store.setOutgoing(store.outgoing().filter((r) => r.id !== id));
  dropConversation(id);
}

function declineRequest(id) {
  store.setRequests(store.requests().filter((r) => r.id !== id));
  renderContacts();
}

function unblock(id) {
  store.setBlocked(store.blocked().filter((b) => b !== id));
}

// ---------------------------------------------------------------------------
// Desktop notifications
// ---------------------------------------------------------------------------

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

// ---------------------------------------------------------------------------
// Update banner
// ---------------------------------------------------------------------------

function onUpdate(payload) {
  const p = payload && typeof payload === 'object' ? payload : {};
  const banner = $('update-banner');
  show(banner);
  const version = p.version === undefined || p.version === null ? '' : String(p.version);
  if (p.state === 'available') {
    banner.textContent = '⬇ Update available (v' + version + ') — downloading…';
  } else if (p.state === 'downloading') {
    const pct = Number(p.pct) > 0 ? Number(p.pct) : 0;
    banner.textContent = '⬇ Updating to v' + version + '… ' + pct + '%';
  } else if (p.state === 'installing') {
    banner.textContent = 'Installing update — the app will restart…';
  }
}

// ---------------------------------------------------------------------------
// Sign-in
// ---------------------------------------------------------------------------

function setStatus(text, tone) {
  const status = $('login-status');
  status.textContent = text;
  if (tone) {
    status.classList.toggle('muted', tone === 'muted');
    status.classList.toggle('danger', tone === 'danger');
  }
}

function loginError(e) {
  setStatus(errText(e), 'danger');
}

function switchTab(which) {
  const create = which === 'create';
  $('tab-create').classList.toggle('active', create);
  $('tab-login').classList.toggle('active', !create);
  $('pane-create').classList.toggle('hidden', !create);
  $('pane-login').classList.toggle('hidden', create);
  $('login-status').textContent = '';
  hide($('other-account'));
}

async function createAccount() {
  setStatus('');
  try {
    await invoke('set_server', { url: $('server').value });
    const username = $('new-username').value.trim();
    if (charCount(username) < 3) throw 'username must be at least 3 characters';
    setStatus('generating post-quantum keys…', 'muted');
    const result = await invoke('create_profile', { username, remember: $('remember').checked });
    showReveal(result);
  } catch (e) {
    loginError(e);
  }
}

// The back end's answer when the number does not open the stored account.
const OTHER_ACCOUNT_STORED = 'this account number does not open the account stored on this computer';

// `replaceStored`: the user chose to set the stored account aside.
async function logIn(replaceStored) {
  setStatus('');
  hide($('other-account'));
  try {
    await invoke('set_server', { url: $('server').value });
    const accountNumber = $('account-number').value.trim();
    if (accountNumber === '') throw 'enter your account number';
    setStatus('logging in…', 'muted');
    const args = { accountNumber, remember: $('remember').checked };
    if (replaceStored === true) args.replaceStored = true;
    const result = await invoke('login', args);
    enterApp(result);
  } catch (e) {
    if (e === OTHER_ACCOUNT_STORED) {
      setStatus('');
      show($('other-account'));
      return;
    }
    loginError(e);
  }
}

function keepStoredAccount() {
  hide($('other-account'));
  setStatus('The stored account is kept. Check the number and try again.', 'muted');
  $('account-number').focus();
}

// ---------------------------------------------------------------------------
// Reveal (the account number, shown once)
// ---------------------------------------------------------------------------

let revealed = null;

function showReveal(result) {
  revealed = result;
  hide($('login'));
  show($('reveal'));
  showAccountNumber($('reveal-number'), result && result.accountNumber != null ? String(result.accountNumber) : '');
  $('ack-saved').checked = false;
  $('reveal-continue').disabled = true;
}

// The number in groups that never break inside: a line ends only after a
// dash. The text stays the number exactly as given.
function showAccountNumber(box, number) {
  const parts = number.split('-');
  box.replaceChildren();
  parts.forEach((part, i) => {
    const last = i === parts.length - 1;
    box.appendChild(el('span', 'number-group', last ? part : part + '-'));
    if (!last) box.appendChild(document.createElement('wbr'));
  });
}

function continueFromReveal() {
  if (!revealed) return;
  const result = revealed;
  revealed = null;
  $('reveal-number').textContent = '';
  hide($('reveal'));
  enterApp(result);
}

// ---------------------------------------------------------------------------
// Main screen
// ---------------------------------------------------------------------------

let me = null;
let active = null;

function enterApp(status) {
  const s = status && typeof status === 'object' ? status : {};
  const username = typeof s.username === 'string' && s.username !== '' ? s.username : null;
  me = { id: String(s.id || ''), username };
  setNamespace(me.id);
  active = null;
  unread.clear();
  hide($('login'));
  hide($('reveal'));
  show($('app'));
  withIsolated($('me-name'), '@', username || 'you', '');
  $('me-id').textContent = me.id;
  const avatar = $('me-avatar');
  avatar.textContent = avatarLetter(username);
  avatar.style.background = colorFor(username || 'you');
  renderContacts();
  renderMessages();
  startPolling();
}

async function lock() {
  try {
    await invoke('logout', {});
  } catch (_) {
    return; // a failing logout leaves everything as it was
  }
  location.reload();
}

function headerButtons() {
  return ['timer-btn', 'rename-btn', 'verify-btn', 'remove-btn', 'block-btn'].map($);
}

function selectContact(id) {
  const friend = contactById(id);
  if (!friend) return;
  active = id;
  unread.set(id, 0);
  showName($('chat-title'), friend);
  show($('composer'));
  headerButtons().forEach(show);
  hide($('timer-menu'));
  updateTimerBtn();
  renderMessages();
  renderContacts();
}

function closeActive() {
  active = null;
  $('chat-title').textContent = 'Select a conversation';
  hide($('composer'));
  headerButtons().forEach(hide);
  hide($('timer-menu'));
  hide($('emoji-picker'));
  hide($('gif-picker'));
}

function openQr() {
  if (!me || !me.username) {
    alert('Set up your profile first.');
    return;
  }
  const username = me.username;
  invoke('qr_svg', { text: 'tessarin:' + username }).then(
    (svg) => {
      // The one back-end text inserted as markup: our own request's SVG.
      $('qr-holder').innerHTML = typeof svg === 'string' ? svg : '';
      withIsolated($('qr-label'), '@', username, '');
      openDialog($('qr-modal'), $('qr-close'));
    },
    (e) => alert("Couldn't render QR: " + errText(e)),
  );
}

// ---------------------------------------------------------------------------
// Friends list and Friends dialog
// ---------------------------------------------------------------------------

function avatarNode(className, name, colourName) {
  const a = el('span', className, avatarLetter(name));
  a.style.background = colorFor(colourName === undefined ? name : colourName);
  return a;
}

// A row is a button, so that the keyboard reaches and opens it like a click.
function contactRow(friend, unreadCount) {
  const row = el('button', 'contact' + (friend.id === active ? ' active' : ''));
  row.type = 'button';
  row.dataset.id = friend.id;
  row.appendChild(avatarNode('avatar', friend.username));
  const info = el('span', 'contact-info');
  info.appendChild(showName(el('span', 'contact-name'), friend));
  const sub = el('span', 'contact-sub');
  if (friend.nick) withIsolated(sub, '@', String(friend.username), '');
  else sub.textContent = String(friend.id).slice(0, 10) + '…';
  info.appendChild(sub);
  row.appendChild(info);
  if (unreadCount > 0) row.appendChild(el('span', 'badge unread', String(unreadCount)));
  row.addEventListener('click', () => selectContact(friend.id));
  return row;
}

// Rows are kept while their content is unchanged, so a poll that changes
// nothing about a friend leaves that friend's row alone.
let contactNodes = new Map();

function renderContacts() {
  const list = $('contacts');
  const friends = store.contacts().filter((f) => f && typeof f.id === 'string');
  if (friends.length === 0) {
    if (!list.querySelector('.empty')) {
      const empty = el('div', 'empty');
      empty.appendChild(el('div', null, 'No friends yet.'));
      empty.appendChild(el('div', null, 'Open “Friends & requests” to add someone.'));
      list.replaceChildren(empty);
    }
    contactNodes = new Map();
  } else {
    const next = new Map();
    const nodes = friends.map((f) => {
      const count = unread.get(f.id) || 0;
      const sig = JSON.stringify([f.username, f.nick, f.id === active, count]);
      const old = contactNodes.get(f.id);
      const node = old && old.sig === sig ? old.node : contactRow(f, count);
      next.set(f.id, { sig, node });
      return node;
    });
    contactNodes = next;
    reconcile(list, nodes);
  }
  updateReqBadge();
  if (isShown($('friends-modal'))) renderFriendsMenu();
}

function updateReqBadge() {
  const n = store.requests().length;
  const badge = $('req-badge');
  badge.textContent = String(n);
  badge.classList.toggle('hidden', n === 0);
}

function menuRow(name, colourName, sub, buttons) {
  const row = el('div', 'menu-row');
  row.appendChild(avatarNode('avatar', name, colourName));
  const info = el('div', 'menu-info');
  info.appendChild(withIsolated(el('div', 'menu-name'), '@', name, ''));
  info.appendChild(el('div', 'menu-sub', sub));
  row.appendChild(info);
  const actions = el('div', 'menu-actions');
  for (const b of buttons) actions.appendChild(b);
  row.appendChild(actions);
  return row;
}

function tinyButton(label, kind, onClick) {
  const b = el('button', 'btn tiny ' + kind, label);
  b.type = 'button';
  b.addEventListener('click', onClick);
  return b;
}

function renderFriendsMenu() {
  const body = $('friends-body');
  const requests = store.requests();
  const outgoing = store.outgoing();
  const blocked = store.blocked();
  const parts = [];
  if (requests.length) {
    parts.push(el('div', 'section', 'Friend requests (' + requests.length + ')'));
    for (const r of requests) {
      parts.push(menuRow(String(r.username), String(r.username), 'wants to be friends', [
        tinyButton('Accept', 'primary', () => acceptRequest(r.id)),
        tinyButton('Decline', 'ghost', () => { declineRequest(r.id); renderFriendsMenu(); }),
      ]));
    }
  }
  if (outgoing.length) {
    parts.push(el('div', 'section', 'Pending'));
    for (const r of outgoing) {
      parts.push(menuRow(String(r.username), String(r.username), 'request sent', [
        tinyButton('Cancel', 'ghost', () => { removePeer(r.id); renderFriendsMenu(); }),
      ]));
    }
  }
  if (blocked.length) {
    parts.push(el('div', 'section', 'Blocked'));
    for (const id of blocked) {
      const short = String(id).slice(0, 10);
      parts.push(menuRow(short, short, 'blocked', [
        tinyButton('Unblock', 'ghost', () => { unblock(id); renderFriendsMenu(); }),
      ]));
    }
  }
  if (parts.length === 0) parts.push(el('div', 'empty', 'No requests yet. Add a friend by username above.'));
  body.replaceChildren(...parts);
}

function openFriends() {
  renderFriendsMenu();
  openDialog($('friends-modal'), $('add-username'));
}

const SELF_REQUEST = "You can't send a friend request to yourself.";

// Whether a typed peer names our own account: our username in any case (the
// back end lower-cases names), or our id.
function namesSelf(peer) {
  if (!me) return false;
  const text = peer.toLowerCase();
  return text === me.id.toLowerCase() || (me.username !== null && text === me.username.toLowerCase());
}

async function sendRequest() {
  const field = $('add-username');
  const peer = field.value.trim();
  if (peer === '') return;
  if (namesSelf(peer)) {
    alert(SELF_REQUEST);
    return;
  }
  let result;
  try {
    result = await invoke('send_friend_request', { peer });
  } catch (e) {
    alert('Could not send request: ' + errText(e));
    return;
  }
  const id = result && typeof result.id === 'string' ? result.id : '';
  // A name that only the relay knew to be ours (our username unknown here).
  if (me && id === me.id) {
    alert(SELF_REQUEST);
    return;
  }
  if (id && !contactById(id) && !outgoingById(id)) {
    const outgoing = store.outgoing();
    outgoing.push({ username: peer, id });
    store.setOutgoing(outgoing);
  }
  field.value = '';
  renderContacts();
  renderFriendsMenu();
}

// The friend is stored before the acceptance goes out, so that the requester
// never believes in a friendship this side has lost; a failed send takes the
// stored friend back.
async function acceptRequest(id) {
  const request = requestById(id);
  if (!request) return;
  const before = store.contacts();
  if (!byId(before, id)) {
    if (!store.setContacts(before.concat([{ username: request.username, id }]))) {
      alert("Couldn't accept: storage is full. Nothing was sent; try again once there is room.");
      return;
    }
  }
  try {
    await invoke('send_friend_accept', { peer: id });
  } catch (e) {
    store.setContacts(store.contacts().filter((r) => r.id !== id || byId(before, id)));
    alert("Couldn't accept: " + errText(e));
    return;
  }
  makeFriend(id, request.username);
  renderContacts();
  selectContact(id);
  if (isShown($('friends-modal'))) renderFriendsMenu();
}

// ---------------------------------------------------------------------------
// Conversation: drawing
// ---------------------------------------------------------------------------

// A file name as shown: without the embedding, override and isolate controls
// that would let a sender draw "invoice<RLO>fdp.exe" as "invoiceexe.pdf". A
// file name has no use for them; the record keeps the name as it came.
function shownFileName(name) {
  return name.replace(/[\u202A-\u202E\u2066-\u2069]/g, '');
}

// An attachment that cannot be shown: its name beside a warning sign.
function warningChip(name) {
  return withIsolated(el('div', 'chip warn'), '⚠ ', name || 'attachment', '');
}

function attachmentNode(att, mine) {
  const a = att && typeof att === 'object' ? att : {};
  const name = typeof a.filename === 'string' ? shownFileName(a.filename) : '';
  if (a.kind === 'image' && typeof a.ref === 'string') return storedImageNode(a.ref, name, mine);
  const src = imageSource(a, mine);
  if (src !== null) {
    const img = el('img', 'att-img');
    img.alt = name;
    img.addEventListener('load', keepPinned);
    // A well-formed data URL can still hold bytes that do not decode.
    img.addEventListener('error', () => {
      img.replaceWith(warningChip(name));
      keepPinned();
    });
    img.src = src;
    return img;
  }
  if (a.kind === 'file') return withIsolated(el('div', 'chip'), '📄 ', name, ' (' + fmtSize(a.size) + ')');
  return warningChip(name);
}

// An image from the image store: drawn once its bytes are read, the warning
// chip when they are gone or are not an image.
function storedImageNode(ref, name, mine) {
  const img = el('img', 'att-img');
  img.alt = name;
  img.addEventListener('load', keepPinned);
  const chip = () => {
    img.replaceWith(warningChip(name));
    keepPinned();
  };
  img.addEventListener('error', chip);
  imageStore.get(ref).then((dataUrl) => {
    const src = imageSource({ kind: 'image', dataUrl }, mine);
    if (src === null) chip();
    else img.src = src;
  }, chip);
  return img;
}

function recordNode(rec, peer) {
  if (rec.system && rec.notice === 'unopened') return el('div', 'system notice', '⚠ ' + String(rec.text));
  if (rec.system) return el('div', 'system', '⏱ ' + String(rec.text));
  const mine = rec.mine === true;
  const bubble = el('div', 'msg ' + (mine ? 'me' : 'them'));
  if (typeof rec.text === 'string' && rec.text !== '') {
    const text = el('div', 'text', rec.text);
    text.dir = 'auto'; // the text's own direction, isolated by the style sheet
    bubble.appendChild(text);
  }
  if (Array.isArray(rec.atts)) for (const att of rec.atts) bubble.appendChild(attachmentNode(att, mine));
  if (!mine && rec.verified === false) bubble.appendChild(el('div', 'note unverified', '⚠ unverified sender'));
  if (!mine && rec.keyChanged === true) {
    bubble.appendChild(el('div', 'note key-changed',
      '⚠ Safety number changed — this contact may have reinstalled, or someone may be impersonating them. Re-verify before trusting.'));
  }
  bubble.appendChild(el('div', 'time'));
  if (mine) {
    const retryFailed = () => {
      if (bubble.record && bubble.record.status === 'failed') retry(peer, bubble.record);
    };
    bubble.addEventListener('click', retryFailed);
    bubble.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter' && e.key !== ' ') return;
      e.preventDefault();
      retryFailed();
    });
  }
  setBubbleStatus(bubble, rec);
  return bubble;
}

// The time line is the only part of a bubble that changes after drawing (an
// own record's status), so it is updated in place and images are not reloaded.
function setBubbleStatus(bubble, rec) {
  bubble.record = rec;
  const line = bubble.lastChild;
  const time = fmtTime(rec.ts);
  const mine = rec.mine === true;
  const failed = mine && rec.status === 'failed';
  if (mine && rec.status === 'sending') line.textContent = time + ' · sending…';
  else if (failed) line.textContent = time + ' · ⚠ failed — tap to retry';
  else line.textContent = time;
  line.classList.toggle('failed', failed);
  line.classList.toggle('hidden', line.textContent === '');
  bubble.classList.toggle('failed', failed);
  // A failed bubble acts as a button: reachable by Tab, Enter retries.
  if (failed) {
    bubble.setAttribute('tabindex', '0');
    bubble.setAttribute('role', 'button');
  } else {
    bubble.removeAttribute('tabindex');
    bubble.removeAttribute('role');
  }
}

// Records are matched to drawn nodes by everything but an own record's status.
function recordKey(rec) {
  if (rec.mine !== true || !('status' in rec)) return JSON.stringify(rec);
  const rest = Object.assign({}, rec);
  delete rest.status;
  return JSON.stringify(rest);
}

// Puts exactly `nodes` into `parent` in order, moving nodes that are already
// there instead of recreating them.
function reconcile(parent, nodes) {
  let cursor = parent.firstChild;
  for (const node of nodes) {
    if (node === cursor) cursor = cursor.nextSibling;
    else parent.insertBefore(node, cursor);
  }
  while (cursor) {
    const next = cursor.nextSibling;
    parent.removeChild(cursor);
    cursor = next;
  }
}

let shownPeer = null;
let shownRecords = []; // [{ key, node }] in display order
let pinned = true; // whether the pane follows the newest record
// Where the page itself last put the pane (or where the last scroll event
// found it): only a move up from there is the reader's.
let ownTop = 0;

let smoothUntil = 0; // scroll events of our own smooth scroll do not unpin

function setPaneTop(pane, top) {
  pane.scrollTop = top;
  ownTop = pane.scrollTop;
}

function scrollToNewest(smooth) {
  const pane = $('messages');
  pinned = true;
  smoothUntil = smooth ? Date.now() + 800 : 0;
  if (smooth && typeof pane.scrollTo === 'function') {
    ownTop = pane.scrollTop;
    pane.scrollTo({ top: pane.scrollHeight, behavior: 'smooth' });
    // Where the web view does not animate (a hidden window), land all the same.
    setTimeout(() => { if (pinned) setPaneTop(pane, pane.scrollHeight); }, 850);
  } else {
    setPaneTop(pane, pane.scrollHeight);
  }
}

// Images finish loading after they are drawn; keep the newest record in view.
function keepPinned() {
  if (pinned) setPaneTop($('messages'), $('messages').scrollHeight);
}

// The scroll event of a jump arrives a frame later, when images may have
// grown the pane below the jump's end: that is no reason to stop following.
// Only the reader moving up does that; moving back to the end resumes it.
function onMessagesScroll() {
  const pane = $('messages');
  const movedUp = pane.scrollTop < ownTop;
  ownTop = pane.scrollTop;
  if (Date.now() < smoothUntil) return;
  if (pane.scrollHeight - pane.scrollTop - pane.clientHeight < 40) pinned = true;
  else if (movedUp) pinned = false;
  else keepPinned();
}

// A conversation opens with its newest records drawn; the older ones follow
// above them a batch a frame. Laying out 500 bubbles at once held the first
// frame for 50 to 120 ms; a screenful takes a few.
const FIRST_DRAWN = 50;
const OLDER_BATCH = 50;
let drawGeneration = 0; // every drawing makes older batches still pending stale

function afterNextFrame(work) {
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => setTimeout(work, 0));
  else setTimeout(work, 0);
}

// Draws `older` (the records before the drawn ones, oldest first) above the
// drawn ones, newest batch first, keeping the reader's place: the newest
// record while pinned, else the record in view.
function drawOlder(peer, older, generation) {
  if (older.length === 0) return;
  afterNextFrame(() => {
    if (generation !== drawGeneration || shownPeer !== peer) return;
    const pane = $('messages');
    const batch = older.splice(Math.max(0, older.length - OLDER_BATCH));
    const added = batch.map((rec) => ({ key: recordKey(rec), node: recordNode(rec, peer) }));
    const height = pane.scrollHeight;
    const first = pane.firstChild;
    for (const { node } of added) pane.insertBefore(node, first);
    shownRecords = added.concat(shownRecords);
    if (pinned) setPaneTop(pane, pane.scrollHeight);
    else setPaneTop(pane, pane.scrollTop + pane.scrollHeight - height);
    drawOlder(peer, older, generation);
  });
}

function renderMessages() {
  drawGeneration++;
  const pane = $('messages');
  if (!active) {
    if (shownPeer !== null || !pane.querySelector('.no-convo')) {
      pane.replaceChildren(el('div', 'no-convo', 'Select or add a conversation'));
    }
    shownPeer = null;
    shownRecords = [];
    return;
  }
  const peer = active;
  const switching = shownPeer !== peer;
  const pool = new Map();
  if (!switching) {
    for (const { key, node } of shownRecords) {
      if (!pool.has(key)) pool.set(key, []);
      pool.get(key).push(node);
    }
  }
  const records = store.convo(peer).filter((r) => r && typeof r === 'object');
  // Redrawing the shown conversation draws all of it; records not drawn yet
  // are then drawn here.
  const drawnFrom = switching ? Math.max(0, records.length - FIRST_DRAWN) : 0;
  const next = records.slice(drawnFrom).map((rec) => {
    const key = recordKey(rec);
    const reuse = pool.get(key);
    let node;
    if (reuse && reuse.length) {
      node = reuse.shift();
      if (node.record && node.record.status !== rec.status) setBubbleStatus(node, rec);
      else node.record = rec;
    } else {
      node = recordNode(rec, peer);
    }
    return { key, node };
  });
  const same = !switching && next.length === shownRecords.length &&
    next.every((r, i) => r.node === shownRecords[i].node);
  shownPeer = peer;
  shownRecords = next;
  if (same) return;
  if (switching) pane.replaceChildren(...next.map((r) => r.node));
  else reconcile(pane, next.map((r) => r.node));
  scrollToNewest(!switching);
  if (switching) drawOlder(peer, records.slice(0, drawnFrom), drawGeneration);
}

// ---------------------------------------------------------------------------
// Conversation: header actions
// ---------------------------------------------------------------------------

function updateTimerBtn() {
  const seconds = active ? disappearFor(active) : 0;
  $('timer-btn').textContent = '⏱ ' + (seconds ? fmtTimer(seconds) : 'Off');
}

function buildTimerMenu() {
  const menu = $('timer-menu');
  menu.replaceChildren(...TIMER_OPTS.map((opt) => {
    const item = el('button', 'menu-item', opt.label);
    item.type = 'button';
    item.dataset.seconds = String(opt.seconds);
    item.addEventListener('click', () => setTimer(opt.seconds));
    return item;
  }));
}

// Marks the open friend's timer in the menu; answers its entry.
function markCurrentTimer(menu) {
  const seconds = String(active ? disappearFor(active) : 0);
  let current = null;
  for (const item of menu.children) {
    const on = item.dataset.seconds === seconds;
    item.classList.toggle('current', on);
    item.setAttribute('aria-pressed', on ? 'true' : 'false');
    if (on) current = item;
  }
  return current;
}

// Puts the menu right under `button`, kept inside the chat area.
function placeUnder(menu, button) {
  const area = menu.offsetParent;
  if (!area) return;
  const box = area.getBoundingClientRect();
  const b = button.getBoundingClientRect();
  const widest = Math.max(0, box.width - menu.offsetWidth - 4);
  menu.style.left = Math.round(Math.min(Math.max(b.left - box.left, 4), widest)) + 'px';
  menu.style.top = Math.round(b.bottom - box.top + 4) + 'px';
}

async function setTimer(seconds) {
  hide($('timer-menu'));
  if (!active) return;
  const peer = active;
  setDisappear(peer, seconds);
  updateTimerBtn();
  try {
    await invoke('send_disappearing', { peer, seconds });
  } catch (_) { /* the setting applies here all the same */ }
  if (!contactById(peer)) return; // removed or blocked meanwhile
  const text = seconds ? 'You set disappearing messages to ' + fmtTimer(seconds) : 'You turned off disappearing messages';
  pushConvo(peer, { system: true, text, ts: Date.now() });
  if (active === peer) renderMessages();
}

function renameContact() {
  if (!active) return;
  const id = active;
  const friend = contactById(id);
  if (!friend) return;
  const answer = prompt('Nickname for @' + friend.username + ' (leave blank to clear):', friend.nick || '');
  if (answer === null) return;
  const contacts = store.contacts();
  const rec = byId(contacts, id);
  if (!rec) return;
  const nick = answer.trim();
  if (nick) rec.nick = nick;
  else delete rec.nick;
  store.setContacts(contacts);
  renderContacts();
  if (active === id) showName($('chat-title'), rec);
}

async function showSafetyNumber() {
  if (!active) return;
  const peer = active;
  const friend = contactById(peer);
  const username = friend ? friend.username : '';
  try {
    const r = await invoke('safety_number', { peer });
    alert('Safety number with @' + username + ':\n\n' + String(r && r.safetyNumber) +
      '\n\nCompare this with them over a trusted channel.');
  } catch (e) {
    alert(errText(e));
  }
}

function confirmRemove() {
  if (!active) return;
  const id = active;
  if (confirm('Remove this friend? The conversation will be deleted. You can send a new request later.')) removePeer(id);
}

function confirmBlock() {
  if (!active) return;
  const id = active;
  if (confirm('Block this person? Their messages will be dropped and the conversation removed.')) blockPeer(id);
}

// ---------------------------------------------------------------------------
// Conversation: composer and sending
// ---------------------------------------------------------------------------

// Appends the own record, draws it, runs the command and files its outcome.
// Answers whether the send went out; null when the record could not be
// stored, and then nothing is sent.
async function sendOwn(peer, rec, command, args) {
  try {
    rec.atts = await storeImages(rec.atts);
  } catch (_) {
    storageFull(true);
    return null;
  }
  const ref = pushConvo(peer, rec);
  if (!ref) {
    forgetImages([rec]);
    return null;
  }
  if (active === peer) renderMessages();
  let ok = true;
  try {
    await invoke(command, args);
  } catch (_) {
    ok = false;
  }
  patchConvo(peer, ref, { status: ok ? 'sent' : 'failed' });
  if (active === peer) renderMessages();
  return ok;
}

function ownRecord(text, atts) {
  return { mine: true, text, atts, verified: true, status: 'sending', ts: ownTimestamp() };
}

function sendText() {
  const draft = $('draft');
  const text = draft.value;
  if (text.trim() === '' || !active) return;
  draft.value = '';
  const peer = active;
  // A text that could not be stored goes back into the field.
  sendOwn(peer, ownRecord(text, []), 'send_text', { peer, text }).then((ok) => {
    if (ok === null && draft.value === '') draft.value = text;
  });
}

async function retry(peer, rec) {
  if (typeof rec.text !== 'string' || rec.text === '') {
    alert('Re-attach the file to resend it.');
    return;
  }
  const ref = { ts: rec.ts, text: rec.text };
  if (!patchConvo(peer, ref, { status: 'sending' })) return;
  if (active === peer) renderMessages();
  let ok = true;
  try {
    await invoke('send_text', { peer, text: rec.text });
  } catch (_) {
    ok = false;
  }
  patchConvo(peer, ref, { status: ok ? 'sent' : 'failed' });
  if (active === peer) renderMessages();
}

function readAsDataUrl(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

async function sendChosenFile() {
  const input = $('file-input');
  const file = input.files && input.files[0];
  const peer = active;
  if (!file || !peer) {
    input.value = '';
    return;
  }
  let dataUrl;
  try {
    dataUrl = await readAsDataUrl(file);
  } catch (_) {
    input.value = '';
    return;
  }
  const comma = dataUrl.indexOf(',');
  const dataB64 = comma >= 0 ? dataUrl.slice(comma + 1) : '';
  const mime = file.type || 'application/octet-stream';
  const att = isImageType(mime)
    ? { kind: 'image', filename: file.name, mime, dataUrl, size: file.size }
    : { kind: 'file', filename: file.name, mime, size: file.size };
  const sending = sendOwn(peer, ownRecord('', [att]), 'send_file',
    { peer, filename: file.name, mime, dataB64, caption: '' });
  input.value = '';
  await sending;
}

// ---------------------------------------------------------------------------
// Pickers
// ---------------------------------------------------------------------------

const EMOJI = ('😀 😁 😂 🤣 😊 😍 😘 😎 🤩 🥳 😇 🙂 🙃 😉 😌 😔 😢 😭 😤 😡 🤔 🤨 😴 🤯 🥺 😅 😬 🙄 😷 🤒 ' +
  '👍 👎 👏 🙏 💪 🤝 👀 🧠 🔥 ✨ 🎉 🎊 💯 ❤️ 🧡 💛 💚 💙 💜 🖤 🤍 💔 ⭐ 🌟 ⚡ 💥 🚀 🎁 📎 🔒 🔑 ✅ ❌ ⚠️ 💬 👋').split(' ');

function buildEmoji() {
  const picker = $('emoji-picker');
  picker.replaceChildren(...EMOJI.map((e) => {
    const cell = el('button', 'emoji', e);
    cell.type = 'button';
    cell.addEventListener('click', () => {
      const draft = $('draft');
      draft.value += e;
      hide(picker);
      draft.focus();
    });
    return cell;
  }));
}

// A click that the keyboard made (Enter or Space on the button) has no
// pointer detail; only then does the focus follow into what opened.
function byKeyboard(e) {
  return !!e && e.detail === 0;
}

function toggleEmoji(e) {
  hide($('gif-picker'));
  const picker = $('emoji-picker');
  picker.classList.toggle('hidden');
  if (isShown(picker) && byKeyboard(e)) picker.firstChild.focus();
}

function toggleTimerMenu(e) {
  const menu = $('timer-menu');
  menu.classList.toggle('hidden');
  if (!isShown(menu)) return;
  const current = markCurrentTimer(menu);
  placeUnder(menu, $('timer-btn'));
  if (byKeyboard(e)) (current || menu.firstChild).focus();
}

function toggleGifs() {
  hide($('emoji-picker'));
  const picker = $('gif-picker');
  if (isShown(picker)) {
    hide(picker);
    return;
  }
  show(picker);
  clearTimeout(gifTimer);
  const search = $('gif-search');
  search.value = '';
  loadGifs('');
  search.focus();
}

let gifTimer = null;

function onGifSearchInput() {
  clearTimeout(gifTimer);
  gifTimer = setTimeout(() => loadGifs($('gif-search').value.trim()), 300);
}

function gridStatus(text) {
  $('gif-grid').replaceChildren(el('div', 'grid-status', text));
}

async function loadGifs(query) {
  gridStatus('Loading…');
  let result;
  try {
    result = await invoke('gif_search', { query, page: 1 });
  } catch (_) {
    gridStatus("Couldn't load GIFs.");
    return;
  }
  const items = result && Array.isArray(result.items) ? result.items : [];
  if (items.length === 0) {
    gridStatus('No GIFs found.');
    return;
  }
  $('gif-grid').replaceChildren(...items.map((item) => {
    const tile = el('button', 'gif-tile');
    tile.type = 'button';
    const title = item && item.title ? String(item.title) : '';
    if (title) tile.title = title;
    tile.setAttribute('aria-label', title || 'GIF');
    const img = el('img', 'gif');
    img.loading = 'lazy';
    img.alt = '';
    img.src = item && item.preview != null ? String(item.preview) : '';
    tile.appendChild(img);
    tile.addEventListener('click', () => sendGif(item));
    return tile;
  }));
}

function sendGif(item) {
  if (!active || !item) return;
  const peer = active;
  const url = item.full != null ? String(item.full) : '';
  hide($('gif-picker'));
  const att = { kind: 'image', filename: 'gif.gif', mime: 'image/gif', dataUrl: url, size: 0 };
  sendOwn(peer, ownRecord('', [att]), 'send_gif', { peer, url });
}

// ---------------------------------------------------------------------------
// Polling, filing and expiry
// ---------------------------------------------------------------------------

let pollBusy = false;
let pollingStarted = false;

function startPolling() {
  if (pollingStarted) return;
  pollingStarted = true;
  buildTimerMenu();
  pollOnce();
  setInterval(pollOnce, 3000);
  setInterval(sweepExpired, 5000);
}

// The claimed username of a request is the sender's word only: it is shown when
// the relay maps that name to the sender's id, else the id's first characters.
async function checkedName(from, claimed) {
  const name = String(claimed).trim().toLowerCase();
  if (/^[a-z0-9_.]{3,32}$/.test(name) && !/^[0-9a-f]{32}$/.test(name)) {
    try {
      const r = await invoke('resolve_peer', { peer: name });
      if (r && r.id === from) return name;
    } catch (_) { /* unverifiable: fall through */ }
  }
  return from.slice(0, 8);
}

function pageHidden() {
  return typeof document !== 'undefined' && (document.hidden === true || document.visibilityState === 'hidden');
}

// Each filing step answers false when the entry could not be stored: it is
// then not confirmed to the back end, which hands it out again.
async function fileFriendRequest(from, claimed) {
  if (me && from === me.id) return true; // our own request, looped back: nothing to keep
  const out = outgoingById(from);
  const friend = contactById(from);
  if (out || friend) {
    // Mutual: they asked us while we asked them (or are friends already).
    try { await invoke('send_friend_accept', { peer: from }); } catch (_) { /* friends here all the same */ }
    if (isBlocked(from)) return true;
    return makeFriend(from, out ? out.username : friend.username);
  }
  if (requestById(from)) return true;
  const name = await checkedName(from, claimed);
  // The lists may have changed while the name was checked.
  if (isBlocked(from) || requestById(from) || contactById(from)) return true;
  const requests = store.requests();
  requests.push({ username: name, id: from });
  if (!store.setRequests(requests)) return false;
  osNotify('Friend request', '@' + name + ' wants to be friends');
  return true;
}

function fileDisappearing(from, payload) {
  if (!contactById(from)) return true;
  const seconds = parseTimerPayload(payload);
  const text = seconds ? 'Disappearing messages set to ' + fmtTimer(seconds) : 'Disappearing messages turned off';
  const before = disappearFor(from);
  setDisappear(from, seconds);
  if (!pushConvo(from, { system: true, text, ts: Date.now() })) {
    setDisappear(from, before);
    return false;
  }
  if (active === from) updateTimerBtn();
  return true;
}

async function fileMessage(from, entry) {
  const friend = contactById(from);
  if (!friend) return true;
  const text = typeof entry.text === 'string' ? entry.text : '';
  let atts;
  try {
    atts = await storeImages(Array.isArray(entry.attachments) ? entry.attachments : []);
  } catch (_) {
    storageFull(true);
    return false;
  }
  const rec = {
    mine: false,
    text,
    atts,
    verified: entry.verified === true,
    keyChanged: entry.keyChanged === true,
    ts: Date.now(),
  };
  if (!pushConvo(from, rec)) {
    forgetImages([rec]);
    return false;
  }
  if (from !== active) unread.set(from, (unread.get(from) || 0) + 1);
  if (from !== active || pageHidden()) osNotify(nameOf(friend), text !== '' ? text : 'sent an attachment');
  return true;
}

// A message from a friend that this device could not open: a notice in their
// conversation, never a bubble that could pass for their words.
function unopenedText(friend, reason) {
  const from = 'A message from ' + nameOf(friend) + ' could not be opened';
  if (reason === 'old_session') {
    return from + ': their Tessarin is out of date and still uses an older secure session.' +
      ' Ask them to update Tessarin and send it again.';
  }
  return from + ' on this device.';
}

function fileUnopened(from, reason) {
  const friend = contactById(from);
  if (!friend) return true;
  if (!pushConvo(from, { system: true, notice: 'unopened', text: unopenedText(friend, reason), ts: Date.now() })) {
    return false;
  }
  if (from !== active) unread.set(from, (unread.get(from) || 0) + 1);
  if (from !== active || pageHidden()) osNotify(nameOf(friend), 'sent a message that could not be opened');
  return true;
}

async function fileEntry(entry) {
  if (!entry || typeof entry !== 'object' || typeof entry.from !== 'string' || entry.from === '') return true;
  const from = entry.from;
  const claimed = typeof entry.username === 'string' ? entry.username : '';
  if (isBlocked(from)) return true;
  if (entry.kind === 'friend_request') return fileFriendRequest(from, claimed);
  if (entry.kind === 'friend_accept') {
    // Taken only from someone we asked, under the name we asked for.
    const out = outgoingById(from);
    return out ? makeFriend(from, out.username) : true;
  }
  if (entry.kind === 'disappearing') return fileDisappearing(from, claimed);
  if (entry.kind === 'unopened') return fileUnopened(from, entry.reason);
  return fileMessage(from, entry);
}

// The highest entry number ("seq") filed: an entry at or below it came again
// after a restart and is skipped. A mark that storage refused (it filled up
// between the record and the mark) still holds for this page's life: the next
// poll confirms the entry, so it never comes again to be filed twice.
let unstoredMark = { ns: '', seq: 0 };

function filedSeq() {
  const v = readKey('filed', {}).seq;
  const stored = typeof v === 'number' && v >= 0 ? v : 0;
  return unstoredMark.ns === ns ? Math.max(stored, unstoredMark.seq) : stored;
}

// Files a batch in order and answers the senders seen. An entry that cannot
// be stored ends the batch: it and the rest come again with the next poll.
async function fileBatch(entries) {
  const senders = new Set();
  for (const entry of entries) {
    const seq = entry && typeof entry.seq === 'number' ? entry.seq : null;
    if (seq !== null && seq <= filedSeq()) continue;
    let filed = true;
    try {
      filed = await fileEntry(entry);
    } catch (_) { /* an entry that breaks filing is dropped, not retried for ever */ }
    if (!filed) break;
    if (seq !== null && !writeKey('filed', { seq })) unstoredMark = { ns, seq };
    if (entry && typeof entry.from === 'string') senders.add(entry.from);
  }
  return senders;
}

// The in-progress mark stays until the whole batch is filed, so that the next
// batch never overtakes this one (a message right after a mutual request must
// find its sender a friend already).
async function pollOnce() {
  if (pollBusy) return;
  pollBusy = true;
  try {
    let result;
    try {
      result = await invoke('poll', ns ? { filed: filedSeq() } : {});
    } catch (_) {
      return;
    }
    const entries = result && Array.isArray(result.messages) ? result.messages : [];
    const senders = await fileBatch(entries);
    sweepExpired();
    if (entries.length) renderContacts();
    if (active && senders.has(active)) renderMessages();
  } finally {
    pollBusy = false;
  }
}

function storedSize(key) {
  try {
    const raw = localStorage.getItem(key);
    return raw === null ? -1 : raw.length;
  } catch (_) {
    return -1;
  }
}

function sweepExpired() {
  if (!ns) return;
  const now = Date.now();
  let openLost = false;
  for (const friend of store.contacts()) {
    if (!friend || typeof friend.id !== 'string') continue;
    const key = storageKey('convo.' + friend.id);
    const known = nextExpiry.get(key);
    if (known && known.earliest > now && known.size === storedSize(key)) continue;
    const list = store.convo(friend.id);
    const expired = (r) => r && typeof r.expiresAt === 'number' && r.expiresAt <= now;
    const kept = list.filter((r) => !expired(r));
    let stored = true;
    if (kept.length !== list.length) {
      stored = writeKey('convo.' + friend.id, kept);
      if (stored) forgetImages(list.filter(expired));
      if (friend.id === active) openLost = true;
    }
    if (!stored) continue; // the expired records are still stored: look again next time
    let earliest = Infinity;
    for (const r of kept) if (r && typeof r.expiresAt === 'number' && r.expiresAt < earliest) earliest = r.expiresAt;
    nextExpiry.set(key, { size: storedSize(key), earliest });
  }
  if (openLost) renderMessages();
}

// ---------------------------------------------------------------------------
// Start
// ---------------------------------------------------------------------------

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

// ---------------------------------------------------------------------------
// Dialogs and the keyboard
// ---------------------------------------------------------------------------

let dialogOpener = null; // where the focus goes back to when the dialog closes

function openDialog(modal, first) {
  if (!isShown(modal)) dialogOpener = document.activeElement;
  show(modal);
  first.focus();
}

function closeDialog(modal) {
  hide(modal);
  const back = dialogOpener;
  dialogOpener = null;
  if (back && back.isConnected && typeof back.focus === 'function') back.focus();
}

function openModal() {
  return ['friends-modal', 'qr-modal'].map($).find(isShown) || null;
}

function focusables(root) {
  return [...root.querySelectorAll('button, input, [tabindex]')]
    .filter((n) => n.tabIndex >= 0 && !n.disabled && !n.closest('.hidden'));
}

// Tab and Shift+Tab go round the open dialog's controls and never behind it.
function keepFocusIn(modal, e) {
  const items = focusables(modal);
  if (items.length === 0) return;
  const at = items.indexOf(document.activeElement);
  let next = null;
  if (at < 0) next = e.shiftKey ? items[items.length - 1] : items[0];
  else if (e.shiftKey && at === 0) next = items[items.length - 1];
  else if (!e.shiftKey && at === items.length - 1) next = items[0];
  if (next) {
    e.preventDefault();
    next.focus();
  }
}

// Escape closes what is open on top: a dialog, else a picker or the timer
// menu, whose button takes the focus back when it was inside.
function closeTopmost() {
  const modal = openModal();
  if (modal) {
    closeDialog(modal);
    return true;
  }
  for (const [id, button] of [['emoji-picker', 'emoji-btn'], ['gif-picker', 'gif-btn'], ['timer-menu', 'timer-btn']]) {
    const box = $(id);
    if (!isShown(box)) continue;
    const inside = box.contains(document.activeElement);
    hide(box);
    if (inside) $(button).focus();
    return true;
  }
  return false;
}

function onKeydown(e) {
  if (e.isComposing) return;
  // With Shift held the web view may name the key "Unidentified" (a back tab).
  if (e.key === 'Tab' || e.code === 'Tab') {
    const modal = openModal();
    if (modal) keepFocusIn(modal, e);
  } else if (e.key === 'Escape') {
    if (closeTopmost()) e.preventDefault();
  }
}

// Enter in any sign-in field does what the open tab's button does.
function submitSignIn(e) {
  if (e.key !== 'Enter' || e.isComposing) return;
  e.preventDefault();
  if (isShown($('pane-login'))) logIn();
  else createAccount();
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
  const api = shell();
  if (api && typeof api.listen === 'function') {
    try { api.listen('update', onUpdate); } catch (_) { /* no events */ }
  }
  // app_info went out from start.js before this script ran; the rest of the
  // set-up (the first look at local storage loads all of it) runs while the
  // back end answers, and is done before the answer is handled.
  boot();
  removeLegacyKeys();
  attachHandlers();
  buildEmoji();
}

if (typeof document !== 'undefined' && typeof document.getElementById === 'function') {
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', load);
  else load();
}
