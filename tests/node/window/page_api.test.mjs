// The page-side object (shell/page_api.js) in a bare script context with a
// fake message channel: what it posts, how answers settle, how events fan out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const source = fs.readFileSync(path.join(here, '..', '..', '..', 'shell', 'page_api.js'), 'utf8');

function page(href = 'tessarin://app/index.html') {
  const posted = [];
  const deferred = [];
  const window = {
    webkit: { messageHandlers: { tessarin: { postMessage: (text) => posted.push(JSON.parse(text)) } } },
  };
  window.window = window;
  const url = new URL(href);
  const location = { href, protocol: url.protocol, host: url.host };
  const context = vm.createContext({ window, location, btoa, setTimeout: (fn) => deferred.push(fn), Promise, JSON, Map, Set, Array, Object, String,
    Math, ArrayBuffer, Uint8Array, DataView });
  vm.runInContext(source, context);
  return { window, posted, deferred, tessarin: window.tessarin, shell: window.__tessarinShell };
}

const stillPending = Symbol('pending');
const pendingState = async (promise) => {
  const marker = stillPending;
  return Promise.race([promise.then((v) => ({ v }), (e) => ({ e })), new Promise((r) => setImmediate(() => r(marker)))]);
};

test('only our own page gets the interface', () => {
  for (const href of ['http://127.0.0.1:8080/', 'file:///tmp/x.html', 'data:text/html,x', 'about:blank',
    'tessarin://other/index.html', 'tessarin://app.evil/index.html']) {
    const { window } = page(href);
    assert.equal(window.tessarin, undefined, href);
    assert.equal(window.__tessarinShell, undefined, href);
  }
  assert.ok(page('tessarin://app/index.html').window.tessarin);
});

test('invoke posts one call and settles with the value or the bare error text', async () => {
  const { posted, tessarin, shell } = page();
  const first = tessarin.invoke('app_info', {});
  const second = tessarin.invoke('login', { accountNumber: 'x', remember: true });
  assert.equal(posted.length, 2);
  assert.equal(posted[0].name, 'app_info');
  assert.deepEqual(posted[0].args, {});
  assert.deepEqual(posted[1].args, { accountNumber: 'x', remember: true });
  assert.notEqual(posted[0].id, posted[1].id);

  shell.settle(posted[1].id, false, 'not logged in');
  shell.settle(posted[0].id, true, { loggedIn: false });
  assert.deepEqual(await first, { loggedIn: false });
  await assert.rejects(second, (error) => error === 'not logged in');
});

test('an answer settles only its own call, once', async () => {
  const { posted, tessarin, shell } = page();
  const call = tessarin.invoke('poll', {});
  shell.settle('someone-else.1', true, 'wrong');
  assert.equal(await pendingState(call), stillPending, 'settled by a foreign id');
  shell.settle(posted[0].id, true, 'right');
  shell.settle(posted[0].id, true, 'again');
  assert.equal(await call, 'right');
});

test('ids of two page loads never collide', () => {
  const a = page();
  const b = page();
  a.tessarin.invoke('poll', {});
  b.tessarin.invoke('poll', {});
  assert.notEqual(a.posted[0].id, b.posted[0].id);
});

test('missing arguments become an empty object and byte buffers travel as Base64', () => {
  const { posted, tessarin } = page();
  tessarin.invoke('refresh');
  tessarin.invoke('send_text', new Uint8Array([0, 1, 2, 255]));
  const buffer = new Uint8Array([9, 9, 7, 8, 9]).buffer;
  tessarin.invoke('send_text', new Uint8Array(buffer, 2, 2));
  tessarin.invoke('send_text', buffer);
  assert.deepEqual(posted[0].args, {});
  assert.equal(posted[1].bytes, 'AAEC/w==');
  assert.equal(posted[1].args, undefined);
  assert.equal(posted[2].bytes, Buffer.from([7, 8]).toString('base64'));
  assert.equal(posted[3].bytes, Buffer.from([9, 9, 7, 8, 9]).toString('base64'));
});

test('arguments that cannot be serialized reject without posting', async () => {
  const { posted, tessarin } = page();
  const cyclic = {};
  cyclic.self = cyclic;
  await assert.rejects(tessarin.invoke('send_text', cyclic), (error) => typeof error === 'string' && error.length > 0);
  assert.equal(posted.length, 0);
});

test('events reach every listener until it unsubscribes', () => {
  const { tessarin, shell, deferred } = page();
  const seen = [];
  const handler = (payload) => seen.push(['a', payload.pct]);
  const stopA = tessarin.listen('update', handler);
  const stopTwice = tessarin.listen('update', handler);
  tessarin.listen('update', () => { throw new Error('a broken listener'); });
  tessarin.listen('other', () => seen.push(['other']));
  shell.emit('update', { state: 'downloading', pct: 40 });
  assert.deepEqual(seen, [['a', 40], ['a', 40]]);
  stopA();
  shell.emit('update', { state: 'downloading', pct: 80 });
  assert.deepEqual(seen.slice(2), [['a', 80]], 'the second subscription of the same function stays');
  stopTwice();
  shell.emit('update', { state: 'installing' });
  shell.emit('nobody-listens', {});
  assert.equal(seen.length, 3);
  // The broken listener's error is rethrown later, once per emission it saw,
  // and did not keep the others from their payloads.
  assert.equal(deferred.length, 3);
  assert.throws(deferred[0], /a broken listener/);
});

test('notifications travel as the shell plugin calls', async () => {
  const { posted, tessarin, shell } = page();
  const granted = tessarin.notification.isPermissionGranted();
  const requested = tessarin.notification.requestPermission();
  const sent = tessarin.notification.sendNotification({ title: 'Alice', body: '<b>hi</b>' });
  assert.equal(sent, undefined);
  assert.deepEqual(posted.map((m) => m.name), [
    'plugin:notification|is_permission_granted',
    'plugin:notification|request_permission',
    'plugin:notification|notify',
  ]);
  assert.deepEqual(posted[2].args, { title: 'Alice', body: '<b>hi</b>' });
  shell.settle(posted[0].id, true, true);
  shell.settle(posted[1].id, true, 'granted');
  shell.settle(posted[2].id, false, 'no notification service');  // swallowed, never unhandled
  assert.equal(await granted, true);
  assert.equal(await requested, 'granted');
});

test('the page cannot replace the interface, and a second injection keeps the first', () => {
  const { window, tessarin } = page();
  assert.throws(() => { 'use strict'; window.tessarin = {}; });
  assert.equal(window.tessarin, tessarin);
  assert.ok(Object.isFrozen(tessarin));
  window.location = { protocol: 'tessarin:', host: 'app' };
  vm.runInContext(source, vm.createContext(window));
  assert.equal(window.tessarin, tessarin);
});
