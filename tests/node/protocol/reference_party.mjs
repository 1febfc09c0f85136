// A party run entirely by the reference protocol library, with in-memory
// stores: enough to make real ratchet messages and to open sealed messages.
import * as current from 'libsignal-client-current';

const key = (address) => `${address.name()}.${address.deviceId()}`;

// The party's classes over one version of the library. Versions before the
// ratchet ran in every session take it as an option (turned off here, to play
// a peer that does not run it) and no local address.
export function referenceLibrary(S) {
  const withoutRatchet = S.UsePQRatchet !== undefined;
  const same = (a, b) => (withoutRatchet ? a.compare(b) === 0 : a.equals(b));

  class Identities extends S.IdentityKeyStore {
    constructor(own, registrationId = 5) {
      super();
      this.own = own;
      this.registrationId = registrationId;
      this.known = new Map();
    }
    async getIdentityKey() { return this.own; }
    async getLocalRegistrationId() { return this.registrationId; }
    async saveIdentity(address, identity) {
      const before = this.known.get(key(address));
      this.known.set(key(address), identity);
      return before && !same(before, identity) ? S.IdentityChange.ReplacedExisting : S.IdentityChange.NewOrUnchanged;
    }
    // Trust on first use.
    async isTrustedIdentity(address, identity) {
      const before = this.known.get(key(address));
      return !before || same(before, identity);
    }
    async getIdentity(address) { return this.known.get(key(address)) ?? null; }
  }

  class Sessions extends S.SessionStore {
    records = new Map();
    async saveSession(address, record) { this.records.set(key(address), record.serialize()); }
    async getSession(address) {
      const bytes = this.records.get(key(address));
      return bytes ? S.SessionRecord.deserialize(bytes) : null;
    }
    async getExistingSessions(addresses) { return Promise.all(addresses.map((a) => this.getSession(a))); }
  }

  class PreKeys extends S.PreKeyStore {
    records = new Map();
    async savePreKey(id, record) { this.records.set(id, record); }
    async getPreKey(id) {
      if (!this.records.has(id)) throw new Error(`no pre-key ${id}`);
      return this.records.get(id);
    }
    async removePreKey(id) { this.records.delete(id); }
  }

  class SignedPreKeys extends S.SignedPreKeyStore {
    records = new Map();
    async saveSignedPreKey(id, record) { this.records.set(id, record); }
    async getSignedPreKey(id) {
      if (!this.records.has(id)) throw new Error(`no signed pre-key ${id}`);
      return this.records.get(id);
    }
  }

  class KyberPreKeys extends S.KyberPreKeyStore {
    records = new Map();
    used = [];
    async saveKyberPreKey(id, record) { this.records.set(id, record); }
    async getKyberPreKey(id) {
      if (!this.records.has(id)) throw new Error(`no Kyber pre-key ${id}`);
      return this.records.get(id);
    }
    async markKyberPreKeyUsed(id) { this.used.push(id); }
  }

  class ReferenceParty {
    constructor(name, identity = S.PrivateKey.generate()) {
      this.name = name;
      this.identity = identity;
      this.address = S.ProtocolAddress.new(name, 1);
      this.identities = new Identities(identity);
      this.sessions = new Sessions();
      this.preKeys = new PreKeys();
      this.signedPreKeys = new SignedPreKeys();
      this.kyberPreKeys = new KyberPreKeys();
    }

    // A fresh bundle with a one-time pre-key, its private halves kept in the stores.
    async bundle() {
      const preKey = S.PrivateKey.generate();
      const signedPreKey = S.PrivateKey.generate();
      const kyber = S.KEMKeyPair.generate();
      const signedSignature = this.identity.sign(signedPreKey.getPublicKey().serialize());
      const kyberSignature = this.identity.sign(kyber.getPublicKey().serialize());
      await this.preKeys.savePreKey(11, S.PreKeyRecord.new(11, preKey.getPublicKey(), preKey));
      await this.signedPreKeys.saveSignedPreKey(22,
        S.SignedPreKeyRecord.new(22, Date.now(), signedPreKey.getPublicKey(), signedPreKey, signedSignature));
      await this.kyberPreKeys.saveKyberPreKey(33, S.KyberPreKeyRecord.new(33, Date.now(), kyber, kyberSignature));
      return S.PreKeyBundle.new(this.identities.registrationId, 1, 11, preKey.getPublicKey(), 22,
        signedPreKey.getPublicKey(), signedSignature, this.identity.getPublicKey(), 33, kyber.getPublicKey(),
        kyberSignature);
    }

    async startSession(peer, bundle = undefined) {
      bundle ??= await peer.bundle();
      if (withoutRatchet) {
        return S.processPreKeyBundle(bundle, peer.address, this.sessions, this.identities, S.UsePQRatchet.No);
      }
      return S.processPreKeyBundle(bundle, peer.address, this.address, this.sessions, this.identities);
    }

    async encrypt(plaintext, peer) {
      if (withoutRatchet) return S.signalEncrypt(plaintext, peer.address, this.sessions, this.identities);
      return S.signalEncrypt(plaintext, peer.address, this.address, this.sessions, this.identities);
    }

    async decrypt(message, sender) {
      if (message.type() === S.CiphertextMessageType.PreKey) {
        const prekey = S.PreKeySignalMessage.deserialize(message.serialize());
        if (withoutRatchet) {
          return S.signalDecryptPreKey(prekey, sender.address, this.sessions, this.identities, this.preKeys,
            this.signedPreKeys, this.kyberPreKeys, S.UsePQRatchet.No);
        }
        return S.signalDecryptPreKey(prekey, sender.address, this.address, this.sessions, this.identities,
          this.preKeys, this.signedPreKeys, this.kyberPreKeys);
      }
      const whisper = S.SignalMessage.deserialize(message.serialize());
      if (withoutRatchet) return S.signalDecrypt(whisper, sender.address, this.sessions, this.identities);
      return S.signalDecrypt(whisper, sender.address, this.address, this.sessions, this.identities);
    }
  }

  return { Identities, ReferenceParty };
}

// The current version, which runs the post-quantum ratchet in every session.
export const { Identities, ReferenceParty } = referenceLibrary(current);
