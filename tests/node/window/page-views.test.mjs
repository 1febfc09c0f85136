// The page's views on a stand-in DOM: the whole page script, joined as the
// build joins it, drawing into fake elements over a stand-in local storage
// and image store: the storage notice, records and their attachments, the
// friends list and dialog, sending and accepting when storage is full, and
// the first screen.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  BOB, CAROL, FakeStorage, MALLORY, ME, commandRunner, entry, loadModules, pageModules, stored, valueIn,
} from './page_modules.mjs';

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

// The image store's database in memory, as much of it as the page uses;
// `full` makes a transaction that puts an image fail.
class FakeIndexedDb {
  constructor() { this.map = new Map(); this.full = false; }
  open() {
    const request = {};
    const db = { createObjectStore() {}, transaction: () => this.transaction() };
    setImmediate(() => {
      request.result = db;
      request.onsuccess();
    });
    return request;
  }
  transaction() {
    const tx = { error: null };
    const store = {
      put: (value, key) => {
        if (this.full) tx.error = new Error('QuotaExceededError');
        else this.map.set(key, value);
        return {};
      },
      get: (key) => ({ result: this.map.get(key) }),
      delete: (key) => { this.map.delete(key); return {}; },
    };
    tx.objectStore = () => store;
    setImmediate(() => (tx.error ? tx.onerror() : tx.oncomplete()));
    return tx;
  }
}

// A fresh page: its own storage, shell stand-in (commandRunner over
// `commands`) and elements. `run` evaluates code among the page's names.
function page({ commands = {}, local = new FakeStorage() } = {}) {
  const calls = [];
  const alerts = [];
  const elements = new Map();
  const images = new FakeIndexedDb();
  const document = {
    hidden: false,
    visibilityState: 'visible',
    createElement: (tag) => new FakeElement(tag),
    // The load sequence is not run: `document.readyState` says loading and
    // nothing fires the event.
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
  const tessarin = { invoke: commandRunner(commands, calls) };
  const context = loadModules(pageModules(), {
    window: { tessarin },
    document,
    localStorage: local,
    indexedDB: images,
    navigator: {},
    setInterval: () => 0,
    alert: (text) => alerts.push(text),
  });
  const run = (code) => valueIn(context, code);
  return { run, calls, alerts, local, images, context, elements };
}

// Lets the page's pending callbacks run until `condition` holds (or a
// generous number of turns has passed).
async function until(condition) {
  for (let i = 0; i < 100 && !condition(); i++) await new Promise((resolve) => setImmediate(resolve));
}

// Signs `p` in as ME with `friends` (ids to usernames).
function signedIn(p, friends = {}) {
  p.run(`store.setNamespace(${JSON.stringify(ME)})`);
  for (const [id, name] of Object.entries(friends)) p.run(`store.makeFriend(${JSON.stringify(id)}, ${JSON.stringify(name)})`);
}

describe('storage', () => {
  test('the window says when storage is full and stops saying so once a write succeeds', () => {
    const local = new FakeStorage(Infinity);
    const p = page({ local });
    signedIn(p, { [BOB]: 'bob' });
    const note = p.elements.get('storage-alert');
    local.quota = local.used();
    assert.equal(p.run(`store.pushConvo(${JSON.stringify(BOB)}, { system: true, text: 'x', ts: 1 })`), null);
    assert.ok(!note.classList.contains('hidden'));
    assert.match(note.textContent, /^Storage is full: the latest change couldn't be saved\./);
    local.quota = Infinity;
    p.run(`store.pushConvo(${JSON.stringify(BOB)}, { system: true, text: 'x', ts: 1 })`);
    assert.ok(note.classList.contains('hidden'));
  });

  test('stored images are drawn from the image store, the warning chip once their bytes are gone', async () => {
    const photo = 'data:image/png;base64,AAAA';
    const p = page({ commands: { poll: () => ({ messages: [entry(BOB, 'message', 'bob', {
      attachments: [{ kind: 'image', filename: 'a.png', mime: 'image/png', size: 3, dataUrl: photo }] })] }) } });
    signedIn(p, { [BOB]: 'bob' });
    await p.run('pollOnce()');
    const [rec] = stored(p.local, `convo.${BOB}`);
    assert.equal(p.images.map.get(rec.atts[0].ref), photo);
    p.context.__rec = rec;
    const bubble = p.run('recordNode(__rec, "x")');
    await until(() => bubble.children[0].src !== undefined); // the database opens, then reads
    assert.equal(bubble.children[0].tagName, 'img');
    assert.equal(bubble.children[0].src, photo);
    p.images.map.clear();
    const again = p.run('recordNode(__rec, "x")');
    await until(() => again.children[0].tagName !== 'img');
    assert.equal(again.children[0].textContent, '⚠ a.png');
  });

  test('an own image that cannot be stored is not sent, and the window says storage is full', async () => {
    const p = page({ commands: { send_file: () => ({ id: BOB }) } });
    signedIn(p, { [BOB]: 'bob' });
    p.images.full = true;
    p.context.__att = { kind: 'image', filename: 'a.png', mime: 'image/png', dataUrl: 'data:image/png;base64,AAAA', size: 3 };
    const sent = await p.run(`sendOwn(${JSON.stringify(BOB)}, store.ownRecord('', [__att]), 'send_file', {})`);
    assert.equal(sent, null);
    assert.deepEqual(p.calls, []);
    assert.equal(stored(p.local, `convo.${BOB}`), null);
    assert.ok(!p.elements.get('storage-alert').classList.contains('hidden'));
  });

  test('an Accept whose friend cannot be stored is not sent', async () => {
    const local = new FakeStorage(Infinity);
    const p = page({ local, commands: { send_friend_accept: () => ({ id: BOB }) } });
    signedIn(p);
    local.setItem(`tessarin.${ME}.requests`, JSON.stringify([{ username: 'bob', id: BOB }]));
    local.quota = local.used();
    await p.run(`acceptRequest(${JSON.stringify(BOB)})`);
    assert.deepEqual(p.calls, []);
    assert.match(p.alerts[0], /^Couldn't accept: storage is full/);
    assert.deepEqual(stored(local, 'requests'), [{ username: 'bob', id: BOB }], 'the request stays to try again');
    assert.equal(stored(local, 'contacts'), null);

    // With room, and the send failing: nothing changes either.
    const failing = page({ commands: { send_friend_accept: () => { throw 'network error'; } } });
    signedIn(failing);
    failing.local.setItem(`tessarin.${ME}.requests`, JSON.stringify([{ username: 'bob', id: BOB }]));
    await failing.run(`acceptRequest(${JSON.stringify(BOB)})`);
    assert.deepEqual(stored(failing.local, 'contacts'), []);
    assert.deepEqual(stored(failing.local, 'requests'), [{ username: 'bob', id: BOB }]);
    assert.equal(failing.alerts[0], "Couldn't accept: network error");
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
    signedIn(p, { [BOB]: 'bob' });
    p.run(`active = ${JSON.stringify(BOB)}`);
    p.run(`var ref = store.pushConvo(${JSON.stringify(BOB)}, store.ownRecord('hello', [])); renderMessages();`);
    const pane = p.elements.get('messages');
    const bubble = pane.children[0];
    assert.match(bubble.lastChild.textContent, / · sending…$/);
    p.run(`store.patchConvo(${JSON.stringify(BOB)}, ref, { status: 'failed' }); renderMessages();`);
    assert.equal(pane.children[0], bubble, 'the same node');
    assert.match(bubble.lastChild.textContent, / · ⚠ failed — tap to retry$/);
    assert.ok(bubble.classList.contains('failed'));
    assert.equal(bubble.getAttribute('role'), 'button', 'a failed bubble is a keyboard control');
    assert.equal(bubble.getAttribute('tabindex'), '0');
    p.run(`store.patchConvo(${JSON.stringify(BOB)}, ref, { status: 'sent' }); renderMessages();`);
    assert.equal(bubble.getAttribute('role'), null, 'a sent bubble is no control');
    assert.equal(bubble.getAttribute('tabindex'), null);
    p.run(`store.pushConvo(${JSON.stringify(BOB)}, { mine: false, text: '<b>x</b>', atts: [], verified: true, keyChanged: false, ts: 1 }); renderMessages();`);
    assert.equal(pane.children.length, 2);
    assert.equal(pane.children[0], bubble);
    assert.equal(pane.children[1].children[0].textContent, '<b>x</b>');
  });

  test('a poll draws what it brought into the open conversation and the friends list; the sweep takes expired records out', async () => {
    let queue = [entry(BOB, 'message', 'bob', { text: 'from bob' }), entry(CAROL, 'message', 'carol', { text: 'from carol' })];
    const p = page({ commands: { poll: () => ({ messages: queue }) } });
    signedIn(p, { [BOB]: 'bob', [CAROL]: 'carol' });
    p.run(`active = ${JSON.stringify(BOB)}; renderMessages(); renderContacts();`);
    await p.run('pollOnce()');
    const pane = p.elements.get('messages');
    assert.deepEqual(pane.children.map((c) => c.children[0].textContent), ['from bob']);
    assert.match(p.elements.get('contacts').children[1].textContent, /1$/, "carol's unread count");

    queue = [];
    const now = Date.now();
    p.local.setItem(`tessarin.${ME}.convo.${BOB}`, JSON.stringify([
      { mine: false, text: 'gone', atts: [], verified: true, ts: 1, expiresAt: now - 1 },
      { mine: false, text: 'kept', atts: [], verified: true, ts: 2 },
    ]));
    p.run('renderMessages()');
    assert.equal(pane.children.length, 2);
    await p.run('pollOnce()');
    assert.deepEqual(pane.children.map((c) => c.children[0].textContent), ['kept']);
  });

  test('a long conversation opens with its newest records and draws the older ones above them', async () => {
    const tick = () => new Promise((r) => setTimeout(r, 0));
    const setUp = () => {
      const p = page();
      signedIn(p);
      const records = (n, prefix) => Array.from({ length: n }, (_, i) =>
        ({ mine: false, text: prefix + i, atts: [], verified: true, keyChanged: false, ts: i }));
      p.local.setItem(`tessarin.${ME}.convo.${BOB}`, JSON.stringify(records(120, 'b')));
      p.local.setItem(`tessarin.${ME}.convo.${CAROL}`, JSON.stringify(records(3, 'c')));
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
      p.run(`store.pushConvo(${JSON.stringify(BOB)}, { mine: false, text: 'b120', atts: [], verified: true, keyChanged: false, ts: 120 }); renderMessages();`);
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
      p.run(`store.pushConvo(${JSON.stringify(BOB)}, { mine: false, text: 'b120', atts: [], verified: true, keyChanged: false, ts: 120 }); renderMessages();`);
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
    signedIn(p, { [BOB]: 'bob', [CAROL]: 'carol' });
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
    signedIn(p);
    p.run('renderFriendsMenu()');
    assert.equal(p.elements.get('friends-body').textContent, 'No requests yet. Add a friend by username above.');
    p.local.setItem(`tessarin.${ME}.requests`, JSON.stringify([{ username: '<b>x</b>', id: BOB }]));
    p.local.setItem(`tessarin.${ME}.outgoing`, JSON.stringify([{ username: 'carol', id: CAROL }]));
    p.local.setItem(`tessarin.${ME}.blocked`, JSON.stringify([MALLORY]));
    p.run('renderFriendsMenu()');
    const rows = p.elements.get('friends-body').children.map((c) => c.textContent);
    assert.deepEqual(rows, [
      'Friend requests (1)', '<@<b>x</b>wants to be friendsAcceptDecline',
      'Pending', 'C@carolrequest sentCancel',
      'Blocked', 'D@' + MALLORY.slice(0, 10) + 'blockedUnblock',
    ]);
  });

  test('a message that did not open is drawn as a notice, never a bubble', () => {
    const p = page();
    p.context.__rec = { system: true, notice: 'unopened', text: 'A message from @bob could not be opened on this device.', ts: 1 };
    const node = p.run('recordNode(__rec, "x")');
    assert.equal(node.className, 'system notice');
    assert.equal(node.textContent, '⚠ A message from @bob could not be opened on this device.');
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
