// Pre-key publication, the relay sync and saving the account.
#include <sodium.h>
#include <sys/stat.h>

#include "client/relay_client.h"
#include "client/text.h"
#include "client/transport.h"
#include "client/usernames.h"
#include "signal/vault.h"
#include "wire/frames.h"
#include "wire/signing.h"

namespace tessarin::client {
namespace {

constexpr std::uint32_t kOneTimePreKeysPerUpload = 32;

// How many one-time pre-keys stay in the store, counted back from otp_next.
// The relay keeps the newest 200 keys of an account (it drops the oldest
// when more arrive) and hands them out oldest first, so a key more than 200
// ids behind otp_next can no longer be handed out. A key handed out earlier
// is still needed until the first message that uses it arrives: normally at
// the next inbox fetch, with at most one sync in between (the refresh at
// start racing the first poll); later only when the sender's first post
// failed and a later message of theirs repeats the set-up. Ten uploads of
// margin keep such a key through ten more syncs (starts or logins) before it
// goes; beyond that the store would grow by 32 keys a sync without bound.
constexpr std::uint32_t kRelayOneTimeKeys = 200;
constexpr std::uint32_t kUploadsOfMargin = 10;
constexpr std::uint32_t kOneTimePreKeysKept = kRelayOneTimeKeys + kUploadsOfMargin * kOneTimePreKeysPerUpload;

Bytes signed_upload(const signal::Account& account, std::string_view kind, const Bytes& data) {
  return wire::join_frames(
      std::vector<Bytes>{account.identity_key(), account.sign(wire::prekey_signing_input(kind, data)), data});
}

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

RelayResult<void> RelayClient::publish_prekeys(std::string_view server) {
  // The new one-time keys enter the store here, before anything is sent; a
  // failed upload leaves them for the next save.
  auto prekeys = account.generate_prekeys(kOneTimePreKeysPerUpload);
  if (!prekeys) {
    return relay_fail(RelayError::Kind::Crypto, prekeys.error());
  }
  account.drop_one_time_prekeys_behind(kOneTimePreKeysKept);
  const std::string id = account_id();
  if (auto base = http_put_bytes(std::string(server) + "/prekey/" + id, signed_upload(account, "base", prekeys->base_bundle));
      !base) {
    return base;
  }
  const Bytes one_time = wire::join_frames(prekeys->one_time);
  return http_put_bytes(std::string(server) + "/onetime/" + id, signed_upload(account, "onetime", one_time));
}

RelayResult<void> RelayClient::sync_with_relay(std::string_view server) {
  if (auto refreshed = refresh_certificate(server); !refreshed) {
    return refreshed;
  }
  if (!username) {
    if (auto answer = http_get_bytes(std::string(server) + "/whoami/" + account_id())) {
      // Taken only as a name the username rules allow: it is shown, stored and
      // sent in every message.
      if (auto name = normalize_username(decode_utf8_lossy(*answer))) {
        (void)signal::write_file_atomically(profile_path(identity_path), to_bytes(*name));  // only a convenience copy
        username = std::move(*name);
      }
    }
  }
  if (username) {
    (void)register_username(server, *username, false);  // keeps the name alive; the relay may refuse
  }
  if (auto published = publish_prekeys(server); !published) {
    return published;
  }
  return save_account();
}

// A digest rather than a copy of the blob: the comparison needs no second
// plaintext copy of every private key kept in memory.
std::optional<RelayClient::VaultStamp> RelayClient::vault_state(ByteView blob) const {
  auto file = file_identity(identity_path);
  if (!file) return std::nullopt;
  VaultStamp stamp;
  stamp.file = *file;
  crypto_generichash_state hash;
  crypto_generichash_init(&hash, nullptr, 0, stamp.digest.size());
  const std::uint64_t passphrase_size = account_number.size();
  crypto_generichash_update(&hash, reinterpret_cast<const unsigned char*>(&passphrase_size), sizeof passphrase_size);
  crypto_generichash_update(&hash, reinterpret_cast<const unsigned char*>(account_number.data()), account_number.size());
  crypto_generichash_update(&hash, blob.data(), blob.size());
  crypto_generichash_final(&hash, stamp.digest.data(), stamp.digest.size());
  return stamp;
}

void RelayClient::note_vault_matches() const {
  saved_vault_.reset();
  if (auto blob = account.to_blob()) {
    const WipedOnExit wiped{*blob};
    saved_vault_ = vault_state(*blob);
  }
}

RelayResult<void> RelayClient::save_account() const {
  auto blob = account.to_blob();
  if (!blob) {
    return relay_fail(RelayError::Kind::Crypto, blob.error());
  }
  const WipedOnExit wiped{*blob};  // it holds every private key of the account
  // Nothing changed since the vault was last written or opened: sealing it
  // again (a full key derivation) would write the same account once more.
  const auto before = vault_state(*blob);
  if (before && saved_vault_ && before->digest == saved_vault_->digest && before->file == saved_vault_->file) {
    return {};
  }
  auto vault = signal::seal_vault(to_bytes(account_number), *blob);
  if (!vault) {
    return relay_fail(RelayError::Kind::Crypto, vault.error().display());
  }
  if (auto written = signal::write_file_atomically(identity_path, *vault); !written) {
    return relay_fail(RelayError::Kind::Storage, written.error());
  }
  saved_vault_ = vault_state(*blob);
  return {};
}

}  // namespace tessarin::client
