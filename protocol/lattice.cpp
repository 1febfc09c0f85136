// The lattice code's public entry points: each runs the build of the
// arithmetic (lattice_arithmetic.inc) that suits this processor. The SHA-3
// hashes come from OpenSSL.
#include "protocol/lattice.h"

#include <openssl/evp.h>
#include <sodium.h>

// What lattice_arithmetic.inc uses, included here outside its namespaces.
#include <array>
#include <cstring>
#include <initializer_list>

#include "protocol/keccak.h"
#include "protocol/simd.h"

namespace tessarin::protocol::lattice {

namespace {

namespace portable {
#include "protocol/lattice_arithmetic.inc"
}  // namespace portable

#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
#include "protocol/lattice_arithmetic.inc"
}  // namespace avx2
#pragma GCC pop_options

// Chooses the build for every call made through TESSARIN_ON_KERNEL: any kernel other than portable
// selects the avx2 namespace, whose copy of the arithmetic is compiled for the avx2 target. The
// choice is made again at each call, not once.
bool use_avx2() { return simd::kernel() != simd::Kernel::portable; }

// The same call into whichever build runs.
#define TESSARIN_ON_KERNEL(...) (use_avx2() ? avx2::__VA_ARGS__ : portable::__VA_ARGS__)

template <typename T>
void wipe(T& value) {
  // libsodium's zeroing is not removed by the optimizer, as a plain memset of an object about to
  // die can be. T must be a type whose bytes may simply be overwritten.
  sodium_memzero(&value, sizeof value);
}

// --- Hash functions ----------------------------------------------------------

// One digest computation.
class Hash {
 public:
  // Owns one OpenSSL digest context, started on the given algorithm; copying is deleted so that
  // only one object ever frees the context.
  explicit Hash(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, md, nullptr); }
  ~Hash() { EVP_MD_CTX_free(ctx_); }
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;

  // Returns the object itself so that calls chain. Data fed in several calls is hashed as its
  // concatenation.
  Hash& add(const std::uint8_t* data, std::size_t size) {
    EVP_DigestUpdate(ctx_, data, size);
    return *this;
  }
  Hash& add(ByteView data) { return add(data.data(), data.size()); }
  // finish writes the algorithm's fixed digest length (32 bytes for SHA3-256, 64 for SHA3-512);
  // finish_xof serves SHAKE256 and writes exactly size bytes.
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

// C++ runs the initialisation of this function-local static once, on first use, even with
// concurrent callers; later calls reuse the same fetched algorithms.
const Algorithms& algorithms() {
  static const Algorithms all;
  return all;
}

}  // namespace

// --- Public pieces -------------------------------------------------------------

void sha3_256(std::uint8_t* out32, ByteView data) { Hash(algorithms().sha3_256).add(data).finish(out32); }

// The digest equals SHA3-512 of first followed by second; either view may be empty.
void sha3_512(std::uint8_t* out64, ByteView first, ByteView second) {
  Hash(algorithms().sha3_512).add(first).add(second).finish(out64);
}

// Writes size bytes of SHAKE256 output over first followed by second.
void shake256(std::uint8_t* out, std::size_t size, ByteView first, ByteView second) {
  Hash(algorithms().shake256).add(first).add(second).finish_xof(out, size);
}

void centre(Poly& f) { TESSARIN_ON_KERNEL(reduce_all(f)); }

// Each template below forwards to the same-named function in the build that use_avx2 picks, so
// both builds must keep the same signatures.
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
  // draw_noise fills r_hat, e1 and e2 from the coins; the destructor wipes all three.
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

// Returns 0xff when any byte differs and 0 when all match, with no branch on the data. Equal
// inputs leave difference at 0: (0 + 0xff) >> 8 = 0, and 0u - 0 = 0. Any difference d from 1 to
// 255 gives (d + 0xff) >> 8 = 1, and 0u - 1 cut to a byte is 0xff. A size of 0 returns 0.
std::uint8_t differ_mask(const std::uint8_t* a, const std::uint8_t* b, std::size_t size) {
  std::uint8_t difference = 0;
  for (std::size_t i = 0; i < size; ++i) difference |= a[i] ^ b[i];
  return static_cast<std::uint8_t>(0u - ((std::uint32_t{difference} + 0xff) >> 8));
}

void select_bytes(std::uint8_t* out, const std::uint8_t* when_set, std::size_t size, std::uint8_t mask) {
  // With mask 0xff, out ^ (out ^ when_set) is when_set; with mask 0, out ^ 0 leaves out unchanged.
  // The intended masks are the ones differ_mask returns.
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

// The templates are defined only in this file, so these explicit instantiations are the only
// parameter combinations that other files can link against.
TESSARIN_LATTICE_INSTANCE(3, 10, 4)
TESSARIN_LATTICE_INSTANCE(4, 11, 5)
#undef TESSARIN_LATTICE_INSTANCE
#undef TESSARIN_ON_KERNEL

}  // namespace tessarin::protocol::lattice
