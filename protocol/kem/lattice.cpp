// The lattice code's public entry points: each runs the build of the
// arithmetic (lattice_arithmetic.inc) that suits this processor. The SHA-3
// hashes come from OpenSSL.
#include "protocol/kem/lattice.h"

#include <immintrin.h>
#include <openssl/evp.h>
#include <sodium.h>

// What lattice_arithmetic.inc uses, included here outside its namespaces.
#include <array>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "protocol/kem/keccak.h"
#include "protocol/kem/simd.h"

namespace tessarin::protocol::lattice {

namespace {

// Sixteen coefficients in one vector, for the transform's short layers.
using Lanes = std::int16_t __attribute__((vector_size(32)));

namespace portable {

// The baseline build keeps the transform's short layers scalar.
constexpr bool kWholeVectorLayers = false;
template <typename Same>
__attribute__((always_inline)) inline Same multiply_high_lanes(Same a, Same b) {
  Same high;
  for (std::size_t i = 0; i < 16; ++i) high[i] = static_cast<std::int16_t>((std::int32_t{a[i]} * b[i]) >> 16);
  return high;
}

// The baseline build reads every value in the common loop.
std::size_t take_uniform_wide(Poly&, std::size_t filled, const std::uint8_t*, std::size_t, std::size_t&) {
  return filled;
}

#include "protocol/kem/lattice_arithmetic.inc"

}  // namespace portable

#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {

constexpr bool kWholeVectorLayers = true;
// High halves of the lanes' signed 16-by-16-bit products.
template <typename Same>
inline Same multiply_high_lanes(Same a, Same b) {
  return reinterpret_cast<Same>(_mm256_mulhi_epi16(reinterpret_cast<__m256i>(a), reinterpret_cast<__m256i>(b)));
}

// Byte shuffles that move the accepted 16-bit values of eight to the front,
// one for each pattern of acceptance.
constexpr auto kCompaction = [] {
  std::array<std::array<std::uint8_t, 16>, 256> shuffles{};
  for (std::size_t pattern = 0; pattern < 256; ++pattern) {
    shuffles[pattern].fill(0xff);
    std::size_t kept = 0;
    for (std::uint8_t i = 0; i < 8; ++i)
      if ((pattern >> i) & 1) {
        shuffles[pattern][2 * kept] = static_cast<std::uint8_t>(2 * i);
        shuffles[pattern][2 * kept + 1] = static_cast<std::uint8_t>(2 * i + 1);
        ++kept;
      }
  }
  return shuffles;
}();

// Sixteen candidates from each 24 bytes: the bytes spread so that every
// 16-bit word holds one candidate's twelve bits (the low twelve for even
// words, the high twelve for odd ones), compared with q, and the accepted
// ones stored in order by a shuffle from the table. Stops while sixteen more
// values still fit and 32 bytes can be loaded; the common loop does the rest.
std::size_t take_uniform_wide(Poly& poly, std::size_t filled, const std::uint8_t* bytes, std::size_t size,
                              std::size_t& at) {
  // Bytes 0..11 in the low half, 12..23 in the high half (which starts at byte 8).
  const __m256i spread = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11,  //
                                          4, 5, 5, 6, 7, 8, 8, 9, 10, 11, 11, 12, 13, 14, 14, 15);
  const __m256i low_twelve = _mm256_set1_epi16(0x0fff);
  const __m256i q = _mm256_set1_epi16(static_cast<std::int16_t>(kQ));
  for (; at + 32 <= size && filled + 16 <= kN; at += 24) {
    __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + at));
    words = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(words, 0x94), spread);
    const __m256i values =
        _mm256_blend_epi16(_mm256_and_si256(words, low_twelve), _mm256_srli_epi16(words, 4), 0xaa);
    const __m256i accepted = _mm256_packs_epi16(_mm256_cmpgt_epi16(q, values), _mm256_setzero_si256());
    const auto bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(accepted));
    const std::uint32_t halves[2] = {bits & 0xff, (bits >> 16) & 0xff};
    const __m128i parts[2] = {_mm256_castsi256_si128(values), _mm256_extracti128_si256(values, 1)};
    for (std::size_t half = 0; half < 2; ++half) {
      const __m128i shuffle = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kCompaction[halves[half]].data()));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(poly.data() + filled), _mm_shuffle_epi8(parts[half], shuffle));
      filled += static_cast<std::size_t>(__builtin_popcount(halves[half]));
    }
  }
  return filled;
}

#include "protocol/kem/lattice_arithmetic.inc"

}  // namespace avx2
#pragma GCC pop_options

bool use_avx2() { return simd::kernel() != simd::Kernel::portable; }

// The same call into whichever build runs.
#define TESSARIN_ON_KERNEL(...) (use_avx2() ? avx2::__VA_ARGS__ : portable::__VA_ARGS__)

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

}  // namespace

// --- Public pieces -------------------------------------------------------------

void sha3_256(std::uint8_t* out32, ByteView data) { Hash(algorithms().sha3_256).add(data).finish(out32); }

void sha3_512(std::uint8_t* out64, ByteView first, ByteView second) {
  Hash(algorithms().sha3_512).add(first).add(second).finish(out64);
}

void shake256(std::uint8_t* out, std::size_t size, ByteView first, ByteView second) {
  Hash(algorithms().shake256).add(first).add(second).finish_xof(out, size);
}

void shake128(std::uint8_t* out, std::size_t size, ByteView data) {
  Hash(algorithms().shake128).add(data).finish_xof(out, size);
}

void centre(Poly& f) { TESSARIN_ON_KERNEL(reduce_all(f)); }

template <std::size_t K>
void encode_vector(std::uint8_t* out, const PolyVec<K>& vec) {
  TESSARIN_ON_KERNEL(encode_vector<K>(out, vec));
}

template <std::size_t K>
PolyVec<K> decode_vector(const std::uint8_t* in) {
  return TESSARIN_ON_KERNEL(decode_vector<K>(in));
}

template <std::size_t K>
bool vector_is_reduced(const std::uint8_t* in) {
  return TESSARIN_ON_KERNEL(vector_is_reduced<K>(in));
}

template <std::size_t K>
void cpa_keypair(std::uint8_t* pk, std::uint8_t* cpa_sk, const std::uint8_t* rho_sigma) {
  TESSARIN_ON_KERNEL(cpa_keypair<K>(pk, cpa_sk, rho_sigma));
}

template <std::size_t K>
EncryptionNoise<K>::EncryptionNoise(const std::uint8_t* coins) {
  TESSARIN_ON_KERNEL(draw_noise<K>(r_hat, e1, e2, coins));
}

template <std::size_t K>
EncryptionNoise<K>::~EncryptionNoise() {
  wipe(r_hat);
  wipe(e1);
  wipe(e2);
}

template <std::size_t K, int Du>
void encrypt_u(std::uint8_t* out, const std::uint8_t* rho, const PolyVec<K>& r_hat, const PolyVec<K>& e1) {
  TESSARIN_ON_KERNEL(encrypt_u<K, Du>(out, rho, r_hat, e1));
}

template <std::size_t K, int Dv>
void encrypt_v(std::uint8_t* out, const PolyVec<K>& t_hat, const PolyVec<K>& r_hat, const Poly& e2,
               const std::uint8_t* message) {
  TESSARIN_ON_KERNEL(encrypt_v<K, Dv>(out, t_hat, r_hat, e2, message));
}

template <std::size_t K, int Du, int Dv>
void cpa_encrypt(std::uint8_t* ct, const std::uint8_t* pk, const std::uint8_t* message, const std::uint8_t* coins) {
  TESSARIN_ON_KERNEL(cpa_encrypt<K, Du, Dv>(ct, pk, message, coins));
}

template <std::size_t K, int Du, int Dv>
void cpa_decrypt(std::uint8_t* message, const std::uint8_t* cpa_sk, const std::uint8_t* ct) {
  TESSARIN_ON_KERNEL(cpa_decrypt<K, Du, Dv>(message, cpa_sk, ct));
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
#undef TESSARIN_ON_KERNEL

}  // namespace tessarin::protocol::lattice
