// The main screen: the own account's header, the friends list, the update
// banner, the storage notice, and which conversation is open.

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

let me = null;
let active = null;
const unread = new Map(); // friend id -> records filed while their conversation was not open

function enterApp(status) {
  const s = status && typeof status === 'object' ? status : {};
  const username = typeof s.username === 'string' && s.username !== '' ? s.username : null;
  me = { id: String(s.id || ''), username };
  store.setNamespace(me.id);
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
  const friend = store.contactById(id);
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

// Storage says whether its last write found room.
function onStorageFull(full) {
  const note = $('storage-alert');
  if (!note) return;
  if (full) {
    note.textContent = storage.STORAGE_FULL_TEXT;
    show(note);
  } else if (isShown(note)) {
    hide(note);
  }
}
