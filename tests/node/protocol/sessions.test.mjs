// Sessions between our code (the oracle_sessions tool) and the reference
// library: set-up from either side's bundle, messages in both directions,
// out of order and duplicated, and the stored record forms.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import path from 'node:path';
import * as S from 'libsignal-client-current';
import { ReferenceParty } from './reference_party.mjs';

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
  async bundle(oneTime = true) {
    const b = await this.bundleFields(oneTime);
    this.lastBundle = b;
    return S.PreKeyBundle.new(b.registration_id, b.device_id, b.pre_key_id ?? null,
      b.pre_key ? S.PublicKey.deserialize(unhex(b.pre_key)) : null, b.signed_pre_key_id,
      S.PublicKey.deserialize(unhex(b.signed_pre_key)), unhex(b.signed_pre_key_signature),
      S.PublicKey.deserialize(unhex(b.identity_key)), b.kyber_pre_key_id,
      S.KEMPublicKey.deserialize(unhex(b.kyber_pre_key)), unhex(b.kyber_pre_key_signature));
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
