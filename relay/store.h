// What the relay's stores (username_store.h, prekey_store.h, inbox_store.h,
// blob_store.h) share: their limits, the clock they read, the one database
// connection with the lock that serialises it, and the storage failures they
// answer with. relay/state.h owns all of it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "relay/database.h"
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

// The connection every store prepares its statements on. A store holds
// `mutex` while it uses the connection or any of its statements.
struct StoreDatabase {
  explicit StoreDatabase(Database database) : db(std::move(database)) {}
  std::mutex mutex;
  Database db;
};

inline std::unexpected<Refusal> storage_failure() { return refuse(500, "cannot write the relay's database"); }
inline std::unexpected<Refusal> storage_full() {
  return refuse(507, "the relay's storage is full; try again later");
}
// What a failed write answers: full or failed, as the database says.
inline std::unexpected<Refusal> storage_failure_of(const Database& db) {
  return db.last_failure_was_full() ? storage_full() : storage_failure();
}

// Whether the query answers a row; none on an error.
inline std::optional<bool> row_exists(Statement& query) {
  bool found = query.step();
  query.finish();
  if (query.failed()) return std::nullopt;
  return found;
}

}  // namespace tessarin::relay
