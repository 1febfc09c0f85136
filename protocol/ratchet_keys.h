// Key material of the Double Ratchet and the derivations both peers run:
// the root key turns a Diffie-Hellman output into a new root and chain key,
// a chain key steps forward and yields one set of message keys per step.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "protocol/bytes.h"
#include "protocol/error.h"
#include "protocol/keys.h"

namespace tessarin::protocol {

constexpr std::size_t kRatchetKeySize = 32;
constexpr std::size_t kMessageIvSize = 16;

using RatchetKeyBytes = std::array<std::uint8_t, kRatchetKeySize>;

struct MessageKeys {
  RatchetKeyBytes cipher_key{};
  RatchetKeyBytes mac_key{};
  std::array<std::uint8_t, kMessageIvSize> iv{};
  std::uint32_t counter = 0;

  ~MessageKeys();  // wipes the keys
  // HKDF over a chain step's seed with the label "WhisperMessageKeys", salted
  // with the post-quantum ratchet's key of the message when there is one.
  static MessageKeys derive(ByteView seed, std::uint32_t counter, ByteView pq_key = {});
};

// What a receiver keeps of a message's keys until the message arrives: the
// chain step's seed, since the post-quantum ratchet's key of that message is
// only known then. Records of earlier versions hold the derived keys instead.
struct MessageKeySource {
  std::uint32_t counter = 0;
  std::optional<RatchetKeyBytes> seed;
  MessageKeys derived;  // when there is no seed

  ~MessageKeySource();  // wipes the seed
  // Fails for derived keys asked to take a post-quantum key: they predate it.
  Result<MessageKeys> keys(ByteView pq_key) const;
};

struct ChainKey {
  RatchetKeyBytes key{};
  std::uint32_t index = 0;

  ~ChainKey();  // wipes the key
  ChainKey next() const;                              // HMAC(key, 0x02), index + 1
  RatchetKeyBytes message_seed() const;               // HMAC(key, 0x01)
  MessageKeys message_keys(ByteView pq_key = {}) const;  // derived from the seed
  MessageKeySource key_source() const;
};

struct RootKey {
  RatchetKeyBytes key{};

  ~RootKey();  // wipes the key
  // One DH ratchet step: HKDF(salt = root key, DH(ours, theirs), "WhisperRatchet").
  Result<std::pair<RootKey, ChainKey>> create_chain(const PublicKey& their_ratchet_key,
                                                    const PrivateKey& our_ratchet_key) const;
};

// Splits the first 64 bytes of key material into a root key and a chain key at index 0.
std::pair<RootKey, ChainKey> split_root_and_chain(ByteView material);

}  // namespace tessarin::protocol
