// Writing and reading the account blob must not leave private keys behind in
// freed heap memory. This executable replaces the global allocation functions
// so that every block is searched for a watched key just before it is freed.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "signal/account.h"

namespace {

std::array<std::uint8_t, 32> watched{};
std::atomic<bool> watching{false};
std::atomic<int> blocks_with_key{0};

void inspect(void* block, std::size_t size) {
  if (!block || !watching.load(std::memory_order_relaxed) || size < watched.size()) return;
  const auto* bytes = static_cast<const std::uint8_t*>(block);
  if (std::search(bytes, bytes + size, watched.begin(), watched.end()) != bytes + size) ++blocks_with_key;
}

void* allocate(std::size_t size) {
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}

void release(void* block) {
  if (block) inspect(block, malloc_usable_size(block));
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }

namespace tessarin::signal {
namespace {

struct Watch {
  explicit Watch(const std::array<std::uint8_t, 32>& key) {
    watched = key;
    blocks_with_key = 0;
    watching = true;
  }
  ~Watch() {
    watching = false;
    watched.fill(0);
  }
  int found() const { return blocks_with_key.load(); }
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
  const auto one_time = store.pre_keys().records().begin()->second.key_pair.private_key.raw();
  struct Case {
    const char* key_name;
    std::array<std::uint8_t, 32> key;
  };
  const std::vector<Case> cases = {
      {"identity key", store.identity().fetch_own_key_pair().private_key.raw()},
      {"one-time pre-key", one_time},
  };
  for (const auto& c : cases) {
    auto blob = account.to_blob();
    ASSERT_TRUE(blob.has_value());
    {
      Watch watch(c.key);
      auto written = account.to_blob();
      ASSERT_TRUE(written.has_value());
      EXPECT_EQ(watch.found(), 0) << c.key_name << " left in freed memory by to_blob";
      std::fill(written->begin(), written->end(), 0);
    }
    std::optional<Expected<Account>> read;  // freed after the watch ends
    {
      Watch watch(c.key);
      read = Account::from_blob(*blob);
      ASSERT_TRUE(read->has_value());
      EXPECT_EQ(watch.found(), 0) << c.key_name << " left in freed memory by from_blob";
    }
    std::fill(blob->begin(), blob->end(), 0);
  }
}

}  // namespace
}  // namespace tessarin::signal
