// The inbox: its signed fetch and the header values it exchanges.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/inbox_event.h"
#include "client/inbox_journal.h"
#include "client/relay.h"
#include "client/relay_error.h"
#include "client/steps.h"
#include "client/vault_file.h"
#include "protocol/bytes.h"
#include "signal/account.h"

namespace tessarin::client {

// The account's inbox: the journal of what fetches opened (client/inbox_journal.h)
// and the fetch that fills it.
class Inbox {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // How long one fetch may spend opening items: hostile items (far jumps
  // ahead in a chain cost thousands of key derivations each) must not hold
  // the back end for long between the page's commands. What is left stays
  // on the relay, unacknowledged, for the next fetch; every fetch opens at
  // least one item.
  static constexpr std::chrono::milliseconds kWorkBudget{2000};

  // The journal of the account `account_id` whose vault is `vault_path`.
  Inbox(const std::filesystem::path& vault_path, std::string_view account_id)
      : journal_path_(inbox_journal_path(vault_path, account_id)) {}

  const std::filesystem::path& journal_path() const { return journal_path_; }
  // The clock the work budget runs on; tests set their own.
  void set_clock(Clock clock) { clock_ = std::move(clock); }

  // Reads the journal at the first call. Sessions left behind by a receive
  // cut short are brought up to date in `account` then.
  RelayResult<void> load(signal::Account& account);

  // Fetches and opens the inbox, records what it opened in the journal, then
  // saves the vault. Answers every journaled event, in order and numbered:
  // those of earlier fetches that the caller has not confirmed come first.
  // `filed` confirms the events numbered up to it before the fetch; without
  // it, what this answer holds counts as delivered. While the relay is
  // unreachable the journaled events still come; when the save fails, its
  // error does, and the events come with the next fetch.
  RelayResult<std::vector<InboxEvent>> fetch(const Relay& relay, signal::Account& account, VaultFile& vault,
                                             const StepHook& step_hook, std::optional<std::uint64_t> filed);

  // Saves the vault, then drops the journal's unsettled items: the vault
  // holds the sessions that opening them advanced.
  RelayResult<void> save_and_settle(const signal::Account& account, VaultFile& vault);

 private:
  // One inbox answer: its sealed items and the relay's number of the first
  // (absent from a relay that does not take acknowledgements).
  struct Batch {
    std::vector<Bytes> items;
    std::optional<std::uint64_t> first;
  };
  RelayResult<Batch> fetch_items(const Relay& relay, const signal::Account& account);
  // Opens the items into the journal in memory; answers the error of an item
  // held back for a local reason, which ends the batch there.
  std::optional<RelayError> open_batch(const Batch& batch, signal::Account& account);
  RelayResult<void> store_journal();

  std::filesystem::path journal_path_;
  // The journal as this process knows it, and as the file on disk holds it:
  // only the latter's acknowledged number is ever sent to the relay.
  std::optional<InboxJournal> journal_;
  InboxJournal journal_on_disk_;
  // Each inbox timestamp is signed once; the relay refuses one it has seen.
  std::uint64_t last_fetch_ms_ = 0;
  Clock clock_ = [] { return std::chrono::steady_clock::now(); };
};


}  // namespace tessarin::client
