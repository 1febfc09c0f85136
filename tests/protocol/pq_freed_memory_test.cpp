// The keys a post-quantum chain keeps for skipped messages must not be left
// in freed heap memory when their storage grows, is trimmed or is cleared.
#include <gtest/gtest.h>

#include <vector>

#include "protocol/pq/chain.h"
#include "tests/support/freed_memory_watch.h"

namespace tessarin::protocol::pq {
namespace {

using Watch = tessarin::testing::FreedMemoryWatch;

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
