// Writing and reading the account blob must not leave private keys behind in
// freed heap memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "signal/account.h"
#include "tests/support/freed_memory_watch.h"

namespace tessarin::signal {
namespace {

struct Watch : tessarin::testing::FreedMemoryWatch {
  // Watches freed memory for this one 32-byte key.
  explicit Watch(const std::array<std::uint8_t, 32>& key) : FreedMemoryWatch({key}) {}
};

Account account_with_keys() {
  auto created = Account::create();
  EXPECT_TRUE(created.has_value());
  Account account = std::move(created->account);
  auto keys = account.generate_prekeys(3);
  EXPECT_TRUE(keys.has_value());
  return account;
}

TEST(FreedMemory, HoldsNoPrivateKeyAfterWritingOrReadingTheAccount) {
  Account account = account_with_keys();
  const KeyStore& store = account.key_store();
  // The raw private half of one of the three one-time pre-keys, whichever the records list first.
  const auto one_time = store.pre_keys().records().begin()->second.key_pair.private_key.raw();
  struct Case {
    const char* key_name;
    std::array<std::uint8_t, 32> key;
  };
  const std::vector<Case> cases = {
      {"identity key", store.identity().get_identity_key_pair()->private_key.raw()},
      {"one-time pre-key", one_time},
  };
  for (const auto& c : cases) {
    // Made before any watch starts, so producing it is not counted and the read below has input.
    auto blob = account.to_blob();
    ASSERT_TRUE(blob.has_value());
    {
      Watch watch(c.key);
      auto written = account.to_blob();
      ASSERT_TRUE(written.has_value());
      EXPECT_EQ(watch.found(), 0) << c.key_name << " left in freed memory by to_blob";
      // `written` is destroyed before `watch`, inside the watched span, so it is zeroed first; its
      // bytes would otherwise count as a leak.
      std::fill(written->begin(), written->end(), 0);
    }
    std::optional<Expected<Account>> read;  // freed after the watch ends
    {
      Watch watch(c.key);
      // The Account read back holds the keys legitimately, so it lives outside the watch scope and
      // is freed only after the watch ends.
      read = Account::from_blob(*blob);
      ASSERT_TRUE(read->has_value());
      EXPECT_EQ(watch.found(), 0) << c.key_name << " left in freed memory by from_blob";
    }
    // Zeroed for the same reason before the next case frees it.
    std::fill(blob->begin(), blob->end(), 0);
  }
}

}  // namespace
}  // namespace tessarin::signal
