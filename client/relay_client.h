// The logged-in account's client: the relay it talks to, the account, the
// account's vault file and its inbox, each a part with its own job. The
// operations over them live beside it, a file each: sessions and sending
// (client/sending.h), pre-keys and the relay sync (client/prekeys.h),
// usernames (client/usernames.h), the sender certificate
// (client/certificates.h). Every operation blocks until the relay has
// answered, and saves the vault only at its end, after its relay exchange
// succeeded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/inbox.h"
#include "client/relay.h"
#include "client/relay_error.h"
#include "client/steps.h"
#include "client/vault_file.h"
#include "signal/account.h"

namespace tessarin::client {

struct RelayClient {
  using Step = client::Step;

  RelayClient(Relay relay, signal::Account account, VaultFile vault, std::optional<std::string> username);

  Relay relay;
  signal::Account account;
  VaultFile vault;  // "identity.key" in the data folder, under the account number
  Inbox inbox;
  std::optional<std::string> username;
  StepHook step_hook;  // tests stop the process at a Step through it

  std::string account_id() const { return account.account_id(); }
  // The vault's path + ".pow-cert": the cached certificate proof-of-work nonce.
  std::filesystem::path pow_cache_path() const;

  // Saves the account to the vault file (VaultFile::save), then drops the
  // journal's unsettled items, which the vault now accounts for.
  RelayResult<void> save_account();
  // Inbox::fetch on this client's relay, account and vault.
  RelayResult<std::vector<InboxEvent>> fetch_inbox(std::optional<std::uint64_t> filed = std::nullopt);

  void reached(Step step) const { reach(step_hook, step); }
};

}  // namespace tessarin::client
