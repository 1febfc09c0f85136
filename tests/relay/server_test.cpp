// The relay over HTTP, driven the way the relay client drives it: real
// accounts, real signatures, proofs of work, and the client's own session
// set-up and sealing on the relay's answers.
#include "relay/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <chrono>
#include <set>
#include <thread>

#include "protocol/certificates.h"
#include "relay_fixture.h"
#include "wire/inbox_auth.h"
#include "wire/signing.h"

namespace tessarin::relay {
namespace {

using namespace testing;

// The relay in RelayServer tests runs at this difficulty, and every proof of work here is made for
// it.
constexpr std::uint32_t kDifficulty = 6;
constexpr const char* kBytes = "application/octet-stream";

class RelayServer : public ::testing::Test {
 protected:
  explicit RelayServer(RelayConfig config = config_with(kDifficulty)) : relay_(std::move(config)) {}

  // Each helper call builds its own client, so the threads in ConcurrentPostsAreAllQueued never
  // share one.
  httplib::Client client() { return relay_.client(); }

  httplib::Result post(const std::string& path, const Bytes& body) {
    auto http = client();
    return http.Post(path.c_str(), as_string(body), kBytes);
  }
  httplib::Result put(const std::string& path, const Bytes& body) {
    auto http = client();
    return http.Put(path.c_str(), as_string(body), kBytes);
  }
  httplib::Result get(const std::string& path, const httplib::Headers& headers = {}) {
    auto http = client();
    return http.Get(path.c_str(), headers);
  }

  // The certificate as the relay issues it to the account, pinned with the trust root.
  Bytes obtain_certificate(Account& account) {
    auto answer = post("/certificate/" + account.account_id(),
                       certificate_body(account, proof_of_work("cert", account.account_id(), "", kDifficulty)));
    EXPECT_EQ(status_of(answer), 200);
    Bytes certificate = body_of(answer);
    // Pins the relay's trust root into the account together with its certificate.
    // CarriesASealedMessageFromBundleToInbox needs this before seal and unseal.
    account.set_certificate(certificate, body_of(get("/trustroot")));
    return certificate;
  }

  std::vector<Bytes> fetch_inbox(const Account& account) {
    // inbox_auth signs a fresh header on every call; a reused header is refused, as
    // InboxIsHandedOutOnceInOrderAndOnlyToItsOwner shows.
    auto answer = get("/messages/" + account.account_id(), inbox_auth(account));
    EXPECT_EQ(status_of(answer), 200);
    auto items = wire::split_frames(body_of(answer));
    EXPECT_TRUE(items.has_value());
    // An empty body splits into no frames, so an empty inbox comes back as an empty vector. A
    // parse failure also gives an empty vector, after the expectation has recorded it.
    return items.value_or(std::vector<Bytes>{});
  }

  RunningRelay relay_;
};

TEST_F(RelayServer, TrustRootIsTheSerializedKeyAndStable) {
  Bytes first = body_of(get("/trustroot"));
  // The serialized key is 33 bytes, starting with the type byte the relay's keys carry.
  ASSERT_EQ(first.size(), 33u);
  EXPECT_EQ(first[0], 0x05);
  EXPECT_EQ(first, relay_.relay->keys().trust_root_public().serialize());
  EXPECT_EQ(body_of(get("/trustroot")), first);
}

TEST_F(RelayServer, PowAnswersTheDifficulty) {
  auto answer = get("/pow");
  ASSERT_EQ(status_of(answer), 200);
  EXPECT_EQ(answer->body, std::to_string(kDifficulty));
}

TEST_F(RelayServer, IssuesASenderCertificateThatValidatesUnderTheTrustRoot) {
  Account alice = new_account();
  Bytes certificate = obtain_certificate(alice);
  auto parsed = protocol::SenderCertificate::parse(certificate);
  ASSERT_TRUE(parsed.has_value());
  auto trust_root = protocol::PublicKey::parse(body_of(get("/trustroot")));
  ASSERT_TRUE(trust_root.has_value());
  std::uint64_t now = signal::now_millis();
  EXPECT_TRUE(parsed->validate(*trust_root, now));
  EXPECT_EQ(parsed->sender_uuid, alice.account_id());
  // Issued for device 1 with no phone number, and bound to the identity key that signed the
  // request.
  EXPECT_EQ(parsed->device_id, 1u);
  EXPECT_EQ(parsed->key.serialize(), alice.identity_key());
  EXPECT_FALSE(parsed->sender_e164.has_value());
  // Thirty days by default, give or take the test's own run time.
  constexpr std::uint64_t kThirtyDays = 30ull * 24 * 3600 * 1000;
  EXPECT_NEAR(static_cast<double>(parsed->expiration), static_cast<double>(now + kThirtyDays), 60'000.0);
  // Still valid two minutes before the nominal expiry, allowing for the test's own run time.
  EXPECT_TRUE(parsed->validate(*trust_root, now + kThirtyDays - 120'000));
}

TEST_F(RelayServer, RefusesBadCertificateRequests) {
  Account alice = new_account();
  Account mallory = new_account();
  const std::string& id = alice.account_id();
  struct Case {
    const char* name;
    std::string path;
    Bytes body;
    int status;
  };
  // "wrong id in path" carries a proof made for mallory's id, so it passes the proof and is
  // refused by the key check. "upper-case id" is refused as 400 before any signature is looked at.
  // A body one byte over the limit gets 413.
  const std::vector<Case> cases = {
      {"wrong id in path", "/certificate/" + mallory.account_id(),
       certificate_body(alice, proof_of_work("cert", mallory.account_id(), "", kDifficulty)), 403},
      {"signature over another id", "/certificate/" + id,
       certificate_body(alice, proof_of_work("cert", id, "", kDifficulty), mallory.account_id()), 403},
      {"missing proof of work", "/certificate/" + id, certificate_body(alice, std::nullopt), 403},
      {"failed proof of work", "/certificate/" + id,
       certificate_body(alice, weak_proof_of_work("cert", id, "", kDifficulty)), 403},
      {"not a frame list", "/certificate/" + id, Bytes{0xff, 0xff, 0xff, 0xff}, 400},
      {"upper-case id", "/certificate/" + std::string(32, 'A'), certificate_body(alice, std::nullopt), 400},
      {"oversized body", "/certificate/" + id, Bytes(kMaxSignedBodySize + 1, 0), 413},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status_of(post(c.path, c.body)), c.status) << c.name;
  }
}

TEST(RelayCertificateDays, ExpiryFollowsTheSetting) {
  RelayConfig config = config_with(0);
  // Difficulty 0, so the certificate request below needs no nonce.
  config.certificate_days = 2;
  RunningRelay relay(std::move(config));
  Account alice = new_account();
  auto http = relay.client();
  auto answer = http.Post(("/certificate/" + alice.account_id()).c_str(),
                          as_string(certificate_body(alice, std::nullopt)), kBytes);
  ASSERT_EQ(status_of(answer), 200);
  auto parsed = protocol::SenderCertificate::parse(body_of(answer));
  ASSERT_TRUE(parsed.has_value());
  constexpr std::uint64_t kTwoDays = 2ull * 24 * 3600 * 1000;
  EXPECT_NEAR(static_cast<double>(parsed->expiration), static_cast<double>(signal::now_millis() + kTwoDays),
              60'000.0);
}

TEST_F(RelayServer, UsernamesAreClaimedLookedUpAndGuarded) {
  Account alice = new_account();
  Account bob = new_account();
  auto claim = [&](const Account& account, const std::string& name, bool with_proof) {
    std::optional<Bytes> nonce;
    if (with_proof) nonce = proof_of_work("user", account.account_id(), name, kDifficulty);
    return status_of(put("/username/" + name, username_body(account, name, nonce)));
  };

  // A claim is read back both ways: by name it gives the account id, and by account id it gives
  // the name.
  EXPECT_EQ(claim(alice, "alice", true), 200);
  EXPECT_EQ(get("/username/alice")->body, alice.account_id());
  EXPECT_EQ(get("/whoami/" + alice.account_id())->body, "alice");

  // Taken by another account, with or without a proof of work.
  EXPECT_EQ(claim(bob, "alice", true), 409);
  EXPECT_EQ(claim(bob, "alice", false), 409);
  EXPECT_EQ(get("/username/alice")->body, alice.account_id());

  // The holder re-asserts the name without a proof of work, as a sync does.
  EXPECT_EQ(claim(alice, "alice", false), 200);

  // A new name needs the proof; taking it gives up the old one.
  EXPECT_EQ(claim(alice, "alice2", false), 403);
  EXPECT_EQ(put("/username/alice2", username_body(alice, "alice2", weak_proof_of_work("user", alice.account_id(), "alice2", kDifficulty)))->status, 403);
  // Taking a new name releases the old one: it stops resolving (404) and bob can then claim it.
  EXPECT_EQ(claim(alice, "alice2", true), 200);
  EXPECT_EQ(get("/whoami/" + alice.account_id())->body, "alice2");
  EXPECT_EQ(status_of(get("/username/alice")), 404);
  EXPECT_EQ(claim(bob, "alice", true), 200);

  // Signed for another name, or by a key other than the one sent.
  EXPECT_EQ(status_of(put("/username/carol", username_body(bob, "carl", proof_of_work("user", bob.account_id(), "carol", kDifficulty)))), 403);
  // alice's key with bob's signature: the signature must be made by the key sent in the body.
  // Neither refusal stores the name.
  Bytes forged = wire::join_frames(std::vector<Bytes>{
      alice.identity_key(), bob.sign(wire::username_signing_input(bytes_of("carol"))),
      proof_of_work("user", alice.account_id(), "carol", kDifficulty)});
  EXPECT_EQ(status_of(put("/username/carol", forged)), 403);
  EXPECT_EQ(status_of(get("/username/carol")), 404);
}

TEST_F(RelayServer, UsernameRequestsWithBadNamesOrBodies) {
  Account alice = new_account();
  EXPECT_EQ(status_of(put("/username/Alice", username_body(alice, "Alice", std::nullopt))), 400);
  // A lower-case name of two letters is refused like an upper-case one, with 400.
  EXPECT_EQ(status_of(put("/username/ab", username_body(alice, "ab", std::nullopt))), 400);
  EXPECT_EQ(status_of(put("/username/alice", Bytes{1, 2, 3})), 400);
  EXPECT_EQ(status_of(put("/username/alice", Bytes(kMaxSignedBodySize + 1, 0))), 413);
  EXPECT_EQ(status_of(get("/username/nobody")), 404);
  // Looking up a name that breaks the name rules is 400, while a well-formed unknown name is 404.
  EXPECT_EQ(status_of(get("/username/NoBody")), 400);
  auto unknown = get("/whoami/" + alice.account_id());
  ASSERT_EQ(status_of(unknown), 200);
  // An account with no name answers 200 with an empty body, not 404.
  EXPECT_EQ(unknown->body, "");
  EXPECT_EQ(status_of(get("/whoami/not-an-id")), 400);
}

TEST_F(RelayServer, BundleHandsOutEachOneTimePreKeyOnce) {
  Account alice = new_account();
  auto http = client();
  signal::PreKeys published = publish(http, alice, 32);
  ASSERT_EQ(published.one_time.size(), 32u);

  std::set<Bytes> handed_out;
  for (std::size_t i = 0; i < 32; ++i) {
    auto answer = get("/prekey/" + alice.account_id());
    ASSERT_EQ(status_of(answer), 200);
    auto items = wire::split_frames(body_of(answer));
    ASSERT_TRUE(items.has_value());
    ASSERT_EQ(items->size(), 2u);
    EXPECT_EQ((*items)[0], published.base_bundle);
    // Handed out in upload order, oldest first, each one exactly once.
    EXPECT_EQ((*items)[1], published.one_time[i]) << "oldest first";
    EXPECT_TRUE(handed_out.insert((*items)[1]).second) << "handed out twice";
  }
  // None left: the bundle comes with an empty second item.
  auto exhausted = wire::split_frames(body_of(get("/prekey/" + alice.account_id())));
  ASSERT_TRUE(exhausted.has_value());
  ASSERT_EQ(exhausted->size(), 2u);
  EXPECT_EQ((*exhausted)[0], published.base_bundle);
  EXPECT_TRUE((*exhausted)[1].empty());

  // An account that never published has no bundle and gives 404.
  EXPECT_EQ(status_of(get("/prekey/" + new_account().account_id())), 404);
}

TEST_F(RelayServer, RefusesPreKeyUploadsNotSignedByThePathsAccount) {
  Account alice = new_account();
  Account mallory = new_account();
  auto prekeys = alice.generate_prekeys(2);
  ASSERT_TRUE(prekeys.has_value());
  Bytes list = wire::join_frames(prekeys->one_time);
  const std::string& id = alice.account_id();
  struct Case {
    const char* name;
    std::string path;
    Bytes body;
    int status;
  };
  const std::vector<Case> cases = {
      {"base under another id", "/prekey/" + mallory.account_id(), prekey_body(alice, "base", prekeys->base_bundle), 403},
      {"onetime under another id", "/onetime/" + mallory.account_id(), prekey_body(alice, "onetime", list), 403},
      {"base signed as onetime", "/prekey/" + id, prekey_body(alice, "onetime", prekeys->base_bundle), 403},
      {"onetime signed as base", "/onetime/" + id, prekey_body(alice, "base", list), 403},
      {"base of two items", "/prekey/" + id, wire::join_frames(std::vector<Bytes>{alice.identity_key(), alice.sign(prekeys->base_bundle)}), 400},
      {"oversized onetime", "/onetime/" + id, Bytes(kMaxSignedBodySize + 1, 0), 413},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status_of(put(c.path, c.body)), c.status) << c.name;
  }
  // Nothing of it was kept.
  EXPECT_EQ(status_of(get("/prekey/" + id)), 404);
  EXPECT_EQ(status_of(get("/prekey/" + mallory.account_id())), 404);
}

TEST_F(RelayServer, NewBaseBundleOfARebuiltAccountDropsItsOldOneTimePreKeys) {
  auto created = Account::create();
  ASSERT_TRUE(created.has_value());
  Account first = std::move(created->account);
  auto http = client();
  publish(http, first, 4);

  // Rebuilt from its number: same id, new pre-keys, one-time ids from 1 again.
  auto rebuilt = Account::from_account_number(created->account_number);
  ASSERT_TRUE(rebuilt.has_value());
  ASSERT_EQ(rebuilt->account_id(), first.account_id());
  auto fresh = rebuilt->generate_prekeys(2);
  ASSERT_TRUE(fresh.has_value());
  ASSERT_EQ(status_of(put("/prekey/" + first.account_id(), prekey_body(*rebuilt, "base", fresh->base_bundle))), 200);
  // The different base bundle dropped the four keys of the first store, so the pool is empty
  // before the rebuilt account uploads its own.
  auto between = wire::split_frames(body_of(get("/prekey/" + first.account_id())));
  ASSERT_TRUE(between.has_value());
  EXPECT_EQ((*between)[0], fresh->base_bundle);
  EXPECT_TRUE((*between)[1].empty()) << "a one-time pre-key of the lost store was handed out";

  ASSERT_EQ(status_of(put("/onetime/" + first.account_id(),
                          prekey_body(*rebuilt, "onetime", wire::join_frames(fresh->one_time)))), 200);
  auto after = wire::split_frames(body_of(get("/prekey/" + first.account_id())));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ((*after)[1], fresh->one_time[0]);

  // The same bundle again keeps the pool.
  ASSERT_EQ(status_of(put("/prekey/" + first.account_id(), prekey_body(*rebuilt, "base", fresh->base_bundle))), 200);
  auto kept = wire::split_frames(body_of(get("/prekey/" + first.account_id())));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ((*kept)[1], fresh->one_time[1]);
}

// The whole path of a message: Bob sets up a session from the relay's bundle
// answer, seals under the relay's certificate, posts; Alice fetches her inbox
// once and opens the message against the pinned trust root.
TEST_F(RelayServer, CarriesASealedMessageFromBundleToInbox) {
  Account alice = new_account();
  Account bob = new_account();
  obtain_certificate(alice);
  obtain_certificate(bob);
  auto http = client();
  publish(http, alice, 4);
  publish(http, bob, 4);

  auto bundle = wire::split_frames(body_of(get("/prekey/" + alice.account_id())));
  ASSERT_TRUE(bundle.has_value() && bundle->size() == 2);
  // The session is set up from exactly the two frames the relay answered, bundle then one-time
  // key.
  ASSERT_TRUE(bob.start_session(alice.account_id(), (*bundle)[0], (*bundle)[1]).has_value());
  Bytes plaintext = bytes_of("hello over the relay");
  auto sealed = bob.seal(alice.account_id(), plaintext);
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  ASSERT_EQ(status_of(post("/messages/" + alice.account_id(), *sealed)), 200);

  auto inbox = fetch_inbox(alice);
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0], *sealed);
  auto opened = alice.unseal(inbox[0]);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(opened->sender, bob.account_id());
  EXPECT_EQ(opened->plaintext, plaintext);

  EXPECT_TRUE(fetch_inbox(alice).empty()) << "an item was handed out twice";
}

TEST_F(RelayServer, InboxIsHandedOutOnceInOrderAndOnlyToItsOwner) {
  Account alice = new_account();
  Account mallory = new_account();
  auto http = client();
  publish(http, alice, 1);
  const std::string path = "/messages/" + alice.account_id();
  // Three distinct bodies, so order and completeness can be checked on fetch.
  for (std::uint8_t i = 1; i <= 3; ++i) ASSERT_EQ(status_of(post(path, Bytes(10, i))), 200);

  // Refused fetches leave the queue alone.
  EXPECT_EQ(status_of(get(path)), 401);
  EXPECT_EQ(status_of(get(path, {{"X-Tessarin-Inbox-Auth", "garbage"}})), 401);
  EXPECT_EQ(status_of(get(path, inbox_auth(mallory))), 403);
  httplib::Headers stale = {{std::string(wire::kInboxAuthHeader),
                             inbox_auth_value(alice, signal::now_millis() - wire::kInboxAuthWindowMs - 60'000)}};
  EXPECT_EQ(status_of(get(path, stale)), 403);

  httplib::Headers auth = inbox_auth(alice);
  auto answer = get(path, auth);
  ASSERT_EQ(status_of(answer), 200);
  EXPECT_EQ(wire::split_frames(body_of(answer)), (std::vector<Bytes>{Bytes(10, 1), Bytes(10, 2), Bytes(10, 3)}));

  // The same signed header cannot fetch again, even after new mail arrived.
  ASSERT_EQ(status_of(post(path, Bytes(10, 4))), 200);
  // The header that already fetched is refused even though new mail arrived. A freshly signed one
  // then gets only the fourth item.
  EXPECT_EQ(status_of(get(path, auth)), 403);
  EXPECT_EQ(fetch_inbox(alice), std::vector<Bytes>{Bytes(10, 4)});
  auto empty = get(path, inbox_auth(alice));
  ASSERT_EQ(status_of(empty), 200);
  EXPECT_TRUE(empty->body.empty());
}

TEST_F(RelayServer, RefusesBadMessagePosts) {
  Account alice = new_account();
  auto http = client();
  publish(http, alice, 0);
  // An account that never published has no inbox to post to, so the post gives 404.
  EXPECT_EQ(status_of(post("/messages/" + new_account().account_id(), Bytes(10, 1))), 404);
  EXPECT_EQ(status_of(post("/messages/" + alice.account_id(), Bytes{})), 400);
  // Refused as soon as the length is announced; the client may see the
  // connection closed before it finished sending instead of the 413.
  EXPECT_NE(status_of(post("/messages/" + alice.account_id(), Bytes(kMaxSealedMessageSize + 1, 1))), 200);
  // A body of exactly the limit is accepted and comes back whole.
  EXPECT_EQ(status_of(post("/messages/" + alice.account_id(), Bytes(kMaxSealedMessageSize, 1))), 200);
  // A path that tries to climb out of /messages does not reach another route.
  EXPECT_EQ(status_of(post("/messages/../blob/x", Bytes(10, 1))), 404);
  auto inbox = fetch_inbox(alice);
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].size(), kMaxSealedMessageSize);
}

TEST_F(RelayServer, ConcurrentPostsAreAllQueued) {
  Account alice = new_account();
  auto http = client();
  publish(http, alice, 0);
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    // Each body (t, i) is unique, so a set as large as the inbox means nothing was lost or
    // duplicated under concurrent posts.
    senders.emplace_back([this, &alice, t] {
      for (int i = 0; i < kEach; ++i) {
        Bytes body{static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i)};
        EXPECT_EQ(status_of(post("/messages/" + alice.account_id(), body)), 200);
      }
    });
  }
  for (auto& sender : senders) sender.join();
  auto inbox = fetch_inbox(alice);
  EXPECT_EQ(std::set<Bytes>(inbox.begin(), inbox.end()).size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(inbox.size(), static_cast<std::size_t>(kThreads * kEach));
}

class SmallRelay : public RelayServer {
 protected:
  // Limits small enough for a test to cross each one with a few requests.
  static RelayConfig small() {
    RelayConfig config = config_with(0);
    config.limits.max_queue_items = 3;
    config.limits.max_queue_bytes = 100;
    config.limits.max_one_time_keys = 2;
    config.limits.max_blob_store_bytes = 100;
    return config;
  }
  SmallRelay() : RelayServer(small()) {}
};

TEST_F(SmallRelay, QueueIsBoundedByItemsAndBytes) {
  Account alice = new_account();
  auto http = client();
  publish(http, alice, 0);
  const std::string path = "/messages/" + alice.account_id();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(status_of(post(path, Bytes(10, 1))), 200);
  // Fourth item over the three-item cap.
  EXPECT_EQ(status_of(post(path, Bytes(10, 1))), 429);
  EXPECT_EQ(fetch_inbox(alice).size(), 3u);
  // Room again once fetched; now the byte bound decides.
  EXPECT_EQ(status_of(post(path, Bytes(90, 1))), 200);
  EXPECT_EQ(status_of(post(path, Bytes(11, 1))), 429);
  EXPECT_EQ(status_of(post(path, Bytes(10, 1))), 200);
}

TEST_F(SmallRelay, OneTimePoolKeepsTheNewest) {
  Account alice = new_account();
  auto http = client();
  signal::PreKeys published = publish(http, alice, 3);
  auto first = wire::split_frames(body_of(get("/prekey/" + alice.account_id())));
  ASSERT_TRUE(first.has_value());
  // Three uploaded against a cap of two: the oldest, one_time[0], was dropped, so one_time[1] is
  // the first handed out.
  EXPECT_EQ((*first)[1], published.one_time[1]);
}

TEST_F(SmallRelay, BlobStoreIsBounded) {
  EXPECT_EQ(status_of(put("/blob/" + std::string(32, 'a'), Bytes(80, 1))), 200);
  auto full = put("/blob/" + std::string(32, 'b'), Bytes(21, 1));
  // 80 + 21 = 101 bytes exceeds the store cap of 100.
  EXPECT_EQ(status_of(full), 507);
  EXPECT_NE(full->body.find("store is full"), std::string::npos) << full->body;
  // 80 + 20 = 100 fits, which shows the refused 21-byte upload reserved no space.
  EXPECT_EQ(status_of(put("/blob/" + std::string(32, 'b'), Bytes(20, 1))), 200);
  // A refused upload left nothing behind and kept no space.
  EXPECT_EQ(status_of(get("/blob/" + std::string(32, 'c'))), 404);
}

// Blobs expire; the space of expired ones goes to new uploads.
TEST(BlobLifetime, ExpiredBlobsAreGoneAndTheirSpaceIsReused) {
  ManualClock clock;
  RelayConfig config = config_with(0);
  config.limits.max_blob_store_bytes = 100;
  config.limits.blob_lifetime_ms = 60'000;
  // Relay time comes only from this manual clock, so expiry is tested at exact milliseconds.
  config.clock = clock.reader();
  RunningRelay relay(std::move(config));
  auto http = relay.client();
  const std::string old_blob = "/blob/" + std::string(32, 'a');
  const std::string new_blob = "/blob/" + std::string(32, 'b');
  ASSERT_EQ(status_of(http.Put(old_blob.c_str(), std::string(90, 'x'), "application/octet-stream")), 200);
  // 90 + 20 exceeds 100 while the first blob lives.
  EXPECT_EQ(status_of(http.Put(new_blob.c_str(), std::string(20, 'y'), "application/octet-stream")), 507);

  clock.advance(59'999);
  EXPECT_EQ(http.Get(old_blob.c_str())->body, std::string(90, 'x'));
  // At exactly the 60,000 ms lifetime the blob is gone and its 90 bytes count no more, so a new
  // 90-byte blob fits.
  clock.advance(1);
  EXPECT_EQ(status_of(http.Get(old_blob.c_str())), 404);
  EXPECT_EQ(status_of(http.Put(new_blob.c_str(), std::string(90, 'y'), "application/octet-stream")), 200);
}

// Expired blobs are deleted on the relay's own schedule: with nobody
// uploading or asking for anything, the store empties.
TEST(BlobLifetime, ExpiredBlobsAreDeletedWithoutAnyRequest) {
  ManualClock clock;
  TemporaryFolder folder;
  RelayConfig config = config_with(0, folder.path);
  config.limits.blob_lifetime_ms = 60'000;
  // The sweep runs on real time every 20 ms, while expiry is judged by the manual clock.
  config.limits.blob_sweep_interval_ms = 20;
  config.clock = clock.reader();
  RunningRelay relay(std::move(config));
  auto http = relay.client();
  for (char id : {'a', 'b'}) {
    ASSERT_EQ(status_of(http.Put(("/blob/" + std::string(32, id)).c_str(), std::string(50, id),
                                 "application/octet-stream")),
              200);
  }
  // Each stored blob is one file under the store's blobs folder, so the count of files tracks what
  // the relay still holds.
  const auto blobs = folder.path / "blobs";
  auto files = [&blobs] {
    auto listing = std::filesystem::directory_iterator(blobs);
    return std::distance(begin(listing), end(listing));
  };
  EXPECT_EQ(files(), 2);
  clock.advance(60'000);
  // The sweeper runs on its own; wait (bounded) until it has.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls in real time because the sweep is not triggered by any request, and gives up after 30 s
  // so a sweep that never happens fails the test rather than hanging it.
  while (files() > 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(files(), 0);
}

TEST_F(RelayServer, ChunkedBlobUploadIsStreamedAndStored) {
  const std::string id = "00112233445566778899aabbccddee00";
  // 3,145,745 bytes of a non-repeating pattern, sent as 31 pieces of 100,000 bytes and one of
  // 45,745. A dropped or reordered piece would change the bytes read back.
  std::string blob(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7 + i / 4096);
  auto http = client();
  auto answer = http.Put(
      ("/blob/" + id).c_str(),
      [&blob](std::size_t offset, httplib::DataSink& sink) {
        // The provider is called with the offset sent so far. sink.done() after the last piece
        // ends the chunked body.
        std::size_t piece = std::min<std::size_t>(100'000, blob.size() - offset);
        sink.write(blob.data() + offset, piece);
        if (offset + piece == blob.size()) sink.done();
        return true;
      },
      kBytes);
  ASSERT_EQ(status_of(answer), 200);
  EXPECT_EQ(http.Get(("/blob/" + id).c_str())->body, blob);
}

TEST_F(RelayServer, BlobIsStoredOnceAndNeverOverwritten) {
  const std::string id = "00112233445566778899aabbccddeeff";
  Bytes body(5000, 0x42);
  ASSERT_EQ(status_of(put("/blob/" + id, body)), 200);
  EXPECT_EQ(body_of(get("/blob/" + id)), body);
  EXPECT_EQ(body_of(get("/blob/" + id)), body) << "blobs are read more than once";

  // Blobs are write-once: a second upload under the same id gives 409 and the stored bytes stay.
  EXPECT_EQ(status_of(put("/blob/" + id, Bytes(5000, 0x43))), 409);
  EXPECT_EQ(body_of(get("/blob/" + id)), body);

  EXPECT_EQ(status_of(get("/blob/ffeeddccbbaa99887766554433221100")), 404);
  // Ids must be 32 lower-case hex characters. Upper case, shorter ids and an empty body are all
  // refused with 400.
  EXPECT_EQ(status_of(put("/blob/00112233445566778899AABBCCDDEEFF", body)), 400);
  EXPECT_EQ(status_of(put("/blob/short", body)), 400);
  EXPECT_EQ(status_of(put("/blob/ffeeddccbbaa99887766554433221100", Bytes{})), 400);
  EXPECT_EQ(status_of(get("/blob/00112233445566778899aabbccddeef")), 400);
}

// Sends only a request head announcing `length` body bytes and answers the
// status line, so a limit is checked without sending the body.
std::string status_line_for_announced_body(std::uint16_t port, const std::string& method,
                                           const std::string& path, std::uint64_t length) {
  // A raw socket, so the body the header announces is never sent and only the relay's early answer
  // is seen.
  int fd = connect_to_relay(port);
  if (fd < 0) return "no connection";
  std::string head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                     std::to_string(length) + "\r\n\r\n";
  if (::send(fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) {
    ::close(fd);
    return "send failed";
  }
  std::string answer;
  char buffer[256];
  // Reads only until the first CRLF, which ends the status line. If the relay closes first,
  // whatever arrived is returned.
  while (answer.find("\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

TEST_F(RelayServer, RefusesAnnouncedOversizedBodiesBeforeReadingThem) {
  struct Case {
    std::string method;
    std::string path;
    std::uint64_t length;
  };
  // Limits are checked against the announced length alone; a length of 2^40 is refused without a
  // byte of body. Routes that take no body, including a GET and an unknown path, refuse any
  // announced body with 413.
  const std::vector<Case> cases = {
      {"PUT", "/blob/" + std::string(32, 'c'), kMaxBlobSize + 1},
      {"PUT", "/blob/" + std::string(32, 'c'), 1ull << 40},
      {"POST", "/messages/" + std::string(32, 'c'), kMaxSealedMessageSize + 1},
      {"POST", "/certificate/" + std::string(32, 'c'), kMaxSignedBodySize + 1},
      {"PUT", "/prekey/" + std::string(32, 'c'), kMaxSignedBodySize + 1},
      // Requests that take no body refuse any.
      {"POST", "/prekey/" + std::string(32, 'c'), 10},
      {"GET", "/pow", 10},
      {"POST", "/nowhere", 10},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status_line_for_announced_body(relay_.port, c.method, c.path, c.length),
              "HTTP/1.1 413 Payload Too Large")
        << c.method << " " << c.path;
  }
  // The relay still serves afterwards.
  EXPECT_EQ(status_of(get("/pow")), 200);
}

TEST_F(RelayServer, AnswersGarbageWithoutFalling) {
  // Each malformed or empty path must get a 4xx, never a server error.
  for (const char* path : {"/", "/certificate/", "/messages/", "/prekey/%00", "/username/%ff%fe",
                           "/blob/", "/gif/", "/whoami/"}) {
    int status = status_of(get(path));
    EXPECT_GE(status, 400) << path;
    EXPECT_LT(status, 500) << path;
  }
  EXPECT_EQ(status_of(post("/certificate/" + std::string(32, 'a'), Bytes(3, 0xff))), 400);
  EXPECT_EQ(status_of(get("/pow")), 200);
}

TEST_F(RelayServer, GifProxyPagesTheBuiltInSet) {
  auto items_of = [this](const std::string& path) {
    auto answer = get(path);
    EXPECT_EQ(status_of(answer), 200) << path;
    // On a failed answer the expectation records it and an empty array comes back, so later
    // comparisons fail instead of throwing.
    if (!answer || answer->status != 200) return nlohmann::json::array();
    EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");
    return nlohmann::json::parse(answer->body).at("items");
  };
  auto first = items_of("/gif/trending?page=1");
  ASSERT_EQ(first.size(), kGifPageSize);
  // A missing page and page 0 both give page 1.
  EXPECT_EQ(items_of("/gif/trending?page=0"), first);
  EXPECT_EQ(items_of("/gif/trending"), first);
  auto second = items_of("/gif/trending?page=2");
  EXPECT_FALSE(second.empty());
  EXPECT_NE(second, first);
  EXPECT_TRUE(items_of("/gif/trending?page=99").empty());
  // 4294967295 is the largest page accepted, and simply lies past the set; 4294967296 below is
  // refused as 400.
  EXPECT_TRUE(items_of("/gif/trending?page=4294967295").empty());

  for (const auto& item : first) {
    std::string id = item.at("id");
    // Media URLs are built from the item's id on the base the test config sets.
    EXPECT_EQ(item.at("full"), "http://127.0.0.1:9/media/full/" + id + ".gif");
    EXPECT_EQ(item.at("preview"), "http://127.0.0.1:9/media/preview/" + id + ".gif");
    EXPECT_FALSE(item.at("title").get<std::string>().empty());
  }

  auto cats = items_of("/gif/search?page=1&q=cat");
  ASSERT_FALSE(cats.empty());
  for (const auto& item : cats) {
    std::string found = item.at("title").get<std::string>() + " " + item.at("id").get<std::string>();
    for (char& c : found) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(found.find("cat"), std::string::npos) << found;
  }
  // Words match case-insensitively, and every word must appear in the title or id.
  EXPECT_EQ(items_of("/gif/search?page=1&q=CAT+loaf").size(), 1u) << "every word must match";
  // The encoded "&page=2" stays inside the q value, so it is searched as text and matches nothing
  // instead of being read as a page parameter.
  EXPECT_TRUE(items_of("/gif/search?page=1&q=zebra%26page%3D2").empty());
  // Every "cat" match fits on the first page.
  EXPECT_TRUE(items_of("/gif/search?page=2&q=cat").empty());

  // A search with no q is refused, as are pages that are negative, fractional or above 32 bits,
  // and queries over the length limit.
  EXPECT_EQ(status_of(get("/gif/search?page=1")), 400);
  EXPECT_EQ(status_of(get("/gif/trending?page=-1")), 400);
  EXPECT_EQ(status_of(get("/gif/trending?page=1.5")), 400);
  EXPECT_EQ(status_of(get("/gif/trending?page=4294967296")), 400);
  EXPECT_EQ(status_of(get("/gif/search?page=1&q=" + std::string(kMaxGifQueryLength + 1, 'a'))), 400);
}

}  // namespace
}  // namespace tessarin::relay
