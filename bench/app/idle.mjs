// Idle cost of a logged-in app on its main screen with nothing arriving:
// CPU time of the `tessarin` process and of all its processes (the WebKit web
// and network processes are its children) over windows of --seconds, read
// from /proc, and the vault writes in that time. The relay is local; the
// page holds --friends x --per-friend stored records (10,000 by default).
//
//   TESSARIN_BIN_DIR=build/dev/bin scripts/with-node bench/app/idle.mjs [--seconds 60] [--repeats 3]
//        [--friends 20] [--per-friend 500] [--settle 15]
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
import {
  CLOCK_TICKS, Client, Relay, appPid, cpuTicks, createAccount, loadAverage, machineTicks, processName, processTree,
  reloadIntoMainScreen, requireBinaries, runMain, seedHistory, sleep, startSession,
} from './lib.mjs';

const { values: opt } = parseArgs({
  options: {
    seconds: { type: 'string', default: '60' },
    repeats: { type: 'string', default: '3' },
    friends: { type: 'string', default: '20' },
    'per-friend': { type: 'string', default: '500' },
    settle: { type: 'string', default: '15' },
  },
});

// Ticks and name of each thread of the process.
function threadTicks(pid) {
  const out = new Map();
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    out.set(tid, { name: processName(`${pid}/task/${tid}`), ticks: cpuTicks(`${pid}/task/${tid}`) });
  }
  return out;
}

function vaultStamp(file) {
  try {
    const s = fs.statSync(file, { bigint: true });
    return `${s.ino}:${s.mtimeNs}`;
  } catch (_) {
    return 'none';
  }
}

runMain(async () => {
  requireBinaries();
  const session = await startSession();
  const relay = new Relay(fs.mkdtempSync('/tmp/tessarin-bench-relay-'));
  await relay.start();
  const client = new Client('idle', session.env);
  try {
    await client.start();
    const status = await createAccount(client, relay, 'idler');
    await seedHistory(client, status.id, Number(opt.friends), Number(opt['per-friend']));
    await reloadIntoMainScreen(client);
    const pid = await appPid(client.home);
    const vault = path.join(client.home, '.tessarin', 'identity.key');
    await sleep(Number(opt.settle) * 1000);

    console.log(`stored records: ${Number(opt.friends) * Number(opt['per-friend'])}; window ${opt.seconds} s; clock ${CLOCK_TICKS} ticks/s`);
    console.log('window  tessarin %core  all %core  vault writes  machine busy %  load average');
    for (let r = 1; r <= Number(opt.repeats); r++) {
      const tree = processTree(pid);
      const before = new Map(tree.map((p) => [p, cpuTicks(p)]));
      const threadsBefore = threadTicks(pid);
      const machineBefore = machineTicks();
      let writes = 0;
      let stamp = vaultStamp(vault);
      const end = Date.now() + Number(opt.seconds) * 1000;
      while (Date.now() < end) {
        await sleep(250);
        const now = vaultStamp(vault);
        if (now !== stamp) writes++;
        stamp = now;
      }
      const machineAfter = machineTicks();
      const used = (p) => cpuTicks(p) - before.get(p);
      const pct = (ticks) => ((ticks / CLOCK_TICKS) / Number(opt.seconds)) * 100;
      const all = tree.reduce((sum, p) => sum + used(p), 0);
      const busy = ((machineAfter.busy - machineBefore.busy) / (machineAfter.total - machineBefore.total)) * 100;
      console.log(`${String(r).padStart(6)}  ${pct(used(pid)).toFixed(2).padStart(14)}  ${pct(all).toFixed(2).padStart(9)}` +
        `  ${String(writes).padStart(12)}  ${busy.toFixed(0).padStart(14)}  ${loadAverage()}`);
      if (r === Number(opt.repeats)) {
        console.log('per process: ' + tree.map((p) => `${processName(p)} ${pct(used(p)).toFixed(2)}%`).join(', '));
        const threads = [...threadTicks(pid)].map(([tid, t]) => [t.name, t.ticks - (threadsBefore.get(tid)?.ticks ?? 0)])
          .filter(([, ticks]) => ticks > 0).sort((a, b) => b[1] - a[1]);
        console.log('tessarin threads: ' + threads.map(([name, ticks]) => `${name} ${pct(ticks).toFixed(2)}%`).join(', '));
      }
    }
  } finally {
    await client.stop();
    await relay.stop();
    await session.stop();
  }
});
