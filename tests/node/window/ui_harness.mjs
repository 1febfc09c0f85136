// Harness for the page tests: a local relay, a private session bus whose
// notification calls are recorded, an X display, and clients of the real
// `tessarin` executable driven through WebKitWebDriver, each with its own
// HOME and XDG folders.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { Builder, By, until } from 'selenium-webdriver';

import { HANG_GUARD_MS, OutputTail, printTails, removeFolder, waitForExit } from './processes.mjs';

export { By, until };

const BIN_DIR = process.env.TESSARIN_BIN_DIR || '';
export const APP_BIN = path.join(BIN_DIR, 'tessarin');
export const RELAY_BIN = path.join(BIN_DIR, 'tessarin-relay');
export const DRIVER_BIN = process.env.WEBKIT_WEBDRIVER ?? '/usr/bin/WebKitWebDriver';

// The only reason to skip: the programs under test have not been built.
export function missingBinaries() {
  if (!BIN_DIR) return 'TESSARIN_BIN_DIR is not set';
  for (const bin of [APP_BIN, RELAY_BIN]) {
    if (!fs.existsSync(bin)) return `${bin} has not been built`;
  }
  return null;
}

// The media host the program was built to download GIFs from: the
// environment's TESSARIN_GIF_MEDIA_PREFIX, else the build's CMake cache.
export function gifMediaPrefix() {
  if (process.env.TESSARIN_GIF_MEDIA_PREFIX) return process.env.TESSARIN_GIF_MEDIA_PREFIX;
  try {
    const cache = fs.readFileSync(path.join(process.env.TESSARIN_BUILD_DIR || '', 'CMakeCache.txt'), 'utf8');
    const m = /^TESSARIN_GIF_MEDIA_PREFIX:[A-Z]+=(.*)$/m.exec(cache);
    if (m) return m[1];
  } catch (_) { /* no cache: the built-in host */ }
  return 'https://';
}

export const SCREENSHOT_DIR = path.join(process.env.TESSARIN_BUILD_DIR || os.tmpdir(), 'screenshots');

// A WebDriver screenshot of the page, as a PNG. The driver waits for the
// page's next painted frame, and the window paints without GL compositing,
// so an idle page would never paint again: for as long as the screenshot
// takes, a fixed 1-pixel element switches between two fully transparent
// colours every frame, which repaints without changing a pixel.
export async function takeScreenshot(driver) {
  await driver.executeScript(`
    const dot = document.createElement('div');
    dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none';
    document.documentElement.appendChild(dot);
    const until = Date.now() + 60000;
    let flip = false;
    const step = () => {
      if (!dot.isConnected) return;
      if (Date.now() > until) return dot.remove();
      flip = !flip;
      dot.style.backgroundColor = flip ? 'rgba(0, 0, 0, 0)' : 'rgba(255, 255, 255, 0)';
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
    window.__screenshotRepaint = dot;`);
  try {
    return Buffer.from(await driver.takeScreenshot(), 'base64');
  } finally {
    // Kept quiet: a failed screenshot's own error is the one to see.
    await driver.executeScript('window.__screenshotRepaint?.remove(); delete window.__screenshotRepaint;').catch(() => {});
  }
}

const tempDirs = [];

export function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  tempDirs.push(dir);
  return dir;
}

// Call only once every process that used the folders has ended.
export function removeTempDirs() {
  for (const dir of tempDirs.splice(0)) removeFolder(dir);
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// For an afterEach hook: prints what the given clients and relay wrote when
// the test failed, so that a failure can be read without running it again.
export function reportFailure(t, { clients = [], relay = null } = {}) {
  if (t.passed) return;
  const tails = {};
  for (const c of clients) if (c) tails[c.name] = c.log();
  if (relay) tails.relay = relay.log();
  printTails(tails);
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Resolves with the first match of `pattern` in the stream's output.
function awaitOutput(proc, stream, pattern, what, timeoutMs = HANG_GUARD_MS) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error(`${what}: no match of ${pattern} in ${JSON.stringify(seen)}`)), timeoutMs);
    const onData = (chunk) => {
      seen += chunk.toString();
      const m = pattern.exec(seen);
      if (m) {
        clearTimeout(timer);
        stream.off('data', onData);
        resolve(m);
      }
    };
    stream.on('data', onData);
    proc.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${what} exited with ${code}: ${seen}`));
    });
  });
}

function stopProcess(proc) {
  return new Promise((resolve) => {
    if (!proc || proc.exitCode !== null || proc.signalCode !== null) return resolve();
    proc.once('exit', () => resolve());
    proc.kill('SIGTERM');
    setTimeout(() => { if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL'); }, 3000);
  });
}

// Starts a WebKitWebDriver with `env`, its output followed by `output`, and
// answers { proc, port } once it answers. A port taken between choosing and
// binding it makes the driver exit; then another port is tried.
export async function startWebDriver(env, output) {
  for (let attempt = 1; ; attempt++) {
    const port = await freePort();
    const proc = spawn(DRIVER_BIN, ['--port=' + port], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    output.follow(proc.stdout);
    output.follow(proc.stderr);
    const deadline = Date.now() + HANG_GUARD_MS;
    for (;;) {
      try {
        await fetch(`http://127.0.0.1:${port}/status`);
        return { proc, port };
      } catch (e) {
        const exited = proc.exitCode !== null || proc.signalCode !== null;
        if (exited && attempt < 3) break;
        if (exited || Date.now() > deadline) {
          await stopProcess(proc);
          throw new Error(`WebKitWebDriver did not start: ${e}\n${output.text()}`);
        }
        await sleep(100);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The X display: an Xvfb of our own that mirrors its screen into a file, so
// that native dialogs (which WebDriver screenshots leave out) can be captured
// ---------------------------------------------------------------------------

export async function startDisplay() {
  const fbdir = tempDir('tessarin-fb-');
  const proc = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', '2200x1024x24', '-nolisten', 'tcp', '-fbdir', fbdir],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  const m = await awaitOutput(proc, proc.stdout, /(\d+)\n/, 'Xvfb');
  return { display: ':' + m[1], framebuffer: path.join(fbdir, 'Xvfb_screen0'), stop: () => stopProcess(proc) };
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(buf) {
  let c = 0xffffffff;
  for (const byte of buf) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function pngChunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// An RGB PNG from rows of `width` pixels given by rgbAt(x, y) -> [r, g, b].
export function encodePng(width, height, rgbAt) {
  const raw = Buffer.alloc(height * (1 + width * 3));
  for (let y = 0; y < height; y++) {
    const row = y * (1 + width * 3);
    for (let x = 0; x < width; x++) {
      const [r, g, b] = rgbAt(x, y);
      raw[row + 1 + x * 3] = r;
      raw[row + 2 + x * 3] = g;
      raw[row + 3 + x * 3] = b;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // truecolour
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk('IHDR', ihdr),
    pngChunk('IDAT', zlib.deflateSync(raw)),
    pngChunk('IEND', Buffer.alloc(0)),
  ]);
}

// A PNG of the rectangle `rect` of the Xvfb screen (an XWD file, 32 bits a pixel).
export function grabScreen(framebuffer, rect) {
  const xwd = fs.readFileSync(framebuffer);
  const field = (i) => xwd.readUInt32BE(i * 4);
  const headerSize = field(0);
  const width = field(4);
  const height = field(5);
  const byteOrder = field(7);
  const bitsPerPixel = field(11);
  const bytesPerLine = field(12);
  const ncolors = field(19);
  if (bitsPerPixel !== 32) throw new Error(`unexpected XWD depth ${bitsPerPixel}`);
  const start = headerSize + ncolors * 12;
  const x0 = Math.max(0, Math.min(width - 1, Math.round(rect.x)));
  const y0 = Math.max(0, Math.min(height - 1, Math.round(rect.y)));
  const w = Math.max(1, Math.min(width - x0, Math.round(rect.width)));
  const h = Math.max(1, Math.min(height - y0, Math.round(rect.height)));
  return encodePng(w, h, (x, y) => {
    const at = start + (y0 + y) * bytesPerLine + (x0 + x) * 4;
    const px = byteOrder === 0 ? xwd.readUInt32LE(at) : xwd.readUInt32BE(at);
    return [(px >>> 16) & 0xff, (px >>> 8) & 0xff, px & 0xff];
  });
}

// ---------------------------------------------------------------------------
// The relay
// ---------------------------------------------------------------------------

export class Relay {
  constructor(stateDir, gifMedia) {
    this.stateDir = stateDir;
    this.gifMedia = gifMedia;
    this.port = 0;
    this.proc = null;
    this.output = new OutputTail();
  }

  get url() { return `http://127.0.0.1:${this.port}`; }

  async start() {
    const args = ['--port', String(this.port), '--state', this.stateDir];
    if (this.gifMedia) args.push('--gif-media', this.gifMedia);
    this.proc = spawn(RELAY_BIN, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    // Both streams are read to the end, so that the relay never blocks on a full pipe.
    this.output.follow(this.proc.stderr);
    const m = await awaitOutput(this.proc, this.proc.stdout, /listening on 127\.0\.0\.1:(\d+)/, 'tessarin-relay');
    this.output.follow(this.proc.stdout);
    this.port = Number(m[1]);
  }

  log() { return this.output.text(); }

  async stop() {
    await stopProcess(this.proc);
    this.proc = null;
  }
}

// ---------------------------------------------------------------------------
// A local GIF media host: /preview/<id>.gif and /full/<id>.gif
// ---------------------------------------------------------------------------

// A one-colour GIF of 64 x 48 pixels, its colour taken from the seed so that
// tiles differ. The image data is LZW with a clear code after every two
// pixels, which keeps every code 3 bits wide.
function solidGif(seed) {
  const width = 64;
  const height = 48;
  const c = [seed * 53 % 256, seed * 97 % 256, seed * 151 % 256];
  const codes = [];
  for (let i = 0; i < width * height; i += 2) codes.push(4, 0, 0); // clear, pixel, pixel
  codes.push(5); // end of information
  const packed = [];
  let acc = 0;
  let bits = 0;
  for (const code of codes) {
    acc |= code << bits;
    bits += 3;
    while (bits >= 8) {
      packed.push(acc & 0xff);
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) packed.push(acc & 0xff);
  const blocks = [];
  for (let i = 0; i < packed.length; i += 255) {
    const part = packed.slice(i, i + 255);
    blocks.push(part.length, ...part);
  }
  return Buffer.from([
    0x47, 0x49, 0x46, 0x38, 0x39, 0x61, width, 0, height, 0, 0x80, 0, 0, // header, 2-colour table
    c[0], c[1], c[2], 255, 255, 255,
    0x2c, 0, 0, 0, 0, width, 0, height, 0, 0, // image descriptor
    2, ...blocks, 0, // minimum code size 2, data, terminator
    0x3b,
  ]);
}

export async function startMediaHost() {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push({ url: req.url, byPage: /AppleWebKit/.test(req.headers['user-agent'] || '') });
    const m = /^\/(preview|full)\/([^/]+)\.gif$/.exec(req.url || '');
    if (!m) {
      res.writeHead(404).end();
      return;
    }
    let seed = 0;
    for (const ch of m[2]) seed = (seed * 31 + ch.charCodeAt(0)) % 1000;
    res.writeHead(200, { 'Content-Type': 'image/gif' }).end(solidGif(seed + 1));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    stop: () => new Promise((r) => server.close(() => r())),
  };
}

// ---------------------------------------------------------------------------
// A private session bus; every Notify call on it is recorded
// ---------------------------------------------------------------------------

export class NotificationBus {
  constructor() {
    this.address = '';
    this.calls = [];
    this.daemon = null;
    this.monitor = null;
  }

  async start() {
    const dir = tempDir('tessarin-bus-');
    const config = path.join(dir, 'bus.conf');
    fs.writeFileSync(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=${dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`);
    this.daemon = spawn('dbus-daemon', ['--config-file=' + config, '--nofork', '--print-address=1'],
      { stdio: ['ignore', 'pipe', 'ignore'] });
    const m = await awaitOutput(this.daemon, this.daemon.stdout, /^(unix:\S+)\n/m, 'dbus-daemon');
    this.address = m[1];
    this.monitor = spawn('dbus-monitor', ['--address', this.address,
      "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"],
    { stdio: ['ignore', 'pipe', 'ignore'] });
    // The monitor prints the bus's greeting once it is connected and listening.
    const listening = awaitOutput(this.monitor, this.monitor.stdout, /NameAcquired|NameLost/, 'dbus-monitor');
    let buffer = '';
    let current = null;
    this.monitor.stdout.on('data', (chunk) => {
      buffer += chunk.toString();
      let nl;
      while ((nl = buffer.indexOf('\n')) >= 0) {
        const line = buffer.slice(0, nl);
        buffer = buffer.slice(nl + 1);
        if (/^method call .*member=Notify/.test(line)) {
          current = { strings: [] };
          this.calls.push(current);
          continue;
        }
        const s = /^\s+string "(.*)"$/.exec(line);
        if (current && s) {
          current.strings.push(s[1]);
          // Notify(app_name, replaces_id, app_icon, summary, body, ...)
          if (current.strings.length === 4) {
            current.summary = current.strings[2];
            current.body = current.strings[3];
          }
        }
      }
    });
    await listening;
  }

  notifications() {
    return this.calls.filter((c) => c.summary !== undefined).map((c) => ({ summary: c.summary, body: c.body }));
  }

  async stop() {
    await stopProcess(this.monitor);
    await stopProcess(this.daemon);
  }
}

// ---------------------------------------------------------------------------
// One client: its folders, a WebKitWebDriver of its own and the session
// ---------------------------------------------------------------------------

export class Client {
  constructor(name, env, x = 0) {
    this.name = name;
    this.x = x;
    this.home = tempDir(`tessarin-${name}-`);
    this.env = env;
    this.driverProc = null;
    this.d = null;
    // The WebDriver's output, and with it the program's, which it starts.
    this.output = new OutputTail();
  }

  log() { return this.output.text(); }

  environment() {
    return {
      ...process.env,
      ...this.env,
      HOME: this.home,
      XDG_CONFIG_HOME: path.join(this.home, '.config'),
      XDG_DATA_HOME: path.join(this.home, '.local/share'),
      XDG_CACHE_HOME: path.join(this.home, '.cache'),
      XDG_RUNTIME_DIR: this.runtimeDir(),
    };
  }

  runtimeDir() {
    const dir = path.join(this.home, '.run');
    fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
    return dir;
  }

  // Starts the program (a new process each time) and waits for the page.
  async start() {
    const port = await this.startDriver();
    const caps = {
      browserName: 'Tessarin', // the name the program gives its automation sessions
      unhandledPromptBehavior: 'ignore', // a dialog the test did not expect is an error, never dismissed silently
      'webkitgtk:browserOptions': { binary: APP_BIN, args: ['--automation'] },
    };
    this.d = await new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities(caps).build();
    // Side by side on the screen, so that a grab of one window shows that window.
    await this.d.manage().window().setRect({ x: this.x, y: 0 });
    await this.d.wait(async () => this.d.executeScript('return !!document.getElementById("login")'), HANG_GUARD_MS);
    return this.d;
  }

  async startDriver() {
    const { proc, port } = await startWebDriver(this.environment(), this.output);
    this.driverProc = proc;
    return port;
  }

  // Closes the window and waits until the program, its web view processes
  // and the driver have all ended (the program holds its data folder until
  // then, so a restart or a clean-up waits for the end).
  async stop() {
    if (this.d) {
      // A window that is gone already may leave the quit unanswered.
      await Promise.race([this.d.quit().catch(() => {}), sleep(10000)]);
      this.d = null;
    }
    await stopProcess(this.driverProc);
    this.driverProc = null;
    const killed = await waitForExit(this.home);
    if (killed.length) console.error(`# ${this.name}: killed processes left after the window closed: ${killed.join(' ')}`);
  }

  // --- page helpers ---

  el(id) { return this.d.findElement(By.id(id)); }

  async click(id) { await this.el(id).click(); }

  async type(id, text, { clear = true } = {}) {
    const field = this.el(id);
    if (clear) await field.clear();
    await field.sendKeys(text);
  }

  async text(id) { return this.d.executeScript('return document.getElementById(arguments[0]).textContent', id); }

  async visible(id) {
    return this.d.executeScript(
      'const e = document.getElementById(arguments[0]); return !!e && !e.closest(".hidden");', id);
  }

  // Polls `fn` until it answers something truthy. A failing call (the page
  // reloading under it, say) counts as "not yet".
  async waitFor(fn, what, timeoutMs = HANG_GUARD_MS) {
    let last;
    try {
      return await this.d.wait(async () => {
        try {
          last = await fn();
        } catch (e) {
          last = `error: ${e && e.message ? e.message : e}`;
          return null;
        }
        return last;
      }, timeoutMs);
    } catch (e) {
      throw new Error(`${this.name}: timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
    }
  }

  async waitVisible(id, timeoutMs = HANG_GUARD_MS) {
    return this.waitFor(() => this.visible(id), `#${id} to show`, timeoutMs);
  }

  async script(body, ...args) { return this.d.executeScript(body, ...args); }

  // Runs an async page function body; `done` is its last argument.
  async asyncScript(body, ...args) { return this.d.executeAsyncScript(body, ...args); }

  // The window as the X screen shows it, native dialogs included.
  async windowRect() { return this.d.manage().window().getRect(); }

  // `rect` from windowRect(), taken before the dialog opened: while one is
  // open the driver refuses other commands.
  async screenGrab(name, framebuffer, rect) {
    fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });
    fs.writeFileSync(path.join(SCREENSHOT_DIR, `ui-${name}.png`), grabScreen(framebuffer, rect));
  }

  async screenshot(name) {
    fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });
    fs.writeFileSync(path.join(SCREENSHOT_DIR, `ui-${name}.png`), await takeScreenshot(this.d));
  }

  // The texts of the open conversation, in order.
  async bubbles() {
    return this.script(`return [...document.querySelectorAll('#messages > *')].map((n) => ({
      cls: n.className,
      text: (n.querySelector('.text') || {}).textContent || '',
      time: (n.querySelector('.time') || {}).textContent || '',
      all: n.textContent,
      imgs: [...n.querySelectorAll('img')].map((i) => i.getAttribute('src')),
    }));`);
  }

  async contactNames() {
    return this.script(`return [...document.querySelectorAll('#contacts .contact .contact-name')].map((n) => n.textContent);`);
  }

  async storage(suffix) {
    return this.script(`const id = document.getElementById('me-id').textContent;
      const raw = localStorage.getItem('tessarin.' + id + '.' + arguments[0]);
      return raw === null ? null : JSON.parse(raw);`, suffix);
  }

  async openConversation(name) {
    await this.waitFor(async () => (await this.contactNames()).includes(name), `friend ${name} in the list`);
    await this.script(`for (const row of document.querySelectorAll('#contacts .contact')) {
        if (row.querySelector('.contact-name').textContent === arguments[0]) { row.click(); return; }
      }`, name);
    await this.waitFor(async () => (await this.text('chat-title')) === name, `conversation ${name} open`);
  }

  async alertText() {
    await this.d.wait(until.alertIsPresent(), HANG_GUARD_MS);
    const alert = await this.d.switchTo().alert();
    const text = await alert.getText();
    return { alert, text };
  }
}
