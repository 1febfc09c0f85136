// Shared by the app benches: the local relay, an X display and clients of the
// real `tessarin` (built in $TESSARIN_BIN_DIR) from the window tests' harness,
// plus what the benches read from /proc: CPU time, memory and start times of
// the program and the WebKit processes it starts.
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import {
  Client, NotificationBus, Relay, startDisplay, removeTempDirs, missingBinaries, sleep,
} from '../../tests/node/window/ui_harness.mjs';
import { processesOf, waitForExit } from '../../tests/node/window/processes.mjs';

export { Client, Relay, removeTempDirs, sleep };

// The floor program beside ours (load_floor.cpp): what the web view costs
// before any code of ours; the benches skip it when it was not built.
export const FLOOR_BIN = path.join(process.env.TESSARIN_BIN_DIR || '', 'bench_app_load_floor');

// An X display and a session bus of our own, as a desktop session has them
// (without a bus, start-up waits on the bus look-ups of GLib and WebKit).
// `env` is what each client needs; stop() ends both.
export async function startSession() {
  const display = await startDisplay();
  const bus = new NotificationBus();
  await bus.start();
  return {
    display,
    env: { DISPLAY: display.display, DBUS_SESSION_BUS_ADDRESS: bus.address, LANG: 'C.UTF-8' },
    stop: async () => {
      await bus.stop();
      await display.stop();
    },
  };
}

export const CLOCK_TICKS = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;

export function requireBinaries() {
  const missing = missingBinaries();
  if (missing) {
    console.error(`${missing} (set TESSARIN_BIN_DIR to the build's bin folder)`);
    process.exit(2);
  }
}

// Fields of /proc/<pid>/stat after the command name (field 3 is index 0).
function statFields(pid) {
  const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  return text.slice(text.lastIndexOf(')') + 2).split(' ');
}

export function parentOf(pid) {
  try { return Number(statFields(pid)[1]); } catch (_) { return -1; }
}

// The process and everything it started, recursively.
export function processTree(root) {
  const all = fs.readdirSync('/proc').filter((e) => /^\d+$/.test(e)).map(Number);
  const tree = [root];
  for (let i = 0; i < tree.length; i++) {
    for (const pid of all) if (parentOf(pid) === tree[i] && !tree.includes(pid)) tree.push(pid);
  }
  return tree.filter((pid) => fs.existsSync(`/proc/${pid}`));
}

export function processName(pid) {
  try { return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch (_) { return '?'; }
}

// User plus system CPU time in clock ticks.
export function cpuTicks(pid) {
  try {
    const f = statFields(pid);
    return Number(f[11]) + Number(f[12]);
  } catch (_) {
    return 0;
  }
}

// Busy and total ticks of the whole machine, from /proc/stat.
export function machineTicks() {
  const cpu = fs.readFileSync('/proc/stat', 'utf8').split('\n')[0].trim().split(/\s+/).slice(1).map(Number);
  const total = cpu.reduce((a, b) => a + b, 0);
  const idle = cpu[3] + cpu[4];
  return { busy: total - idle, total };
}

export function loadAverage() {
  return fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
}

function statusKiB(pid, field) {
  try {
    const m = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch (_) {
    return 0;
  }
}

export const rssKiB = (pid) => statusKiB(pid, 'VmRSS');

export function pssKiB(pid) {
  try {
    const m = /^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch (_) {
    return 0;
  }
}

// When the process started, in milliseconds since the epoch (10 ms steps):
// its start in ticks after boot, placed on the wall clock through /proc/uptime.
export function startEpochMs(pid) {
  const startTicks = Number(statFields(pid)[19]);
  const now = Date.now();
  const uptimeMs = Number(fs.readFileSync('/proc/uptime', 'utf8').split(' ')[0]) * 1000;
  return now - uptimeMs + (startTicks / CLOCK_TICKS) * 1000;
}

// The one `tessarin` process started with this HOME.
export async function appPid(home) {
  for (let i = 0; i < 100; i++) {
    const pids = processesOf(home).filter((p) => processName(p) === 'tessarin');
    if (pids.length) return pids[0];
    await sleep(50);
  }
  throw new Error('no tessarin process');
}

// Ends a program started directly and waits until every process of its HOME
// has gone (it holds its data folder until then).
export async function stopDirect(proc, home) {
  const gone = new Promise((r) => proc.once('exit', r));
  proc.kill('SIGTERM');
  await Promise.race([gone, sleep(10000)]);
  await waitForExit(home);
}

export function invoke(client, name, args = {}) {
  return client.asyncScript(`
    const [name, args, done] = arguments;
    window.tessarin.invoke(name, args).then((value) => done({ ok: true, value }), (error) => done({ ok: false, error: String(error) }));`,
  name, args);
}

// Creates a remembered account on the relay through the page's commands.
export async function createAccount(client, relay, username) {
  const set = await invoke(client, 'set_server', { url: relay.url });
  if (!set.ok) throw new Error('set_server: ' + set.error);
  const created = await invoke(client, 'create_profile', { username, remember: true });
  if (!created.ok) throw new Error('create_profile: ' + created.error);
  return created.value;
}

// `friends` friends of `perFriend` records each in the page's storage of the
// account: texts of a typical length, every tenth one own and sent.
export async function seedHistory(client, accountId, friends, perFriend) {
  await client.script(`
    const [ns, friends, perFriend] = arguments;
    const contacts = [];
    const now = Date.now();
    for (let f = 0; f < friends; f++) {
      const id = (f.toString(16).padStart(2, '0') + 'a1b2c3d4e5f60718293a4b5c6d7e8f90').slice(0, 32);
      contacts.push({ username: 'friend' + f, id });
      const convo = [];
      for (let i = 0; i < perFriend; i++) {
        const mine = i % 10 === 0;
        const text = 'Message ' + i + ' of a conversation kept for the benchmark, about as long as a chat line.';
        const ts = now - (perFriend - i) * 60000;
        convo.push(mine ? { mine: true, text, atts: [], verified: true, status: 'sent', ts }
                        : { mine: false, text, atts: [], verified: true, keyChanged: false, ts });
      }
      localStorage.setItem('tessarin.' + ns + '.convo.' + id, JSON.stringify(convo));
    }
    localStorage.setItem('tessarin.' + ns + '.contacts', JSON.stringify(contacts));`, accountId, friends, perFriend);
}

// Reloads the page and waits for the main screen.
export async function reloadIntoMainScreen(client) {
  await client.script('location.reload()');
  await client.waitFor(() => client.script(
    'const a = document.getElementById("app"); return !!a && !a.classList.contains("hidden");'), 'the main screen');
}

export function median(values) {
  const s = [...values].sort((a, b) => a - b);
  return s.length ? (s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2) : NaN;
}

export function runMain(main) {
  main().then(() => {
    removeTempDirs();
    process.exit(0);
  }, (e) => {
    console.error(e && e.stack ? e.stack : e);
    removeTempDirs();
    process.exit(1);
  });
}

// What holds a process's memory: RSS, PSS and anonymous KiB per mapped file
// (anonymous mappings under their kind, "[heap]" or "[anon]"), largest
// resident first.
export function residentByMapping(pid) {
  const totals = new Map();
  let current = null;
  try {
    for (const line of fs.readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
      const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
      if (head) {
        const name = path.basename(head[1].replace(/ \(deleted\)$/, '')) || '[anon]';
        if (!totals.has(name)) totals.set(name, { name, rss: 0, pss: 0, anonymous: 0 });
        current = totals.get(name);
        continue;
      }
      const field = /^(Rss|Pss|Anonymous):\s+(\d+) kB/.exec(line);
      if (field && current) current[field[1] === 'Anonymous' ? 'anonymous' : field[1].toLowerCase()] += Number(field[2]);
    }
  } catch (_) {
    return [];
  }
  return [...totals.values()].sort((a, b) => b.rss - a.rss);
}

// Resident memory of a group of processes as if nothing else ran on the
// machine: every physical page that any of them maps, counted once (read from
// /proc/<pid>/pagemap, whose page frame numbers only root may see). PSS
// divides a shared library's pages among every process that maps it, so on a
// busy machine (other copies of the program, other WebKit users) the same app
// shows a smaller PSS; this figure does not move with the neighbours and is
// at least the PSS the app would have alone. Null when the frame numbers are
// hidden (not root).
export function distinctResidentKiB(pids) {
  const pages = new Set();
  const entry = Buffer.alloc(8 * 4096);
  for (const pid of pids) {
    let fd;
    try {
      fd = fs.openSync(`/proc/${pid}/pagemap`, 'r');
      const ranges = [];
      let current = null;
      for (const line of fs.readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
        const m = /^([0-9a-f]+)-([0-9a-f]+) /.exec(line);
        if (m) {
          current = { start: BigInt('0x' + m[1]) / 4096n, end: BigInt('0x' + m[2]) / 4096n, rss: 0 };
          ranges.push(current);
        } else if (current && line.startsWith('Rss:')) {
          current.rss = Number(line.split(/\s+/)[1]);
        }
      }
      for (const { start, end, rss } of ranges) {
        if (rss === 0) continue;
        for (let page = start; page < end; page += 4096n) {
          const count = Number(end - page < 4096n ? end - page : 4096n);
          const read = fs.readSync(fd, entry, 0, count * 8, Number(page * 8n));
          for (let i = 0; i + 8 <= read; i += 8) {
            const value = entry.readBigUInt64LE(i);
            if (!(value >> 63n)) continue;  // not present
            const frame = value & ((1n << 55n) - 1n);
            if (frame === 0n) return null;  // frame numbers hidden
            pages.add(frame);
          }
        }
      }
    } catch (_) {
      // A process that ended meanwhile holds nothing.
    } finally {
      if (fd !== undefined) fs.closeSync(fd);
    }
  }
  return pages.size * 4;
}
