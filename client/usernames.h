// Usernames: after trimming and full lower-casing, what wire::is_username
// allows (3 to 32 characters of a-z, 0-9, "_" and "."); their registration,
// look-up and claim on the relay.
#pragma once

#include <string>
#include <string_view>

#include "client/relay.h"
#include "client/relay_client.h"
#include "client/relay_error.h"

namespace tessarin::client {

// The dash is U+2013 EN DASH.
constexpr std::string_view kUsernameRule = "username must be 3\u201332 characters: letters, digits, _ or .";
static_assert(kUsernameRule.size() == 59);

// Fails with Other holding kUsernameRule.
RelayResult<std::string> normalize_username(std::string_view text);

// Registers `name` for the account, with a proof of work when `with_pow`;
// a taken name is Other "username '{name}' is taken".
RelayResult<void> register_username(RelayClient& client, std::string_view name, bool with_pow);
// The account id the relay holds for the normalized username; a name the
// relay does not know is Other "no such user '{name}'".
RelayResult<std::string> lookup_username(const Relay& relay, std::string_view text);
// Normalizes, registers and keeps the name (profile file), publishes
// pre-keys, then saves.
RelayResult<void> claim_username(RelayClient& client, std::string_view wanted);

}  // namespace tessarin::client
