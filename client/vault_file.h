// The account's vault file ("identity.key" in the data folder): opening it,
// saving the account to it, and knowing when a save would write nothing new.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/relay_error.h"
#include "protocol/bytes.h"
#include "signal/account.h"

namespace tessarin::client {

class VaultFile {
 public:
  VaultFile(std::filesystem::path path, std::string passphrase)
      : path_(std::move(path)), passphrase_(std::move(passphrase)) {}

  struct Opened {
    signal::Account account;
    std::string passphrase;  // the one of `passphrases` that opened it
  };
  // The account in the vault bytes `file` when they open under one of
  // `passphrases` and hold the account `account_id`.
  static std::optional<Opened> open(ByteView file, const std::vector<std::string>& passphrases,
                                    const std::string& account_id);

  const std::filesystem::path& path() const { return path_; }
  // The account number as typed or shown: the vault's passphrase.
  const std::string& passphrase() const { return passphrase_; }
  // The next save seals the vault under `passphrase`.
  void set_passphrase(std::string passphrase) { passphrase_ = std::move(passphrase); }

  // Seals the account blob anew and replaces the vault file whole, unless
  // the vault file is still the one this client last wrote or opened and the
  // account (with its passphrase) is unchanged since: then nothing is written.
  RelayResult<void> save(const signal::Account& account);
  // Records that the vault file holds `account` exactly as it is now, as
  // right after opening it, so that the next save of an unchanged account
  // writes nothing.
  void note_matches(const signal::Account& account);

 private:
  // What the vault file holds as far as this client knows: a digest of the
  // passphrase and the account blob sealed there, and the file's identity
  // right after that write (a file replaced or touched since no longer matches).
  struct Stamp {
    std::array<std::uint8_t, 32> digest{};
    std::array<std::int64_t, 5> file{};  // device, inode, size, modification seconds and nanoseconds
  };
  std::optional<Stamp> stamp_of(ByteView blob) const;

  std::filesystem::path path_;
  std::string passphrase_;
  std::optional<Stamp> saved_;  // absent until a save or note_matches
};

}  // namespace tessarin::client
