// Times in the reference protocol library (run from its test install under
// tests/node) the operations that bench/protocol/session_bench times in ours,
// and prints one JSON object: operation name -> nanoseconds per call. Its
// stores are the same in-memory ones the cross-tests use; its store calls are
// asynchronous, so each figure includes that library's promise overhead.
// Its current version, which runs the post-quantum ratchet in every session.
const { ReferenceParty } = await import(new URL('../tests/node/protocol/reference_party.mjs', import.meta.url));

// Awaits `op` repeatedly for at least `seconds`, after a short warm-up;
// `prepare` runs untimed before each call and hands its result to `op`.
async function time(op, prepare = async () => undefined, seconds = 1) {
  for (let i = 0; i < 5; i++) await op(await prepare());
  let calls = 0;
  let elapsed = 0n;
  const budget = BigInt(Math.round(seconds * 1e9));
  while (elapsed < budget) {
    const input = await prepare();
    const start = process.hrtime.bigint();
    await op(input);
    elapsed += process.hrtime.bigint() - start;
    calls += 1;
  }
  return Number(elapsed) / calls;
}

const bob = new ReferenceParty('bob');
const bundle = await bob.bundle();

const setUp = await time(async (alice) => {
  await alice.startSession(bob, bundle);
}, async () => new ReferenceParty('alice'));

const alice = new ReferenceParty('alice');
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
  const to = new ReferenceParty('bob-for-pre-key');
  const from = new ReferenceParty('alice');
  await from.startSession(to);
  return { opening: await from.encrypt(Buffer.alloc(1024, 0x62), to), from, to };
});

console.log(JSON.stringify({
  BM_SessionSetUpFromBundle: setUp,
  BM_EncryptDecrypt1KiB: encryptDecrypt,
  BM_RoundTrip1KiB: roundTrip,
  BM_DecryptPreKeyMessage: decryptPreKey,
}));
