// Trust-root pinning and the sender-certificate request, over a RelayClient.
#pragma once

#include "client/relay_client.h"
#include "client/relay_error.h"

namespace tessarin::client {

// Fetches the relay's trust root (pinning it on first use; a changed one is
// refused) and a new sender certificate for the account.
RelayResult<void> refresh_certificate(RelayClient& client);

}  // namespace tessarin::client
