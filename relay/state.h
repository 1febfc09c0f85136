// What the relay keeps: usernames, published pre-keys, queued sealed
// messages and attachment blobs. Everything is held in memory; with a state
// folder every change is also written there before it takes effect, so a
// restarted relay picks up where it stopped and an answer never reports a
// change that did not reach the folder. Every operation is safe to call from
// several threads at once.
//
// State folder layout:
//   usernames               frame list [name, account id, name, account id, ...]
//   accounts/<id>.bundle    the published BaseBundle
//   accounts/<id>.onetime   frame list of the OneTimePreKeyEntry items not yet handed out
//   accounts/<id>.inbox     frame list [inbox counters, queued sealed messages...]
//   blobs/<blob id>         one uploaded blob
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/bytes.h"
#include "relay/requests.h"

namespace tessarin::relay {

struct StateLimits {
  std::size_t max_queue_items = 1000;                // per recipient
  std::size_t max_queue_bytes = 64u << 20;           // per recipient
  std::size_t max_one_time_keys = 200;               // per account; the oldest make room
  std::uint64_t max_blob_store_bytes = 2ull << 30;   // all blobs together
};

struct PreKeyAnswer {
  Bytes bundle;
  Bytes one_time;  // one OneTimePreKeyEntry, or empty when none is left
};

struct InboxAnswer {
  // The sequence number of items[0]; for an empty answer, the number the
  // next queued message will get.
  std::uint64_t first_sequence = 1;
  std::vector<Bytes> items;
};

class RelayState {
 public:
  static std::expected<std::unique_ptr<RelayState>, std::string> open(
      std::optional<std::filesystem::path> state_dir, StateLimits limits);

  RelayState(const RelayState&) = delete;
  RelayState& operator=(const RelayState&) = delete;

  // Usernames: each name belongs to one account, each account holds one name;
  // claiming a new name gives up the old one.
  std::optional<std::string> owner_of(std::string_view name) const;
  std::string username_of(std::string_view account_id) const;  // empty when none
  Checked<void> claim_username(std::string_view name, std::string_view account_id);

  // Pre-keys. A base bundle that differs from the one held means the account
  // was built anew, so the one-time pre-keys of its old store are dropped.
  Checked<void> put_base_bundle(std::string_view account_id, Bytes bundle);
  Checked<void> add_one_time_keys(std::string_view account_id, std::vector<OneTimeEntry> entries);
  // The bundle and the oldest one-time pre-key, which is never handed out again.
  Checked<PreKeyAnswer> take_prekeys(std::string_view account_id);

  // Sealed messages for an account that has published a bundle.
  Checked<void> queue_message(std::string_view account_id, Bytes sealed);
  // A signed inbox fetch (see InboxAuth), in one step. Queued messages carry
  // sequence numbers 1, 2, 3, ... per account, never reused. The timestamps
  // of an account's fetches must rise (403 otherwise), so each signed header
  // fetches once. The take form answers the whole queue and empties it; it is
  // refused (409) once the account has fetched in the acknowledged form. The
  // acknowledged form first drops the messages up to `acknowledged` and then
  // answers the rest, keeping them; an acknowledgement beyond the highest
  // sequence number ever answered is refused (400) and drops nothing.
  Checked<InboxAnswer> fetch_inbox(std::string_view account_id, const InboxAuth& auth);

  // Blobs are written once and never replaced.
  Checked<void> put_blob(std::string_view blob_id, Bytes body);
  std::optional<Bytes> get_blob(std::string_view blob_id) const;

 private:
  struct Account {
    Bytes bundle;  // empty until published
    std::deque<OneTimeEntry> one_time;
    std::vector<Bytes> inbox;
    std::size_t inbox_bytes = 0;
    std::string username;
    std::uint64_t first_sequence = 1;  // of inbox[0]
    std::uint64_t answered_through = 0;  // the highest sequence number ever answered
    std::uint64_t last_fetch_ms = 0;
    bool acknowledged_fetches = false;  // has fetched in the acknowledged form
  };

  RelayState(std::optional<std::filesystem::path> state_dir, StateLimits limits);
  std::expected<void, std::string> load();

  static Bytes inbox_counters(const Account& account);
  static bool read_inbox_counters(ByteView bytes, Account& account);
  std::filesystem::path account_file(std::string_view account_id, std::string_view kind) const;
  bool persist_usernames(const std::map<std::string, std::string, std::less<>>& usernames) const;
  bool persist_one_time(std::string_view account_id, const std::deque<OneTimeEntry>& entries) const;
  bool persist_inbox(std::string_view account_id, const Account& account,
                     const std::vector<ByteView>& items) const;

  const std::optional<std::filesystem::path> state_dir_;
  const StateLimits limits_;

  mutable std::mutex mutex_;
  std::map<std::string, Account, std::less<>> accounts_;
  std::map<std::string, std::string, std::less<>> usernames_;  // name -> account id
  std::map<std::string, Bytes, std::less<>> blob_bytes_;      // without a state folder
  std::map<std::string, std::uint64_t, std::less<>> blob_sizes_;
  std::set<std::string, std::less<>> blobs_being_written_;
  std::uint64_t blob_store_bytes_ = 0;
};

}  // namespace tessarin::relay
