#include "protocol/ratchet_keys.h"

#include <sodium.h>

#include <algorithm>
#include <string_view>

#include "protocol/primitives.h"

namespace tessarin::protocol {

namespace {

constexpr std::string_view kMessageKeysLabel = "WhisperMessageKeys";
constexpr std::string_view kRatchetLabel = "WhisperRatchet";
constexpr std::uint8_t kMessageKeySeed = 0x01;
constexpr std::uint8_t kChainKeySeed = 0x02;

ByteView label(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace

MessageKeys::~MessageKeys() {
  sodium_memzero(cipher_key.data(), cipher_key.size());
  sodium_memzero(mac_key.data(), mac_key.size());
  sodium_memzero(iv.data(), iv.size());
}

MessageKeySource::~MessageKeySource() {
  if (seed) sodium_memzero(seed->data(), seed->size());
}

Result<MessageKeys> MessageKeySource::keys(ByteView pq_key) const {
  if (seed) return MessageKeys::derive(*seed, counter, pq_key);
  if (!pq_key.empty()) return fail(ErrorKind::InvalidMessage, "kept message key predates the post-quantum ratchet");
  return derived;
}

ChainKey::~ChainKey() { sodium_memzero(key.data(), key.size()); }

RootKey::~RootKey() { sodium_memzero(key.data(), key.size()); }

MessageKeys MessageKeys::derive(ByteView seed, std::uint32_t counter, ByteView pq_key) {
  std::array<std::uint8_t, 2 * kRatchetKeySize + kMessageIvSize> okm;
  primitives::hkdf_sha256(seed, pq_key, label(kMessageKeysLabel), okm);
  MessageKeys keys;
  keys.counter = counter;
  std::copy_n(okm.begin(), kRatchetKeySize, keys.cipher_key.begin());
  std::copy_n(okm.begin() + kRatchetKeySize, kRatchetKeySize, keys.mac_key.begin());
  std::copy_n(okm.begin() + 2 * kRatchetKeySize, kMessageIvSize, keys.iv.begin());
  sodium_memzero(okm.data(), okm.size());
  return keys;
}

ChainKey ChainKey::next() const {
  const std::uint8_t seed = kChainKeySeed;
  return ChainKey{primitives::hmac_sha256(key, ByteView(&seed, 1)), index + 1};
}

RatchetKeyBytes ChainKey::message_seed() const {
  const std::uint8_t seed_byte = kMessageKeySeed;
  return primitives::hmac_sha256(key, ByteView(&seed_byte, 1));
}

MessageKeys ChainKey::message_keys(ByteView pq_key) const {
  auto seed = message_seed();
  MessageKeys keys = MessageKeys::derive(seed, index, pq_key);
  sodium_memzero(seed.data(), seed.size());
  return keys;
}

MessageKeySource ChainKey::key_source() const {
  MessageKeySource source;
  source.counter = index;
  source.seed = message_seed();
  return source;
}

std::pair<RootKey, ChainKey> split_root_and_chain(ByteView material) {
  RootKey root;
  ChainKey chain;
  std::copy_n(material.begin(), kRatchetKeySize, root.key.begin());
  std::copy_n(material.begin() + kRatchetKeySize, kRatchetKeySize, chain.key.begin());
  return {root, chain};
}

Result<std::pair<RootKey, ChainKey>> RootKey::create_chain(const PublicKey& their_ratchet_key,
                                                           const PrivateKey& our_ratchet_key) const {
  auto shared = our_ratchet_key.agree(their_ratchet_key);
  if (!shared) return std::unexpected(shared.error());
  Bytes okm = primitives::hkdf_sha256(*shared, key, label(kRatchetLabel), 2 * kRatchetKeySize);
  sodium_memzero(shared->data(), shared->size());
  auto result = split_root_and_chain(okm);
  sodium_memzero(okm.data(), okm.size());
  return result;
}

}  // namespace tessarin::protocol
