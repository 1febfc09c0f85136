// The page's rules, with its storage and filing modules run alone on a
// stand-in local storage and image store: formatting, image sources,
// storage, the filing of poll entries with every drop rule, polling and the
// expiry sweep.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  BOB, CAROL, FakeImages, FakeStorage, MALLORY, ME, commandRunner, entry, loadModules, plain, stored, valueIn,
} from './page_modules.mjs';

const { format } = valueIn(loadModules(['format.js']), '({ format })');

// Storage and filing on `local` and `images`, with `commands` for the back
// end (commandRunner). `full` records what storage told its listeners; `session` holds
// who we are and which conversation is open.
function rules({ commands = {}, local = new FakeStorage(), images = new FakeImages(), hidden = false } = {}) {
  const context = loadModules(['format.js', 'storage.js', 'filing.js']);
  const { storage, filing } = valueIn(context, '({ storage, filing })');
  const store = storage.createStorage(local, images);
  const full = [];
  store.onFull((f) => full.push(f));
  const calls = [];
  const notes = [];
  const session = { me: null, active: null };
  const env = {
    store,
    invoke: commandRunner(commands, calls),
    notify: (title, body) => notes.push({ title, body }),
    unread: new Map(),
    me: () => session.me,
    active: () => session.active,
    hidden: () => hidden,
  };
  const pollOnce = filing.poller(env, () => {});
  const setNow = (ms) => { valueIn(context, 'Date').now = () => ms; };
  return { store, filing, env, calls, notes, full, session, local, images, pollOnce, setNow };
}

// Sets the namespace and the stored lists, then files `entries`.
async function file(r, lists, entries) {
  r.store.setNamespace(ME);
  for (const [suffix, value] of Object.entries(lists)) {
    r.local.setItem(`tessarin.${ME}.${suffix}`, JSON.stringify(value));
  }
  await r.filing.fileBatch(r.env, entries);
  await new Promise((resolve) => setImmediate(resolve)); // notifications are fire and forget
}

describe('formatting', () => {
  test('fmtSize rounds to tenths, halves upward', () => {
    const cases = [
      [0, ''], [undefined, ''], [1, '1 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1280, '1.3 KB'],
      [1536, '1.5 KB'], [1048575, '1024.0 KB'], [1048576, '1.0 MB'], [1572864, '1.5 MB'],
    ];
    for (const [bytes, want] of cases) assert.equal(format.fmtSize(bytes), want, `fmtSize(${bytes})`);
  });

  test('colorFor hashes UTF-16 units, taking the high surrogate of an astral character', () => {
    const cases = [['alice', 0], ['you', 319], ['?', 63], ['', 63], [null, 63], ['😀', 0xd83d % 360], ['😀a', (0xd83d % 360 * 31 + 97) % 360]];
    for (const [name, hue] of cases) assert.equal(format.colorFor(name), `hsl(${hue} 52% 42%)`, `colorFor(${name})`);
  });

  test('timer labels and payloads', () => {
    for (const [s, label] of [[0, 'Off'], [60, '1 minute'], [300, '5 minutes'], [604800, '1 week'], [45, '45s']]) {
      assert.equal(format.fmtTimer(s), label);
    }
    const payloads = [['300', 300], [' \t+60 seconds', 60], ['45', 45], ['0', 0], ['abc', 0], ['', 0], ['-5', 0], ['12abc', 12]];
    for (const [text, seconds] of payloads) {
      assert.equal(format.parseTimerPayload(text), seconds, `payload ${JSON.stringify(text)}`);
    }
  });

  test('received images are drawn only from well-formed image data URLs', () => {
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
      assert.equal(format.imageSource(att, mine), drawn ? att.dataUrl : null, JSON.stringify(att) + (mine ? ' (own)' : ''));
    }
    for (const [mime, ok] of [['image/png', true], ['image/x-icon', true], ['image/', false], ['text/plain', false],
      ['image/png; x=1', false], ['image/' + 'a'.repeat(127), true], ['image/' + 'a'.repeat(128), false]]) {
      assert.equal(format.isImageType(mime), ok, mime);
    }
  });
});

describe('storage', () => {
  test('legacy keys go at load; namespaced keys stay', () => {
    const local = new FakeStorage();
    for (const k of ['tessarin.contacts', 'tessarin.convo.x', 'tessarin.convo.', `tessarin.${ME}.contacts`,
      `tessarin.${ME}.convo.${BOB}`, 'other']) local.setItem(k, '[]');
    rules({ local }).store.removeLegacyKeys();
    assert.deepEqual([...local.map.keys()].sort(), [`tessarin.${ME}.contacts`, `tessarin.${ME}.convo.${BOB}`, 'other'].sort());
  });

  test('nothing is read or written before the namespace is set', () => {
    const { store, local } = rules();
    store.pushConvo(BOB, { system: true, text: 'x', ts: 1 });
    store.makeFriend(BOB, 'bob');
    assert.equal(local.length, 0);
  });

  test('a conversation keeps its newest 500 records and stamps records while a timer is set', () => {
    const { store, local } = rules();
    store.setNamespace(ME);
    for (let i = 0; i < 501; i++) store.pushConvo(BOB, { system: true, text: `t${i}`, ts: i });
    const list = stored(local, `convo.${BOB}`);
    assert.equal(list.length, 500);
    assert.equal(list[0].text, 't1');
    assert.equal(list[499].text, 't500');
    assert.equal(list.some((r) => 'expiresAt' in r), false);

    store.setDisappear(BOB, 60);
    const before = Date.now();
    store.pushConvo(BOB, { system: true, text: 'timed', ts: 1 });
    const timed = stored(local, `convo.${BOB}`).at(-1);
    assert.ok(timed.expiresAt >= before + 60000 && timed.expiresAt <= Date.now() + 60000);
    assert.deepEqual(Object.keys(timed), ['system', 'text', 'ts', 'expiresAt']);
    store.setDisappear(BOB, 0);
    assert.deepEqual(stored(local, 'disappear'), {});
  });

  test('a status change reaches the very record it appended, or nothing when it is gone', () => {
    const { store, local } = rules();
    store.setNamespace(ME);
    const r1 = store.pushConvo(BOB, store.ownRecord('same', []));
    const r2 = store.pushConvo(BOB, store.ownRecord('same', []));
    store.pushConvo(BOB, { mine: false, text: 'same', atts: [], ts: r2.ts });
    store.patchConvo(BOB, r2, { status: 'failed' });
    assert.deepEqual(stored(local, `convo.${BOB}`).map((r) => r.status), ['sending', 'failed', undefined]);
    // Trimming moves the records; the change still finds its own.
    for (let i = 0; i < 498; i++) store.pushConvo(BOB, { system: true, text: 'x', ts: 0 });
    store.patchConvo(BOB, r2, { status: 'sent' });
    const list = stored(local, `convo.${BOB}`);
    assert.equal(list[0].status, 'sent');
    assert.equal(store.patchConvo(BOB, r1, { status: 'sent' }), false, 'r1 was trimmed away');
    assert.equal(stored(local, `convo.${BOB}`).filter((r) => r.mine === true).length, 1);
  });

  test('a full storage keeps every stored record and says so to its listeners', async () => {
    const local = new FakeStorage(6000);
    const r = rules({ local });
    r.store.setNamespace(ME);
    r.store.makeFriend(BOB, 'bob');
    let refused = 0;
    for (let i = 0; i < 80 && !refused; i++) {
      const before = local.getItem(`tessarin.${ME}.convo.${BOB}`);
      const ref = r.store.pushConvo(BOB, { system: true, text: `line ${i} ` + 'x'.repeat(80), ts: i });
      if (ref === null) {
        refused = i;
        assert.equal(local.getItem(`tessarin.${ME}.convo.${BOB}`), before, 'nothing stored was touched');
      }
    }
    assert.ok(refused > 10, 'the storage filled up');
    assert.deepEqual(stored(local, `convo.${BOB}`).map((rec) => rec.ts), [...Array(refused).keys()]);
    assert.equal(r.full.at(-1), true);
    assert.deepEqual(stored(local, 'contacts'), [{ username: 'bob', id: BOB }]);

    // A photo goes to the image store and takes only a reference's room here.
    const photo = 'data:image/png;base64,' + 'A'.repeat(20000);
    local.removeItem(`tessarin.${ME}.convo.${BOB}`);
    await file(r, {}, [entry(BOB, 'message', 'bob', { text: 'pic', attachments: [{ kind: 'image', filename: 'a.png', mime: 'image/png', size: 3, dataUrl: photo }] })]);
    const [rec] = stored(local, `convo.${BOB}`);
    assert.equal(rec.text, 'pic');
    assert.equal(rec.atts[0].dataUrl, undefined);
    assert.equal(r.images.map.get(rec.atts[0].ref), photo);
    assert.equal(r.full.at(-1), false, 'a write that succeeds says there is room again');
  });

  test('a full image store stores nothing of the record and says storage is full', async () => {
    const r = rules();
    r.images.full = true;
    const image = { kind: 'image', filename: 'a.png', mime: 'image/png', size: 3, dataUrl: 'data:image/png;base64,AAAA' };
    await file(r, { contacts: [{ username: 'bob', id: BOB }] }, [entry(BOB, 'message', 'bob', { text: 'pic', attachments: [image] })]);
    assert.equal(stored(r.local, `convo.${BOB}`), null);
    assert.deepEqual(r.full, [true]);
  });

  test("stored images go with their records: a removed friend's are deleted", async () => {
    const r = rules();
    r.store.setNamespace(ME);
    r.store.makeFriend(BOB, 'bob');
    r.store.makeFriend(CAROL, 'carol');
    const photo = 'data:image/png;base64,AAAA';
    const image = (name) => ({ kind: 'image', filename: name, mime: 'image/png', size: 3, dataUrl: photo });
    await file(r, {}, [
      entry(BOB, 'message', 'bob', { attachments: [image('a.png')] }),
      entry(CAROL, 'message', 'carol', { attachments: [image('c.png'), image('d.png')] }),
    ]);
    assert.equal(r.images.map.size, 3);
    const [bobsRecord] = stored(r.local, `convo.${BOB}`);
    assert.equal(await r.store.image(bobsRecord.atts[0].ref), photo);

    await file(r, {}, [entry(CAROL, 'message', 'carol', { attachments: [image('e.png')] })]);
    r.store.removePeer(CAROL);
    await new Promise((resolve) => setImmediate(resolve));
    assert.deepEqual([...r.images.map.keys()], [bobsRecord.atts[0].ref], "a removed friend's images are deleted");
  });

  test('removing and blocking delete the conversation but keep the timer', () => {
    const { store, local } = rules();
    store.setNamespace(ME);
    store.makeFriend(BOB, 'bob');
    store.makeFriend(CAROL, 'carol');
    store.setDisappear(BOB, 300);
    store.pushConvo(BOB, { system: true, text: 'x', ts: 1 });
    store.pushConvo(CAROL, { system: true, text: 'x', ts: 1 });
    store.removePeer(BOB);
    store.blockPeer(CAROL);
    assert.deepEqual(stored(local, 'contacts'), []);
    assert.equal(stored(local, `convo.${BOB}`), null);
    assert.equal(stored(local, `convo.${CAROL}`), null);
    assert.deepEqual(stored(local, 'blocked'), [CAROL]);
    assert.deepEqual(stored(local, 'disappear'), { [BOB]: 300 });
  });
});

describe('filing poll entries', () => {
  const resolver = (names) => ({ resolve_peer: ({ peer }) => {
    if (!(peer in names)) throw 'username not found';
    return { id: names[peer] };
  }, send_friend_accept: ({ peer }) => ({ id: peer }) });

  test('a blocked sender reaches nothing, whatever the kind', async () => {
    const r = rules({ commands: resolver({ mallory: MALLORY }) });
    const lists = { blocked: [MALLORY], contacts: [{ username: 'mallory', id: MALLORY }], outgoing: [{ username: 'mallory', id: MALLORY }] };
    await file(r, lists, ['friend_request', 'friend_accept', 'disappearing', 'message'].map((k) => entry(MALLORY, k, k === 'disappearing' ? '60' : 'mallory', { text: 'hi' })));
    assert.deepEqual(r.calls, []);
    assert.deepEqual(r.notes, []);
    assert.deepEqual(stored(r.local, 'requests'), null);
    assert.equal(stored(r.local, `convo.${MALLORY}`), null);
    assert.equal(stored(r.local, 'disappear'), null);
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
      const r = rules({ commands: resolver({ bob: BOB, carol: CAROL, [BOB]: BOB }) });
      await file(r, {}, [entry(BOB, 'friend_request', claimed)]);
      assert.deepEqual(stored(r.local, 'requests'), [{ username: shown, id: BOB }], what);
      assert.deepEqual(r.notes, [{ title: 'Friend request', body: '@' + shown + ' wants to be friends' }], what);
    }
  });

  test('a repeated request adds no second entry and no second notification', async () => {
    const r = rules({ commands: resolver({ bob: BOB }) });
    await file(r, {}, [entry(BOB, 'friend_request', 'bob'), entry(BOB, 'friend_request', 'bob')]);
    assert.equal(stored(r.local, 'requests').length, 1);
    assert.equal(r.notes.length, 1);
  });

  test('a mutual request is accepted at once and the rest of the batch finds a friend', async () => {
    const r = rules({ commands: resolver({}) });
    await file(r, { outgoing: [{ username: 'Bob', id: BOB }] }, [
      entry(BOB, 'friend_request', 'someone-else'),
      entry(BOB, 'message', 'bob', { text: 'right after' }),
    ]);
    assert.deepEqual(r.calls.map((c) => c[0]), ['send_friend_accept']);
    assert.deepEqual(plain(r.calls[0][1]), { peer: BOB });
    assert.deepEqual(stored(r.local, 'contacts'), [{ username: 'Bob', id: BOB }], 'the name we asked for');
    assert.deepEqual(stored(r.local, 'outgoing'), []);
    assert.deepEqual(stored(r.local, 'requests'), []);
    assert.deepEqual(stored(r.local, `convo.${BOB}`).map((rec) => rec.text), ['right after']);
  });

  test('a request from a friend is answered again and the friend keeps the record', async () => {
    const r = rules({ commands: { send_friend_accept: () => { throw 'relay down'; } } });
    const friend = { username: 'bob', id: BOB, nick: 'Bobby' };
    await file(r, { contacts: [friend] }, [entry(BOB, 'friend_request', 'robert')]);
    assert.deepEqual(r.calls.map((c) => c[0]), ['send_friend_accept']);
    assert.deepEqual(stored(r.local, 'contacts'), [friend]);
    assert.deepEqual(stored(r.local, 'requests'), []);
  });

  test('an acceptance is taken only from someone asked, under the name asked for', async () => {
    const cases = [
      ['someone asked', { outgoing: [{ username: 'bob', id: BOB }] }, [{ username: 'bob', id: BOB }]],
      ['a stranger', {}, null],
      ['a friend', { contacts: [{ username: 'bob', id: BOB }] }, [{ username: 'bob', id: BOB }]],
      ['a request we received', { requests: [{ username: 'bob', id: BOB }] }, null],
    ];
    for (const [what, lists, contacts] of cases) {
      const r = rules();
      await file(r, lists, [entry(BOB, 'friend_accept', 'mallory')]);
      assert.deepEqual(stored(r.local, 'contacts'), contacts, what);
      assert.deepEqual(r.calls, [], what);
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
      const r = rules();
      await file(r, { contacts: [{ username: 'bob', id: BOB }], disappear: { [BOB]: 60 } }, [entry(BOB, 'disappearing', payload)]);
      assert.deepEqual(stored(r.local, 'disappear'), seconds ? { [BOB]: seconds } : {}, payload);
      const convo = stored(r.local, `convo.${BOB}`);
      assert.equal(convo.length, 1);
      assert.equal(convo[0].text, line);
      assert.equal('expiresAt' in convo[0], seconds > 0, 'the line is stamped by the new timer');
    }
    const r = rules();
    await file(r, {}, [entry(CAROL, 'disappearing', '60')]);
    assert.equal(stored(r.local, 'disappear'), null);
    assert.equal(stored(r.local, `convo.${CAROL}`), null);
  });

  test('messages are filed only from friends, counted unread and notified', async () => {
    const r = rules();
    const attachments = [{ kind: 'file', filename: 'a.txt', mime: 'text/plain', size: 3, path: '/x/a.txt' }];
    await file(r, { contacts: [{ username: 'bob', id: BOB, nick: 'Bobby <3' }] }, [
      entry(BOB, 'message', 'bob', { text: 'hi <b>there</b>' }),
      entry(BOB, 'message', 'bob', { attachments, verified: false, keyChanged: true }),
      entry(CAROL, 'message', 'carol', { text: 'stranger' }),
    ]);
    const convo = stored(r.local, `convo.${BOB}`);
    assert.deepEqual(convo.map((rec) => [rec.mine, rec.text, rec.verified, rec.keyChanged]),
      [[false, 'hi <b>there</b>', true, false], [false, '', false, true]]);
    assert.deepEqual(convo[1].atts, attachments);
    assert.equal(stored(r.local, `convo.${CAROL}`), null);
    assert.equal(r.env.unread.get(BOB), 2);
    assert.equal(r.env.unread.has(CAROL), false);
    assert.deepEqual(r.notes, [
      { title: 'Bobby <3', body: 'hi <b>there</b>' },
      { title: 'Bobby <3', body: 'sent an attachment' },
    ]);
  });

  test('a message that did not open is a notice in its friend\'s conversation; strangers\' are dropped', async () => {
    const r = rules();
    await file(r, { contacts: [{ username: 'bob', id: BOB }] }, [
      entry(BOB, 'unopened', '', { reason: 'old_session' }),
      entry(BOB, 'unopened', '', { reason: 'refused' }),
      entry(CAROL, 'unopened', '', { reason: 'old_session' }),
    ]);
    const convo = stored(r.local, `convo.${BOB}`);
    assert.deepEqual(convo.map((rec) => Object.keys(rec)), [['system', 'notice', 'text', 'ts'], ['system', 'notice', 'text', 'ts']]);
    assert.deepEqual(convo.map((rec) => rec.text), [
      'A message from @bob could not be opened: their Tessarin is out of date and still uses an older secure session.' +
        ' Ask them to update Tessarin and send it again.',
      'A message from @bob could not be opened on this device.',
    ]);
    assert.equal(stored(r.local, `convo.${CAROL}`), null);
    assert.equal(r.env.unread.get(BOB), 2);
    assert.deepEqual(r.notes.map((n) => [n.title, n.body]),
      [['@bob', 'sent a message that could not be opened'], ['@bob', 'sent a message that could not be opened']]);
  });

  test('the open conversation counts nothing unread and notifies only while the page is hidden', async () => {
    for (const hidden of [false, true]) {
      const r = rules({ hidden });
      r.session.active = BOB;
      await file(r, { contacts: [{ username: 'bob', id: BOB }] }, [entry(BOB, 'message', 'bob', { text: 'x' })]);
      assert.equal(r.env.unread.get(BOB) || 0, 0);
      assert.equal(r.notes.length, hidden ? 1 : 0, hidden ? 'hidden' : 'visible');
    }
  });

  test('one entry that fails to file does not cost the rest of the batch', async () => {
    const r = rules();
    await file(r, { contacts: [{ username: 'bob', id: BOB }] }, [
      null, 42, { kind: 'message' }, entry(BOB, 'message', 'bob', { text: 'still here' }),
    ]);
    assert.deepEqual(stored(r.local, `convo.${BOB}`).map((rec) => rec.text), ['still here']);
  });
});

describe('polling and expiry', () => {
  test('no second poll goes out until the whole batch is filed', async () => {
    let answerAccept;
    const polls = [];
    const r = rules({ commands: {
      poll: () => { polls.push(1); return { messages: polls.length === 1 ? [entry(BOB, 'friend_request', 'bob'), entry(BOB, 'message', 'bob', { text: 'm' })] : [] }; },
      send_friend_accept: () => new Promise((resolve) => { answerAccept = resolve; }),
    } });
    r.store.setNamespace(ME);
    r.local.setItem(`tessarin.${ME}.outgoing`, JSON.stringify([{ username: 'bob', id: BOB }]));
    const first = r.pollOnce();
    await new Promise((resolve) => setImmediate(resolve));
    assert.equal(typeof answerAccept, 'function', 'filing waits for the acceptance');
    await r.pollOnce(); // the next interval fires meanwhile
    assert.equal(polls.length, 1);
    answerAccept({ id: BOB });
    await first;
    assert.deepEqual(stored(r.local, `convo.${BOB}`).map((rec) => rec.text), ['m']);
    await r.pollOnce();
    assert.equal(polls.length, 2);
  });

  test('a poll hands on what came, who sent it and which conversations the sweep changed', async () => {
    const now = Date.now();
    let queue = [entry(BOB, 'message', 'bob', { text: 'm' })];
    const r = rules({ commands: { poll: () => ({ messages: queue }) } });
    const seen = [];
    const pollOnce = r.filing.poller(r.env, ({ entries, senders, swept }) => seen.push([entries, [...senders], [...swept]]));
    r.store.setNamespace(ME);
    r.store.makeFriend(BOB, 'bob');
    r.store.makeFriend(CAROL, 'carol');
    r.local.setItem(`tessarin.${ME}.convo.${CAROL}`, JSON.stringify([{ system: true, text: 'old', ts: 1, expiresAt: now - 1 }]));
    await pollOnce();
    queue = [];
    await pollOnce();
    assert.deepEqual(seen, [[1, [BOB], [CAROL]], [0, [], []]]);
  });

  test('entries are confirmed as filed, skipped when they come again, and kept back while storage is full', async () => {
    const local = new FakeStorage(Infinity);
    const answers = [];
    let queue = [1, 2, 3].map((seq) => entry(BOB, 'message', 'bob', { text: 'm' + seq, seq }));
    const r = rules({ local, commands: { poll: (args) => { answers.push(args); return { messages: queue }; } } });
    r.store.setNamespace(ME);
    r.store.makeFriend(BOB, 'bob');
    await r.pollOnce();
    assert.deepEqual(plain(answers[0]), { filed: 0 });
    assert.deepEqual(stored(local, `convo.${BOB}`).map((rec) => rec.text), ['m1', 'm2', 'm3']);
    // The same entries again (the confirmation was lost in a crash), then new ones.
    queue = [2, 3, 4].map((seq) => entry(BOB, 'message', 'bob', { text: 'm' + seq, seq }));
    await r.pollOnce();
    assert.deepEqual(plain(answers[1]), { filed: 3 });
    assert.deepEqual(stored(local, `convo.${BOB}`).map((rec) => rec.text), ['m1', 'm2', 'm3', 'm4']);
    // Full: entry 5 is not filed, so it and 6 stay unconfirmed and come again.
    queue = [5, 6].map((seq) => entry(BOB, 'message', 'bob', { text: 'm' + seq, seq }));
    local.quota = local.used();
    await r.pollOnce();
    assert.deepEqual(stored(local, `convo.${BOB}`).map((rec) => rec.text), ['m1', 'm2', 'm3', 'm4']);
    local.quota = Infinity;
    await r.pollOnce();
    assert.deepEqual(plain(answers[3]), { filed: 4 });
    assert.deepEqual(stored(local, `convo.${BOB}`).map((rec) => rec.text), ['m1', 'm2', 'm3', 'm4', 'm5', 'm6']);
  });

  test('an own request looped back is dropped as filed, and the entries after it are filed and confirmed once', async () => {
    const answers = [];
    let queue = [];
    const r = rules({ commands: { poll: (args) => { answers.push(args); return { messages: queue }; } } });
    r.store.setNamespace(ME);
    r.session.me = { id: ME, username: 'me' };
    r.store.makeFriend(BOB, 'bob');
    queue = [entry(ME, 'friend_request', 'me', { seq: 1 }), entry(BOB, 'message', 'bob', { text: 'after', seq: 2 })];
    await r.pollOnce();
    await r.pollOnce();
    assert.deepEqual(plain(answers), [{ filed: 0 }, { filed: 2 }]);
    assert.deepEqual(stored(r.local, `convo.${BOB}`).map((rec) => rec.text), ['after'], 'filed once, not at every poll');
    assert.deepEqual(stored(r.local, 'requests') || [], [], 'no request from ourselves');
  });

  test('an entry filed just as the storage fills up is confirmed by the next poll and never filed twice', async () => {
    const local = new FakeStorage(Infinity);
    const answers = [];
    let queue = [entry(BOB, 'message', 'bob', { text: 'm9', seq: 9 })];
    const r = rules({ local, commands: { poll: (args) => { answers.push(args); return { messages: queue }; } } });
    r.store.setNamespace(ME);
    r.store.makeFriend(BOB, 'bob');
    await r.pollOnce();
    // Room for entry 10's record to the character, measured on a copy; its
    // mark is one digit longer than mark 9 and finds no room.
    queue = [entry(BOB, 'message', 'bob', { text: 'm10', seq: 10 })];
    const copy = new FakeStorage(Infinity);
    for (const [k, v] of local.map) copy.map.set(k, v);
    const probe = rules({ local: copy, commands: { poll: () => ({ messages: queue }) } });
    probe.store.setNamespace(ME);
    await probe.pollOnce();
    const key = `tessarin.${ME}.convo.${BOB}`;
    local.quota = local.used() + copy.getItem(key).length - local.getItem(key).length;

    await r.pollOnce();
    assert.deepEqual(stored(local, `convo.${BOB}`).map((rec) => rec.text), ['m9', 'm10']);
    assert.deepEqual(stored(local, 'filed'), { seq: 9 }, 'the mark found no room');
    assert.equal(r.full.at(-1), true);
    // The back end hands entry 10 out again until it is confirmed.
    await r.pollOnce();
    assert.deepEqual(plain(answers.at(-1)), { filed: 10 });
    assert.deepEqual(stored(local, `convo.${BOB}`).map((rec) => rec.text), ['m9', 'm10']);
  });

  test('a failing poll is ignored and the next one goes out', async () => {
    let n = 0;
    const r = rules({ commands: { poll: () => { n++; throw 'not logged in'; } } });
    r.store.setNamespace(ME);
    await r.pollOnce();
    await r.pollOnce();
    assert.equal(n, 2);
  });

  test('the sweep removes expired records of friends and leaves the rest', () => {
    const { store, local } = rules();
    store.setNamespace(ME);
    const now = Date.now();
    const convo = [
      { system: true, text: 'old', ts: 1, expiresAt: now - 1 },
      { system: true, text: 'now', ts: 1, expiresAt: now },
      { system: true, text: 'later', ts: 1, expiresAt: now + 60000 },
      { system: true, text: 'forever', ts: 1 },
    ];
    local.setItem(`tessarin.${ME}.contacts`, JSON.stringify([{ username: 'bob', id: BOB }]));
    local.setItem(`tessarin.${ME}.convo.${BOB}`, JSON.stringify(convo));
    assert.deepEqual([...store.sweepExpired()], [BOB]);
    assert.deepEqual(stored(local, `convo.${BOB}`).map((r) => r.text), ['later', 'forever']);
    assert.deepEqual([...store.sweepExpired()], [], 'nothing more to remove');
  });

  test('a sweep still finds records that fall due or arrive after an earlier sweep', () => {
    const { store, local, setNow } = rules();
    store.setNamespace(ME);
    const now = Date.now();
    local.setItem(`tessarin.${ME}.contacts`, JSON.stringify([{ username: 'bob', id: BOB }]));
    local.setItem(`tessarin.${ME}.convo.${BOB}`,
      JSON.stringify([{ system: true, text: 'later', ts: 1, expiresAt: now + 60000 }, { system: true, text: 'kept', ts: 1 }]));
    const texts = () => stored(local, `convo.${BOB}`).map((r) => r.text);
    store.sweepExpired();
    assert.deepEqual(texts(), ['later', 'kept']);

    // Appended by the page itself, to a full conversation whose oldest record
    // gives way to one of the very same stored length.
    const full = [{ system: true, text: 'a', ts: 1, expiresAt: 9999999999999 },
      ...Array.from({ length: 499 }, () => ({ system: true, text: 'k', ts: 1 }))];
    local.setItem(`tessarin.${ME}.convo.${BOB}`, JSON.stringify(full));
    store.sweepExpired();
    store.pushConvo(BOB, { system: true, text: 'b', ts: 1, expiresAt: now - 1 });
    assert.equal(local.getItem(`tessarin.${ME}.convo.${BOB}`).length, JSON.stringify(full).length);
    store.sweepExpired();
    assert.deepEqual(stored(local, `convo.${BOB}`).filter((r) => r.text !== 'k').map((r) => r.text), []);
    local.setItem(`tessarin.${ME}.convo.${BOB}`,
      JSON.stringify([{ system: true, text: 'later', ts: 1, expiresAt: now + 60000 }, { system: true, text: 'kept', ts: 1 }]));

    // Written to storage behind the page's back.
    local.setItem(`tessarin.${ME}.convo.${BOB}`, JSON.stringify([...stored(local, `convo.${BOB}`),
      { system: true, text: 'outside', ts: 3, expiresAt: now - 1 }]));
    store.sweepExpired();
    assert.deepEqual(texts(), ['later', 'kept']);

    // The clock reaches the earliest expiry.
    setNow(now + 60000);
    store.sweepExpired();
    assert.deepEqual(texts(), ['kept']);
  });
});
