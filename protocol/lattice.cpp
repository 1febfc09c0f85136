// Reductions use multiply-and-shift and masked corrections, never a division
// or a branch on secret values.
#include "protocol/lattice.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>

namespace tessarin::protocol::lattice {

namespace {

// --- Arithmetic mod q --------------------------------------------------------

// x - q if x >= q, else x; for x < 2q.
std::uint32_t csub(std::uint32_t x) {
  x -= kQ;
  x += (0u - (x >> 31)) & kQ;
  return x;
}

// x mod q for x < 2^26: a Barrett estimate with 2^32 / q, then one correction.
std::uint32_t reduce(std::uint32_t x) {
  const std::uint32_t t = static_cast<std::uint32_t>((std::uint64_t{x} * 1290167u) >> 32);
  return csub(x - t * kQ);
}

// floor(x / q) for x < 2^26, exact.
std::uint32_t divide_q(std::uint32_t x) {
  std::uint32_t t = static_cast<std::uint32_t>((std::uint64_t{x} * 1290167u) >> 32);
  const std::uint32_t rest = x - t * kQ;                 // below 2q
  t += 1u ^ ((rest - kQ) >> 31);                          // one more when rest >= q
  return t;
}

std::uint16_t mulq(std::uint32_t a, std::uint32_t b) { return static_cast<std::uint16_t>(reduce(a * b)); }
std::uint16_t addq(std::uint32_t a, std::uint32_t b) { return static_cast<std::uint16_t>(csub(a + b)); }
std::uint16_t subq(std::uint32_t a, std::uint32_t b) { return static_cast<std::uint16_t>(csub(a + kQ - b)); }

constexpr std::uint32_t pow_mod(std::uint32_t base, std::uint32_t exp) {
  std::uint32_t result = 1;
  while (exp != 0) {
    if (exp & 1) result = result * base % kQ;
    base = base * base % kQ;
    exp >>= 1;
  }
  return result;
}

constexpr std::uint32_t bit_reverse7(std::uint32_t x) {
  std::uint32_t r = 0;
  for (int i = 0; i < 7; ++i) r |= ((x >> i) & 1) << (6 - i);
  return r;
}

// zeta[i] = 17^bitrev7(i), 17 being a primitive 256th root of unity mod q;
// zeta_inverse[i] its inverse.
struct Zetas {
  std::array<std::uint16_t, 128> zeta{};
  std::array<std::uint16_t, 128> zeta_inverse{};
  constexpr Zetas() {
    for (std::uint32_t i = 0; i < 128; ++i) {
      zeta[i] = static_cast<std::uint16_t>(pow_mod(17, bit_reverse7(i)));
      zeta_inverse[i] = static_cast<std::uint16_t>(pow_mod(zeta[i], kQ - 2));
    }
  }
};
constexpr Zetas kZetas;
constexpr std::uint32_t kInverse128 = pow_mod(128, kQ - 2);  // scales the inverse transform

Poly subtract(const Poly& a, const Poly& b) {
  Poly r{};
  for (std::size_t i = 0; i < kN; ++i) r[i] = subq(a[i], b[i]);
  return r;
}

// Sum over j of a[j] * b[j], in the transform domain.
template <std::size_t K>
Poly inner_product(const PolyVec<K>& a, const PolyVec<K>& b) {
  Poly sum{};
  for (std::size_t j = 0; j < K; ++j) sum = add(sum, multiply_ntt(a[j], b[j]));
  return sum;
}

template <typename T>
void wipe(T& value) {
  sodium_memzero(&value, sizeof value);
}

// --- Hash functions ----------------------------------------------------------

// One digest computation.
class Hash {
 public:
  explicit Hash(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, md, nullptr); }
  ~Hash() { EVP_MD_CTX_free(ctx_); }
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;

  Hash& add(const std::uint8_t* data, std::size_t size) {
    EVP_DigestUpdate(ctx_, data, size);
    return *this;
  }
  Hash& add(ByteView data) { return add(data.data(), data.size()); }
  void finish(std::uint8_t* out) { EVP_DigestFinal_ex(ctx_, out, nullptr); }
  void finish_xof(std::uint8_t* out, std::size_t size) { EVP_DigestFinalXOF(ctx_, out, size); }

 private:
  EVP_MD_CTX* ctx_;
};

// The SHA-3 algorithms, fetched once per process rather than at every use.
struct Algorithms {
  const EVP_MD* sha3_256 = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
  const EVP_MD* sha3_512 = EVP_MD_fetch(nullptr, "SHA3-512", nullptr);
  const EVP_MD* shake128 = EVP_MD_fetch(nullptr, "SHAKE128", nullptr);
  const EVP_MD* shake256 = EVP_MD_fetch(nullptr, "SHAKE256", nullptr);
};

const Algorithms& algorithms() {
  static const Algorithms all;
  return all;
}

// --- Sampling ----------------------------------------------------------------

// Uniform polynomial (already in the transform domain) by rejection from
// SHAKE-128(rho || x || y). The seed is public, so rejection may branch. The
// stream is regenerated longer in the rare case it runs out: an XOF's longer
// output starts with its shorter one.
Poly sample_uniform(const std::uint8_t* rho, std::uint8_t x, std::uint8_t y) {
  constexpr std::size_t kBlock = 168;
  for (std::size_t blocks = 4;; blocks *= 2) {
    Bytes stream(blocks * kBlock);
    const std::uint8_t index[2] = {x, y};
    Hash(algorithms().shake128).add(rho, kSymBytes).add(index, 2).finish_xof(stream.data(), stream.size());
    Poly poly{};
    std::size_t filled = 0;
    for (std::size_t at = 0; at + 3 <= stream.size() && filled < kN; at += 3) {
      const std::uint32_t d1 = stream[at] | ((stream[at + 1] & 0x0fu) << 8);
      const std::uint32_t d2 = (stream[at + 1] >> 4) | (std::uint32_t{stream[at + 2]} << 4);
      if (d1 < kQ) poly[filled++] = static_cast<std::uint16_t>(d1);
      if (d2 < kQ && filled < kN) poly[filled++] = static_cast<std::uint16_t>(d2);
    }
    if (filled == kN) return poly;
  }
}

// Centered binomial distribution, eta = 2, from SHAKE-256(seed || nonce).
Poly sample_noise(const std::uint8_t* seed, std::uint8_t nonce) {
  std::uint8_t buffer[2 * kN / 4];
  Hash(algorithms().shake256).add(seed, kSymBytes).add(&nonce, 1).finish_xof(buffer, sizeof buffer);
  Poly poly{};
  for (std::size_t i = 0; i < kN / 8; ++i) {
    std::uint32_t t = 0;
    for (int b = 3; b >= 0; --b) t = (t << 8) | buffer[4 * i + b];
    const std::uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (std::size_t j = 0; j < 8; ++j) {
      const std::uint32_t a = (d >> (4 * j)) & 3;
      const std::uint32_t b = (d >> (4 * j + 2)) & 3;
      poly[8 * i + j] = subq(a, b);
    }
  }
  sodium_memzero(buffer, sizeof buffer);
  return poly;
}

// Matrix A (or its transpose) from rho: entry (i, j) is sampled with the
// bytes (j, i), its transpose with (i, j).
template <std::size_t K>
std::array<PolyVec<K>, K> expand_matrix(const std::uint8_t* rho, bool transposed) {
  std::array<PolyVec<K>, K> a{};
  for (std::size_t i = 0; i < K; ++i)
    for (std::size_t j = 0; j < K; ++j) {
      const auto row = static_cast<std::uint8_t>(i), column = static_cast<std::uint8_t>(j);
      a[i][j] = transposed ? sample_uniform(rho, row, column) : sample_uniform(rho, column, row);
    }
  return a;
}

// --- Encodings ---------------------------------------------------------------

// Packs `bits`-wide values least significant bit first.
void pack(std::uint8_t* out, const Poly& poly, int bits) {
  std::memset(out, 0, kN * bits / 8);
  std::uint32_t acc = 0;
  int held = 0;
  std::size_t at = 0;
  for (std::size_t i = 0; i < kN; ++i) {
    acc |= std::uint32_t{poly[i]} << held;
    held += bits;
    while (held >= 8) {
      out[at++] = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      held -= 8;
    }
  }
}

Poly unpack(const std::uint8_t* in, int bits) {
  Poly poly{};
  std::uint32_t acc = 0;
  int held = 0;
  std::size_t at = 0;
  const std::uint32_t mask = (1u << bits) - 1;
  for (std::size_t i = 0; i < kN; ++i) {
    while (held < bits) {
      acc |= std::uint32_t{in[at++]} << held;
      held += 8;
    }
    poly[i] = static_cast<std::uint16_t>(acc & mask);
    acc >>= bits;
    held -= bits;
  }
  return poly;
}

// round(x * 2^d / q) mod 2^d.
Poly compress(const Poly& poly, int d) {
  Poly r{};
  for (std::size_t i = 0; i < kN; ++i)
    r[i] = static_cast<std::uint16_t>(divide_q((std::uint32_t{poly[i]} << d) + kQ / 2) & ((1u << d) - 1));
  return r;
}

// round(x * q / 2^d).
Poly decompress(const Poly& poly, int d) {
  Poly r{};
  for (std::size_t i = 0; i < kN; ++i)
    r[i] = static_cast<std::uint16_t>((std::uint32_t{poly[i]} * kQ + (1u << (d - 1))) >> d);
  return r;
}

Poly message_to_poly(const std::uint8_t* message) {
  Poly poly{};
  for (std::size_t i = 0; i < kN; ++i) {
    const std::uint32_t bit = (message[i / 8] >> (i % 8)) & 1;
    poly[i] = static_cast<std::uint16_t>((0u - bit) & ((kQ + 1) / 2));
  }
  return poly;
}

void poly_to_message(std::uint8_t* message, const Poly& poly) {
  const Poly bits = compress(poly, 1);
  std::memset(message, 0, kSymBytes);
  for (std::size_t i = 0; i < kN; ++i) message[i / 8] |= static_cast<std::uint8_t>(bits[i] << (i % 8));
}

}  // namespace

// --- Public pieces -------------------------------------------------------------

void sha3_256(std::uint8_t* out32, ByteView data) { Hash(algorithms().sha3_256).add(data).finish(out32); }

void sha3_512(std::uint8_t* out64, ByteView first, ByteView second) {
  Hash(algorithms().sha3_512).add(first).add(second).finish(out64);
}

void shake256(std::uint8_t* out, std::size_t size, ByteView first, ByteView second) {
  Hash(algorithms().shake256).add(first).add(second).finish_xof(out, size);
}

// Output in bit-reversed order: 128 degree-one residues modulo X^2 - zeta^(2 bitrev7(i) + 1).
void ntt(Poly& f) {
  std::size_t k = 1;
  for (std::size_t len = 128; len >= 2; len >>= 1) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const std::uint32_t zeta = kZetas.zeta[k++];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::uint16_t t = mulq(zeta, f[j + len]);
        f[j + len] = subq(f[j], t);
        f[j] = addq(f[j], t);
      }
    }
  }
}

void inverse_ntt(Poly& f) {
  for (std::size_t len = 2; len <= 128; len <<= 1) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const std::uint32_t zeta_inverse = kZetas.zeta_inverse[kN / 2 / len + start / (2 * len)];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::uint16_t a = f[j];
        f[j] = addq(a, f[j + len]);
        f[j + len] = mulq(zeta_inverse, subq(a, f[j + len]));
      }
    }
  }
  for (auto& c : f) c = mulq(c, kInverse128);
}

Poly multiply_ntt(const Poly& a, const Poly& b) {
  Poly r{};
  for (std::size_t i = 0; i < kN / 4; ++i) {
    const std::uint32_t zeta = kZetas.zeta[64 + i];
    for (std::size_t half = 0; half < 2; ++half) {
      const std::uint32_t gamma = half == 0 ? zeta : kQ - zeta;
      const std::size_t at = 4 * i + 2 * half;
      const std::uint32_t a0 = a[at], a1 = a[at + 1], b0 = b[at], b1 = b[at + 1];
      // Each sum of two products stays below 2q^2 < 2^26, within reduce's range.
      r[at] = static_cast<std::uint16_t>(reduce(a0 * b0 + mulq(a1, b1) * gamma));
      r[at + 1] = static_cast<std::uint16_t>(reduce(a0 * b1 + a1 * b0));
    }
  }
  return r;
}

Poly add(const Poly& a, const Poly& b) {
  Poly r{};
  for (std::size_t i = 0; i < kN; ++i) r[i] = addq(a[i], b[i]);
  return r;
}

std::int16_t centered(std::uint16_t canonical) {
  // canonical - q when canonical > (q-1)/2, without a branch.
  const std::uint32_t above = ((kQ - 1) / 2 - std::uint32_t{canonical}) >> 31;
  return static_cast<std::int16_t>(std::int32_t{canonical} - static_cast<std::int32_t>(above * kQ));
}

std::uint16_t from_signed(std::int16_t value) {
  // value + 10q lies in 0..2^16 + 10q < 2^26 for every 16-bit value.
  return static_cast<std::uint16_t>(reduce(static_cast<std::uint32_t>(std::int32_t{value} + 10 * std::int32_t{kQ})));
}

template <std::size_t K>
void encode_vector(std::uint8_t* out, const PolyVec<K>& vec) {
  for (std::size_t i = 0; i < K; ++i) pack(out + i * kPolyBytes, vec[i], 12);
}

template <std::size_t K>
PolyVec<K> decode_vector(const std::uint8_t* in) {
  PolyVec<K> vec{};
  for (std::size_t i = 0; i < K; ++i) {
    vec[i] = unpack(in + i * kPolyBytes, 12);
    for (auto& c : vec[i]) c = static_cast<std::uint16_t>(csub(c));
  }
  return vec;
}

template <std::size_t K>
bool vector_is_reduced(const std::uint8_t* in) {
  std::uint32_t too_big = 0;
  for (std::size_t i = 0; i < K; ++i) {
    const Poly poly = unpack(in + i * kPolyBytes, 12);
    for (const auto c : poly) too_big |= (kQ - 1 - std::uint32_t{c}) >> 31;
  }
  return too_big == 0;
}

template <std::size_t K>
void cpa_keypair(std::uint8_t* pk, std::uint8_t* cpa_sk, const std::uint8_t* rho_sigma) {
  const std::uint8_t* rho = rho_sigma;
  const std::uint8_t* sigma = rho_sigma + kSymBytes;

  const auto a = expand_matrix<K>(rho, false);
  PolyVec<K> s{};
  PolyVec<K> e{};
  std::uint8_t nonce = 0;
  for (auto& p : s) p = sample_noise(sigma, nonce++);
  for (auto& p : e) p = sample_noise(sigma, nonce++);
  for (auto& p : s) ntt(p);
  for (auto& p : e) ntt(p);

  // t = A s + e
  PolyVec<K> t{};
  for (std::size_t i = 0; i < K; ++i) t[i] = add(inner_product<K>(a[i], s), e[i]);

  encode_vector<K>(pk, t);
  std::memcpy(pk + K * kPolyBytes, rho, kSymBytes);
  encode_vector<K>(cpa_sk, s);
  wipe(s);
  wipe(e);
}

template <std::size_t K>
EncryptionNoise<K>::EncryptionNoise(const std::uint8_t* coins) {
  std::uint8_t nonce = 0;
  for (auto& p : r_hat) p = sample_noise(coins, nonce++);
  for (auto& p : e1) p = sample_noise(coins, nonce++);
  e2 = sample_noise(coins, nonce++);
  for (auto& p : r_hat) ntt(p);
}

template <std::size_t K>
EncryptionNoise<K>::~EncryptionNoise() {
  wipe(r_hat);
  wipe(e1);
  wipe(e2);
}

template <std::size_t K, int Du>
void encrypt_u(std::uint8_t* out, const std::uint8_t* rho, const PolyVec<K>& r_hat, const PolyVec<K>& e1) {
  const auto at = expand_matrix<K>(rho, true);
  for (std::size_t i = 0; i < K; ++i) {
    Poly u = inner_product<K>(at[i], r_hat);
    inverse_ntt(u);
    pack(out + i * (kN * Du / 8), compress(add(u, e1[i]), Du), Du);
  }
}

template <std::size_t K, int Dv>
void encrypt_v(std::uint8_t* out, const PolyVec<K>& t_hat, const PolyVec<K>& r_hat, const Poly& e2,
               const std::uint8_t* message) {
  Poly v = inner_product<K>(t_hat, r_hat);
  inverse_ntt(v);
  Poly m = message_to_poly(message);
  Poly sum = add(add(v, e2), m);
  pack(out, compress(sum, Dv), Dv);
  wipe(v);
  wipe(m);
  wipe(sum);
}

template <std::size_t K, int Du, int Dv>
void cpa_encrypt(std::uint8_t* ct, const std::uint8_t* pk, const std::uint8_t* message, const std::uint8_t* coins) {
  const EncryptionNoise<K> noise(coins);
  encrypt_u<K, Du>(ct, pk + K * kPolyBytes, noise.r_hat, noise.e1);
  encrypt_v<K, Dv>(ct + Sizes<K, Du, Dv>::kU, decode_vector<K>(pk), noise.r_hat, noise.e2, message);
}

template <std::size_t K, int Du, int Dv>
void cpa_decrypt(std::uint8_t* message, const std::uint8_t* cpa_sk, const std::uint8_t* ct) {
  PolyVec<K> u{};
  for (std::size_t i = 0; i < K; ++i) {
    u[i] = decompress(unpack(ct + i * (kN * Du / 8), Du), Du);
    ntt(u[i]);
  }
  const Poly v = decompress(unpack(ct + Sizes<K, Du, Dv>::kU, Dv), Dv);
  PolyVec<K> s = decode_vector<K>(cpa_sk);
  Poly su = inner_product<K>(s, u);
  inverse_ntt(su);
  Poly w = subtract(v, su);
  poly_to_message(message, w);
  wipe(s);
  wipe(su);
  wipe(w);
}

std::uint8_t differ_mask(const std::uint8_t* a, const std::uint8_t* b, std::size_t size) {
  std::uint8_t difference = 0;
  for (std::size_t i = 0; i < size; ++i) difference |= a[i] ^ b[i];
  return static_cast<std::uint8_t>(0u - ((std::uint32_t{difference} + 0xff) >> 8));
}

void select_bytes(std::uint8_t* out, const std::uint8_t* when_set, std::size_t size, std::uint8_t mask) {
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(out[i] ^ (mask & (out[i] ^ when_set[i])));
}

// The parameter sets in use: ML-KEM-768 (k = 3, du = 10, dv = 4) and
// Kyber-1024 (k = 4, du = 11, dv = 5).
#define TESSARIN_LATTICE_INSTANCE(K, Du, Dv)                                                                      \
  template void encode_vector<K>(std::uint8_t*, const PolyVec<K>&);                                             \
  template PolyVec<K> decode_vector<K>(const std::uint8_t*);                                                    \
  template bool vector_is_reduced<K>(const std::uint8_t*);                                                      \
  template void cpa_keypair<K>(std::uint8_t*, std::uint8_t*, const std::uint8_t*);                              \
  template struct EncryptionNoise<K>;                                                                           \
  template void encrypt_u<K, Du>(std::uint8_t*, const std::uint8_t*, const PolyVec<K>&, const PolyVec<K>&);     \
  template void encrypt_v<K, Dv>(std::uint8_t*, const PolyVec<K>&, const PolyVec<K>&, const Poly&,              \
                                 const std::uint8_t*);                                                          \
  template void cpa_encrypt<K, Du, Dv>(std::uint8_t*, const std::uint8_t*, const std::uint8_t*,                 \
                                       const std::uint8_t*);                                                    \
  template void cpa_decrypt<K, Du, Dv>(std::uint8_t*, const std::uint8_t*, const std::uint8_t*);

TESSARIN_LATTICE_INSTANCE(3, 10, 4)
TESSARIN_LATTICE_INSTANCE(4, 11, 5)
#undef TESSARIN_LATTICE_INSTANCE

}  // namespace tessarin::protocol::lattice
