// The five store interfaces the protocol runs over. Every operation completes
// at once and returns its result directly; an implementation keeps its own copies.
// Reads are const: a caller holding a store it may not change can still read it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "protocol/error.h"
#include "protocol/keys.h"
#include "protocol/records.h"

namespace tessarin::protocol {

struct ProtocolAddress {
  std::string name;             // account id text, used byte for byte
  std::uint32_t device_id = 1;  // 1..127

  bool operator==(const ProtocolAddress&) const = default;
};

struct ProtocolAddressHash {
  std::size_t operator()(const ProtocolAddress& a) const {
    return std::hash<std::string>{}(a.name) * 131 + a.device_id;
  }
};

enum class Direction { Sending, Receiving };

class IdentityKeyStore {
 public:
  virtual ~IdentityKeyStore() = default;
  virtual Result<IdentityKeyPair> get_identity_key_pair() const = 0;
  virtual Result<std::uint32_t> get_local_registration_id() const = 0;
  // Returns whether a different key remembered for the address was replaced.
  virtual Result<bool> save_identity(const ProtocolAddress& address, const PublicKey& key) = 0;
  virtual Result<bool> is_trusted_identity(const ProtocolAddress& address, const PublicKey& key,
                                           Direction direction) const = 0;
  virtual Result<std::optional<PublicKey>> get_identity(const ProtocolAddress& address) const = 0;
};

class PreKeyStore {
 public:
  virtual ~PreKeyStore() = default;
  virtual Result<PreKeyRecord> get_pre_key(std::uint32_t id) const = 0;  // InvalidPreKeyId when missing
  virtual Result<void> save_pre_key(std::uint32_t id, const PreKeyRecord& record) = 0;
  virtual Result<void> remove_pre_key(std::uint32_t id) = 0;
};

class SignedPreKeyStore {
 public:
  virtual ~SignedPreKeyStore() = default;
  virtual Result<SignedPreKeyRecord> get_signed_pre_key(std::uint32_t id) const = 0;  // InvalidSignedPreKeyId
  virtual Result<void> save_signed_pre_key(std::uint32_t id, const SignedPreKeyRecord& record) = 0;
};

class KyberPreKeyStore {
 public:
  virtual ~KyberPreKeyStore() = default;
  virtual Result<KyberPreKeyRecord> get_kyber_pre_key(std::uint32_t id) const = 0;  // InvalidKyberPreKeyId
  virtual Result<void> save_kyber_pre_key(std::uint32_t id, const KyberPreKeyRecord& record) = 0;
  virtual Result<void> mark_kyber_pre_key_used(std::uint32_t kyber_pre_key_id,
                                               std::uint32_t signed_pre_key_id,
                                               const PublicKey& base_key) = 0;
};

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  virtual Result<std::optional<SessionRecord>> load_session(const ProtocolAddress& address) const = 0;
  virtual Result<void> store_session(const ProtocolAddress& address, const SessionRecord& record) = 0;
};

}  // namespace tessarin::protocol
