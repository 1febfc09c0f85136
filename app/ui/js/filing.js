// The filing rules: what each entry of a poll does to storage. Functions over
// `env`, which holds what they reach outside storage:
//   store   the page's storage (storage.createStorage)
//   invoke  runs a back-end command, a promise
//   notify  a desktop notification (title, body)
//   unread  friend id -> unread count
//   me()    our own account ({ id, username }) or null
//   active()  the open conversation's friend id or null
//   hidden()  whether the page is out of sight
// Each filing step answers false when the entry could not be stored: it is
// then not confirmed to the back end, which hands it out again.
const filing = (() => {

  // The claimed username of a request is the sender's word only: it is shown when
  // the relay maps that name to the sender's id, else the id's first characters.
  async function checkedName(env, from, claimed) {
    const name = String(claimed).trim().toLowerCase();
    if (/^[a-z0-9_.]{3,32}$/.test(name) && !/^[0-9a-f]{32}$/.test(name)) {
      try {
        const r = await env.invoke('resolve_peer', { peer: name });
        if (r && r.id === from) return name;
      } catch (_) { /* unverifiable: fall through */ }
    }
    return from.slice(0, 8);
  }

  async function fileFriendRequest(env, from, claimed) {
    const { store } = env;
    const me = env.me();
    if (me && from === me.id) return true; // our own request, looped back: nothing to keep
    const out = store.outgoingById(from);
    const friend = store.contactById(from);
    if (out || friend) {
      // Mutual: they asked us while we asked them (or are friends already).
      try { await env.invoke('send_friend_accept', { peer: from }); } catch (_) { /* friends here all the same */ }
      if (store.isBlocked(from)) return true;
      return store.makeFriend(from, out ? out.username : friend.username);
    }
    if (store.requestById(from)) return true;
    const name = await checkedName(env, from, claimed);
    // The lists may have changed while the name was checked.
    if (store.isBlocked(from) || store.requestById(from) || store.contactById(from)) return true;
    if (!store.addRequest(from, name)) return false;
    env.notify('Friend request', '@' + name + ' wants to be friends');
    return true;
  }

  function fileDisappearing(env, from, payload) {
    const { store } = env;
    if (!store.contactById(from)) return true;
    const seconds = format.parseTimerPayload(payload);
    const text = seconds ? 'Disappearing messages set to ' + format.fmtTimer(seconds) : 'Disappearing messages turned off';
    const before = store.disappearFor(from);
    store.setDisappear(from, seconds);
    if (!store.pushConvo(from, { system: true, text, ts: Date.now() })) {
      store.setDisappear(from, before);
      return false;
    }
    return true;
  }

  // A record filed into a friend's conversation: unread unless it is open,
  // notified unless it is open and in sight.
  function announce(env, from, title, body) {
    const open = from === env.active();
    if (!open) env.unread.set(from, (env.unread.get(from) || 0) + 1);
    if (!open || env.hidden()) env.notify(title, body);
  }

  async function fileMessage(env, from, entry) {
    const { store } = env;
    const friend = store.contactById(from);
    if (!friend) return true;
    const text = typeof entry.text === 'string' ? entry.text : '';
    let atts;
    try {
      atts = await store.storeImages(Array.isArray(entry.attachments) ? entry.attachments : []);
    } catch (_) {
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
    if (!store.pushConvo(from, rec)) {
      store.forgetImages([rec]);
      return false;
    }
    announce(env, from, format.nameOf(friend), text !== '' ? text : 'sent an attachment');
    return true;
  }

  // A message from a friend that this device could not open: a notice in their
  // conversation, never a bubble that could pass for their words.
  function unopenedText(friend, reason) {
    const from = 'A message from ' + format.nameOf(friend) + ' could not be opened';
    if (reason === 'old_session') {
      return from + ': their Tessarin is out of date and still uses an older secure session.' +
        ' Ask them to update Tessarin and send it again.';
    }
    return from + ' on this device.';
  }

  function fileUnopened(env, from, reason) {
    const friend = env.store.contactById(from);
    if (!friend) return true;
    if (!env.store.pushConvo(from, { system: true, notice: 'unopened', text: unopenedText(friend, reason), ts: Date.now() })) {
      return false;
    }
    announce(env, from, format.nameOf(friend), 'sent a message that could not be opened');
    return true;
  }

  async function fileEntry(env, entry) {
    if (!entry || typeof entry !== 'object' || typeof entry.from !== 'string' || entry.from === '') return true;
    const from = entry.from;
    const claimed = typeof entry.username === 'string' ? entry.username : '';
    if (env.store.isBlocked(from)) return true;
    if (entry.kind === 'friend_request') return fileFriendRequest(env, from, claimed);
    if (entry.kind === 'friend_accept') {
      // Taken only from someone we asked, under the name we asked for.
      const out = env.store.outgoingById(from);
      return out ? env.store.makeFriend(from, out.username) : true;
    }
    if (entry.kind === 'disappearing') return fileDisappearing(env, from, claimed);
    if (entry.kind === 'unopened') return fileUnopened(env, from, entry.reason);
    return fileMessage(env, from, entry);
  }

  // Files a batch in order and answers the senders seen. An entry that cannot
  // be stored ends the batch: it and the rest come again with the next poll.
  async function fileBatch(env, entries) {
    const senders = new Set();
    for (const entry of entries) {
      const seq = entry && typeof entry.seq === 'number' ? entry.seq : null;
      if (seq !== null && seq <= env.store.filedSeq()) continue;
      let filed = true;
      try {
        filed = await fileEntry(env, entry);
      } catch (_) { /* an entry that breaks filing is dropped, not retried for ever */ }
      if (!filed) break;
      if (seq !== null) env.store.markFiled(seq);
      if (entry && typeof entry.from === 'string') senders.add(entry.from);
    }
    return senders;
  }

  // A poller: each call of the answered function asks the back end for new
  // entries (confirming those filed), files them and sweeps expired records,
  // then hands `filed` what changed ({ entries, senders, swept }). A call while
  // one is under way does nothing, so that the next batch never overtakes this
  // one (a message right after a mutual request must find its sender a friend
  // already).
  function poller(env, filed) {
    let busy = false;
    return async function pollOnce() {
      if (busy) return;
      busy = true;
      try {
        let result;
        try {
          result = await env.invoke('poll', env.store.hasNamespace() ? { filed: env.store.filedSeq() } : {});
        } catch (_) {
          return;
        }
        const entries = result && Array.isArray(result.messages) ? result.messages : [];
        const senders = await fileBatch(env, entries);
        const swept = env.store.sweepExpired();
        filed({ entries: entries.length, senders, swept });
      } finally {
        busy = false;
      }
    };
  }

  return { fileEntry, fileBatch, poller };
})();
