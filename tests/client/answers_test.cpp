// The client against a scripted relay: answers of the wrong shape, refusals
// and failures at each step, and which requests follow them.
#include <gtest/gtest.h>

#include <mutex>

#include "accounts.h"
#include "client/text.h"
#include "local_server.h"
#include "wire/frames.h"

namespace tessarin::client {
namespace {

using testing::new_account;
using testing::TestAccount;

// Each test gets a LocalServer with catch-all routes whose answers the test scripts, and alice_, a
// fresh account with her own folder pointed at it. The route handler runs on the server's threads,
// so every shared member is read and written under mutex_.
class ScriptedRelayTest : public ::testing::Test {
 protected:
  // Every request is logged as "METHOD /path"; each route answers what the
  // test put in `answers_` under that method and path prefix.
  void SetUp() override {
    // Each request also leaves its inbox auth header and its body, keyed by "METHOD /path", so a
    // repeated request keeps only its latest body.
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      log_.push_back(req.method + " " + req.path);
      auth_header_ = req.get_header_value("X-Tessarin-Inbox-Auth");
      bodies_[req.method + " " + req.path] = req.body;
      // Blob upload quota: the counter is checked, then decremented. With 1, the first PUT passes
      // (1 to 0), the second gets 507 (0 to -1), and later ones fall back to the scripted answers.
      if (req.method == "PUT" && req.path.starts_with("/blob/") && blob_puts_allowed_ >= 0 &&
          blob_puts_allowed_-- == 0) {
        res.status = 507;
        return;
      }
      // Answers are tried in the order added and the first matching prefix wins, so a later answer
      // never shadows an earlier one with the same prefix. Tests therefore remove the last answer
      // before adding its replacement.
      for (const auto& [prefix, answer] : answers_) {
        if ((req.method + " " + req.path).starts_with(prefix)) {
          res.status = answer.first;
          res.set_content(answer.second, "application/octet-stream");
          return;
        }
      }
      // Requests with no scripted answer get 404.
      res.status = 404;
    };
    // The ".*" pattern sends every GET, PUT and POST to the same handler.
    server_.routes().Get(".*", handle);
    server_.routes().Put(".*", handle);
    server_.routes().Post(".*", handle);
    server_.start();
    alice_->relay = Relay(server());  // the port is known once the server runs
  }

  void answer(const std::string& prefix, int status, std::string body = {}) {
    std::lock_guard lock(mutex_);
    answers_.emplace_back(prefix, std::pair{status, std::move(body)});
  }
  // Every request of a relay sync but the who-am-I answered with success.
  void answer_a_whole_sync() {
    answer("GET /trustroot", 200, "root");
    answer("GET /pow", 200, "0");
    answer("POST /certificate/", 200, "cert");
    answer("PUT /prekey/", 200);
    answer("PUT /onetime/", 200);
  }
  void forget_answers() {
    std::lock_guard lock(mutex_);
    answers_.clear();
  }
  // Removes only the most recent answer, the one a loop adds afresh each round.
  void drop_last_answer() {
    std::lock_guard lock(mutex_);
    answers_.pop_back();
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::string body_of(const std::string& request) {
    std::lock_guard lock(mutex_);
    return bodies_[request];
  }
  const std::string server() const { return server_.base_url(); }

  testing::LocalServer server_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::pair<int, std::string>>> answers_;
  std::vector<std::string> log_;
  std::map<std::string, std::string> bodies_;
  std::string auth_header_;  // of the last request
  int blob_puts_allowed_ = -1;  // blob uploads that succeed before the rest fail; -1: no limit
  // server_ is declared first, so it exists when this initializer calls server(). The URL is read
  // before start, which is why SetUp points alice's relay at it again.
  TestAccount alice_ = new_account("alice", server());
};

TEST_F(ScriptedRelayTest, LookupAnswerMustBeThirtyTwoBytesAfterTrimming) {
  struct Case {
    std::string answer;
    std::optional<std::string> id;
  };
  const std::string id(32, 'a');
  // The answer is trimmed of whitespace and must then be exactly 32 bytes; its characters are not
  // checked. The name " Bob " is trimmed and lowercased to bob, as the final log line shows.
  const Case cases[] = {
      {id, id},
      {id + "\n", id},
      {" \t" + id + "\r\n", id},
      {std::string(32, 'Z'), std::string(32, 'Z')},  // not examined further
      {std::string(31, 'a'), std::nullopt},
      {std::string(33, 'a'), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    forget_answers();
    answer("GET /username/bob", 200, c.answer);
    auto found = lookup_username(Relay(server()), " Bob ");
    if (c.id) {
      ASSERT_TRUE(found) << c.answer;
      EXPECT_EQ(*found, *c.id);
    } else {
      ASSERT_FALSE(found) << c.answer;
      EXPECT_EQ(found.error().display(), "protocol error: bad username response");
    }
  }
  EXPECT_EQ(log().back(), "GET /username/bob");
}

// A failed request says nothing about the name unless the relay said "not
// found": a relay that is down or failing must not pass for a missing friend.
TEST_F(ScriptedRelayTest, LookupSaysNoSuchUserOnlyWhenTheRelayFindsNone) {
  struct Case {
    int status;
    std::string shown;  // the start of the error's display text
  };
  // Only 404 means no such user. Every other status becomes a network error whose text carries the
  // code. An unreachable relay gives kind Network without the "no such user" wording.
  for (const auto& c : {Case{404, "no such user 'bob'"}, Case{500, "network error: "}, Case{503, "network error: "},
                        Case{400, "network error: "}}) {
    forget_answers();
    answer("GET /username/bob", c.status, "whatever");
    auto found = lookup_username(Relay(server()), "Bob");
    ASSERT_FALSE(found) << c.status;
    EXPECT_TRUE(found.error().display().starts_with(c.shown)) << c.status << ": " << found.error().display();
    if (c.status != 404) {
      EXPECT_NE(found.error().display().find(std::to_string(c.status)), std::string::npos) << found.error().display();
    }
  }

  const std::string nowhere = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  auto unreachable = lookup_username(Relay(nowhere), "bob");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind, RelayError::Kind::Network);
  EXPECT_EQ(unreachable.error().display().find("no such user"), std::string::npos) << unreachable.error().display();
}

TEST_F(ScriptedRelayTest, CertificateRequestCarriesANonceOnlyWhenAsked) {
  answer("GET /trustroot", 200, "root-bytes");
  answer("POST /certificate/", 200, "certificate-bytes");
  const std::string post = "POST /certificate/" + alice_->account_id();
  // A difficulty of "0", or one that isn't a number, gives a body of two frames: the identity key
  // and a 64-byte item. "6" adds a third. The /pow answer is dropped each round because the first
  // one added would otherwise keep matching.
  for (const auto& [difficulty, items] : {std::pair{"0", 2u}, std::pair{"abc", 2u}, std::pair{"6", 3u}}) {
    answer("GET /pow", 200, difficulty);
    ASSERT_TRUE(refresh_certificate(*alice_)) << difficulty;
    auto frames = wire::split_frames(to_bytes(body_of(post)));
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), items) << difficulty;
    EXPECT_EQ((*frames)[0], alice_->account.identity_key());
    EXPECT_EQ((*frames)[1].size(), 64u);
    drop_last_answer();
  }
  EXPECT_EQ(alice_->account.certificate(), to_bytes("certificate-bytes"));
  EXPECT_EQ(alice_->account.trust_root(), to_bytes("root-bytes"));
}

TEST_F(ScriptedRelayTest, RefusedCertificateLeavesAccountUnpinned) {
  answer("GET /trustroot", 200, "root-bytes");
  answer("GET /pow", 200, "0");
  // The trust root fetch succeeds but the certificate is refused. Afterwards neither value is kept
  // on the account.
  answer("POST /certificate/", 403, "no");
  auto refused = refresh_certificate(*alice_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, RelayError::Kind::Network);
  EXPECT_NE(refused.error().text.find("403"), std::string::npos);
  EXPECT_FALSE(alice_->account.trust_root());
  EXPECT_FALSE(alice_->account.certificate());
}

TEST_F(ScriptedRelayTest, SyncStopsAtAFailedTrustRootRequest) {
  answer("GET /trustroot", 500);
  ASSERT_FALSE(sync_with_relay(*alice_));
  // The first failure ends the sync before any other request and before the vault file is written.
  EXPECT_EQ(log(), std::vector<std::string>{"GET /trustroot"});
  EXPECT_FALSE(std::filesystem::exists(alice_.vault()));
}

TEST_F(ScriptedRelayTest, SyncIgnoresRefusedReRegistrationAndEmptyWhoami) {
  answer_a_whole_sync();
  // A whitespace-only who-am-I answer leaves no username and sends no PUT /username/. The sync
  // still succeeds and saves the vault.
  answer("GET /whoami/", 200, " \n");
  ASSERT_TRUE(sync_with_relay(*alice_));
  EXPECT_FALSE(alice_->username);
  EXPECT_TRUE(std::filesystem::exists(alice_.vault()));
  for (const auto& line : log()) {
    EXPECT_FALSE(line.starts_with("PUT /username/")) << line;
  }

  // With a username set, the relay refuses its re-registration with 409. The sync still succeeds,
  // and the PUT sits third from the end of the log, so two more requests followed it.
  answer("PUT /username/", 409);
  alice_->username = "alice";
  ASSERT_TRUE(sync_with_relay(*alice_));
  EXPECT_EQ(log()[log().size() - 3], "PUT /username/alice");
}

// The who-am-I answer becomes the account's own name (shown, saved and sent
// in every message) only when it is a username the rules allow.
TEST_F(ScriptedRelayTest, WhoamiAnswerIsTakenOnlyAsAValidUsername) {
  answer_a_whole_sync();
  struct Case {
    std::string answer;
    std::optional<std::string> taken;
  };
  // Taken answers are trimmed and lowercased. HTML, NUL and high bytes, two characters, 33
  // characters and an inner space are all refused. The profile file is deleted before each round,
  // so its absence shows that a refused name is not saved.
  const std::vector<Case> cases = {
      {"alice", "alice"},
      {" Alice.B_2 \n", "alice.b_2"},
      {"<img src=x onerror=alert(1)>", std::nullopt},
      {std::string("al\0ce\xFF\xFE", 7), std::nullopt},
      {"ab", std::nullopt},
      {std::string(33, 'a'), std::nullopt},
      {"al ice", std::nullopt},
  };
  for (const auto& c : cases) {
    answer("GET /whoami/", 200, c.answer);
    alice_->username.reset();
    std::filesystem::remove(profile_path(alice_.vault()));
    ASSERT_TRUE(sync_with_relay(*alice_)) << c.answer;
    EXPECT_EQ(alice_->username, c.taken) << c.answer;
    const auto profile = profile_path(alice_.vault());
    if (c.taken) {
      EXPECT_EQ(testing::read_file(profile), to_bytes(*c.taken)) << c.answer;
    } else {
      EXPECT_FALSE(std::filesystem::exists(profile)) << c.answer;
    }
    drop_last_answer();
  }
}

TEST_F(ScriptedRelayTest, FailedBaseUploadSendsNoOneTimeKeysButKeepsThem) {
  answer("PUT /prekey/", 500);
  // otp_next is read before the call. After the failed base upload it has moved on by 32, so the
  // one-time keys were made and kept although none was sent.
  const auto otp = alice_->account.otp_next();
  ASSERT_FALSE(publish_prekeys(*alice_));
  EXPECT_EQ(log(), std::vector<std::string>{"PUT /prekey/" + alice_->account_id()});
  EXPECT_EQ(alice_->account.otp_next(), otp + 32);
}

TEST_F(ScriptedRelayTest, BundleAnswerMustBeTwoFrames) {
  const std::string id(32, 'b');
  // A single frame, three frames, and four raw bytes that are not the expected pair all end as
  // "bad prekey response".
  for (const auto& body : {wire::join_frames(std::vector<Bytes>{to_bytes("x")}),
                           wire::join_frames(std::vector<Bytes>{to_bytes("x"), {}, {}}), Bytes{0, 0, 0, 9}}) {
    forget_answers();
    answer("GET /prekey/", 200, std::string(as_text(body)));
    auto sent = send_message(*alice_, id, "hi", {});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().display(), "protocol error: bad prekey response");
  }
  // With no answers the bundle request gets 404. fetch_prekey_bundle wraps the network error under
  // kind Other, with a hint that the peer may not have published.
  forget_answers();
  auto missing = fetch_prekey_bundle(Relay(server()), id);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, RelayError::Kind::Other);
  EXPECT_TRUE(missing.error().display().starts_with("fetching bundle (have they published?): network error: "));
  EXPECT_NE(missing.error().display().find("404"), std::string::npos);
}

TEST_F(ScriptedRelayTest, FailingSecondUploadSendsNothingAndSavesNothing) {
  // Bob exists only as a bundle that this relay serves.
  TestAccount bob = new_account("bob", server());
  auto prekeys = bob->account.generate_prekeys(1);
  ASSERT_TRUE(prekeys) << prekeys.error();
  // Bob's base bundle and his first one-time key, joined as the relay would serve them.
  const Bytes bundle = wire::join_frames(std::vector<Bytes>{prekeys->base_bundle, prekeys->one_time.at(0)});
  answer("GET /prekey/" + bob->account_id(), 200, std::string(as_text(bundle)));
  answer("PUT /blob/", 200);
  // Lets the first blob upload through and fails the second with 507.
  blob_puts_allowed_ = 1;

  const std::vector<OutgoingAttachment> files = {{"a.txt", "text/plain", to_bytes("first")},
                                                 {"b.txt", "text/plain", to_bytes("second")}};
  auto sent = send_message(*alice_, bob->account_id(), "two files", files);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, RelayError::Kind::Network);
  EXPECT_NE(sent.error().text.find("507"), std::string::npos);
  const auto requests = log();
  // Three requests: the bundle fetch, then two blob uploads to different paths. The failure stops
  // before any message is sent and before the vault is saved, while the new session with bob stays
  // on the account.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], "GET /prekey/" + bob->account_id());
  EXPECT_TRUE(requests[1].starts_with("PUT /blob/"));
  EXPECT_TRUE(requests[2].starts_with("PUT /blob/"));
  EXPECT_NE(requests[1], requests[2]);
  EXPECT_FALSE(std::filesystem::exists(alice_.vault()));
  EXPECT_TRUE(alice_->account.has_session(bob->account_id()));  // kept for the next try

  // With the session in place, the next send asks for no bundle; without a
  // certificate it stops at sealing, after the upload.
  auto unsealed = send_message(*alice_, bob->account_id(), "text only", {});
  ASSERT_FALSE(unsealed);
  EXPECT_EQ(unsealed.error().display(), "crypto error: no certificate");
  // The log still holds three requests: the second send made no bundle fetch and no upload.
  EXPECT_EQ(log().size(), 3u);
}

TEST_F(ScriptedRelayTest, InboxBatchThatIsNotFramesIsABadBatch) {
  // A body that does not split into frames makes the fetch fail as "bad batch", and nothing is
  // saved.
  answer("GET /messages/", 200, std::string("\x00\x00\x00\x05" "ab", 6));
  auto fetched = alice_->fetch_inbox();
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().display(), "protocol error: bad batch");
  EXPECT_FALSE(std::filesystem::exists(alice_.vault()));

  // The fetch is signed by alice's identity key.
  forget_answers();
  answer("GET /messages/", 200, "");
  auto empty = alice_->fetch_inbox();
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(std::filesystem::exists(alice_.vault()));  // an empty fetch saves too
  // The handler thread writes auth_header_, so it is read under the same lock. It must start with
  // alice's identity key in lowercase hex, followed by a dot.
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(auth_header_.starts_with(hex_lower(alice_->account.identity_key()) + ".")) << auth_header_;
}

}  // namespace
}  // namespace tessarin::client
