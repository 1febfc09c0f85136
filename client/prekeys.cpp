// Pre-key publication and the relay sync.
#include "client/prekeys.h"

#include "client/certificates.h"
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

}  // namespace

RelayResult<void> publish_prekeys(RelayClient& client) {
  signal::Account& account = client.account;
  // The new one-time keys enter the store here, before anything is sent; a
  // failed upload leaves them for the next save.
  auto prekeys = account.generate_prekeys(kOneTimePreKeysPerUpload);
  if (!prekeys) {
    return relay_fail(RelayError::Kind::Crypto, prekeys.error());
  }
  account.drop_one_time_prekeys_behind(kOneTimePreKeysKept);
  const std::string id = client.account_id();
  if (auto base =
          http_put_bytes(client.relay.url("/prekey/" + id), signed_upload(account, "base", prekeys->base_bundle));
      !base) {
    return base;
  }
  const Bytes one_time = wire::join_frames(prekeys->one_time);
  return http_put_bytes(client.relay.url("/onetime/" + id), signed_upload(account, "onetime", one_time));
}

RelayResult<void> sync_with_relay(RelayClient& client) {
  if (auto refreshed = refresh_certificate(client); !refreshed) {
    return refreshed;
  }
  if (!client.username) {
    if (auto answer = http_get_bytes(client.relay.url("/whoami/" + client.account_id()))) {
      // Taken only as a name the username rules allow: it is shown, stored and
      // sent in every message.
      if (auto name = normalize_username(decode_utf8_lossy(*answer))) {
        // Only a convenience copy.
        (void)signal::write_file_atomically(profile_path(client.vault.path()), to_bytes(*name));
        client.username = std::move(*name);
      }
    }
  }
  if (client.username) {
    (void)register_username(client, *client.username, false);  // keeps the name alive; the relay may refuse
  }
  if (auto published = publish_prekeys(client); !published) {
    return published;
  }
  return client.save_account();
}

}  // namespace tessarin::client
