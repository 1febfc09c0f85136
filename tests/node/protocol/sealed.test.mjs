// Cross-checks of our server and sender certificates, the unidentified-sender
// content and the outer sealed-sender layer against the reference protocol
// library, through the oracle_sealed tool.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import path from 'node:path';
import readline from 'node:readline';
import * as S from 'libsignal-client-current';
import { Identities, ReferenceParty } from './reference_party.mjs';

const tool = path.join(process.env.TESSARIN_BIN_DIR ?? '', 'oracle_sealed');
const hex = (bytes) => Buffer.from(bytes).toString('hex');
const unhex = (text) => Uint8Array.from(Buffer.from(text, 'hex'));
const ours = (...args) => execFileSync(tool, args.map(String), { encoding: 'utf8' }).trim();
const oursJson = (...args) => JSON.parse(ours(...args));
// The failure text of a command that must fail ("" when it succeeded).
const oursError = (...args) => {
  const run = spawnSync(tool, args.map(String), { encoding: 'utf8' });
  return run.status === 0 ? '' : run.stderr;
};
const refuses = (fn) => {
  try {
    fn();
    return false;
  } catch {
    return true;
  }
};

const EXPIRY = 1_800_000_000_000;
const ALICE = '0a11ce0000000000000000000000000a';
const BOB = '0b0b00000000000000000000000000b0';

function chain() {
  const trustRoot = S.PrivateKey.generate();
  const server = S.PrivateKey.generate();
  const serverCert = S.ServerCertificate.new(77, server.getPublicKey(), trustRoot);
  return { trustRoot, server, serverCert };
}

function party(name, c, e164 = null) {
  const identity = S.PrivateKey.generate();
  const cert = S.SenderCertificate.new(name, e164, 1, identity.getPublicKey(), EXPIRY, c.serverCert, c.server);
  return { name, identity, cert, address: S.ProtocolAddress.new(name, 1) };
}

// Real ratchet messages of both types, from a session run by the reference library.
async function innerMessages() {
  const alice = new ReferenceParty(ALICE);
  const bob = new ReferenceParty(BOB);
  await alice.startSession(bob);
  const preKey = await alice.encrypt(Buffer.from('first'), bob);
  await bob.decrypt(preKey, alice);
  const whisper = await bob.encrypt(Buffer.from('answer'), alice);
  assert.equal(preKey.type(), S.CiphertextMessageType.PreKey);
  assert.equal(whisper.type(), S.CiphertextMessageType.Whisper);
  return { preKey, whisper };
}
const messages = await innerMessages();

test('server certificates made here parse and validate there', () => {
  const trustRoot = S.PrivateKey.generate();
  const server = S.PrivateKey.generate().getPublicKey();
  for (const keyId of [0, 1, 0x7fffffff, 0xffffffff]) {
    const cert = S.ServerCertificate.deserialize(unhex(ours('server-cert', keyId, hex(server.serialize()), hex(trustRoot.serialize())))); 
    assert.equal(cert.keyId(), keyId);
    assert.equal(hex(cert.key().serialize()), hex(server.serialize()));
    assert.ok(trustRoot.getPublicKey().verify(cert.certificateData(), cert.signature()));
    // Same inner bytes as the reference library forms for the same fields.
    assert.equal(hex(cert.certificateData()), hex(S.ServerCertificate.new(keyId, server, trustRoot).certificateData()));
  }
});

test('sender certificates made here parse and validate there', () => {
  const c = chain();
  const identity = S.PrivateKey.generate().getPublicKey();
  const serverCert = ours('server-cert', 77, hex(c.server.getPublicKey().serialize()), hex(c.trustRoot.serialize()));
  const signer = S.ServerCertificate.deserialize(unhex(serverCert));
  for (const [uuid, e164, device] of [[ALICE, null, 1], [BOB, '+15550002', 127], ['', null, 2]]) {
    const made = ours('sender-cert', uuid, e164 ?? '-', device, hex(identity.serialize()), EXPIRY, serverCert,
      hex(c.server.serialize()));
    const cert = S.SenderCertificate.deserialize(unhex(made));
    assert.equal(cert.senderUuid(), uuid);
    assert.equal(cert.senderE164(), e164);
    assert.equal(cert.senderDeviceId(), device);
    assert.equal(cert.expiration(), EXPIRY);
    assert.equal(hex(cert.key().serialize()), hex(identity.serialize()));
    assert.equal(cert.serverCertificate().keyId(), 77);
    assert.equal(cert.validate(c.trustRoot.getPublicKey(), EXPIRY), true);
    assert.equal(cert.validate(c.trustRoot.getPublicKey(), EXPIRY + 1), false);
    assert.equal(cert.validate(c.server.getPublicKey(), EXPIRY), false);
    const theirs = S.SenderCertificate.new(uuid, e164, device, identity, EXPIRY, signer, c.server);
    assert.equal(hex(cert.certificate()), hex(theirs.certificate()));
  }
});

test('sender certificates made there parse and validate here', () => {
  const c = chain();
  const alice = party(ALICE, c, '+15550001');
  const root = hex(c.trustRoot.getPublicKey().serialize());
  const fields = oursJson('check-sender', hex(alice.cert.serialize()), root, EXPIRY);
  assert.deepEqual(fields, {
    uuid: ALICE, e164: '+15550001', device: 1, expiration: EXPIRY,
    key: hex(alice.identity.getPublicKey().serialize()),
    signerKeyId: 77, signerKey: hex(c.server.getPublicKey().serialize()),
    certificate: hex(alice.cert.certificate()), signature: hex(alice.cert.signature()),
    valid: true,
  });
  const server = oursJson('check-server', hex(c.serverCert.serialize()), root);
  assert.equal(server.keyId, 77);
  assert.equal(server.valid, true);
});

test('our validation refuses a wrong trust root, a tampered signature and an expired certificate', () => {
  const c = chain();
  const alice = party(ALICE, c);
  const root = hex(c.trustRoot.getPublicKey().serialize());
  const valid = (cert, trust = root, now = EXPIRY) => oursJson('check-sender', hex(cert), trust, now).valid;

  // The signature is the outer form's last field, so its last byte is the serialization's.
  const tamperedSender = Buffer.from(alice.cert.serialize());
  tamperedSender[tamperedSender.length - 1] ^= 1;
  const tamperedServer = Buffer.from(c.serverCert.serialize());
  tamperedServer[tamperedServer.length - 1] ^= 1;
  const badSigner = S.SenderCertificate.new(ALICE, null, 1, alice.identity.getPublicKey(), EXPIRY,
    S.ServerCertificate.deserialize(tamperedServer), c.server);

  assert.equal(valid(alice.cert.serialize()), true);
  assert.equal(valid(alice.cert.serialize(), root, EXPIRY + 1), false);
  assert.equal(valid(alice.cert.serialize(), hex(S.PrivateKey.generate().getPublicKey().serialize())), false);
  assert.equal(valid(tamperedSender), false);
  assert.equal(valid(badSigner.serialize()), false);
  // The reference library agrees on each.
  assert.equal(S.SenderCertificate.deserialize(tamperedSender).validate(c.trustRoot.getPublicKey(), 0), false);
  assert.equal(badSigner.validate(c.trustRoot.getPublicKey(), 0), false);
});

test('both sides refuse the same malformed certificates', () => {
  const c = chain();
  const good = Buffer.from(party(ALICE, c).cert.serialize());
  const cases = {
    empty: Buffer.alloc(0),
    'one byte': Buffer.from([0x0a]),
    'cut in the middle': good.subarray(0, good.length >> 1),
    'cut before the signature': good.subarray(0, good.length - 66),
    garbage: Buffer.from('not a certificate at all'),
  };
  for (const [name, bytes] of Object.entries(cases)) {
    assert.ok(refuses(() => S.SenderCertificate.deserialize(bytes)), `reference accepts ${name}`);
    assert.notEqual(oursError('check-sender', hex(bytes), hex(c.trustRoot.getPublicKey().serialize()), 0), '', name);
  }
});

test('unidentified-sender content has the same bytes on both sides', () => {
  const c = chain();
  const alice = party(ALICE, c);
  const bob = party(BOB, c);
  const cases = [[messages.whisper, 0, null], [messages.preKey, 0, null], [messages.whisper, 1, null],
    [messages.preKey, 2, randomBytes(16)], [messages.whisper, 0, new Uint8Array(0)]];
  for (const [message, hint, group] of cases) {
    const theirs = S.UnidentifiedSenderMessageContent.new(message, alice.cert, hint, group);
    const mine = ours('content', message.type(), hex(alice.cert.serialize()), hex(message.serialize()), hint,
      group ? hex(group) : '-');
    assert.equal(mine, hex(theirs.serialize()), `hint ${hint}`);
    const parsed = oursJson('parse-content', hex(theirs.serialize()));
    assert.equal(parsed.type, message.type());
    assert.equal(parsed.hint, hint);
    assert.equal(parsed.group, group?.length ? hex(group) : null);  // an empty group id is written as none
    assert.equal(parsed.contents, hex(message.serialize()));
  }
});

test('the outer layer sealed here opens there', async () => {
  const c = chain();
  const alice = party(ALICE, c);
  const bob = party(BOB, c);
  const content = S.UnidentifiedSenderMessageContent.new(messages.whisper, alice.cert, 1, randomBytes(8));
  const sealed = ours('seal', hex(content.serialize()), hex(alice.identity.serialize()), BOB,
    hex(bob.identity.getPublicKey().serialize()));
  const opened = await S.sealedSenderDecryptToUsmc(unhex(sealed), new Identities(bob.identity));
  assert.equal(hex(opened.serialize()), hex(content.serialize()));
  // Someone else's identity key does not open it there either.
  await assert.rejects(S.sealedSenderDecryptToUsmc(unhex(sealed), new Identities(S.PrivateKey.generate())));
});

test('the outer layer sealed there opens here', async () => {
  const c = chain();
  const alice = party(ALICE, c);
  const bob = party(BOB, c);
  const identities = new Identities(alice.identity);
  await identities.saveIdentity(bob.address, bob.identity.getPublicKey());
  for (const [hint, group] of [[0, null], [2, randomBytes(32)]]) {
    const content = S.UnidentifiedSenderMessageContent.new(messages.whisper, alice.cert, hint, group);
    const sealed = await S.sealedSenderEncrypt(content, bob.address, identities);
    const opened = oursJson('open-outer', hex(sealed), hex(bob.identity.serialize()));
    assert.equal(opened.serialized, hex(content.serialize()));
    assert.equal(opened.sender, hex(alice.cert.serialize()));
    assert.match(oursError('open-outer', hex(sealed), hex(S.PrivateKey.generate().serialize())), /BadMac/);
  }
});

test('our opening refuses an expired certificate, a wrong trust root and a message sealed by oneself', async () => {
  const c = chain();
  const alice = party(ALICE, c);
  const bob = party(BOB, c);
  const identities = new Identities(alice.identity);
  await identities.saveIdentity(bob.address, bob.identity.getPublicKey());
  await identities.saveIdentity(alice.address, alice.identity.getPublicKey());
  const sealTo = async (to, cert = alice.cert) => hex(await S.sealedSenderEncrypt(
    S.UnidentifiedSenderMessageContent.new(messages.preKey, cert, 0, null), to.address, identities));

  const root = hex(c.trustRoot.getPublicKey().serialize());
  const toBob = await sealTo(bob);
  const open = (sealed, key, trust, now, localId) => oursError('open', sealed, hex(key.serialize()), trust, now, localId, 1, '-');

  assert.match(open(toBob, bob.identity, root, EXPIRY + 1, BOB), /InvalidCertificate/);
  assert.match(open(toBob, bob.identity, hex(S.PrivateKey.generate().getPublicKey().serialize()), 0, BOB), /InvalidCertificate/);
  assert.match(open(await sealTo(alice), alice.identity, root, 0, ALICE), /SelfSend/);

  const tamperedServer = Buffer.from(c.serverCert.serialize());
  tamperedServer[tamperedServer.length - 1] ^= 1;
  const badCert = S.SenderCertificate.new(ALICE, null, 1, alice.identity.getPublicKey(), EXPIRY,
    S.ServerCertificate.deserialize(tamperedServer), c.server);
  assert.match(open(await sealTo(bob, badCert), bob.identity, root, 0, BOB), /InvalidCertificate/);

  // A valid certificate passes every check and reaches the inner message,
  // which fails only because these empty stores hold no session.
  const passed = open(toBob, bob.identity, root, EXPIRY, BOB);
  assert.notEqual(passed, '');
  assert.doesNotMatch(passed, /InvalidCertificate|SelfSend|BadMac/);
});

// Our account (name, 1) in a long-running oracle_sealed process.
class OurParty {
  constructor(name) {
    this.name = name;
    this.address = S.ProtocolAddress.new(name, 1);
    this.process = spawn(tool, ['party', name], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.lines = readline.createInterface({ input: this.process.stdout })[Symbol.asyncIterator]();
  }
  async call(...words) {
    this.process.stdin.write(`${words.map(String).join(' ')}\n`);
    const { value } = await this.lines.next();
    return value;
  }
  async ok(...words) {
    const answer = await this.call(...words);
    assert.match(answer, /^ok/, `${words[0]}: ${answer}`);
    return answer.slice(3);
  }
  async bundle() {
    const b = JSON.parse(await this.ok('bundle'));
    this.identityKey = S.PublicKey.deserialize(unhex(b.identityKey));
    return S.PreKeyBundle.new(b.registrationId, 1, b.preKeyId, S.PublicKey.deserialize(unhex(b.preKey)),
      b.signedPreKeyId, S.PublicKey.deserialize(unhex(b.signedPreKey)), unhex(b.signedPreKeySignature),
      this.identityKey, b.kyberPreKeyId, S.KEMPublicKey.deserialize(unhex(b.kyberPreKey)), unhex(b.kyberPreKeySignature));
  }
  async startWith(peer) {
    const b = await peer.bundle();
    await this.ok('start', peer.name, b.registrationId(), b.preKeyId() ?? '-', b.preKeyPublic() ? hex(b.preKeyPublic().serialize()) : '-',
      b.signedPreKeyId(), hex(b.signedPreKeyPublic().serialize()), hex(b.signedPreKeySignature()), b.kyberPreKeyId(),
      hex(b.kyberPreKeyPublic().serialize()), hex(b.kyberPreKeySignature()), hex(b.identityKey().serialize()), Date.now());
  }
  close() { this.process.stdin.end(); }
}

// Sender certificates for both accounts, from a chain made on the given side.
function certificatesFrom(side, ourParty, theirParty, ourIdentity) {
  const c = chain();
  const root = c.trustRoot.getPublicKey();
  if (side === 'reference') {
    return {
      root,
      ours: S.SenderCertificate.new(ourParty.name, null, 1, ourIdentity, EXPIRY, c.serverCert, c.server),
      theirs: S.SenderCertificate.new(theirParty.name, null, 1, theirParty.identity.getPublicKey(), EXPIRY, c.serverCert, c.server),
    };
  }
  const serverCert = ours('server-cert', 5, hex(c.server.getPublicKey().serialize()), hex(c.trustRoot.serialize()));
  const make = (name, key) => S.SenderCertificate.deserialize(unhex(ours('sender-cert', name, '-', 1, hex(key.serialize()),
    EXPIRY, serverCert, hex(c.server.serialize()))));
  return { root, ours: make(ourParty.name, ourIdentity), theirs: make(theirParty.name, theirParty.identity.getPublicKey()) };
}

for (const side of ['reference', 'our']) {
  const madeBy = side === 'our' ? 'us' : 'the reference library';
  test(`sealed messages over a session the reference library starts, certificates made by ${madeBy}`, async () => {
    const us = new OurParty(BOB);
    const them = new ReferenceParty(ALICE);
    try {
      await them.startSession(us);
      const certs = certificatesFrom(side, us, them, us.identityKey);
      const openHere = async (sealed) => JSON.parse(await us.ok('open', hex(sealed), hex(certs.root.serialize()), Date.now()));
      const openThere = (sealed) => S.sealedSenderDecryptMessage(sealed, certs.root, Date.now(), null, ALICE, 1,
        them.sessions, them.identities, them.preKeys, them.signedPreKeys, them.kyberPreKeys);

      // Their opening pre-key message, sealed there, opens here and uses up our one-time pre-key.
      assert.equal(await us.ok('has-pre-key', 7), 'yes');
      const first = await S.sealedSenderEncryptMessage(Buffer.from('first from alice'), us.address, certs.theirs, them.sessions, them.identities);
      const opened = await openHere(first);
      assert.deepEqual(opened, { uuid: ALICE, e164: null, device: 1, message: hex(Buffer.from('first from alice')) });
      assert.equal(await us.ok('has-pre-key', 7), 'no');

      // Our answer, sealed here, opens there; then the conversation goes on both ways.
      for (const [i, text] of ['answer from bob', 'and another'].entries()) {
        const [sealed, type] = (await us.ok('seal', ALICE, hex(certs.ours.serialize()), hex(Buffer.from(text)), Date.now())).split(' ');
        assert.equal(Number(type), S.CiphertextMessageType.Whisper, `message ${i}`);
        const result = await openThere(unhex(sealed));
        assert.equal(Buffer.from(result.message()).toString(), text);
        assert.equal(result.senderUuid(), BOB);
        assert.equal(result.deviceId(), 1);
      }
      const reply = await S.sealedSenderEncryptMessage(Buffer.from('got it'), us.address, certs.theirs, them.sessions, them.identities);
      assert.equal((await openHere(reply)).message, hex(Buffer.from('got it')));
      // The same sealed message a second time is a duplicate.
      assert.match(await us.call('open', hex(reply), hex(certs.root.serialize()), Date.now()), /^error DuplicateMessage/);
    } finally {
      us.close();
    }
  });

  test(`sealed messages over a session we start, certificates made by ${madeBy}`, async () => {
    const us = new OurParty(BOB);
    const them = new ReferenceParty(ALICE);
    try {
      await us.startWith(them);
      us.identityKey = S.PublicKey.deserialize(unhex(await us.ok('identity')));
      const certs = certificatesFrom(side, us, them, us.identityKey);
      const openThere = (sealed) => S.sealedSenderDecryptMessage(sealed, certs.root, Date.now(), null, ALICE, 1,
        them.sessions, them.identities, them.preKeys, them.signedPreKeys, them.kyberPreKeys);

      const [sealed, type] = (await us.ok('seal', ALICE, hex(certs.ours.serialize()), hex(Buffer.from('hi alice')), Date.now())).split(' ');
      assert.equal(Number(type), S.CiphertextMessageType.PreKey);
      const result = await openThere(unhex(sealed));
      assert.equal(Buffer.from(result.message()).toString(), 'hi alice');
      assert.equal(result.senderUuid(), BOB);
      assert.equal(them.preKeys.records.has(11), false);

      const reply = await S.sealedSenderEncryptMessage(Buffer.from('hi bob'), us.address, certs.theirs, them.sessions, them.identities);
      const opened = JSON.parse(await us.ok('open', hex(reply), hex(certs.root.serialize()), Date.now()));
      assert.equal(opened.uuid, ALICE);
      assert.equal(opened.message, hex(Buffer.from('hi bob')));

      // Past the certificate's expiry, or under another trust root, the same kind of message is refused here.
      const late = await S.sealedSenderEncryptMessage(Buffer.from('late'), us.address, certs.theirs, them.sessions, them.identities);
      assert.match(await us.call('open', hex(late), hex(certs.root.serialize()), EXPIRY + 1), /^error InvalidCertificate/);
      assert.match(await us.call('open', hex(late), hex(S.PrivateKey.generate().getPublicKey().serialize()), Date.now()),
        /^error InvalidCertificate/);
    } finally {
      us.close();
    }
  });
}
