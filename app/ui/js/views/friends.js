// The Friends dialog and the friend operations that change the screens:
// requests sent, accepted and declined, friends removed and blocked.

function dropConversation(id) {
  unread.delete(id);
  if (active === id) closeActive();
  renderContacts();
  renderMessages();
}

function removePeer(id) {
  store.removePeer(id);
  dropConversation(id);
}

function blockPeer(id) {
  store.blockPeer(id);
  dropConversation(id);
}

function declineRequest(id) {
  store.declineRequest(id);
  renderContacts();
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
        tinyButton('Unblock', 'ghost', () => { store.unblock(id); renderFriendsMenu(); }),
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
  if (id) store.addOutgoing(id, peer);
  field.value = '';
  renderContacts();
  renderFriendsMenu();
}

// The friend is stored before the acceptance goes out, so that the requester
// never believes in a friendship this side has lost; a failed send takes the
// stored friend back.
async function acceptRequest(id) {
  const request = store.requestById(id);
  if (!request) return;
  const before = store.contacts();
  if (!storage.byId(before, id)) {
    if (!store.setContacts(before.concat([{ username: request.username, id }]))) {
      alert("Couldn't accept: storage is full. Nothing was sent; try again once there is room.");
      return;
    }
  }
  try {
    await invoke('send_friend_accept', { peer: id });
  } catch (e) {
    store.setContacts(store.contacts().filter((r) => r.id !== id || storage.byId(before, id)));
    alert("Couldn't accept: " + errText(e));
    return;
  }
  store.makeFriend(id, request.username);
  renderContacts();
  selectContact(id);
  if (isShown($('friends-modal'))) renderFriendsMenu();
}
