// Numeric fingerprints. Each party's half is an iterated SHA-512 over its
// stable id and serialized identity key:
//   h_0 = SHA-512(0x00 0x00 || key || id || key), h_i = SHA-512(h_(i-1) || key),
// and the iteration count counts h_0 as the first. The display form reads the
// first 30 bytes of the final hash as six 5-byte big-endian numbers, each
// modulo 100000 as five digits; the scannable form carries the first 32 bytes.
#include "protocol/fingerprint.h"

#include <sodium.h>

#include <array>
#include <bit>
#include <cstdio>
#include <cstring>

#include "protocol/protobuf.h"
#include "protocol/kem/simd.h"

namespace tessarin::protocol {

namespace {

constexpr std::uint32_t kMaxIterations = 1'000'000;
constexpr std::size_t kScannableBytes = 32;
constexpr std::uint8_t kHashVersion[2] = {0x00, 0x00};  // of the iterated hash, not of the fingerprint

// CombinedFingerprints: 1 version, 2 local, 3 remote; LogicalFingerprint: 1 content.
constexpr std::uint32_t kVersionField = 1;
constexpr std::uint32_t kLocalField = 2;
constexpr std::uint32_t kRemoteField = 3;
constexpr std::uint32_t kContentField = 1;

using Digest = std::array<std::uint8_t, crypto_hash_sha512_BYTES>;

// --- The iterated hash, both halves at once ------------------------------------
// After h_0, every step hashes 97 bytes, one SHA-512 block: the previous
// digest (which is the previous state, word for word), then the key, the
// padding and the length, the same for every step of a half. So each step is
// one compression from the initial state of a block whose first eight words
// are the last digest's. The two halves' chains are independent and are
// compressed side by side, a word of each in the two lanes of a vector.

using Words = std::array<std::uint64_t, 8>;

constexpr std::uint64_t kRoundConstants[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};
constexpr Words kInitialState = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

// One 64-bit word of each chain, side by side in a vector: each operation
// below does the step of both.
using Pair = std::uint64_t __attribute__((vector_size(16)));

template <int N>
inline __attribute__((always_inline)) Pair rotr(Pair x) {
  return (x >> N) | (x << (64 - N));
}
inline __attribute__((always_inline)) Pair sigma0(Pair x) { return rotr<1>(x) ^ rotr<8>(x) ^ (x >> 7); }
inline __attribute__((always_inline)) Pair sigma1(Pair x) { return rotr<19>(x) ^ rotr<61>(x) ^ (x >> 6); }
inline __attribute__((always_inline)) Pair big_sigma0(Pair x) { return rotr<28>(x) ^ rotr<34>(x) ^ rotr<39>(x); }
inline __attribute__((always_inline)) Pair big_sigma1(Pair x) { return rotr<14>(x) ^ rotr<18>(x) ^ rotr<41>(x); }

// One round, with the eight working words named by their role in it; the
// caller rotates the roles instead of moving the words.
inline __attribute__((always_inline)) void round(Pair a, Pair b, Pair c, Pair& d, Pair e, Pair f, Pair g,
                                                 Pair& h, Pair k_plus_w) {
  const Pair t1 = h + big_sigma1(e) + (g ^ (e & (f ^ g))) + k_plus_w;
  d += t1;
  h = t1 + big_sigma0(a) + ((a & b) | (c & (a | b)));
}

// One step of each of the two chains: state[n] becomes SHA-512's compression
// of the block (state[n], tail[n]) from the initial state.
inline __attribute__((always_inline)) void step_both(Words (&state)[2], const Words (&tail)[2]) {
  Pair w[80];
  for (int t = 0; t < 8; ++t) {
    w[t] = Pair{state[0][t], state[1][t]};
    w[8 + t] = Pair{tail[0][t], tail[1][t]};
  }
  for (int t = 16; t < 80; ++t) w[t] = sigma1(w[t - 2]) + w[t - 7] + sigma0(w[t - 15]) + w[t - 16];
  for (int t = 0; t < 80; ++t) w[t] += kRoundConstants[t];

  Pair v[8];
  for (int i = 0; i < 8; ++i) v[i] = Pair{kInitialState[i], kInitialState[i]};
  auto& [a, b, c, d, e, f, g, h] = v;
  for (int t = 0; t < 80; t += 8) {
    round(a, b, c, d, e, f, g, h, w[t]);
    round(h, a, b, c, d, e, f, g, w[t + 1]);
    round(g, h, a, b, c, d, e, f, w[t + 2]);
    round(f, g, h, a, b, c, d, e, w[t + 3]);
    round(e, f, g, h, a, b, c, d, w[t + 4]);
    round(d, e, f, g, h, a, b, c, w[t + 5]);
    round(c, d, e, f, g, h, a, b, w[t + 6]);
    round(b, c, d, e, f, g, h, a, w[t + 7]);
  }
  for (int n = 0; n < 2; ++n)
    for (int i = 0; i < 8; ++i) state[n][i] = kInitialState[i] + v[i][n];
}

void steps_portable(std::uint32_t count, Words (&state)[2], const Words (&tail)[2]) {
  for (std::uint32_t i = 0; i < count; ++i) step_both(state, tail);
}

// The same on AVX2 processors, whose three-operand forms spare the copies
// that each rotation otherwise needs.
__attribute__((target("avx2"))) void steps_avx2(std::uint32_t count, Words (&state)[2], const Words (&tail)[2]) {
  for (std::uint32_t i = 0; i < count; ++i) step_both(state, tail);
}

Words words_of(const std::uint8_t* bytes) {
  Words words{};
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) words[i] = (words[i] << 8) | bytes[8 * i + j];
  return words;
}

Digest digest_of(const Words& words) {
  Digest digest{};
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) digest[8 * i + j] = static_cast<std::uint8_t>(words[i] >> (56 - 8 * j));
  return digest;
}

// h_0 = SHA-512(0x00 0x00 || key || id || key), whose input has no fixed size.
Digest first_hash(ByteView id, ByteView key) {
  Digest digest{};
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  crypto_hash_sha512_update(&state, kHashVersion, sizeof kHashVersion);
  crypto_hash_sha512_update(&state, key.data(), key.size());
  crypto_hash_sha512_update(&state, id.data(), id.size());
  crypto_hash_sha512_update(&state, key.data(), key.size());
  crypto_hash_sha512_final(&state, digest.data());
  return digest;
}

// Words 8 to 15 of each later step's block: the 33-byte key, the padding bit,
// and the input's length in bits (97 * 8) in the last word.
Words block_tail(ByteView key) {
  std::uint8_t bytes[64] = {};
  std::memcpy(bytes, key.data(), kPublicKeySize);
  bytes[kPublicKeySize] = 0x80;
  Words tail = words_of(bytes);
  tail[7] = (crypto_hash_sha512_BYTES + kPublicKeySize) * 8;
  return tail;
}

// Both halves' final hashes: local first, then remote.
std::array<Digest, 2> iterated_hashes(std::uint32_t iterations, ByteView local_id, const PublicKey& local_key,
                                      ByteView remote_id, const PublicKey& remote_key) {
  const Bytes keys[2] = {local_key.serialize(), remote_key.serialize()};
  const ByteView ids[2] = {local_id, remote_id};
  Words state[2];
  Words tail[2];
  for (int n = 0; n < 2; ++n) {
    state[n] = words_of(first_hash(ids[n], keys[n]).data());
    tail[n] = block_tail(keys[n]);
  }
  if (simd::kernel() == simd::Kernel::portable)
    steps_portable(iterations - 1, state, tail);
  else
    steps_avx2(iterations - 1, state, tail);
  return {digest_of(state[0]), digest_of(state[1])};
}

std::string thirty_digits(const Digest& digest) {
  std::string digits;
  for (std::size_t chunk = 0; chunk < 6; ++chunk) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 5; ++i) value = (value << 8) | digest[5 * chunk + i];
    char five[6];
    std::snprintf(five, sizeof five, "%05u", static_cast<unsigned>(value % 100000));
    digits += five;
  }
  return digits;
}

Bytes logical_fingerprint(const Digest& digest) {
  pb::Writer writer;
  writer.bytes(kContentField, ByteView(digest.data(), kScannableBytes));
  return writer.take();
}

}  // namespace

Result<Fingerprint> make_fingerprint(std::uint32_t version, std::uint32_t iterations, ByteView local_id,
                                     const PublicKey& local_key, ByteView remote_id, const PublicKey& remote_key) {
  if (iterations <= 1 || iterations > kMaxIterations)
    return fail(ErrorKind::InvalidArgument, "fingerprint iterations out of range: " + std::to_string(iterations));
  if (sodium_init() < 0) return fail(ErrorKind::InvalidArgument, "libsodium unavailable");

  const auto [local, remote] = iterated_hashes(iterations, local_id, local_key, remote_id, remote_key);

  Fingerprint print;
  const std::string local_digits = thirty_digits(local);
  const std::string remote_digits = thirty_digits(remote);
  print.display = local_digits <= remote_digits ? local_digits + remote_digits : remote_digits + local_digits;

  pb::Writer writer;
  writer.varint(kVersionField, version);
  writer.bytes(kLocalField, logical_fingerprint(local));
  writer.bytes(kRemoteField, logical_fingerprint(remote));
  print.scannable = writer.take();
  return print;
}

}  // namespace tessarin::protocol
