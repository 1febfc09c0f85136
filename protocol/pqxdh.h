// PQXDH key agreement with Kyber-1024 and the first state of the Double
// Ratchet on either side. The secret input is 32 bytes of 0xFF, then
// DH(IKa, SPKb) || DH(EKa, IKb) || DH(EKa, SPKb) [|| DH(EKa, OPKb)] || the
// Kyber shared secret; HKDF-SHA256 with a zero salt and the label
// "WhisperText_X25519_SHA-256_CRYSTALS-KYBER-1024" turns it into the root
// key, the first chain key and the key that authenticates the post-quantum
// ratchet, whose first state (version 1, required of the peer) each side
// starts here.
#pragma once

#include <optional>

#include "protocol/bytes.h"
#include "protocol/error.h"
#include "protocol/keys.h"
#include "protocol/kem/kyber1024.h"
#include "protocol/session_state.h"

namespace tessarin::protocol {

// The initiator's side. The base key pair is drawn by the caller so that it
// can be remembered as the session's name.
struct AliceParameters {
  IdentityKeyPair our_identity;
  KeyPair our_base_key;
  PublicKey their_identity;
  PublicKey their_signed_pre_key;  // also their first ratchet key
  std::optional<PublicKey> their_one_time_pre_key;
  std::uint32_t their_kyber_pre_key_id = 0;
  kyber1024::PublicKey their_kyber_pre_key;
};

// Encapsulates to the Kyber pre-key, derives the keys and runs the first DH
// ratchet step with a fresh sending key. The result holds the pending Kyber
// pre-key (id and ciphertext); the caller adds the pending pre-key and the
// registration ids.
Result<SessionState> initialize_alice_session(const AliceParameters& params);

// The responder's side, from a pre-key message.
struct BobParameters {
  IdentityKeyPair our_identity;
  KeyPair our_signed_pre_key;  // also our first ratchet key
  std::optional<KeyPair> our_one_time_pre_key;
  kyber1024::SecretKey our_kyber_secret;
  PublicKey their_identity;
  PublicKey their_base_key;
  ByteView kyber_ciphertext;  // serialized, type byte 0x08 first
};

Result<SessionState> initialize_bob_session(const BobParameters& params);

}  // namespace tessarin::protocol
