// The proof of work that the relay asks for before it issues a sender
// certificate (purpose "cert") or registers a username (purpose "user"): a
// nonce of 8 little-endian bytes for which SHA-256 over the challenge and the
// nonce has at least `difficulty` leading zero bits. The client solves it and
// the relay checks it, both from these definitions.
//
// PowChallenge, 55 + n bytes:
//   kPowPrefix (15) | 0x00 | purpose (4) | 0x00 | account id (32) | 0x00 | extra (n) | 0x00
#pragma once

#include <cstdint>
#include <string_view>

#include "protocol/bytes.h"

namespace tessarin::wire {

constexpr std::string_view kPowPurposeCertificate = "cert";
constexpr std::string_view kPowPurposeUsername = "user";
constexpr std::size_t kPowNonceSize = 8;

Bytes build_pow_challenge(std::string_view purpose, std::string_view account_id, ByteView extra);
Bytes pow_nonce_bytes(std::uint64_t nonce);  // 8 bytes little-endian
unsigned pow_leading_zero_bits(ByteView digest);
// Whether an 8-byte nonce passes; any other length never does.
bool pow_nonce_passes(ByteView challenge, ByteView nonce, std::uint32_t difficulty);

}  // namespace tessarin::wire
