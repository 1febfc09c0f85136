// Session set-up from a peer's pre-key bundle (PQXDH with Kyber-1024).
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/bytes.h"
#include "protocol/error.h"
#include "protocol/keys.h"
#include "protocol/kem/kyber1024.h"
#include "protocol/stores.h"

namespace tessarin::protocol {

struct PreKeyBundle {
  std::uint32_t registration_id = 0;
  std::uint32_t device_id = 1;
  std::optional<std::uint32_t> pre_key_id;
  std::optional<PublicKey> pre_key;
  std::uint32_t signed_pre_key_id = 0;
  PublicKey signed_pre_key;
  Bytes signed_pre_key_signature;
  std::uint32_t kyber_pre_key_id = 0;
  kyber1024::PublicKey kyber_pre_key;
  Bytes kyber_pre_key_signature;
  PublicKey identity_key;
};

// Checks that the identity is trusted and both signatures verify, runs the
// key agreement, stores the new session for `remote` (replacing any earlier
// current state) and remembers the identity. `now_ms` is wall-clock time.
Result<void> process_prekey_bundle(const PreKeyBundle& bundle, const ProtocolAddress& remote, SessionStore& sessions,
                                   IdentityKeyStore& identities, std::uint64_t now_ms);

}  // namespace tessarin::protocol
