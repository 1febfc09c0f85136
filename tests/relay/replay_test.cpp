// Captured signed uploads sent again: each is taken once, so a replay cannot
// put handed-out one-time pre-keys back on offer or roll a bundle back.
#include <gtest/gtest.h>

#include "relay/database.h"
#include "relay/server.h"
#include "relay_fixture.h"

namespace tessarin::relay {
namespace {

using namespace testing;

// Sent as the Content-Type of every upload in this file, since the bodies are raw frame bytes.
constexpr const char* kBytes = "application/octet-stream";

class Replays : public ::testing::Test {
 protected:
  // Members are built in declaration order, so relay_ is already running when http_ takes a client
  // from it. Moving http_ above relay_ would ask a relay that does not exist yet.
  Replays() : relay_(config_with(0)), alice_(new_account()), http_(relay_.client()) {}

  // Only the status is kept. In these tests, 409 is how the relay refuses a replayed upload.
  int put(const std::string& path, const Bytes& body) {
    return status_of(http_.Put(path.c_str(), as_string(body), kBytes));
  }
  // The bundle and one-time entry a sender gets now.
  std::pair<Bytes, Bytes> take_prekeys(const std::string& id) {
    // Each GET hands out and consumes the oldest one-time entry, so calling this is itself a step
    // of the test and not a read-only look.
    auto items = wire::split_frames(body_of(http_.Get(("/prekey/" + id).c_str())));
    EXPECT_TRUE(items.has_value() && items->size() == 2);
    // On a malformed answer the expectation above records the failure and an empty pair comes
    // back, so the caller's comparison fails instead of indexing a missing frame.
    if (!items || items->size() != 2) return {};
    return {(*items)[0], (*items)[1]};
  }

  RunningRelay relay_;
  Account alice_;
  httplib::Client http_;
};

TEST_F(Replays, HandedOutOneTimePreKeysDoNotComeBack) {
  auto prekeys = alice_.generate_prekeys(2);
  ASSERT_TRUE(prekeys.has_value());
  const std::string id = alice_.account_id();
  ASSERT_EQ(put("/prekey/" + id, prekey_body(alice_, "base", prekeys->base_bundle)), 200);
  Bytes upload = prekey_body(alice_, "onetime", wire::join_frames(prekeys->one_time));
  ASSERT_EQ(put("/onetime/" + id, upload), 200);

  // The first take retires one_time[0]. From here on, the relay must refuse that key in any
  // upload.
  EXPECT_EQ(take_prekeys(id).second, prekeys->one_time[0]);
  // The same upload again, and the handed-out key signed anew.
  EXPECT_EQ(put("/onetime/" + id, upload), 409);
  // Freshly signed, so this body's signature is unseen. The 409 can only come from the relay
  // remembering the retired key itself.
  EXPECT_EQ(put("/onetime/" + id, prekey_body(alice_, "onetime", wire::join_frames(
                                                                     std::vector<Bytes>{prekeys->one_time[0]}))),
            409);
  // Neither refused upload touched the pool: only one_time[1] is left, and after it the second
  // frame comes back empty.
  EXPECT_EQ(take_prekeys(id).second, prekeys->one_time[1]);
  EXPECT_TRUE(take_prekeys(id).second.empty()) << "a handed-out key was offered again";

  // Fresh keys are still welcome.
  auto more = alice_.generate_prekeys(1);
  ASSERT_TRUE(more.has_value());
  // A key never handed out passes the retired-key check, and its new signature passes the
  // signature check.
  EXPECT_EQ(put("/onetime/" + id, prekey_body(alice_, "onetime", wire::join_frames(more->one_time))), 200);
  EXPECT_EQ(take_prekeys(id).second, more->one_time[0]);
}

TEST_F(Replays, AnOldBundleUploadCannotRollTheBundleBack) {
  // One account number built twice (as on two computers): two bundles.
  auto created = signal::Account::create();
  ASSERT_TRUE(created.has_value());
  Account first = std::move(created->account);
  // Rebuilding from the number gives the same account id but different pre-keys, as the ASSERT_NE
  // below confirms.
  auto second = signal::Account::from_account_number(created->account_number);
  ASSERT_TRUE(second.has_value());
  const std::string id = first.account_id();
  ASSERT_EQ(second->account_id(), id);
  auto first_keys = first.generate_prekeys(1);
  // No one-time keys, so once this bundle is up the pool should be empty.
  auto second_keys = second->generate_prekeys(0);
  ASSERT_TRUE(first_keys.has_value() && second_keys.has_value());
  ASSERT_NE(first_keys->base_bundle, second_keys->base_bundle);

  Bytes first_bundle_upload = prekey_body(first, "base", first_keys->base_bundle);
  Bytes first_one_time_upload = prekey_body(first, "onetime", wire::join_frames(first_keys->one_time));
  ASSERT_EQ(put("/prekey/" + id, first_bundle_upload), 200);
  ASSERT_EQ(put("/onetime/" + id, first_one_time_upload), 200);
  // A different base bundle for the same id replaces the first one and drops the pool uploaded
  // with it.
  ASSERT_EQ(put("/prekey/" + id, prekey_body(*second, "base", second_keys->base_bundle)), 200);

  // The first computer's captured uploads, replayed: refused, nothing changes.
  EXPECT_EQ(put("/prekey/" + id, first_bundle_upload), 409);
  EXPECT_EQ(put("/onetime/" + id, first_one_time_upload), 409);
  // Would catch a refusal that still changed state: the bundle must be the second one's and the
  // pool must stay empty.
  auto [bundle, one_time] = take_prekeys(id);
  EXPECT_EQ(bundle, second_keys->base_bundle);
  EXPECT_TRUE(one_time.empty()) << "a key of the replaced store came back";

  // The first computer publishing anew signs anew: a normal publish.
  EXPECT_EQ(put("/prekey/" + id, prekey_body(first, "base", first_keys->base_bundle)), 200);
  EXPECT_EQ(take_prekeys(id).first, first_keys->base_bundle);
}

// What the relay remembers to refuse replays is bounded per account: the
// newest signatures and retired one-time pre-keys stay, the oldest go.
TEST(ReplayMemory, KeepsTheNewestSignaturesAndRetiredKeysPerAccount) {
  TemporaryFolder folder;
  RelayConfig config = config_with(0, folder.path);
  config.limits.max_used_signatures = 3;
  config.limits.max_retired_one_time_keys = 4;
  RunningRelay relay(std::move(config));
  auto http = relay.client();
  Account alice = new_account();
  const std::string id = alice.account_id();
  auto put = [&http](const std::string& path, const Bytes& body) {
    return status_of(http.Put(path.c_str(), as_string(body), kBytes));
  };
  auto prekeys = alice.generate_prekeys(10);
  ASSERT_TRUE(prekeys.has_value());
  Bytes newest;
  // Five base uploads give five distinct signatures against a cap of three; `newest` ends holding
  // the fifth.
  for (int i = 0; i < 5; ++i) {
    newest = prekey_body(alice, "base", prekeys->base_bundle);
    ASSERT_EQ(put("/prekey/" + id, newest), 200);
  }
  ASSERT_EQ(put("/onetime/" + id, prekey_body(alice, "onetime", wire::join_frames(prekeys->one_time))), 200);
  // Ten takes retire all ten keys, and the cap of four keeps one_time[6] to one_time[9].
  for (int i = 0; i < 10; ++i) ASSERT_EQ(status_of(http.Get(("/prekey/" + id).c_str())), 200);
  // Seventh signature. The kept three are the fifth base upload, the one-time upload and this one,
  // so `newest` is still remembered.
  ASSERT_EQ(put("/prekey/" + id, prekey_body(alice, "base", prekeys->base_bundle)), 200);

  auto database = Database::open(folder.path / "relay.db");
  ASSERT_TRUE(database.has_value());
  auto rows = [&](const char* sql) {
    Statement count = database->prepare(sql);
    // Yields -1 when the query gives no row, so a failed read can never equal an expected count.
    return count.bind(id).step() ? count.integer(0) : -1;
  };
  EXPECT_EQ(rows("SELECT COUNT(*) FROM used_upload_signatures WHERE account = ?"), 3);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM retired_one_time WHERE account = ?"), 4);
  EXPECT_EQ(put("/prekey/" + id, newest), 409) << "a recent upload is still refused";
  // one_time[9] was retired last and so stays within the four kept. The body is freshly signed, so
  // only the retired-key memory can refuse it.
  EXPECT_EQ(put("/onetime/" + id, prekey_body(alice, "onetime", wire::join_frames(std::vector<Bytes>{
                                                                     prekeys->one_time[9]}))),
            409)
      << "a recently handed-out key is still refused";
}

}  // namespace
}  // namespace tessarin::relay
