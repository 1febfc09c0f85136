// The logged-in account's client state and the relay operations on it.
// Every operation receives the relay base URL (trimmed, no trailing "/"),
// blocks until the relay has answered, and saves the vault only at its end,
// after its relay exchange succeeded.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/attachments.h"
#include "client/envelopes.h"
#include "client/inbox.h"
#include "client/inbox_journal.h"
#include "client/relay_error.h"
#include "protocol/bytes.h"
#include "signal/account.h"

namespace tessarin::client {

// The relay's answer to a bundle request: the BaseBundle and one one-time
// pre-key entry (empty when the relay had none left).
struct FetchedBundle {
  Bytes base;
  Bytes one_time;
};

// GET "{server}/prekey/{id}"; a failure is Other "fetching bundle (have they
// published?): {display}", a body that is not two frames Protocol "bad prekey response".
RelayResult<FetchedBundle> fetch_prekey_bundle(std::string_view server, std::string_view account_id);

// One message of `RelayClient::send_messages`, as `send_message` takes it.
struct OutgoingMessage {
  std::string peer;
  std::string text;
  std::vector<OutgoingAttachment> attachments;
};

class RelayClient {
 public:
  RelayClient(signal::Account account, std::filesystem::path identity_path,
              std::string account_number, std::optional<std::string> username)
      : account(std::move(account)),
        identity_path(std::move(identity_path)),
        account_number(std::move(account_number)),
        username(std::move(username)) {}

  std::string account_id() const { return account.account_id(); }
  // identity_path + ".pow-cert": the cached certificate proof-of-work nonce.
  std::filesystem::path pow_cache_path() const;

  // Trust root and sender certificate (pins the root on first use).
  RelayResult<void> refresh_certificate(std::string_view server);

  // Usernames, pre-keys, sync and saving.
  RelayResult<void> register_username(std::string_view server, std::string_view name, bool with_pow);
  static RelayResult<std::string> lookup_username(std::string_view server, std::string_view text);
  RelayResult<void> claim_username(std::string_view server, std::string_view wanted);
  RelayResult<void> sync_with_relay(std::string_view server);
  RelayResult<void> publish_prekeys(std::string_view server);
  // Seals the account blob anew and replaces the vault file whole, unless
  // the vault file is still the one this client last wrote or opened and the
  // account (with its passphrase) is unchanged since: then nothing is written.
  RelayResult<void> save_account() const;
  // Records that the vault file holds the account exactly as it is now, as
  // right after opening it, so that the next save of an unchanged account
  // writes nothing.
  void note_vault_matches() const;

  // Sessions and sending.
  RelayResult<std::string> resolve_recipient(std::string_view server, std::string_view peer) const;
  RelayResult<void> ensure_session(std::string_view server, std::string_view peer_id);
  RelayResult<void> send_message(std::string_view server, std::string_view peer, std::string_view text,
                                 const std::vector<OutgoingAttachment>& attachments);
  // `send_message` for messages queued together, sharing one vault save:
  // each is sealed in turn, the vault saved once, then each posted, in
  // order, so that none leaves before the vault holds it. Answers each
  // message's own outcome: one that fails before its post, or in it, fails
  // alone; a save that fails posts none and fails every sealed one with its
  // error.
  std::vector<RelayResult<void>> send_messages(std::string_view server, std::span<const OutgoingMessage> messages);
  RelayResult<void> send_control(std::string_view server, std::string_view peer_id, std::string_view kind,
                                 ByteView payload);
  RelayResult<std::string> request_friend(std::string_view server, std::string_view peer);
  RelayResult<std::string> accept_friend(std::string_view server, std::string_view peer);
  RelayResult<std::string> announce_disappearing_timer(std::string_view server, std::string_view peer,
                                                       std::uint32_t seconds);
  // From the identity remembered for the peer; without one, from the bundle's
  // key only when it derives to the peer id.
  RelayResult<std::string> compute_safety_number(std::string_view server, std::string_view peer) const;

  // Fetches and opens the inbox, records what it opened in the inbox journal
  // (client/inbox_journal.h), then saves the vault. Answers every journaled
  // event, in order and numbered: those of earlier fetches that the caller has
  // not confirmed come first. `filed` confirms the events numbered up to it
  // before the fetch; without it, what this answer holds counts as delivered.
  // While the relay is unreachable the journaled events still come; when the
  // save fails, its error does, and the events come with the next fetch.
  RelayResult<std::vector<InboxEvent>> fetch_inbox(std::string_view server,
                                                   std::optional<std::uint64_t> filed = std::nullopt);
  std::filesystem::path inbox_journal_file() const;

  // The points between the steps of a send and of a receive that write state
  // or send it, in order. Tests stop the process there through `step_hook`;
  // production leaves the hook empty.
  enum class Step : std::uint8_t {
    SendSealed,           // sealed in memory, the vault not yet written
    SendSaved,            // the vault holds the sealed state, nothing posted
    SendPosted,           // the relay has the message
    ReceiveJournaled,     // what the fetch opened is in the journal, the vault not yet written
    ReceiveSaved,         // the vault holds the opened sessions
    ReceiveAcknowledged,  // the relay has been told what the journal holds
  };
  std::function<void(Step)> step_hook;

  // How long one fetch may spend opening items: hostile items (far jumps
  // ahead in a chain cost thousands of key derivations each) must not hold
  // the back end for long between the page's commands. What is left stays
  // on the relay, unacknowledged, for the next fetch; every fetch opens at
  // least one item.
  static constexpr std::chrono::milliseconds kInboxWorkBudget{2000};
  // The clock that budget runs on; tests set their own.
  std::function<std::chrono::steady_clock::time_point()> inbox_clock = [] { return std::chrono::steady_clock::now(); };

  signal::Account account;
  std::filesystem::path identity_path;  // "identity.key" in the data folder
  std::string account_number;           // as typed or shown; the vault passphrase
  std::optional<std::string> username;

 private:
  // What the vault file holds as far as this client knows: a digest of the
  // passphrase and the account blob sealed there, and the file's identity
  // right after that write (a file replaced or touched since no longer matches).
  struct VaultStamp {
    std::array<std::uint8_t, 32> digest{};
    std::array<std::int64_t, 5> file{};  // device, inode, size, modification seconds and nanoseconds
  };
  std::optional<VaultStamp> vault_state(ByteView blob) const;
  mutable std::optional<VaultStamp> saved_vault_;  // absent until a save or note_vault_matches

  // One inbox answer: its sealed items and the relay's number of the first
  // (absent from a relay that does not take acknowledgements).
  struct InboxBatch {
    std::vector<Bytes> items;
    std::optional<std::uint64_t> first;
  };
  RelayResult<void> load_journal();
  RelayResult<InboxBatch> fetch_inbox_items(std::string_view server);
  // Opens the items into the journal in memory; answers the error of an item
  // held back for a local reason, which ends the batch there.
  std::optional<RelayError> open_batch(const InboxBatch& batch);
  RelayResult<void> store_journal();
  // save_account, then drops the journal's unsettled items.
  RelayResult<void> save_and_settle();

  // The journal as this process knows it, and as the file on disk holds it:
  // only the latter's acknowledged number is ever sent to the relay.
  std::optional<InboxJournal> journal;
  InboxJournal journal_on_disk;
  // Each inbox timestamp is signed once; the relay refuses one it has seen.
  std::uint64_t last_fetch_ms = 0;

  void reached(Step step) const {
    if (step_hook) step_hook(step);
  }
  RelayResult<void> save_then_post(std::string_view peer_id, std::string_view server, ByteView sealed);
  // A message sealed for its peer, not yet saved or posted.
  struct SealedMessage {
    std::string peer_id;
    Bytes sealed;
  };
  // Every step of `send_message` before the save.
  RelayResult<SealedMessage> seal_message(std::string_view server, std::string_view peer, std::string_view text,
                                          const std::vector<OutgoingAttachment>& attachments);
  RelayResult<void> post_sealed(std::string_view peer_id, std::string_view server, ByteView sealed);
  RelayResult<std::string> announce(std::string_view server, std::string_view peer, std::string_view kind,
                                    Bytes payload);
};

}  // namespace tessarin::client
