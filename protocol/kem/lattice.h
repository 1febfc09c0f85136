// Module-lattice arithmetic under both of our KEMs (Kyber-1024 in its round-3
// form and ML-KEM-768): polynomials in Z_q[X]/(X^256 + 1), q = 3329, the
// number-theoretic transform, sampling, compression, byte encodings and the
// CPA-secure encryption the KEMs wrap. Parametrised by the module rank K and
// the ciphertext's compression widths Du (for u) and Dv (for v); noise is
// drawn with eta = 2, which every parameter set here uses.
//
// Coefficients are signed 16-bit values. Inside a computation they may lie
// anywhere their bounds allow (reduced lazily, in Montgomery form where a
// product needs it); what crosses this interface is fully reduced, as each
// declaration below says. Callers pass raw pointers into buffers whose sizes
// the constants below fix.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "protocol/bytes.h"

namespace tessarin::protocol::lattice {

constexpr std::size_t kN = 256;
constexpr std::uint32_t kQ = 3329;
constexpr std::size_t kSymBytes = 32;
constexpr std::size_t kPolyBytes = 384;  // 256 twelve-bit values

using Poly = std::array<std::int16_t, kN>;
template <std::size_t K>
using PolyVec = std::array<Poly, K>;

// Sizes of one parameter set's encodings.
template <std::size_t K, int Du, int Dv>
struct Sizes {
  static constexpr std::size_t kVector = K * kPolyBytes;         // encoded t or s
  static constexpr std::size_t kPublicKey = kVector + kSymBytes;  // t || rho
  static constexpr std::size_t kU = K * kN * Du / 8;
  static constexpr std::size_t kV = kN * Dv / 8;
  static constexpr std::size_t kCiphertext = kU + kV;
};

// --- Hash functions (SHA-3 family) -------------------------------------------
void sha3_256(std::uint8_t* out32, ByteView data);
void sha3_512(std::uint8_t* out64, ByteView first, ByteView second = {});
void shake256(std::uint8_t* out, std::size_t size, ByteView first, ByteView second = {});
void shake128(std::uint8_t* out, std::size_t size, ByteView data);

// --- Polynomials ---------------------------------------------------------------
// Every coefficient, any 16-bit value, to its centred representative in
// -(q-1)/2..(q-1)/2.
void centre(Poly& f);

// --- Encodings -----------------------------------------------------------------
// Twelve-bit encoding of a vector of canonical (0..q-1) values; decoding
// gives canonical values, reducing 3329..4095.
template <std::size_t K>
void encode_vector(std::uint8_t* out, const PolyVec<K>& vec);
template <std::size_t K>
PolyVec<K> decode_vector(const std::uint8_t* in);
// The encapsulation-key check: every twelve-bit value below q, so that decoding
// and encoding again gives the same bytes.
template <std::size_t K>
bool vector_is_reduced(const std::uint8_t* in);

// --- CPA-secure encryption -----------------------------------------------------
// Key pair from rho || sigma (64 bytes): pk = encode(t) || rho, cpa_sk = encode(s).
template <std::size_t K>
void cpa_keypair(std::uint8_t* pk, std::uint8_t* cpa_sk, const std::uint8_t* rho_sigma);

// The encryption's secret noise, drawn from its 32-byte coins: r (already
// transformed), e1 and e2, all centred (e1 and e2 in -2..2). encrypt_u and
// encrypt_v take any centred values in their place. Wiped when destroyed.
template <std::size_t K>
struct EncryptionNoise {
  PolyVec<K> r_hat{};
  PolyVec<K> e1{};
  Poly e2{};
  explicit EncryptionNoise(const std::uint8_t* coins);
  EncryptionNoise() = default;
  EncryptionNoise(const EncryptionNoise&) = delete;
  EncryptionNoise& operator=(const EncryptionNoise&) = delete;
  ~EncryptionNoise();
};

// The ciphertext in its two halves: u = A^T r + e1 needs only rho; v = t^T r +
// e2 + m needs t. Together they are the full encryption.
template <std::size_t K, int Du>
void encrypt_u(std::uint8_t* out, const std::uint8_t* rho, const PolyVec<K>& r_hat, const PolyVec<K>& e1);
template <std::size_t K, int Dv>
void encrypt_v(std::uint8_t* out, const PolyVec<K>& t_hat, const PolyVec<K>& r_hat, const Poly& e2,
               const std::uint8_t* message);
template <std::size_t K, int Du, int Dv>
void cpa_encrypt(std::uint8_t* ct, const std::uint8_t* pk, const std::uint8_t* message, const std::uint8_t* coins);
template <std::size_t K, int Du, int Dv>
void cpa_decrypt(std::uint8_t* message, const std::uint8_t* cpa_sk, const std::uint8_t* ct);

// Constant-time: 0xff when the two buffers differ, else 0; and the selection
// out = mask ? when_set : out.
std::uint8_t differ_mask(const std::uint8_t* a, const std::uint8_t* b, std::size_t size);
void select_bytes(std::uint8_t* out, const std::uint8_t* when_set, std::size_t size, std::uint8_t mask);

}  // namespace tessarin::protocol::lattice
