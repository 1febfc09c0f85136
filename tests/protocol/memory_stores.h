// In-memory implementations of the five protocol stores for the session
// tests, the benchmarks and the oracle tool, and `Party`: one account's
// identity with its stores and a way to publish a pre-key bundle.
// Trust on first use, as the account's key store does it: an unknown address
// trusts any key, a known one only the key it remembers.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "protocol/kem/kyber1024.h"
#include "protocol/session.h"
#include "protocol/stores.h"
#include "protocol/xeddsa.h"

namespace tessarin::protocol::testing {

// Orders by name, then device id, so addresses that differ only in device are distinct map keys.
struct AddressOrder {
  bool operator()(const ProtocolAddress& a, const ProtocolAddress& b) const {
    return std::tie(a.name, a.device_id) < std::tie(b.name, b.device_id);
  }
};

// Holds the account's own pair and registration id unchanged, and remembers one public key per
// address.
class InMemoryIdentityStore final : public IdentityKeyStore {
 public:
  InMemoryIdentityStore(IdentityKeyPair own, std::uint32_t registration_id)
      : own_(std::move(own)), registration_id_(registration_id) {}

  Result<IdentityKeyPair> get_identity_key_pair() const override { return own_; }
  Result<std::uint32_t> get_local_registration_id() const override { return registration_id_; }
  // The new key is always stored. The result is true only when a different key was remembered
  // before, and false for a first sighting or a repeat.
  Result<bool> save_identity(const ProtocolAddress& address, const PublicKey& key) override {
    // try_emplace inserts only when the address is absent. Otherwise it yields the existing entry,
    // which is compared before being overwritten.
    auto [it, inserted] = known_.try_emplace(address, key);
    const bool replaced = !inserted && !(it->second == key);
    it->second = key;
    return replaced;
  }
  // The direction is ignored, so the same rule holds for sending and receiving.
  Result<bool> is_trusted_identity(const ProtocolAddress& address, const PublicKey& key, Direction) const override {
    const auto it = known_.find(address);
    return it == known_.end() || it->second == key;
  }
  Result<std::optional<PublicKey>> get_identity(const ProtocolAddress& address) const override {
    const auto it = known_.find(address);
    // An unknown address yields an empty optional, not an error.
    if (it == known_.end()) return std::optional<PublicKey>{};
    return std::optional<PublicKey>{it->second};
  }

 private:
  IdentityKeyPair own_;
  std::uint32_t registration_id_;
  std::map<ProtocolAddress, PublicKey, AddressOrder> known_;
};

class InMemoryPreKeyStore final : public PreKeyStore {
 public:
  Result<PreKeyRecord> get_pre_key(std::uint32_t id) const override {
    const auto it = records_.find(id);
    // A missing id fails with InvalidPreKeyId and carries the id as text.
    if (it == records_.end()) return fail(ErrorKind::InvalidPreKeyId, std::to_string(id));
    return it->second;
  }
  Result<void> save_pre_key(std::uint32_t id, const PreKeyRecord& record) override {
    // Replaces any record already saved under the same id.
    records_.insert_or_assign(id, record);
    return {};
  }
  Result<void> remove_pre_key(std::uint32_t id) override {
    // Erasing an absent id still succeeds.
    records_.erase(id);
    return {};
  }
  // Lets tests see whether a record is still stored, for instance after removal.
  bool contains(std::uint32_t id) const { return records_.contains(id); }

 private:
  std::map<std::uint32_t, PreKeyRecord> records_;
};

class InMemorySignedPreKeyStore final : public SignedPreKeyStore {
 public:
  Result<SignedPreKeyRecord> get_signed_pre_key(std::uint32_t id) const override {
    const auto it = records_.find(id);
    // A missing id fails with InvalidSignedPreKeyId and carries the id as text.
    if (it == records_.end()) return fail(ErrorKind::InvalidSignedPreKeyId, std::to_string(id));
    return it->second;
  }
  Result<void> save_signed_pre_key(std::uint32_t id, const SignedPreKeyRecord& record) override {
    records_.insert_or_assign(id, record);
    return {};
  }

 private:
  std::map<std::uint32_t, SignedPreKeyRecord> records_;
};

class InMemoryKyberPreKeyStore final : public KyberPreKeyStore {
 public:
  Result<KyberPreKeyRecord> get_kyber_pre_key(std::uint32_t id) const override {
    const auto it = records_.find(id);
    if (it == records_.end()) return fail(ErrorKind::InvalidKyberPreKeyId, std::to_string(id));
    return it->second;
  }
  Result<void> save_kyber_pre_key(std::uint32_t id, const KyberPreKeyRecord& record) override {
    records_.insert_or_assign(id, record);
    return {};
  }
  // Records only the id and ignores the other arguments. The record itself stays stored, so
  // get_kyber_pre_key keeps finding it.
  Result<void> mark_kyber_pre_key_used(std::uint32_t kyber_pre_key_id, std::uint32_t, const PublicKey&) override {
    used_.insert(kyber_pre_key_id);
    return {};
  }
  // Exposes the ids marked so far, for tests to inspect.
  const std::set<std::uint32_t>& used() const { return used_; }

 private:
  std::map<std::uint32_t, KyberPreKeyRecord> records_;
  std::set<std::uint32_t> used_;
};

class InMemorySessionStore final : public SessionStore {
 public:
  // An unknown address gives an empty optional. A found record is returned as a copy, so changes
  // take effect only through store_session.
  Result<std::optional<SessionRecord>> load_session(const ProtocolAddress& address) const override {
    const auto it = records_.find(address);
    if (it == records_.end()) return std::optional<SessionRecord>{};
    return std::optional<SessionRecord>{it->second};
  }
  Result<void> store_session(const ProtocolAddress& address, const SessionRecord& record) override {
    records_.insert_or_assign(address, record);
    return {};
  }

 private:
  std::map<ProtocolAddress, SessionRecord, AddressOrder> records_;
};

// One account: identity, stores and its pre-keys, addressed as (name, 1).
struct Party {
  // identity_key is declared before identities and so is initialised first, which lets the store
  // receive the freshly generated pair.
  explicit Party(std::string name, std::uint32_t registration_id = 4242)
      : address{std::move(name), 1},
        identity_key{[] {
          KeyPair pair = KeyPair::generate();
          return IdentityKeyPair{pair.public_key, pair.private_key};
        }()},
        identities(identity_key, registration_id) {}

  // Stores a fresh signed pre-key, Kyber pre-key and (when asked) one-time
  // pre-key under the given ids and returns the bundle that publishes them.
  PreKeyBundle publish_bundle(bool with_one_time, std::uint32_t signed_id = 1, std::uint32_t kyber_id = 1,
                              std::uint32_t one_time_id = 7) {
    // Calling again with the same ids replaces the stored records, since every store uses
    // insert_or_assign.
    SignedPreKeyRecord signed_record{signed_id, 1700000000000ull, KeyPair::generate(), {}};
    // The signature covers the serialized public key, type byte included, and is made with the
    // identity private key.
    signed_record.signature = xeddsa::sign(identity_key.private_key, signed_record.key_pair.public_key.serialize());
    (void)signed_pre_keys.save_signed_pre_key(signed_id, signed_record);

    KyberPreKeyRecord kyber_record;
    kyber_record.id = kyber_id;
    kyber_record.timestamp = 1700000000000ull;
    kyber_record.key_pair = kyber1024::KeyPair::generate();
    // The Kyber pre-key is signed the same way, over its serialized form including the type byte.
    kyber_record.signature = xeddsa::sign(identity_key.private_key, kyber_record.key_pair.public_key.serialize());
    (void)kyber_pre_keys.save_kyber_pre_key(kyber_id, kyber_record);

    PreKeyBundle bundle;
    // The in-memory store returns its registration id without failing, so dereferencing the result
    // here does not need a check.
    bundle.registration_id = *identities.get_local_registration_id();
    bundle.device_id = 1;
    // Without a one-time pre-key, the bundle's pre_key fields keep their default values.
    if (with_one_time) {
      PreKeyRecord one_time{one_time_id, KeyPair::generate()};
      (void)pre_keys.save_pre_key(one_time_id, one_time);
      bundle.pre_key_id = one_time_id;
      bundle.pre_key = one_time.key_pair.public_key;
    }
    bundle.signed_pre_key_id = signed_id;
    bundle.signed_pre_key = signed_record.key_pair.public_key;
    bundle.signed_pre_key_signature = signed_record.signature;
    bundle.kyber_pre_key_id = kyber_id;
    bundle.kyber_pre_key = kyber_record.key_pair.public_key;
    bundle.kyber_pre_key_signature = kyber_record.signature;
    bundle.identity_key = identity_key.public_key;
    return bundle;
  }

  ProtocolAddress address;
  IdentityKeyPair identity_key;
  InMemoryIdentityStore identities;
  InMemoryPreKeyStore pre_keys;
  InMemorySignedPreKeyStore signed_pre_keys;
  InMemoryKyberPreKeyStore kyber_pre_keys;
  InMemorySessionStore sessions;
};

}  // namespace tessarin::protocol::testing
