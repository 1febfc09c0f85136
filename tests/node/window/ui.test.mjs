// The page in the real window: two clients of the real `tessarin` executable
// against one local relay, driven through WebKitWebDriver.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { HANG_GUARD_MS } from './processes.mjs';

import {
  Client, NotificationBus, Relay, SCREENSHOT_DIR, By, encodePng, gifMediaPrefix, missingBinaries, removeTempDirs, reportFailure,
  startDisplay, startMediaHost, tempDir,
} from './ui_harness.mjs';

const skip = missingBinaries();

// A small gradient picture for the image test.
const PNG = encodePng(120, 80, (x, y) => [80 + x, 60 + y, 200]);
const HOSTILE = '<img src=x onerror="window.__pwned=1">&amp; "q" \'a\'';
// A file name that a right-to-left override would show as "invoice(B 7) exe.pdf".
const DISGUISED = 'invoice\u202Efdp.exe';

// Keys as a person types them, to whatever has the focus.
async function press(client, ...keys) {
  await client.d.actions().sendKeys(...keys).perform();
}

async function pressShiftTab(client) {
  await client.d.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();
}

async function focused(client) {
  return client.script(`const a = document.activeElement;
    return { id: a.id, tag: a.tagName, cls: a.className, text: a.textContent, modal: a.closest('.modal') ? a.closest('.modal').id : null };`);
}

// The account's data folder, and the names and contents of its files.
function dataFolder(client) {
  return path.join(client.home, '.tessarin');
}

function folderState(folder) {
  return Object.fromEntries(fs.readdirSync(folder).filter((f) => fs.statSync(path.join(folder, f)).isFile())
    .map((f) => [f, fs.readFileSync(path.join(folder, f)).toString('base64')]));
}

// Another valid account number, one character off.
function typoOf(number) {
  return (number[0] === 'A' ? 'B' : 'A') + number.slice(1);
}

describe('messenger page', { skip: skip ? `${skip}; build the tessarin and tessarin-relay targets` : false }, () => {
  let display;
  let bus;
  let media;
  let relay;
  let alice;
  let bob;
  const ids = {};
  let aliceNumber = '';

  before(async () => {
    display = await startDisplay();
    bus = new NotificationBus();
    await bus.start();
    media = await startMediaHost();
    relay = new Relay(tempDir('tessarin-relay-'), media.url);
    await relay.start();
    const env = { DISPLAY: display.display, DBUS_SESSION_BUS_ADDRESS: bus.address, LANG: 'C.UTF-8' };
    alice = new Client('alice', env);
    bob = new Client('bob', env, 1100);
    fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });
  });

  after(async () => {
    for (const c of [alice, bob]) if (c) await c.stop();
    if (relay) await relay.stop();
    if (media) await media.stop();
    if (bus) await bus.stop();
    if (display) await display.stop();
    removeTempDirs();
  });

  afterEach((t) => reportFailure(t, { clients: [alice, bob], relay }));

  // Counts the page's finished polls in window.__pollsDone, by wrapping the
  // command helper that the page's filing runs its commands through.
  async function countPolls(client) {
    await client.script(`if (window.__pollsDone === undefined) {
        window.__pollsDone = 0;
        const original = filingEnv.invoke;
        filingEnv.invoke = function (name, args) {
          const answer = original(name, args);
          if (name === 'poll') answer.then(() => {}, () => {}).then(() => { window.__pollsDone += 1; });
          return answer;
        };
      }`);
  }

  // Waits until two more of the page's polls have finished (countPolls first).
  // A poll starts only after the one before has filed and swept, so the second
  // has seen everything that happened before this call.
  async function twoMorePolls(client, what) {
    const seen = await client.script('return window.__pollsDone');
    await client.waitFor(async () => (await client.script('return window.__pollsDone')) >= seen + 2, what);
  }

  // The page's clock, held still from here on and moved only by the test:
  // the page reads time from Date.now alone.
  async function holdClock(client) {
    await client.script(`if (!window.__realNow) {
        window.__realNow = Date.now;
        window.__heldNow = Date.now();
        Date.now = () => window.__heldNow;
      }`);
  }
  async function advanceClock(client, ms) {
    await client.script('window.__heldNow += arguments[0]', ms);
  }
  async function releaseClock(client) {
    await client.script('if (window.__realNow) { Date.now = window.__realNow; delete window.__realNow; }');
  }

  // Every value the page keeps in local storage, by key.
  async function storedValues(client) {
    return client.script(`const out = {};
      for (let i = 0; i < localStorage.length; i++) {
        const k = localStorage.key(i);
        if (k.startsWith('tessarin.')) out[k] = localStorage.getItem(k);
      }
      return out;`);
  }

  // The keys of the image store, read without the page's own code.
  async function storedImageKeys(client) {
    return client.asyncScript(`const done = arguments[arguments.length - 1];
      const open = indexedDB.open('tessarin-images');
      open.onerror = () => done('cannot open: ' + open.error);
      open.onsuccess = () => {
        const request = open.result.transaction('images', 'readonly').objectStore('images').getAllKeys();
        request.onsuccess = () => { open.result.close(); done(request.result.map(String).sort()); };
        request.onerror = () => done('cannot read: ' + request.error);
      };`);
  }

  // How many images of the open conversation are decoded and show exactly
  // `dataUrl`; compared by length and hash, so that megabytes of text do not
  // cross WebDriver at every try.
  function fnv1a(s) {
    let h = 0x811c9dc5;
    for (let i = 0; i < s.length; i++) h = Math.imul(h ^ s.charCodeAt(i), 0x01000193) >>> 0;
    return h;
  }

  async function imagesShowing(client, dataUrl) {
    return client.script(`const fnv1a = ${fnv1a.toString()};
      return [...document.querySelectorAll('#messages img')].filter((i) => {
        const src = i.getAttribute('src') || '';
        return src.length === arguments[0] && fnv1a(src) === arguments[1] && i.complete && i.naturalWidth > 0;
      }).length;`, dataUrl.length, fnv1a(dataUrl));
  }

  // How far the conversation pane is from its end, in pixels.
  async function paneGap(client) {
    return client.script(`const p = document.getElementById('messages');
      return p.scrollHeight - p.scrollTop - p.clientHeight;`);
  }

  // Two painted frames of the page: scroll events have been handled.
  async function twoFrames(client) {
    await client.asyncScript(`const done = arguments[arguments.length - 1];
      requestAnimationFrame(() => requestAnimationFrame(() => done()));`);
  }

  // Sends a file as the file picker would.
  async function attach(client, file) {
    await client.script('document.getElementById("file-input").classList.remove("hidden")');
    await client.el('file-input').sendKeys(file);
    await client.script('document.getElementById("file-input").classList.add("hidden")');
  }

  // The page's size once the window manager is done with a resize: the same
  // answer three times in a row, 150 ms apart.
  async function settledSize(client) {
    let last = '';
    let same = 0;
    return client.waitFor(async () => {
      const size = await client.script('return window.innerWidth + "x" + window.innerHeight');
      same = size === last ? same + 1 : 0;
      last = size;
      if (same >= 2) return size;
      await new Promise((r) => setTimeout(r, 150));
      return null;
    }, 'the window size to settle');
  }

  // Creates an account through the sign-in and reveal screens; answers the
  // account number shown once.
  async function onboard(client, username, { byEnter = false } = {}) {
    await client.waitFor(async () => (await client.script('return document.getElementById("server").value')) !== '',
      'the relay field to be filled by app_info');
    await client.type('server', relay.url);
    await client.type('new-username', username);
    const remember = client.el('remember');
    if (!(await remember.isSelected())) await remember.click();
    if (byEnter) await client.el('new-username').sendKeys(Key.ENTER);
    else await client.click('create-btn');
    await client.waitVisible('reveal');
    const number = await client.text('reveal-number');
    assert.match(number, /^[0-9A-Z]{4}(-[0-9A-Z]{4}){5}$/);
    // The number wraps in its box, and only after a dash: each character's
    // line, and the character before every line break.
    const layout = await client.script(`const box = document.getElementById('reveal-number');
      const walker = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
      const chars = [];
      while (walker.nextNode()) {
        const t = walker.currentNode;
        for (let i = 0; i < t.length; i++) {
          const r = document.createRange();
          r.setStart(t, i);
          r.setEnd(t, i + 1);
          chars.push([t.data[i], Math.round(r.getBoundingClientRect().top)]);
        }
      }
      const before = [];
      for (let i = 1; i < chars.length; i++) if (chars[i][1] !== chars[i - 1][1]) before.push(chars[i - 1][0]);
      return { lines: new Set(chars.map((c) => c[1])).size, before };`);
    assert.ok(layout.lines > 1, `the number wraps (${JSON.stringify(layout)})`);
    assert.deepEqual(layout.before, Array(layout.lines - 1).fill('-'), 'lines break only after a dash');
    assert.equal(await client.el('reveal-continue').isEnabled(), false, 'Continue is disabled until the box is ticked');
    await client.click('ack-saved');
    assert.equal(await client.el('reveal-continue').isEnabled(), true);
    await client.click('ack-saved');
    assert.equal(await client.el('reveal-continue').isEnabled(), false, 'unticking disables Continue again');
    await client.click('ack-saved');
    await client.screenshot(`reveal-${username}`);
    await client.click('reveal-continue');
    await client.waitVisible('app');
    assert.equal(await client.text('me-name'), '@' + username);
    assert.match(await client.text('me-id'), /^[0-9a-f]{32}$/);
    // The number is shown nowhere after the reveal screen.
    assert.equal(await client.script('return document.body.innerText.includes(arguments[0])', number), false);
    ids[username] = await client.text('me-id');
    return number;
  }

  // WebDriver types characters of the Basic Multilingual Plane only: a text
  // with others (most emoji) goes into the field by script.
  async function send(client, text) {
    if (/[\u{10000}-\u{10FFFF}]/u.test(text)) await client.script('document.getElementById("draft").value = arguments[0]', text);
    else await client.type('draft', text);
    await client.click('send-btn');
  }

  async function waitForBubble(client, predicate, what, timeoutMs = HANG_GUARD_MS) {
    return client.waitFor(async () => (await client.bubbles()).find(predicate), what, timeoutMs);
  }

  test('the onboarding screen is shown at first start, with sign-in failures in the status line', async () => {
    await alice.start();
    await alice.waitVisible('login');
    assert.equal(await alice.visible('pane-create'), true);
    assert.equal(await alice.visible('pane-login'), false);
    assert.equal(await alice.visible('reveal'), false);
    assert.equal(await alice.visible('app'), false);
    assert.equal(await alice.script('return document.title'), 'Tessarin');
    await alice.screenshot('onboarding');

    await alice.type('server', relay.url);
    await alice.type('new-username', ' ab ');
    await alice.click('create-btn');
    await alice.waitFor(async () => (await alice.text('login-status')) === 'username must be at least 3 characters',
      'the short-username text');

    await alice.click('tab-login');
    assert.equal(await alice.visible('pane-login'), true);
    assert.equal(await alice.text('login-status'), '', 'switching tabs empties the status line');
    await alice.type('account-number', '   ');
    await alice.click('login-btn');
    await alice.waitFor(async () => (await alice.text('login-status')) === 'enter your account number',
      'the empty-number text');
    await alice.click('tab-create');

    // Enter in a field submits the open tab, from any of its fields.
    await alice.el('new-username').sendKeys(Key.ENTER);
    await alice.waitFor(async () => (await alice.text('login-status')) === 'username must be at least 3 characters',
      'Enter in the username field');
    await alice.click('tab-login');
    await alice.el('server').sendKeys(Key.ENTER);
    await alice.waitFor(async () => (await alice.text('login-status')) === 'enter your account number',
      'Enter in the relay field on the Log in tab');
    await alice.click('tab-create');
  });

  test('two accounts are created and become friends by request and acceptance', async () => {
    aliceNumber = await onboard(alice, 'alice');
    await bob.start();
    await onboard(bob, 'bob', { byEnter: true });
    await bob.screenshot('main-empty');

    await alice.click('friends-btn');
    await alice.waitVisible('friends-modal');
    await alice.type('add-username', 'bob');
    await alice.click('add-btn');
    await alice.waitFor(async () => (await alice.text('friends-body')).includes('request sent'), 'the pending row');
    assert.equal(await alice.script('return document.getElementById("add-username").value'), '');
    assert.deepEqual(await alice.storage('outgoing'), [{ username: 'bob', id: ids.bob }]);
    await alice.screenshot('friends-dialog-pending');
    await alice.click('friends-close');

    // Bob's poll files the request under the name the relay confirms.
    await bob.waitFor(async () => (await bob.text('req-badge')) === '1' && (await bob.visible('req-badge')), 'the request badge');
    await bob.click('friends-btn');
    await bob.waitFor(async () => (await bob.text('friends-body')).includes('@alicewants to be friends'),
      'the request row');
    assert.match(await bob.text('friends-body'), /Friend requests \(1\)/);
    await bob.screenshot('friends-dialog-request');
    await bob.waitFor(() => bus.notifications().some((n) => n.summary === 'Friend request' &&
      n.body === '@alice wants to be friends'), 'the friend-request notification');

    await bob.d.findElement(By.xpath('//div[@id="friends-body"]//button[text()="Accept"]')).click();
    await bob.waitFor(async () => (await bob.contactNames()).includes('@alice'), 'alice as a friend');
    assert.equal(await bob.text('chat-title'), '@alice', 'accepting opens the conversation');
    assert.equal(await bob.visible('req-badge'), false);
    await bob.click('friends-close');

    // Alice takes the acceptance under the name she asked for.
    await alice.waitFor(async () => (await alice.contactNames()).includes('@bob'), 'bob as a friend');
    assert.deepEqual(await alice.storage('outgoing'), []);
  });

  test('a dialog takes the focus and keeps Tab inside; Escape closes it; a request to yourself is refused', async () => {
    await alice.click('friends-btn');
    await alice.waitVisible('friends-modal');
    assert.equal((await focused(alice)).id, 'add-username', 'opening moves the focus into the dialog');
    // Give the dialog a row with buttons, so that Tab has more than the head to go through.
    await alice.script(`localStorage.setItem('tessarin.' + me.id + '.blocked', JSON.stringify([arguments[0]])); renderFriendsMenu();`,
      '0123456789abcdef0123456789abcdef');
    const stops = await alice.script(`return focusables(document.getElementById('friends-modal')).length`);
    assert.ok(stops >= 4, `close, field, Send request and Unblock are reachable (${stops})`);
    const seen = new Set();
    for (let i = 0; i < stops; i++) {
      await press(alice, Key.TAB);
      const f = await focused(alice);
      assert.equal(f.modal, 'friends-modal', `Tab ${i + 1} stays in the dialog (at ${JSON.stringify(f)})`);
      seen.add(f.id + '|' + f.text);
    }
    assert.equal(seen.size, stops, 'Tab visits every control of the dialog');
    assert.equal((await focused(alice)).id, 'add-username', 'a full round of Tab comes back to the start');
    await pressShiftTab(alice);
    assert.equal((await focused(alice)).id, 'friends-close');
    await pressShiftTab(alice);
    assert.equal((await focused(alice)).text, 'Unblock', 'Shift+Tab from the first wraps to the last');
    await alice.d.findElement(By.xpath('//div[@id="friends-body"]//button[text()="Unblock"]')).click();

    // Our own name in any case, or our own id: refused before anything is sent.
    for (const self of ['alice', ' ALICE ', ids.alice]) {
      await alice.type('add-username', self);
      await alice.el('add-username').sendKeys(Key.ENTER);
      const { alert, text } = await alice.alertText();
      assert.equal(text, "You can't send a friend request to yourself.", JSON.stringify(self));
      await alert.accept();
      assert.equal(await alice.script('return document.getElementById("add-username").value'), self, 'the field keeps its text');
    }
    assert.deepEqual(await alice.storage('outgoing'), []);
    assert.match(await alice.text('friends-body'), /^No requests yet/);
    await alice.el('add-username').clear();

    await press(alice, Key.ESCAPE);
    assert.equal(await alice.visible('friends-modal'), false, 'Escape closes the dialog');
    assert.equal((await focused(alice)).id, 'friends-btn', 'the focus returns to the button that opened it');

    await alice.click('qr-btn');
    await alice.waitVisible('qr-modal');
    assert.equal((await focused(alice)).id, 'qr-close');
    await press(alice, Key.TAB);
    assert.equal((await focused(alice)).id, 'qr-close', 'the only control keeps the focus');
    await press(alice, Key.ESCAPE);
    assert.equal(await alice.visible('qr-modal'), false);
    assert.equal((await focused(alice)).id, 'qr-btn');
  });

  test('messages travel both ways, HTML in them shows as text, and a message raises a notification', async () => {
    await alice.openConversation('@bob');
    const html = 'hello <b>bob</b> & <script>window.__pwned=1</script>';
    await send(alice, html);
    await waitForBubble(alice, (b) => b.text === html && !b.time.includes('sending') && !b.time.includes('failed'),
      'the bubble marked sent');

    const got = await waitForBubble(bob, (b) => b.text === html, 'the message at bob');
    assert.match(got.cls, /\bthem\b/);
    assert.equal(await bob.script('return document.querySelectorAll("#messages b, #messages script").length'), 0);
    assert.equal(await bob.script('return window.__pwned === undefined'), true);

    // Alice has no conversation open: bob's reply counts as unread and notifies.
    await alice.script('closeActive(); renderContacts(); renderMessages();');
    const reply = 'hi <i>alice</i> & co';
    await send(bob, reply);
    await alice.waitFor(() => bus.notifications().some((n) => n.summary === '@bob' &&
      n.body === 'hi &lt;i&gt;alice&lt;/i&gt; &amp; co'), 'the message notification (body escaped once, by the shell)');
    await alice.waitFor(async () => alice.script('return (document.querySelector("#contacts .badge.unread") || {}).textContent'),
      'the unread badge');
    assert.equal(await alice.script('return document.querySelector("#contacts .badge.unread").textContent'), '1');
    await alice.openConversation('@bob');
    assert.equal(await alice.script('return document.querySelector("#contacts .badge.unread")'), null,
      'opening the conversation clears the badge');
    await waitForBubble(alice, (b) => b.text === reply, 'the reply at alice');
    await alice.screenshot('conversation');
  });

  test('friend rows, the timer menu and the emoji picker work from the keyboard; every field is labelled', async () => {
    await alice.script('closeActive(); renderContacts(); renderMessages();');
    await alice.script('document.getElementById("friends-btn").focus()');
    await press(alice, Key.TAB);
    const row = await focused(alice);
    assert.equal(row.tag, 'BUTTON', 'a friend row is a button');
    assert.match(row.cls, /\bcontact\b/);
    await press(alice, Key.ENTER);
    await alice.waitFor(async () => (await alice.text('chat-title')) === '@bob', 'Enter opens the conversation');

    // Opened from the keyboard, the timer menu takes the focus; Escape gives it back.
    await alice.script('document.getElementById("timer-btn").focus()');
    await press(alice, Key.ENTER);
    await alice.waitVisible('timer-menu');
    assert.deepEqual(await alice.script('return [...document.getElementById("timer-menu").children].map((n) => n.tagName + " " + n.textContent)'),
      ['Off', '1 minute', '5 minutes', '1 hour', '6 hours', '1 day', '1 week'].map((t) => 'BUTTON ' + t));
    assert.equal((await focused(alice)).text, 'Off');
    await press(alice, Key.ESCAPE);
    assert.equal(await alice.visible('timer-menu'), false, 'Escape closes the timer menu');
    assert.equal((await focused(alice)).id, 'timer-btn');

    // The menu opens right under its button, in a wide window too, and marks
    // the current choice (set here without telling bob).
    const menuPlace = () => alice.script(`const b = document.getElementById('timer-btn').getBoundingClientRect();
      const m = document.getElementById('timer-menu').getBoundingClientRect();
      return { dx: m.left - b.left, dy: m.top - b.bottom, right: m.right, width: window.innerWidth,
        current: [...document.querySelectorAll('#timer-menu .menu-item.current[aria-pressed="true"]')].map((n) => n.textContent) };`);
    const defaultRect = await alice.windowRect();
    try {
      for (const [width, name] of [[defaultRect.width, 'timer-menu-under-button'], [2000, 'timer-menu-under-button-wide']]) {
        await alice.d.manage().window().setRect({ width, height: defaultRect.height });
        await settledSize(alice);
        await alice.script(`store.setDisappear(active, ${width === 2000 ? 300 : 0}); updateTimerBtn();`);
        await alice.click('timer-btn');
        await alice.waitVisible('timer-menu');
        const place = await menuPlace();
        assert.ok(Math.abs(place.dx) <= 4 && place.dy >= 0 && place.dy <= 8, `under its button at ${width} px: ${JSON.stringify(place)}`);
        assert.ok(place.right <= place.width, 'inside the window');
        assert.deepEqual(place.current, [width === 2000 ? '5 minutes' : 'Off']);
        await alice.screenshot(name);
        await alice.click('timer-btn');
        assert.equal(await alice.visible('timer-menu'), false);
      }
    } finally {
      await alice.script('store.setDisappear(active, 0); updateTimerBtn(); hide(document.getElementById("timer-menu"));');
      await alice.d.manage().window().setRect({ width: defaultRect.width, height: defaultRect.height });
      await settledSize(alice);
    }

    await alice.script('document.getElementById("emoji-btn").focus()');
    await press(alice, Key.ENTER);
    await alice.waitVisible('emoji-picker');
    assert.equal((await focused(alice)).text, '😀', 'the first emoji has the focus');
    await press(alice, Key.TAB, Key.ENTER);
    assert.equal(await alice.script('return document.getElementById("draft").value'), '😁', 'Tab and Enter pick the second');
    assert.equal((await focused(alice)).id, 'draft');
    await alice.el('draft').clear();

    // A click opens it without moving the focus; Escape closes it all the same.
    await alice.click('emoji-btn');
    await alice.waitVisible('emoji-picker');
    assert.equal((await focused(alice)).modal, null);
    assert.notEqual((await focused(alice)).cls, 'emoji', 'a click leaves the focus where it was');
    const grid = await alice.script(`const p = document.getElementById('emoji-picker');
      const cells = [...p.querySelectorAll('.emoji')];
      const tops = new Set(cells.map((c) => c.offsetTop));
      return {
        columns: getComputedStyle(p).gridTemplateColumns.split(' ').map(parseFloat),
        widths: cells.slice(0, 8).map((c) => c.getBoundingClientRect().width),
        perRow: cells.filter((c) => c.offsetTop === cells[0].offsetTop).length,
        rows: tops.size,
        overflowX: p.scrollWidth - p.clientWidth,
      };`);
    assert.equal(grid.columns.length, 8);
    assert.ok(grid.columns.every((w) => Math.abs(w - grid.columns[0]) < 0.01), `equal columns: ${grid.columns}`);
    assert.ok(grid.widths.every((w) => Math.abs(w - grid.widths[0]) < 0.01), `equal cells: ${grid.widths}`);
    assert.equal(grid.perRow, 8);
    assert.equal(grid.rows, 9, '66 emoji in rows of 8');
    assert.ok(grid.overflowX <= 0, `nothing sticks out sideways (${grid.overflowX} px)`);

    // Each emoji is drawn as wide as the colour emoji font draws it: no text
    // font with outline emoji comes first, in the picker, the list or a bubble.
    const outlines = await alice.script(`const probe = document.createElement('span');
      probe.style.cssText = 'position:absolute;white-space:pre;font-family:"Noto Color Emoji"';
      document.body.appendChild(probe);
      const wrong = [];
      const width = (node) => { const r = document.createRange(); r.selectNodeContents(node); return r.getBoundingClientRect().width; };
      for (const cell of document.querySelectorAll('#emoji-picker .emoji')) {
        probe.style.fontSize = getComputedStyle(cell).fontSize;
        probe.textContent = cell.textContent;
        if (Math.abs(width(cell) - width(probe)) > 0.5) wrong.push(cell.textContent);
      }
      probe.remove();
      return wrong;`);
    assert.deepEqual(outlines, [], 'emoji drawn by another font');
    const stacks = await alice.script(`return ['#emoji-picker .emoji', '#contacts .contact-name', '#messages .msg .text', '#draft', '#me-id']
      .map((sel) => getComputedStyle(document.querySelector(sel)).fontFamily);`);
    for (const stack of stacks) assert.match(stack, /^"?Tessarin Emoji"?,/, 'the emoji face leads every stack');
    await alice.screenshot('emoji-picker-keyboard');
    await press(alice, Key.ESCAPE);
    assert.equal(await alice.visible('emoji-picker'), false, 'Escape closes the emoji picker');

    // What a screen reader announces for each field and icon button.
    const unnamed = await alice.script(`const name = (n) => (n.getAttribute('aria-label') ||
        [...(n.labels || [])].map((l) => l.textContent).join(' ')).trim();
      return [...document.querySelectorAll('input, .icon-btn, #me-id')].filter((n) => name(n) === '')
        .map((n) => n.id || n.outerHTML);`);
    assert.deepEqual(unnamed, []);
  });

  test('the two clients\' sessions run the post-quantum ratchet', async () => {
    // Alice's vault as she saved it after reading bob's reply. Her ratchet has
    // stopped negotiating only if that reply carried a post-quantum message:
    // an empty field is refused, since version 1 is required of the peer.
    const vault = path.join(alice.home, '.tessarin', 'identity.key');
    const tool = path.join(process.env.TESSARIN_BIN_DIR || '', 'vault_sessions');
    const sessions = execFileSync(tool, [vault, aliceNumber], { encoding: 'utf8' })
      .split('\n').filter(Boolean).map((line) => JSON.parse(line));
    const withBob = sessions.find((s) => s.peer === ids.bob);
    assert.ok(withBob, `a session with bob among ${JSON.stringify(sessions)}`);
    assert.equal(withBob.version, 1);
    assert.equal(withBob.negotiating, false);
  });

  test('the QR dialog shows the own code and the update banner follows the update event', async () => {
    await alice.click('qr-btn');
    await alice.waitVisible('qr-modal');
    assert.equal(await alice.text('qr-label'), '@alice');
    assert.equal(await alice.script('return document.querySelectorAll("#qr-holder svg").length'), 1);
    await alice.screenshot('qr-dialog');
    // The code on screen reads back as the QR payload.
    const decoded = execFileSync('zbarimg', ['--raw', '-q', path.join(SCREENSHOT_DIR, 'ui-qr-dialog.png')],
      { stdio: ['ignore', 'pipe', 'ignore'] }).toString().trim();
    assert.equal(decoded, 'tessarin:alice');
    await alice.click('qr-close');
    assert.equal(await alice.visible('qr-modal'), false);

    // The shell's event path, as the update task uses it.
    const banner = async (payload) => {
      await alice.script('window.__tessarinShell.emit("update", arguments[0])', payload);
      return alice.text('update-banner');
    };
    assert.equal(await alice.visible('update-banner'), false);
    assert.equal(await banner({ state: 'available', version: '9.1.0' }), '⬇ Update available (v9.1.0) — downloading…');
    assert.equal(await alice.visible('update-banner'), true);
    assert.equal(await banner({ state: 'downloading', version: '9.1.0' }), '⬇ Updating to v9.1.0… 0%');
    assert.equal(await banner({ state: 'downloading', version: '9.1.0', pct: 42 }), '⬇ Updating to v9.1.0… 42%');
    assert.equal(await banner({ state: 'elsewhere' }), '⬇ Updating to v9.1.0… 42%');
    assert.equal(await banner({ state: 'available', version: '<b>9</b>' }), '⬇ Update available (v<b>9</b>) — downloading…');
    assert.equal(await alice.script('return document.querySelectorAll("#update-banner *").length'), 0);
    assert.equal(await banner(null), '⬇ Update available (v<b>9</b>) — downloading…', 'no payload: the text stays');
    assert.equal(await banner({ state: 'installing', version: '9.1.0' }), 'Installing update — the app will restart…');
    await alice.screenshot('update-banner');
    // The banner is never hidden again; take it out of the way for the rest.
    await alice.script('document.getElementById("update-banner").classList.add("hidden")');
  });

  test('a hostile nickname and a forged request name show as text', async () => {
    await alice.click('rename-btn');
    const { alert, text } = await alice.alertText();
    assert.equal(text, 'Nickname for @bob (leave blank to clear):');
    await alert.sendKeys(HOSTILE);
    await alert.accept();
    await alice.waitFor(async () => (await alice.contactNames()).includes(HOSTILE), 'the nickname in the list');
    assert.equal(await alice.text('chat-title'), HOSTILE);
    assert.equal(await alice.script('return document.querySelectorAll("#contacts img, #chat-title img").length'), 0);
    assert.equal(await alice.script('return window.__pwned === undefined'), true);
    await alice.screenshot('hostile-nickname');

    // Blank clears the nickname again.
    await alice.click('rename-btn');
    const second = await alice.alertText();
    await second.alert.sendKeys('   ');
    await second.alert.accept();
    await alice.waitFor(async () => (await alice.text('chat-title')) === '@bob', 'the nickname cleared');

    // Entries as a modified peer could send them: a request claiming markup as
    // its name, and one claiming a real user's name from another id. Neither
    // name is confirmed by the relay, so both show the sender id's start.
    const strangers = ['0123456789abcdef0123456789abcdef', 'fedcba9876543210fedcba9876543210'];
    await bob.asyncScript(`const done = arguments[arguments.length - 1];
      filing.fileBatch(filingEnv, [
        { from: arguments[0], kind: 'friend_request', username: '<b>mallory</b>', text: '', attachments: [], verified: true, keyChanged: false },
        { from: arguments[1], kind: 'friend_request', username: 'alice', text: '', attachments: [], verified: true, keyChanged: false },
        { from: arguments[1], kind: 'friend_accept', username: 'alice', text: '', attachments: [], verified: true, keyChanged: false },
        { from: arguments[0], kind: 'message', username: 'alice', text: 'not a friend', attachments: [], verified: true, keyChanged: false },
      ]).then(() => { renderContacts(); done(); });`, strangers[0], strangers[1]);
    const requests = await bob.storage('requests');
    assert.deepEqual(requests.map((r) => r.username), ['01234567', 'fedcba98']);
    assert.equal(await bob.storage('convo.' + strangers[0]), null, 'a stranger\'s message is dropped');
    assert.equal(await bob.storage('convo.' + strangers[1]), null);
    assert.deepEqual((await bob.storage('contacts')).map((c) => c.id), [ids.alice],
      'an acceptance nobody asked for makes no friend');
    await bob.click('friends-btn');
    const body = await bob.text('friends-body');
    assert.match(body, /@01234567wants to be friends/);
    assert.match(body, /@fedcba98wants to be friends/);
    assert.equal(await bob.script('return document.querySelectorAll("#friends-body b").length'), 0);
    await bob.screenshot('forged-requests');
    for (let i = 0; i < 2; i++) {
      await bob.d.findElement(By.xpath('//div[@id="friends-body"]//button[text()="Decline"]')).click();
    }
    await bob.waitFor(async () => (await bob.text('friends-body')) === 'No requests yet. Add a friend by username above.',
      'the empty dialog');
    await bob.click('friends-close');
  });

  test('an image, a file and a GIF reach the friend', async () => {
    const dir = tempDir('tessarin-files-');
    const png = path.join(dir, 'dot.png');
    const txt = path.join(dir, 'notes & <list>.txt');
    fs.writeFileSync(png, PNG);
    fs.writeFileSync(txt, 'x'.repeat(1536));
    // The chooser is never shown; WebDriver hands it the path directly.
    await alice.script('document.getElementById("file-input").classList.remove("hidden")');
    await alice.el('file-input').sendKeys(png);
    await waitForBubble(bob, (b) => b.imgs.some((s) => s && s.startsWith('data:image/png;base64,')), 'the image at bob');
    await alice.el('file-input').sendKeys(txt);
    const chip = await waitForBubble(bob, (b) => b.all.includes('📄 notes & <list>.txt (1.5 KB)'), 'the file chip at bob');
    assert.ok(chip);
    await alice.script('document.getElementById("file-input").classList.add("hidden")');
    const sentAtAlice = await alice.bubbles();
    assert.ok(sentAtAlice.filter((b) => /\bme\b/.test(b.cls)).slice(-2).every((b) => !/sending|failed/.test(b.time)),
      'both own sends are marked sent');

    await alice.click('emoji-btn');
    await alice.waitVisible('emoji-picker');
    assert.equal(await alice.script('return document.querySelectorAll("#emoji-picker .emoji").length'), 66);
    await alice.screenshot('emoji-picker');
    await alice.d.findElement(By.css('#emoji-picker .emoji:nth-child(1)')).click();
    assert.equal(await alice.script('return document.getElementById("draft").value'), '😀');
    assert.equal(await alice.visible('emoji-picker'), false);
    await alice.el('draft').clear();

    await alice.click('gif-btn');
    await alice.waitVisible('gif-picker');
    const tiles = await alice.waitFor(async () => {
      const srcs = await alice.script('return [...document.querySelectorAll("#gif-grid img.gif")].map((i) => i.src)');
      return srcs.length ? srcs : null;
    }, 'GIF tiles').catch(() => null);
    const grid = await alice.text('gif-grid');
    if (!tiles || tiles.length === 0) assert.fail(`the GIF picker shows no tiles: ${grid}`);
    assert.ok(tiles.every((s) => s.startsWith(media.url + '/preview/')), 'previews come from the media host');
    await alice.waitFor(() => media.requests.some((r) => r.byPage && r.url.startsWith('/preview/')), 'a preview fetched');
    await alice.screenshot('gif-picker');
    // A tile is a button named by the GIF's title; the keyboard sends it.
    assert.deepEqual(await alice.script(`return [...new Set([...document.querySelectorAll('#gif-grid > *')]
      .map((t) => t.tagName + ' ' + (t.getAttribute('aria-label') !== '' && t.querySelector('img.gif') !== null)))]`),
    ['BUTTON true']);
    await alice.script('document.querySelector("#gif-grid .gif-tile").focus()');
    await press(alice, Key.ENTER);
    assert.equal(await alice.visible('gif-picker'), false);
    const fromMedia = (b) => b.imgs.some((s) => s && s.startsWith(media.url + '/full/'));
    const own = await waitForBubble(alice, (b) => fromMedia(b) && !/sending/.test(b.time), 'the own GIF record settled');
    // The back end downloads GIFs only from the media host it was built for.
    if (media.url.startsWith(gifMediaPrefix())) {
      assert.doesNotMatch(own.time, /failed/, 'send_gif succeeded');
      await waitForBubble(bob, (b) => b.imgs.some((s) => s && s.startsWith('data:image/gif;base64,')), 'the GIF at bob');
      assert.ok(media.requests.some((r) => !r.byPage && r.url.startsWith('/full/')), 'the back end fetched the full GIF');
    } else {
      assert.match(own.time, / · ⚠ failed — tap to retry$/, 'a GIF from another host is refused');
      assert.ok(!media.requests.some((r) => !r.byPage), 'the back end fetched nothing from the other host');
      await alice.script(`[...document.querySelectorAll('#messages .msg.failed')].pop().click();`);
      const { alert, text } = await alice.alertText();
      assert.equal(text, 'Re-attach the file to resend it.');
      await alert.accept();
    }
    await bob.screenshot('attachments');
  });

  test('a disguised file name cannot reorder what follows it, and an image that does not decode shows as a chip', async () => {
    const dir = tempDir('tessarin-files-');
    const disguised = path.join(dir, DISGUISED);
    const broken = path.join(dir, 'broken.png');
    fs.writeFileSync(disguised, Buffer.from([0x4d, 0x5a, 0x90, 0, 3, 0, 0]));
    fs.writeFileSync(broken, 'not a png at all');
    await alice.script('document.getElementById("file-input").classList.remove("hidden")');
    await alice.el('file-input').sendKeys(disguised);
    await alice.el('file-input').sendKeys(broken);
    await alice.script('document.getElementById("file-input").classList.add("hidden")');

    // The name is shown without the override, in the order its characters
    // came, isolated between the icon and the size.
    await waitForBubble(bob, (b) => b.all.includes('invoicefdp.exe'), 'the disguised file at bob');
    const chip = await bob.script(`const name = [...document.querySelectorAll('#messages .chip bdi')].find((n) => n.textContent === arguments[0]);
      const box = (n) => { const r = n.getBoundingClientRect(); return { left: r.left, right: r.right }; };
      const size = name.nextElementSibling.firstChild;
      const chars = [...size.data].map((_, i) => { const r = document.createRange(); r.setStart(size, i); r.setEnd(size, i + 1); return box(r); });
      return { text: name.parentNode.textContent, bidi: getComputedStyle(name).unicodeBidi,
        icon: box(name.previousElementSibling), name: box(name), chars };`, 'invoicefdp.exe');
    assert.equal(chip.text, '📄 invoicefdp.exe (7 B)');
    assert.equal(chip.bidi, 'isolate');
    // One line of text: the icon's space, then the name, with no gap of a flex row between.
    assert.ok(chip.icon.right <= chip.name.left + 0.5 && chip.name.left - chip.icon.right < 1,
      `the icon comes first: ${JSON.stringify(chip)}`);
    for (let i = 0; i < chip.chars.length; i++) {
      assert.ok(chip.chars[i].left >= chip.name.right - 1 && (i === 0 || chip.chars[i].left >= chip.chars[i - 1].left),
        `the size follows the name in reading order: ${JSON.stringify(chip)}`);
    }

    // The data URL is well formed, so only the decoder finds the fault; both
    // sides then show the warning chip with the name, never a broken image.
    for (const c of [bob, alice]) {
      const shown = await waitForBubble(c, (b) => b.all.includes('⚠ broken.png'), `the broken image's chip at ${c.name}`);
      assert.deepEqual(shown.imgs, [], 'no image element left');
      assert.equal(await c.script(`return [...document.querySelectorAll('#messages .chip.warn bdi')].some((n) => n.textContent === 'broken.png')`), true);
    }
    await bob.screenshot('disguised-and-broken');

    // Every other text from outside is drawn isolated too.
    const texts = await bob.script(`return ['#me-name bdi', '#chat-title bdi', '#contacts .contact-name bdi', '#messages .msg .text']
      .map((sel) => { const n = document.querySelector(sel); return n ? sel + ' ' + getComputedStyle(n).unicodeBidi : sel + ' missing'; });`);
    assert.deepEqual(texts, ['#me-name bdi', '#chat-title bdi', '#contacts .contact-name bdi', '#messages .msg .text'].map((s) => s + ' isolate'));
  });

  test('a send while the relay is down fails and a retry after it is back is sent', async () => {
    await relay.stop();
    await send(alice, 'while the relay is down');
    const failed = await waitForBubble(alice, (b) => b.text === 'while the relay is down' && b.time.endsWith(' · ⚠ failed — tap to retry'),
      'the failed mark');
    assert.match(failed.cls, /\bfailed\b/);
    await alice.screenshot('failed-send');
    await relay.start(); // same port and state folder
    // The failed bubble is a control the keyboard reaches; Enter retries.
    assert.equal(await alice.script(`for (const b of document.querySelectorAll('#messages .msg.failed')) {
        if (b.querySelector('.text') && b.querySelector('.text').textContent === arguments[0]) {
          b.focus();
          return document.activeElement === b && b.getAttribute('role') === 'button' && b.tabIndex === 0;
        }
      }
      return false;`, 'while the relay is down'), true);
    await press(alice, Key.ENTER);
    await waitForBubble(alice, (b) => b.text === 'while the relay is down' && !/failed|sending/.test(b.time), 'the retry sent');
    await waitForBubble(bob, (b) => b.text === 'while the relay is down', 'the retried text at bob');
  });

  test('both pages show the same safety number', async () => {
    const rect = await alice.windowRect();
    await alice.click('verify-btn');
    const a = await alice.alertText();
    await alice.screenGrab('safety-number', display.framebuffer, rect);
    await a.alert.accept();
    await bob.click('verify-btn');
    const b = await bob.alertText();
    await b.alert.accept();
    const digits = (t) => t.replace(/\D/g, '');
    assert.match(a.text, /^Safety number with @bob:\n\n[\d\s]+\n\nCompare this with them over a trusted channel\.$/);
    assert.match(b.text, /^Safety number with @alice:\n\n/);
    assert.equal(digits(a.text).length, 60);
    assert.equal(digits(a.text), digits(b.text));
  });

  test('a disappearing timer reaches the friend and the message expires on both sides', async () => {
    // Both pages' clocks stand still until the test moves them, so that how
    // long the machine takes has no say in what expires.
    for (const c of [alice, bob]) await holdClock(c);
    try {
      await disappearingMessageExpiresAfterItsMinute();
    } finally {
      for (const c of [alice, bob]) await releaseClock(c);
    }
  });

  async function disappearingMessageExpiresAfterItsMinute() {
    await alice.click('timer-btn');
    await alice.waitVisible('timer-menu');
    await alice.screenshot('timer-menu');
    await alice.d.findElement(By.xpath('//div[@id="timer-menu"]/button[text()="1 minute"]')).click();
    assert.equal(await alice.text('timer-btn'), '⏱ 1 minute');
    await waitForBubble(alice, (b) => b.all === '⏱ You set disappearing messages to 1 minute', 'alice\'s system line');
    await waitForBubble(bob, (b) => b.all === '⏱ Disappearing messages set to 1 minute', 'bob\'s system line');
    assert.equal(await bob.text('timer-btn'), '⏱ 1 minute');
    await send(alice, 'this will vanish');
    await waitForBubble(bob, (b) => b.text === 'this will vanish', 'the timed message at bob');

    // Turning the timer off stamps nothing retroactively and expires nothing.
    await alice.click('timer-btn');
    await alice.d.findElement(By.xpath('//div[@id="timer-menu"]/button[text()="Off"]')).click();
    await waitForBubble(bob, (b) => b.all === '⏱ Disappearing messages turned off', 'the timer off at bob');
    await send(alice, 'this one stays');
    await waitForBubble(bob, (b) => b.text === 'this one stays', 'the lasting message at bob');

    // A minute less a millisecond later, polls (each ends with a sweep) keep
    // the timed message on both sides; at the minute it goes.
    const shows = async (c) => (await c.bubbles()).some((b) => b.text === 'this will vanish');
    for (const c of [alice, bob]) {
      await countPolls(c);
      await advanceClock(c, 60000 - 1);
    }
    for (const c of [alice, bob]) {
      await twoMorePolls(c, `two polls at ${c.name} just before the minute`);
      assert.ok(await shows(c), `nothing expired at ${c.name} before its minute`);
    }
    for (const c of [alice, bob]) await advanceClock(c, 1);
    for (const c of [alice, bob]) await c.waitFor(async () => !(await shows(c)), `expiry at ${c.name}`);
    for (const c of [alice, bob]) {
      const texts = (await c.bubbles()).map((b) => b.text || b.all);
      assert.ok(texts.includes('this one stays'), `${c.name} keeps the message sent after the timer was off`);
      assert.ok(!texts.some((t) => /disappearing messages set to 1 minute/i.test(t)), `${c.name}'s stamped system line expired`);
    }
  }

  test('a 2 MB photo joins a conversation with history, and every record and the photo stay on both sides', async () => {
    await alice.openConversation('@bob');
    await bob.openConversation('@alice');
    const settled = (text) => (b) => b.text === text && !/sending|failed/.test(b.time);
    await send(alice, 'history before the photo 😀');
    await waitForBubble(bob, (b) => b.text === 'history before the photo 😀', 'the emoji line at bob');
    await waitForBubble(alice, settled('history before the photo 😀'), 'the emoji line sent');
    await send(bob, 'send it 🎉');
    await waitForBubble(alice, (b) => b.text === 'send it 🎉', 'the reply at alice');
    await waitForBubble(bob, settled('send it 🎉'), 'the reply sent');
    const sides = [[alice, ids.bob], [bob, ids.alice]];
    const before = {};
    for (const [c, peer] of sides) before[c.name] = await c.storage('convo.' + peer);

    // Noise does not compress: a PNG of about 2 MB, as large as a phone photo.
    const noise = crypto.randomBytes(820 * 820 * 3);
    const photo = encodePng(820, 820, (x, y) => [...noise.subarray((y * 820 + x) * 3, (y * 820 + x) * 3 + 3)]);
    assert.ok(photo.length > 2000000, `photo of ${photo.length} bytes`);
    const file = path.join(tempDir('tessarin-photo-'), 'photo.png');
    fs.writeFileSync(file, photo);
    ids.photo = 'data:image/png;base64,' + photo.toString('base64');
    await attach(alice, file);
    await bob.waitFor(async () => (await imagesShowing(bob, ids.photo)) === 1, 'the photo at bob');
    await send(alice, '👍');
    await waitForBubble(bob, (b) => b.text === '👍', 'the reply after the photo at bob');
    await waitForBubble(alice, settled('👍'), 'the reply after the photo sent');

    for (const [c, peer] of sides) {
      const after = await c.storage('convo.' + peer);
      assert.deepEqual(after.slice(0, -2), before[c.name], `${c.name} keeps every earlier record as it was`);
      const [withPhoto, thumbs] = after.slice(-2);
      assert.equal(withPhoto.mine, c === alice);
      assert.equal(withPhoto.atts.length, 1);
      const att = withPhoto.atts[0];
      assert.equal(att.kind, 'image');
      assert.equal(att.filename, 'photo.png');
      assert.equal(typeof att.ref, 'string', `${c.name} keeps the bytes in the image store`);
      assert.equal('dataUrl' in att, false, `${c.name} keeps no bytes in the record`);
      assert.ok((await storedImageKeys(c)).includes(att.ref));
      if (c === alice) assert.equal(withPhoto.status, 'sent');
      assert.equal(thumbs.text, '👍');
      assert.equal(await imagesShowing(c, ids.photo), 1, `${c.name} shows the photo`);
      assert.equal(await c.visible('storage-alert'), false);
    }
    await bob.screenshot('photo');
  });

  test('a reopened conversation follows its end while it grows, until the reader scrolls up', async () => {
    // A block appended right after the jump to the end, before its scroll
    // event, stands for an image that grew the pane in between.
    const growth = `const b = document.createElement('div');
      b.className = 'test-growth';
      b.style.height = arguments[0] + 'px';
      document.getElementById('messages').appendChild(b);`;
    const grow = (px) => bob.script(growth, px);
    await bob.script(`closeActive(); renderMessages(); selectContact(arguments[1]); ${growth}`, 900, ids.alice);
    await bob.waitFor(async () => (await paneGap(bob)) < 2, 'the pane back at its end after growing', 10000);
    // Scroll events during the page's own smooth scroll (a record that came
    // in at the end of the last test starts one) are not the reader's: the
    // reader's move below must come after it.
    await bob.waitFor(async () => bob.script('return Date.now() >= smoothUntil'), 'the page\'s smooth scroll to end');

    // Scrolled up by the reader: growth below no longer moves the pane.
    await bob.script('document.getElementById("messages").scrollTop = 0;');
    await twoFrames(bob);
    await grow(600);
    await bob.script('keepPinned();'); // what a finished image load does
    await twoFrames(bob);
    assert.equal(await bob.script('return document.getElementById("messages").scrollTop'), 0, 'the reader\'s place is kept');

    // Back at the end, it follows again.
    await bob.script('const p = document.getElementById("messages"); p.scrollTop = p.scrollHeight;');
    await twoFrames(bob);
    await grow(300);
    await bob.script('keepPinned();');
    await bob.waitFor(async () => (await paneGap(bob)) < 2, 'the pane following again', 10000);
    await bob.script('document.querySelectorAll(".test-growth").forEach((b) => b.remove());');
  });

  test('a full storage keeps everything stored, says so, and files the waiting messages once there is room', async () => {
    await countPolls(bob);
    const pollsFrom = async () => {
      const seen = await bob.script('return window.__pollsDone');
      return () => bob.waitFor(async () => (await bob.script('return window.__pollsDone')) >= seen + 2, 'two more polls at bob');
    };
    const stored = await storedValues(bob);
    const images = await storedImageKeys(bob);
    const conversation = stored[`tessarin.${ids.bob}.convo.${ids.alice}`];
    assert.ok(conversation, 'the conversation is stored under the key the page uses');

    // Local storage, full to the last character under keys of the test's own:
    // large strings first, then halves, a bounded number of tries.
    const fill = await bob.script(`let size = 1 << 20;
      let n = 0;
      for (let tries = 0; tries < 200 && size > 0; tries++) {
        try {
          localStorage.setItem('test.fill.' + n, 'x'.repeat(size));
          n += 1;
        } catch (_) {
          size >>= 1;
        }
      }
      return { n, full: size === 0 };`);
    assert.ok(fill.full, `local storage filled (${JSON.stringify(fill)})`);

    await send(alice, 'while the storage is full');
    await bob.waitVisible('storage-alert');
    assert.equal(await bob.text('storage-alert'), "Storage is full: the latest change couldn't be saved. " +
      'Nothing already saved was deleted, and new messages wait in the app until there is room. Removing a conversation frees space.');
    await bob.screenshot('storage-full');
    // A text that cannot be stored is not sent and goes back into the field.
    await send(bob, 'typed while full');
    await bob.waitFor(async () => (await bob.script('return document.getElementById("draft").value')) === 'typed while full',
      'the unsent text back in the field');
    const waited = await pollsFrom();
    await waited();
    assert.deepEqual(await storedValues(bob), stored, 'nothing stored was changed or removed');
    assert.ok(!(await bob.bubbles()).some((b) => /while full|storage is full/.test(b.text)));

    await bob.script(`const keys = [];
      for (let i = 0; i < localStorage.length; i++) if (localStorage.key(i).startsWith('test.fill.')) keys.push(localStorage.key(i));
      for (const k of keys) localStorage.removeItem(k);`);
    await waitForBubble(bob, (b) => b.text === 'while the storage is full', 'the waiting message once there is room');
    await bob.waitFor(async () => !(await bob.visible('storage-alert')), 'the notice to go');
    const filed = await pollsFrom();
    await filed();
    const withText = await bob.storage('convo.' + ids.alice);
    assert.deepEqual(withText.slice(0, -1), JSON.parse(conversation));
    assert.equal(withText.at(-1).text, 'while the storage is full', 'filed once');
    await bob.el('draft').clear();

    // The image store refuses the next picture. Filling it for real takes a
    // minute and about a gigabyte here, so its writes are made to fail the
    // way a full store fails them: the transaction aborts.
    await bob.script(`window.__imagesRefused = true;
      if (!window.__realPut) {
        window.__realPut = IDBObjectStore.prototype.put;
        IDBObjectStore.prototype.put = function (...args) {
          const request = window.__realPut.apply(this, args);
          if (window.__imagesRefused) this.transaction.abort();
          return request;
        };
      }`);
    const small = encodePng(48, 32, (x, y) => [x * 5, 200, y * 7]);
    const smallFile = path.join(tempDir('tessarin-small-'), 'small.png');
    fs.writeFileSync(smallFile, small);
    const smallUrl = 'data:image/png;base64,' + small.toString('base64');
    await attach(alice, smallFile);
    await bob.waitVisible('storage-alert');
    const refused = await pollsFrom();
    await refused();
    assert.deepEqual(await bob.storage('convo.' + ids.alice), withText, 'no record for the refused picture, none lost');
    assert.deepEqual(await storedImageKeys(bob), images, 'no image lost');
    assert.equal(await imagesShowing(bob, ids.photo), 1, 'the stored photo still shows');

    await bob.script('window.__imagesRefused = false;');
    await bob.waitFor(async () => (await imagesShowing(bob, smallUrl)) === 1, 'the picture once the store takes it');
    await bob.waitFor(async () => !(await bob.visible('storage-alert')), 'the notice to go');
    const pictured = await pollsFrom();
    await pictured();
    const withPicture = await bob.storage('convo.' + ids.alice);
    assert.deepEqual(withPicture.slice(0, -1), withText);
    assert.equal(withPicture.at(-1).atts[0].filename, 'small.png', 'filed once');
    const keysNow = await storedImageKeys(bob);
    assert.deepEqual(keysNow.filter((k) => !images.includes(k)), [withPicture.at(-1).atts[0].ref]);
    assert.equal(await imagesShowing(bob, smallUrl), 1);
  });

  test('both clients, restarted on their data folders, find every record and the photo again', async () => {
    const before = {};
    for (const [c, peer] of [[alice, ids.bob], [bob, ids.alice]]) {
      before[c.name] = { convo: await c.storage('convo.' + peer), images: await storedImageKeys(c), shown: (await c.bubbles()).length };
    }
    for (const [c, name, peer] of [[alice, '@alice', '@bob'], [bob, '@bob', '@alice']]) {
      await c.stop();
      await c.start();
      await c.waitVisible('app'); // remembered account
      assert.equal(await c.text('me-name'), name);
      // Each start begins with the built-in relay; this one is set as the sign-in
      // screen sets it, once the back end is done trying the built-in one.
      await c.d.manage().setTimeouts({ script: HANG_GUARD_MS });
      assert.equal(await c.asyncScript(`const done = arguments[arguments.length - 1];
        invoke('set_server', { url: arguments[0] }).then((s) => done(s.server), (e) => done('error: ' + e));`, relay.url), relay.url);
      await c.openConversation(peer);
      await c.waitFor(async () => (await c.bubbles()).length === before[c.name].shown, `${c.name}'s stored conversation`);
      assert.deepEqual(await c.storage('convo.' + ids[peer.slice(1)]), before[c.name].convo);
      assert.deepEqual(await storedImageKeys(c), before[c.name].images);
      await c.waitFor(async () => (await imagesShowing(c, ids.photo)) === 1, `the photo at ${c.name} after the restart`);
      // The records after the photo are in view: the photo's late growth
      // brought the pane along.
      await c.waitFor(async () => (await paneGap(c)) < 2, `${c.name}'s newest record in view after the photo loaded`);
      await c.screenshot(`reopened-${c.name}`);
    }
    const texts = (await bob.bubbles()).map((b) => b.text);
    assert.ok(texts.includes('this one stays'));
    assert.ok(texts.includes('hello <b>bob</b> & <script>window.__pwned=1</script>'));
    await bob.screenshot('after-restart');
    // The sessions came back too.
    await send(alice, 'after the restart');
    await waitForBubble(bob, (b) => b.text === 'after the restart', 'alice\'s message after the restart');
    await send(bob, 'me too');
    await waitForBubble(alice, (b) => b.text === 'me too', 'bob\'s message after the restart');
  });

  // Closing the window right after Send lets the send finish (or not start):
  // the restarted program seals its next messages on fresh keys, and the
  // friend opens every one of them.
  test('a window closed right after Send loses none of the next 50 messages', async () => {
    await alice.openConversation('@bob');
    await send(alice, 'closed at once');
    await alice.stop();
    await alice.start();
    await alice.waitVisible('app', 60000);
    await alice.d.manage().setTimeouts({ script: 120000 });
    assert.equal(await alice.asyncScript(`const done = arguments[arguments.length - 1];
      invoke('set_server', { url: arguments[0] }).then((s) => done(s.server), (e) => done('error: ' + e));`, relay.url), relay.url);
    const failures = await alice.asyncScript(`const done = arguments[arguments.length - 1];
      (async () => {
        const failed = [];
        for (let i = 0; i < 50; ++i) {
          try { await invoke('send_text', { peer: arguments[0], text: 'after closing ' + i }); } catch (e) { failed.push(i + ': ' + e); }
        }
        return failed;
      })().then(done, (e) => done(['error: ' + e]));`, ids.bob);
    assert.deepEqual(failures, []);
    await bob.openConversation('@alice');
    const arrived = async () => (await bob.bubbles()).filter((b) => /^after closing \d+$/.test(b.text)).map((b) => b.text);
    await bob.waitFor(async () => (await arrived()).length === 50, 'the 50 messages at bob', 120000);
    assert.equal(new Set(await arrived()).size, 50);
    assert.ok((await bob.bubbles()).filter((b) => b.text === 'closed at once').length <= 1);
  });

  test('locking returns to the Log in tab and the account number opens the account again', async () => {
    await alice.click('logout-btn');
    await alice.waitVisible('login');
    await alice.waitFor(async () => alice.visible('pane-login'), 'the Log in tab selected');
    assert.equal(await alice.script('return document.getElementById("tab-login").classList.contains("active")'), true);
    await alice.type('server', relay.url);

    // A typo is another valid number: the page offers the choice, and keeping
    // the stored account changes nothing on disk.
    const folder = dataFolder(alice);
    const files = folderState(folder);
    await alice.type('account-number', typoOf(aliceNumber));
    await alice.click('login-btn');
    await alice.waitVisible('other-account');
    assert.equal(await alice.visible('app'), false);
    assert.equal(await alice.text('login-status'), '');
    await alice.screenshot('other-account');
    await alice.click('keep-stored-btn');
    assert.equal(await alice.visible('other-account'), false);
    assert.equal(await alice.text('login-status'), 'The stored account is kept. Check the number and try again.');
    assert.equal((await focused(alice)).id, 'account-number');
    assert.deepEqual(folderState(folder), files, 'the stored vault is untouched');

    // The page trims the number; the back end gets it as it was shown.
    await alice.type('account-number', '  ' + aliceNumber + '  ');
    await alice.click('login-btn');
    await alice.waitVisible('app');
    assert.equal(await alice.text('me-id'), ids.alice);
    assert.deepEqual(await alice.contactNames(), ['@bob']);
    await alice.openConversation('@bob');
    assert.ok((await alice.bubbles()).some((b) => b.text === 'this one stays'));
  });

  test('signing in to another account on purpose sets the stored one aside, and its number brings it back whole', async () => {
    const folder = dataFolder(alice);
    const aliceVault = fs.readFileSync(path.join(folder, 'identity.key'));
    const history = await alice.storage('convo.' + ids.bob);
    const logInWith = async (number) => {
      await alice.click('logout-btn');
      await alice.waitVisible('login');
      await alice.type('server', relay.url);
      await alice.type('account-number', number);
      await alice.click('login-btn');
      await alice.waitVisible('other-account');
      await alice.click('replace-stored-btn');
      await alice.waitVisible('app');
      assert.equal(await alice.visible('other-account'), false);
    };

    await logInWith(typoOf(aliceNumber));
    const other = await alice.text('me-id');
    assert.match(other, /^[0-9a-f]{32}$/);
    assert.notEqual(other, ids.alice);
    assert.deepEqual(await alice.contactNames(), [], 'the other account has no friends here');
    const aside = fs.readdirSync(folder).filter((f) => /^identity\.key\.previous-\d+$/.test(f));
    assert.equal(aside.length, 1, `the stored vault set aside (${fs.readdirSync(folder)})`);
    assert.deepEqual(fs.readFileSync(path.join(folder, aside[0])), aliceVault);

    // Alice's number finds her vault among those set aside, sessions and all.
    await logInWith(aliceNumber);
    assert.equal(await alice.text('me-id'), ids.alice);
    assert.equal(await alice.text('me-name'), '@alice');
    assert.deepEqual(await alice.contactNames(), ['@bob']);
    assert.deepEqual(await alice.storage('convo.' + ids.bob), history);
    await alice.openConversation('@bob');
    await alice.waitFor(async () => (await imagesShowing(alice, ids.photo)) === 1, 'the photo');
    await send(alice, 'back on my own account');
    await waitForBubble(bob, (b) => b.text === 'back on my own account', 'the message at bob');
  });

  test('a blocked friend\'s next message is dropped', async () => {
    await bob.openConversation('@alice');
    const rect = await bob.windowRect();
    await bob.click('block-btn');
    const { alert, text } = await bob.alertText();
    // The dialog is drawn by the window, not the page: grabbed from the screen.
    // Cancel has the focus (the shell's window test presses Enter on it).
    await bob.screenGrab('block-confirmation', display.framebuffer, rect);
    assert.equal(text, 'Block this person? Their messages will be dropped and the conversation removed.');
    await alert.accept();
    await bob.waitFor(async () => (await bob.contactNames()).length === 0, 'alice gone from the list');
    assert.equal(await bob.text('chat-title'), 'Select a conversation');
    assert.equal(await bob.visible('composer'), false);
    assert.deepEqual(await bob.storage('blocked'), [ids.alice]);

    await countPolls(bob);
    await send(alice, 'after the block');
    await waitForBubble(alice, (b) => b.text === 'after the block' && !/sending|failed/.test(b.time), 'the send at alice');
    // Two finished polls after the send have seen it dropped.
    await twoMorePolls(bob, 'two polls at bob');
    assert.equal(await bob.storage('convo.' + ids.alice), null);
    assert.deepEqual(await bob.storage('contacts'), []);
    assert.deepEqual(await bob.storage('requests'), []);
    await bob.click('friends-btn');
    assert.match(await bob.text('friends-body'), /Blocked/);
    await bob.screenshot('blocked');
    await bob.click('friends-close');
  });

  test('the layout fits the configured window, the minimum and half the configured size', async () => {
    // Half of 1040 x 720 is below the window's minimum (760 x 520); whatever
    // size the window takes, every control must stay on screen.
    for (const [width, height] of [[1040, 720], [760, 520], [520, 360]]) {
      await alice.d.manage().window().setRect({ width, height });
      const size = await settledSize(alice);
      await alice.screenshot(`window-${width}x${height}-shown-${size}`);
      const off = await alice.script(`const w = window.innerWidth, h = window.innerHeight;
        return ['send-btn', 'draft', 'emoji-btn', 'attach-btn', 'block-btn', 'timer-btn', 'verify-btn', 'friends-btn',
          'logout-btn', 'qr-btn'].map((id) => [id, document.getElementById(id).getBoundingClientRect()]).filter(([, r]) =>
          !(r.width > 0 && r.left >= 0 && r.right <= w + 1 && r.top >= 0 && r.bottom <= h + 1))
          .map(([id, r]) => id + ' ' + JSON.stringify(r));`);
      assert.deepEqual(off, [], `controls off screen at ${width} x ${height} (shown ${size})`);
      assert.equal(await alice.script('return document.scrollingElement.scrollHeight <= window.innerHeight + 1'), true,
        'the page itself never scrolls');
    }
  });
});
