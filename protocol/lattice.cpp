// Arithmetic on signed 16-bit coefficients: products go through Montgomery
// reduction (a * b / 2^16 mod q), sums through Barrett reduction to the centred
// representative, and both run on every coefficient alike, without a division
// or a branch on secret values, in loops the compiler turns into vector code.
// Sums are reduced only where the bounds noted beside them require it.
#include "protocol/lattice.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <initializer_list>

#include "protocol/keccak.h"

namespace tessarin::protocol::lattice {

namespace {

// --- Arithmetic mod q --------------------------------------------------------

constexpr std::int32_t kQ32 = kQ;
constexpr std::int32_t kMontgomery = (1 << 16) % kQ32;  // R = 2^16 mod q
constexpr std::int16_t kQInverse = -3327;               // q^-1 mod 2^16, signed
static_assert(static_cast<std::uint16_t>(kQInverse * kQ32) == 1);
constexpr std::int32_t kBarrett = ((1 << 26) + kQ32 / 2) / kQ32;

// High half of a 16-by-16-bit signed product.
inline std::int16_t multiply_high(std::int16_t a, std::int16_t b) {
  return static_cast<std::int16_t>((std::int32_t{a} * b) >> 16);
}

// a * b / 2^16 mod q, in -(q-1)..q-1 for |a * b| < q * 2^15. The low halves
// of a * b and t * q agree by the choice of t, so the difference of the high
// halves is the exact quotient.
inline std::int16_t multiply_montgomery(std::int16_t a, std::int16_t b) {
  const auto low = static_cast<std::int16_t>(static_cast<std::uint16_t>(a) * static_cast<std::uint16_t>(b));
  const auto t = static_cast<std::int16_t>(static_cast<std::uint16_t>(low) * static_cast<std::uint16_t>(kQInverse));
  return static_cast<std::int16_t>(multiply_high(a, b) - multiply_high(t, static_cast<std::int16_t>(kQ32)));
}

// The centred representative of any 16-bit value: the quotient estimate
// round(a * 2^26 / q / 2^26) from the high half of a * kBarrett.
inline std::int16_t reduce(std::int16_t a) {
  const auto quotient =
      static_cast<std::int16_t>((multiply_high(a, static_cast<std::int16_t>(kBarrett)) + (1 << 9)) >> 10);
  return static_cast<std::int16_t>(a - quotient * kQ32);
}

// Centred value to canonical (0..q-1).
inline std::int16_t canonical(std::int16_t centred) {
  return static_cast<std::int16_t>(centred + ((centred >> 15) & kQ32));
}

constexpr std::int32_t pow_mod(std::int32_t base, std::int32_t exp) {
  std::int32_t result = 1;
  while (exp != 0) {
    if (exp & 1) result = result * base % kQ32;
    base = base * base % kQ32;
    exp >>= 1;
  }
  return result;
}

constexpr std::int32_t bit_reverse7(std::int32_t x) {
  std::int32_t r = 0;
  for (int i = 0; i < 7; ++i) r |= ((x >> i) & 1) << (6 - i);
  return r;
}

// x * 2^16 mod q, centred: the form in which a constant enters a Montgomery
// product to come out multiplied by x itself.
constexpr std::int16_t to_montgomery(std::int32_t x) {
  const std::int32_t m = x % kQ32 * kMontgomery % kQ32;
  return static_cast<std::int16_t>(m > kQ32 / 2 ? m - kQ32 : m);
}

// zeta[i] = 17^bitrev7(i), 17 being a primitive 256th root of unity mod q,
// zeta_inverse[i] its inverse, both in Montgomery form.
struct Zetas {
  std::array<std::int16_t, 128> zeta{};
  std::array<std::int16_t, 128> zeta_inverse{};
  constexpr Zetas() {
    for (std::int32_t i = 0; i < 128; ++i) {
      const std::int32_t z = pow_mod(17, bit_reverse7(i));
      zeta[i] = to_montgomery(z);
      zeta_inverse[i] = to_montgomery(pow_mod(z, kQ32 - 2));
    }
  }
};
constexpr Zetas kZetas;
// Brings a base-multiplied sum (carrying 2^-16) back to plain values, and the
// inverse transform's 128 * 2^-16 to 1.
constexpr std::int16_t kFromProduct = to_montgomery(kMontgomery);
constexpr std::int16_t kInverseScale = to_montgomery(kMontgomery * pow_mod(128, kQ32 - 2) % kQ32);

template <typename T>
void wipe(T& value) {
  sodium_memzero(&value, sizeof value);
}

// --- Polynomial arithmetic ---------------------------------------------------

void reduce_all(Poly& f) {
  for (auto& c : f) c = reduce(c);
}

// One layer of the forward transform: butterflies of distance Len, with the
// zetas from index `k` on. A compile-time distance lets each run of Len
// coefficients become whole vector operations.
template <std::size_t Len>
void ntt_layer(Poly& f, std::size_t k) {
  for (std::size_t start = 0; start < kN; start += 2 * Len, ++k) {
    const std::int16_t zeta = kZetas.zeta[k];
    std::int16_t* low = f.data() + start;
    std::int16_t* high = low + Len;
    for (std::size_t j = 0; j < Len; ++j) {
      const std::int16_t t = multiply_montgomery(zeta, high[j]);
      high[j] = static_cast<std::int16_t>(low[j] - t);
      low[j] = static_cast<std::int16_t>(low[j] + t);
    }
  }
}

// Forward transform of values below q in magnitude, output centred in
// bit-reversed order: 128 degree-one residues modulo X^2 - zeta^(2 bitrev7(i)
// + 1). Each layer grows the bound by q, to 8q < 2^15 after the seventh.
void ntt(Poly& f) {
  ntt_layer<128>(f, 1);
  ntt_layer<64>(f, 2);
  ntt_layer<32>(f, 4);
  ntt_layer<16>(f, 8);
  ntt_layer<8>(f, 16);
  ntt_layer<4>(f, 32);
  ntt_layer<2>(f, 64);
  reduce_all(f);
}

// One layer of the inverse transform. The sums are reduced and the Montgomery
// products leave the differences below q, so no value grows past q.
template <std::size_t Len>
void inverse_ntt_layer(Poly& f) {
  std::size_t k = kN / 2 / Len;
  for (std::size_t start = 0; start < kN; start += 2 * Len, ++k) {
    const std::int16_t zeta_inverse = kZetas.zeta_inverse[k];
    std::int16_t* low = f.data() + start;
    std::int16_t* high = low + Len;
    for (std::size_t j = 0; j < Len; ++j) {
      const std::int16_t a = low[j];
      const std::int16_t b = high[j];
      low[j] = reduce(static_cast<std::int16_t>(a + b));
      high[j] = multiply_montgomery(zeta_inverse, static_cast<std::int16_t>(a - b));
    }
  }
}

// Inverse transform of a base-multiplied sum of centred values (its 2^-16
// removed here too); output below q in magnitude.
void inverse_ntt_of_product(Poly& f) {
  inverse_ntt_layer<2>(f);
  inverse_ntt_layer<4>(f);
  inverse_ntt_layer<8>(f);
  inverse_ntt_layer<16>(f);
  inverse_ntt_layer<32>(f);
  inverse_ntt_layer<64>(f);
  inverse_ntt_layer<128>(f);
  for (auto& c : f) c = multiply_montgomery(c, kInverseScale);
}

// sum += a * b / 2^16 in the transform domain, for |a| < q and |b| <= q/2;
// each call adds less than 2q in magnitude to each coefficient.
void multiply_add(Poly& sum, const Poly& a, const Poly& b) {
  for (std::size_t i = 0; i < kN / 4; ++i) {
    const std::int16_t zeta = kZetas.zeta[64 + i];
    for (std::size_t half = 0; half < 2; ++half) {
      const auto gamma = static_cast<std::int16_t>(half == 0 ? zeta : -zeta);
      const std::size_t at = 4 * i + 2 * half;
      const std::int16_t a0 = a[at], a1 = a[at + 1], b0 = b[at], b1 = b[at + 1];
      sum[at] = static_cast<std::int16_t>(sum[at] + multiply_montgomery(multiply_montgomery(a1, b1), gamma) +
                                          multiply_montgomery(a0, b0));
      sum[at + 1] =
          static_cast<std::int16_t>(sum[at + 1] + multiply_montgomery(a0, b1) + multiply_montgomery(a1, b0));
    }
  }
}

// Sum over j of a[j] * b[j] / 2^16, centred; K <= 4 keeps the sum below 8q.
template <std::size_t K>
Poly inner_product(const PolyVec<K>& a, const PolyVec<K>& b) {
  static_assert(K <= 4);
  Poly sum{};
  for (std::size_t j = 0; j < K; ++j) multiply_add(sum, a[j], b[j]);
  reduce_all(sum);
  return sum;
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
  const EVP_MD* shake256 = EVP_MD_fetch(nullptr, "SHAKE256", nullptr);
};

const Algorithms& algorithms() {
  static const Algorithms all;
  return all;
}

// --- Sampling ----------------------------------------------------------------

// Appends to `poly` (holding `filled` values) the twelve-bit values below q
// read from `bytes`, until it is full; returns how many it holds. While two
// more values fit, both are stored and the count advances past those
// accepted, which spares a branch on every value.
std::size_t take_uniform(Poly& poly, std::size_t filled, const std::uint8_t* bytes, std::size_t size) {
  std::size_t at = 0;
  for (; at + 3 <= size && filled + 2 <= kN; at += 3) {
    const auto d1 = static_cast<std::int16_t>(bytes[at] | ((bytes[at + 1] & 0x0f) << 8));
    const auto d2 = static_cast<std::int16_t>((bytes[at + 1] >> 4) | (bytes[at + 2] << 4));
    poly[filled] = d1;
    filled += d1 < static_cast<std::int16_t>(kQ);
    poly[filled] = d2;
    filled += d2 < static_cast<std::int16_t>(kQ);
  }
  for (; at + 3 <= size && filled < kN; at += 3) {
    const auto d1 = static_cast<std::int16_t>(bytes[at] | ((bytes[at + 1] & 0x0f) << 8));
    const auto d2 = static_cast<std::int16_t>((bytes[at + 1] >> 4) | (bytes[at + 2] << 4));
    if (d1 < static_cast<std::int16_t>(kQ)) poly[filled++] = d1;
    if (d2 < static_cast<std::int16_t>(kQ) && filled < kN) poly[filled++] = d2;
  }
  return filled;
}

// Uniform polynomials (already in the transform domain, canonical values) by
// rejection from SHAKE-128(rho || x || y), four at a time. The seed is
// public, so rejection may branch. Three blocks of output almost always
// suffice; a polynomial still short takes further blocks of its stream.
void sample_uniform(Poly* const out[keccak::kLanes], const std::uint8_t* rho,
                    const std::array<std::uint8_t, 2> (&indices)[keccak::kLanes], std::size_t count) {
  constexpr std::size_t kBlock = keccak::kShake128Rate;
  constexpr std::size_t kFirstBlocks = 3;
  std::uint8_t seeds[keccak::kLanes][kSymBytes + 2];
  for (std::size_t lane = 0; lane < keccak::kLanes; ++lane) {
    std::memcpy(seeds[lane], rho, kSymBytes);
    std::memcpy(seeds[lane] + kSymBytes, indices[lane < count ? lane : 0].data(), 2);
  }
  const std::uint8_t* const inputs[keccak::kLanes] = {seeds[0], seeds[1], seeds[2], seeds[3]};
  keccak::Shake4 xof(kBlock, inputs, sizeof seeds[0]);
  std::uint8_t stream[keccak::kLanes][kFirstBlocks * kBlock];
  std::uint8_t* const outputs[keccak::kLanes] = {stream[0], stream[1], stream[2], stream[3]};
  std::size_t filled[keccak::kLanes] = {};
  std::size_t blocks = kFirstBlocks;
  xof.squeeze(outputs, blocks);
  for (;;) {
    bool done = true;
    for (std::size_t lane = 0; lane < count; ++lane) {
      filled[lane] = take_uniform(*out[lane], filled[lane], stream[lane], blocks * kBlock);
      done = done && filled[lane] == kN;
    }
    if (done) return;
    blocks = 1;
    xof.squeeze(outputs, blocks);
  }
}

// Centered binomial distribution, eta = 2, from SHAKE-256(seed || nonce),
// four polynomials at a time with consecutive nonces; values in -2..2.
void sample_noise(Poly* const out[keccak::kLanes], const std::uint8_t* seed, std::uint8_t first_nonce,
                  std::size_t count) {
  std::uint8_t seeds[keccak::kLanes][kSymBytes + 1];
  for (std::size_t lane = 0; lane < keccak::kLanes; ++lane) {
    std::memcpy(seeds[lane], seed, kSymBytes);
    seeds[lane][kSymBytes] = static_cast<std::uint8_t>(first_nonce + lane);
  }
  const std::uint8_t* const inputs[keccak::kLanes] = {seeds[0], seeds[1], seeds[2], seeds[3]};
  std::uint8_t buffer[keccak::kLanes][keccak::kShake256Rate];
  std::uint8_t* const outputs[keccak::kLanes] = {buffer[0], buffer[1], buffer[2], buffer[3]};
  keccak::Shake4(keccak::kShake256Rate, inputs, sizeof seeds[0]).squeeze(outputs, 1);
  for (std::size_t lane = 0; lane < count; ++lane) {
    Poly& poly = *out[lane];
    for (std::size_t i = 0; i < kN / 8; ++i) {
      std::uint32_t t = 0;
      for (int b = 3; b >= 0; --b) t = (t << 8) | buffer[lane][4 * i + b];
      const std::uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
      for (std::size_t j = 0; j < 8; ++j) {
        const auto a = static_cast<std::int16_t>((d >> (4 * j)) & 3);
        const auto b = static_cast<std::int16_t>((d >> (4 * j + 2)) & 3);
        poly[8 * i + j] = static_cast<std::int16_t>(a - b);
      }
    }
  }
  sodium_memzero(seeds, sizeof seeds);
  sodium_memzero(buffer, sizeof buffer);
}

// Noise polynomials in order of their nonces, from `first_nonce` on.
void sample_noise(std::initializer_list<Poly*> polys, const std::uint8_t* seed, std::uint8_t first_nonce) {
  Poly* batch[keccak::kLanes] = {};
  std::size_t count = 0;
  for (Poly* poly : polys) {
    batch[count++] = poly;
    if (count == keccak::kLanes) {
      sample_noise(batch, seed, first_nonce, count);
      first_nonce = static_cast<std::uint8_t>(first_nonce + count);
      count = 0;
    }
  }
  if (count != 0) sample_noise(batch, seed, first_nonce, count);
}

// Matrix A (or its transpose) from rho: entry (i, j) is sampled with the
// bytes (j, i), its transpose with (i, j).
template <std::size_t K>
std::array<PolyVec<K>, K> expand_matrix(const std::uint8_t* rho, bool transposed) {
  std::array<PolyVec<K>, K> a{};
  Poly* batch[keccak::kLanes] = {};
  std::array<std::uint8_t, 2> indices[keccak::kLanes] = {};
  std::size_t count = 0;
  for (std::size_t i = 0; i < K; ++i)
    for (std::size_t j = 0; j < K; ++j) {
      const auto row = static_cast<std::uint8_t>(i), column = static_cast<std::uint8_t>(j);
      batch[count] = &a[i][j];
      indices[count] = transposed ? std::array<std::uint8_t, 2>{row, column} : std::array<std::uint8_t, 2>{column, row};
      if (++count == keccak::kLanes) {
        sample_uniform(batch, rho, indices, count);
        count = 0;
      }
    }
  if (count != 0) sample_uniform(batch, rho, indices, count);
  return a;
}

// --- Encodings ---------------------------------------------------------------

// Packs Bits-wide values least significant bit first: each eight values
// fill Bits bytes exactly.
template <int Bits>
void pack(std::uint8_t* out, const Poly& poly) {
  for (std::size_t group = 0; group < kN / 8; ++group, out += Bits) {
    unsigned __int128 bits = 0;
    for (int j = 0; j < 8; ++j)
      bits |= static_cast<unsigned __int128>(static_cast<std::uint16_t>(poly[8 * group + j])) << (Bits * j);
    for (int b = 0; b < Bits; ++b) out[b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
}

template <int Bits>
Poly unpack(const std::uint8_t* in) {
  Poly poly;
  if constexpr (Bits == 12) {
    // Two values in every three bytes.
    for (std::size_t i = 0; i < kN / 2; ++i, in += 3) {
      poly[2 * i] = static_cast<std::int16_t>(in[0] | ((in[1] & 0x0f) << 8));
      poly[2 * i + 1] = static_cast<std::int16_t>((in[1] >> 4) | (in[2] << 4));
    }
  } else {
    for (std::size_t group = 0; group < kN / 8; ++group, in += Bits) {
      unsigned __int128 bits = 0;
      for (int b = 0; b < Bits; ++b) bits |= static_cast<unsigned __int128>(in[b]) << (8 * b);
      for (int j = 0; j < 8; ++j)
        poly[8 * group + j] =
            static_cast<std::int16_t>(static_cast<std::uint32_t>(bits >> (Bits * j)) & ((1u << Bits) - 1));
    }
  }
  return poly;
}

// round(x * 2^D / q) mod 2^D of any value below 2^15 in magnitude: reduced
// to canonical first, then divided by q with a multiply-and-shift, exact for
// every dividend below 2^23 (x * 2^D + (q-1)/2 with D <= 11).
template <int D>
Poly compress(const Poly& poly) {
  static_assert(D <= 11);
  constexpr std::uint64_t kShift = 29;
  constexpr std::uint64_t kReciprocal = ((std::uint64_t{1} << kShift) + kQ - 1) / kQ;
  Poly r;
  for (std::size_t i = 0; i < kN; ++i) {
    const auto x = static_cast<std::uint32_t>(canonical(reduce(poly[i])));
    const std::uint64_t scaled = (x << D) + kQ / 2;
    r[i] = static_cast<std::int16_t>(((scaled * kReciprocal) >> kShift) & ((1u << D) - 1));
  }
  return r;
}

// round(x * q / 2^d), canonical.
template <int D>
Poly decompress(const Poly& poly) {
  Poly r;
  for (std::size_t i = 0; i < kN; ++i)
    r[i] = static_cast<std::int16_t>((std::uint32_t{static_cast<std::uint16_t>(poly[i])} * kQ + (1u << (D - 1))) >> D);
  return r;
}

Poly message_to_poly(const std::uint8_t* message) {
  Poly poly{};
  for (std::size_t i = 0; i < kN; ++i) {
    const auto bit = static_cast<std::int16_t>((message[i / 8] >> (i % 8)) & 1);
    poly[i] = static_cast<std::int16_t>(-bit & static_cast<std::int16_t>((kQ + 1) / 2));
  }
  return poly;
}

void poly_to_message(std::uint8_t* message, const Poly& poly) {
  const Poly bits = compress<1>(poly);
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

void centre(Poly& f) { reduce_all(f); }

template <std::size_t K>
void encode_vector(std::uint8_t* out, const PolyVec<K>& vec) {
  for (std::size_t i = 0; i < K; ++i) pack<12>(out + i * kPolyBytes, vec[i]);
}

template <std::size_t K>
PolyVec<K> decode_vector(const std::uint8_t* in) {
  PolyVec<K> vec{};
  for (std::size_t i = 0; i < K; ++i) {
    vec[i] = unpack<12>(in + i * kPolyBytes);
    // 12-bit values are below 2q: one conditional subtraction, as a mask.
    for (auto& c : vec[i]) {
      const auto less = static_cast<std::int16_t>(c - static_cast<std::int16_t>(kQ));
      c = static_cast<std::int16_t>(less + ((less >> 15) & kQ32));
    }
  }
  return vec;
}

template <std::size_t K>
bool vector_is_reduced(const std::uint8_t* in) {
  std::int32_t too_big = 0;
  for (std::size_t i = 0; i < K; ++i) {
    const Poly poly = unpack<12>(in + i * kPolyBytes);
    for (const auto c : poly) too_big |= (kQ32 - 1 - c) >> 31;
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
  if constexpr (K == 3) {
    sample_noise({&s[0], &s[1], &s[2], &e[0], &e[1], &e[2]}, sigma, 0);
  } else {
    static_assert(K == 4);
    sample_noise({&s[0], &s[1], &s[2], &s[3], &e[0], &e[1], &e[2], &e[3]}, sigma, 0);
  }
  for (auto& p : s) ntt(p);
  for (auto& p : e) ntt(p);

  // t = A s + e, canonical for its encoding; s canonical likewise.
  PolyVec<K> t{};
  for (std::size_t i = 0; i < K; ++i) {
    t[i] = inner_product<K>(a[i], s);
    for (std::size_t c = 0; c < kN; ++c)
      t[i][c] = canonical(reduce(static_cast<std::int16_t>(multiply_montgomery(t[i][c], kFromProduct) + e[i][c])));
  }
  for (auto& p : s)
    for (auto& c : p) c = canonical(c);

  encode_vector<K>(pk, t);
  std::memcpy(pk + K * kPolyBytes, rho, kSymBytes);
  encode_vector<K>(cpa_sk, s);
  wipe(s);
  wipe(e);
}

template <std::size_t K>
EncryptionNoise<K>::EncryptionNoise(const std::uint8_t* coins) {
  if constexpr (K == 3) {
    sample_noise({&r_hat[0], &r_hat[1], &r_hat[2], &e1[0], &e1[1], &e1[2], &e2}, coins, 0);
  } else {
    static_assert(K == 4);
    sample_noise({&r_hat[0], &r_hat[1], &r_hat[2], &r_hat[3], &e1[0], &e1[1], &e1[2], &e1[3], &e2}, coins, 0);
  }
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
    inverse_ntt_of_product(u);
    for (std::size_t c = 0; c < kN; ++c) u[c] = static_cast<std::int16_t>(u[c] + e1[i][c]);
    pack<Du>(out + i * (kN * Du / 8), compress<Du>(u));
  }
}

template <std::size_t K, int Dv>
void encrypt_v(std::uint8_t* out, const PolyVec<K>& t_hat, const PolyVec<K>& r_hat, const Poly& e2,
               const std::uint8_t* message) {
  Poly v = inner_product<K>(t_hat, r_hat);
  inverse_ntt_of_product(v);
  const Poly m = message_to_poly(message);
  // Below q + 2 + (q+1)/2 in magnitude: within compress's range.
  for (std::size_t c = 0; c < kN; ++c) v[c] = static_cast<std::int16_t>(v[c] + e2[c] + m[c]);
  pack<Dv>(out, compress<Dv>(v));
  wipe(v);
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
    u[i] = decompress<Du>(unpack<Du>(ct + i * (kN * Du / 8)));
    ntt(u[i]);
  }
  const Poly v = decompress<Dv>(unpack<Dv>(ct + Sizes<K, Du, Dv>::kU));
  PolyVec<K> s = decode_vector<K>(cpa_sk);
  Poly w = inner_product<K>(s, u);
  inverse_ntt_of_product(w);
  for (std::size_t c = 0; c < kN; ++c) w[c] = static_cast<std::int16_t>(v[c] - w[c]);  // below 2q
  poly_to_message(message, w);
  wipe(s);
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
