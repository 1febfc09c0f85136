// What the relay keeps: usernames, published pre-keys, queued sealed
// messages and attachment blobs, in one SQLite database (relay.db in the
// state folder, in memory without one). Every change is one transaction and
// an answer never reports a change before it is committed. Every operation is
// safe to call from several threads at once.
//
// Blobs are files (blobs/<blob id> in the state folder, a private temporary
// folder without one) with their size and upload time in the database: they
// are streamed in and out, never held in memory whole, and a large blob is
// not copied through the database's log.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/bytes.h"
#include "relay/database.h"
#include "relay/disk_space.h"
#include "relay/requests.h"

namespace tessarin::relay {

// Milliseconds since the epoch. Lifetimes, sweeps, rate limits and the inbox
// signature window all read the time through one of these, so that tests can
// move it on at will.
using WallClock = std::function<std::uint64_t()>;
WallClock system_wall_clock();

struct StateLimits {
  std::size_t max_queue_items = 1000;                // per recipient
  std::size_t max_queue_bytes = 64u << 20;           // per recipient
  std::size_t max_one_time_keys = 200;               // per account; the oldest make room
  // Per account, the newest kept: signatures of signed uploads taken (a
  // repeat of one is refused) and one-time pre-keys handed out or dropped
  // (never offered again).
  std::size_t max_used_signatures = 1000;
  std::size_t max_retired_one_time_keys = 10000;
  std::uint64_t max_blob_store_bytes = 2ull << 30;   // all blobs together
  std::uint64_t blob_lifetime_ms = 30ull * 24 * 60 * 60 * 1000;
  std::uint64_t blob_sweep_interval_ms = 60 * 1000;  // how often expired blobs are deleted
  // An inbox answer holds the oldest queued messages up to this many bytes
  // (and at least one); the rest waits for the next fetch.
  std::size_t max_inbox_answer_bytes = 4u << 20;
  // New messages and blob bytes are refused (507) while they would leave less
  // than this free on the state's disk; the rest serves fetches and deletes.
  std::uint64_t min_free_disk_bytes = 64ull << 20;
  // Set aside in the state folder, given back when the disk fills anyway.
  std::uint64_t disk_reserve_bytes = 32ull << 20;
};

struct PreKeyAnswer {
  Bytes bundle;
  Bytes one_time;  // one OneTimePreKeyEntry, or empty when none is left
};

struct InboxAnswer {
  // The sequence number of items[0]; for an empty answer, the number the
  // next queued message will get. Items are consecutive from there.
  std::uint64_t first_sequence = 1;
  std::vector<Bytes> items;
};

class RelayState;

// An upload in progress: bytes go to a temporary file and the blob exists
// only once finish() has committed it. Dropping the writer abandons it.
class BlobWriter {
 public:
  BlobWriter(BlobWriter&& other) noexcept;
  BlobWriter& operator=(BlobWriter&&) = delete;
  BlobWriter(const BlobWriter&) = delete;
  ~BlobWriter();

  // 413 past the blob size limit, 507 when the store is full.
  Checked<void> write(ByteView bytes);
  Checked<void> finish();

 private:
  friend class RelayState;
  BlobWriter(RelayState& state, std::string blob_id, std::filesystem::path temporary, int fd,
             std::uint64_t max_size);
  void abandon();

  RelayState* state_;
  std::string blob_id_;
  std::filesystem::path temporary_;
  int fd_ = -1;
  std::uint64_t max_size_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t reserved_ = 0;  // store space counted for this upload so far
};

// A stored blob opened for reading; the file stays readable while it is open
// even if the blob expires meanwhile.
struct BlobReader {
  int fd = -1;
  std::uint64_t size = 0;
  BlobReader(int fd, std::uint64_t size) : fd(fd), size(size) {}
  BlobReader(BlobReader&& other) noexcept : fd(std::exchange(other.fd, -1)), size(other.size) {}
  BlobReader(const BlobReader&) = delete;
  ~BlobReader();
  // Up to `size` bytes from `offset`; empty at the end or on an error.
  std::size_t read_at(std::uint64_t offset, std::uint8_t* into, std::size_t size) const;
};

class RelayState {
 public:
  // A state folder holding the file layout of earlier relays (a "usernames"
  // file, "accounts" folder or blobs without relay.db) is refused as a whole.
  static std::expected<std::unique_ptr<RelayState>, std::string> open(
      std::optional<std::filesystem::path> state_dir, StateLimits limits, WallClock clock = system_wall_clock());
  ~RelayState();

  RelayState(const RelayState&) = delete;
  RelayState& operator=(const RelayState&) = delete;

  // Usernames: each name belongs to one account, each account holds one name;
  // claiming a new name gives up the old one.
  std::optional<std::string> owner_of(std::string_view name);
  std::string username_of(std::string_view account_id);  // empty when none
  Checked<void> claim_username(std::string_view name, std::string_view account_id);

  // Pre-keys. A base bundle that differs from the one held means the account
  // was built anew, so the one-time pre-keys of its old store are dropped.
  // Each signed upload is taken once: its signature (signatures have one
  // byte form) is remembered, and a repeat is refused (409), so a captured
  // upload cannot roll a bundle back. One-time pre-keys that were handed out
  // or dropped never come back (409).
  Checked<void> put_base_bundle(std::string_view account_id, const Bytes& bundle, ByteView signature);
  Checked<void> add_one_time_keys(std::string_view account_id, const std::vector<OneTimeEntry>& entries,
                                  ByteView signature);
  // The bundle and the oldest one-time pre-key, which is never handed out
  // again; on a full disk the bundle alone, so that nothing is written.
  Checked<PreKeyAnswer> take_prekeys(std::string_view account_id);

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

  // Blobs are written once and never replaced; they expire blob_lifetime_ms
  // after upload, and a thread of the state's own deletes them every
  // blob_sweep_interval_ms (and at once when an upload finds the store
  // full), so their space is reused. `announced_size` (when the request has
  // a length) is checked against the store up front.
  Checked<BlobWriter> begin_blob(std::string_view blob_id, std::optional<std::uint64_t> announced_size,
                                 std::uint64_t max_size);
  std::optional<BlobReader> open_blob(std::string_view blob_id);
  // Deletes the blobs older than their lifetime.
  void expire_blobs();

 private:
  friend class BlobWriter;
  struct PendingMessage;

  RelayState(Database database, std::filesystem::path blob_dir, bool temporary_blob_dir, StateLimits limits,
             WallClock clock);
  std::expected<void, std::string> prepare();
  std::expected<void, std::string> load_blobs();
  void sweep_blobs();
  std::vector<Checked<void>> commit_messages(const std::vector<PendingMessage*>& batch);
  Checked<InboxAnswer> fetch_inbox_once(std::string_view account_id, const InboxAuth& auth);
  std::uint64_t reusable_database_bytes();
  Checked<void> insert_message(const PendingMessage& message);
  bool signature_used(std::string_view account_id, ByteView signature);
  bool remember_signature(std::string_view account_id, ByteView signature);
  std::filesystem::path blob_path(std::string_view blob_id) const;

  // Called by BlobWriter.
  Checked<void> reserve_blob_space(std::uint64_t bytes, bool take);
  void release_blob_space(std::uint64_t bytes);
  Checked<void> commit_blob(BlobWriter& writer);
  void forget_blob_upload(std::string_view blob_id);

  const StateLimits limits_;
  const WallClock clock_;
  const std::filesystem::path blob_dir_;
  const bool temporary_blob_dir_;

  std::mutex mutex_;  // the connection and its statements
  Database db_;
  struct Statements;
  std::unique_ptr<Statements> sql_;
  std::uint64_t page_size_ = 4096;
  std::unique_ptr<DiskSpace> disk_;  // the disk of the state folder, or of the blobs without one
  bool database_on_disk_ = false;

  // Group commit of posted messages: one poster commits what has gathered.
  std::mutex pending_mutex_;
  std::vector<PendingMessage*> pending_;
  std::array<std::condition_variable, 32> wake_slots_;
  std::size_t next_wake_slot_ = 0;
  bool committing_ = false;

  std::mutex blob_mutex_;
  std::uint64_t blob_store_bytes_ = 0;  // stored plus reserved by uploads
  std::set<std::string, std::less<>> blobs_being_written_;

  // The sweeper of expired blobs, woken early only to end.
  std::mutex sweeper_mutex_;
  std::condition_variable sweeper_wake_;
  bool closing_ = false;
  std::thread sweeper_;
};

}  // namespace tessarin::relay
