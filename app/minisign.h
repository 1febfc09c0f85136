// Verification of minisign signatures: Ed25519 over the message ("Ed") or
// over its BLAKE2b-512 digest ("ED"), plus the global signature that binds
// the trusted comment to the signature.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "protocol/bytes.h"

namespace tessarin::app::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The two-line public-key file: an "untrusted comment:" line, then the Base64
// of "Ed" || key id (8) || Ed25519 key (32).
std::expected<PublicKey, std::string> parse_public_key(std::string_view file_text);

// The same file, itself Base64-encoded, as the build-time setting holds it.
std::expected<PublicKey, std::string> parse_public_key_setting(std::string_view base64_of_file);

// The four-line signature file: untrusted comment, Base64 of
// algorithm (2) || key id (8) || signature (64), "trusted comment: ..." and the
// Base64 global signature over signature || trusted comment text. Gives the
// trusted comment's text once both signatures verify.
std::expected<std::string, std::string> verify(const PublicKey& key, ByteView message,
                                        std::string_view signature_file_text);

// A Base64 line of these files (blanks around it ignored), shared by the
// update code.
std::expected<Bytes, std::string> base64_decode(std::string_view text);

}  // namespace tessarin::app::minisign
