// XEdDSA over Curve25519: an X25519 private key signs as an Ed25519 scalar.
//
// Signing takes the clamped X25519 scalar k itself as the Edwards scalar
// a = k mod q and publishes A = aB with whatever sign bit A has; that bit
// travels in the top bit of the signature's last byte (s < 2^253, so the bit
// is free). A verifier rebuilds A from the Montgomery u and that bit.
// Signatures made the other way, negating a so that A's sign bit is always
// zero, carry a zero bit and verify here as well.
#include "protocol/xeddsa.h"

#include <sodium.h>

#include <array>
#include <cstring>

#include "protocol/curve25519.h"

namespace tessarin::protocol::xeddsa {

namespace {

using Scalar = std::array<std::uint8_t, crypto_core_ed25519_SCALARBYTES>;
using Point = std::array<std::uint8_t, crypto_core_ed25519_BYTES>;

constexpr std::uint8_t kSignBit = 0x80;

void ensure_sodium() {
  static const int ready = sodium_init();
  (void)ready;
}

// Whether the 32-byte little-endian number is below the bound (all 256 bits counted).
bool below(const std::uint8_t* value, const std::uint8_t (&bound)[32]) {
  for (int i = 31; i >= 0; --i) {
    if (value[i] != bound[i]) return value[i] < bound[i];
  }
  return false;
}

// p = 2^255 - 19.
bool below_p(const std::uint8_t* u) {
  static constexpr std::uint8_t kP[32] = {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
  return below(u, kP);
}

// The group order q = 2^252 + 27742317777372353535851937790883648493.
bool below_group_order(const Scalar& s) {
  static constexpr std::uint8_t kQ[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  return below(s.data(), kQ);
}

// --- Hashing to scalars ------------------------------------------------------

struct Sha512 {
  crypto_hash_sha512_state state;
  Sha512() { crypto_hash_sha512_init(&state); }
  Sha512& add(const std::uint8_t* data, std::size_t size) {
    crypto_hash_sha512_update(&state, data, size);
    return *this;
  }
  Sha512& add(ByteView data) { return add(data.data(), data.size()); }
  Scalar reduced() {
    std::uint8_t digest[crypto_hash_sha512_BYTES];
    crypto_hash_sha512_final(&state, digest);
    Scalar out{};
    crypto_core_ed25519_scalar_reduce(out.data(), digest);
    sodium_memzero(digest, sizeof digest);
    return out;
  }
};

// hash_1's domain prefix: 2^256 - 1 - 1 as 32 little-endian bytes.
constexpr std::array<std::uint8_t, 32> hash1_prefix() {
  std::array<std::uint8_t, 32> prefix{};
  for (auto& b : prefix) b = 0xff;
  prefix[0] = 0xfe;
  return prefix;
}

}  // namespace

SigningKey::SigningKey(const PrivateKey& key) : k_(key.raw()) {
  ensure_sodium();
  // a = k mod q; A = aB keeps its own sign bit, carried in each signature.
  std::uint8_t wide[64] = {};
  std::memcpy(wide, k_.data(), k_.size());
  crypto_core_ed25519_scalar_reduce(a_.data(), wide);
  sodium_memzero(wide, sizeof wide);
  crypto_scalarmult_ed25519_base_noclamp(public_point_.data(), a_.data());
}

Result<SigningKey> SigningKey::for_pair(const PrivateKey& private_key, const PublicKey& public_key) {
  SigningKey key(private_key);
  if (!below_p(public_key.raw().data()) ||
      !curve25519::montgomery_matches_edwards(public_key.raw().data(), key.public_point_.data()))
    return fail(ErrorKind::InvalidKey, "the public key is not the private key's");
  return key;
}

SigningKey::~SigningKey() {
  sodium_memzero(k_.data(), k_.size());
  sodium_memzero(a_.data(), a_.size());
}

SigningKey::SigningKey(const SigningKey& other) = default;
SigningKey& SigningKey::operator=(const SigningKey& other) = default;

Bytes SigningKey::sign(ByteView message) const {
  std::array<std::uint8_t, kRandomSize> random{};
  randombytes_buf(random.data(), random.size());
  Bytes signature = sign_with(message, random);
  sodium_memzero(random.data(), random.size());
  return signature;
}

Bytes SigningKey::sign_with(ByteView message, ByteView random) const {
  const std::uint8_t sign_bit = public_point_[31] & kSignBit;

  // Nonce r = hash_1(k || M || Z) mod q, R = rB.
  constexpr auto prefix = hash1_prefix();
  Scalar r = Sha512().add(prefix.data(), prefix.size()).add(k_.data(), k_.size()).add(message).add(random).reduced();
  Point nonce_point{};
  crypto_scalarmult_ed25519_base_noclamp(nonce_point.data(), r.data());

  // h = H(R || A || M) mod q, s = r + h a mod q.
  Scalar h = Sha512().add(nonce_point.data(), nonce_point.size())
                 .add(public_point_.data(), public_point_.size())
                 .add(message)
                 .reduced();
  Scalar ha{};
  Scalar s{};
  crypto_core_ed25519_scalar_mul(ha.data(), h.data(), a_.data());
  crypto_core_ed25519_scalar_add(s.data(), ha.data(), r.data());

  Bytes signature(kSignatureSize);
  std::memcpy(signature.data(), nonce_point.data(), 32);
  std::memcpy(signature.data() + 32, s.data(), 32);
  signature[kSignatureSize - 1] = static_cast<std::uint8_t>((signature[kSignatureSize - 1] & 0x7f) | sign_bit);

  sodium_memzero(r.data(), r.size());
  sodium_memzero(ha.data(), ha.size());
  return signature;
}

Bytes sign(const PrivateKey& key, ByteView message) { return SigningKey(key).sign(message); }

Bytes sign_with(const PrivateKey& key, ByteView message, ByteView random) {
  return SigningKey(key).sign_with(message, random);
}

bool verify(const PublicKey& key, ByteView message, ByteView signature) {
  if (signature.size() != kSignatureSize) return false;
  ensure_sodium();
  const std::uint8_t* u = key.raw().data();
  if (!below_p(u)) return false;

  Point nonce_point{};
  std::memcpy(nonce_point.data(), signature.data(), 32);
  Scalar s{};
  std::memcpy(s.data(), signature.data() + 32, 32);
  const std::uint8_t sign_bit = s[31] & kSignBit;
  s[31] &= 0x7f;
  // Only the canonical s (below the group order q) is accepted: s + q names
  // the same point, and taking it would give every signature a second byte
  // form, which breaks anyone who tells signatures apart by their bytes.
  if (!below_group_order(s)) return false;

  // With A = (y, sign bit), the check sB = R + H(R || A || M) A is Ed25519's
  // own verification of R || s under A. libsodium refuses A and R of small
  // order and A off the curve.
  const Point public_point = curve25519::edwards_from_montgomery(u, sign_bit);
  std::array<std::uint8_t, kSignatureSize> ed25519_signature{};
  std::memcpy(ed25519_signature.data(), nonce_point.data(), 32);
  std::memcpy(ed25519_signature.data() + 32, s.data(), 32);
  return crypto_sign_ed25519_verify_detached(ed25519_signature.data(), message.data(), message.size(),
                                             public_point.data()) == 0;
}

}  // namespace tessarin::protocol::xeddsa
