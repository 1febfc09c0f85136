// A sealed message as a peer still running a version from before the
// post-quantum ratchet sends it: the same envelope and certificate, its
// session message without the post-quantum part. Built from a real message of
// `sender` to `recipient`, whose stores open and reseal it; the message MAC no
// longer holds, as it would not for such a peer's keys either.
#pragma once

#include <stdexcept>

#include "protocol/message_formats.h"
#include "protocol/sealed_sender.h"
#include "signal/account.h"

namespace tessarin::testing {

inline protocol::SignalMessage without_pq_part(const protocol::SignalMessage& message,
                                               const protocol::PublicKey& sender_identity,
                                               const protocol::PublicKey& recipient_identity) {
  const Bytes any_mac_key(32, 0x5a);
  return protocol::SignalMessage::create(any_mac_key, message.ratchet_key, message.counter, message.previous_counter,
                                         message.ciphertext, sender_identity, recipient_identity);
}

inline Bytes as_sent_before_pq_ratchet(signal::Account& sender, signal::Account& recipient, ByteView sealed) {
  auto content = protocol::sealed_sender_decrypt_to_usmc(sealed, recipient.key_store().identity());
  auto recipient_identity = protocol::PublicKey::parse(recipient.identity_key());
  if (!content || !recipient_identity) throw std::runtime_error("cannot open the message to rewrite it");
  const protocol::PublicKey& sender_identity = content->sender.key;

  if (content->message_type == protocol::CiphertextType::Whisper) {
    auto message = protocol::SignalMessage::parse(content->contents);
    if (!message) throw std::runtime_error("not a session message");
    content->contents = without_pq_part(*message, sender_identity, *recipient_identity).serialized;
  } else {
    auto prekey = protocol::PreKeySignalMessage::parse(content->contents);
    if (!prekey) throw std::runtime_error("not a pre-key message");
    content->contents =
        protocol::PreKeySignalMessage::create(prekey->registration_id, prekey->pre_key_id, prekey->signed_pre_key_id,
                                              prekey->kyber_pre_key_id, prekey->kyber_ciphertext, prekey->base_key,
                                              prekey->identity_key,
                                              without_pq_part(prekey->message, sender_identity, *recipient_identity))
            .serialized;
  }
  auto resealed = protocol::sealed_sender_encrypt({recipient.account_id(), 1}, *content, sender.key_store().identity());
  if (!resealed) throw std::runtime_error("cannot seal the rewritten message");
  return std::move(*resealed);
}

}  // namespace tessarin::testing
