// What the window lets in: only our page reaches the program, the window
// never leaves it, the page runs under its Content-Security-Policy, calls
// that cannot be read are still answered, the page's dialogs stay answerable,
// the window carries the program's icon, and the program's own process
// stays clear of GL drivers. Needs a display.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import { processesOf } from './processes.mjs';
import { Client, missingBinaries, removeTempDirs, reportFailure, startMediaHost } from './ui_harness.mjs';

const skip = missingBinaries() || false;
let client;
let media;
let foreign; // a server on another origin that records every request
const foreignRequests = [];

before(async () => {
  if (skip) return;
  media = await startMediaHost();
  foreign = http.createServer((req, res) => {
    foreignRequests.push(req.url);
    res.writeHead(200, { 'Content-Type': 'text/html' }).end('<p>not ours</p>');
  });
  await new Promise((r) => foreign.listen(0, '127.0.0.1', r));
  client = new Client('shell', {});
  await client.start();
});

afterEach((t) => reportFailure(t, { clients: [client] }));

after(async () => {
  if (client) await client.stop();
  if (foreign) await new Promise((r) => foreign.close(r));
  if (media) await media.stop();
  removeTempDirs();
});

// "localhost" is another host than the 127.0.0.1 that test builds take GIFs from.
const foreignUrl = (path) => `http://localhost:${foreign.address().port}${path}`;

async function invoke(name, args) {
  return client.asyncScript(`
    const [name, args, done] = arguments;
    window.tessarin.invoke(name, args).then((value) => done({ ok: true, value }), (error) => done({ ok: false, error }));`,
  name, args);
}

// Our page is still the one shown, not reloaded since `mark` was set.
async function stillOurPage(mark) {
  assert.equal(await client.d.getCurrentUrl(), 'tessarin://app/index.html');
  assert.equal(await client.script('return window.__mark'), mark);
  assert.equal((await invoke('app_info', {})).ok, true, 'the page still reaches the program');
}

test('the window never leaves our page', { skip }, async () => {
  await client.script('window.__mark = "kept"');
  const targets = [foreignUrl('/page'), 'file:///etc/hostname', 'data:text/html,<p>x</p>', 'about:blank'];
  for (const target of targets) {
    // A script, a link the person clicks, a new window. (A file or link
    // dropped on the window is a navigation of the same kind.)
    await client.script('location.href = arguments[0]', target);
    await client.script(`const a = document.createElement('a');
      a.id = 'away'; a.href = arguments[0]; a.textContent = 'away';
      Object.assign(a.style, { position: 'fixed', left: '0', top: '0', zIndex: '99999', background: '#fff' });
      document.body.append(a);`, target);
    await client.el('away').click();
    await client.script('document.getElementById("away").remove()');
    await client.script('window.__opened = window.open(arguments[0]) !== null', target);
    assert.equal(await client.script('return window.__opened'), false, `window.open(${target})`);
    await stillOurPage('kept');
  }
  assert.deepEqual(await client.d.getAllWindowHandles().then((h) => h.length), 1, 'no second window');
  assert.deepEqual(foreignRequests, [], 'nothing was fetched from the other origin');
});

test('the page runs under its content security policy', { skip }, async () => {
  const seen = await client.asyncScript(`
    const [mediaUrl, foreignUrl, done] = arguments;
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.blockedURI || e.violatedDirective));
    const load = (src) => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve('loaded');
      img.onerror = () => resolve('refused');
      img.src = src;
    });
    (async () => {
      const results = {
        media: await load(mediaUrl),
        data: await load('data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw=='),
        foreign: await load(foreignUrl),
      };
      // Inline script in markup, in a handler and in a script element.
      document.body.insertAdjacentHTML('beforeend', '<img id="csp-probe" src="missing.png" onerror="window.__inline = 1">');
      const script = document.createElement('script');
      script.textContent = 'window.__inline = 2';
      document.body.append(script);
      while (violations.length < 3) await new Promise((r) => setTimeout(r, 20));
      document.getElementById('csp-probe').remove();
      script.remove();
      done({ results, inline: window.__inline ?? null, violations });
    })();`, `${media.url}/preview/a.gif`, foreignUrl('/image.png'));
  assert.deepEqual(seen.results, { media: 'loaded', data: 'loaded', foreign: 'refused' });
  assert.equal(seen.inline, null, 'no inline script ran');
  assert.ok(seen.violations.some((v) => v.includes('localhost')), JSON.stringify(seen.violations));
  assert.deepEqual(foreignRequests, []);
});

test('a call whose arguments cannot be read is answered with an error', { skip }, async () => {
  const answer = await invoke('send_text', { peer: 'p', text: 'lone \ud800 surrogate' });
  assert.equal(answer.ok, false);
  assert.match(answer.error, /^invalid args for command `send_text`: .*surrogate/);
  // The channel still works for the next call.
  assert.equal((await invoke('app_info', {})).ok, true);
});

test('the page dialogs are answered through WebDriver', { skip }, async () => {
  const cases = [
    { call: 'confirm("Block this person?")', answer: (a) => a.dismiss(), expected: false },
    { call: 'confirm("Block this person?")', answer: (a) => a.accept(), expected: true },
    { call: 'prompt("Nickname for @bob (leave blank to clear):", "Bobby")', answer: async (a) => { await a.sendKeys('Rob'); await a.accept(); }, expected: 'Rob' },
    { call: 'prompt("Nickname for @bob (leave blank to clear):", "Bobby")', answer: (a) => a.dismiss(), expected: null },
    { call: 'alert("Safety number with @bob:\\n\\n12345 67890")', answer: (a) => a.accept(), expected: undefined },
  ];
  for (const { call, answer, expected } of cases) {
    await client.script(`window.__answer = 'pending'; setTimeout(() => { window.__answer = ${call}; }, 0)`);
    const { alert, text } = await client.alertText();
    assert.equal(text, /"([^"]*)"/.exec(call)[1].replace(/\\n/g, '\n'), call);
    await answer(alert);
    await client.waitFor(async () => (await client.script('return window.__answer')) !== 'pending', `the answer to ${call}`);
    assert.equal(await client.script('return window.__answer'), expected ?? null, call);
  }
});

// The sizes of the images in a window's _NET_WM_ICON: width, height, then
// width x height pixels, one after the other.
function iconSizes(windowId) {
  const raw = execFileSync('xprop', ['-len', '100000000', '-id', windowId, '-notype', '-f', '_NET_WM_ICON', '32c', '_NET_WM_ICON'],
    { encoding: 'utf8', maxBuffer: 64 << 20 });
  const m = /=\s*(.*)$/s.exec(raw);
  if (!m) return [];
  const values = m[1].split(',').map((v) => Number(v.trim()));
  const sizes = [];
  for (let i = 0; i + 1 < values.length; i += 2 + values[i] * values[i + 1]) sizes.push(`${values[i]}x${values[i + 1]}`);
  return sizes;
}

test('the window shows the program icon', { skip }, async () => {
  const tree = execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' });
  // The top-level window of the program (GTK also makes a small leader window).
  const id = /^\s+(0x[0-9a-f]+) "Tessarin": \("org\.tessarin\.Tessarin"/m.exec(tree);
  assert.ok(id, `the window is on the display:\n${tree}`);
  assert.deepEqual(iconSizes(id[1]).sort(), ['128x128', '256x256', '32x32']);
});

// The web process paints the page without GL and hands the window finished
// images; a GL driver in the program's own process (Mesa's software one pulls
// in its compiler, about 50 MiB) would only hold memory and slow the start.
test('the program draws its window without loading a GL driver', { skip }, async () => {
  assert.equal((await invoke('app_info', {})).ok, true, 'the page is up');
  const name = (pid) => fs.readFileSync(`/proc/${pid}/comm`, 'latin1').trim();
  const program = processesOf(client.home).find((pid) => name(pid) === 'tessarin');
  assert.ok(program, 'the program runs');
  const drivers = fs.readFileSync(`/proc/${program}/maps`, 'latin1').split('\n')
    .map((line) => line.split(/\s+/)[5] || '')
    .filter((file) => /(libEGL_mesa|libGLX_mesa|_dri\.so|libLLVM)/.test(file));
  assert.deepEqual([...new Set(drivers)], []);
});
