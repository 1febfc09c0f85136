// Two accounts on the real local relay: friend requests, texts, attachments,
// timers, the inbox and its failures.
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>

#include "accounts.h"
#include "client/text.h"
#include "client/transport.h"
#include "local_server.h"
#include "signal/vault.h"
#include "wire/frames.h"
#include "wire/inbox_auth.h"
#include "wire/labels.h"
#include "wire/signing.h"

namespace tessarin::client {
namespace {

using testing::message_of;
using testing::new_account;
using testing::text_of;
using testing::read_file;
using testing::RelayProcess;
using testing::TestAccount;

Bytes random_bytes(std::size_t size) {
  Bytes bytes(size);
  randombytes_buf(bytes.data(), bytes.size());
  return bytes;
}

class MessagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(claim_username(*alice_, "alice"));
    ASSERT_TRUE(claim_username(*bob_, "bob"));
  }
  const std::string& server() const { return relay_.base_url(); }

  std::vector<InboxEvent> poll(TestAccount& account) {
    auto events = account->fetch_inbox();
    EXPECT_TRUE(events) << events.error().display();
    return events ? std::move(*events) : std::vector<InboxEvent>{};
  }

  RelayProcess relay_{4};
  TestAccount alice_ = new_account("alice", server());
  TestAccount bob_ = new_account("bob", server());
};

TEST_F(MessagingTest, FriendsExchangeTextsAndTimers) {
  auto requested = request_friend(*alice_, "Bob");
  ASSERT_TRUE(requested) << requested.error().display();
  EXPECT_EQ(*requested, bob_->account_id());

  auto at_bob = poll(bob_);
  ASSERT_EQ(at_bob.size(), 1u);
  EXPECT_EQ(at_bob[0].payload, InboxEvent::Payload{FriendRequest{"alice"}});
  EXPECT_EQ(at_bob[0].from, alice_->account_id());
  EXPECT_TRUE(at_bob[0].verified);
  EXPECT_FALSE(at_bob[0].key_changed);

  auto accepted = accept_friend(*bob_, alice_->account_id());
  ASSERT_TRUE(accepted) << accepted.error().display();
  ASSERT_TRUE(send_message(*bob_, alice_->account_id(), "hi alice \xF0\x9F\x91\x8B", {}));
  ASSERT_TRUE(announce_disappearing_timer(*bob_, "alice", 604800));

  auto at_alice = poll(alice_);
  ASSERT_EQ(at_alice.size(), 3u);
  EXPECT_EQ(at_alice[0].payload, InboxEvent::Payload{FriendAccept{"bob"}});
  EXPECT_EQ(at_alice[1].payload, (InboxEvent::Payload{ReceivedMessage{"bob", "hi alice \xF0\x9F\x91\x8B", {}, 0}}));
  EXPECT_EQ(at_alice[2].payload, InboxEvent::Payload{TimerChange{"604800"}});
  for (const auto& event : at_alice) {
    EXPECT_EQ(event.from, bob_->account_id());
  }

  ASSERT_TRUE(send_message(*alice_, "bob", "hello bob", {}));
  ASSERT_TRUE(announce_disappearing_timer(*alice_, bob_->account_id(), 0));
  at_bob = poll(bob_);
  ASSERT_EQ(at_bob.size(), 2u);
  EXPECT_EQ(text_of(at_bob[0]), "hello bob");
  EXPECT_EQ(at_bob[1].payload, InboxEvent::Payload{TimerChange{"0"}});

  EXPECT_TRUE(poll(bob_).empty());  // handed out once
}

TEST_F(MessagingTest, FileAndImageAttachmentsArriveWhole) {
  const std::vector<OutgoingAttachment> attachments = {
      {"notes.bin", "application/octet-stream", random_bytes(3 << 20)},
      {"photo.png", "image/png", random_bytes(2 << 20)},
  };
  auto sent = send_message(*alice_, "bob", "two files", attachments);
  ASSERT_TRUE(sent) << sent.error().display();

  auto events = poll(bob_);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(message_of(events[0]).attachments.size(), 2u);
  EXPECT_EQ(text_of(events[0]), "two files");
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& descriptor = message_of(events[0]).attachments[i];
    EXPECT_EQ(descriptor.filename, attachments[i].filename);
    EXPECT_EQ(descriptor.mime, attachments[i].mime);
    EXPECT_EQ(descriptor.size, attachments[i].data.size());
    auto data = download_attachment(descriptor, server());
    ASSERT_TRUE(data) << data.error().display();
    EXPECT_EQ(*data, attachments[i].data);
  }
  EXPECT_NE(message_of(events[0]).attachments[0].id, message_of(events[0]).attachments[1].id);
  EXPECT_NE(message_of(events[0]).attachments[0].key, message_of(events[0]).attachments[1].key);
}

TEST_F(MessagingTest, TamperedOrOversizedBlobIsRefused) {
  const Bytes data = random_bytes(100000);
  ASSERT_TRUE(send_message(*alice_, "bob", "", {{"a.bin", "application/octet-stream", data}}));
  auto events = poll(bob_);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(message_of(events[0]).attachments.size(), 1u);
  const AttachmentDescriptor descriptor = message_of(events[0]).attachments[0];

  // The same blob with one bit flipped, stored under a new id.
  GetOptions whole_blob;
  whole_blob.body_limit = data.size() + 1024;
  auto body = http_get_bytes(server() + "/blob/" + descriptor.id, whole_blob);
  ASSERT_TRUE(body) << body.error().display();
  (*body)[body->size() / 2] ^= 0x04;
  AttachmentDescriptor tampered = descriptor;
  tampered.id = hex_lower(random_bytes(16));
  ASSERT_TRUE(http_put_bytes(server() + "/blob/" + tampered.id, *body));
  auto opened = download_attachment(tampered, server());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().display(), "crypto error: attachment decrypt failed");

  // A blob longer than its descriptor declares is not read.
  AttachmentDescriptor understated = descriptor;
  understated.size = data.size() - 1;
  auto too_large = download_attachment(understated, server());
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().display(), "protocol error: attachment too large");
  EXPECT_EQ(download_attachment(descriptor, server()), data);
}

TEST_F(MessagingTest, MessageUnderAnotherRelaysCertificateIsDropped) {
  RelayProcess other(4);
  TestAccount mallory = new_account("mallory", server());
  mallory->relay = Relay(other.base_url());
  ASSERT_TRUE(refresh_certificate(*mallory));
  mallory->relay = Relay(server());
  // Session from bob's real bundle, sealed under the other relay's certificate.
  ASSERT_TRUE(ensure_session(*mallory, bob_->account_id()));
  auto sent = send_control(*mallory, bob_->account_id(), "fr", to_bytes("mallory"));
  ASSERT_TRUE(sent) << sent.error().display();
  ASSERT_TRUE(request_friend(*alice_, "bob"));

  auto events = poll(bob_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].from, alice_->account_id());
}

TEST_F(MessagingTest, UnreadableItemsCostOnlyThemselves) {
  ASSERT_TRUE(send_message(*alice_, "bob", "one", {}));
  ASSERT_TRUE(http_post_bytes(server() + "/messages/" + bob_->account_id(), to_bytes("not a sealed message")));
  ASSERT_TRUE(send_message(*alice_, "bob", "three", {}));
  auto events = poll(bob_);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(text_of(events[0]), "one");
  EXPECT_EQ(text_of(events[1]), "three");
}

TEST_F(MessagingTest, EventsOfAFetchWhoseSaveFailedComeWithTheNextPoll) {
  ASSERT_TRUE(send_message(*alice_, "bob", "first", {}));
  ASSERT_TRUE(send_message(*alice_, "bob", "second", {}));

  // A folder in the vault's place makes the save fail.
  std::filesystem::remove(bob_.vault());
  std::filesystem::create_directory(bob_.vault());
  auto failed = bob_->fetch_inbox();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, RelayError::Kind::Storage);

  ASSERT_TRUE(send_message(*alice_, "bob", "third", {}));
  auto still_failing = bob_->fetch_inbox();
  ASSERT_FALSE(still_failing);

  std::filesystem::remove(bob_.vault());
  auto events = poll(bob_);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(text_of(events[0]), "first");
  EXPECT_EQ(text_of(events[1]), "second");
  EXPECT_EQ(text_of(events[2]), "third");
  EXPECT_TRUE(poll(bob_).empty());
}

// Nothing leaves before the vault holds the state it was sealed from: a send
// whose save fails posts nothing, and the one after it delivers.
TEST_F(MessagingTest, SendWhoseSaveFailsPostsNothing) {
  ASSERT_TRUE(send_message(*alice_, "bob", "first", {}));
  std::filesystem::remove(alice_.vault());
  std::filesystem::create_directory(alice_.vault());
  auto sent = send_message(*alice_, "bob", "second", {});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, RelayError::Kind::Storage);
  auto request = request_friend(*alice_, "bob");
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().kind, RelayError::Kind::Storage);

  auto events = poll(bob_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(text_of(events[0]), "first");

  std::filesystem::remove(alice_.vault());
  ASSERT_TRUE(send_message(*alice_, "bob", "third", {}));
  events = poll(bob_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(text_of(events[0]), "third");

  // A post that fails is reported after the save; the next send seals anew
  // and arrives, the lost one counting as skipped.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  alice_->relay = Relay(closed);
  auto lost = send_message(*alice_, bob_->account_id(), "fourth", {});
  alice_->relay = Relay(server());
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().display().starts_with("network error: " + closed + "/messages/")) << lost.error().display();
  ASSERT_TRUE(send_message(*alice_, "bob", "fifth", {}));
  events = poll(bob_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(text_of(events[0]), "fifth");
}

std::vector<std::string> texts_of(const std::vector<InboxEvent>& events) {
  std::vector<std::string> texts;
  for (const auto& event : events) texts.push_back(text_of(event));
  return texts;
}

// Messages queued together are sealed in turn, saved once, then posted in
// order; one that cannot be sealed (an unknown peer) fails alone.
TEST_F(MessagingTest, QueuedSendsShareOneSaveAndPostOnlyAfterIt) {
  TestAccount carol = new_account("carol", server());
  ASSERT_TRUE(claim_username(*carol, "carol"));
  std::vector<RelayClient::Step> steps;
  alice_->step_hook = [&](RelayClient::Step step) { steps.push_back(step); };
  const std::vector<OutgoingMessage> burst = {
      {"bob", "one", {}}, {"carol", "to carol", {}}, {"nobody_here", "lost", {}}, {"bob", "two", {}}};
  auto outcomes = send_messages(*alice_, burst);
  alice_->step_hook = nullptr;

  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_TRUE(outcomes[0] && outcomes[1] && outcomes[3]);
  EXPECT_FALSE(outcomes[2]);
  using Step = RelayClient::Step;
  EXPECT_EQ(steps, (std::vector<Step>{Step::SendSealed, Step::SendSaved, Step::SendPosted, Step::SendPosted,
                                      Step::SendPosted}));
  EXPECT_EQ(texts_of(poll(bob_)), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(texts_of(poll(carol)), (std::vector<std::string>{"to carol"}));

  // The vault holds what the batch sealed: opened again, the account goes on.
  auto blob = signal::open_vault(to_bytes(alice_->vault.passphrase()), read_file(alice_.vault()));
  ASSERT_TRUE(blob);
  auto reopened = signal::Account::from_blob(*blob);
  ASSERT_TRUE(reopened);
  alice_.client = std::make_unique<RelayClient>(alice_->relay, std::move(*reopened),
                                                VaultFile(alice_.vault(), alice_->vault.passphrase()),
                                                alice_->username);
  ASSERT_TRUE(send_message(*alice_, "bob", "three", {}));
  EXPECT_EQ(texts_of(poll(bob_)), (std::vector<std::string>{"three"}));
}

TEST_F(MessagingTest, QueuedSendsWhoseSaveFailsPostNone) {
  ASSERT_TRUE(send_message(*alice_, "bob", "first", {}));
  EXPECT_EQ(texts_of(poll(bob_)), (std::vector<std::string>{"first"}));
  std::filesystem::remove(alice_.vault());
  std::filesystem::create_directory(alice_.vault());
  const std::vector<OutgoingMessage> burst = {{"bob", "a", {}}, {"nobody_here", "b", {}}, {"bob", "c", {}}};
  auto outcomes = send_messages(*alice_, burst);
  ASSERT_EQ(outcomes.size(), 3u);
  ASSERT_FALSE(outcomes[0]);
  EXPECT_EQ(outcomes[0].error().kind, RelayError::Kind::Storage);
  ASSERT_FALSE(outcomes[1]);
  EXPECT_NE(outcomes[1].error().kind, RelayError::Kind::Storage) << "its own failure, before the save";
  ASSERT_FALSE(outcomes[2]);
  EXPECT_EQ(outcomes[2].error().display(), outcomes[0].error().display());
  EXPECT_TRUE(poll(bob_).empty());

  std::filesystem::remove(alice_.vault());
  ASSERT_TRUE(send_message(*alice_, "bob", "after", {}));
  EXPECT_EQ(texts_of(poll(bob_)), (std::vector<std::string>{"after"}));
}

// A relay that takes one post a minute from an address to an inbox: the
// second message to Bob is refused, and only it fails.
TEST(QueuedSends, APostThatFailsFailsOnlyItsMessage) {
  RelayProcess relay(4, {"--posts-per-minute", "1"});
  TestAccount alice = new_account("alice", relay.base_url());
  TestAccount bob = new_account("bob", relay.base_url());
  TestAccount carol = new_account("carol", relay.base_url());
  ASSERT_TRUE(claim_username(*alice, "alice"));
  ASSERT_TRUE(claim_username(*bob, "bob"));
  ASSERT_TRUE(claim_username(*carol, "carol"));
  const std::vector<OutgoingMessage> burst = {{"bob", "one", {}}, {"bob", "two", {}}, {"carol", "three", {}}};
  auto outcomes = send_messages(*alice, burst);
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_TRUE(outcomes[0]) << outcomes[0].error().display();
  ASSERT_FALSE(outcomes[1]);
  EXPECT_TRUE(outcomes[1].error().display().ends_with("HTTP status 429"))
      << outcomes[1].error().display();
  EXPECT_TRUE(outcomes[2]) << outcomes[2].error().display();
  auto at_bob = bob->fetch_inbox();
  ASSERT_TRUE(at_bob);
  EXPECT_EQ(texts_of(*at_bob), (std::vector<std::string>{"one"}));
  auto at_carol = carol->fetch_inbox();
  ASSERT_TRUE(at_carol);
  EXPECT_EQ(texts_of(*at_carol), (std::vector<std::string>{"three"}));
}

// Every save seals anew (new salt and nonce), so equal bytes mean nothing was written.
TEST_F(MessagingTest, FetchWritesTheVaultOnlyWhenTheAccountChanged) {
  const Bytes claimed = read_file(bob_.vault());
  EXPECT_TRUE(poll(bob_).empty());
  EXPECT_EQ(read_file(bob_.vault()), claimed);

  // A message changes the sessions: the vault holds them before the fetch answers.
  ASSERT_TRUE(send_message(*alice_, "bob", "hello", {}));
  ASSERT_EQ(poll(bob_).size(), 1u);
  const Bytes received = read_file(bob_.vault());
  ASSERT_NE(received, claimed);
  auto blob = signal::open_vault(to_bytes(bob_->vault.passphrase()), received);
  ASSERT_TRUE(blob);
  EXPECT_EQ(*blob, *bob_->account.to_blob());

  // A change made outside any relay exchange reaches the vault at the next fetch.
  ASSERT_TRUE(bob_->account.generate_prekeys(1));
  EXPECT_TRUE(poll(bob_).empty());
  const Bytes changed = read_file(bob_.vault());
  EXPECT_NE(changed, received);
  EXPECT_TRUE(poll(bob_).empty());
  EXPECT_EQ(read_file(bob_.vault()), changed);

  // A vault file that went away or was replaced is written again.
  std::filesystem::remove(bob_.vault());
  EXPECT_TRUE(poll(bob_).empty());
  ASSERT_TRUE(std::filesystem::exists(bob_.vault()));
  const Bytes rewritten = read_file(bob_.vault());
  {
    std::ofstream(bob_.vault(), std::ios::binary | std::ios::trunc) << "not a vault";
  }
  EXPECT_TRUE(poll(bob_).empty());
  EXPECT_TRUE(signal::open_vault(to_bytes(bob_->vault.passphrase()), read_file(bob_.vault())));

  // A new passphrase for the same account seals the vault under it.
  bob_->vault.set_passphrase(bob_->vault.passphrase() + " ");
  EXPECT_TRUE(poll(bob_).empty());
  EXPECT_TRUE(signal::open_vault(to_bytes(bob_->vault.passphrase()), read_file(bob_.vault())));
  EXPECT_NE(read_file(bob_.vault()), rewritten);
}

TEST_F(MessagingTest, AccountOpenedFromItsVaultIsNotSealedAgainUnchanged) {
  auto blob = signal::open_vault(to_bytes(bob_->vault.passphrase()), read_file(bob_.vault()));
  ASSERT_TRUE(blob);
  auto account = signal::Account::from_blob(*blob);
  ASSERT_TRUE(account);
  RelayClient reopened(bob_->relay, std::move(*account), VaultFile(bob_.vault(), bob_->vault.passphrase()),
                       bob_->username);
  reopened.vault.note_matches(reopened.account);
  const Bytes before = read_file(bob_.vault());
  auto events = reopened.fetch_inbox();
  ASSERT_TRUE(events) << events.error().display();
  EXPECT_TRUE(events->empty());
  EXPECT_EQ(read_file(bob_.vault()), before);
}

TEST_F(MessagingTest, InboxFetchNeedsTheOwnersSignature) {
  ASSERT_TRUE(send_message(*alice_, "bob", "for bob only", {}));
  // Without the signed header (or signed by someone else) the queue stays.
  auto unsigned_fetch = http_get_bytes(server() + "/messages/" + bob_->account_id());
  ASSERT_FALSE(unsigned_fetch);
  EXPECT_EQ(unsigned_fetch.error().kind, RelayError::Kind::Network);

  const std::uint64_t now = signal::now_millis();
  const Bytes forged = alice_->account.sign(wire::inbox_fetch_signing_input(bob_->account_id(), now));
  GetOptions options;
  options.headers = {{std::string(wire::kInboxAuthHeader),
                      wire::inbox_auth_value(alice_->account.identity_key(), now, std::nullopt, forged)}};
  EXPECT_FALSE(http_get_bytes(server() + "/messages/" + bob_->account_id(), options));

  auto events = poll(bob_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(text_of(events[0]), "for bob only");
}

TEST_F(MessagingTest, SafetyNumberComesFromTheRememberedIdentity) {
  ASSERT_TRUE(send_message(*alice_, "bob", "hi", {}));
  ASSERT_EQ(poll(bob_).size(), 1u);

  auto at_alice = compute_safety_number(*alice_, "bob");
  ASSERT_TRUE(at_alice) << at_alice.error().display();
  EXPECT_EQ(at_alice->size(), 60u);
  // Bob remembers alice from her message: no relay needed at all.
  bob_->relay = Relay("http://127.0.0.1:" + std::to_string(testing::closed_port()));
  auto at_bob = compute_safety_number(*bob_, alice_->account_id());
  ASSERT_TRUE(at_bob) << at_bob.error().display();
  EXPECT_EQ(*at_alice, *at_bob);
}

TEST_F(MessagingTest, SafetyNumberForANewPeerNeedsABundleOfThatPeer) {
  // A relay that serves alice's bundle under bob's id.
  auto alice_bundle = fetch_prekey_bundle(Relay(server()), alice_->account_id());
  ASSERT_TRUE(alice_bundle);
  testing::LocalServer lying;
  const Bytes answer = wire::join_frames(std::vector<Bytes>{alice_bundle->base, {}});
  lying.routes().Get(R"(/prekey/.*)", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(as_text(answer)), "application/octet-stream");
  });
  lying.start();

  TestAccount carol = new_account("carol", server());
  carol->relay = Relay(lying.base_url());
  auto refused = compute_safety_number(*carol, bob_->account_id());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "peer bundle identity mismatch");
  auto sent = send_message(*carol, bob_->account_id(), "x", {});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().display(), "peer bundle identity mismatch");
  carol->relay = Relay(server());

  auto honest = compute_safety_number(*carol, bob_->account_id());
  ASSERT_TRUE(honest) << honest.error().display();
  auto from_bob = compute_safety_number(*bob_, carol->account_id());
  EXPECT_FALSE(from_bob);  // carol never published a bundle
  EXPECT_EQ(from_bob.error().display().rfind("fetching bundle (have they published?): network error: ", 0), 0u);
}

TEST_F(MessagingTest, PeerTextsResolveAsIdsOrUsernames) {
  EXPECT_EQ(resolve_recipient(*alice_, bob_->account_id()), bob_->account_id());
  EXPECT_EQ(resolve_recipient(*alice_, "  BOB "), bob_->account_id());
  std::string upper = bob_->account_id();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(resolve_recipient(*alice_, upper), upper);  // passed on unchanged
  auto short_id = resolve_recipient(*alice_, bob_->account_id().substr(1));
  ASSERT_FALSE(short_id);
  EXPECT_EQ(short_id.error().display(), "no such user '" + bob_->account_id().substr(1) + "'");
}

}  // namespace
}  // namespace tessarin::client
