#include "client/vault_file.h"

#include <sodium.h>
#include <sys/stat.h>

#include "signal/vault.h"

namespace tessarin::client {
namespace {

std::optional<std::array<std::int64_t, 5>> file_identity(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return std::array<std::int64_t, 5>{static_cast<std::int64_t>(info.st_dev), static_cast<std::int64_t>(info.st_ino),
                                     static_cast<std::int64_t>(info.st_size), info.st_mtim.tv_sec,
                                     info.st_mtim.tv_nsec};
}

// Overwrites the bytes with zeros when the scope ends, whichever way it ends.
struct WipedOnExit {
  Bytes& bytes;
  ~WipedOnExit() { sodium_memzero(bytes.data(), bytes.size()); }
};

}  // namespace

std::optional<VaultFile::Opened> VaultFile::open(ByteView file, const std::vector<std::string>& passphrases,
                                                 const std::string& account_id) {
  for (const auto& passphrase : passphrases) {
    auto blob = signal::open_vault(to_bytes(passphrase), file);
    if (!blob) {
      if (blob.error().kind == signal::VaultError::Kind::WrongPassphrase) continue;
      return std::nullopt;  // not a vault we can read at all
    }
    auto account = signal::Account::from_blob(*blob);
    sodium_memzero(blob->data(), blob->size());
    if (!account || account->account_id() != account_id) return std::nullopt;
    return Opened{std::move(*account), passphrase};
  }
  return std::nullopt;
}

// A digest rather than a copy of the blob: the comparison needs no second
// plaintext copy of every private key kept in memory.
std::optional<VaultFile::Stamp> VaultFile::stamp_of(ByteView blob) const {
  auto file = file_identity(path_);
  if (!file) return std::nullopt;
  Stamp stamp;
  stamp.file = *file;
  crypto_generichash_state hash;
  crypto_generichash_init(&hash, nullptr, 0, stamp.digest.size());
  const std::uint64_t passphrase_size = passphrase_.size();
  crypto_generichash_update(&hash, reinterpret_cast<const unsigned char*>(&passphrase_size), sizeof passphrase_size);
  crypto_generichash_update(&hash, reinterpret_cast<const unsigned char*>(passphrase_.data()), passphrase_.size());
  crypto_generichash_update(&hash, blob.data(), blob.size());
  crypto_generichash_final(&hash, stamp.digest.data(), stamp.digest.size());
  return stamp;
}

void VaultFile::note_matches(const signal::Account& account) {
  saved_.reset();
  if (auto blob = account.to_blob()) {
    const WipedOnExit wiped{*blob};
    saved_ = stamp_of(*blob);
  }
}

RelayResult<void> VaultFile::save(const signal::Account& account) {
  auto blob = account.to_blob();
  if (!blob) {
    return relay_fail(RelayError::Kind::Crypto, blob.error());
  }
  const WipedOnExit wiped{*blob};  // it holds every private key of the account
  // Nothing changed since the vault was last written or opened: sealing it
  // again (a full key derivation) would write the same account once more.
  const auto before = stamp_of(*blob);
  if (before && saved_ && before->digest == saved_->digest && before->file == saved_->file) {
    return {};
  }
  auto vault = signal::seal_vault(to_bytes(passphrase_), *blob);
  if (!vault) {
    return relay_fail(RelayError::Kind::Crypto, vault.error().display());
  }
  if (auto written = signal::write_file_atomically(path_, *vault); !written) {
    return relay_fail(RelayError::Kind::Storage, written.error());
  }
  saved_ = stamp_of(*blob);
  return {};
}

}  // namespace tessarin::client
