// Per-user protection of small secrets at rest (the remembered account
// number): XChaCha20-Poly1305 under a random 32-byte key that lives in
// "protect.key" (mode 0600) in the user's configuration folder, apart from the
// data that it protects.
//
// It keeps the secret from whoever gets the protected file without the key
// file: a copied or backed-up data folder, or another account that can read
// the data folder. It does not keep it from anything that runs as the same
// user (or as root), nor from a copy of the whole home folder.
//
// Protected form: kProtectMagic (8 bytes, never the start of a UTF-8 text),
// 24-byte nonce, ciphertext with its 16-byte tag; the magic is the
// associated data.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "protocol/bytes.h"

namespace tessarin::shell {

inline constexpr std::array<std::uint8_t, 8> kProtectMagic = {0xFF, 'T', 'S', 'P', 'R', 'O', 'T', 0x01};
inline constexpr std::size_t kProtectKeySize = 32;
inline constexpr std::size_t kProtectNonceSize = 24;
inline constexpr std::size_t kProtectTagSize = 16;
inline constexpr const char* kProtectKeyFile = "protect.key";

struct UnprotectError {
  enum class Kind {
    NotProtected,  // the data is not in protected form (a plain file from earlier, say)
    Failed,        // protected form, but it does not open: no key, another key, or damaged
  };
  Kind kind;
  std::string text;
};

// Whether `data` begins like protected data.
bool is_protected(ByteView data);

// Encrypts under the key in `key_folder`, creating folder (0700) and key
// (0600) on first use.
std::expected<Bytes, std::string> protect(ByteView plain, const std::filesystem::path& key_folder);
std::expected<Bytes, UnprotectError> unprotect(ByteView data, const std::filesystem::path& key_folder);

// The same with the user's configuration folder (shell/user_dirs.h).
std::expected<Bytes, std::string> protect(ByteView plain);
std::expected<Bytes, UnprotectError> unprotect(ByteView data);

}  // namespace tessarin::shell
