// How fast messages may be posted: honest bursts pass, floods wait.
#include "relay/post_limits.h"

#include <gtest/gtest.h>

#include "relay_fixture.h"

namespace tessarin::relay {
namespace {

using namespace testing;

constexpr const char* kBytes = "application/octet-stream";

TEST(PostLimits, EachAddressHasABudgetPerInboxAndEachInboxOneOverAll) {
  ManualClock clock;
  PostLimiter limiter(PostLimits{.source_burst = 3, .source_per_minute = 60, .inbox_burst = 5, .inbox_per_minute = 120},
                      clock.reader());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(limiter.take("10.0.0.1", "alice")) << i;
  EXPECT_EQ(limiter.take("10.0.0.1", "alice"), 1u) << "past its burst, one address waits a second";
  EXPECT_FALSE(limiter.take("10.0.0.1", "bob")) << "its budget for another inbox is its own";

  EXPECT_FALSE(limiter.take("10.0.0.2", "alice"));
  EXPECT_FALSE(limiter.take("10.0.0.2", "alice"));
  EXPECT_TRUE(limiter.take("10.0.0.2", "alice")) << "the inbox's budget over all addresses is spent";
  EXPECT_TRUE(limiter.take("10.0.0.3", "alice"));

  // Half a second refills the inbox by one, not yet the first address.
  clock.advance(500);
  EXPECT_TRUE(limiter.take("10.0.0.1", "alice"));
  EXPECT_FALSE(limiter.take("10.0.0.3", "alice"));
  EXPECT_TRUE(limiter.take("10.0.0.3", "alice"));
  // A long pause refills every budget to its burst and no further.
  clock.advance(3'600'000);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(limiter.take("10.0.0.1", "alice")) << i;
  EXPECT_TRUE(limiter.take("10.0.0.1", "alice"));
}

TEST(PostLimits, AClockSetBackRefillsNothing) {
  ManualClock clock;
  PostLimiter limiter(PostLimits{.source_burst = 1, .source_per_minute = 60, .inbox_burst = 10, .inbox_per_minute = 600},
                      clock.reader());
  EXPECT_FALSE(limiter.take("10.0.0.1", "alice"));
  *clock.now -= 3'600'000;
  EXPECT_TRUE(limiter.take("10.0.0.1", "alice"));
}

// The relay's default limits over HTTP: a friend's burst of 500 messages
// goes through at once; a flood past the burst is refused with the time
// to wait, and trickles in at the steady rate after that.
TEST(PostLimits, RelayLetsAnHonestBurstThroughAndSlowsAFlood) {
  ManualClock clock;
  RelayConfig config = config_with(0);
  config.clock = clock.reader();
  RunningRelay relay(std::move(config));
  auto http = relay.client();
  Account alice = new_account();
  Account bob = new_account();
  publish(http, alice, 1);
  publish(http, bob, 1);
  const std::string to_alice = "/messages/" + alice.account_id();
  auto post = [&http](const std::string& path) { return http.Post(path.c_str(), std::string(100, 'm'), kBytes); };

  for (int i = 0; i < 500; ++i) ASSERT_EQ(status_of(post(to_alice)), 200) << "message " << i;
  int more = 0;
  while (more < 1000 && status_of(post(to_alice)) == 200) ++more;
  EXPECT_EQ(more, 100);
  auto refused = post(to_alice);
  ASSERT_EQ(status_of(refused), 429);
  EXPECT_EQ(refused->get_header_value("Retry-After"), "1");
  EXPECT_EQ(status_of(post("/messages/" + bob.account_id())), 200);

  clock.advance(1000);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(status_of(post(to_alice)), 200) << i;
  EXPECT_EQ(status_of(post(to_alice)), 429);
  auto items = wire::split_frames(body_of(http.Get(to_alice.c_str(), inbox_auth(alice))));
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(items->size(), 610u);
}

}  // namespace
}  // namespace tessarin::relay
