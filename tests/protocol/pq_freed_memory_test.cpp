// The keys a post-quantum chain keeps for skipped messages must not be left
// in freed heap memory when their storage grows, is trimmed or is cleared.
// This executable replaces the global allocation functions so that every
// block is searched for a watched key just before it is freed.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "protocol/pq_chain.h"

namespace {

using tessarin::protocol::pq::MessageKey;

std::vector<MessageKey>* watched = nullptr;  // set only while a Watch lives
std::atomic<int> blocks_with_key{0};

void inspect(void* block, std::size_t size) {
  if (!block || !watched || size < sizeof(MessageKey)) return;
  const auto* bytes = static_cast<const std::uint8_t*>(block);
  for (const MessageKey& key : *watched) {
    if (std::search(bytes, bytes + size, key.begin(), key.end()) != bytes + size) {
      ++blocks_with_key;
      return;
    }
  }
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

namespace tessarin::protocol::pq {
namespace {

// Watches `keys` in every block freed while it lives.
class Watch {
 public:
  explicit Watch(const std::vector<MessageKey>& keys) : keys_(keys) {
    blocks_with_key = 0;
    watched = &keys_;
  }
  ~Watch() { watched = nullptr; }
  int found() const { return blocks_with_key.load(); }

 private:
  std::vector<MessageKey> keys_;
};

TEST(PqChainFreedMemory, HoldsNoSkippedKeyWhenTheKeptKeysGrowOrAreCleared) {
  const ChainParams window{25'000, 200};
  Chain sender = Chain::start(Bytes(32, 9), Direction::AToB, window);
  Chain receiver = Chain::start(Bytes(32, 9), Direction::BToA, window);
  std::vector<MessageKey> keys;
  for (int i = 0; i < 150; ++i) {
    auto key = sender.send_key(0);
    ASSERT_TRUE(key.has_value());
    keys.push_back(key->second);
  }
  const std::vector<MessageKey> skipped(keys.begin(), keys.end() - 1);

  {
    // 149 keys kept one by one: their storage grows many times.
    Watch watch(skipped);
    ASSERT_TRUE(receiver.receive_key(0, 150).has_value());
    EXPECT_EQ(watch.found(), 0) << "a kept key left behind when the storage grew";
  }
  {
    // Taking kept keys out moves others into the gaps.
    Watch watch(skipped);
    for (std::uint32_t index : {1u, 75u, 149u}) ASSERT_TRUE(receiver.receive_key(0, index).has_value());
    EXPECT_EQ(watch.found(), 0) << "a kept key left behind when one was taken";
  }
  {
    // A jump past the window drops every kept key at once; the storage they
    // were in is freed with the chain.
    Watch watch(skipped);
    ASSERT_TRUE(receiver.receive_key(0, 150 + 2 * window.max_ooo_keys).has_value());
    Chain copy = receiver;
    copy = sender;
    { Chain gone = std::move(receiver); }
    EXPECT_EQ(watch.found(), 0) << "a kept key left behind when they were dropped";
  }
}

}  // namespace
}  // namespace tessarin::protocol::pq
