// Message encryption and decryption over a session (Double Ratchet,
// message version 4): pre-key messages until the peer answers, then normal ones.
#pragma once

#include <cstdint>

#include "protocol/bytes.h"
#include "protocol/error.h"
#include "protocol/stores.h"

namespace tessarin::protocol {

enum class CiphertextType : std::uint8_t {
  Whisper = 2,  // a normal message
  PreKey = 3,   // a message that still carries the session set-up
};

struct CiphertextMessage {
  CiphertextType type;
  Bytes serialized;
};

// Fails with NoSession when there is none (or the opening pre-key message was
// never answered within 30 days), UntrustedIdentity when the store refuses the peer.
Result<CiphertextMessage> message_encrypt(ByteView plaintext, const ProtocolAddress& remote, SessionStore& sessions,
                                          IdentityKeyStore& identities, std::uint64_t now_ms);

Result<Bytes> message_decrypt_signal(ByteView message, const ProtocolAddress& remote,
                                     SessionStore& sessions, IdentityKeyStore& identities);

// Sets up the session when needed, consumes the one-time pre-key it names and
// marks the Kyber pre-key used.
Result<Bytes> message_decrypt_prekey(ByteView message, const ProtocolAddress& remote, SessionStore& sessions,
                                     IdentityKeyStore& identities, PreKeyStore& pre_keys,
                                     SignedPreKeyStore& signed_pre_keys,
                                     KyberPreKeyStore& kyber_pre_keys);

}  // namespace tessarin::protocol
