// The real `tessarin` window driven through WebKitWebDriver: commands travel
// through the real web view, the page shows their answers, and the shell's
// desktop services work. Needs a display (scripts/test runs it under Xvfb).
//
// Environment: TESSARIN_BIN_DIR (the built `tessarin`), TESSARIN_BUILD_DIR
// (screenshots go to its "screenshots" folder), TESSARIN_DEFAULT_RELAY (the
// build's built-in relay base URL).
import { test, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Builder, By } from 'selenium-webdriver';
import { HANG_GUARD_MS, OutputTail, printTails, removeFolder, waitForExit } from './processes.mjs';
import { NotificationBus, removeTempDirs, startWebDriver, takeScreenshot } from './ui_harness.mjs';

const executable = path.join(process.env.TESSARIN_BIN_DIR ?? '', 'tessarin');
const defaultRelay = process.env.TESSARIN_DEFAULT_RELAY;
const screenshots = path.join(process.env.TESSARIN_BUILD_DIR ?? os.tmpdir(), 'screenshots');

const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
});

// What the drivers (and the programs they started) wrote during the current
// test, printed when it fails.
let outputs = [];
afterEach((t) => {
  if (!t.passed) printTails(Object.fromEntries(outputs.map((o, i) => [`window ${i + 1}`, o.text()])));
  outputs = [];
});

// A fresh user: own home (and so own data folder) and own XDG folders.
function freshUser() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tessarin-window-'));
  // Runs after every window of this user has closed and all its processes ended.
  cleanups.push(() => removeFolder(root));
  const env = { ...process.env };
  delete env.USERPROFILE;
  Object.assign(env, {
    HOME: path.join(root, 'home'),
    XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_DATA_HOME: path.join(root, 'data'),
    XDG_CACHE_HOME: path.join(root, 'cache'),
  });
  fs.mkdirSync(env.HOME);
  return { root, env, dataFolder: path.join(env.HOME, '.tessarin') };
}

async function waitFor(check, what, timeoutMs = HANG_GUARD_MS) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      if (await check()) return;
    } catch {
      // not yet
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Starts WebKitWebDriver for `user` and opens the `tessarin` window under it.
async function openWindow(user) {
  const output = new OutputTail();
  outputs.push(output);
  const { proc: driverProcess, port } = await startWebDriver(user.env, output);
  const stopDriver = () => { if (driverProcess.exitCode === null) driverProcess.kill(); };
  cleanups.push(async () => {
    stopDriver();
    await waitForExit(user.env.HOME);
  });
  const driver = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({
      browserName: 'Tessarin',
      'webkitgtk:browserOptions': { binary: executable, args: ['--automation'] },
    })
    .build();
  let open = true;
  // Closes the window and waits until the program, its web view processes
  // and the driver have ended: the program holds the data folder until then.
  const close = async () => {
    if (open) {
      open = false;
      await Promise.race([driver.quit().catch(() => {}), new Promise((r) => setTimeout(r, 10000))]);
    }
    stopDriver();
    const killed = await waitForExit(user.env.HOME);
    if (killed.length) console.error(`# killed processes left after the window closed: ${killed.join(', ')}`);
  };
  cleanups.push(close);
  await waitFor(() => driver.executeScript('return document.readyState === "complete" && !!window.tessarin'),
    'the page');
  return { driver, close };
}

// window.tessarin.invoke inside the page; {ok, value} or {ok: false, error}.
function invoke(driver, name, args) {
  return driver.executeAsyncScript(`
    const [name, args, done] = arguments;
    window.tessarin.invoke(name, args).then(
      (value) => done({ ok: true, value }),
      (error) => done({ ok: false, error }));`, name, args);
}

test('a command round-trips through the real web view and the page shows its answer', async () => {
  assert.ok(defaultRelay, 'TESSARIN_DEFAULT_RELAY must name the built-in relay');
  const user = freshUser();
  const { driver, close } = await openWindow(user);

  const answer = await invoke(driver, 'app_info', {});
  assert.deepEqual(answer, { ok: true, value: { hasIdentity: false, loggedIn: false, server: defaultRelay } });

  // The page puts the status object's relay into its relay field.
  const relayField = await driver.findElement(By.id('server'));
  await waitFor(async () => (await relayField.getAttribute('value')) === defaultRelay, 'the relay field');

  assert.equal(await driver.getTitle(), 'Tessarin');
  assert.equal(await driver.getCurrentUrl(), 'tessarin://app/index.html');
  const png = await takeScreenshot(driver);
  assert.deepEqual([...png.subarray(1, 4)], [0x50, 0x4e, 0x47], 'a PNG screenshot');
  fs.mkdirSync(screenshots, { recursive: true });
  fs.writeFileSync(path.join(screenshots, 'foundation.png'), png);
  await close();
});

test('failures reach the page as bare error texts', async () => {
  const { driver, close } = await openWindow(freshUser());
  assert.deepEqual(await invoke(driver, 'APP_INFO', {}), { ok: false, error: 'Command APP_INFO not found' });
  assert.deepEqual(await invoke(driver, 'plugin:nothing|here', {}),
    { ok: false, error: 'Command plugin:nothing|here not found' });
  assert.deepEqual(await invoke(driver, 'login', { accountNumber: 'x' }), {
    ok: false,
    error: 'invalid args `remember` for command `login`: command login missing required key remember',
  });
  assert.deepEqual(await invoke(driver, 'login', { accountNumber: 'x', remember: 'true' }), {
    ok: false,
    error: 'invalid args `remember` for command `login`: invalid type: string "true", expected a boolean',
  });
  const bytes = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.tessarin.invoke('send_text', new Uint8Array([1, 2, 3])).then((v) => done({ ok: true, v }), (e) => done(e));`);
  assert.equal(bytes, 'invalid args `peer` for command `send_text`: command send_text expected a value for key '
    + 'peer but the IPC call used a bytes payload');
  await close();
});

test('concurrent calls each get their own answer', async () => {
  const { driver, close } = await openWindow(freshUser());
  const keys = ['peer', 'filename', 'mime', 'dataB64', 'caption'];
  const results = await driver.executeAsyncScript(`
    const [keys, done] = arguments;
    const calls = [];
    for (let round = 0; round < 6; round++) {
      calls.push(window.tessarin.invoke('app_info', {}).then((v) => 'status:' + v.loggedIn));
      keys.forEach((missing) => {
        const args = { peer: 'p', filename: 'f', mime: 'm', dataB64: '', caption: '' };
        delete args[missing];
        calls.push(window.tessarin.invoke('send_file', args).then(() => 'accepted', (e) => e));
      });
    }
    Promise.all(calls).then(done);`, keys);
  const expected = [];
  for (let round = 0; round < 6; round++) {
    expected.push('status:false');
    for (const missing of keys) {
      expected.push(`invalid args \`${missing}\` for command \`send_file\`: command send_file missing required key ${missing}`);
    }
  }
  assert.deepEqual(results, expected);
  await close();
});

test('notifications are permitted for the page', async () => {
  const { driver, close } = await openWindow(freshUser());
  const seen = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    (async () => {
      const granted = await window.tessarin.notification.isPermissionGranted();
      const requested = await window.tessarin.notification.requestPermission();
      const sent = window.tessarin.notification.sendNotification({ title: 'Tessarin', body: 'test' });
      return { granted, requested, sent: sent === undefined, web: Notification.permission };
    })().then(done, (e) => done({ failed: String(e) }));`);
  assert.deepEqual(seen, { granted: true, requested: 'granted', sent: true, web: 'granted' });
  await close();
});

test('the page services work in the window: dialogs and clipboard writes', async () => {
  const { driver, close } = await openWindow(freshUser());
  const text = `ABCD-EFGH-${Date.now()}`;
  const copied = await driver.executeAsyncScript(`
    const [text, done] = arguments;
    navigator.clipboard.writeText(text)
      .then(() => navigator.clipboard.readText())
      .then(done, (error) => done('failed: ' + error.name));`, text);
  assert.equal(copied, text, 'the written text is on the clipboard');

  await driver.executeScript('setTimeout(() => { window.confirmed = confirm("Block this sender?"); }, 0)');
  await waitFor(async () => (await driver.switchTo().alert().getText()) === 'Block this sender?', 'the confirm dialog');
  await driver.switchTo().alert().accept();
  assert.equal(await driver.executeScript('return window.confirmed'), true);

  await driver.executeScript('setTimeout(() => { window.named = prompt("Name this contact", "bob"); }, 0)');
  await waitFor(async () => (await driver.switchTo().alert().getText()) === 'Name this contact', 'the prompt dialog');
  await driver.switchTo().alert().sendKeys('carol');
  await driver.switchTo().alert().accept();
  assert.equal(await driver.executeScript('return window.named'), 'carol');
  await close();
});

test('local storage survives a restart, in the per-user web-data folder', async () => {
  const user = freshUser();
  const value = `kept-${Date.now()}`;
  const first = await openWindow(user);
  await first.driver.executeScript('localStorage.setItem("tessarin.test", arguments[0])', value);
  assert.equal(await first.driver.executeScript('return location.origin'), 'tessarin://app');
  await first.close();

  const second = await openWindow(user);
  assert.equal(await second.driver.executeScript('return localStorage.getItem("tessarin.test")'), value);
  await second.close();
  assert.ok(fs.existsSync(path.join(user.env.XDG_DATA_HOME, 'tessarin', 'web')), 'the web-data folder');
});

// Starts a second copy of the program on `user`'s data folder and answers its
// exit status and error output.
async function secondCopy(user, { display = true } = {}) {
  const env = { ...user.env };
  if (!display) {
    delete env.DISPLAY;  // no dialog: the message goes to the error stream only
    delete env.WAYLAND_DISPLAY;
  }
  const second = spawn(executable, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  second.stderr.on('data', (chunk) => { stderr += chunk; });
  const code = await new Promise((resolve) => second.on('exit', resolve));
  return { code, stderr };
}

// The stand-in notification service on `bus`: shown(summary) answers the id
// of the first notification with that summary, click(id) clicks it.
async function notificationService(bus) {
  const proc = spawn(path.join(process.env.TESSARIN_BIN_DIR ?? '', 'notification_service'), [],
    { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address }, stdio: ['pipe', 'pipe', 'inherit'] });
  let seen = '';
  proc.stdout.on('data', (chunk) => { seen += chunk; });
  await waitFor(() => seen.includes('ready\n'), 'the notification service');
  return {
    async shown(summary) {
      let id = null;
      await waitFor(() => {
        const m = new RegExp(`^shown (\\d+) ${summary}$`, 'm').exec(seen);
        id = m && Number(m[1]);
        return id !== null;
      }, `the notification "${summary}"`);
      return id;
    },
    async click(id) {
      proc.stdin.write(`click ${id}\n`);
      await waitFor(() => seen.includes(`clicked ${id}\n`), `the click on ${id}`);
    },
    async stop() {
      proc.stdin.end();
      if (proc.exitCode === null) await new Promise((r) => proc.once('exit', r));
    },
  };
}

test('the data folder is private, a second copy on it or a notification click brings the window forward', async () => {
  const bus = new NotificationBus();
  cleanups.push(() => removeTempDirs()); // the bus's folder, once the bus has ended
  await bus.start();
  cleanups.push(() => bus.stop());
  const first = freshUser();
  const other = freshUser();
  first.env.DBUS_SESSION_BUS_ADDRESS = bus.address;
  other.env.DBUS_SESSION_BUS_ADDRESS = bus.address;
  const a = await openWindow(first);
  const b = await openWindow(other);
  assert.equal(fs.statSync(first.dataFolder).mode & 0o777, 0o700);
  const focused = async () => [await a.driver.executeScript('return document.hasFocus()'),
    await b.driver.executeScript('return document.hasFocus()')];

  // Each second copy hands over to its running copy, whose window takes the
  // focus from the other one.
  for (const [user, expected] of [[other, [false, true]], [first, [true, false]]]) {
    const { code, stderr } = await secondCopy(user);
    assert.equal(code, 0, stderr);
    assert.match(stderr, /Tessarin is already running: its window was brought forward/);
    await waitFor(async () => JSON.stringify(await focused()) === JSON.stringify(expected),
      `the focus ${JSON.stringify(expected)}`);
  }

  // A click on one of the program's notifications brings its window forward.
  const service = await notificationService(bus);
  await a.driver.executeScript('window.tessarin.notification.sendNotification({ title: "from a", body: "click me" })');
  const id = await service.shown('from a');
  assert.equal((await secondCopy(other)).code, 0);  // the focus goes to b first
  await waitFor(async () => JSON.stringify(await focused()) === '[false,true]', 'the focus on b');
  await service.click(id);
  await waitFor(async () => JSON.stringify(await focused()) === '[true,false]', 'the focus back on a after the click');
  await service.stop();
  await b.close();

  // With no copy to answer (a socket left behind by one that was killed), the
  // second copy still refuses to run on the locked folder.
  fs.rmSync(path.join(first.dataFolder, 'window'));
  fs.mkdirSync(path.join(first.dataFolder, 'window'));
  const { code, stderr } = await secondCopy(first, { display: false });
  assert.equal(code, 101);
  assert.match(stderr, /another copy of Tessarin is already running on .*\.tessarin/);
  await a.close();
});
