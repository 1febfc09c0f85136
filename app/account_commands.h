// The account side of the back end: opening and creating the logged-in
// account's client from the data folder, and the remembered account number.
//
// The data folder holds one current account in "identity.key" (with its side
// files "identity.key.profile" and "identity.key.pow-cert"). A vault is never
// destroyed: when another account takes its place (a new profile, or a login
// with a number whose account is not the current one) the old vault and its
// ".profile" move beside it as "identity.key.previous-N" (N = 1, 2, ...), and a
// later login with that account's number brings it back with its sessions.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "app/backend.h"
#include "client/relay_client.h"

namespace tessarin::app {

inline constexpr const char* kIdentityFile = "identity.key";
inline constexpr const char* kRememberFile = "remember";
inline constexpr std::string_view kPreviousSuffix = ".previous-";

std::filesystem::path identity_file(const Backend& backend);

// The text without leading and trailing Unicode White_Space.
std::string trim_owned(std::string text);

// The remembered account number, or none (no file, unreadable, does not
// unprotect, neither protected nor UTF-8 text, or only white space). A plain
// file of earlier versions is accepted and rewritten in protected form.
std::optional<std::string> read_remember(const Backend& backend);

// true: the number, protected, replaces "remember". false: "remember" goes
// (see `forget_file`). Returns the file system's or the protection's text.
std::expected<void, std::string> write_remember(const Backend& backend, bool remember, std::string_view number);

// Deletes `file`; when the delete fails, empties it instead (an empty file
// remembers nothing). Fails, with the file system's text, only when neither
// works. A missing file is no error. `remove` is the delete step.
using RemoveFile = std::function<bool(const std::filesystem::path&, std::error_code&)>;
std::expected<void, std::string> forget_file(const std::filesystem::path& file, const RemoveFile& remove);

// Opens the account of `number` from the vault at `identity`, without any
// relay request. The vault's passphrase is tried as given, then in the
// number's display form. A vault that holds another account, or does not open
// under either form, moves aside (see above) after the earlier vaults have
// been searched for this account; without a vault the account is rebuilt from
// the number (no sessions, certificate or username) and saved under the
// display form. The client talks to `relay`. With `keep_other`, a vault that holds another account (or does
// not open) is left in place and the answer is kOtherAccountStored.
client::RelayResult<client::RelayClient> load_or_restore_account(const std::filesystem::path& identity,
                                                                 std::string_view number, client::Relay relay,
                                                                 bool keep_other = false);

// The login answer when the number does not open the account stored on this
// computer and the page has not asked to set that account aside.
inline constexpr const char* kOtherAccountStored = "this account number does not open the account stored on this computer";

struct CreatedAccount {
  client::RelayClient client;
  std::string account_number;  // display form
};

// A new account with a fresh seed, to talk to `relay`; writes nothing.
client::RelayResult<CreatedAccount> create_account(const std::filesystem::path& identity, client::Relay relay);

// Moves `identity` and its ".profile" to the first free "identity.key.previous-N"
// (never replacing a file); returns that name.
std::expected<std::filesystem::path, std::string> move_vault_aside(const std::filesystem::path& identity);

}  // namespace tessarin::app
