#include "protocol/keys.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <string>

#include "protocol/curve25519.h"
#include "protocol/protobuf.h"

namespace tessarin::protocol {

namespace {

// libsodium must be initialised before its generator or its Ed25519 tables are
// used; sodium_init is idempotent and thread-safe after the first call.
void ensure_sodium() {
  static const int ready = sodium_init();
  (void)ready;
}

constexpr std::uint32_t kIdentityPublicField = 1;
constexpr std::uint32_t kIdentityPrivateField = 2;

}  // namespace

void clamp(std::uint8_t* scalar32) {
  scalar32[0] &= 0xf8;
  scalar32[31] &= 0x3f;
  scalar32[31] |= 0x40;
}

// --- PublicKey ---------------------------------------------------------------

Result<PublicKey> PublicKey::parse(ByteView serialized) {
  if (serialized.empty()) return fail(ErrorKind::InvalidKey, "empty public key");
  if (serialized[0] != kDjbKeyType)
    return fail(ErrorKind::InvalidKey, "unknown public key type " + std::to_string(serialized[0]));
  if (serialized.size() != kPublicKeySize)
    return fail(ErrorKind::InvalidKey,
                "public key of " + std::to_string(serialized.size()) + " bytes, expected 33");
  std::array<std::uint8_t, kKeySize> raw{};
  std::copy(serialized.begin() + 1, serialized.end(), raw.begin());
  return PublicKey(raw);
}

Bytes PublicKey::serialize() const {
  Bytes out;
  out.reserve(kPublicKeySize);
  out.push_back(kDjbKeyType);
  out.insert(out.end(), raw_.begin(), raw_.end());
  return out;
}

bool PublicKey::operator==(const PublicKey& other) const {
  return sodium_memcmp(raw_.data(), other.raw_.data(), kKeySize) == 0;
}

// --- PrivateKey --------------------------------------------------------------

PrivateKey::~PrivateKey() { sodium_memzero(raw_.data(), raw_.size()); }

PrivateKey PrivateKey::generate() {
  ensure_sodium();
  PrivateKey key;
  randombytes_buf(key.raw_.data(), key.raw_.size());
  clamp(key.raw_.data());
  return key;
}

PrivateKey PrivateKey::from_clamped(ByteView thirty_two) {
  PrivateKey key;
  std::copy_n(thirty_two.begin(), std::min(thirty_two.size(), kKeySize), key.raw_.begin());
  clamp(key.raw_.data());
  return key;
}

Result<PrivateKey> PrivateKey::parse(ByteView serialized) {
  if (serialized.size() != kKeySize)
    return fail(ErrorKind::InvalidKey,
                "private key of " + std::to_string(serialized.size()) + " bytes, expected 32");
  // Stored keys are clamped already; clamping again keeps the invariant for
  // keys written elsewhere and changes nothing for ours.
  return from_clamped(serialized);
}

Bytes PrivateKey::serialize() const { return Bytes(raw_.begin(), raw_.end()); }

PublicKey PrivateKey::public_key() const {
  ensure_sodium();
  // kB on the Edwards curve, from libsodium's tables of multiples of the base
  // point, then mapped to its Montgomery u: the u that X25519's ladder gives
  // for k and the base point, in about two thirds of its time. A clamped k is below
  // 2^255 and not a multiple of the group order, so kB is never the neutral point.
  curve25519::Point edwards{};
  crypto_scalarmult_ed25519_base_noclamp(edwards.data(), raw_.data());
  return PublicKey(curve25519::montgomery_from_edwards(edwards.data()));
}

Result<std::array<std::uint8_t, kKeySize>> PrivateKey::agree(const PublicKey& peer) const {
  ensure_sodium();
  std::array<std::uint8_t, kKeySize> shared{};
  // libsodium refuses (returns -1) when the product is all zeros: a low-order peer key.
  if (crypto_scalarmult(shared.data(), raw_.data(), peer.raw().data()) != 0)
    return fail(ErrorKind::InvalidKey, "key agreement with a low-order public key");
  return shared;
}

// --- KeyPair -----------------------------------------------------------------

KeyPair KeyPair::generate() { return from_private(PrivateKey::generate()); }

KeyPair KeyPair::from_private(const PrivateKey& key) { return KeyPair{key.public_key(), key}; }

// --- IdentityKeyPair ---------------------------------------------------------

Bytes IdentityKeyPair::serialize() const {
  pb::Writer writer;
  writer.bytes(kIdentityPublicField, public_key.serialize());
  writer.bytes_then_wipe(kIdentityPrivateField, private_key.serialize());
  return writer.take();
}

Result<IdentityKeyPair> IdentityKeyPair::parse(ByteView serialized) {
  pb::Reader reader(serialized);
  std::optional<ByteView> public_bytes;
  std::optional<ByteView> private_bytes;
  // Unknown fields are skipped as protobuf readers do; a repeated field keeps its last value.
  while (auto field = reader.next()) {
    if (field->number == kIdentityPublicField || field->number == kIdentityPrivateField) {
      if (field->type != pb::WireType::Bytes)
        return fail(ErrorKind::InvalidKey, "identity key pair field of the wrong wire type");
      (field->number == kIdentityPublicField ? public_bytes : private_bytes) = field->bytes;
    }
  }
  if (reader.failed()) return fail(ErrorKind::InvalidKey, "identity key pair is not well formed");
  if (!public_bytes) return fail(ErrorKind::InvalidKey, "identity key pair without public key");
  if (!private_bytes) return fail(ErrorKind::InvalidKey, "identity key pair without private key");
  auto pub = PublicKey::parse(*public_bytes);
  if (!pub) return std::unexpected(pub.error());
  auto priv = PrivateKey::parse(*private_bytes);
  if (!priv) return std::unexpected(priv.error());
  return IdentityKeyPair{*pub, *priv};
}

}  // namespace tessarin::protocol
