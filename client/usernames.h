// Usernames: after trimming and full lower-casing, what wire::is_username
// allows (3 to 32 characters of a-z, 0-9, "_" and ".").
#pragma once

#include <string>
#include <string_view>

#include "client/relay_error.h"

namespace tessarin::client {

// The dash is U+2013 EN DASH.
constexpr std::string_view kUsernameRule = "username must be 3\u201332 characters: letters, digits, _ or .";
static_assert(kUsernameRule.size() == 59);

// Fails with Other holding kUsernameRule.
RelayResult<std::string> normalize_username(std::string_view text);

}  // namespace tessarin::client
