// Usernames: each name belongs to one account, each account holds one name;
// claiming a new name gives up the old one. Table usernames.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "relay/store.h"

namespace tessarin::relay {

class UsernameStore {
 public:
  // False from prepared() when a statement did not compile.
  explicit UsernameStore(StoreDatabase& database);
  bool prepared() const;

  std::optional<std::string> owner_of(std::string_view name);
  std::string username_of(std::string_view account_id);  // empty when none
  Checked<void> claim_username(std::string_view name, std::string_view account_id);

 private:
  StoreDatabase& database_;
  Statement owner_of_, username_of_, drop_username_, insert_username_;
};

}  // namespace tessarin::relay
