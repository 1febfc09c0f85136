// What the window tests start and must see end: every process a test user
// runs (the WebDriver, the program and the web view's helper processes) is
// found by the HOME the test gave it, so that clean-up can wait for all of
// them before it removes their folders. Output of the processes is kept as a
// tail to print when a test fails.
import fs from 'node:fs';

const delay = (ms) => new Promise((r) => setTimeout(r, ms));

// How long a wait on a condition lasts before the test calls it a hang. The
// waits end as soon as their condition holds; this only bounds a failure, so
// it is far beyond what a slow, loaded machine takes.
export const HANG_GUARD_MS = 120000;

// Pids of the live processes whose environment holds HOME=home.
export function processesOf(home) {
  const wanted = 'HOME=' + home;
  const pids = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      const environ = fs.readFileSync(`/proc/${entry}/environ`, 'latin1');
      if (environ.split('\0').includes(wanted)) pids.push(Number(entry));
    } catch (_) { /* ended meanwhile, or not readable */ }
  }
  return pids;
}

// Waits until no process of `home` is left: first for them to end by
// themselves, then kills what remains and waits for that too. Answers the
// processes that had to be killed, as "pid (name)".
export async function waitForExit(home, timeoutMs = 20000) {
  let deadline = Date.now() + timeoutMs;
  while (processesOf(home).length && Date.now() < deadline) await delay(100);
  const killed = [];
  for (const pid of processesOf(home)) {
    let name = '?';
    try { name = fs.readFileSync(`/proc/${pid}/comm`, 'latin1').trim(); } catch (_) { /* ended meanwhile */ }
    killed.push(`${pid} (${name})`);
    try { process.kill(pid, 'SIGKILL'); } catch (_) { /* ended meanwhile */ }
  }
  deadline = Date.now() + 20000;
  while (processesOf(home).length && Date.now() < deadline) await delay(100);
  return killed;
}

// Removes a temporary folder; a folder that cannot be removed is reported,
// never a test failure.
export function removeFolder(dir) {
  try {
    fs.rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  } catch (e) {
    console.error(`# could not remove ${dir}: ${e.message}`);
  }
}

// The last `limit` characters written to the streams it follows.
export class OutputTail {
  constructor(limit = 64 * 1024) {
    this.limit = limit;
    this.buffer = '';
  }

  follow(stream, label) {
    if (!stream) return;
    stream.on('data', (chunk) => {
      const text = chunk.toString();
      this.buffer += label ? text.replace(/^(?=.)/gm, `[${label}] `) : text;
      if (this.buffer.length > this.limit) this.buffer = this.buffer.slice(-this.limit);
    });
  }

  text() { return this.buffer; }
}

// Prints the named output tails (name -> text) for a test that failed.
export function printTails(tails) {
  for (const [name, text] of Object.entries(tails)) {
    console.error(`# ---- ${name} output (last part) ----`);
    console.error(text.trim() ? text.replace(/^/gm, '# ') : '# (nothing)');
  }
}
