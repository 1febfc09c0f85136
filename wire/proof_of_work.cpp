/*
 * Builds the proof-of-work challenge, encodes nonces and checks them. build_pow_challenge lays the
 * fields out with a 0x00 after each one. pow_nonce_passes hashes the challenge followed by the 8
 * nonce bytes with SHA-256. It then compares the digest's leading zero bits, counted by
 * pow_leading_zero_bits, with the difficulty.
 */
#include "wire/proof_of_work.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <bit>

#include "wire/labels.h"

namespace tessarin::wire {

Bytes build_pow_challenge(std::string_view purpose, std::string_view account_id, ByteView extra) {
  const std::string_view prefix = labels::kPowPrefix;
  // The 4 extra bytes are the four separators, left as the zeros the buffer starts with. For
  // example, "cert", a 32-character id and no extra give 15 + 4 + 32 + 4 = 55.
  Bytes out(prefix.size() + purpose.size() + account_id.size() + extra.size() + 4, 0x00);
  // Each field is followed by one 0x00 separator, already in place.
  auto at = out.begin();
  // The + 1 steps over the separator after each field.
  at = std::copy(prefix.begin(), prefix.end(), at) + 1;
  at = std::copy(purpose.begin(), purpose.end(), at) + 1;
  at = std::copy(account_id.begin(), account_id.end(), at) + 1;
  // The last byte after extra stays 0x00 as the closing separator.
  std::copy(extra.begin(), extra.end(), at);
  return out;
}

Bytes pow_nonce_bytes(std::uint64_t nonce) {
  Bytes out(kPowNonceSize);
  // Byte i holds bits 8i to 8i + 7, so the least significant byte comes first.
  for (std::size_t i = 0; i < kPowNonceSize; ++i) out[i] = static_cast<std::uint8_t>(nonce >> (8 * i));
  return out;
}

unsigned pow_leading_zero_bits(ByteView digest) {
  unsigned count = 0;
  for (const std::uint8_t byte : digest) {
    // The first nonzero byte adds its own leading zeros and ends the count; later bytes do not
    // matter.
    if (byte != 0) return count + static_cast<unsigned>(std::countl_zero(byte));
    count += 8;
  }
  // An all-zero digest gives 8 bits per byte, 256 for SHA-256.
  return count;
}

bool pow_nonce_passes(ByteView challenge, ByteView nonce, std::uint32_t difficulty) {
  if (nonce.size() != kPowNonceSize) return false;
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  // Feeding the challenge and then the nonce hashes their concatenation without building it.
  crypto_hash_sha256_update(&state, challenge.data(), challenge.size());
  crypto_hash_sha256_update(&state, nonce.data(), nonce.size());
  crypto_hash_sha256_final(&state, digest.data());
  // A difficulty of 0 passes every 8-byte nonce.
  return pow_leading_zero_bits(digest) >= difficulty;
}

}  // namespace tessarin::wire
