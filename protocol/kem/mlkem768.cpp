// ML-KEM-768: k = 3, eta1 = eta2 = 2, du = 10, dv = 4, on the lattice
// arithmetic shared with Kyber-1024.
#include "protocol/kem/mlkem768.h"

#include <sodium.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "protocol/kem/keccak.h"
#include "protocol/kem/lattice.h"

namespace tessarin::protocol::mlkem768 {

namespace {

constexpr std::size_t kK = 3;
constexpr int kDu = 10;
constexpr int kDv = 4;
using Sizes = lattice::Sizes<kK, kDu, kDv>;
constexpr std::size_t kSymBytes = lattice::kSymBytes;
static_assert(kEncapsulationKeySize == Sizes::kPublicKey);
static_assert(kKeyVectorSize == Sizes::kVector);
static_assert(kCiphertextSize == Sizes::kCiphertext);
static_assert(kCiphertext1Size == Sizes::kU && kCiphertext2Size == Sizes::kV);
static_assert(kDecapsulationKeySize == Sizes::kVector + kEncapsulationKeySize + 2 * kSymBytes);

// Decapsulation key: s || ek || H(ek) || z.
constexpr std::size_t kKeyAt = Sizes::kVector;
constexpr std::size_t kKeyHashAt = kKeyAt + kEncapsulationKeySize;
constexpr std::size_t kRejectionAt = kKeyHashAt + kSymBytes;

// Encapsulation state: r (transformed) || e2 || m, 16-bit little-endian values.
constexpr std::size_t kStateErrorAt = kK * lattice::kN * 2;
constexpr std::size_t kStateMessageAt = kStateErrorAt + lattice::kN * 2;
static_assert(kEncapsulationStateSize == kStateMessageAt + kSymBytes);

template <typename T>
void wipe(T& value) {
  sodium_memzero(&value, sizeof value);
}

void wipe_bytes(Bytes& bytes) { sodium_memzero(bytes.data(), bytes.size()); }

// Programming errors with sizes of our own keys and seeds: carrying on would
// hand out an all-zero secret, so stop loudly instead.
[[noreturn]] void misuse(const char* what) {
  std::fprintf(stderr, "mlkem768: %s\n", what);
  std::abort();
}

std::string size_text(const char* what, std::size_t size, std::size_t expected) {
  return std::string("ML-KEM-768 ") + what + " of " + std::to_string(size) + " bytes, expected " +
         std::to_string(expected);
}

void ensure_sodium() {
  static const int ready = sodium_init();
  (void)ready;
}

// (K, r) = G(m || H(ek)).
void derive_key_and_coins(std::uint8_t* out64, ByteView message, const std::uint8_t* key_hash) {
  lattice::sha3_512(out64, message, ByteView(key_hash, kSymBytes));
}

// The values are centred already (the encryption noise is kept so).
void put_coefficients(std::uint8_t* out, const lattice::Poly& poly) {
  for (std::size_t i = 0; i < lattice::kN; ++i) {
    const auto value = static_cast<std::uint16_t>(poly[i]);
    out[2 * i] = static_cast<std::uint8_t>(value);
    out[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
  }
}

// Any 16-bit values, centred on reading.
lattice::Poly get_coefficients(const std::uint8_t* in) {
  lattice::Poly poly{};
  for (std::size_t i = 0; i < lattice::kN; ++i)
    poly[i] = static_cast<std::int16_t>(in[2 * i] | (in[2 * i + 1] << 8));
  lattice::centre(poly);
  return poly;
}

// A state written with each 16-bit value byte-swapped shows in e2, whose
// values lie in -2..2: the first one that is neither 0 nor -1 (the same
// either way round) tells the order. A state that fits neither is read as it is.
bool state_is_byte_swapped(ByteView state) {
  for (std::size_t at = kStateErrorAt; at < kStateMessageAt; at += 2) {
    const std::uint16_t value = static_cast<std::uint16_t>(state[at] | (state[at + 1] << 8));
    switch (value) {
      case 0x0000:
      case 0xffff:
        continue;
      case 0x0100:
      case 0x0200:
      case 0xfeff:
        return true;
      default:
        return false;
    }
  }
  return false;
}

}  // namespace

KeyPair::~KeyPair() { wipe_bytes(decapsulation_key); }
Encapsulation::~Encapsulation() { wipe_bytes(shared_secret); }
FirstEncapsulation::~FirstEncapsulation() {
  wipe_bytes(state);
  wipe_bytes(shared_secret);
}

KeyPair generate() {
  ensure_sodium();
  std::uint8_t seed[kKeyGenSeedSize];
  randombytes_buf(seed, sizeof seed);
  KeyPair pair = generate(ByteView(seed, sizeof seed));
  sodium_memzero(seed, sizeof seed);
  return pair;
}

KeyPair generate(ByteView seed64) {
  if (seed64.size() != kKeyGenSeedSize) misuse("key generation seed must be 64 bytes");
  KeyPair pair;
  pair.encapsulation_key.assign(kEncapsulationKeySize, 0);
  pair.decapsulation_key.assign(kDecapsulationKeySize, 0);
  std::uint8_t* dk = pair.decapsulation_key.data();

  // (rho, sigma) = G(d || k): the rank byte separates the parameter sets.
  const std::uint8_t rank = kK;
  std::uint8_t rho_sigma[2 * kSymBytes];
  lattice::sha3_512(rho_sigma, seed64.first(kSymBytes), ByteView(&rank, 1));
  lattice::cpa_keypair<kK>(pair.encapsulation_key.data(), dk, rho_sigma);
  sodium_memzero(rho_sigma, sizeof rho_sigma);

  std::memcpy(dk + kKeyAt, pair.encapsulation_key.data(), kEncapsulationKeySize);
  lattice::sha3_256(dk + kKeyHashAt, pair.encapsulation_key);
  std::memcpy(dk + kRejectionAt, seed64.data() + kSymBytes, kSymBytes);
  return pair;
}

Bytes header_of(ByteView encapsulation_key) {
  if (encapsulation_key.size() != kEncapsulationKeySize) misuse("encapsulation key must be 1184 bytes");
  Bytes header(kHeaderSize);
  std::memcpy(header.data(), encapsulation_key.data() + kKeyVectorSize, kSymBytes);
  lattice::sha3_256(header.data() + kSymBytes, encapsulation_key);
  return header;
}

Bytes key_vector_of(ByteView encapsulation_key) {
  if (encapsulation_key.size() != kEncapsulationKeySize) misuse("encapsulation key must be 1184 bytes");
  return Bytes(encapsulation_key.begin(), encapsulation_key.begin() + kKeyVectorSize);
}

Result<Encapsulation> encapsulate(ByteView encapsulation_key, ByteView seed32) {
  if (encapsulation_key.size() != kEncapsulationKeySize)
    return fail(ErrorKind::InvalidKey, size_text("encapsulation key", encapsulation_key.size(), kEncapsulationKeySize));
  if (!lattice::vector_is_reduced<kK>(encapsulation_key.data()))
    return fail(ErrorKind::InvalidKey, "ML-KEM-768 encapsulation key with a coefficient not below q");
  if (seed32.size() != kEncapsSeedSize)
    return fail(ErrorKind::InvalidArgument, size_text("encapsulation seed", seed32.size(), kEncapsSeedSize));

  std::uint8_t key_hash[kSymBytes];
  lattice::sha3_256(key_hash, encapsulation_key);
  std::uint8_t key_and_coins[2 * kSymBytes];
  derive_key_and_coins(key_and_coins, seed32, key_hash);

  Encapsulation result;
  result.ciphertext.assign(kCiphertextSize, 0);
  lattice::cpa_encrypt<kK, kDu, kDv>(result.ciphertext.data(), encapsulation_key.data(), seed32.data(),
                                     key_and_coins + kSymBytes);
  result.shared_secret.assign(key_and_coins, key_and_coins + kSymBytes);
  sodium_memzero(key_and_coins, sizeof key_and_coins);
  return result;
}

Result<Bytes> decapsulate(ByteView decapsulation_key, ByteView ciphertext) {
  if (decapsulation_key.size() != kDecapsulationKeySize)
    return fail(ErrorKind::InvalidKey, size_text("decapsulation key", decapsulation_key.size(), kDecapsulationKeySize));
  if (ciphertext.size() != kCiphertextSize)
    return fail(ErrorKind::InvalidMessage, size_text("ciphertext", ciphertext.size(), kCiphertextSize));
  const std::uint8_t* dk = decapsulation_key.data();
  const std::uint8_t* ek = dk + kKeyAt;
  const std::uint8_t* key_hash = dk + kKeyHashAt;

  // The key must carry the hash of the encapsulation key inside it. Side by
  // side with that hash, the rejection secret J(z || c) for later.
  std::uint8_t hash_check[kSymBytes];
  std::uint8_t rejection[kSharedSecretSize];
  std::array<std::uint8_t, kSymBytes + kCiphertextSize> z_and_c{};
  std::memcpy(z_and_c.data(), dk + kRejectionAt, kSymBytes);
  std::memcpy(z_and_c.data() + kSymBytes, ciphertext.data(), kCiphertextSize);
  const keccak::Digest digests[] = {
      {keccak::Digest::Function::sha3_256, ByteView(ek, kEncapsulationKeySize), hash_check, sizeof hash_check},
      {keccak::Digest::Function::shake256, z_and_c, rejection, sizeof rejection}};
  keccak::digest_side_by_side(digests, 2);
  wipe(z_and_c);
  if (std::memcmp(hash_check, key_hash, kSymBytes) != 0) {
    sodium_memzero(rejection, sizeof rejection);
    return fail(ErrorKind::InvalidKey, "ML-KEM-768 decapsulation key whose stored hash does not match its key");
  }

  std::uint8_t message[kSymBytes];
  lattice::cpa_decrypt<kK, kDu, kDv>(message, dk, ciphertext.data());
  std::uint8_t key_and_coins[2 * kSymBytes];
  derive_key_and_coins(key_and_coins, ByteView(message, kSymBytes), key_hash);
  std::array<std::uint8_t, kCiphertextSize> again{};
  lattice::cpa_encrypt<kK, kDu, kDv>(again.data(), ek, message, key_and_coins + kSymBytes);

  // Implicit rejection: where the re-encryption differs, the secret is
  // J(z || c) instead; the same instructions run either way.
  const std::uint8_t reject = lattice::differ_mask(again.data(), ciphertext.data(), kCiphertextSize);
  lattice::select_bytes(key_and_coins, rejection, kSharedSecretSize, reject);

  Bytes shared(key_and_coins, key_and_coins + kSharedSecretSize);
  sodium_memzero(message, sizeof message);
  sodium_memzero(key_and_coins, sizeof key_and_coins);
  sodium_memzero(rejection, sizeof rejection);
  wipe(again);
  return shared;
}

bool key_vector_matches_header(ByteView header, ByteView key_vector) {
  if (header.size() != kHeaderSize || key_vector.size() != kKeyVectorSize) return false;
  if (!lattice::vector_is_reduced<kK>(key_vector.data())) return false;
  std::array<std::uint8_t, kEncapsulationKeySize> key{};
  std::memcpy(key.data(), key_vector.data(), kKeyVectorSize);
  std::memcpy(key.data() + kKeyVectorSize, header.data(), kSymBytes);
  std::uint8_t hash[kSymBytes];
  lattice::sha3_256(hash, key);
  return std::memcmp(hash, header.data() + kSymBytes, kSymBytes) == 0;
}

Result<FirstEncapsulation> encapsulate1(ByteView header, ByteView seed32) {
  if (header.size() != kHeaderSize) return fail(ErrorKind::InvalidKey, size_text("header", header.size(), kHeaderSize));
  if (seed32.size() != kEncapsSeedSize)
    return fail(ErrorKind::InvalidArgument, size_text("encapsulation seed", seed32.size(), kEncapsSeedSize));
  const std::uint8_t* rho = header.data();
  const std::uint8_t* key_hash = header.data() + kSymBytes;

  std::uint8_t key_and_coins[2 * kSymBytes];
  derive_key_and_coins(key_and_coins, seed32, key_hash);
  const lattice::EncryptionNoise<kK> noise(key_and_coins + kSymBytes);

  FirstEncapsulation result;
  result.ciphertext1.assign(kCiphertext1Size, 0);
  lattice::encrypt_u<kK, kDu>(result.ciphertext1.data(), rho, noise.r_hat, noise.e1);

  // What the second step needs: r, e2 and m; e1 is spent.
  result.state.assign(kEncapsulationStateSize, 0);
  for (std::size_t i = 0; i < kK; ++i) put_coefficients(result.state.data() + i * lattice::kN * 2, noise.r_hat[i]);
  put_coefficients(result.state.data() + kStateErrorAt, noise.e2);
  std::memcpy(result.state.data() + kStateMessageAt, seed32.data(), kSymBytes);

  result.shared_secret.assign(key_and_coins, key_and_coins + kSymBytes);
  sodium_memzero(key_and_coins, sizeof key_and_coins);
  return result;
}

Result<Bytes> encapsulate2(ByteView state, ByteView key_vector) {
  if (state.size() != kEncapsulationStateSize)
    return fail(ErrorKind::InvalidArgument, size_text("encapsulation state", state.size(), kEncapsulationStateSize));
  if (key_vector.size() != kKeyVectorSize)
    return fail(ErrorKind::InvalidKey, size_text("key vector", key_vector.size(), kKeyVectorSize));
  if (!lattice::vector_is_reduced<kK>(key_vector.data()))
    return fail(ErrorKind::InvalidKey, "ML-KEM-768 key vector with a coefficient not below q");

  // Read the values in place, or from a byte-swapped copy.
  Bytes swapped;
  const std::uint8_t* values = state.data();
  if (state_is_byte_swapped(state)) {
    swapped.assign(state.begin(), state.begin() + kStateMessageAt);
    for (std::size_t at = 0; at < swapped.size(); at += 2) std::swap(swapped[at], swapped[at + 1]);
    values = swapped.data();
  }
  lattice::EncryptionNoise<kK> noise;
  for (std::size_t i = 0; i < kK; ++i) noise.r_hat[i] = get_coefficients(values + i * lattice::kN * 2);
  noise.e2 = get_coefficients(values + kStateErrorAt);
  wipe_bytes(swapped);

  Bytes ciphertext2(kCiphertext2Size);
  lattice::encrypt_v<kK, kDv>(ciphertext2.data(), lattice::decode_vector<kK>(key_vector.data()), noise.r_hat,
                              noise.e2, state.data() + kStateMessageAt);
  return ciphertext2;
}

Result<Bytes> decapsulate(ByteView decapsulation_key, ByteView ciphertext1, ByteView ciphertext2) {
  if (ciphertext1.size() != kCiphertext1Size)
    return fail(ErrorKind::InvalidMessage, size_text("first ciphertext", ciphertext1.size(), kCiphertext1Size));
  if (ciphertext2.size() != kCiphertext2Size)
    return fail(ErrorKind::InvalidMessage, size_text("second ciphertext", ciphertext2.size(), kCiphertext2Size));
  std::array<std::uint8_t, kCiphertextSize> whole{};
  std::memcpy(whole.data(), ciphertext1.data(), kCiphertext1Size);
  std::memcpy(whole.data() + kCiphertext1Size, ciphertext2.data(), kCiphertext2Size);
  return decapsulate(decapsulation_key, whole);
}

}  // namespace tessarin::protocol::mlkem768
