// The page script's rules, run in a node `vm` context with a stand-in for
// local storage, the shell's page-side interface and the few DOM objects the
// rules draw into: formatting, image sources, storage, the filing of poll
// entries with every drop rule, polling and the expiry sweep.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';
import { describe, test } from 'node:test';

const SCRIPT = fs.readFileSync(
  path.join(path.dirname(fileURLToPath(import.meta.url)), '../../../app/ui/main.js'), 'utf8');

// Local storage with a quota over all keys and values together, in
// characters, as the web view counts it.
class FakeStorage {
  constructor(quota = Infinity) {
    this.map = new Map();
    this.quota = quota;
  }
  get length() { return this.map.size; }
  used() { let n = 0; for (const [k, v] of this.map) n += k.length + v.length; return n; }
  key(i) { return [...this.map.keys()][i] ?? null; }
  getItem(k) { return this.map.has(k) ? this.map.get(k) : null; }
  setItem(k, v) {
    const old = this.map.has(k) ? k.length + this.map.get(k).length : 0;
    if (this.used() - old + k.length + String(v).length > this.quota) throw new Error('QuotaExceededError');
    this.map.set(k, String(v));
  }
  removeItem(k) { this.map.delete(k); }
}

// The page's image store, in memory; `full` refuses new images.
class FakeImages {
  constructor() { this.map = new Map(); this.full = false; }
  async put(key, dataUrl) {
    if (this.full) throw new Error('QuotaExceededError');
    this.map.set(key, dataUrl);
  }
  async get(key) { return this.map.get(key); }
  async remove(keys) { for (const k of keys) this.map.delete(k); }
}

// Just enough of an element for the drawing code to run against.
class FakeElement {
  constructor(tag = 'div') {
    this.tagName = tag;
    this.children = [];
    this.parent = null;
    this.className = '';
    this._text = '';
    this.style = {};
    this.dataset = {};
    this.value = '';
    this.attributes = new Map();
    const self = this;
    this.classList = {
      add: (c) => { if (!self.classList.contains(c)) self.className = (self.className + ' ' + c).trim(); },
      remove: (c) => { self.className = self.className.split(/\s+/).filter((x) => x && x !== c).join(' '); },
      contains: (c) => self.className.split(/\s+/).includes(c),
      toggle: (c, on) => {
        const want = on === undefined ? !self.classList.contains(c) : on;
        if (want) self.classList.add(c); else self.classList.remove(c);
        return want;
      },
    };
  }
  get textContent() { return this._text + this.children.map((c) => c.textContent).join(''); }
  set textContent(t) { this.children = []; this._text = String(t); }
  get firstChild() { return this.children[0] || null; }
  get lastChild() { return this.children[this.children.length - 1] || null; }
  get nextSibling() {
    if (!this.parent) return null;
    const i = this.parent.children.indexOf(this);
    return this.parent.children[i + 1] || null;
  }
  detach() { if (this.parent) this.parent.children.splice(this.parent.children.indexOf(this), 1); this.parent = null; }
  appendChild(n) { n.detach(); n.parent = this; this.children.push(n); return n; }
  insertBefore(n, ref) {
    if (!ref) return this.appendChild(n);
    n.detach();
    n.parent = this;
    this.children.splice(this.children.indexOf(ref), 0, n);
    return n;
  }
  removeChild(n) { n.detach(); return n; }
  replaceWith(n) {
    const parent = this.parent;
    if (!parent) return;
    parent.insertBefore(n, this);
    this.detach();
  }
  replaceChildren(...nodes) { for (const c of [...this.children]) c.detach(); this._text = ''; for (const n of nodes) this.appendChild(n); }
  addEventListener() {}
  setAttribute(k, v) { this.attributes.set(k, String(v)); }
  removeAttribute(k) { this.attributes.delete(k); }
  getAttribute(k) { return this.attributes.has(k) ? this.attributes.get(k) : null; }
  querySelector(sel) {
    const cls = sel.startsWith('.') ? sel.slice(1) : null;
    const walk = (n) => {
      for (const c of n.children) {
        if (cls && c.classList.contains(cls)) return c;
        const found = walk(c);
        if (found) return found;
      }
      return null;
    };
    return walk(this);
  }
  scrollTo() {}
  focus() {}
}

// A fresh page: its own storage, shell stand-in and elements. `commands`
// maps a command name to a function (args) -> value or Promise; a missing one
// rejects with "no handler".
function page({ commands = {}, storage = new FakeStorage(), hidden = false, images = new FakeImages() } = {}) {
  const calls = [];
  const notes = [];
  const alerts = [];
  const elements = new Map();
  const document = {
    hidden,
    visibilityState: hidden ? 'hidden' : 'visible',
    createElement: (tag) => new FakeElement(tag),
    // Only the rules below reach for elements; the load sequence is not run
    // because `document.readyState` says loading and nothing fires the event.
    readyState: 'loading',
    addEventListener() {},
    getElementById: (id) => {
      if (!elements.has(id)) {
        const e = new FakeElement();
        e.id = id;
        if (['friends-modal', 'qr-modal', 'timer-menu', 'storage-alert', 'other-account'].includes(id)) e.className = 'hidden';
        elements.set(id, e);
      }
      return elements.get(id);
    },
  };
  const tessarin = {
    invoke(name, args) {
      calls.push([name, args]);
      const h = commands[name];
      if (!h) return Promise.reject('no handler');
      try {
        return Promise.resolve(h(args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen() { return () => {}; },
    notification: {
      isPermissionGranted: async () => true,
      requestPermission: async () => 'granted',
      sendNotification: (n) => notes.push(n),
    },
  };
  const context = vm.createContext({
    window: { tessarin },
    document,
    localStorage: storage,
    navigator: {},
    setTimeout, clearTimeout,
    setInterval: () => 0,
    alert: (text) => alerts.push(text),
    console,
  });
  vm.runInContext(SCRIPT, context);
  context.__images = images;
  vm.runInContext('imageStore = __images', context);
  const run = (code) => vm.runInContext(code, context);
  return { run, calls, notes, alerts, storage, images, context, elements };
}

const ME = 'a'.repeat(32);
const BOB = 'b'.repeat(32);
const CAROL = 'c'.repeat(32);
const MALLORY = 'd'.repeat(32);

function entry(from, kind, username, extra = {}) {
  return { from, kind, username, text: '', attachments: [], verified: true, keyChanged: false, ...extra };
}

// Sets the namespace and the stored lists, then files `entries`.
async function file(p, lists, entries) {
  p.run(`setNamespace(${JSON.stringify(ME)})`);
  for (const [suffix, value] of Object.entries(lists)) {
    p.storage.setItem(`tessarin.${ME}.${suffix}`, JSON.stringify(value));
  }
  p.context.__entries = entries;
  await p.run('fileBatch(__entries)');
  await new Promise((r) => setImmediate(r)); // notifications are fire and forget
}

function stored(p, suffix) {
  const raw = p.storage.getItem(`tessarin.${ME}.${suffix}`);
  return raw === null ? null : JSON.parse(raw);
}

const plain = (v) => JSON.parse(JSON.stringify(v));

describe('formatting', () => {
  test('fmtSize rounds to tenths, halves upward', () => {
    const p = page();
    const cases = [
      [0, ''], [undefined, ''], [1, '1 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1280, '1.3 KB'],
      [1536, '1.5 KB'], [1048575, '1024.0 KB'], [1048576, '1.0 MB'], [1572864, '1.5 MB'],
    ];
    for (const [bytes, want] of cases) {
      p.context.__b = bytes;
      assert.equal(p.run('fmtSize(__b)'), want, `fmtSize(${bytes})`);
    }
  });

  test('colorFor hashes UTF-16 units, taking the high surrogate of an astral character', () => {
    const p = page();
    const cases = [['alice', 0], ['you', 319], ['?', 63], ['', 63], [null, 63], ['😀', 0xd83d % 360], ['😀a', (0xd83d % 360 * 31 + 97) % 360]];
    for (const [name, hue] of cases) {
      p.context.__n = name;
      assert.equal(p.run('colorFor(__n)'), `hsl(${hue} 52% 42%)`, `colorFor(${name})`);
    }
  });

  test('timer labels and payloads', () => {
    const p = page();
    for (const [s, label] of [[0, 'Off'], [60, '1 minute'], [300, '5 minutes'], [604800, '1 week'], [45, '45s']]) {
      assert.equal(p.run(`fmtTimer(${s})`), label);
    }
    const payloads = [['300', 300], [' \t+60 seconds', 60], ['45', 45], ['0', 0], ['abc', 0], ['', 0], ['-5', 0], ['12abc', 12]];
    for (const [text, seconds] of payloads) {
      p.context.__t = text;
      assert.equal(p.run('parseTimerPayload(__t)'), seconds, `payload ${JSON.stringify(text)}`);
    }
  });

  test('received images are drawn only from well-formed image data URLs', () => {
    const p = page();
    const b64 = 'iVBORw0KGgo=';
    const cases = [
      [{ kind: 'image', dataUrl: `data:image/png;base64,${b64}` }, false, true],
      [{ kind: 'image', dataUrl: `data:image/svg+xml;base64,${b64}` }, false, true],
      [{ kind: 'image', dataUrl: `data:image/png;charset=x;base64,${b64}` }, false, false],
      [{ kind: 'image', dataUrl: `data:image/p ng;base64,${b64}` }, false, false],
      [{ kind: 'image', dataUrl: `data:image/png";base64,${b64}` }, false, false],
      [{ kind: 'image', dataUrl: `data:image/;base64,${b64}` }, false, false],
      [{ kind: 'image', dataUrl: `data:image/png;base64,${b64}"><script>` }, false, false],
      [{ kind: 'image', dataUrl: `data:text/html;base64,${b64}` }, false, false],
      [{ kind: 'image', dataUrl: 'https://media.example/full/1.gif' }, false, false],
      [{ kind: 'image', dataUrl: 'https://media.example/full/1.gif' }, true, true],
      [{ kind: 'file', dataUrl: `data:image/png;base64,${b64}` }, false, false],
      [{ kind: 'image' }, true, false],
    ];
    for (const [att, mine, drawn] of cases) {
      p.context.__a = att;
      const src = p.run(`imageSource(__a, ${mine})`);
      assert.equal(src, drawn ? att.dataUrl : null, JSON.stringify(att) + (mine ? ' (own)' : ''));
    }
    for (const [mime, ok] of [['image/png', true], ['image/x-icon', true], ['image/', false], ['text/plain', false],
      ['image/png; x=1', false], ['image/' + 'a'.repeat(127), true], ['image/' + 'a'.repeat(128), false]]) {
      assert.equal(p.run(`isImageType(${JSON.stringify(mime)})`), ok, mime);
    }
  });
});

describe('storage', () => {
  test('legacy keys go at load; namespaced keys stay', () => {
    const storage = new FakeStorage();
    for (const k of ['tessarin.contacts', 'tessarin.convo.x', 'tessarin.convo.', `tessarin.${ME}.contacts`,
      `tessarin.${ME}.convo.${BOB}`, 'other']) storage.setItem(k, '[]');
    const p = page({ storage });
    p.run('removeLegacyKeys()');
    assert.deepEqual([...storage.map.keys()].sort(), [`tessarin.${ME}.contacts`, `tessarin.${ME}.convo.${BOB}`, 'other'].sort());
  });

  test('nothing is read or written before the namespace is set', () => {
    const p = page();
    p.run(`pushConvo(${JSON.stringify(BOB)}, { system: true, text: 'x', ts: 1 })`);
    p.run(`makeFriend(${JSON.stringify(BOB)}, 'bob')`);
    assert.equal(p.storage.length, 0);
  });

  test('a conversation keeps its newest 500 records and stamps records while a timer is set', () => {
    const p = page();
    p.run(`setNamespace(${JSON.stringify(ME)})`);
    for (let i = 0; i < 501; i++) p.run(`pushConvo(${JSON.stringify(BOB)}, { system: true, text: 't${i}', ts: ${i} })`);
    const list = stored(p, `convo.${BOB}`);
    assert.equal(list.length, 500);
    assert.equal(list[0].text, 't1');
    assert.equal(list[499].text, 't500');
    assert.equal(list.some((r) => 'expiresAt' in r), false);

    p.run(`setDisappear(${JSON.stringify(BOB)}, 60)`);
    const before = Date.now();
    p.run(`pushConvo(${JSON.stringify(BOB)}, { system: true, text: 'timed', ts: 1 })`);
    const timed = stored(p, `convo.${BOB}`).at(-1);
    assert.ok(timed.expiresAt >= before + 60000 && timed.expiresAt <= Date.now() + 60000);
    assert.deepEqual(Object.keys(timed), ['system', 'text', 'ts', 'expiresAt']);
    p.run(`setDisappear(${JSON.stringify(BOB)}, 0)`);
    assert.deepEqual(stored(p, 'disappear'), {});
  });

  test('a status change reaches the very record it appended, or nothing when it is gone', () => {
    const p = page();
    p.run(`setNamespace(${JSON.stringify(ME)})`);
    const peer = JSON.stringify(BOB);
    p.run(`var r1 = pushConvo(${peer}, ownRecord('same', []));
           var r2 = pushConvo(${peer}, ownRecord('same', []));
           pushConvo(${peer}, { mine: false, text: 'same', atts: [], ts: r2.ts });`);
    p.run(`patchConvo(${peer}, r2, { status: 'failed' })`);
    assert.deepEqual(stored(p, `convo.${BOB}`).map((r) => r.status), ['sending', 'failed', undefined]);
    // Trimming moves the records; the change still finds its own.
    for (let i = 0; i < 498; i++) p.run(`pushConvo(${peer}, { system: true, text: 'x', ts: 0 })`);
    p.run(`patchConvo(${peer}, r2, { status: 'sent' })`);
    const list = stored(p, `convo.${BOB}`);
    assert.equal(list[0].status, 'sent');
    assert.equal(p.run(`patchConvo(${peer}, r1, { status: 'sent' })`), false, 'r1 was trimmed away');
    assert.equal(stored(p, `convo.${BOB}`).filter((r) => r.mine === true).length, 1);
  });

  test('a full storage keeps every stored record and says so in the window', async () => {
    const storage = new FakeStorage(6000);
    const p = page({ storage });
    p.run(`setNamespace(${JSON.stringify(ME)}); makeFriend(${JSON.stringify(BOB)}, 'bob')`);
    let refused = 0;
    for (let i = 0; i < 80 && !refused; i++) {
      const before = p.storage.getItem(`tessarin.${ME}.convo.${BOB}`);
      const ref = p.run(`pushConvo(${JSON.stringify(BOB)}, { system: true, text: 'line ${i} ' + 'x'.repeat(80), ts: ${i} })`);
      if (ref === null) {
        refused = i;
        assert.equal(p.storage.getItem(`tessarin.${ME}.convo.${BOB}`), before, 'nothing stored was touched');
      }
    }
    assert.ok(refused > 10, 'the storage filled up');
    assert.deepEqual(stored(p, `convo.${BOB}`).map((r) => r.ts), [...Array(refused).keys()]);
    const note = p.elements.get('storage-alert');
    assert.ok(!note.classList.contains('hidden'));
    assert.match(note.textContent, /^Storage is full/);
    assert.deepEqual(stored(p, 'contacts'), [{ username: 'bob', id: BOB }]);

    // A photo goes to the image store and takes only a reference's room here.
    const photo = 'data:image/png;base64,' + 'A'.repeat(20000);
    p.storage.removeItem(`tessarin.${ME}.convo.${BOB}`);
    p.run('active = null');
    await file(p, {}, [entry(BOB, 'message', 'bob', { text: 'pic', attachments: [{ kind: 'image', filename: 'a.png', mime: 'image/png', size: 3, dataUrl: photo }] })]);
    const [rec] = stored(p, `convo.${BOB}`);
    assert.equal(rec.text, 'pic');
    assert.equal(rec.atts[0].dataUrl, undefined);
    assert.equal(p.images.map.get(rec.atts[0].ref), photo);
    assert.ok(note.classList.contains('hidden'), 'the note goes once a write succeeds');
  });

  test('stored images are drawn from the image store and go with their records', async () => {
    const p = page();
    p.run(`setNamespace(${JSON.stringify(ME)}); makeFriend(${JSON.stringify(BOB)}, 'bob'); makeFriend(${JSON.stringify(CAROL)}, 'carol')`);
    const photo = 'data:image/png;base64,AAAA';
    const image = (name) => ({ kind: 'image', filename: name, mime: 'image/png', size: 3, dataUrl: photo });
    await file(p, {}, [
      entry(BOB, 'message', 'bob', { attachments: [image('a.png')] }),
      entry(CAROL, 'message', 'carol', { attachments: [image('c.png'), image('d.png')] }),
    ]);
    assert.equal(p.images.map.size, 3);
    p.context.__rec = stored(p, `convo.${BOB}`)[0];
    const bubble = p.run('recordNode(__rec, "x")');
    await new Promise((r) => setImmediate(r));
    assert.equal(bubble.children[0].tagName, 'img');
    assert.equal(bubble.children[0].src, photo);
    // An image whose bytes are gone is the warning chip.
    p.images.map.clear();
    const again = p.run('recordNode(__rec, "x")');
    await new Promise((r) => setImmediate(r));
    assert.equal(again.children[0].textContent, '⚠ a.png');

    await file(p, {}, [entry(CAROL, 'message', 'carol', { attachments: [image('e.png')] })]);
    p.run(`removePeer(${JSON.stringify(CAROL)})`);
    await new Promise((r) => setImmediate(r));
    assert.equal(p.images.map.size, 0, "a removed friend's images are deleted");
  });

  test('an own image that cannot be stored is not sent', async () => {
    const p = page({ commands: { send_file: () => ({ id: BOB }) } });
    p.run(`setNamespace(${JSON.stringify(ME)}); makeFriend(${JSON.stringify(BOB)}, 'bob')`);
    p.images.full = true;
    p.context.__att = { kind: 'image', filename: 'a.png', mime: 'image/png', dataUrl: 'data:image/png;base64,AAAA', size: 3 };
    const sent = await p.run(`sendOwn(${JSON.stringify(BOB)}, ownRecord('', [__att]), 'send_file', {})`);
    assert.equal(sent, null);
    assert.deepEqual(p.calls, []);
    assert.equal(stored(p, `convo.${BOB}`), null);
    assert.ok(!p.elements.get('storage-alert').classList.contains('hidden'));
  });

  test('an Accept whose friend cannot be stored is not sent', async () => {
    const storage = new FakeStorage(Infinity);
    const p = page({ storage, commands: { send_friend_accept: () => ({ id: BOB }) } });
    p.run(`setNamespace(${JSON.stringify(ME)})`);
    storage.setItem(`tessarin.${ME}.requests`, JSON.stringify([{ username: 'bob', id: BOB }]));
    storage.quota = storage.used();
    await p.run(`acceptRequest(${JSON.stringify(BOB)})`);
    assert.deepEqual(p.calls, []);
    assert.match(p.alerts[0], /^Couldn't accept: storage is full/);
    assert.deepEqual(stored(p, 'requests'), [{ username: 'bob', id: BOB }], 'the request stays to try again');
    assert.equal(stored(p, 'contacts'), null);

    // With room, and the send failing: nothing changes either.
    storage.quota = Infinity;
    const failing = page({ commands: { send_friend_accept: () => { throw 'network error'; } } });
    failing.run(`setNamespace(${JSON.stringify(ME)})`);
    failing.storage.setItem(`tessarin.${ME}.requests`, JSON.stringify([{ username: 'bob', id: BOB }]));
    await failing.run(`acceptRequest(${JSON.stringify(BOB)})`);
    assert.deepEqual(stored(failing, 'contacts'), []);
    assert.deepEqual(stored(failing, 'requests'), [{ username: 'bob', id: BOB }]);
    assert.equal(failing.alerts[0], "Couldn't accept: network error");
  });

  test('removing and blocking delete the conversation but keep the timer', () => {
    const p = page();
    p.run(`setNamespace(${JSON.stringify(ME)})`);
    p.run(`makeFriend(${JSON.stringify(BOB)}, 'bob'); makeFriend(${JSON.stringify(CAROL)}, 'carol');
           setDisappear(${JSON.stringify(BOB)}, 300);
           pushConvo(${JSON.stringify(BOB)}, { system: true, text: 'x', ts: 1 });
           pushConvo(${JSON.stringify(CAROL)}, { system: true, text: 'x', ts: 1 });`);
    p.run(`removePeer(${JSON.stringify(BOB)}); blockPeer(${JSON.stringify(CAROL)});`);
    assert.deepEqual(stored(p, 'contacts'), []);
    assert.equal(stored(p, `convo.${BOB}`), null);
    assert.equal(stored(p, `convo.${CAROL}`), null);
    assert.deepEqual(stored(p, 'blocked'), [CAROL]);
    assert.deepEqual(stored(p, 'disappear'), { [BOB]: 300 });
  });
});

describe('filing poll entries', () => {
  const resolver = (names) => ({ resolve_peer: ({ peer }) => {
    if (!(peer in names)) throw 'username not found';
    return { id: names[peer] };
  }, send_friend_accept: ({ peer }) => ({ id: peer }) });

  test('a blocked sender reaches nothing, whatever the kind', async () => {
    const p = page({ commands: resolver({ mallory: MALLORY }) });
    const lists = { blocked: [MALLORY], contacts: [{ username: 'mallory', id: MALLORY }], outgoing: [{ username: 'mallory', id: MALLORY }] };
    await file(p, lists, ['friend_request', 'friend_accept', 'disappearing', 'message'].map((k) => entry(MALLORY, k, k === 'disappearing' ? '60' : 'mallory', { text: 'hi' })));
    assert.deepEqual(p.calls, []);
    assert.deepEqual(p.notes, []);
    assert.deepEqual(stored(p, 'requests'), null);
    assert.equal(stored(p, `convo.${MALLORY}`), null);
    assert.equal(stored(p, 'disappear'), null);
  });

  test('a new request is shown under its name only when the relay confirms the name for that sender', async () => {
    const cases = [
      ['confirmed', 'bob', 'bob'],
      ['confirmed after trimming and lower-casing', ' Bob ', 'bob'],
      ['the name belongs to someone else', 'carol', BOB.slice(0, 8)],
      ['the name is unknown', 'nobody', BOB.slice(0, 8)],
      ['markup as a name', '<img src=x>', BOB.slice(0, 8)],
      ['no name', '', BOB.slice(0, 8)],
      ['an account id as a name', BOB, BOB.slice(0, 8)],
    ];
    for (const [what, claimed, shown] of cases) {
      const p = page({ commands: resolver({ bob: BOB, carol: CAROL, [BOB]: BOB }) });
      await file(p, {}, [entry(BOB, 'friend_request', claimed)]);
      assert.deepEqual(stored(p, 'requests'), [{ username: shown, id: BOB }], what);
      assert.deepEqual(plain(p.notes), [{ title: 'Friend request', body: '@' + shown + ' wants to be friends' }], what);
    }
  });

  test('a repeated request adds no second entry and no second notification', async () => {
    const p = page({ commands: resolver({ bob: BOB }) });
    await file(p, {}, [entry(BOB, 'friend_request', 'bob'), entry(BOB, 'friend_request', 'bob')]);
    assert.equal(stored(p, 'requests').length, 1);
    assert.equal(p.notes.length, 1);
  });

  test('a mutual request is accepted at once and the rest of the batch finds a friend', async () => {
    const p = page({ commands: resolver({}) });
    await file(p, { outgoing: [{ username: 'Bob', id: BOB }] }, [
      entry(BOB, 'friend_request', 'someone-else'),
      entry(BOB, 'message', 'bob', { text: 'right after' }),
    ]);
    assert.deepEqual(p.calls.map((c) => c[0]), ['send_friend_accept']);
    assert.deepEqual(plain(p.calls[0][1]), { peer: BOB });
    assert.deepEqual(stored(p, 'contacts'), [{ username: 'Bob', id: BOB }], 'the name we asked for');
    assert.deepEqual(stored(p, 'outgoing'), []);
    assert.deepEqual(stored(p, 'requests'), []);
    assert.deepEqual(stored(p, `convo.${BOB}`).map((r) => r.text), ['right after']);
  });

  test('a request from a friend is answered again and the friend keeps the record', async () => {
    const p = page({ commands: { send_friend_accept: () => { throw 'relay down'; } } });
    const friend = { username: 'bob', id: BOB, nick: 'Bobby' };
    await file(p, { contacts: [friend] }, [entry(BOB, 'friend_request', 'robert')]);
    assert.deepEqual(p.calls.map((c) => c[0]), ['send_friend_accept']);
    assert.deepEqual(stored(p, 'contacts'), [friend]);
    assert.deepEqual(stored(p, 'requests'), []);
  });

  test('an acceptance is taken only from someone asked, under the name asked for', async () => {
    const cases = [
      ['someone asked', { outgoing: [{ username: 'bob', id: BOB }] }, [{ username: 'bob', id: BOB }]],
      ['a stranger', {}, null],
      ['a friend', { contacts: [{ username: 'bob', id: BOB }] }, [{ username: 'bob', id: BOB }]],
      ['a request we received', { requests: [{ username: 'bob', id: BOB }] }, null],
    ];
    for (const [what, lists, contacts] of cases) {
      const p = page();
      await file(p, lists, [entry(BOB, 'friend_accept', 'mallory')]);
      assert.deepEqual(stored(p, 'contacts'), contacts, what);
      assert.deepEqual(p.calls, [], what);
    }
  });

  test('timer changes apply only from friends', async () => {
    const cases = [
      ['300', 300, 'Disappearing messages set to 5 minutes'],
      ['45', 45, 'Disappearing messages set to 45s'],
      ['0', 0, 'Disappearing messages turned off'],
      ['soon', 0, 'Disappearing messages turned off'],
    ];
    for (const [payload, seconds, line] of cases) {
      const p = page();
      await file(p, { contacts: [{ username: 'bob', id: BOB }], disappear: { [BOB]: 60 } }, [entry(BOB, 'disappearing', payload)]);
      assert.deepEqual(stored(p, 'disappear'), seconds ? { [BOB]: seconds } : {}, payload);
      const convo = stored(p, `convo.${BOB}`);
      assert.equal(convo.length, 1);
      assert.equal(convo[0].text, line);
      assert.equal('expiresAt' in convo[0], seconds > 0, 'the line is stamped by the new timer');
    }
    const p = page();
    await file(p, {}, [entry(CAROL, 'disappearing', '60')]);
    assert.equal(stored(p, 'disappear'), null);
    assert.equal(stored(p, `convo.${CAROL}`), null);
  });

  test('messages are filed only from friends, counted unread and notified', async () => {
    const p = page();
    const attachments = [{ kind: 'file', filename: 'a.txt', mime: 'text/plain', size: 3, path: '/x/a.txt' }];
    await file(p, { contacts: [{ username: 'bob', id: BOB, nick: 'Bobby <3' }] }, [
      entry(BOB, 'message', 'bob', { text: 'hi <b>there</b>' }),
      entry(BOB, 'message', 'bob', { attachments, verified: false, keyChanged: true }),
      entry(CAROL, 'message', 'carol', { text: 'stranger' }),
    ]);
    const convo = stored(p, `convo.${BOB}`);
    assert.deepEqual(convo.map((r) => [r.mine, r.text, r.verified, r.keyChanged]),
      [[false, 'hi <b>there</b>', true, false], [false, '', false, true]]);
    assert.deepEqual(convo[1].atts, attachments);
    assert.equal(stored(p, `convo.${CAROL}`), null);
    assert.equal(p.run(`unread.get(${JSON.stringify(BOB)})`), 2);
    assert.equal(p.run(`unread.has(${JSON.stringify(CAROL)})`), false);
    assert.deepEqual(plain(p.notes), [
      { title: 'Bobby <3', body: 'hi <b>there</b>' },
      { title: 'Bobby <3', body: 'sent an attachment' },
    ]);
  });

  test('a message that did not open is a notice in its friend\'s conversation, never a bubble; strangers\' are dropped', async () => {
    const p = page();
    await file(p, { contacts: [{ username: 'bob', id: BOB }] }, [
      entry(BOB, 'unopened', '', { reason: 'old_session' }),
      entry(BOB, 'unopened', '', { reason: 'refused' }),
      entry(CAROL, 'unopened', '', { reason: 'old_session' }),
    ]);
    const convo = stored(p, `convo.${BOB}`);
    assert.deepEqual(convo.map((r) => Object.keys(r)), [['system', 'notice', 'text', 'ts'], ['system', 'notice', 'text', 'ts']]);
    assert.deepEqual(convo.map((r) => r.text), [
      'A message from @bob could not be opened: their Tessarin is out of date and still uses an older secure session.' +
        ' Ask them to update Tessarin and send it again.',
      'A message from @bob could not be opened on this device.',
    ]);
    assert.equal(stored(p, `convo.${CAROL}`), null);
    assert.equal(p.run(`unread.get(${JSON.stringify(BOB)})`), 2);
    assert.deepEqual(plain(p.notes).map((n) => [n.title, n.body]),
      [['@bob', 'sent a message that could not be opened'], ['@bob', 'sent a message that could not be opened']]);

    p.context.__rec = convo[0];
    const node = p.run('recordNode(__rec, "x")');
    assert.equal(node.className, 'system notice');
    assert.equal(node.textContent, '⚠ ' + convo[0].text);
  });

  test('the open conversation counts nothing unread and notifies only while the page is hidden', async () => {
    for (const hidden of [false, true]) {
      const p = page({ hidden });
      p.run(`active = ${JSON.stringify(BOB)}`);
      await file(p, { contacts: [{ username: 'bob', id: BOB }] }, [entry(BOB, 'message', 'bob', { text: 'x' })]);
      assert.equal(p.run(`unread.get(${JSON.stringify(BOB)}) || 0`), 0);
      assert.equal(p.notes.length, hidden ? 1 : 0, hidden ? 'hidden' : 'visible');
    }
  });

  test('one entry that fails to file does not cost the rest of the batch', async () => {
    const p = page();
    await file(p, { contacts: [{ username: 'bob', id: BOB }] }, [
      null, 42, { kind: 'message' }, entry(BOB, 'message', 'bob', { text: 'still here' }),
    ]);
    assert.deepEqual(stored(p, `convo.${BOB}`).map((r) => r.text), ['still here']);
  });
});

describe('polling and expiry', () => {
  test('no second poll goes out until the whole batch is filed', async () => {
    let answerAccept;
    const polls = [];
    const p = page({ commands: {
      poll: () => { polls.push(1); return { messages: polls.length === 1 ? [entry(BOB, 'friend_request', 'bob'), entry(BOB, 'message', 'bob', { text: 'm' })] : [] }; },
      send_friend_accept: () => new Promise((r) => { answerAccept = r; }),
    } });
    p.run(`setNamespace(${JSON.stringify(ME)})`);
    p.storage.setItem(`tessarin.${ME}.outgoing`, JSON.stringify([{ username: 'bob', id: BOB }]));
    const first = p.run('pollOnce()');
    await new Promise((r) => setImmediate(r));
    assert.equal(typeof answerAccept, 'function', 'filing waits for the acceptance');
    await p.run('pollOnce()'); // the next interval fires meanwhile
    assert.equal(polls.length, 1);
    answerAccept({ id: BOB });
    await first;
    assert.deepEqual(stored(p, `convo.${BOB}`).map((r) => r.text), ['m']);
    await p.run('pollOnce()');
    assert.equal(polls.length, 2);
  });

  test('entries are confirmed as filed, skipped when they come again, and kept back while storage is full', async () => {
    const storage = new FakeStorage(Infinity);
    const answers = [];
    const p = page({ storage, commands: { poll: (args) => { answers.push(args); return { messages: queue }; } } });
    p.run(`setNamespace(${JSON.stringify(ME)}); makeFriend(${JSON.stringify(BOB)}, 'bob')`);
    let queue = [1, 2, 3].map((seq) => entry(BOB, 'message', 'bob', { text: 'm' + seq, seq }));
    await p.run('pollOnce()');
    assert.deepEqual(plain(answers[0]), { filed: 0 });
    assert.deepEqual(stored(p, `convo.${BOB}`).map((r) => r.text), ['m1', 'm2', 'm3']);
    // The same entries again (the confirmation was lost in a crash), then new ones.
    queue = [2, 3, 4].map((seq) => entry(BOB, 'message', 'bob', { text: 'm' + seq, seq }));
    await p.run('pollOnce()');
    assert.deepEqual(plain(answers[1]), { filed: 3 });
    assert.deepEqual(stored(p, `convo.${BOB}`).map((r) => r.text), ['m1', 'm2', 'm3', 'm4']);
    // Full: entry 5 is not filed, so it and 6 stay unconfirmed and come again.
    queue = [5, 6].map((seq) => entry(BOB, 'message', 'bob', { text: 'm' + seq, seq }));
    storage.quota = storage.used();
    await p.run('pollOnce()');
    assert.deepEqual(stored(p, `convo.${BOB}`).map((r) => r.text), ['m1', 'm2', 'm3', 'm4']);
    storage.quota = Infinity;
    await p.run('pollOnce()');
    assert.deepEqual(plain(answers[3]), { filed: 4 });
    assert.deepEqual(stored(p, `convo.${BOB}`).map((r) => r.text), ['m1', 'm2', 'm3', 'm4', 'm5', 'm6']);
  });

  test('an own request looped back is dropped as filed, and the entries after it are filed and confirmed once', async () => {
    const answers = [];
    let queue = [];
    const p = page({ commands: { poll: (args) => { answers.push(args); return { messages: queue }; } } });
    p.run(`setNamespace(${JSON.stringify(ME)}); me = { id: ${JSON.stringify(ME)}, username: 'me' };
      makeFriend(${JSON.stringify(BOB)}, 'bob')`);
    queue = [entry(ME, 'friend_request', 'me', { seq: 1 }), entry(BOB, 'message', 'bob', { text: 'after', seq: 2 })];
    await p.run('pollOnce()');
    await p.run('pollOnce()');
    assert.deepEqual(plain(answers), [{ filed: 0 }, { filed: 2 }]);
    assert.deepEqual(stored(p, `convo.${BOB}`).map((r) => r.text), ['after'], 'filed once, not at every poll');
    assert.deepEqual(stored(p, 'requests') || [], [], 'no request from ourselves');
  });

  test('an entry filed just as the storage fills up is confirmed by the next poll and never filed twice', async () => {
    const storage = new FakeStorage(Infinity);
    const answers = [];
    let queue = [entry(BOB, 'message', 'bob', { text: 'm9', seq: 9 })];
    const poll = { poll: (args) => { answers.push(args); return { messages: queue }; } };
    const p = page({ storage, commands: poll });
    p.run(`setNamespace(${JSON.stringify(ME)}); makeFriend(${JSON.stringify(BOB)}, 'bob')`);
    await p.run('pollOnce()');
    // Room for entry 10's record to the character, measured on a copy; its
    // mark is one digit longer than mark 9 and finds no room.
    queue = [entry(BOB, 'message', 'bob', { text: 'm10', seq: 10 })];
    const copy = new FakeStorage(Infinity);
    for (const [k, v] of storage.map) copy.map.set(k, v);
    const probe = page({ storage: copy, commands: { poll: () => ({ messages: queue }) } });
    probe.run(`setNamespace(${JSON.stringify(ME)})`);
    await probe.run('pollOnce()');
    const key = `tessarin.${ME}.convo.${BOB}`;
    storage.quota = storage.used() + copy.getItem(key).length - storage.getItem(key).length;

    await p.run('pollOnce()');
    assert.deepEqual(stored(p, `convo.${BOB}`).map((r) => r.text), ['m9', 'm10']);
    assert.deepEqual(stored(p, 'filed'), { seq: 9 }, 'the mark found no room');
    assert.ok(!p.elements.get('storage-alert').classList.contains('hidden'));
    // The back end hands entry 10 out again until it is confirmed.
    await p.run('pollOnce()');
    assert.deepEqual(plain(answers.at(-1)), { filed: 10 });
    assert.deepEqual(stored(p, `convo.${BOB}`).map((r) => r.text), ['m9', 'm10']);
  });

  test('a failing poll is ignored and the next one goes out', async () => {
    let n = 0;
    const p = page({ commands: { poll: () => { n++; throw 'not logged in'; } } });
    p.run(`setNamespace(${JSON.stringify(ME)})`);
    await p.run('pollOnce()');
    await p.run('pollOnce()');
    assert.equal(n, 2);
  });

  test('the sweep removes expired records of friends and leaves the rest', () => {
    const p = page();
    p.run(`setNamespace(${JSON.stringify(ME)})`);
    const now = Date.now();
    const convo = [
      { system: true, text: 'old', ts: 1, expiresAt: now - 1 },
      { system: true, text: 'now', ts: 1, expiresAt: now },
      { system: true, text: 'later', ts: 1, expiresAt: now + 60000 },
      { system: true, text: 'forever', ts: 1 },
    ];
    p.storage.setItem(`tessarin.${ME}.contacts`, JSON.stringify([{ username: 'bob', id: BOB }]));
    p.storage.setItem(`tessarin.${ME}.convo.${BOB}`, JSON.stringify(convo));
    p.run('sweepExpired()');
    assert.deepEqual(stored(p, `convo.${BOB}`).map((r) => r.text), ['later', 'forever']);
  });

  test('a sweep still finds records that fall due or arrive after an earlier sweep', () => {
    const p = page();
    p.run(`setNamespace(${JSON.stringify(ME)})`);
    const now = Date.now();
    p.storage.setItem(`tessarin.${ME}.contacts`, JSON.stringify([{ username: 'bob', id: BOB }]));
    p.storage.setItem(`tessarin.${ME}.convo.${BOB}`,
      JSON.stringify([{ system: true, text: 'later', ts: 1, expiresAt: now + 60000 }, { system: true, text: 'kept', ts: 1 }]));
    const texts = () => stored(p, `convo.${BOB}`).map((r) => r.text);
    p.run('sweepExpired()');
    assert.deepEqual(texts(), ['later', 'kept']);

    // Appended by the page itself, to a full conversation whose oldest record
    // gives way to one of the very same stored length.
    const full = [{ system: true, text: 'a', ts: 1, expiresAt: 9999999999999 },
      ...Array.from({ length: 499 }, () => ({ system: true, text: 'k', ts: 1 }))];
    p.storage.setItem(`tessarin.${ME}.convo.${BOB}`, JSON.stringify(full));
    p.run('sweepExpired()');
    p.run(`pushConvo(${JSON.stringify(BOB)}, { system: true, text: 'b', ts: 1, expiresAt: ${now - 1} })`);
    assert.equal(p.storage.getItem(`tessarin.${ME}.convo.${BOB}`).length, JSON.stringify(full).length);
    p.run('sweepExpired()');
    assert.deepEqual(stored(p, `convo.${BOB}`).filter((r) => r.text !== 'k').map((r) => r.text), []);
    p.storage.setItem(`tessarin.${ME}.convo.${BOB}`,
      JSON.stringify([{ system: true, text: 'later', ts: 1, expiresAt: now + 60000 }, { system: true, text: 'kept', ts: 1 }]));

    // Written to storage behind the page's back.
    p.storage.setItem(`tessarin.${ME}.convo.${BOB}`, JSON.stringify([...stored(p, `convo.${BOB}`),
      { system: true, text: 'outside', ts: 3, expiresAt: now - 1 }]));
    p.run('sweepExpired()');
    assert.deepEqual(texts(), ['later', 'kept']);

    // The clock reaches the earliest expiry.
    p.run(`Date.now = () => ${now + 60000}`);
    p.run('sweepExpired()');
    assert.deepEqual(texts(), ['kept']);
  });
});

describe('start', () => {
  test('the sign-in screen shows only once app_info has said nobody is logged in', async () => {
    const cases = [
      { name: 'logged out', info: () => ({ loggedIn: false, hasIdentity: false, server: 'https://r' }), login: true, pane: 'pane-create' },
      { name: 'identity on disk', info: () => ({ loggedIn: false, hasIdentity: true, server: 'https://r' }), login: true, pane: 'pane-login' },
      { name: 'app_info failed', info: () => { throw 'backend stopped'; }, login: true, pane: 'pane-create' },
      { name: 'remembered account', info: () => ({ id: ME, loggedIn: true, oneTime: 32, server: 'https://r', username: 'me' }), login: false },
    ];
    for (const c of cases) {
      const p = page({ commands: { app_info: c.info } });
      // As the page's markup starts: every screen hidden.
      for (const id of ['login', 'reveal', 'app', 'pane-login']) p.run(`document.getElementById(${JSON.stringify(id)}).classList.add('hidden')`);
      await p.run('boot()');
      const shown = (id) => !p.run(`document.getElementById(${JSON.stringify(id)}).classList.contains('hidden')`);
      assert.equal(shown('login'), c.login, `${c.name}: sign-in screen`);
      assert.equal(shown('app'), !c.login, `${c.name}: main screen`);
      if (c.pane) assert.equal(shown(c.pane), true, `${c.name}: ${c.pane}`);
    }
  });
});

describe('drawing', () => {
  test('an own record turns sent in place, without drawing its bubble anew', () => {
    const p = page();
    p.run(`setNamespace(${JSON.stringify(ME)}); makeFriend(${JSON.stringify(BOB)}, 'bob'); active = ${JSON.stringify(BOB)};`);
    p.run(`var ref = pushConvo(${JSON.stringify(BOB)}, ownRecord('hello', [])); renderMessages();`);
    const pane = p.elements.get('messages');
    const bubble = pane.children[0];
    assert.match(bubble.lastChild.textContent, / · sending…$/);
    p.run(`patchConvo(${JSON.stringify(BOB)}, ref, { status: 'failed' }); renderMessages();`);
    assert.equal(pane.children[0], bubble, 'the same node');
    assert.match(bubble.lastChild.textContent, / · ⚠ failed — tap to retry$/);
    assert.ok(bubble.classList.contains('failed'));
    assert.equal(bubble.getAttribute('role'), 'button', 'a failed bubble is a keyboard control');
    assert.equal(bubble.getAttribute('tabindex'), '0');
    p.run(`patchConvo(${JSON.stringify(BOB)}, ref, { status: 'sent' }); renderMessages();`);
    assert.equal(bubble.getAttribute('role'), null, 'a sent bubble is no control');
    assert.equal(bubble.getAttribute('tabindex'), null);
    p.run(`pushConvo(${JSON.stringify(BOB)}, { mine: false, text: '<b>x</b>', atts: [], verified: true, keyChanged: false, ts: 1 }); renderMessages();`);
    assert.equal(pane.children.length, 2);
    assert.equal(pane.children[0], bubble);
    assert.equal(pane.children[1].children[0].textContent, '<b>x</b>');
  });

  test('a long conversation opens with its newest records and draws the older ones above them', async () => {
    const tick = () => new Promise((r) => setTimeout(r, 0));
    const setUp = () => {
      const p = page();
      p.run(`setNamespace(${JSON.stringify(ME)})`);
      const records = (n, prefix) => Array.from({ length: n }, (_, i) =>
        ({ mine: false, text: prefix + i, atts: [], verified: true, keyChanged: false, ts: i }));
      p.storage.setItem(`tessarin.${ME}.convo.${BOB}`, JSON.stringify(records(120, 'b')));
      p.storage.setItem(`tessarin.${ME}.convo.${CAROL}`, JSON.stringify(records(3, 'c')));
      // A pane of 100 px in which each record is 10 px high.
      const pane = p.run("$('messages')");
      Object.defineProperty(pane, 'scrollHeight', { get: () => pane.children.length * 10 });
      pane.clientHeight = 100;
      const texts = () => pane.children.map((c) => c.children[0].textContent);
      const range = (prefix, from, to) => Array.from({ length: to - from }, (_, i) => prefix + (from + i));
      return { p, pane, texts, range };
    };

    // Reading older records: each batch goes above and the records in view stay in view.
    {
      const { p, pane, texts, range } = setUp();
      p.run(`active = ${JSON.stringify(BOB)}; renderMessages();`);
      assert.deepEqual(texts(), range('b', 70, 120), 'the newest 50 at once');
      assert.equal(pane.scrollTop, 500, 'at the newest record');
      p.run('pinned = false');
      pane.scrollTop = 0;
      await tick();
      assert.deepEqual(texts(), range('b', 20, 120));
      assert.equal(pane.scrollTop, 500, 'the same record in view');
      await tick();
      assert.deepEqual(texts(), range('b', 0, 120));
      assert.equal(pane.scrollTop, 700);
      const oldest = pane.children[0];
      p.run(`pushConvo(${JSON.stringify(BOB)}, { mine: false, text: 'b120', atts: [], verified: true, keyChanged: false, ts: 120 }); renderMessages();`);
      assert.deepEqual(texts(), range('b', 0, 121));
      assert.equal(pane.children[0], oldest, 'records drawn in batches are kept on the next drawing');
    }
    // Pinned to the newest record, the pane stays there while older ones come in.
    {
      const { p, pane, texts, range } = setUp();
      p.run(`active = ${JSON.stringify(BOB)}; renderMessages();`);
      await tick();
      await tick();
      assert.deepEqual(texts(), range('b', 0, 120));
      assert.equal(pane.scrollTop, 1200);
    }
    // A record arriving before the older ones are drawn: everything drawn once, in order.
    {
      const { p, texts, range } = setUp();
      p.run(`active = ${JSON.stringify(BOB)}; renderMessages();`);
      p.run(`pushConvo(${JSON.stringify(BOB)}, { mine: false, text: 'b120', atts: [], verified: true, keyChanged: false, ts: 120 }); renderMessages();`);
      assert.deepEqual(texts(), range('b', 0, 121));
      await tick();
      await tick();
      assert.deepEqual(texts(), range('b', 0, 121), 'no record drawn twice');
    }
    // Another conversation opened before the older ones are drawn: none of them reach it.
    {
      const { p, texts, range } = setUp();
      p.run(`active = ${JSON.stringify(BOB)}; renderMessages();`);
      p.run(`active = ${JSON.stringify(CAROL)}; renderMessages();`);
      await tick();
      await tick();
      assert.deepEqual(texts(), range('c', 0, 3));
    }
  });

  test('a poll that changes nothing about a friend keeps that friend\'s row', () => {
    const p = page();
    p.run(`setNamespace(${JSON.stringify(ME)}); makeFriend(${JSON.stringify(BOB)}, 'bob'); makeFriend(${JSON.stringify(CAROL)}, 'carol');`);
    p.run('renderContacts()');
    const list = p.elements.get('contacts');
    const [bobRow, carolRow] = list.children;
    assert.deepEqual(list.children.map((r) => r.textContent), ['B@bob' + BOB.slice(0, 10) + '…', 'C@carol' + CAROL.slice(0, 10) + '…']);
    p.run(`unread.set(${JSON.stringify(CAROL)}, 2); renderContacts();`);
    assert.equal(list.children[0], bobRow, 'unchanged row kept');
    assert.notEqual(list.children[1], carolRow, 'changed row redrawn');
    assert.match(list.children[1].textContent, /2$/);
    p.run(`removePeer(${JSON.stringify(BOB)})`);
    assert.equal(list.children.length, 1);
    p.run(`removePeer(${JSON.stringify(CAROL)})`);
    assert.equal(list.textContent, 'No friends yet.Open “Friends & requests” to add someone.');
  });

  test('the Friends dialog lists requests, pending and blocked ids in that order', () => {
    const p = page();
    p.run(`setNamespace(${JSON.stringify(ME)})`);
    p.run('renderFriendsMenu()');
    assert.equal(p.elements.get('friends-body').textContent, 'No requests yet. Add a friend by username above.');
    p.storage.setItem(`tessarin.${ME}.requests`, JSON.stringify([{ username: '<b>x</b>', id: BOB }]));
    p.storage.setItem(`tessarin.${ME}.outgoing`, JSON.stringify([{ username: 'carol', id: CAROL }]));
    p.storage.setItem(`tessarin.${ME}.blocked`, JSON.stringify([MALLORY]));
    p.run('renderFriendsMenu()');
    const rows = p.elements.get('friends-body').children.map((c) => c.textContent);
    assert.deepEqual(rows, [
      'Friend requests (1)', '<@<b>x</b>wants to be friendsAcceptDecline',
      'Pending', 'C@carolrequest sentCancel',
      'Blocked', 'D@' + MALLORY.slice(0, 10) + 'blockedUnblock',
    ]);
  });

  test('attachments: images from usable sources, file chips with sizes, warnings otherwise', () => {
    const p = page();
    const atts = [
      { kind: 'image', filename: 'a.png', mime: 'image/png', dataUrl: 'data:image/png;base64,AAAA', size: 3 },
      { kind: 'image', filename: 'b.png', mime: 'image/png', dataUrl: 'data:image/png;charset=x;base64,AAAA', size: 3 },
      { kind: 'file', filename: 'c.txt', mime: 'text/plain', size: 1536, path: '/secret/c.txt' },
      { kind: 'file', filename: 'd.txt', mime: 'text/plain', size: 0, path: '/x' },
      { kind: 'error', filename: '', mime: 'x', error: 'crypto error: attachment decrypt failed' },
    ];
    p.context.__rec = { mine: false, text: '', atts, verified: true, keyChanged: false, ts: 0 };
    const bubble = p.run('recordNode(__rec, "x")');
    const parts = bubble.children.map((c) => [c.tagName, c.tagName === 'img' ? c.src : c.textContent]);
    assert.deepEqual(parts.slice(0, 5), [
      ['img', 'data:image/png;base64,AAAA'],
      ['div', '⚠ b.png'],
      ['div', '📄 c.txt (1.5 KB)'],
      ['div', '📄 d.txt ()'],
      ['div', '⚠ attachment'],
    ]);
    // The file name alone is isolated, apart from the fixed text around it.
    assert.deepEqual(bubble.children[2].children.map((c) => [c.tagName, c.textContent]),
      [['span', '📄 '], ['bdi', 'c.txt'], ['span', ' (1.5 KB)']]);

    // Embedding, override and isolate controls never reach a shown file name.
    p.context.__rec = { mine: false, text: '', verified: true, ts: 0, atts: [
      { kind: 'file', filename: 'invoice\u202Efdp.exe', size: 7 },
      { kind: 'error', filename: '\u2067a\u202Ab\u202Bc\u202Cd\u202De\u2066f\u2068g\u2069' },
      { kind: 'image', filename: 'x\u202E.png', mime: 'image/png', dataUrl: 'data:image/png;base64,AAAA' },
    ] };
    const shown = p.run('recordNode(__rec, "x")').children;
    assert.equal(shown[0].textContent, '📄 invoicefdp.exe (7 B)');
    assert.equal(shown[1].textContent, '⚠ abcdefg');
    assert.equal(shown[2].alt, 'x.png');
  });
});
