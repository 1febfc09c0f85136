// Start-up as the person sees it: the real `tessarin` started directly (no
// automation) on its own X display, whose screen Xvfb mirrors into a file.
// The bench samples that file from the moment it starts the process and
// reports, from the process's own start time (/proc), when the window first
// shows page content and when it shows the screen it settles on (and when
// the program started the web process that draws the page); for a
// remembered account it also reports whether the sign-in screen was ever
// shown on the way to the main screen (a flash). Beside the times it gives
// the CPU time the program and the WebKit processes it started had used by
// then, a figure that a busy machine disturbs far less than the times.
// Last it gives the floor under both times (bench_app_load_floor): when the
// smallest program that shows a static page in a web view set up as ours
// first shows it, measured the same way; how long an empty program linked
// with the web view's libraries takes to reach its main (`tessarin` and then
// its web process each pay that, one after the other); and how long the web
// process's EGL display takes to open.
//
//   TESSARIN_BIN_DIR=build/dev/bin scripts/with-node bench/app/startup.mjs [--runs 5]
import fs from 'node:fs';
import { execFileSync, spawn } from 'node:child_process';
import { parseArgs } from 'node:util';
import {
  CLOCK_TICKS, Client, FLOOR_BIN, Relay, createAccount, loadAverage, median, processName, processTree, requireBinaries, runMain, sleep,
  startSession, startEpochMs, stopDirect,
} from './lib.mjs';
import { APP_BIN } from '../../tests/node/window/ui_harness.mjs';

const { values: opt } = parseArgs({ options: { runs: { type: 'string', default: '5' } } });

const REGION = { width: 1040, height: 720, step: 8 }; // the window's default size, at the screen's top left

// One sample of the window region: a colour every `step` pixels.
function sampler(file) {
  const fd = fs.openSync(file, 'r');
  const head = Buffer.alloc(100);
  fs.readSync(fd, head, 0, 100, 0);
  const field = (i) => head.readUInt32BE(i * 4);
  const start = field(0) + field(19) * 12;
  const bytesPerLine = field(12);
  const littleEndian = field(7) === 0;
  const rows = Buffer.alloc(bytesPerLine * REGION.height);
  return () => {
    fs.readSync(fd, rows, 0, rows.length, start);
    const out = [];
    for (let y = 0; y < REGION.height; y += REGION.step) {
      for (let x = 0; x < REGION.width; x += REGION.step) {
        const at = y * bytesPerLine + x * 4;
        out.push((littleEndian ? rows.readUInt32LE(at) : rows.readUInt32BE(at)) & 0xffffff);
      }
    }
    return out;
  };
}

function difference(a, b) {
  let n = 0;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) n++;
  return n / a.length;
}

const colours = (frame) => new Set(frame).size;

// CPU time in milliseconds used so far by `root` and every process below it,
// from one pass over /proc.
function treeCpuMs(root) {
  const stats = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const text = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const f = text.slice(text.lastIndexOf(')') + 2).split(' ');
      stats.set(Number(entry), { parent: Number(f[1]), ticks: Number(f[11]) + Number(f[12]) });
    } catch (_) { /* gone */ }
  }
  let ticks = 0;
  const tree = [root];
  for (let i = 0; i < tree.length; i++) {
    ticks += stats.get(tree[i])?.ticks ?? 0;
    for (const [pid, st] of stats) if (st.parent === tree[i]) tree.push(pid);
  }
  return (ticks * 1000) / CLOCK_TICKS;
}

// Starts the program (ours unless `command` names another) with `env`,
// samples until the picture has not changed for a second, and answers the
// timeline in milliseconds after process start.
async function observeStart(display, env, home, command = [APP_BIN]) {
  const sample = sampler(display.framebuffer);
  const empty = sample();
  const proc = spawn(command[0], command.slice(1), { env, stdio: 'ignore' });
  const frames = [];
  const cpu = []; // { t, ms }, every 50 ms or so
  let last = null;
  let stableSince = Date.now();
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    const frame = sample();
    const t = Date.now();
    frames.push({ t, frame });
    if (!cpu.length || t - cpu[cpu.length - 1].t >= 50) cpu.push({ t, ms: treeCpuMs(proc.pid) });
    if (!last || difference(frame, last) > 0) stableSince = t;
    last = frame;
    if (frames.length > 1 && colours(frame) > 3 && difference(frame, empty) > 0.01 && t - stableSince > 1000) break;
    await sleep(5);
  }
  const started = startEpochMs(proc.pid);
  // The web process that draws the page: when the program started it.
  const web = processTree(proc.pid).find((pid) => processName(pid).startsWith('WebKitWebProc'));
  const webStarted = web ? startEpochMs(web) - started : NaN;
  await stopDirect(proc, home);
  const final = last;
  const content = frames.find((f) => difference(f.frame, empty) > 0.01 && colours(f.frame) > 3);
  let settled = frames.length - 1;
  while (settled > 0 && difference(frames[settled - 1].frame, final) <= 0.005) settled--;
  const gaps = frames.slice(1).map((f, i) => f.t - frames[i].t);
  const cpuAt = (t) => cpu.filter((c) => c.t <= t).reduce((_, c) => c.ms, NaN);
  return {
    firstContentCpu: content ? cpuAt(content.t) : NaN,
    settledCpu: cpuAt(frames[settled].t),
    frames,
    final,
    empty,
    firstContent: content ? content.t - started : NaN,
    webStarted,
    settled: frames[settled].t - started,
    settledIndex: settled,
    sampleMs: median(gaps),
  };
}


// Medians over `runs` runs of bench_app_load_floor: milliseconds from
// starting it to its main, and to open the EGL display.
function loadFloor(env, runs) {
  if (!fs.existsSync(FLOOR_BIN)) return null;
  const loads = [];
  const egl = [];
  for (let i = 0; i < runs; i++) {
    const started = Date.now();
    const out = execFileSync(FLOOR_BIN, ['egl'], { env: { ...process.env, ...env }, encoding: 'utf8' });
    loads.push(Number(/^main (\S+)/m.exec(out)[1]) - started);
    const opened = /^egl (\S+)/m.exec(out);
    if (opened) egl.push(Number(opened[1]));
  }
  return { load: median(loads), egl: egl.length ? median(egl) : NaN };
}

function summary(name, values) {
  const ok = values.filter((v) => Number.isFinite(v));
  return `${name} median ${median(ok).toFixed(0)} ms (min ${Math.min(...ok).toFixed(0)}, max ${Math.max(...ok).toFixed(0)})`;
}

runMain(async () => {
  requireBinaries();
  const session = await startSession();
  const relay = new Relay(fs.mkdtempSync('/tmp/tessarin-bench-relay-'));
  await relay.start();
  const runs = Number(opt.runs);
  try {
    console.log(`load average at start: ${loadAverage()}`);
    // Empty profile: the sign-in screen.
    const fresh = [];
    for (let i = 0; i < runs; i++) {
      const client = new Client(`fresh${i}`, session.env);
      fresh.push(await observeStart(session.display, client.environment(), client.home));
    }
    const signIn = fresh[fresh.length - 1].final;
    console.log(`empty profile (${runs} runs, sampled every ~${median(fresh.map((r) => r.sampleMs)).toFixed(0)} ms):`);
    console.log('  ' + summary('first content', fresh.map((r) => r.firstContent)));
    console.log('  ' + summary('sign-in screen settled', fresh.map((r) => r.settled)));
    console.log('  ' + summary('CPU time until first content', fresh.map((r) => r.firstContentCpu)));
    console.log('  ' + summary('web process started', fresh.map((r) => r.webStarted)) + ' (10 ms steps)');

    // A remembered account: created once through the page, then started directly.
    const owner = new Client('remembered', session.env);
    await owner.start();
    await createAccount(owner, relay, 'starter');
    await owner.stop();
    const remembered = [];
    for (let i = 0; i < runs; i++) remembered.push(await observeStart(session.display, owner.environment(), owner.home));
    const flashes = remembered.map((r) => r.frames.slice(0, r.settledIndex)
      .filter((f) => colours(f.frame) > 3 && difference(f.frame, signIn) < 0.03).length);
    console.log(`remembered account (${runs} runs, sampled every ~${median(remembered.map((r) => r.sampleMs)).toFixed(0)} ms):`);
    console.log('  ' + summary('first content', remembered.map((r) => r.firstContent)));
    console.log('  ' + summary('main screen settled', remembered.map((r) => r.settled)));
    console.log('  ' + summary('CPU time until the main screen settled', remembered.map((r) => r.settledCpu)));
    console.log(`  runs that showed the sign-in screen first: ${flashes.filter((n) => n > 0).length} of ${runs}` +
      ` (samples with it: ${flashes.join(', ')})`);
    // The same measure on the smallest program that shows a page in a web
    // view set up as ours: what the web view takes before any page of ours.
    if (fs.existsSync(FLOOR_BIN)) {
      const bare = [];
      for (let i = 0; i < runs; i++) {
        const client = new Client(`bare${i}`, session.env);
        bare.push(await observeStart(session.display, client.environment(), client.home, [FLOOR_BIN, 'page']));
      }
      console.log(`bare web view with a static page (${runs} runs):`);
      console.log('  ' + summary('first content', bare.map((r) => r.firstContent)));
      console.log('  ' + summary('CPU time until first content', bare.map((r) => r.firstContentCpu)));
      console.log('  ' + summary('web process started', bare.map((r) => r.webStarted)) + ' (10 ms steps)');
    }
    const floor = loadFloor(session.env, runs);
    if (floor) {
      console.log(`floor (${runs} runs): the web view's libraries load in ${floor.load.toFixed(0)} ms (median), ` +
        `the EGL display opens in ${floor.egl.toFixed(0)} ms: the page starts no earlier than about ` +
        `${(2 * floor.load + floor.egl).toFixed(0)} ms (two loads one after the other, then EGL)`);
    }
    console.log(`load average at end: ${loadAverage()}`);
  } finally {
    await relay.stop();
    await session.stop();
  }
});
