#include "relay/prekey_store.h"

namespace tessarin::relay {

PreKeyStore::PreKeyStore(StoreDatabase& database, const StateLimits& limits, const WallClock& clock)
    : database_(database),
      limits_(limits),
      clock_(clock),
      bundle_of_(database.db.prepare("SELECT bundle FROM bundles WHERE account = ?")),
      has_bundle_(database.db.prepare("SELECT 1 FROM bundles WHERE account = ?")),
      put_bundle_(database.db.prepare("INSERT INTO bundles(account, bundle) VALUES(?, ?) "
                                      "ON CONFLICT(account) DO UPDATE SET bundle = excluded.bundle")),
      retire_all_one_time_(database.db.prepare("INSERT OR IGNORE INTO retired_one_time(account, entry, retired_ms) "
                                               "SELECT account, entry, ? FROM one_time WHERE account = ?")),
      drop_all_one_time_(database.db.prepare("DELETE FROM one_time WHERE account = ?")),
      signature_used_(
          database.db.prepare("SELECT 1 FROM used_upload_signatures WHERE account = ? AND signature = ?")),
      remember_signature_(
          database.db.prepare("INSERT INTO used_upload_signatures(account, signature, used_ms) VALUES(?, ?, ?)")),
      forget_old_signatures_(database.db.prepare(
          "DELETE FROM used_upload_signatures WHERE account = ?1 AND signature IN (SELECT signature FROM "
          "used_upload_signatures WHERE account = ?1 ORDER BY used_ms DESC LIMIT -1 OFFSET ?2)")),
      forget_old_retired_(database.db.prepare(
          "DELETE FROM retired_one_time WHERE account = ?1 AND entry IN (SELECT entry FROM "
          "retired_one_time WHERE account = ?1 ORDER BY retired_ms DESC LIMIT -1 OFFSET ?2)")),
      entry_retired_(database.db.prepare("SELECT 1 FROM retired_one_time WHERE account = ? AND entry = ?")),
      drop_one_time_id_(database.db.prepare("DELETE FROM one_time WHERE account = ? AND key_id = ?")),
      insert_one_time_(database.db.prepare("INSERT INTO one_time(account, key_id, entry) VALUES(?, ?, ?)")),
      trim_one_time_(database.db.prepare("DELETE FROM one_time WHERE position IN (SELECT position FROM one_time "
                                         "WHERE account = ? ORDER BY position DESC LIMIT -1 OFFSET ?)")),
      oldest_one_time_(database.db.prepare("SELECT position, entry FROM one_time WHERE account = ? "
                                           "ORDER BY position LIMIT 1")),
      drop_one_time_position_(database.db.prepare("DELETE FROM one_time WHERE position = ?")),
      retire_entry_(database.db.prepare(
          "INSERT OR IGNORE INTO retired_one_time(account, entry, retired_ms) VALUES(?, ?, ?)")) {}

bool PreKeyStore::prepared() const {
  for (const Statement* statement :
       {&bundle_of_, &has_bundle_, &put_bundle_, &retire_all_one_time_, &drop_all_one_time_, &signature_used_,
        &remember_signature_, &forget_old_signatures_, &forget_old_retired_, &entry_retired_, &drop_one_time_id_,
        &insert_one_time_, &trim_one_time_, &oldest_one_time_, &drop_one_time_position_, &retire_entry_}) {
    if (!statement->prepared()) return false;
  }
  return true;
}

std::optional<bool> PreKeyStore::has_bundle(std::string_view account_id) {
  return row_exists(has_bundle_.bind(account_id));
}

bool PreKeyStore::signature_used(std::string_view account_id, ByteView signature) {
  return row_exists(signature_used_.bind(account_id, signature)).value_or(true);
}

// Remembers an upload's signature and forgets the account's oldest beyond
// the limit (and its oldest retired one-time pre-keys likewise): replays of
// uploads that old are the price of a table that does not grow forever.
bool PreKeyStore::remember_signature(std::string_view account_id, ByteView signature) {
  return remember_signature_.bind(account_id, signature, clock_()).run() &&
         forget_old_signatures_.bind(account_id, static_cast<std::uint64_t>(limits_.max_used_signatures)).run() &&
         forget_old_retired_.bind(account_id, static_cast<std::uint64_t>(limits_.max_retired_one_time_keys)).run();
}

Checked<void> PreKeyStore::put_base_bundle(std::string_view account_id, const Bytes& bundle, ByteView signature) {
  std::lock_guard lock(database_.mutex);
  Transaction transaction(database_.db);
  if (!transaction.begun()) return storage_failure();
  if (signature_used(account_id, signature)) return refuse(409, "this upload was taken already");
  auto& held = bundle_of_.bind(account_id);
  bool rebuilt = held.step() && held.bytes(0) != bundle;
  held.finish();
  if (held.failed() || !remember_signature(account_id, signature)) return storage_failure();
  if (rebuilt && (!retire_all_one_time_.bind(clock_(), account_id).run() ||
                  !drop_all_one_time_.bind(account_id).run())) {
    return storage_failure();
  }
  if (!put_bundle_.bind(account_id, bundle).run() || !transaction.commit()) return storage_failure();
  return {};
}

Checked<void> PreKeyStore::add_one_time_keys(std::string_view account_id, const std::vector<OneTimeEntry>& entries,
                                             ByteView signature) {
  std::lock_guard lock(database_.mutex);
  Transaction transaction(database_.db);
  if (!transaction.begun()) return storage_failure();
  if (signature_used(account_id, signature)) return refuse(409, "this upload was taken already");
  for (const OneTimeEntry& entry : entries) {
    auto retired = row_exists(entry_retired_.bind(account_id, entry.encoded));
    if (!retired) return storage_failure();
    if (*retired) return refuse(409, "one-time pre-key was used already");
  }
  if (!remember_signature(account_id, signature)) return storage_failure();
  for (const OneTimeEntry& entry : entries) {
    // A new key under an id already held replaces it: only one can be in the store.
    if (!drop_one_time_id_.bind(account_id, entry.id).run() ||
        !insert_one_time_.bind(account_id, entry.id, entry.encoded).run()) {
      return storage_failure();
    }
  }
  if (!trim_one_time_.bind(account_id, static_cast<std::uint64_t>(limits_.max_one_time_keys)).run() ||
      !transaction.commit()) {
    return storage_failure();
  }
  return {};
}

Checked<PreKeyAnswer> PreKeyStore::take_prekeys(std::string_view account_id) {
  std::lock_guard lock(database_.mutex);
  Transaction transaction(database_.db);
  if (!transaction.begun()) return storage_failure();
  PreKeyAnswer answer;
  auto& bundle = bundle_of_.bind(account_id);
  bool found = bundle.step();
  if (found) answer.bundle = bundle.bytes(0);
  bundle.finish();
  if (bundle.failed()) return storage_failure();
  if (!found) return refuse(404, "no bundle published");

  auto& oldest = oldest_one_time_.bind(account_id);
  std::optional<std::int64_t> position;
  if (oldest.step()) {
    position = oldest.integer(0);
    answer.one_time = oldest.bytes(1);
  }
  oldest.finish();
  if (oldest.failed()) return storage_failure();
  if (position) {
    if (!drop_one_time_position_.bind(*position).run() ||
        !retire_entry_.bind(account_id, answer.one_time, clock_()).run() || !transaction.commit()) {
      if (!database_.db.last_failure_was_full()) return storage_failure();
      // A full disk cannot record the key as handed out, so none is handed
      // out: the bundle alone still sets up a session.
      answer.one_time.clear();
    }
  }
  return answer;
}

}  // namespace tessarin::relay
