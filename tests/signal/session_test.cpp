// Two local accounts talking through sealed messages, with a trust root and
// sender certificates made for the test in place of a relay.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "protocol/certificates.h"
#include "protocol/keys.h"
#include "protocol/kem/kyber1024.h"
#include "protocol/message_formats.h"
#include "protocol/ratchet.h"
#include "protocol/records.h"
#include "protocol/sealed_sender.h"
#include "protocol/session_state.h"
#include "signal/account.h"
#include "wire/frames.h"
#include "signal/sealed.h"
#include "signal/vault.h"
#include "tests/support/pre_pq_message.h"
#include "tests/support/local_trust_root.h"

namespace tessarin::signal {
namespace {

using protocol::ProtocolAddress;

constexpr std::uint64_t kDayMs = 24ull * 60 * 60 * 1000;

// Stands in for the relay.
using TestRelay = tessarin::testing::LocalTrustRoot;

// Shared by the fixture members and the tests. It uses EXPECT_TRUE rather than ASSERT_TRUE because
// gtest's ASSERT macros can only be used in functions that return void.
Account new_account() {
  auto created = Account::create();
  EXPECT_TRUE(created.has_value());
  return std::move(created->account);
}

// The cast to unsigned char keeps std::toupper defined for bytes above 127. The tests use the
// upper-cased id as a second spelling of a real account id, and they expect it to count as a
// different account: no session under it, and a certificate mismatch.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Both accounts are enrolled with one TestRelay. B's prekeys are kept in b_keys_, so each test can
// hand A B's bundle and pick a one-time key by index. Index 0 goes to a_starts_session, and index
// 1 is used wherever a second session toward B is needed.
class TwoAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_.enroll(a_);
    relay_.enroll(b_);
    // Four one-time keys. Later checks read them back from B's store as pre-key ids 1 through 4,
    // with one_time[0] being id 1.
    auto keys = b_.generate_prekeys(4);
    ASSERT_TRUE(keys.has_value());
    b_keys_ = std::move(*keys);
  }

  // A sets up a session from B's bundle and first one-time key.
  void a_starts_session() {
    auto started = a_.start_session(b_.account_id(), b_keys_.base_bundle, b_keys_.one_time[0]);
    ASSERT_TRUE(started.has_value()) << started.error();
  }

  // An ASSERT failure here returns only from this helper, not from the calling test. The helper
  // also requires key_changed to be false, so a message that is expected to report a change has to
  // be sealed and unsealed by hand.
  static void send(Account& from, Account& to, const std::string& text) {
    auto sealed = from.seal(to.account_id(), to_bytes(text));
    ASSERT_TRUE(sealed.has_value()) << sealed.error();
    auto opened = to.unseal(*sealed);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(opened->sender, from.account_id());
    EXPECT_EQ(as_text(opened->plaintext), text);
    EXPECT_FALSE(opened->key_changed);
  }

  TestRelay relay_;
  // Member initializers run before SetUp, so both accounts already exist when SetUp enrolls them.
  Account a_ = new_account();
  Account b_ = new_account();
  PreKeys b_keys_;
};

TEST_F(TwoAccounts, SealAndOpenInBothDirections) {
  a_starts_session();
  EXPECT_TRUE(a_.has_session(b_.account_id()));
  // Sessions are looked up by the exact id string: an upper-cased copy of B's id finds nothing.
  EXPECT_FALSE(a_.has_session(upper(b_.account_id())));
  // B holds no session until it opens A's first message.
  EXPECT_FALSE(b_.has_session(a_.account_id()));

  send(a_, b_, "hello B");
  EXPECT_TRUE(b_.has_session(a_.account_id()));
  // The opening message consumed B's one-time key 1 and used Kyber key 1, which stays.
  EXPECT_FALSE(b_.key_store().pre_keys().get_pre_key(1).has_value());
  EXPECT_TRUE(b_.key_store().pre_keys().get_pre_key(2).has_value());
  // used() records the one-time id that the opening message consumed.
  EXPECT_TRUE(b_.key_store().used().contains(1));
  EXPECT_TRUE(b_.key_store().kyber_pre_keys().get_kyber_pre_key(1).has_value());

  send(b_, a_, "hello A");
  // Each round has two messages in a row from A and then one reply from B, so the session is
  // tested both with repeated sends in one direction and with alternating sends.
  for (int round = 0; round < 3; ++round) {
    send(a_, b_, "a to b " + std::to_string(round));
    send(a_, b_, "a to b again " + std::to_string(round));
    send(b_, a_, "b to a " + std::to_string(round));
  }
}

// An empty one-time key still gives a working session. The loop then checks that none of B's four
// one-time keys, ids 1 to 4, was consumed.
TEST_F(TwoAccounts, SessionWithoutOneTimeKey) {
  ASSERT_TRUE(a_.start_session(b_.account_id(), b_keys_.base_bundle, {}).has_value());
  send(a_, b_, "no one-time key");
  send(b_, a_, "answer");
  for (std::uint32_t id = 1; id <= 4; ++id) EXPECT_TRUE(b_.key_store().pre_keys().get_pre_key(id).has_value());
}

// Each side passes its peer's id and key, and the test expects the same number from both, so the
// result does not depend on which side computes it.
TEST_F(TwoAccounts, SafetyNumbersAgree) {
  auto a_view = a_.safety_number(b_.account_id(), b_.identity_key());
  auto b_view = b_.safety_number(a_.account_id(), a_.identity_key());
  ASSERT_TRUE(a_view && b_view);
  EXPECT_EQ(*a_view, *b_view);
  // The number is expected to be 60 characters, all decimal digits.
  ASSERT_EQ(a_view->size(), 60u);
  EXPECT_TRUE(std::all_of(a_view->begin(), a_view->end(), [](char c) { return c >= '0' && c <= '9'; }));

  // Another key for the peer, or another own key, gives another number.
  Account c = new_account();
  // Changing the peer key (first check) or the account doing the computing (second check) must
  // each change the number.
  EXPECT_NE(*a_.safety_number(b_.account_id(), c.identity_key()), *a_view);
  EXPECT_NE(*c.safety_number(b_.account_id(), b_.identity_key()), *a_view);

  // An unparsable peer key makes safety_number fail with exactly the display text of
  // PublicKey::parse's error for those bytes.
  auto bad = a_.safety_number(b_.account_id(), Bytes(33, 0x07));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), protocol::PublicKey::parse(Bytes(33, 0x07)).error().display());
}

TEST_F(TwoAccounts, SessionsSurviveTheVault) {
  a_starts_session();
  send(a_, b_, "before saving");

  // B goes through a vault file on disk and back.
  const auto folder = std::filesystem::temp_directory_path() / ("tessarin-session-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto path = folder / "identity.key";
  const Bytes passphrase = to_bytes("the account number");
  auto blob = b_.to_blob();
  ASSERT_TRUE(blob.has_value());
  auto vault = seal_vault(passphrase, *blob);
  ASSERT_TRUE(vault.has_value());
  ASSERT_TRUE(write_file_atomically(path, *vault).has_value());
  std::ifstream in(path, std::ios::binary);
  const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The folder is removed before open_vault is called, so the account is rebuilt only from the
  // bytes read into file.
  std::filesystem::remove_all(folder);
  auto opened = open_vault(passphrase, file);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  auto b_again = Account::from_blob(*opened);
  ASSERT_TRUE(b_again.has_value()) << b_again.error();

  // A through its blob alone.
  auto a_again = Account::from_blob(*a_.to_blob());
  ASSERT_TRUE(a_again.has_value());

  // The restored B must still hold the session that A's earlier message set up.
  EXPECT_TRUE(b_again->has_session(a_.account_id()));
  send(*b_again, *a_again, "after restart");
  send(*a_again, *b_again, "and back");
}

// Records written before every session ran the post-quantum ratchet: a
// message on such a session is refused with a reason, and the next send sets
// up a fresh session from the peer's bundle.
TEST_F(TwoAccounts, SessionOfAnEarlierVersionIsRefusedThenReplacedOnTheNextSend) {
  a_starts_session();
  send(a_, b_, "hello B");
  send(b_, a_, "hello A");
  // The lambda loads a peer's record at device 1 and clears pq_ratchet_state in its current state,
  // then stores it back. value_or(std::nullopt) turns a load error into the same "no record" case,
  // and the ASSERTs inside return only from the lambda.
  const auto make_earlier = [](Account& at, const Account& peer) {
    SessionTable& sessions = at.key_store().sessions();
    const ProtocolAddress address{peer.account_id(), 1};
    auto record = sessions.load_session(address).value_or(std::nullopt);
    ASSERT_TRUE(record.has_value());
    record->current_state()->pq_ratchet_state.clear();
    ASSERT_TRUE(sessions.store_session(address, *record).has_value());
  };

  // Only B's copy is altered here: A's record is untouched, so A still seals, and the refusal
  // comes from B with a reason that mentions "earlier version".
  make_earlier(b_, a_);
  auto sealed = a_.seal(b_.account_id(), to_bytes("on a session B set up long ago"));
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  auto refused = b_.unseal(*sealed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("earlier version"), std::string::npos) << refused.error();

  // Once A's own record is altered, has_session reports false. A then starts again from B's bundle
  // with one_time[1], because one_time[0] was consumed by the first session.
  make_earlier(a_, b_);
  EXPECT_FALSE(a_.has_session(b_.account_id()));
  ASSERT_TRUE(a_.start_session(b_.account_id(), b_keys_.base_bundle, b_keys_.one_time[1]).has_value());
  EXPECT_TRUE(a_.has_session(b_.account_id()));
  send(a_, b_, "on a fresh session");
  EXPECT_TRUE(b_.has_session(a_.account_id()));
  send(b_, a_, "and back");
}

// The bare account was never enrolled. Seal fails with "no certificate" even though no session
// exists either, so the certificate check comes first.
TEST_F(TwoAccounts, NeedsCertificateToSealAndTrustRootToOpen) {
  Account bare = new_account();
  auto sealed = bare.seal(b_.account_id(), to_bytes("x"));  // no session either
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(sealed.error(), "no certificate");

  a_starts_session();
  auto real = a_.seal(b_.account_id(), to_bytes("x"));
  ASSERT_TRUE(real.has_value());
  // Unsealing fails with "no trust root" for empty bytes, for three arbitrary bytes and for a
  // genuine message alike. The trust root is therefore required before the input is looked at.
  for (const Bytes& bytes : {Bytes{}, Bytes{1, 2, 3}, *real}) {
    auto opened = bare.unseal(bytes);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), "no trust root");
  }
}

TEST_F(TwoAccounts, CannotOpenWhatItSealedForItself) {
  auto own = a_.generate_prekeys(1);
  ASSERT_TRUE(own.has_value());
  // A builds a session to its own id from its own fresh bundle. Sealing works, but opening its own
  // message is expected to fail.
  ASSERT_TRUE(a_.start_session(a_.account_id(), own->base_bundle, own->one_time[0]).has_value());
  auto sealed = a_.seal(a_.account_id(), to_bytes("to myself"));
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  EXPECT_FALSE(a_.unseal(*sealed).has_value());
}

TEST_F(TwoAccounts, RefusesCertificatesTheTrustRootDoesNotVouchFor) {
  a_starts_session();
  TestRelay other_relay;
  struct Case {
    std::string name;
    Bytes certificate;
  };
  // The expired certificate is made for device 1 and dated one second in the past. The other is
  // made by a trust root that B does not know.
  const std::vector<Case> cases = {
      {"expired", relay_.certify(a_.account_id(), a_.identity_key(), 1, now_millis() - 1000)},
      {"another trust root", other_relay.certify(a_.account_id(), a_.identity_key())},
  };
  for (const auto& c : cases) {
    // Each case seals from a copy restored from A's blob, so a_ itself is left unchanged between
    // cases. The copy keeps relay_'s trust root and only its certificate is replaced.
    Account sender = std::move(*Account::from_blob(*a_.to_blob()));
    sender.set_certificate(c.certificate, relay_.trust_root());
    auto sealed = sender.seal(b_.account_id(), to_bytes("x"));
    ASSERT_TRUE(sealed.has_value()) << c.name;
    auto opened = b_.unseal(*sealed);
    ASSERT_FALSE(opened.has_value()) << c.name;
    // A refused message must not leave a session for A in B's store.
    EXPECT_FALSE(b_.has_session(a_.account_id())) << c.name;
  }
}

// A certificate that the trust root vouches for but whose key is not the one
// the named id derives from must not get that key pinned under the id.
TEST_F(TwoAccounts, DropsMessagesWhoseCertificateKeyDoesNotDeriveToTheSender) {
  Account mallory = new_account();
  struct Case {
    std::string name;
    Account* sender;
    std::string claimed_id;
    Bytes key;
    std::uint32_t device;
  };
  const std::vector<Case> cases = {
      {"foreign key under A's id", &mallory, a_.account_id(), mallory.identity_key(), 1},
      {"A's key under A's id in upper case", &a_, upper(a_.account_id()), a_.identity_key(), 1},
      {"A's key on device 2", &a_, a_.account_id(), a_.identity_key(), 2},
  };
  for (const auto& c : cases) {
    Account sender = std::move(*Account::from_blob(*c.sender->to_blob()));
    sender.set_certificate(relay_.certify(c.claimed_id, c.key, c.device), relay_.trust_root());
    // The session uses one_time[1], so accepting the message would consume B's pre-key 2. The
    // check below shows that it stays.
    ASSERT_TRUE(sender.start_session(b_.account_id(), b_keys_.base_bundle, b_keys_.one_time[1]).has_value());
    auto sealed = sender.seal(b_.account_id(), to_bytes("trust me"));
    ASSERT_TRUE(sealed.has_value()) << c.name << ": " << sealed.error();

    auto opened = b_.unseal(*sealed);
    ASSERT_FALSE(opened.has_value()) << c.name;
    // All three are refused with the same constant, sealed::kSenderKeyMismatch.
    EXPECT_EQ(opened.error(), sealed::kSenderKeyMismatch) << c.name;
    // Nothing of the message reached B's store.
    const ProtocolAddress claimed{c.claimed_id, c.device};
    // Neither an identity nor a session may be recorded under the claimed address. get_identity
    // and load_session return expected<optional>, hence the dereference before comparing with
    // nullopt.
    EXPECT_EQ(*b_.key_store().identity().get_identity(claimed), std::nullopt) << c.name;
    EXPECT_EQ(*b_.key_store().sessions().load_session(claimed), std::nullopt) << c.name;
    EXPECT_TRUE(b_.key_store().pre_keys().get_pre_key(2).has_value()) << c.name;
  }

  // The real A still reaches B afterwards.
  a_starts_session();
  send(a_, b_, "the real A");
  send(b_, a_, "welcome");
}

// A pre-key message must name the key of the certificate it travels under:
// otherwise an honest certificate could carry a session agreed with another
// identity (a friend's, or the recipient's own), pinned under the sender's id.
TEST_F(TwoAccounts, RefusesAPreKeyMessageNamingAnIdentityOtherThanItsCertificate) {
  a_starts_session();
  const ProtocolAddress b_address{b_.account_id(), 1};
  // message_encrypt is called directly on A's tables to get the inner pre-key message.
  // Account::seal would wrap that message under A's own certificate, which is not what this test
  // needs.
  auto from_a = protocol::message_encrypt(to_bytes("from A"), b_address, a_.key_store().sessions(),
                                          a_.key_store().identity(), now_millis());
  ASSERT_TRUE(from_a.has_value());
  ASSERT_EQ(from_a->type, protocol::CiphertextType::PreKey);
  const auto a_message = protocol::PreKeySignalMessage::parse(from_a->serialized);
  ASSERT_TRUE(a_message.has_value());
  const auto b_key = protocol::PublicKey::parse(b_.identity_key());
  ASSERT_TRUE(b_key.has_value());
  // A copy of A's pre-key message with every field kept, except that the identity slot now holds
  // B's key.
  const auto naming_b = protocol::PreKeySignalMessage::create(
      a_message->registration_id, a_message->pre_key_id, a_message->signed_pre_key_id, a_message->kyber_pre_key_id,
      a_message->kyber_ciphertext, a_message->base_key, *b_key, a_message->message);

  struct Case {
    std::string name;
    Bytes inner;
  };
  const std::vector<Case> cases = {
      {"A's session under another sender's certificate", from_a->serialized},
      {"the recipient's own identity", naming_b.serialized},
  };
  for (const auto& c : cases) {
    // Each case uses a fresh enrolled account with its own session to B. Its certificate is
    // honest, but the inner bytes it carries are not its own.
    Account mallory = new_account();
    relay_.enroll(mallory);
    ASSERT_TRUE(mallory.start_session(b_.account_id(), b_keys_.base_bundle, b_keys_.one_time[1]).has_value());
    auto certificate = protocol::SenderCertificate::parse(relay_.certify(mallory.account_id(), mallory.identity_key()));
    ASSERT_TRUE(certificate.has_value());
    // The sealed content is built by hand so that the certificate can be paired with arbitrary
    // inner bytes.
    protocol::UnidentifiedSenderMessageContent content;
    content.message_type = protocol::CiphertextType::PreKey;
    content.sender = *certificate;
    content.contents = c.inner;
    auto sealed = protocol::sealed_sender_encrypt(b_address, content, mallory.key_store().identity());
    ASSERT_TRUE(sealed.has_value()) << c.name;

    auto opened = b_.unseal(*sealed);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error(), sealed::kPreKeyIdentityMismatch) << c.name;
    const ProtocolAddress mallory_address{mallory.account_id(), 1};
    EXPECT_EQ(*b_.key_store().identity().get_identity(mallory_address), std::nullopt) << c.name;
    EXPECT_EQ(*b_.key_store().sessions().load_session(mallory_address), std::nullopt) << c.name;
    // A's pre-key message was made with one_time[0], which is id 1. Pre-key 1 must survive both
    // refusals.
    EXPECT_TRUE(b_.key_store().pre_keys().get_pre_key(1).has_value()) << c.name;
  }

  // A's own message still opens.
  auto sealed = a_.seal(b_.account_id(), to_bytes("the real A"));
  ASSERT_TRUE(sealed.has_value());
  auto opened = b_.unseal(*sealed);
  ASSERT_TRUE(opened.has_value()) << opened.error();
}

TEST_F(TwoAccounts, ReportsAChangeMarkOnce) {
  a_starts_session();
  send(a_, b_, "first");
  // A mark left by an earlier replacement of A's remembered key.
  IdentityTable& identities = b_.key_store().identity();
  const ProtocolAddress a_address{a_.account_id(), 1};
  // get_identity returns expected<optional>, so it is dereferenced twice to reach the key.
  const auto real_key = **identities.get_identity(a_address);
  // Saving a different key and then the real one back leaves A's real key remembered, but the
  // change mark from the first replacement is still recorded in B's store.
  ASSERT_TRUE(*identities.save_identity(a_address, protocol::KeyPair::generate().public_key));
  ASSERT_TRUE(*identities.save_identity(a_address, real_key));

  auto sealed = a_.seal(b_.account_id(), to_bytes("second"));
  ASSERT_TRUE(sealed.has_value());
  auto opened = b_.unseal(*sealed);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  // The first message opened after the replacement reports the mark.
  EXPECT_TRUE(opened->key_changed);
  // send requires key_changed to be false, so the mark is reported only once.
  send(a_, b_, "third");  // expects key_changed false
}

TEST_F(TwoAccounts, UnsealedMessageFromAnUntrustedKeyIsRefused) {
  a_starts_session();
  send(a_, b_, "first");
  send(b_, a_, "answer");  // A's next message is a normal one, not a pre-key message
  // B remembers another key for A: A's messages no longer open.
  const ProtocolAddress a_address{a_.account_id(), 1};
  // B now remembers a freshly generated key for A instead of the key A really uses.
  ASSERT_TRUE(*b_.key_store().identity().save_identity(a_address, protocol::KeyPair::generate().public_key));
  auto sealed = a_.seal(b_.account_id(), to_bytes("second"));
  ASSERT_TRUE(sealed.has_value());
  EXPECT_FALSE(b_.unseal(*sealed).has_value());
}

// A failure names its sender only when the certificate vouches for it and the
// session refused the message inside: then the user can be told that this
// friend wrote. A duplicate or an unvouched certificate names nobody.
TEST_F(TwoAccounts, RefusedMessageNamesItsSenderOnlyWhenTheCertificateVouches) {
  a_starts_session();
  send(a_, b_, "hello B");
  send(b_, a_, "hello A");
  const ProtocolAddress a_address{a_.account_id(), 1};

  Account carol = new_account();
  relay_.enroll(carol);
  // Carol uses one_time[1], so her first message is a pre-key message. A's message below is an
  // ordinary session message, because B has already replied to A.
  ASSERT_TRUE(carol.start_session(b_.account_id(), b_keys_.base_bundle, b_keys_.one_time[1]).has_value());
  auto carol_first = carol.seal(b_.account_id(), to_bytes("first, a pre-key message"));
  ASSERT_TRUE(carol_first.has_value()) << carol_first.error();

  auto sealed = a_.seal(b_.account_id(), to_bytes("on the session"));
  ASSERT_TRUE(sealed.has_value()) << sealed.error();

  TestRelay other_relay;
  // A copy of A whose certificate comes from a relay that B does not trust.
  Account a_elsewhere = std::move(*Account::from_blob(*a_.to_blob()));
  a_elsewhere.set_certificate(other_relay.certify(a_.account_id(), a_.identity_key()), relay_.trust_root());
  auto unvouched = a_elsewhere.seal(b_.account_id(), to_bytes("certified by another relay"));
  ASSERT_TRUE(unvouched.has_value());

  struct Case {
    std::string name;
    Bytes sealed;
    std::optional<std::string> sender;
    Refusal refusal;
  };
  // The two rewritten messages name their senders and are marked OldSession. The message under the
  // unknown relay's certificate names nobody and carries Refusal::None.
  const std::vector<Case> cases = {
      {"session message of an earlier version", testing::as_sent_before_pq_ratchet(a_, b_, *sealed), a_.account_id(),
       Refusal::OldSession},
      {"pre-key message of an earlier version", testing::as_sent_before_pq_ratchet(carol, b_, *carol_first),
       carol.account_id(), Refusal::OldSession},
      {"certificate another trust root vouches for", *unvouched, std::nullopt, Refusal::None},
  };
  for (const auto& c : cases) {
    auto opened = b_.open_sealed(c.sealed);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error().refused_sender, c.sender) << c.name;
    EXPECT_EQ(opened.error().refusal, c.refusal) << c.name;
  }
  // None of them cost B the session or the pre-key: the real messages open.
  auto real = b_.open_sealed(*sealed);
  ASSERT_TRUE(real.has_value()) << real.error().text;
  ASSERT_TRUE(b_.open_sealed(*carol_first).has_value());

  // Opening the same message a second time fails as DuplicateMessage and names no sender.
  auto duplicate = b_.open_sealed(*sealed);
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().refused_sender, std::nullopt) << duplicate.error().text;
  EXPECT_EQ(duplicate.error().error, protocol::ErrorKind::DuplicateMessage);

  // A current message on a session B no longer holds: refused, sender named.
  ASSERT_TRUE(b_.key_store().sessions().store_session(a_address, protocol::SessionRecord{}).has_value());
  auto next = a_.seal(b_.account_id(), to_bytes("after B lost the session"));
  ASSERT_TRUE(next.has_value());
  auto lost = b_.open_sealed(*next);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().refused_sender, a_.account_id()) << lost.error().text;
  EXPECT_EQ(lost.error().refusal, Refusal::Refused);
}

// ---------------------------------------------------------------- reading bundles

struct RuleCase {
  std::string name;
  Bytes bundle;
  Bytes one_time;
  std::string error;
};

// A valid bundle is a list of eight frames. By the cases, index 0 is the registration id, 1 the
// identity key, 2 the signed pre-key id, 3 the signed key, 5 the Kyber pre-key id and 6 the Kyber
// key. A one-time key is two frames: an id and a key.
TEST_F(TwoAccounts, StartSessionChecksInOrder) {
  const auto items = *wire::split_frames(b_keys_.base_bundle);
  const auto one_time = *wire::split_frames(b_keys_.one_time[0]);
  // Builds a copy of the bundle with the given items replaced, then joins it back into one frame
  // list.
  const auto bundle_with = [&](std::initializer_list<std::pair<std::size_t, Bytes>> changes) {
    auto changed = items;
    for (const auto& [index, value] : changes) changed[index] = value;
    return wire::join_frames(changed);
  };
  // Does the same for the two items of the one-time key.
  const auto one_time_with = [&](std::size_t index, Bytes value) {
    auto changed = one_time;
    changed[index] = std::move(value);
    return wire::join_frames(changed);
  };
  auto seven = items;
  seven.pop_back();
  auto nine = items;
  nine.push_back(Bytes{});
  Bytes cut = b_keys_.base_bundle;
  cut.pop_back();
  auto three = one_time;
  three.push_back(Bytes{});

  const Bytes bad_key(33, 0x07);          // unknown type byte
  const Bytes short_key(32, 0x05);        // wrong length
  // The first byte of the Kyber key is changed, so Kyber parsing fails with its own error text.
  Bytes bad_kyber = items[6];
  bad_kyber[0] = 0x05;
  const std::string bad_key_text = protocol::PublicKey::parse(bad_key).error().display();
  const std::string short_key_text = protocol::PublicKey::parse(short_key).error().display();
  const std::string bad_kyber_text = protocol::kyber1024::PublicKey::parse(bad_kyber).error().display();
  const Bytes& good = b_keys_.base_bundle;
  const Bytes& otk = b_keys_.one_time[0];

  // Each case with two faults shows which check runs first. For example, "bundle before one-time"
  // has 7 items and a one-time key of one byte, and the expected error is "bad bundle". The order
  // found this way is: bundle framing, one-time framing, one-time id, one-time key, registration
  // id, signed pre-key id, signed key, Kyber id, Kyber key, identity key. Ids must be exactly 4
  // bytes long, so both 3 and 5 bytes fail.
  const std::vector<RuleCase> cases = {
      {"bundle of 7 items", wire::join_frames(seven), otk, "bad bundle"},
      {"bundle of 9 items", wire::join_frames(nine), otk, "bad bundle"},
      {"bundle cut short", cut, otk, "bad bundle"},
      {"empty bundle", Bytes{}, {}, "bad bundle"},
      {"bundle before one-time", wire::join_frames(seven), Bytes{1}, "bad bundle"},
      {"one-time of 3 items", good, wire::join_frames(three), "bad one-time"},
      {"one-time of 1 item", good, wire::join_frames(std::vector<Bytes>{one_time[0]}), "bad one-time"},
      {"one-time not a frame list", good, Bytes{0, 0, 0, 9, 1}, "bad one-time"},
      {"one-time id of 3 bytes", good, one_time_with(0, Bytes{0, 0, 1}), "bad u32"},
      {"one-time id of 5 bytes", good, one_time_with(0, Bytes{0, 0, 0, 0, 1}), "bad u32"},
      {"one-time key before any bundle item", bundle_with({{0, Bytes{1}}}), one_time_with(1, bad_key),
       bad_key_text},
      {"registration id of 3 bytes", bundle_with({{0, Bytes{0, 0, 1}}}), otk, "bad u32"},
      {"signed pre-key id of 5 bytes", bundle_with({{2, Bytes{0, 0, 0, 0, 1}}}), otk, "bad u32"},
      {"Kyber pre-key id of 3 bytes", bundle_with({{5, Bytes{0, 0, 1}}}), otk, "bad u32"},
      {"signed pre-key id before signed key", bundle_with({{2, Bytes{1}}, {3, bad_key}}), otk, "bad u32"},
      {"signed key before Kyber id", bundle_with({{3, bad_key}, {5, Bytes{1}}}), otk, bad_key_text},
      {"Kyber id before Kyber key", bundle_with({{5, Bytes{1}}, {6, bad_kyber}}), otk, "bad u32"},
      {"Kyber key before identity key", bundle_with({{6, bad_kyber}, {1, short_key}}), otk, bad_kyber_text},
      {"identity key", bundle_with({{1, short_key}}), otk, short_key_text},
  };
  // The order cases only tell the checks apart when the texts differ.
  ASSERT_NE(bad_key_text, short_key_text);
  ASSERT_NE(bad_kyber_text, short_key_text);

  for (const auto& c : cases) {
    auto started = a_.start_session(b_.account_id(), c.bundle, c.one_time);
    ASSERT_FALSE(started.has_value()) << c.name;
    EXPECT_EQ(started.error(), c.error) << c.name;
    EXPECT_FALSE(a_.has_session(b_.account_id())) << c.name;
    // A failed start must not pin B's identity. The list of known identities stays empty.
    EXPECT_TRUE(a_.key_store().identity().known().empty()) << c.name;
  }
}

TEST_F(TwoAccounts, StartSessionRefusesBundlesThatDoNotVerify) {
  const auto items = *wire::split_frames(b_keys_.base_bundle);
  Account c = new_account();
  // Zero one-time keys is enough here: only C's bundle, and its identity item, is needed.
  auto c_keys = c.generate_prekeys(0);
  ASSERT_TRUE(c_keys.has_value());
  const auto c_items = *wire::split_frames(c_keys->base_bundle);

  std::vector<std::pair<std::string, std::vector<Bytes>>> cases;
  auto bad_signature = items;
  // Single bits are flipped in item 4 and in item 7, which the case names identify as the signed
  // pre-key signature and the Kyber pre-key signature.
  bad_signature[4][10] ^= 0x01;
  cases.push_back({"signed pre-key signature", bad_signature});
  auto bad_kyber_signature = items;
  bad_kyber_signature[7][0] ^= 0x01;
  cases.push_back({"Kyber pre-key signature", bad_kyber_signature});
  auto other_identity = items;
  // Putting C's identity into B's bundle means its signatures no longer match the identity it
  // presents.
  other_identity[1] = c_items[1];
  cases.push_back({"identity of another account", other_identity});

  for (const auto& [name, bundle] : cases) {
    auto started = a_.start_session(b_.account_id(), wire::join_frames(bundle), b_keys_.one_time[0]);
    ASSERT_FALSE(started.has_value()) << name;
    EXPECT_FALSE(a_.has_session(b_.account_id())) << name;
  }
}

TEST_F(TwoAccounts, StartSessionRefusesAChangedIdentity) {
  a_starts_session();
  Account impostor = new_account();
  auto keys = impostor.generate_prekeys(1);
  ASSERT_TRUE(keys.has_value());
  // A bundle from a different account, offered under B's id after A already has a session with B,
  // is refused.
  auto started = a_.start_session(b_.account_id(), keys->base_bundle, keys->one_time[0]);
  ASSERT_FALSE(started.has_value());
  // The refusal must not leave a change mark, and the session with B must keep working.
  EXPECT_TRUE(a_.key_store().changed().empty());
  send(a_, b_, "still B");
}

TEST(BundleIdentity, ReadsItem1OfAnyListOfAtLeastTwo) {
  Account account = new_account();
  auto keys = account.generate_prekeys(0);
  ASSERT_TRUE(keys.has_value());

  // bundle_identity_key returns item 1 of the list as raw bytes. bundle_account_id returns the id
  // derived from that key, which is expected to equal the account's own id.
  EXPECT_EQ(bundle_identity_key(keys->base_bundle), account.identity_key());
  EXPECT_EQ(bundle_account_id(keys->base_bundle), account.account_id());

  // A two-item list is enough: item 0 can hold any bytes, and the key can even be something that
  // does not parse.
  const Bytes two = wire::join_frames(std::vector<Bytes>{Bytes{9}, account.identity_key()});
  EXPECT_EQ(bundle_identity_key(two), account.identity_key());
  EXPECT_EQ(bundle_account_id(two), account.account_id());
  EXPECT_EQ(*bundle_identity_key(wire::join_frames(std::vector<Bytes>{Bytes{}, Bytes{1, 2}})), (Bytes{1, 2}));

  // Empty input, a single-item list, and four bytes that are not a usable frame list all fail as
  // "bad bundle" from both functions.
  for (const Bytes& bad : {Bytes{}, wire::join_frames(std::vector<Bytes>{account.identity_key()}), Bytes{0, 0, 0, 1}}) {
    EXPECT_EQ(bundle_identity_key(bad).error(), "bad bundle");
    EXPECT_EQ(bundle_account_id(bad).error(), "bad bundle");
  }
  const Bytes bad_key = wire::join_frames(std::vector<Bytes>{Bytes{}, Bytes(33, 0x07)});
  // When item 1 is not a valid key, bundle_account_id fails with the key parser's own error text.
  EXPECT_EQ(bundle_account_id(bad_key).error(), protocol::PublicKey::parse(Bytes(33, 0x07)).error().display());
}

}  // namespace
}  // namespace tessarin::signal
