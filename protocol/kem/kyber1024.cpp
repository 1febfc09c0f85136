// Kyber-1024, round-3 form: k = 4, eta1 = eta2 = 2, du = 11, dv = 5, on the
// lattice arithmetic it shares with ML-KEM. Round 3 differs from the standard
// in hashing: key generation feeds G with d alone, encapsulation hashes the
// drawn m first, and the shared secret is a KDF of K' and H(c).
#include "protocol/kem/kyber1024.h"

#include <sodium.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protocol/kem/lattice.h"

namespace tessarin::protocol::kyber1024 {

namespace {

constexpr std::size_t kK = 4;
using Sizes = lattice::Sizes<kK, 11, 5>;
constexpr std::size_t kSymBytes = lattice::kSymBytes;
constexpr std::size_t kPolyVecBytes = Sizes::kVector;  // 1536: the CPA secret key
static_assert(kPublicKeySize == Sizes::kPublicKey);
static_assert(kCiphertextSize == Sizes::kCiphertext);
static_assert(kSecretKeySize == kPolyVecBytes + kPublicKeySize + 2 * kSymBytes);

void hash_h(std::uint8_t* out, ByteView data) { lattice::sha3_256(out, data); }
void hash_g(std::uint8_t* out, ByteView first, ByteView second) { lattice::sha3_512(out, first, second); }

// KDF: SHAKE-256 to the 32-byte shared secret.
void kdf(std::uint8_t* out, const std::uint8_t* key_and_hash64) {
  lattice::shake256(out, kSharedSecretSize, ByteView(key_and_hash64, 64));
}

void cpa_encrypt(std::uint8_t* ct, const std::uint8_t* pk, const std::uint8_t* message, const std::uint8_t* coins) {
  lattice::cpa_encrypt<kK, 11, 5>(ct, pk, message, coins);
}

// --- Serialized key forms ----------------------------------------------------

Bytes with_type(const Bytes& raw) {
  Bytes out;
  out.reserve(raw.size() + 1);
  out.push_back(kKeyType);
  out.insert(out.end(), raw.begin(), raw.end());
  return out;
}

Result<Bytes> without_type(ByteView serialized, std::size_t raw_size, const char* what) {
  if (serialized.empty()) return fail(ErrorKind::InvalidKey, std::string("empty Kyber ") + what);
  if (serialized[0] != kKeyType)
    return fail(ErrorKind::InvalidKey, std::string("Kyber ") + what + " of unknown type " + std::to_string(serialized[0]));
  if (serialized.size() != raw_size + 1)
    return fail(ErrorKind::InvalidKey, std::string("Kyber ") + what + " of " + std::to_string(serialized.size()) +
                                           " bytes, expected " + std::to_string(raw_size + 1));
  return Bytes(serialized.begin() + 1, serialized.end());
}

void ensure_sodium() {
  static const int ready = sodium_init();
  (void)ready;
}

// Sizes that only a programming error can get wrong (parsed keys are checked):
// carrying on would hand out an all-zero secret, so stop loudly instead.
[[noreturn]] void misuse(const char* what) {
  std::fprintf(stderr, "kyber1024: %s\n", what);
  std::abort();
}

}  // namespace

Bytes PublicKey::serialize() const { return with_type(raw); }

Result<PublicKey> PublicKey::parse(ByteView serialized) {
  auto raw = without_type(serialized, kPublicKeySize, "public key");
  if (!raw) return std::unexpected(raw.error());
  return PublicKey{std::move(*raw)};
}

SecretKey::~SecretKey() { sodium_memzero(raw.data(), raw.size()); }

Bytes SecretKey::serialize() const { return with_type(raw); }

Result<SecretKey> SecretKey::parse(ByteView serialized) {
  auto raw = without_type(serialized, kSecretKeySize, "secret key");
  if (!raw) return std::unexpected(raw.error());
  SecretKey key;
  key.raw = std::move(*raw);
  return key;
}

KeyPair KeyPair::generate() {
  ensure_sodium();
  std::uint8_t seed[kKeyGenSeedSize];
  randombytes_buf(seed, sizeof seed);
  KeyPair pair = from_seed(ByteView(seed, sizeof seed));
  sodium_memzero(seed, sizeof seed);
  return pair;
}

// sk = cpa_sk || pk || H(pk) || z, with d = seed[0..32) and z = seed[32..64).
KeyPair KeyPair::from_seed(ByteView seed64) {
  KeyPair pair;
  pair.public_key.raw.assign(kPublicKeySize, 0);
  pair.secret_key.raw.assign(kSecretKeySize, 0);
  if (seed64.size() != kKeyGenSeedSize) misuse("Kyber key generation seed must be 64 bytes");
  std::uint8_t* sk = pair.secret_key.raw.data();
  std::uint8_t rho_sigma[2 * kSymBytes];
  hash_g(rho_sigma, ByteView(seed64.data(), kSymBytes), {});
  lattice::cpa_keypair<kK>(pair.public_key.raw.data(), sk, rho_sigma);
  sodium_memzero(rho_sigma, sizeof rho_sigma);
  std::memcpy(sk + kPolyVecBytes, pair.public_key.raw.data(), kPublicKeySize);
  hash_h(sk + kPolyVecBytes + kPublicKeySize, pair.public_key.raw);
  std::memcpy(sk + kSecretKeySize - kSymBytes, seed64.data() + kSymBytes, kSymBytes);
  return pair;
}

Encapsulation encapsulate(const PublicKey& key) {
  ensure_sodium();
  std::uint8_t seed[kEncapsSeedSize];
  randombytes_buf(seed, sizeof seed);
  Encapsulation result = encapsulate_with(key, ByteView(seed, sizeof seed));
  sodium_memzero(seed, sizeof seed);
  return result;
}

Encapsulation encapsulate_with(const PublicKey& key, ByteView seed32) {
  Encapsulation result;
  result.ciphertext.assign(kCiphertextSize, 0);
  result.shared_secret.assign(kSharedSecretSize, 0);
  if (key.raw.size() != kPublicKeySize) misuse("Kyber public key must be 1568 bytes");
  if (seed32.size() != kEncapsSeedSize) misuse("Kyber encapsulation seed must be 32 bytes");

  // m = H(seed): the generator's output itself never reaches the wire.
  std::uint8_t message[kSymBytes];
  hash_h(message, seed32);
  std::uint8_t key_hash[kSymBytes];
  hash_h(key_hash, key.raw);
  // (K', coins) = G(m || H(pk)); K = KDF(K' || H(c)).
  std::uint8_t kr[2 * kSymBytes];
  hash_g(kr, ByteView(message, kSymBytes), ByteView(key_hash, kSymBytes));
  cpa_encrypt(result.ciphertext.data(), key.raw.data(), message, kr + kSymBytes);
  hash_h(kr + kSymBytes, result.ciphertext);
  kdf(result.shared_secret.data(), kr);

  sodium_memzero(message, sizeof message);
  sodium_memzero(kr, sizeof kr);
  return result;
}

Result<Bytes> decapsulate(const SecretKey& key, ByteView ciphertext) {
  if (ciphertext.size() != kCiphertextSize)
    return fail(ErrorKind::InvalidMessage, "Kyber ciphertext of " + std::to_string(ciphertext.size()) +
                                               " bytes, expected " + std::to_string(kCiphertextSize));
  if (key.raw.size() != kSecretKeySize) return fail(ErrorKind::InvalidKey, "Kyber secret key of the wrong length");
  const std::uint8_t* sk = key.raw.data();
  const std::uint8_t* pk = sk + kPolyVecBytes;
  const std::uint8_t* key_hash = pk + kPublicKeySize;
  const std::uint8_t* z = key_hash + kSymBytes;

  std::uint8_t message[kSymBytes];
  lattice::cpa_decrypt<kK, 11, 5>(message, sk, ciphertext.data());
  std::uint8_t kr[2 * kSymBytes];
  hash_g(kr, ByteView(message, kSymBytes), ByteView(key_hash, kSymBytes));
  std::array<std::uint8_t, kCiphertextSize> again{};
  cpa_encrypt(again.data(), pk, message, kr + kSymBytes);

  // Implicit rejection: where the re-encryption differs, K' is replaced by z.
  // Both the comparison and the selection run the same instructions either way.
  const std::uint8_t reject = lattice::differ_mask(again.data(), ciphertext.data(), kCiphertextSize);
  lattice::select_bytes(kr, z, kSymBytes, reject);

  hash_h(kr + kSymBytes, ciphertext);
  Bytes shared(kSharedSecretSize);
  kdf(shared.data(), kr);
  sodium_memzero(message, sizeof message);
  sodium_memzero(kr, sizeof kr);
  return shared;
}

}  // namespace tessarin::protocol::kyber1024
