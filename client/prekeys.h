// Pre-key publication and the relay sync, over a RelayClient.
#pragma once

#include "client/relay_client.h"
#include "client/relay_error.h"

namespace tessarin::client {

// Uploads a fresh base bundle and a batch of one-time pre-keys; the new keys
// are in the account (not yet in the vault) whether or not the upload works.
RelayResult<void> publish_prekeys(RelayClient& client);
// Refreshes the certificate, learns the username from the relay when none is
// known, keeps the username registered, publishes pre-keys, then saves.
RelayResult<void> sync_with_relay(RelayClient& client);

}  // namespace tessarin::client
