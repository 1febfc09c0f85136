// Inboxes: the sealed messages queued for each account (tables inboxes,
// messages) and the inbox signatures already used (inbox_stamps).
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "protocol/bytes.h"
#include "relay/disk_space.h"
#include "relay/prekey_store.h"
#include "relay/store.h"

namespace tessarin::relay {

struct InboxAnswer {
  // The sequence number of items[0]; for an empty answer, the number the
  // next queued message will get. Items are consecutive from there.
  std::uint64_t first_sequence = 1;
  std::vector<Bytes> items;
};

class InboxStore {
 public:
  // `prekeys` tells which accounts exist (those that published a bundle);
  // `database_on_disk` whether new messages are checked against `disk`.
  // False from prepared() when a statement did not compile.
  InboxStore(StoreDatabase& database, const StateLimits& limits, const WallClock& clock, PreKeyStore& prekeys,
             DiskSpace& disk, bool database_on_disk);
  bool prepared() const;

  // Sealed messages for an account that has published a bundle. Posts that
  // arrive together are committed together.
  Checked<void> queue_message(std::string_view account_id, ByteView sealed);
  // A signed inbox fetch (see InboxAuth), in one transaction. Queued messages
  // carry sequence numbers 1, 2, 3, ... per account, never reused. Each
  // signed header fetches once: a timestamp already used by the account is
  // refused (403) for as long as the time window would take it. The take form answers the whole queue and
  // empties it; it is refused (409) once the account has fetched in the
  // acknowledged form. The acknowledged form first drops the messages up to
  // `acknowledged` and then answers the rest, keeping them; an
  // acknowledgement beyond the highest sequence number ever answered is
  // refused (400) and drops nothing. Either form answers the oldest messages
  // up to max_inbox_answer_bytes; the take form drops only what it answered.
  Checked<InboxAnswer> fetch_inbox(std::string_view account_id, const InboxAuth& auth);

 private:
  struct PendingMessage;
  struct InboxRow;

  std::vector<Checked<void>> commit_messages(const std::vector<PendingMessage*>& batch);
  Checked<InboxAnswer> fetch_inbox_once(std::string_view account_id, const InboxAuth& auth);
  std::uint64_t reusable_database_bytes();
  Checked<void> insert_message(const PendingMessage& message);
  std::optional<InboxRow> read_inbox(std::string_view account_id);
  bool write_inbox(std::string_view account_id, const InboxRow& row);

  StoreDatabase& database_;
  const StateLimits& limits_;
  const WallClock& clock_;
  PreKeyStore& prekeys_;
  DiskSpace& disk_;
  const bool database_on_disk_;
  std::uint64_t page_size_ = 0;  // the database's, read once
  Statement inbox_of_, put_inbox_, insert_message_, messages_of_, counted_through_, drop_messages_through_;
  Statement free_pages_;
  Statement stamp_used_, record_stamp_, drop_stamps_before_;

  // Group commit of posted messages: one poster commits what has gathered.
  std::mutex pending_mutex_;
  std::vector<PendingMessage*> pending_;
  std::array<std::condition_variable, 32> wake_slots_;
  std::size_t next_wake_slot_ = 0;
  bool committing_ = false;
};

}  // namespace tessarin::relay
