// Sessions between our code (the oracle_sessions tool) and the reference
// library: set-up from either side's bundle, messages in both directions,
// out of order and duplicated, and the stored record forms.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import path from 'node:path';
import * as S from 'libsignal-client-current';
import * as withoutRatchet from '@signalapp/libsignal-client';
import { ReferenceParty, referenceLibrary } from './reference_party.mjs';

const hex = (bytes) => Buffer.from(bytes).toString('hex');
const unhex = (text) => Uint8Array.from(Buffer.from(text, 'hex'));
const text = (s) => Buffer.from(s, 'utf8');
const DAY_MS = 24 * 60 * 60 * 1000;

// One long-running tool process; requests are answered in order.
const tool = spawn(path.join(process.env.TESSARIN_BIN_DIR ?? '', 'oracle_sessions'), [], {
  stdio: ['pipe', 'pipe', 'inherit'],
});
const answers = createInterface({ input: tool.stdout });
const waiting = [];
answers.on('line', (line) => waiting.shift()(JSON.parse(line)));
const ask = (request) =>
  new Promise((resolve) => {
    waiting.push(resolve);
    tool.stdin.write(JSON.stringify(request) + '\n');
  });
const must = async (request) => {
  const answer = await ask(request);
  assert.equal(answer.error, undefined, `${request.op}: ${answer.error}`);
  return answer;
};
after(() => tool.stdin.end());

const wire = (type, bytes) => ({ type: () => type, serialize: () => Uint8Array.from(bytes) });

// Our side of a conversation, shaped like ReferenceParty where the tests meet it.
class OurParty {
  constructor(name, registrationId) {
    this.name = name;
    this.registrationId = registrationId;
    this.address = S.ProtocolAddress.new(name, 1);
  }
  async create() {
    const answer = await must({ op: 'party', name: this.name, registration_id: this.registrationId });
    this.identityKey = S.PublicKey.deserialize(unhex(answer.identity));
    this.identityPrivate = answer.identity_private;
    return this;
  }
  async bundleFields(oneTime = true) {
    return must({ op: 'bundle', name: this.name, one_time: oneTime });
  }
  // The reference library's form of our bundle, for its processPreKeyBundle.
  async bundle(oneTime = true, L = S) {
    const b = await this.bundleFields(oneTime);
    this.lastBundle = b;
    return L.PreKeyBundle.new(b.registration_id, b.device_id, b.pre_key_id ?? null,
      b.pre_key ? L.PublicKey.deserialize(unhex(b.pre_key)) : null, b.signed_pre_key_id,
      L.PublicKey.deserialize(unhex(b.signed_pre_key)), unhex(b.signed_pre_key_signature),
      L.PublicKey.deserialize(unhex(b.identity_key)), b.kyber_pre_key_id,
      L.KEMPublicKey.deserialize(unhex(b.kyber_pre_key)), unhex(b.kyber_pre_key_signature));
  }
  async startSession(peer, bundle, nowMs = Date.now()) {
    return ask({
      op: 'process_bundle', name: this.name, peer: peer.name, now_ms: nowMs,
      registration_id: bundle.registrationId(), device_id: bundle.deviceId(),
      pre_key_id: bundle.preKeyId(), pre_key: bundle.preKeyPublic() ? hex(bundle.preKeyPublic().serialize()) : null,
      signed_pre_key_id: bundle.signedPreKeyId(), signed_pre_key: hex(bundle.signedPreKeyPublic().serialize()),
      signed_pre_key_signature: hex(bundle.signedPreKeySignature()),
      kyber_pre_key_id: bundle.kyberPreKeyId(), kyber_pre_key: hex(bundle.kyberPreKeyPublic().serialize()),
      kyber_pre_key_signature: hex(bundle.kyberPreKeySignature()),
      identity_key: hex(bundle.identityKey().serialize()),
    });
  }
  // Our message in the shape of the reference library's CiphertextMessage.
  async encrypt(plaintext, peer) {
    const { type, message } = await must({
      op: 'encrypt', name: this.name, peer: peer.name, plaintext: hex(plaintext), now_ms: Date.now(),
    });
    return wire(type, unhex(message));
  }
  // Resolves to the plaintext as text, or to { kind, error } on failure.
  async decrypt(message, sender) {
    const answer = await ask({
      op: 'decrypt', name: this.name, peer: sender.name, type: message.type(), message: hex(message.serialize()),
    });
    return answer.error ? answer : Buffer.from(unhex(answer.plaintext)).toString('utf8');
  }
  async record(peer) {
    return unhex((await must({ op: 'session', name: this.name, peer: peer.name })).record);
  }
}

const theirs = async (message, reference, sender) => Buffer.from(await reference.decrypt(message, sender)).toString('utf8');

for (const oneTime of [true, false]) {
  test(`the reference library opens a session from our bundle (${oneTime ? 'with' : 'without'} one-time pre-key)`, async () => {
    const ours = await new OurParty(`ours-a-${oneTime}`, 1001).create();
    const reference = new ReferenceParty(`ref-a-${oneTime}`);

    await reference.startSession(ours, await ours.bundle(oneTime));
    const opening = await reference.encrypt(text('hello from the reference'), ours);
    assert.equal(opening.type(), S.CiphertextMessageType.PreKey);
    assert.equal(await ours.decrypt(opening, reference), 'hello from the reference');

    // The one-time pre-key is consumed and the Kyber pre-key noted as used.
    if (oneTime) {
      assert.equal((await must({ op: 'has_pre_key', name: ours.name, id: ours.lastBundle.pre_key_id })).present, false);
    }
    assert.deepEqual((await must({ op: 'kyber_used', name: ours.name })).ids, [ours.lastBundle.kyber_pre_key_id]);

    const answer = await ours.encrypt(text('answer from us'), reference);
    assert.equal(answer.type(), S.CiphertextMessageType.Whisper);
    assert.equal(await theirs(answer, reference, ours), 'answer from us');

    // Several from the reference, delivered out of order, and one twice.
    const burst = [];
    for (let i = 0; i < 5; ++i) burst.push(await reference.encrypt(text(`ref ${i}`), ours));
    assert.equal(burst[0].type(), S.CiphertextMessageType.Whisper);
    for (const i of [3, 0, 4, 1, 2]) assert.equal(await ours.decrypt(burst[i], reference), `ref ${i}`);
    const duplicate = await ours.decrypt(burst[3], reference);
    assert.equal(duplicate.kind, 'DuplicateMessage');

    // And several from us, out of order there.
    const ourBurst = [];
    for (let i = 0; i < 4; ++i) ourBurst.push(await ours.encrypt(text(`ours ${i}`), reference));
    for (const i of [2, 3, 0, 1]) assert.equal(await theirs(ourBurst[i], reference, ours), `ours ${i}`);
    await assert.rejects(reference.decrypt(ourBurst[1], ours));

    // Ratchet steps in both directions after that.
    for (let round = 0; round < 3; ++round) {
      assert.equal(await ours.decrypt(await reference.encrypt(text(`r${round}`), ours), reference), `r${round}`);
      assert.equal(await theirs(await ours.encrypt(text(`o${round}`), reference), reference, ours), `o${round}`);
    }
  });

  test(`we open a session from the reference library's bundle (${oneTime ? 'with' : 'without'} one-time pre-key)`, async () => {
    const ours = await new OurParty(`ours-b-${oneTime}`, 1002).create();
    const reference = new ReferenceParty(`ref-b-${oneTime}`);
    let bundle = await reference.bundle();
    const oneTimeId = bundle.preKeyId();
    const kyberId = bundle.kyberPreKeyId();
    if (!oneTime) {
      bundle = S.PreKeyBundle.new(bundle.registrationId(), 1, null, null, bundle.signedPreKeyId(),
        bundle.signedPreKeyPublic(), bundle.signedPreKeySignature(), bundle.identityKey(), bundle.kyberPreKeyId(),
        bundle.kyberPreKeyPublic(), bundle.kyberPreKeySignature());
    }
    const started = await ours.startSession(reference, bundle);
    assert.equal(started.error, undefined, started.error);

    // Two pre-key messages before any answer; the second arrives first.
    const first = await ours.encrypt(text('first from us'), reference);
    const second = await ours.encrypt(text('second from us'), reference);
    assert.equal(first.type(), S.CiphertextMessageType.PreKey);
    assert.equal(second.type(), S.CiphertextMessageType.PreKey);
    assert.equal(await theirs(second, reference, ours), 'second from us');
    assert.equal(await theirs(first, reference, ours), 'first from us');
    assert.equal(reference.preKeys.records.has(oneTimeId), !oneTime);
    assert.deepEqual(reference.kyberPreKeys.used, [kyberId]);
    await assert.rejects(reference.decrypt(first, ours));  // replay refused

    const answer = await reference.encrypt(text('answer from the reference'), ours);
    assert.equal(answer.type(), S.CiphertextMessageType.Whisper);
    assert.equal(await ours.decrypt(answer, reference), 'answer from the reference');
    const after = await ours.encrypt(text('now a normal message'), reference);
    assert.equal(after.type(), S.CiphertextMessageType.Whisper);
    assert.equal(await theirs(after, reference, ours), 'now a normal message');

    const burst = [];
    for (let i = 0; i < 6; ++i) burst.push(await ours.encrypt(text(`ours ${i}`), reference));
    for (const i of [5, 1, 0, 3, 2, 4]) assert.equal(await theirs(burst[i], reference, ours), `ours ${i}`);
    await assert.rejects(reference.decrypt(burst[5], ours));

    const theirBurst = [];
    for (let i = 0; i < 4; ++i) theirBurst.push(await reference.encrypt(text(`ref ${i}`), ours));
    for (const i of [1, 3, 2, 0]) assert.equal(await ours.decrypt(theirBurst[i], reference), `ref ${i}`);
    assert.equal((await ours.decrypt(theirBurst[0], reference)).kind, 'DuplicateMessage');
  });
}

test('a tampered message from the reference library fails our MAC check', async () => {
  const ours = await new OurParty('ours-mac', 1003).create();
  const reference = new ReferenceParty('ref-mac');
  await reference.startSession(ours, await ours.bundle());
  assert.equal(await ours.decrypt(await reference.encrypt(text('open'), ours), reference), 'open');
  await theirs(await ours.encrypt(text('answer'), reference), reference, ours);
  const message = await reference.encrypt(text('to be tampered'), ours);
  const bytes = message.serialize();
  bytes[bytes.length - 1] ^= 1;
  const tampered = wire(message.type(), bytes);
  assert.equal((await ours.decrypt(tampered, reference)).kind, 'BadMac');
  assert.equal(await ours.decrypt(message, reference), 'to be tampered');
});

test('pre-key records have the same bytes on both sides', async () => {
  const key = S.PrivateKey.generate();
  const identity = S.PrivateKey.generate();
  const kyber = S.KEMKeyPair.generate();
  const signature = identity.sign(key.getPublicKey().serialize());
  const kyberSignature = identity.sign(kyber.getPublicKey().serialize());
  const cases = [
    ['pre_key', S.PreKeyRecord.new(7, key.getPublicKey(), key),
      { id: 7, public: hex(key.getPublicKey().serialize()), private: hex(key.serialize()) }],
    ['pre_key', S.PreKeyRecord.new(0, key.getPublicKey(), key),
      { id: 0, public: hex(key.getPublicKey().serialize()), private: hex(key.serialize()) }],
    ['signed', S.SignedPreKeyRecord.new(0xfffffffe, 1_760_000_000_123, key.getPublicKey(), key, signature),
      { id: 0xfffffffe, timestamp: 1_760_000_000_123, public: hex(key.getPublicKey().serialize()),
        private: hex(key.serialize()), signature: hex(signature) }],
    ['kyber', S.KyberPreKeyRecord.new(3, 1_760_000_000_456, kyber, kyberSignature),
      { id: 3, timestamp: 1_760_000_000_456, public: hex(kyber.getPublicKey().serialize()),
        private: hex(kyber.getSecretKey().serialize()), signature: hex(kyberSignature) }],
  ];
  for (const [kind, reference, fields] of cases) {
    const made = await must({ op: 'serialize_record', kind, ...fields });
    assert.equal(made.record, hex(reference.serialize()), `${kind} ${fields.id}`);
    const again = await must({ op: 'reserialize_record', kind, record: hex(reference.serialize()) });
    assert.equal(again.record, hex(reference.serialize()), `${kind} ${fields.id} re-read`);
  }
});

test('session records cross over: ours read there, theirs read here', async () => {
  const ours = await new OurParty('ours-rec', 1004).create();
  const reference = new ReferenceParty('ref-rec');
  reference.identities.registrationId = 77;
  const now = Date.now();
  assert.equal((await ours.startSession(reference, await reference.bundle(), now)).error, undefined);

  // Our unanswered session: readable there, usable now, stale after 30 days.
  const record = S.SessionRecord.deserialize(await ours.record(reference));
  assert.equal(record.remoteRegistrationId(), 77);
  assert.equal(record.localRegistrationId(), 1004);
  assert.equal(record.hasCurrentState(new Date(now + 29 * DAY_MS)), true);
  assert.equal(record.hasCurrentState(new Date(now + 31 * DAY_MS)), false);

  // The reference library's record of the same conversation reads here and back there.
  assert.equal(await theirs(await ours.encrypt(text('hi'), reference), reference, ours), 'hi');
  const theirRecord = (await reference.sessions.getSession(ours.address)).serialize();
  const reread = await must({ op: 'reserialize_record', kind: 'session', record: hex(theirRecord) });
  const back = S.SessionRecord.deserialize(unhex(reread.record));
  assert.equal(back.remoteRegistrationId(), 1004);
  assert.equal(back.hasCurrentState(), true);

  // Our record after the exchange reads there too.
  assert.equal(await ours.decrypt(await reference.encrypt(text('answer'), ours), reference), 'answer');
  const answered = S.SessionRecord.deserialize(await ours.record(reference));
  assert.equal(answered.hasCurrentState(new Date(now + 400 * DAY_MS)), true);
});

test('a conversation carries on after its session record moves to the other implementation', async () => {
  // Our record, taken over by the reference library under our identity.
  const ours = await new OurParty('ours-move', 1005).create();
  const reference = new ReferenceParty('ref-move');
  assert.equal((await ours.startSession(reference, await reference.bundle())).error, undefined);
  assert.equal(await theirs(await ours.encrypt(text('opening'), reference), reference, ours), 'opening');
  assert.equal(await ours.decrypt(await reference.encrypt(text('answer'), ours), reference), 'answer');
  const skipped = await reference.encrypt(text('skipped, read after the move'), ours);
  assert.equal(await ours.decrypt(await reference.encrypt(text('read before the move'), ours), reference),
    'read before the move');

  const moved = new ReferenceParty('ours-move', S.PrivateKey.deserialize(unhex(ours.identityPrivate)));
  await moved.sessions.saveSession(reference.address, S.SessionRecord.deserialize(await ours.record(reference)));
  assert.equal(await theirs(skipped, moved, reference), 'skipped, read after the move');
  assert.equal(await theirs(await reference.encrypt(text('new after the move'), moved), moved, reference),
    'new after the move');
  assert.equal(await theirs(await moved.encrypt(text('reply after the move'), reference), reference, moved),
    'reply after the move');

  // A record of the reference library's, taken over by us under its owner's identity.
  const r1 = new ReferenceParty('ref-move-1');
  const r2 = new ReferenceParty('ref-move-2');
  await r1.startSession(r2);
  assert.equal(await theirs(await r1.encrypt(text('hi'), r2), r2, r1), 'hi');
  assert.equal(await theirs(await r2.encrypt(text('hello'), r1), r1, r2), 'hello');
  const late = await r2.encrypt(text('late one'), r1);
  assert.equal(await theirs(await r2.encrypt(text('early one'), r1), r1, r2), 'early one');

  const taker = new OurParty('ref-move-1', 5);
  await must({ op: 'party', name: taker.name, registration_id: 5, identity_private: hex(r1.identity.serialize()) });
  const theirRecord = (await r1.sessions.getSession(r2.address)).serialize();
  await must({ op: 'set_session', name: taker.name, peer: r2.name, record: hex(theirRecord) });
  assert.equal(await taker.decrypt(late, r2), 'late one');
  assert.equal(await taker.decrypt(await r2.encrypt(text('after the move'), r1), r2), 'after the move');
  assert.equal(await theirs(await taker.encrypt(text('our reply'), r2), r2, taker), 'our reply');
});

// --- The post-quantum ratchet over long conversations --------------------------

const pqSummary = (party, peer) => must({ op: 'pq_summary', name: party.name, peer: peer.name });
const pqSummaryOf = (record) => must({ op: 'pq_summary', record: hex(record) });
const pqField = (message) => S.SignalMessage.deserialize(message.serialize()).pqRatchet();

// A session between us and the reference library, answered once both ways.
async function conversation(name, starter) {
  const ours = await new OurParty(`ours-${name}`, 1100).create();
  const reference = new ReferenceParty(`ref-${name}`);
  if (starter === 'reference') {
    await reference.startSession(ours, await ours.bundle());
    assert.equal(await ours.decrypt(await reference.encrypt(text('opening'), ours), reference), 'opening');
    assert.equal(await theirs(await ours.encrypt(text('answer'), reference), reference, ours), 'answer');
  } else {
    assert.equal((await ours.startSession(reference, await reference.bundle())).error, undefined);
    assert.equal(await theirs(await ours.encrypt(text('opening'), reference), reference, ours), 'opening');
    assert.equal(await ours.decrypt(await reference.encrypt(text('answer'), ours), reference), 'answer');
  }
  return { ours, reference };
}

// Round trips: `perSide` messages from the reference, then as many from us,
// each read on arrival. Every message carries a post-quantum field.
async function talk(ours, reference, rounds, perSide = 1, tag = '') {
  for (let round = 0; round < rounds; ++round) {
    for (let i = 0; i < perSide; ++i) {
      const message = await reference.encrypt(text(`r${tag}${round}.${i}`), ours);
      assert.ok(pqField(message).length > 0, `reference message ${round}.${i} without post-quantum field`);
      assert.equal(await ours.decrypt(message, reference), `r${tag}${round}.${i}`);
    }
    for (let i = 0; i < perSide; ++i) {
      const message = await ours.encrypt(text(`o${tag}${round}.${i}`), reference);
      assert.ok(pqField(message).length > 0, `our message ${round}.${i} without post-quantum field`);
      assert.equal(await theirs(message, reference, ours), `o${tag}${round}.${i}`);
    }
  }
}

for (const starter of ['reference', 'us']) {
  test(`a long conversation completes post-quantum epochs in both directions (${starter} starting)`, async () => {
    const { ours, reference } = await conversation(`long-${starter}`, starter);
    const before = await pqSummary(ours, reference);
    assert.equal(before.version, 1);
    // Single messages and bursts, several hundred each way.
    await talk(ours, reference, 150, 1, 'a');
    await talk(ours, reference, 40, 4, 'b');
    const after = await pqSummary(ours, reference);
    // Epochs alternate which side sends the key: four cover both directions twice.
    assert.ok(after.epoch >= before.epoch + 4, `epochs ${before.epoch} -> ${after.epoch}`);
  });
}

for (const silent of ['reference', 'us']) {
  test(`one side silent for a long run, then the conversation and its epochs go on (${silent} silent)`, async () => {
    const { ours, reference } = await conversation(`silent-${silent}`, 'us');
    for (let i = 0; i < 300; ++i) {
      if (silent === 'us') {
        assert.equal(await ours.decrypt(await reference.encrypt(text(`r${i}`), ours), reference), `r${i}`);
      } else {
        assert.equal(await theirs(await ours.encrypt(text(`o${i}`), reference), reference, ours), `o${i}`);
      }
    }
    const before = await pqSummary(ours, reference);
    await talk(ours, reference, 120);
    const after = await pqSummary(ours, reference);
    assert.ok(after.epoch >= before.epoch + 2, `epochs ${before.epoch} -> ${after.epoch}`);
  });
}

test('messages held back across epoch changes still open on both sides; duplicates are refused', async () => {
  const { ours, reference } = await conversation('ooo', 'reference');
  const start = await pqSummary(ours, reference);
  let heldForUs = null, heldForThem = null;  // [message, text, epoch when held]
  let crossedHere = 0, crossedThere = 0;
  for (let round = 0; round < 160; ++round) {
    const fromThem = [];
    for (let i = 0; i < 3; ++i) fromThem.push([await reference.encrypt(text(`r${round}.${i}`), ours), `r${round}.${i}`]);
    const fromUs = [];
    for (let i = 0; i < 3; ++i) fromUs.push([await ours.encrypt(text(`o${round}.${i}`), reference), `o${round}.${i}`]);
    const epoch = (await pqSummary(ours, reference)).epoch;

    // Last round's held-back message arrives after this round's, which
    // arrive in reverse order; the middle one of this round is held back.
    for (const [message, expected] of [fromThem[2], fromThem[0]]) assert.equal(await ours.decrypt(message, reference), expected);
    if (heldForUs) {
      assert.equal(await ours.decrypt(heldForUs[0], reference), heldForUs[1]);
      if (heldForUs[2] !== epoch) ++crossedHere;
      assert.equal((await ours.decrypt(heldForUs[0], reference)).kind, 'DuplicateMessage');
    }
    heldForUs = [...fromThem[1], epoch];

    for (const [message, expected] of [fromUs[2], fromUs[0]]) assert.equal(await theirs(message, reference, ours), expected);
    if (heldForThem) {
      assert.equal(await theirs(heldForThem[0], reference, ours), heldForThem[1]);
      if (heldForThem[2] !== epoch) ++crossedThere;
      await assert.rejects(reference.decrypt(heldForThem[0], ours));
    }
    heldForThem = [...fromUs[1], epoch];
  }
  const end = await pqSummary(ours, reference);
  assert.ok(end.epoch >= start.epoch + 2, `epochs ${start.epoch} -> ${end.epoch}`);
  assert.ok(crossedHere > 0 && crossedThere > 0, `held messages crossing an epoch: ${crossedHere} here, ${crossedThere} there`);
});

test('session records cross over in the middle of an epoch, with a skipped message pending', async () => {
  const { ours, reference } = await conversation('mid', 'us');
  await talk(ours, reference, 150);
  // One message each way still in flight: its key is kept in the record.
  const pendingForUs = await reference.encrypt(text('in flight to us'), ours);
  const pendingForThem = await ours.encrypt(text('in flight to them'), reference);
  assert.equal(await ours.decrypt(await reference.encrypt(text('after the skipped one'), ours), reference),
    'after the skipped one');

  // Their record reads here and writes back byte for byte.
  const theirRecord = (await reference.sessions.getSession(ours.address)).serialize();
  const reread = await must({ op: 'reserialize_record', kind: 'session', record: hex(theirRecord) });
  assert.equal(reread.record, hex(theirRecord));
  const theirState = await pqSummaryOf(theirRecord);
  assert.equal(theirState.version, 1);
  assert.ok(theirState.epoch >= 2, `epoch ${theirState.epoch}`);
  assert.equal(theirState.exchange_epoch, theirState.epoch + 1);

  // Our record, taken over by the reference library under our identity.
  const moved = new ReferenceParty(ours.name, S.PrivateKey.deserialize(unhex(ours.identityPrivate)));
  await moved.sessions.saveSession(reference.address, S.SessionRecord.deserialize(await ours.record(reference)));
  // Their record, taken over by our code under their identity.
  const taker = new OurParty(reference.name, 5);
  await must({ op: 'party', name: taker.name, registration_id: 5, identity_private: hex(reference.identity.serialize()) });
  await must({ op: 'set_session', name: taker.name, peer: ours.name, record: hex(theirRecord) });

  assert.equal(await theirs(pendingForUs, moved, reference), 'in flight to us');
  assert.equal(await taker.decrypt(pendingForThem, moved), 'in flight to them');
  // The moved sides talk on for long enough to finish more epochs.
  for (let i = 0; i < 150; ++i) {
    assert.equal(await taker.decrypt(await moved.encrypt(text(`m${i}`), taker), moved), `m${i}`);
    assert.equal(await theirs(await taker.encrypt(text(`t${i}`), moved), moved, taker), `t${i}`);
  }
  const later = await pqSummary(taker, moved);
  assert.ok(later.epoch >= theirState.epoch + 2, `epochs ${theirState.epoch} -> ${later.epoch}`);
});

test('a peer that does not run the post-quantum ratchet is refused both ways', async () => {
  const { ReferenceParty: OldParty } = referenceLibrary(withoutRatchet);
  // It opens: its pre-key message is refused here and sets nothing up.
  const ours = await new OurParty('ours-old', 1200).create();
  const oursThere = { name: ours.name, address: withoutRatchet.ProtocolAddress.new(ours.name, 1) };
  const old = new OldParty('old-peer', withoutRatchet.PrivateKey.generate());
  await old.startSession(oursThere, await ours.bundle(true, withoutRatchet));
  const opening = await old.encrypt(text('no ratchet here'), oursThere);
  const refused = await ours.decrypt(opening, old);
  assert.equal(refused.kind, 'InvalidMessage');
  assert.match(refused.error, /post-quantum ratchet/);
  assert.equal((await ask({ op: 'session', name: ours.name, peer: old.name })).kind, 'NoSession');

  // We open: our pre-key message is refused there.
  const old2 = new OldParty('old-peer-2', withoutRatchet.PrivateKey.generate());
  assert.equal((await ours.startSession(old2, await old2.bundle())).error, undefined);
  await assert.rejects(old2.decrypt(await ours.encrypt(text('ratchet here'), old2), oursThere));
  assert.equal(await old2.sessions.getSession(oursThere.address), null);
});
