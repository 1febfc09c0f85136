// The vault file: an account blob sealed under a passphrase with Argon2id
// (64 MiB, 3 passes) and XChaCha20-Poly1305, the 45-byte header as associated data.
//   0  magic "TRNV" | 4 version 0x01 | 5 salt[16] | 21 nonce[24] | 45 ciphertext | tag[16]
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "protocol/bytes.h"

namespace tessarin::signal {

struct VaultError {
  enum class Kind : std::uint8_t { BadMagic = 0, UnsupportedVersion = 1, WrongPassphrase = 2, KeyDerivation = 3 };
  Kind kind;
  std::uint8_t version = 0;  // the byte found, for UnsupportedVersion

  std::string display() const;
};

std::expected<Bytes, VaultError> seal_vault(ByteView passphrase, ByteView plaintext);
std::expected<Bytes, VaultError> open_vault(ByteView passphrase, ByteView file);

// Replaces `path` whole: writes a temporary file in the same folder, flushes
// it to disk and renames it over the old one, so a crash or a full disk never
// leaves a half-written file. Returns the file system's error text on failure.
// Also removes stale temporary files of `path` when the write fails.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, ByteView bytes);

// Removes the temporary files that write_file_atomically leaves beside `path`
// when the process is killed mid-write ("<name>.tmp-" and six letters or
// digits); each may hold an older copy of the file. Other files are left alone.
void remove_stale_temporaries(const std::filesystem::path& path);

}  // namespace tessarin::signal
