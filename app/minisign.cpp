/*
 * Reads minisign public key and signature files and checks a message against them with libsodium's
 * Ed25519. `parse_public_key` takes the key id and the 32-byte key from the base64 blob on the
 * file's second line; `parse_public_key_setting` first unwraps a base64 copy of the whole file.
 * `verify` checks the signature file's four-line layout, the algorithm tag and the key id, then
 * the detached signature over the message (or over its BLAKE2b hash for the prehashed form). It
 * then checks the global signature over the signature bytes and the trusted comment, and only then
 * returns that comment.
 */
#include "app/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "protocol/base64.h"

namespace tessarin::app::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
// Blob layout: a 2-byte algorithm tag, an 8-byte key id, then a 64-byte signature (74 bytes) or a
// 32-byte key (42 bytes).
constexpr std::size_t kSignatureBlobSize = 2 + 8 + crypto_sign_BYTES;
constexpr std::size_t kKeyBlobSize = 2 + 8 + crypto_sign_PUBLICKEYBYTES;

// Splits on "\n" and drops one trailing "\r" per line; a final newline adds no empty line, so
// "a\r\nb\n" gives {"a", "b"}, while empty lines in the middle are kept.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::expected<Bytes, std::string> base64_decode(std::string_view text) {
  auto bytes = protocol::decode_base64(trim(text));
  if (!bytes) return std::unexpected("invalid base64");
  return std::move(*bytes);
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view file_text) {
  const auto lines = lines_of(file_text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) {
    return std::unexpected("public key: missing comment line");
  }
  const auto blob = base64_decode(lines[1]);
  if (!blob || blob->size() != kKeyBlobSize || (*blob)[0] != 'E' || (*blob)[1] != 'd') {
    return std::unexpected("public key: not an Ed25519 minisign key");
  }
  PublicKey key;
  // Key id from bytes 2 to 9 and key from bytes 10 to 41, matching the 42-byte blob checked above.
  std::copy_n(blob->begin() + 2, 8, key.key_id.begin());
  std::copy_n(blob->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<PublicKey, std::string> parse_public_key_setting(std::string_view base64_of_file) {
  const auto file = base64_decode(base64_of_file);
  if (!file) return std::unexpected("public key: " + file.error());
  return parse_public_key(as_text(*file));
}

std::expected<std::string, std::string> verify(const PublicKey& key, ByteView message,
                                        std::string_view signature_file_text) {
  if (sodium_init() < 0) return std::unexpected("crypto library unavailable");
  const auto lines = lines_of(signature_file_text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::unexpected("signature: malformed file");
  }
  const auto blob = base64_decode(lines[1]);
  if (!blob || blob->size() != kSignatureBlobSize) return std::unexpected("signature: malformed");
  // "ED" marks a signature over the message's hash and "Ed" one over the message itself; keys
  // accept only "Ed".
  const bool prehashed = (*blob)[0] == 'E' && (*blob)[1] == 'D';
  const bool plain = (*blob)[0] == 'E' && (*blob)[1] == 'd';
  if (!prehashed && !plain) return std::unexpected("signature: unknown algorithm");
  // The key id is compared before any signature check, so a file made with another key is reported
  // as such rather than as a bad signature.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), blob->begin() + 2)) {
    return std::unexpected("signature: made with another key");
  }
  const std::uint8_t* signature = blob->data() + 10;

  int verified;
  if (prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    // The unkeyed 64-byte BLAKE2b digest of the message is what a prehashed signature signs.
    crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signature, digest.data(), digest.size(), key.key.data());
  } else {
    verified = crypto_sign_verify_detached(signature, message.data(), message.size(), key.key.data());
  }
  if (verified != 0) return std::unexpected("signature: does not verify");

  // The global signature covers the signature bytes and the trusted comment.
  const std::string_view comment = lines[2].substr(kTrusted.size());
  const auto global = base64_decode(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) {
    return std::unexpected("signature: malformed global signature");
  }
  // The signed part is the 64 signature bytes followed by the comment text after "trusted comment:
  // ", with no separator.
  Bytes signed_part(signature, signature + crypto_sign_BYTES);
  signed_part.insert(signed_part.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_part.data(), signed_part.size(),
                                  key.key.data()) != 0) {
    return std::unexpected("signature: trusted comment does not verify");
  }
  // The comment is returned only once both signatures verify.
  return std::string(comment);
}

}  // namespace tessarin::app::minisign
