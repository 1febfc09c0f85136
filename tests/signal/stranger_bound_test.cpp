// What certified strangers can make the account keep: their sessions are
// bounded in size and number, while the session of anyone we have written to
// keeps everything, across a save and a reopening.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signal/account.h"
#include "tests/support/local_trust_root.h"

namespace tessarin::signal {
namespace {

Account enrolled(const testing::LocalTrustRoot& relay) {
  auto created = Account::create();
  EXPECT_TRUE(created.has_value());
  relay.enroll(created->account);
  return std::move(created->account);
}

// `count` sealed messages from `from` to `to`, in order.
std::vector<Bytes> sealed_messages(Account& from, const Account& to, int count) {
  std::vector<Bytes> out;
  for (int i = 0; i < count; ++i) {
    auto sealed = from.seal(to.account_id(), to_bytes("message " + std::to_string(i)));
    EXPECT_TRUE(sealed.has_value());
    out.push_back(sealed.value_or(Bytes{}));
  }
  return out;
}

TEST(StrangerSessions, AreBoundedWhileAFriendsSessionKeepsEverything) {
  const testing::LocalTrustRoot relay;
  Account ours = enrolled(relay);
  auto our_keys = ours.generate_prekeys(40);
  ASSERT_TRUE(our_keys.has_value());

  // A friend: we started the session and wrote first, then they sent many
  // messages of which only the last has arrived so far.
  Account friend_account = enrolled(relay);
  auto friend_keys = friend_account.generate_prekeys(1);
  ASSERT_TRUE(friend_keys.has_value());
  ASSERT_TRUE(ours.start_session(friend_account.account_id(), friend_keys->base_bundle, friend_keys->one_time[0]));
  ASSERT_TRUE(friend_account.open_sealed(sealed_messages(ours, friend_account, 1)[0]));
  const auto from_friend = sealed_messages(friend_account, ours, 300);
  ASSERT_TRUE(ours.open_sealed(from_friend.back()));

  // Strangers: one that skips as many, and more than the bound allows.
  std::size_t next_one_time = 0;
  const auto stranger_writes = [&](int messages) {
    Account stranger = enrolled(relay);
    EXPECT_TRUE(stranger.start_session(ours.account_id(), our_keys->base_bundle, our_keys->one_time[next_one_time++]));
    EXPECT_TRUE(ours.open_sealed(sealed_messages(stranger, ours, messages).back()));
    return stranger.account_id();
  };
  stranger_writes(300);
  std::vector<std::string> strangers;
  for (std::size_t i = 0; i < kMaxStrangerSessions + 6; ++i) strangers.push_back(stranger_writes(1));

  const auto& sessions = ours.key_store().sessions().records();
  EXPECT_EQ(sessions.size(), kMaxStrangerSessions + 1);
  EXPECT_TRUE(sessions.contains(ProtocolAddress{friend_account.account_id(), 1}));
  for (std::size_t i = 0; i < strangers.size(); ++i) {
    // The most recent strangers stay.
    EXPECT_EQ(sessions.contains(ProtocolAddress{strangers[i], 1}), i >= 6) << i;
  }
  for (const auto& [address, record] : sessions) {
    if (address.name == friend_account.account_id()) continue;
    EXPECT_LE(record.serialize()->size(), kMaxStrangerSessionSize);
  }
  auto blob = ours.to_blob();
  ASSERT_TRUE(blob.has_value());
  EXPECT_LT(blob->size(), 256u * 1024);

  // Reopened, the friend's late messages still open from the kept keys.
  auto reopened = Account::from_blob(*blob);
  ASSERT_TRUE(reopened.has_value());
  for (std::size_t i : {0u, 150u, 298u}) {
    auto late = reopened->open_sealed(from_friend[i]);
    ASSERT_TRUE(late.has_value()) << i << ": " << late.error().text;
    EXPECT_EQ(late->plaintext, to_bytes("message " + std::to_string(i)));
  }
}

}  // namespace
}  // namespace tessarin::signal
