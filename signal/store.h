// The in-memory key and session store of one account, and its Snapshot.
//
// The store has five parts, each implementing the protocol layer's store
// interface of the same role, under that interface's names; every operation
// works in memory, completes at once and fails only where the interface says
// (a missing pre-key). The store survives restarts only as its Snapshot (see below).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "protocol/bytes.h"
#include "protocol/error.h"
#include "protocol/keys.h"
#include "protocol/records.h"
#include "protocol/stores.h"

namespace tessarin::signal {

using protocol::ProtocolAddress;
using protocol::ProtocolAddressHash;
template <typename T>
using StoreResult = protocol::Result<T>;

using AddressSet = std::unordered_set<ProtocolAddress, ProtocolAddressHash>;

// Own identity and registration id, and the peers' identity keys with trust
// on first use: the first key seen for an address is trusted, a different
// one later is not. `changed` holds the addresses whose remembered key was
// replaced by a save; it lives in memory only.
class IdentityTable final : public protocol::IdentityKeyStore {
 public:
  IdentityTable(protocol::IdentityKeyPair key_pair, std::uint32_t registration_id);

  // Slot order of protocol::IdentityKeyStore.
  StoreResult<protocol::IdentityKeyPair> get_identity_key_pair() const override;
  StoreResult<std::uint32_t> get_local_registration_id() const override;
  // Returns whether a different remembered key was replaced.
  StoreResult<bool> save_identity(const ProtocolAddress& address, const protocol::PublicKey& key) override;
  // Either direction: a key is trusted unless another one is remembered.
  StoreResult<bool> is_trusted_identity(const ProtocolAddress& address, const protocol::PublicKey& key,
                                        protocol::Direction direction) const override;
  StoreResult<std::optional<protocol::PublicKey>> get_identity(const ProtocolAddress& address) const override;

  const std::unordered_map<ProtocolAddress, protocol::PublicKey, ProtocolAddressHash>& known() const {
    return known_;
  }
  const AddressSet& changed() const { return changed_; }
  // Removes the address from `changed`; returns whether it was there.
  bool take_changed(const ProtocolAddress& address) { return changed_.erase(address) > 0; }

 private:
  friend class KeyStore;  // reads and fills it for a Snapshot, without marking changes

  protocol::IdentityKeyPair key_pair_;
  std::uint32_t registration_id_;
  std::unordered_map<ProtocolAddress, protocol::PublicKey, ProtocolAddressHash> known_;
  AddressSet changed_;
};

// One-time pre-keys not yet consumed.
class PreKeyTable final : public protocol::PreKeyStore {
 public:
  StoreResult<protocol::PreKeyRecord> get_pre_key(std::uint32_t id) const override;  // InvalidPreKeyId
  StoreResult<void> save_pre_key(std::uint32_t id, const protocol::PreKeyRecord& record) override;
  StoreResult<void> remove_pre_key(std::uint32_t id) override;  // a missing id is no error

  const std::unordered_map<std::uint32_t, protocol::PreKeyRecord>& records() const { return records_; }

 private:
  friend class KeyStore;  // fills the records from a Snapshot

  std::unordered_map<std::uint32_t, protocol::PreKeyRecord> records_;
};

class SignedPreKeyTable final : public protocol::SignedPreKeyStore {
 public:
  // InvalidSignedPreKeyId when missing.
  StoreResult<protocol::SignedPreKeyRecord> get_signed_pre_key(std::uint32_t id) const override;
  StoreResult<void> save_signed_pre_key(std::uint32_t id, const protocol::SignedPreKeyRecord& record) override;

  const std::unordered_map<std::uint32_t, protocol::SignedPreKeyRecord>& records() const { return records_; }

 private:
  friend class KeyStore;  // fills the records from a Snapshot

  std::unordered_map<std::uint32_t, protocol::SignedPreKeyRecord> records_;
};

// Kyber pre-keys. A key reported as used stays in the table (it serves every
// later session too); its id is only noted in `used`, which lives in memory only.
class KyberPreKeyTable final : public protocol::KyberPreKeyStore {
 public:
  StoreResult<protocol::KyberPreKeyRecord> get_kyber_pre_key(std::uint32_t id) const override;  // InvalidKyberPreKeyId
  StoreResult<void> save_kyber_pre_key(std::uint32_t id, const protocol::KyberPreKeyRecord& record) override;
  // Notes the id in `used`; the key stays.
  StoreResult<void> mark_kyber_pre_key_used(std::uint32_t kyber_pre_key_id, std::uint32_t signed_pre_key_id,
                                            const protocol::PublicKey& base_key) override;

  const std::unordered_map<std::uint32_t, protocol::KyberPreKeyRecord>& records() const { return records_; }
  const std::unordered_set<std::uint32_t>& used() const { return used_; }

 private:
  friend class KeyStore;  // fills the records from a Snapshot

  std::unordered_map<std::uint32_t, protocol::KyberPreKeyRecord> records_;
  std::unordered_set<std::uint32_t> used_;
};

// Sessions of strangers, peers we have never written to, are bounded: anyone
// with a certificate can open one with a message, and each would otherwise
// keep up to thousands of skipped-message keys and dozens of earlier states,
// all sealed into the vault at every save. A session of someone we have
// written to is never trimmed or dropped here.
inline constexpr std::size_t kMaxStrangerSessions = 24;
// A stranger's session larger than this, serialized, loses its earlier
// states and its skipped-message keys; one still larger is dropped (their
// next message then does not open, and the page is told).
inline constexpr std::size_t kMaxStrangerSessionSize = 8 * 1024;

// Whether this side has ever sent in the session: it started it, a state's
// sending chain has moved, or the peer has turned the ratchet, which needs a
// key that only our messages carry.
bool written_to(const protocol::SessionRecord& record);

class SessionTable final : public protocol::SessionStore {
 public:
  StoreResult<std::optional<protocol::SessionRecord>> load_session(const ProtocolAddress& address) const override;
  // Stores the record, then holds the strangers' sessions to their bounds,
  // dropping the least recently stored beyond kMaxStrangerSessions.
  StoreResult<void> store_session(const ProtocolAddress& address, const protocol::SessionRecord& record) override;
  // The same bounds over every record (after reading a stored account).
  void bound_strangers();

  const std::unordered_map<ProtocolAddress, protocol::SessionRecord, ProtocolAddressHash>& records() const {
    return records_;
  }

 private:
  friend class KeyStore;  // fills the records from a Snapshot, then bounds them at once

  // Trims a stranger's record to its size bound; answers whether it still fits.
  static bool fits_as_stranger(protocol::SessionRecord& record);
  void drop_strangers_beyond_count();

  std::unordered_map<ProtocolAddress, protocol::SessionRecord, ProtocolAddressHash> records_;
  // When each record was last stored, counted in stores since start-up (0:
  // not since); only ranks strangers for eviction.
  std::unordered_map<ProtocolAddress, std::uint64_t, ProtocolAddressHash> stored_at_;
  std::uint64_t stores_ = 0;
};

// The serialized store, seven fields in this order, little-endian throughout:
//   u32        4 bytes
//   bytes      u64 length, then the bytes
//   text       u64 UTF-8 length, then the bytes
//   sequence   u64 count, then each entry's members back to back
// Entries appear in map iteration order. Bytes after the last field are ignored.
struct Snapshot {
  struct AddressEntry {  // `known` (record = serialized public key) and `sessions`
    std::string name;
    std::uint32_t device_id = 1;
    Bytes record;
    bool operator==(const AddressEntry&) const = default;
  };
  struct IdEntry {  // `pre_keys`, `signed_pre_keys`, `kyber_pre_keys`
    std::uint32_t id = 0;
    Bytes record;
    bool operator==(const IdEntry&) const = default;
  };

  Bytes identity;  // serialized identity key pair
  std::uint32_t registration_id = 0;
  std::vector<AddressEntry> known;
  std::vector<IdEntry> pre_keys;
  std::vector<IdEntry> signed_pre_keys;
  std::vector<IdEntry> kyber_pre_keys;
  std::vector<AddressEntry> sessions;

  Snapshot() = default;
  Snapshot(const Snapshot&) = default;
  Snapshot(Snapshot&&) = default;
  Snapshot& operator=(const Snapshot&) = default;
  Snapshot& operator=(Snapshot&&) = default;
  ~Snapshot();  // wipes the identity and every record: they hold private keys

  // Written into a buffer of exactly its size, so no copy is left in memory
  // freed on the way.
  Bytes encode() const;
  // InvalidArgument when the input ends inside a field or a name is not UTF-8.
  static StoreResult<Snapshot> decode(ByteView bytes);

  bool operator==(const Snapshot&) const = default;
};

class KeyStore {
 public:
  KeyStore(protocol::IdentityKeyPair key_pair, std::uint32_t registration_id);

  StoreResult<Bytes> to_snapshot() const;
  // InvalidArgument "bad device id" for a device id whose low 8 bits are not 1..127.
  static StoreResult<KeyStore> from_snapshot(ByteView bytes);

  IdentityTable& identity() { return identity_; }
  const IdentityTable& identity() const { return identity_; }
  PreKeyTable& pre_keys() { return pre_keys_; }
  const PreKeyTable& pre_keys() const { return pre_keys_; }
  SignedPreKeyTable& signed_pre_keys() { return signed_pre_keys_; }
  const SignedPreKeyTable& signed_pre_keys() const { return signed_pre_keys_; }
  KyberPreKeyTable& kyber_pre_keys() { return kyber_pre_keys_; }
  const KyberPreKeyTable& kyber_pre_keys() const { return kyber_pre_keys_; }
  SessionTable& sessions() { return sessions_; }
  const SessionTable& sessions() const { return sessions_; }

  // Shorthands for the two memory-only sets.
  const AddressSet& changed() const { return identity_.changed(); }
  const std::unordered_set<std::uint32_t>& used() const { return kyber_pre_keys_.used(); }

 private:
  IdentityTable identity_;
  PreKeyTable pre_keys_;
  SignedPreKeyTable signed_pre_keys_;
  KyberPreKeyTable kyber_pre_keys_;
  SessionTable sessions_;
};

}  // namespace tessarin::signal
