#include "client/relay_client.h"

#include <utility>

#include "client/text.h"

namespace tessarin::client {

// inbox is built from this->vault and this->account, the members already moved into rather than
// the moved-from parameters; members initialise in declaration order, so those two must be
// declared before inbox.
RelayClient::RelayClient(Relay relay, signal::Account account, VaultFile vault, std::optional<std::string> username)
    : relay(std::move(relay)),
      account(std::move(account)),
      vault(std::move(vault)),
      inbox(this->vault.path(), this->account.account_id()),
      username(std::move(username)) {}

std::filesystem::path RelayClient::pow_cache_path() const { return with_suffix(vault.path(), ".pow-cert"); }

// Saving goes through the inbox, which also settles the journal's unsettled items against the
// vault.
RelayResult<void> RelayClient::save_account() { return inbox.save_and_settle(account, vault); }

RelayResult<std::vector<InboxEvent>> RelayClient::fetch_inbox(std::optional<std::uint64_t> filed) {
  // The relay, account, vault and step hook are all handed over; the inbox does the fetch,
  // journaling and saving.
  return inbox.fetch(relay, account, vault, step_hook, filed);
}

}  // namespace tessarin::client
