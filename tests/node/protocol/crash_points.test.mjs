// Our relay client (the oracle_client tool) stopped between two steps of a
// send or of a receive, as a kill would stop it, then opened again from its
// files, with a peer on the reference library: the 200 messages each way that
// follow all open there and here, none twice, and no chain position of ours
// is used twice (the tool refuses a second use).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { createInterface } from 'node:readline';
import path from 'node:path';
import * as S from 'libsignal-client-current';
import { ReferenceParty } from './reference_party.mjs';

const hex = (bytes) => Buffer.from(bytes).toString('hex');
const unhex = (text) => Uint8Array.from(Buffer.from(text, 'hex'));
const EXPIRY = Date.now() + 24 * 60 * 60 * 1000;
const FURTHER = 200;
const ROUND = 20;

// The account id of an identity key: the first 16 bytes of its SHA-256, in hex.
const accountId = (key) => createHash('sha256').update(key.serialize()).digest().subarray(0, 16).toString('hex');

class OurClient {
  constructor() {
    this.tool = spawn(path.join(process.env.TESSARIN_BIN_DIR ?? '', 'oracle_client'), [], {
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    this.waiting = [];
    createInterface({ input: this.tool.stdout }).on('line', (line) => this.waiting.shift()(JSON.parse(line)));
  }
  async ask(request) {
    const answer = await new Promise((resolve) => {
      this.waiting.push(resolve);
      this.tool.stdin.write(JSON.stringify(request) + '\n');
    });
    assert.equal(answer.error, undefined, `${request.op}: ${answer.error}`);
    return answer;
  }
  close() { this.tool.stdin.end(); }
}

// Both sides set up: a trust root, certificates for both, our session started
// from the peer's bundle, and one message each way.
async function conversation() {
  const ours = new OurClient();
  const trustRoot = S.PrivateKey.generate();
  const server = S.PrivateKey.generate();
  const serverCert = S.ServerCertificate.new(1, server.getPublicKey(), trustRoot);
  const { id: ourId, identity } = await ours.ask({ op: 'identity' });
  const ourCert = S.SenderCertificate.new(ourId, null, 1, S.PublicKey.deserialize(unhex(identity)), EXPIRY, serverCert, server);
  await ours.ask({ op: 'certify', certificate: hex(ourCert.serialize()), trust_root: hex(trustRoot.getPublicKey().serialize()) });

  const peerIdentity = S.PrivateKey.generate();
  const peerId = accountId(peerIdentity.getPublicKey());
  const peer = new ReferenceParty(peerId, peerIdentity);
  const peerCert = S.SenderCertificate.new(peerId, null, 1, peerIdentity.getPublicKey(), EXPIRY, serverCert, server);
  const bundle = await peer.bundle();
  await ours.ask({
    op: 'peer', id: peerId, bundle: {
      registration_id: bundle.registrationId(), identity_key: hex(bundle.identityKey().serialize()),
      signed_pre_key_id: bundle.signedPreKeyId(), signed_pre_key: hex(bundle.signedPreKeyPublic().serialize()),
      signed_pre_key_signature: hex(bundle.signedPreKeySignature()), kyber_pre_key_id: bundle.kyberPreKeyId(),
      kyber_pre_key: hex(bundle.kyberPreKeyPublic().serialize()), kyber_pre_key_signature: hex(bundle.kyberPreKeySignature()),
      pre_key_id: bundle.preKeyId(), pre_key: hex(bundle.preKeyPublic().serialize()),
    },
  });
  const ourAddress = S.ProtocolAddress.new(ourId, 1);

  const c = {
    ours, peer,
    atPeer: new Map(),   // text -> times opened there
    atOurs: new Map(),   // text -> times filed here
    sentByUs: [], sentByPeer: [], refusedThere: [],
    // Opens there whatever we have posted; each envelope's text is counted.
    async peerReads() {
      const { items } = await ours.ask({ op: 'take' });
      for (const item of items) {
        try {
          const result = await S.sealedSenderDecryptMessage(unhex(item), trustRoot.getPublicKey(), Date.now(), null,
            peerId, 1, peer.sessions, peer.identities, peer.preKeys, peer.signedPreKeys, peer.kyberPreKeys);
          const text = envelopeText(result.message());
          c.atPeer.set(text, (c.atPeer.get(text) ?? 0) + 1);
        } catch (e) {
          c.refusedThere.push(String(e.message ?? e));
        }
      }
    },
    async peerWrites(texts) {
      const items = [];
      for (const text of texts) {
        c.sentByPeer.push(text);
        const sealed = await S.sealedSenderEncryptMessage(padded(envelope('peer', text)), ourAddress, peerCert,
          peer.sessions, peer.identities);
        items.push(hex(sealed));
      }
      await ours.ask({ op: 'deliver', items });
    },
    async weRead(stopAt) {
      const { texts, stopped } = await ours.ask({ op: 'receive', ...(stopAt ? { stop_at: stopAt } : {}) });
      for (const text of texts) c.atOurs.set(text, (c.atOurs.get(text) ?? 0) + 1);
      return stopped;
    },
  };
  c.sentByUs.push('hello peer');
  await ours.ask({ op: 'send', text: 'hello peer' });
  await c.peerReads();
  await c.peerWrites(['hello ours']);
  await c.weRead();
  return c;
}

// The message envelope: three frames (username, text, attachments), padded
// as our client pads it.
function frames(items) {
  const parts = [];
  for (const item of items) {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(item.length);
    parts.push(length, Buffer.from(item));
  }
  return Buffer.concat(parts);
}
const envelope = (username, text) => frames([Buffer.from(username), Buffer.from(text), Buffer.alloc(0)]);
function padded(content) {
  const total = Math.max(256, Math.ceil((content.length + 4) / 256) * 256);
  const out = Buffer.alloc(total);
  out.writeUInt32BE(content.length);
  Buffer.from(content).copy(out, 4);
  return out;
}
function envelopeText(plaintext) {
  const bytes = Buffer.from(plaintext);
  const content = bytes.subarray(4, 4 + bytes.readUInt32BE(0));
  const usernameLength = content.readUInt32BE(0);
  const textStart = 4 + usernameLength;
  return content.subarray(textStart + 4, textStart + 4 + content.readUInt32BE(textStart)).toString();
}

function countOnce(sent, arrived, where) {
  const missing = sent.filter((text) => !arrived.has(text));
  const twice = [...arrived].filter(([, n]) => n > 1).map(([text]) => text);
  assert.deepEqual(missing, [], `lost at ${where}`);
  assert.deepEqual(twice, [], `shown twice at ${where}`);
  assert.equal(arrived.size, sent.length, `unexpected messages at ${where}`);
}

const sendSteps = ['SendSealed', 'SendSaved', 'SendPosted'];
const receiveSteps = ['ReceiveAcknowledged', 'ReceiveJournaled', 'ReceiveSaved'];

for (const step of [...sendSteps, ...receiveSteps]) {
  test(`stopped at ${step}: the next ${FURTHER} messages each way open once on both sides`, async () => {
    const c = await conversation();
    try {
      if (sendSteps.includes(step)) {
        const { stopped } = await c.ours.ask({ op: 'send', text: 'stopped', stop_at: step });
        assert.equal(stopped, true);
        if (step === 'SendPosted') c.sentByUs.push('stopped');
      } else {
        await c.peerWrites(['waiting 1', 'waiting 2']);
        assert.equal(await c.weRead(step), true);
      }
      c.sentByUs.push('after the restart');
      await c.ours.ask({ op: 'send', text: 'after the restart' });
      for (let round = 0; round < FURTHER / ROUND; ++round) {
        const ourTexts = [];
        const peerTexts = [];
        for (let i = 0; i < ROUND; ++i) {
          ourTexts.push(`ours ${round * ROUND + i}`);
          peerTexts.push(`peer ${round * ROUND + i}`);
        }
        c.sentByUs.push(...ourTexts);
        await c.ours.ask({ op: 'post', texts: ourTexts });
        await c.peerWrites(peerTexts);
        await c.peerReads();
        await c.weRead();
      }
      await c.weRead();
      assert.deepEqual(c.refusedThere, []);
      countOnce(c.sentByUs, c.atPeer, 'the peer');
      countOnce(c.sentByPeer, c.atOurs, 'ours');
    } finally {
      c.ours.close();
    }
  });
}
