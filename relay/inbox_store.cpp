#include "relay/inbox_store.h"

#include <algorithm>
#include <utility>

#include "wire/inbox_auth.h"

namespace tessarin::relay {

struct InboxStore::InboxRow {
  std::uint64_t next_sequence = 1;
  std::uint64_t answered_through = 0;
  std::uint64_t last_fetch_ms = 0;
  bool acknowledged_form = false;
  std::uint64_t queued_count = 0;
  std::uint64_t queued_bytes = 0;

  std::uint64_t first_sequence() const { return next_sequence - queued_count; }
};

struct InboxStore::PendingMessage {
  std::string_view account_id;
  ByteView sealed;
  // Under pending_mutex_: its result once committed, or whether it is its
  // poster's turn to commit what has gathered.
  std::optional<Checked<void>> result;
  bool commits_next = false;
  std::size_t slot = 0;  // the wake-up slot its poster waits on
};

InboxStore::InboxStore(StoreDatabase& database, const StateLimits& limits, const WallClock& clock,
                       PreKeyStore& prekeys, DiskSpace& disk, bool database_on_disk)
    : database_(database),
      limits_(limits),
      clock_(clock),
      prekeys_(prekeys),
      disk_(disk),
      database_on_disk_(database_on_disk),
      inbox_of_(database.db.prepare("SELECT next_sequence, answered_through, last_fetch_ms, acknowledged_form, "
                                    "queued_count, queued_bytes FROM inboxes WHERE account = ?")),
      put_inbox_(database.db.prepare(
          "INSERT INTO inboxes(account, next_sequence, answered_through, last_fetch_ms, acknowledged_form, "
          "queued_count, queued_bytes) VALUES(?, ?, ?, ?, ?, ?, ?) ON CONFLICT(account) DO UPDATE SET "
          "next_sequence = excluded.next_sequence, answered_through = excluded.answered_through, "
          "last_fetch_ms = excluded.last_fetch_ms, acknowledged_form = excluded.acknowledged_form, "
          "queued_count = excluded.queued_count, queued_bytes = excluded.queued_bytes")),
      insert_message_(
          database.db.prepare("INSERT INTO messages(account, sequence, size, body) VALUES(?, ?, ?, ?)")),
      messages_of_(database.db.prepare("SELECT body FROM messages WHERE account = ? ORDER BY sequence")),
      counted_through_(database.db.prepare("SELECT COUNT(*), COALESCE(SUM(size), 0) FROM messages "
                                           "WHERE account = ? AND sequence <= ?")),
      drop_messages_through_(database.db.prepare("DELETE FROM messages WHERE account = ? AND sequence <= ?")),
      free_pages_(database.db.prepare("PRAGMA freelist_count")),
      stamp_used_(database.db.prepare("SELECT 1 FROM inbox_stamps WHERE account = ? AND stamp = ?")),
      record_stamp_(database.db.prepare("INSERT INTO inbox_stamps(account, stamp) VALUES(?, ?)")),
      drop_stamps_before_(database.db.prepare("DELETE FROM inbox_stamps WHERE account = ? AND stamp < ?")) {
  Statement page_size = database.db.prepare("PRAGMA page_size");
  if (page_size.prepared() && page_size.bind().step()) page_size_ = static_cast<std::uint64_t>(page_size.integer(0));
}

bool InboxStore::prepared() const {
  for (const Statement* statement : {&inbox_of_, &put_inbox_, &insert_message_, &messages_of_, &counted_through_,
                                     &drop_messages_through_, &free_pages_, &stamp_used_, &record_stamp_,
                                     &drop_stamps_before_}) {
    if (!statement->prepared()) return false;
  }
  return page_size_ != 0;
}

std::optional<InboxStore::InboxRow> InboxStore::read_inbox(std::string_view account_id) {
  InboxRow row;
  if (inbox_of_.bind(account_id).step()) {
    row.next_sequence = static_cast<std::uint64_t>(inbox_of_.integer(0));
    row.answered_through = static_cast<std::uint64_t>(inbox_of_.integer(1));
    row.last_fetch_ms = static_cast<std::uint64_t>(inbox_of_.integer(2));
    row.acknowledged_form = inbox_of_.integer(3) != 0;
    row.queued_count = static_cast<std::uint64_t>(inbox_of_.integer(4));
    row.queued_bytes = static_cast<std::uint64_t>(inbox_of_.integer(5));
  }
  inbox_of_.finish();
  if (inbox_of_.failed()) return std::nullopt;
  return row;
}

bool InboxStore::write_inbox(std::string_view account_id, const InboxRow& row) {
  return put_inbox_
      .bind(account_id, row.next_sequence, row.answered_through, row.last_fetch_ms, row.acknowledged_form ? 1 : 0,
            row.queued_count, row.queued_bytes)
      .run();
}

Checked<void> InboxStore::insert_message(const PendingMessage& message) {
  auto has_bundle = prekeys_.has_bundle(message.account_id);
  if (!has_bundle) return storage_failure();
  if (!*has_bundle) return refuse(404, "no such account");
  auto inbox = read_inbox(message.account_id);
  if (!inbox) return storage_failure();
  if (inbox->queued_count >= limits_.max_queue_items ||
      inbox->queued_bytes + message.sealed.size() > limits_.max_queue_bytes) {
    return refuse(429, "inbox is full");
  }
  if (!insert_message_
           .bind(message.account_id, inbox->next_sequence, static_cast<std::uint64_t>(message.sealed.size()),
                 message.sealed)
           .run()) {
    return storage_failure();
  }
  inbox->next_sequence += 1;
  inbox->queued_count += 1;
  inbox->queued_bytes += message.sealed.size();
  if (!write_inbox(message.account_id, *inbox)) return storage_failure();
  return {};
}

// One transaction for the whole batch; a refused message (unknown account,
// full inbox) leaves the others alone, a failed write fails them all.
std::vector<Checked<void>> InboxStore::commit_messages(const std::vector<PendingMessage*>& batch) {
  std::vector<Checked<void>> results;
  results.reserve(batch.size());
  std::lock_guard lock(database_.mutex);
  // Each row costs its body and a little; the database's free pages are
  // filled before its file grows.
  std::uint64_t incoming = 0;
  for (const PendingMessage* message : batch) incoming += message->sealed.size() + 256;
  if (database_on_disk_ && !disk_.room_for(incoming, reusable_database_bytes())) {
    results.assign(batch.size(), storage_full());
    return results;
  }
  Transaction transaction(database_.db);
  bool written = transaction.begun();
  for (PendingMessage* message : batch) {
    if (!written) break;
    Checked<void> result = insert_message(*message);
    if (!result && result.error().status == 500) written = false;
    results.push_back(std::move(result));
  }
  if (!written || !transaction.commit()) {
    results.assign(batch.size(), storage_failure_of(database_.db));
  }
  return results;
}

// Group commit: one poster at a time commits every message that has
// gathered, its own included, while the others wait. Waiters are woken by
// their slot (few share one), when their message is committed or when it is
// their turn to commit the next batch, so a commit wakes hardly any thread
// that has nothing to do. The slots outlive every waiter, so they are woken
// after the lock is given up and do not wake only to wait for it.
Checked<void> InboxStore::queue_message(std::string_view account_id, ByteView sealed) {
  PendingMessage mine;
  mine.account_id = account_id;
  mine.sealed = sealed;
  std::unique_lock lock(pending_mutex_);
  mine.slot = next_wake_slot_++ % wake_slots_.size();
  pending_.push_back(&mine);
  if (committing_) {
    wake_slots_[mine.slot].wait(lock, [&mine] { return mine.result || mine.commits_next; });
    if (mine.result) return *mine.result;
  }
  committing_ = true;
  std::vector<PendingMessage*> batch = std::exchange(pending_, {});
  lock.unlock();
  std::vector<Checked<void>> results = commit_messages(batch);
  std::vector<bool> to_wake(wake_slots_.size(), false);
  lock.lock();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    batch[i]->result = std::move(results[i]);
    to_wake[batch[i]->slot] = true;
  }
  if (pending_.empty()) {
    committing_ = false;
  } else {
    pending_.front()->commits_next = true;
    to_wake[pending_.front()->slot] = true;
  }
  Checked<void> answer = *mine.result;
  lock.unlock();
  for (std::size_t slot = 0; slot < to_wake.size(); ++slot) {
    if (to_wake[slot]) wake_slots_[slot].notify_all();
  }
  return answer;
}

std::uint64_t InboxStore::reusable_database_bytes() {
  auto& pages = free_pages_.bind();
  std::uint64_t count = pages.step() ? static_cast<std::uint64_t>(pages.integer(0)) : 0;
  pages.finish();
  return count * page_size_;
}

// A fetch drains the store, so it must work on a full disk: when its few
// writes find no room, the reserve is given back and the fetch runs again.
Checked<InboxAnswer> InboxStore::fetch_inbox(std::string_view account_id, const InboxAuth& auth) {
  std::lock_guard lock(database_.mutex);
  auto answer = fetch_inbox_once(account_id, auth);
  if (!answer && answer.error().status == 507 && disk_.release_reserve()) {
    answer = fetch_inbox_once(account_id, auth);
  }
  return answer;
}

Checked<InboxAnswer> InboxStore::fetch_inbox_once(std::string_view account_id, const InboxAuth& auth) {
  auto failure = [this] { return storage_failure_of(database_.db); };
  Transaction transaction(database_.db);
  if (!transaction.begun()) return failure();
  auto inbox = read_inbox(account_id);
  if (!inbox) return failure();
  // Each signature fetches once. Its timestamp is remembered for as long as
  // the relay would take it (the window on either side of now), so a client
  // whose clock was set back, or ahead and then back, still fetches.
  auto used = row_exists(stamp_used_.bind(account_id, auth.timestamp_ms));
  if (!used) return failure();
  if (*used || auth.timestamp_ms <= inbox->last_fetch_ms) return refuse(403, "inbox signature already used");
  const std::uint64_t now = clock_();
  const std::uint64_t window = static_cast<std::uint64_t>(wire::kInboxAuthWindowMs);
  if (!drop_stamps_before_.bind(account_id, now > window ? now - window : 0).run() ||
      !record_stamp_.bind(account_id, auth.timestamp_ms).run()) {
    return failure();
  }
  if (!auth.acknowledged && inbox->acknowledged_form) return refuse(409, "inbox needs an acknowledged fetch");
  if (auth.acknowledged && *auth.acknowledged > inbox->answered_through) {
    return refuse(400, "acknowledged more than was answered");
  }

  // The acknowledged form drops what it acknowledges, the take form drops
  // what it answers.
  std::uint64_t drop_through =
      auth.acknowledged ? std::min(*auth.acknowledged, inbox->next_sequence - 1) : inbox->next_sequence - 1;
  if (auth.acknowledged && drop_through >= inbox->first_sequence()) {
    auto& counted = counted_through_.bind(account_id, drop_through);
    if (!counted.step()) return failure();
    inbox->queued_count -= static_cast<std::uint64_t>(counted.integer(0));
    inbox->queued_bytes -= static_cast<std::uint64_t>(counted.integer(1));
    counted.finish();
    if (!drop_messages_through_.bind(account_id, drop_through).run()) return failure();
  }

  // The oldest messages, as many as fit the answer.
  InboxAnswer answer;
  answer.first_sequence = inbox->first_sequence();
  std::uint64_t answered_bytes = 0;
  auto& messages = messages_of_.bind(account_id);
  while (messages.step()) {
    Bytes body = messages.bytes(0);
    if (!answer.items.empty() && answered_bytes + body.size() > limits_.max_inbox_answer_bytes) break;
    answered_bytes += body.size();
    answer.items.push_back(std::move(body));
  }
  messages.finish();
  if (messages.failed()) return failure();
  const std::uint64_t last_answered = answer.first_sequence + answer.items.size() - 1;
  if (!auth.acknowledged && !answer.items.empty()) {
    if (!drop_messages_through_.bind(account_id, last_answered).run()) return failure();
    inbox->queued_count -= answer.items.size();
    inbox->queued_bytes -= answered_bytes;
  }
  if (!answer.items.empty()) inbox->answered_through = std::max(inbox->answered_through, last_answered);
  inbox->acknowledged_form = inbox->acknowledged_form || auth.acknowledged.has_value();
  if (!write_inbox(account_id, *inbox) || !transaction.commit()) return failure();
  return answer;
}

}  // namespace tessarin::relay
