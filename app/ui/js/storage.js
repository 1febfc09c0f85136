// The page's storage: one namespace per account in local storage, picture
// bytes in an image store, and the operations on the stored lists and
// conversations. No DOM: whether storage is full goes to the listeners given
// to onFull, which the main view turns into its notice.
const storage = (() => {

  const STORAGE_FULL_TEXT = "Storage is full: the latest change couldn't be saved. Nothing already saved was deleted, " +
    'and new messages wait in the app until there is room. Removing a conversation frees space.';

  // Picture bytes in IndexedDB. Local storage holds a few megabytes for the
  // whole page, so one photo inline would fill it: an image attachment's data
  // URL is kept here under a key of its own and its record carries `ref` in
  // place of `dataUrl`.
  function indexedDbImages() {
    let db = null;
    const open = () => {
      if (!db) {
        db = new Promise((resolve, reject) => {
          const request = indexedDB.open('tessarin-images', 1);
          request.onupgradeneeded = () => request.result.createObjectStore('images');
          request.onsuccess = () => resolve(request.result);
          request.onerror = () => reject(request.error);
        });
        db.catch(() => { db = null; });
      }
      return db;
    };
    // Runs `work` on the object store; settles once the transaction is on disk.
    const transaction = async (mode, work) => {
      const opened = await open();
      return new Promise((resolve, reject) => {
        const tx = opened.transaction('images', mode);
        const request = work(tx.objectStore('images'));
        tx.oncomplete = () => resolve(request ? request.result : undefined);
        tx.onerror = () => reject(tx.error);
        tx.onabort = () => reject(tx.error);
      });
    };
    return {
      put: (key, dataUrl) => transaction('readwrite', (s) => s.put(dataUrl, key)),
      get: (key) => transaction('readonly', (s) => s.get(key)),
      remove: (keys) => transaction('readwrite', (s) => { for (const k of keys) s.delete(k); }),
    };
  }

  function byId(list, id) {
    return list.find((r) => r && r.id === id) || null;
  }

  // `local`: a Web Storage object; `images`: { put, get, remove }, promises.
  function createStorage(local, images) {
    let ns = '';
    let ownStamp = 0;
    let imageCount = 0;
    const fullListeners = [];

    function setNamespace(id) {
      ns = id ? String(id) : '';
    }

    function storageKey(suffix) {
      return 'tessarin.' + ns + '.' + suffix;
    }

    // Tells the listeners whether the last write found room.
    function reportFull(full) {
      for (const listener of fullListeners) listener(full);
    }

    function readKey(suffix, fallback) {
      if (!ns) return fallback;
      let raw = null;
      try { raw = local.getItem(storageKey(suffix)); } catch (_) { return fallback; }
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
    // listeners hear of it, and nothing stored is removed to make room.
    function writeKey(suffix, value) {
      if (!ns) return false;
      nextExpiry.delete(storageKey(suffix));
      try {
        local.setItem(storageKey(suffix), JSON.stringify(value));
      } catch (_) {
        reportFull(true);
        return false;
      }
      reportFull(false);
      return true;
    }

    function removeKey(suffix) {
      if (!ns) return;
      nextExpiry.delete(storageKey(suffix));
      try { local.removeItem(storageKey(suffix)); } catch (_) { /* nothing to do */ }
    }

    // Keys from before the per-account namespace mixed every account's data.
    function removeLegacyKeys() {
      try {
        const doomed = [];
        for (let i = 0; i < local.length; i++) {
          const k = local.key(i);
          if (k === 'tessarin.contacts' || (k !== null && k.startsWith('tessarin.convo.'))) doomed.push(k);
        }
        for (const k of doomed) local.removeItem(k);
      } catch (_) { /* storage unavailable */ }
    }

    function imageKey() {
      imageCount += 1;
      return ns + '.' + Date.now().toString(36) + '.' + imageCount + '.' + Math.random().toString(36).slice(2);
    }

    // The attachments with each inline image moved to the image store. Rejects
    // when one cannot be stored (the listeners hear that storage is full): the
    // caller then stores nothing.
    async function storeImages(atts) {
      const out = [];
      try {
        for (const att of atts) {
          if (att && att.kind === 'image' && typeof att.dataUrl === 'string' && att.dataUrl.startsWith('data:')) {
            const key = imageKey();
            await images.put(key, att.dataUrl);
            const rest = Object.assign({}, att);
            delete rest.dataUrl;
            rest.ref = key;
            out.push(rest);
          } else {
            out.push(att);
          }
        }
      } catch (e) {
        reportFull(true);
        throw e;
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
      if (refs.length) images.remove(refs).catch(() => { /* a leftover only costs space */ });
    }

    const contacts = () => readKey('contacts', []);
    const setContacts = (v) => writeKey('contacts', v);
    const convo = (id) => readKey('convo.' + id, []);
    const disappear = () => readKey('disappear', {});
    const blocked = () => readKey('blocked', []);
    const setBlocked = (v) => writeKey('blocked', v);
    const requests = () => readKey('requests', []);
    const setRequests = (v) => writeKey('requests', v);
    const outgoing = () => readKey('outgoing', []);
    const setOutgoing = (v) => writeKey('outgoing', v);

    function disappearFor(id) {
      const v = disappear()[id];
      return typeof v === 'number' && v > 0 ? v : 0;
    }

    function setDisappear(id, seconds) {
      const map = disappear();
      if (seconds) map[id] = seconds;
      else delete map[id];
      return writeKey('disappear', map);
    }

    const isBlocked = (id) => blocked().includes(id);
    const requestById = (id) => byId(requests(), id);
    const outgoingById = (id) => byId(outgoing(), id);
    const contactById = (id) => byId(contacts(), id);

    // Own records are found again by their time stamp, which is unique per page
    // life: each own record takes a stamp above the previous one.
    function ownTimestamp() {
      ownStamp = Math.max(Date.now(), ownStamp + 1);
      return ownStamp;
    }

    function ownRecord(text, atts) {
      return { mine: true, text, atts, verified: true, status: 'sending', ts: ownTimestamp() };
    }

    function writeConvo(id, list) {
      return writeKey('convo.' + id, list);
    }

    // Answers the reference to the appended record, or null when it could not be
    // stored (the listeners hear of it and the conversation is as it was).
    function pushConvo(id, rec) {
      const timer = disappearFor(id);
      if (timer && rec.expiresAt === undefined) rec.expiresAt = Date.now() + timer * 1000;
      const all = convo(id);
      const list = all.slice(-499);
      list.push(rec);
      if (!writeConvo(id, list)) return null;
      forgetImages(all.slice(0, all.length - (list.length - 1)));
      return { ts: rec.ts, text: rec.text };
    }

    function patchConvo(id, ref, fields) {
      if (!ref) return false;
      const list = convo(id);
      const rec = list.find((r) => r && r.mine === true && r.ts === ref.ts && r.text === ref.text);
      if (!rec) return false;
      Object.assign(rec, fields);
      return writeConvo(id, list);
    }

    // Answers whether the friend is stored; only then are the request lists tidied.
    function makeFriend(id, username) {
      const list = contacts();
      if (!byId(list, id)) {
        list.push({ username, id });
        if (!setContacts(list)) return false;
      }
      setOutgoing(outgoing().filter((r) => r.id !== id));
      setRequests(requests().filter((r) => r.id !== id));
      return true;
    }

    function dropConversation(id) {
      forgetImages(convo(id));
      removeKey('convo.' + id);
    }

    function removePeer(id) {
      setContacts(contacts().filter((r) => r.id !== id));
      setOutgoing(outgoing().filter((r) => r.id !== id));
      dropConversation(id);
    }

    function blockPeer(id) {
      const list = blocked();
      if (!list.includes(id)) {
        list.push(id);
        setBlocked(list);
      }
      setContacts(contacts().filter((r) => r.id !== id));
      setRequests(requests().filter((r) => r.id !== id));
      setOutgoing(outgoing().filter((r) => r.id !== id));
      dropConversation(id);
    }

    function declineRequest(id) {
      setRequests(requests().filter((r) => r.id !== id));
    }

    function unblock(id) {
      setBlocked(blocked().filter((b) => b !== id));
    }

    // A request we sent, kept unless the peer is a friend or asked already.
    function addOutgoing(id, username) {
      if (contactById(id) || outgoingById(id)) return;
      const list = outgoing();
      list.push({ username, id });
      setOutgoing(list);
    }

    // A received request, as filed.
    function addRequest(id, username) {
      const list = requests();
      list.push({ username, id });
      return setRequests(list);
    }

    // The nickname set, or cleared when blank; answers the stored friend.
    function setNick(id, answer) {
      const list = contacts();
      const rec = byId(list, id);
      if (!rec) return null;
      const nick = answer.trim();
      if (nick) rec.nick = nick;
      else delete rec.nick;
      setContacts(list);
      return rec;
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

    function markFiled(seq) {
      if (!writeKey('filed', { seq })) unstoredMark = { ns, seq };
    }

    function storedSize(key) {
      try {
        const raw = local.getItem(key);
        return raw === null ? -1 : raw.length;
      } catch (_) {
        return -1;
      }
    }

    // Removes the records whose time is up from every friend's conversation;
    // answers the friends whose conversations lost records.
    function sweepExpired() {
      const changed = new Set();
      if (!ns) return changed;
      const now = Date.now();
      for (const friend of contacts()) {
        if (!friend || typeof friend.id !== 'string') continue;
        const key = storageKey('convo.' + friend.id);
        const known = nextExpiry.get(key);
        if (known && known.earliest > now && known.size === storedSize(key)) continue;
        const list = convo(friend.id);
        const expired = (r) => r && typeof r.expiresAt === 'number' && r.expiresAt <= now;
        const kept = list.filter((r) => !expired(r));
        let stored = true;
        if (kept.length !== list.length) {
          stored = writeConvo(friend.id, kept);
          if (stored) forgetImages(list.filter(expired));
          changed.add(friend.id);
        }
        if (!stored) continue; // the expired records are still stored: look again next time
        let earliest = Infinity;
        for (const r of kept) if (r && typeof r.expiresAt === 'number' && r.expiresAt < earliest) earliest = r.expiresAt;
        nextExpiry.set(key, { size: storedSize(key), earliest });
      }
      return changed;
    }

    return {
      setNamespace,
      hasNamespace: () => ns !== '',
      onFull: (listener) => { fullListeners.push(listener); },
      removeLegacyKeys,
      image: (ref) => images.get(ref),
      storeImages,
      forgetImages,
      contacts, setContacts, convo, requests, outgoing, blocked,
      disappearFor, setDisappear,
      isBlocked, requestById, outgoingById, contactById,
      ownRecord, pushConvo, patchConvo,
      makeFriend, removePeer, blockPeer, declineRequest, unblock, addOutgoing, addRequest, setNick,
      filedSeq, markFiled,
      sweepExpired,
    };
  }

  return { STORAGE_FULL_TEXT, byId, createStorage, indexedDbImages };
})();
