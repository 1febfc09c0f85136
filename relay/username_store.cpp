#include "relay/username_store.h"

namespace tessarin::relay {

UsernameStore::UsernameStore(StoreDatabase& database)
    : database_(database),
      owner_of_(database.db.prepare("SELECT account FROM usernames WHERE name = ?")),
      username_of_(database.db.prepare("SELECT name FROM usernames WHERE account = ?")),
      drop_username_(database.db.prepare("DELETE FROM usernames WHERE account = ?")),
      insert_username_(database.db.prepare("INSERT INTO usernames(name, account) VALUES(?, ?)")) {}

bool UsernameStore::prepared() const {
  return owner_of_.prepared() && username_of_.prepared() && drop_username_.prepared() &&
         insert_username_.prepared();
}

std::optional<std::string> UsernameStore::owner_of(std::string_view name) {
  std::lock_guard lock(database_.mutex);
  auto& query = owner_of_.bind(name);
  std::optional<std::string> owner;
  if (query.step()) owner = query.text(0);
  query.finish();
  return owner;
}

std::string UsernameStore::username_of(std::string_view account_id) {
  std::lock_guard lock(database_.mutex);
  auto& query = username_of_.bind(account_id);
  std::string name;
  if (query.step()) name = query.text(0);
  query.finish();
  return name;
}

Checked<void> UsernameStore::claim_username(std::string_view name, std::string_view account_id) {
  std::lock_guard lock(database_.mutex);
  Transaction transaction(database_.db);
  if (!transaction.begun()) return storage_failure();
  auto& owner = owner_of_.bind(name);
  std::optional<std::string> held;
  if (owner.step()) held = owner.text(0);
  owner.finish();
  if (owner.failed()) return storage_failure();
  if (held) {
    if (*held != account_id) return refuse(409, "username is taken");
    return {};
  }
  if (!drop_username_.bind(account_id).run() || !insert_username_.bind(name, account_id).run() ||
      !transaction.commit()) {
    return storage_failure();
  }
  return {};
}

}  // namespace tessarin::relay
