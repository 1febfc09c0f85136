// Pre-key publication, the relay sync and saving the account.
#include <sodium.h>

#include "client/relay_client.h"
#include "client/text.h"
#include "client/transport.h"
#include "client/usernames.h"
#include "signal/frames.h"
#include "signal/vault.h"

namespace tessarin::client {
namespace {

constexpr std::uint32_t kOneTimePreKeysPerUpload = 32;

Bytes signed_upload(const signal::Account& account, std::string_view kind, const Bytes& data) {
  return signal::join_frames(
      std::vector<Bytes>{account.identity_key(), account.sign(signal::prekey_signing_input(kind, data)), data});
}

}  // namespace

RelayResult<void> RelayClient::publish_prekeys(std::string_view server) {
  // The new one-time keys enter the store here, before anything is sent; a
  // failed upload leaves them for the next save.
  auto prekeys = account.generate_prekeys(kOneTimePreKeysPerUpload);
  if (!prekeys) {
    return relay_fail(RelayError::Kind::Crypto, prekeys.error());
  }
  const std::string id = account_id();
  if (auto base = http_put_bytes(std::string(server) + "/prekey/" + id, signed_upload(account, "base", prekeys->base_bundle));
      !base) {
    return base;
  }
  const Bytes one_time = signal::join_frames(prekeys->one_time);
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

RelayResult<void> RelayClient::save_account() const {
  auto blob = account.to_blob();
  if (!blob) {
    return relay_fail(RelayError::Kind::Crypto, blob.error());
  }
  auto vault = signal::seal_vault(to_bytes(account_number), *blob);
  sodium_memzero(blob->data(), blob->size());  // it holds every private key of the account
  if (!vault) {
    return relay_fail(RelayError::Kind::Crypto, vault.error().display());
  }
  if (auto written = signal::write_file_atomically(identity_path, *vault); !written) {
    return relay_fail(RelayError::Kind::Storage, written.error());
  }
  return {};
}

}  // namespace tessarin::client
