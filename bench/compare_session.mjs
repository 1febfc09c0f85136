// Times in the reference protocol library (its current version, 0.103.0,
// which runs the post-quantum ratchet in every session, from the test install
// under tests/node) the operations that bench/protocol/session_bench times in
// ours, and prints one JSON object: operation name -> [elapsed, processor]
// nanoseconds per call.
// The optional argument is the time given to each operation, in seconds
// (default 1).
//
// Each operation is timed twice. Once with the in-memory stores the
// cross-tests use, whose session store serializes each record it is handed
// and parses it again when asked: a JavaScript application's usual store, and
// about as much work as the library's own. Once with a session store that
// keeps the record objects it is handed, which costs next to nothing: that
// figure is the library's own work plus its binding (each call into it, and
// each store call back out, through promises). Neither is the native code
// alone.
import { createRequire } from 'node:module';

const require = createRequire(new URL('../tests/node/package.json', import.meta.url));
const S = require('libsignal-client-current');
const { ReferenceParty } = await import(new URL('../tests/node/protocol/reference_party.mjs', import.meta.url));

const seconds = Number(process.argv[2] ?? 1);

// Awaits `op` repeatedly for at least `seconds`, after a short warm-up;
// `prepare` runs untimed before each call and hands its result to `op`.
// Gives the elapsed and the processor time per call in nanoseconds (the
// latter of the whole process, its garbage collector's threads included).
async function time(op, prepare = async () => undefined) {
  for (let i = 0; i < 5; i++) await op(await prepare());
  let calls = 0;
  let elapsed = 0n;
  let cpuMicros = 0;
  const budget = BigInt(Math.round(seconds * 1e9));
  while (elapsed < budget) {
    const input = await prepare();
    const start = process.hrtime.bigint();
    const cpuStart = process.cpuUsage();
    await op(input);
    const cpu = process.cpuUsage(cpuStart);
    elapsed += process.hrtime.bigint() - start;
    cpuMicros += cpu.user + cpu.system;
    calls += 1;
  }
  return [Number(elapsed) / calls, (cpuMicros * 1e3) / calls];
}

// A session store that keeps the records it is handed as they are.
class KeptSessions extends S.SessionStore {
  records = new Map();
  async saveSession(address, record) { this.records.set(`${address.name()}.${address.deviceId()}`, record); }
  async getSession(address) { return this.records.get(`${address.name()}.${address.deviceId()}`) ?? null; }
  async getExistingSessions(addresses) { return Promise.all(addresses.map((a) => this.getSession(a))); }
}

function party(name, keepRecords) {
  const made = new ReferenceParty(name);
  if (keepRecords) made.sessions = new KeptSessions();
  return made;
}

async function measure(keepRecords) {
  const bob = party('bob', keepRecords);
  const bundle = await bob.bundle();
  const setUp = await time(async (alice) => {
    await alice.startSession(bob, bundle);
  }, async () => party('alice', keepRecords));

  const alice = party('alice', keepRecords);
  await alice.startSession(bob);
  await bob.decrypt(await alice.encrypt(Buffer.from('hi'), bob), alice);
  await alice.decrypt(await bob.encrypt(Buffer.from('hello'), alice), bob);
  const kib = Buffer.alloc(1024, 0x61);
  const encryptDecrypt = await time(async () => {
    await bob.decrypt(await alice.encrypt(kib, bob), alice);
  });
  const roundTrip = await time(async () => {
    await bob.decrypt(await alice.encrypt(kib, bob), alice);
    await alice.decrypt(await bob.encrypt(kib, alice), bob);
  });

  // Each pre-key message comes from a new initiator to a fresh copy of Bob's session store.
  const decryptPreKey = await time(async ({ opening, from, to }) => {
    await to.decrypt(opening, from);
  }, async () => {
    const to = party('bob-for-pre-key', keepRecords);
    const from = party('alice', keepRecords);
    await from.startSession(to);
    return { opening: await from.encrypt(Buffer.alloc(1024, 0x62), to), from, to };
  });
  return { setUp, encryptDecrypt, roundTrip, decryptPreKey };
}

const serializing = await measure(false);
const keeping = await measure(true);
const kept = ' (reference: session store keeping records)';
console.log(JSON.stringify({
  BM_SessionSetUpFromBundle: serializing.setUp,
  [`BM_SessionSetUpFromBundle${kept}`]: keeping.setUp,
  BM_EncryptDecrypt1KiB: serializing.encryptDecrypt,
  [`BM_EncryptDecrypt1KiB${kept}`]: keeping.encryptDecrypt,
  BM_RoundTrip1KiB: serializing.roundTrip,
  [`BM_RoundTrip1KiB${kept}`]: keeping.roundTrip,
  BM_DecryptPreKeyMessage: serializing.decryptPreKey,
  [`BM_DecryptPreKeyMessage${kept}`]: keeping.decryptPreKey,
}));
