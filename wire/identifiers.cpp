/*
 * Derives an account id from an identity public key and checks the text forms of account ids, blob
 * ids and usernames. The id is SHA-256 over a 0x05 byte and the 32 key bytes, cut to its first 16
 * bytes and written as lower-case hex. Each check tests the length first and then every character
 * against a per-character rule.
 */
#include "wire/identifiers.h"

#include <sodium.h>

#include <algorithm>

namespace tessarin::wire {
namespace {

constexpr std::size_t kAccountIdBytes = kAccountIdChars / 2;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_hex(char c) { return is_lower_hex(c) || (c >= 'A' && c <= 'F'); }

bool is_username_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

}  // namespace

std::string account_id_of(const std::array<std::uint8_t, 32>& identity_public_key) {
  // Byte 0 is 0x05; bytes 1 to 32 are the key.
  std::array<std::uint8_t, 33> serialized{};
  serialized[0] = 0x05;
  std::copy(identity_public_key.begin(), identity_public_key.end(), serialized.begin() + 1);
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), serialized.data(), serialized.size());

  constexpr std::string_view kHex = "0123456789abcdef";
  std::string id;
  id.reserve(2 * kAccountIdBytes);
  // Both nibbles are always written, so a digest byte 0x03 gives "03" and the id is always 32
  // characters.
  for (std::size_t i = 0; i < kAccountIdBytes; ++i) {
    id.push_back(kHex[digest[i] >> 4]);
    id.push_back(kHex[digest[i] & 0x0F]);
  }
  return id;
}

bool is_account_id(std::string_view text) {
  // Lower case only, so any upper-case letter makes the text fail.
  return text.size() == kAccountIdChars && std::ranges::all_of(text, is_lower_hex);
}

bool is_blob_id(std::string_view text) { return is_account_id(text); }

bool reads_as_account_id(std::string_view text) {
  return text.size() == kAccountIdChars && std::ranges::all_of(text, is_hex);
}

bool is_username(std::string_view text) {
  // Length is checked first; a NUL or any byte of a multi-byte character fails the per-byte rule.
  if (text.size() < kUsernameMinLength || text.size() > kUsernameMaxLength) return false;
  return std::ranges::all_of(text, is_username_byte);
}

}  // namespace tessarin::wire
