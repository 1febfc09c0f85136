// Internal to protocol/ (and its benchmarks): the post-quantum ratchet's step
// in every message a session encrypts or decrypts, and the message functions
// of protocol/ratchet.h with that step as a parameter. Sessions always run
// kPqRatchetStep (protocol/ratchet.h takes no other); the parameter lets a
// benchmark time the very same path without the post-quantum ratchet's work.
#pragma once

#include <optional>

#include "protocol/ratchet.h"
#include "protocol/session_state.h"

namespace tessarin::protocol {

struct PqStep {
  // The ratchet message to send with the next message, and the key it adds.
  Result<pq::Ratchet::Step> (*send)(SessionState& state);
  // The key that a received ratchet message adds.
  Result<std::optional<pq::MessageKey>> (*receive)(SessionState& state, ByteView message);
};

extern const PqStep kPqRatchetStep;

Result<CiphertextMessage> message_encrypt(ByteView plaintext, const ProtocolAddress& remote, SessionStore& sessions,
                                          IdentityKeyStore& identities, std::uint64_t now_ms, const PqStep& pq);
Result<Bytes> message_decrypt_signal(ByteView message, const ProtocolAddress& remote, SessionStore& sessions,
                                     IdentityKeyStore& identities, const PqStep& pq);

}  // namespace tessarin::protocol
