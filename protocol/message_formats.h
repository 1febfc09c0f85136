// The two message forms of a session, version 4:
//   SignalMessage:       version byte || SignalMessage protobuf || 8-byte MAC
//   PreKeySignalMessage: version byte || PreKeySignalMessage protobuf (it
//                        carries a serialized SignalMessage and the set-up data)
// The version byte holds the message version in both nibbles (0x44). The MAC
// is HMAC-SHA256 under the message's MAC key over the sender's identity key,
// the receiver's identity key (each serialized, 33 bytes) and the bytes before
// the MAC, truncated to 8 bytes.
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/bytes.h"
#include "protocol/error.h"
#include "protocol/keys.h"

namespace tessarin::protocol {

constexpr std::uint8_t kMessageVersion = 4;
constexpr std::size_t kMessageMacSize = 8;

struct SignalMessage {
  std::uint8_t version = kMessageVersion;
  PublicKey ratchet_key;
  std::uint32_t counter = 0;
  std::uint32_t previous_counter = 0;
  Bytes ciphertext;
  Bytes pq_ratchet;  // the post-quantum ratchet's message; omitted when empty
  Bytes serialized;  // the whole message as sent, MAC included

  static SignalMessage create(ByteView mac_key, const PublicKey& ratchet_key, std::uint32_t counter,
                              std::uint32_t previous_counter, Bytes ciphertext,
                              const PublicKey& sender_identity, const PublicKey& receiver_identity,
                              Bytes pq_ratchet = {});
  // Rejects other versions, truncated protobuf and missing fields; the MAC is
  // checked later, once the receiver knows the key.
  static Result<SignalMessage> parse(ByteView serialized);

  bool verify_mac(const PublicKey& sender_identity, const PublicKey& receiver_identity,
                  ByteView mac_key) const;
};

struct PreKeySignalMessage {
  std::uint8_t version = kMessageVersion;
  std::uint32_t registration_id = 0;
  std::optional<std::uint32_t> pre_key_id;
  std::uint32_t signed_pre_key_id = 0;
  std::uint32_t kyber_pre_key_id = 0;
  Bytes kyber_ciphertext;  // serialized: type byte 0x08 and the raw ciphertext
  PublicKey base_key;
  PublicKey identity_key;
  SignalMessage message;
  Bytes serialized;

  static PreKeySignalMessage create(std::uint32_t registration_id, std::optional<std::uint32_t> pre_key_id,
                                    std::uint32_t signed_pre_key_id, std::uint32_t kyber_pre_key_id,
                                    Bytes kyber_ciphertext, const PublicKey& base_key,
                                    const PublicKey& identity_key, SignalMessage message);
  // Version 4 only: a message without the Kyber pre-key id and ciphertext is refused.
  static Result<PreKeySignalMessage> parse(ByteView serialized);
};

}  // namespace tessarin::protocol
