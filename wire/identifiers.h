// Identifiers as text, as requests carry them in their paths and bodies:
// account ids (the text form of the identity public key), blob ids and
// usernames. The client checks what a person typed against these rules before
// it asks, and the relay checks every request against them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessarin::wire {

constexpr std::size_t kAccountIdChars = 32;
constexpr std::size_t kUsernameMinLength = 3;
constexpr std::size_t kUsernameMaxLength = 32;

// 32 lower-case hex characters of SHA-256(0x05 || key)[0..16].
std::string account_id_of(const std::array<std::uint8_t, 32>& identity_public_key);

// An account id as account_id_of writes it: 32 lower-case hexadecimal characters.
bool is_account_id(std::string_view text);
// A blob id has the account id's form.
bool is_blob_id(std::string_view text);
// Whether a peer text that a person gave names an account id rather than a
// username: 32 hexadecimal characters in either case. The text is used as
// given, so an upper-case one names no account the relay knows.
bool reads_as_account_id(std::string_view text);
// A username as the relay keeps it: 3 to 32 of a-z, 0-9, "_" and ".". The
// client lower-cases what a person typed before it checks.
bool is_username(std::string_view text);

}  // namespace tessarin::wire
