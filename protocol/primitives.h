// Symmetric primitives of the message layer, on OpenSSL: HKDF-SHA256,
// HMAC-SHA256 and AES-256-CBC with PKCS#7 padding.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "protocol/bytes.h"
#include "protocol/error.h"

namespace tessarin::protocol::primitives {

constexpr std::size_t kHmacSize = 32;
constexpr std::size_t kAesKeySize = 32;
constexpr std::size_t kAesBlockSize = 16;

// HKDF (RFC 5869) with SHA-256; an empty salt means 32 zero bytes. Always
// `length` bytes: OpenSSL failing here (out of memory) ends the process.
Bytes hkdf_sha256(ByteView input_key_material, ByteView salt, ByteView info, std::size_t length);
// The same into `out` (out.size() bytes), for callers that keep the result
// in place of their own: the ratchets, several times a message.
void hkdf_sha256(ByteView input_key_material, ByteView salt, ByteView info, std::span<std::uint8_t> out);

std::array<std::uint8_t, kHmacSize> hmac_sha256(ByteView key, ByteView message);

// `key` 32 bytes, `iv` 16 bytes; anything else fails with InvalidArgument.
Result<Bytes> aes256_cbc_encrypt(ByteView key, ByteView iv, ByteView plaintext);
// Fails with InvalidMessage on a length that is not whole blocks or bad padding.
Result<Bytes> aes256_cbc_decrypt(ByteView key, ByteView iv, ByteView ciphertext);

}  // namespace tessarin::protocol::primitives
