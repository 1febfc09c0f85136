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

namespace tessarin::protocol::xeddsa {

namespace {

using Scalar = std::array<std::uint8_t, crypto_core_ed25519_SCALARBYTES>;
using Point = std::array<std::uint8_t, crypto_core_ed25519_BYTES>;

constexpr std::uint8_t kSignBit = 0x80;

void ensure_sodium() {
  static const int ready = sodium_init();
  (void)ready;
}

// --- Arithmetic modulo p = 2^255 - 19, five 51-bit limbs ----------------------
// Every operation runs the same instructions whatever the values: no branch
// or index depends on them.

struct Fe {
  std::uint64_t v[5];
};

constexpr std::uint64_t kMask51 = (std::uint64_t{1} << 51) - 1;

std::uint64_t load64(const std::uint8_t* s) {
  std::uint64_t x = 0;
  for (int i = 7; i >= 0; --i) x = (x << 8) | s[i];
  return x;
}

Fe fe_from_bytes(const std::uint8_t* s) {  // bit 255 ignored
  return Fe{{load64(s) & kMask51, (load64(s + 6) >> 3) & kMask51, (load64(s + 12) >> 6) & kMask51,
             (load64(s + 19) >> 1) & kMask51, (load64(s + 24) >> 12) & kMask51}};
}

void fe_carry(Fe& h) {
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < 4; ++i) {
      h.v[i + 1] += h.v[i] >> 51;
      h.v[i] &= kMask51;
    }
    h.v[0] += 19 * (h.v[4] >> 51);
    h.v[4] &= kMask51;
  }
}

Fe fe_add(const Fe& a, const Fe& b) {
  Fe h;
  for (int i = 0; i < 5; ++i) h.v[i] = a.v[i] + b.v[i];
  fe_carry(h);
  return h;
}

Fe fe_sub(const Fe& a, const Fe& b) {  // a + 2p - b; inputs carried
  Fe h;
  h.v[0] = a.v[0] + 0xfffffffffffdaULL - b.v[0];
  for (int i = 1; i < 5; ++i) h.v[i] = a.v[i] + 0xffffffffffffeULL - b.v[i];
  fe_carry(h);
  return h;
}

using u128 = unsigned __int128;

// Carries the five 128-bit column sums of a product into limbs. Inputs come
// with limbs below 2^51 + 2^15 (what this and fe_carry leave), so no column
// reaches 2^109 and 19 times the top carry fits in 64 bits; the last step
// leaves limb 1 at most 2^15 above 2^51, the others below it.
Fe fe_reduce(u128 r[5]) {
  for (int i = 0; i < 4; ++i) {
    r[i + 1] += r[i] >> 51;
    r[i] &= kMask51;
  }
  Fe h;
  for (int i = 0; i < 5; ++i) h.v[i] = static_cast<std::uint64_t>(r[i] & kMask51);
  h.v[0] += 19 * static_cast<std::uint64_t>(r[4] >> 51);
  h.v[1] += h.v[0] >> 51;
  h.v[0] &= kMask51;
  return h;
}

Fe fe_mul(const Fe& a, const Fe& b) {
  const std::uint64_t* x = a.v;
  const std::uint64_t* y = b.v;
  const std::uint64_t y1 = 19 * y[1], y2 = 19 * y[2], y3 = 19 * y[3], y4 = 19 * y[4];
  u128 r[5];
  r[0] = (u128)x[0] * y[0] + (u128)x[1] * y4 + (u128)x[2] * y3 + (u128)x[3] * y2 + (u128)x[4] * y1;
  r[1] = (u128)x[0] * y[1] + (u128)x[1] * y[0] + (u128)x[2] * y4 + (u128)x[3] * y3 + (u128)x[4] * y2;
  r[2] = (u128)x[0] * y[2] + (u128)x[1] * y[1] + (u128)x[2] * y[0] + (u128)x[3] * y4 + (u128)x[4] * y3;
  r[3] = (u128)x[0] * y[3] + (u128)x[1] * y[2] + (u128)x[2] * y[1] + (u128)x[3] * y[0] + (u128)x[4] * y4;
  r[4] = (u128)x[0] * y[4] + (u128)x[1] * y[3] + (u128)x[2] * y[2] + (u128)x[3] * y[1] + (u128)x[4] * y[0];
  return fe_reduce(r);
}

// a^2 with each cross product computed once: 15 products where fe_mul takes 25.
Fe fe_sq(const Fe& a) {
  const std::uint64_t* x = a.v;
  const std::uint64_t x0_2 = 2 * x[0], x1_2 = 2 * x[1];
  const std::uint64_t x2_38 = 38 * x[2], x3_19 = 19 * x[3], x4_19 = 19 * x[4], x4_38 = 38 * x[4];
  u128 r[5];
  r[0] = (u128)x[0] * x[0] + (u128)x[1] * x4_38 + (u128)x2_38 * x[3];
  r[1] = (u128)x0_2 * x[1] + (u128)x[2] * x4_38 + (u128)x[3] * x3_19;
  r[2] = (u128)x0_2 * x[2] + (u128)x[1] * x[1] + (u128)x[3] * x4_38;
  r[3] = (u128)x0_2 * x[3] + (u128)x1_2 * x[2] + (u128)x[4] * x4_19;
  r[4] = (u128)x0_2 * x[4] + (u128)x1_2 * x[3] + (u128)x[2] * x[2];
  return fe_reduce(r);
}

Fe fe_square_times(Fe a, int times) {
  for (int i = 0; i < times; ++i) a = fe_sq(a);
  return a;
}

// a^(p-2) = a^-1 (and 0 for 0), by the usual chain of 254 squarings and
// 11 multiplications for the exponent 2^255 - 21.
Fe fe_invert(const Fe& z) {
  const Fe z2 = fe_sq(z);
  const Fe z9 = fe_mul(fe_square_times(z2, 2), z);
  const Fe z11 = fe_mul(z9, z2);
  const Fe z_5_0 = fe_mul(fe_sq(z11), z9);               // z^(2^5 - 1)
  const Fe z_10_0 = fe_mul(fe_square_times(z_5_0, 5), z_5_0);
  const Fe z_20_0 = fe_mul(fe_square_times(z_10_0, 10), z_10_0);
  const Fe z_40_0 = fe_mul(fe_square_times(z_20_0, 20), z_20_0);
  const Fe z_50_0 = fe_mul(fe_square_times(z_40_0, 10), z_10_0);
  const Fe z_100_0 = fe_mul(fe_square_times(z_50_0, 50), z_50_0);
  const Fe z_200_0 = fe_mul(fe_square_times(z_100_0, 100), z_100_0);
  const Fe z_250_0 = fe_mul(fe_square_times(z_200_0, 50), z_50_0);  // z^(2^250 - 1)
  return fe_mul(fe_square_times(z_250_0, 5), z11);
}

void fe_to_bytes(std::uint8_t* s, Fe h) {
  fe_carry(h);
  // Subtract p once if h >= p: q is 1 exactly when h + 19 overflows 2^255.
  std::uint64_t q = (h.v[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (h.v[i] + q) >> 51;
  h.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    h.v[i + 1] += h.v[i] >> 51;
    h.v[i] &= kMask51;
  }
  h.v[4] &= kMask51;
  std::memset(s, 0, 32);
  for (int bit = 0, limb = 0; limb < 5; ++limb, bit += 51)
    for (int k = 0; k < 51; ++k)
      s[(bit + k) / 8] |= static_cast<std::uint8_t>(((h.v[limb] >> k) & 1) << ((bit + k) % 8));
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

// Edwards y = (u - 1) / (u + 1) for a Montgomery u, with the given sign bit.
Point edwards_from_montgomery(const std::uint8_t* u, std::uint8_t sign_bit) {
  const Fe one{{1, 0, 0, 0, 0}};
  const Fe x = fe_from_bytes(u);
  const Fe y = fe_mul(fe_sub(x, one), fe_invert(fe_add(x, one)));
  Point point{};
  fe_to_bytes(point.data(), y);
  point[31] |= sign_bit;
  return point;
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

Bytes sign(const PrivateKey& key, ByteView message) {
  ensure_sodium();
  std::array<std::uint8_t, kRandomSize> random{};
  randombytes_buf(random.data(), random.size());
  Bytes signature = sign_with(key, message, random);
  sodium_memzero(random.data(), random.size());
  return signature;
}

Bytes sign_with(const PrivateKey& key, ByteView message, ByteView random) {
  ensure_sodium();
  const auto& k = key.raw();

  // a = k mod q; A = aB keeps its own sign bit, carried in the signature.
  std::uint8_t wide[64] = {};
  std::memcpy(wide, k.data(), k.size());
  Scalar a{};
  crypto_core_ed25519_scalar_reduce(a.data(), wide);
  sodium_memzero(wide, sizeof wide);
  Point public_point{};
  crypto_scalarmult_ed25519_base_noclamp(public_point.data(), a.data());
  const std::uint8_t sign_bit = public_point[31] & kSignBit;

  // Nonce r = hash_1(k || M || Z) mod q, R = rB.
  constexpr auto prefix = hash1_prefix();
  Scalar r = Sha512().add(prefix.data(), prefix.size()).add(k.data(), k.size()).add(message).add(random).reduced();
  Point nonce_point{};
  crypto_scalarmult_ed25519_base_noclamp(nonce_point.data(), r.data());

  // h = H(R || A || M) mod q, s = r + h a mod q.
  Scalar h = Sha512().add(nonce_point.data(), nonce_point.size())
                 .add(public_point.data(), public_point.size())
                 .add(message)
                 .reduced();
  Scalar ha{};
  Scalar s{};
  crypto_core_ed25519_scalar_mul(ha.data(), h.data(), a.data());
  crypto_core_ed25519_scalar_add(s.data(), ha.data(), r.data());

  Bytes signature(kSignatureSize);
  std::memcpy(signature.data(), nonce_point.data(), 32);
  std::memcpy(signature.data() + 32, s.data(), 32);
  signature[kSignatureSize - 1] = static_cast<std::uint8_t>((signature[kSignatureSize - 1] & 0x7f) | sign_bit);

  sodium_memzero(a.data(), a.size());
  sodium_memzero(r.data(), r.size());
  sodium_memzero(ha.data(), ha.size());
  return signature;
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
  const Point public_point = edwards_from_montgomery(u, sign_bit);
  std::array<std::uint8_t, kSignatureSize> ed25519_signature{};
  std::memcpy(ed25519_signature.data(), nonce_point.data(), 32);
  std::memcpy(ed25519_signature.data() + 32, s.data(), 32);
  return crypto_sign_ed25519_verify_detached(ed25519_signature.data(), message.data(), message.size(),
                                             public_point.data()) == 0;
}

}  // namespace tessarin::protocol::xeddsa
