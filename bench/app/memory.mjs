// Memory of the running app, read from /proc: resident size (RSS) of the
// `tessarin` process and proportional size (PSS) of it with every process it
// started (the WebKit web and network processes), --wait seconds after start:
// with an empty profile, and with a remembered account whose page holds
// 10,000 stored records. Then the time to open conversations of 500 records
// each (measured in the page: from the click until the frame after the
// redraw), and the memory after opening them. Last, the same figures for the
// smallest program that shows a page in a web view set up as ours
// (bench_app_load_floor page): what the web view holds before anything of
// ours, in the program's own process as in ours.
//
// PSS shares each library page among all processes that map it, so other
// WebKit programs running at the same time lower it; "all distinct" (run as
// root) counts every page the app's processes map once, whatever else runs:
// on a quiet machine the app's PSS is a little below it.
//
// --mappings N adds, for each process, the N mapped files (or kinds of
// anonymous memory) that hold the most of it.
//
//   TESSARIN_BIN_DIR=build/dev/bin scripts/with-node bench/app/memory.mjs [--wait 10] [--opens 5] [--mappings 12]
import fs from 'node:fs';
import { spawn } from 'node:child_process';
import { parseArgs } from 'node:util';
import {
  Client, FLOOR_BIN, Relay, appPid, createAccount, distinctResidentKiB, loadAverage, median, processName, processTree, pssKiB,
  requireBinaries, residentByMapping, rssKiB, runMain, stopDirect, seedHistory, sleep, startSession,
} from './lib.mjs';
import { APP_BIN } from '../../tests/node/window/ui_harness.mjs';

const { values: opt } = parseArgs({
  options: {
    wait: { type: 'string', default: '10' },
    opens: { type: 'string', default: '5' },
    mappings: { type: 'string', default: '0' },
  },
});

const mib = (kib) => (kib / 1024).toFixed(0).padStart(5);

function report(label, pid) {
  const tree = processTree(pid);
  const pss = tree.reduce((sum, p) => sum + pssKiB(p), 0);
  const rss = tree.reduce((sum, p) => sum + rssKiB(p), 0);
  const distinct = distinctResidentKiB(tree);
  console.log(`${label.padEnd(44)} ${processName(pid)} RSS ${mib(rssKiB(pid))} MiB  all RSS ${mib(rss)} MiB  all PSS ${mib(pss)} MiB` +
    (distinct === null ? '' : `  all distinct ${mib(distinct)} MiB`));
  console.log(' '.repeat(46) + tree.map((p) => `${processName(p)} ${mib(rssKiB(p)).trim()}/${mib(pssKiB(p)).trim()}`).join(', ') +
    ' (RSS/PSS MiB)');
  const top = Number(opt.mappings);
  if (top > 0) {
    for (const p of tree) {
      console.log(`    ${processName(p)}: RSS/PSS/anonymous MiB by mapping`);
      for (const m of residentByMapping(p).slice(0, top)) {
        console.log(`      ${[m.rss, m.pss, m.anonymous].map((k) => (k / 1024).toFixed(1).padStart(6)).join(' ')}  ${m.name}`);
      }
    }
  }
}

// Starts the program directly (no automation) with the client's folders and
// waits until its web process has stopped growing (on a busy machine the page
// may take longer than --wait to come up), then --wait seconds more.
async function startDirect(client, command = [APP_BIN]) {
  const proc = spawn(command[0], command.slice(1), { env: client.environment(), stdio: 'ignore' });
  const web = () => processTree(proc.pid).filter((p) => processName(p).startsWith('WebKitWebProces'));
  let last = -1;
  for (let i = 0; i < 60; i++) {
    await sleep(1000);
    const size = web().reduce((sum, p) => sum + rssKiB(p), 0);
    if (size > 0 && Math.abs(size - last) < size * 0.01) break;
    last = size;
  }
  await sleep(Number(opt.wait) * 1000);
  return proc;
}


runMain(async () => {
  requireBinaries();
  const session = await startSession();
  const relay = new Relay(fs.mkdtempSync('/tmp/tessarin-bench-relay-'));
  await relay.start();
  try {
    console.log(`load average at start: ${loadAverage()}`);
    const fresh = new Client('memory-fresh', session.env);
    const first = await startDirect(fresh);
    report(`empty profile, ${opt.wait} s after start`, first.pid);
    await stopDirect(first, fresh.home);

    const owner = new Client('memory', session.env);
    await owner.start();
    const status = await createAccount(owner, relay, 'keeper');
    await seedHistory(owner, status.id, 20, 500);
    await owner.stop();
    const remembered = await startDirect(owner);
    report(`remembered, 10,000 records, ${opt.wait} s after start`, remembered.pid);
    await stopDirect(remembered, owner.home);

    // Opening conversations needs the page driven: an automation session.
    await owner.start();
    await owner.waitFor(() => owner.script(
      'const a = document.getElementById("app"); return !!a && !a.classList.contains("hidden");'), 'the main screen');
    await sleep(Number(opt.wait) * 1000);
    const pid = await appPid(owner.home);
    report('the same under automation, before opening', pid);
    const times = [];
    for (let k = 0; k < Number(opt.opens); k++) {
      const ms = await owner.asyncScript(`
        const [k, done] = arguments;
        const row = document.getElementById('contacts').children[k];
        const t0 = performance.now();
        row.click();
        requestAnimationFrame(() => setTimeout(() => done(performance.now() - t0), 0));`, k);
      const shown = await owner.script('return document.getElementById("messages").children.length');
      times.push(ms);
      console.log(`open conversation ${k + 1}: ${ms.toFixed(0)} ms (${shown} elements in the pane)`);
      await sleep(500);
    }
    console.log(`opening a 500-record conversation: median ${median(times).toFixed(0)} ms, max ${Math.max(...times).toFixed(0)} ms`);
    await sleep(Number(opt.wait) * 1000);
    report(`after opening ${opt.opens} conversations`, pid);
    await owner.stop();

    if (fs.existsSync(FLOOR_BIN)) {
      const bare = new Client('memory-bare', session.env);
      const proc = await startDirect(bare, [FLOOR_BIN, 'page']);
      report(`bare web view, static page, ${opt.wait} s after start`, proc.pid);
      await stopDirect(proc, bare.home);
    }
    console.log(`load average at end: ${loadAverage()}`);
  } finally {
    await relay.stop();
    await session.stop();
  }
});
