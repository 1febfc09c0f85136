// Two parties set up sessions from each other's bundles and exchange
// messages through the Double Ratchet, in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/message_formats.h"
#include "protocol/ratchet.h"
#include "protocol/session.h"
#include "protocol/session_state.h"
#include "tests/protocol/memory_stores.h"

namespace tessarin::protocol {
namespace {

using testing::Party;

// Every set-up and send uses this fixed millisecond clock unless a test moves it, as the age test
// does in steps of kDayMs.
constexpr std::uint64_t kNow = 1'760'000'000'000ull;  // ms
constexpr std::uint64_t kDayMs = 24ull * 60 * 60 * 1000;

// from processes a bundle published by to, with or without a one-time pre-key. This writes a
// session and to's identity into from's stores; nothing is sent until send is called.
Result<void> start(Party& from, Party& to, bool with_one_time, std::uint64_t now = kNow) {
  return process_prekey_bundle(to.publish_bundle(with_one_time), to.address, from.sessions,
                               from.identities, now);
}

// A failed encryption is recorded as a test failure, but an empty Whisper message is returned
// rather than stopping. Callers still get a value for receive, which will then fail.
CiphertextMessage send(Party& from, Party& to, const std::string& text, std::uint64_t now = kNow) {
  auto sent = message_encrypt(to_bytes(text), to.address, from.sessions, from.identities, now);
  EXPECT_TRUE(sent.has_value()) << sent.error().display();
  return sent.value_or(CiphertextMessage{CiphertextType::Whisper, {}});
}

// The message type picks the path. Pre-key messages need the recipient's one-time, signed and
// Kyber pre-key stores to set up or find a session, while normal messages need only sessions and
// identities. from supplies just the sender address.
Result<Bytes> receive(Party& at, Party& from, const CiphertextMessage& message) {
  if (message.type == CiphertextType::PreKey)
    return message_decrypt_prekey(message.serialized, from.address, at.sessions, at.identities,
                                  at.pre_keys, at.signed_pre_keys, at.kyber_pre_keys);
  return message_decrypt_signal(message.serialized, from.address, at.sessions, at.identities);
}

// Joins the parts into one text. (text_of("m", i) trips a false
// -Wrestrict in g++ 12 at -O3.)
template <typename... Parts>
std::string text_of(const Parts&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}

// An ASSERT inside a void helper returns only from this helper. A failed decryption ends the check
// here, and the calling test carries on.
void expect_text(const Result<Bytes>& got, const std::string& text) {
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(std::string(as_text(*got)), text);
}

// load_session yields a result holding an optional record. A failure or an absent record is
// flagged, and an empty SessionRecord is returned so the caller can go on.
SessionRecord record_of(Party& at, const Party& peer) {
  auto loaded = at.sessions.load_session(peer.address);
  EXPECT_TRUE(loaded.has_value() && loaded->has_value());
  return loaded.value_or(std::nullopt).value_or(SessionRecord{});
}

// Parameterised on whether Bob's bundle includes a one-time pre-key. The second Party argument is
// the registration id that the first test checks each peer has recorded.
class SessionTest : public ::testing::TestWithParam<bool> {
 protected:
  Party alice{"alice-account-id", 111};
  Party bob{"bob-account-id", 222};
};

// Until Bob answers, both of Alice's messages are pre-key messages carrying the set-up. After his
// reply, both directions switch to normal messages.
TEST_P(SessionTest, OpensWithPreKeyMessagesUntilAnsweredThenSwitchesToNormalMessages) {
  const bool with_one_time = GetParam();
  ASSERT_TRUE(start(alice, bob, with_one_time).has_value());

  const auto first = send(alice, bob, "hello bob");
  const auto second = send(alice, bob, "are you there");
  EXPECT_EQ(first.type, CiphertextType::PreKey);
  EXPECT_EQ(second.type, CiphertextType::PreKey);

  expect_text(receive(bob, alice, first), "hello bob");
  EXPECT_FALSE(bob.pre_keys.contains(7));  // consumed, or never there
  // Exactly one Kyber pre-key, id 1, is marked used, yet it stays readable in the store.
  EXPECT_EQ(bob.kyber_pre_keys.used(), std::set<std::uint32_t>{1});
  ASSERT_TRUE(bob.kyber_pre_keys.get_kyber_pre_key(1).has_value());  // a Kyber pre-key stays
  expect_text(receive(bob, alice, second), "are you there");

  const auto answer = send(bob, alice, "yes");
  EXPECT_EQ(answer.type, CiphertextType::Whisper);
  expect_text(receive(alice, bob, answer), "yes");

  const auto after = send(alice, bob, "good");
  EXPECT_EQ(after.type, CiphertextType::Whisper);
  expect_text(receive(bob, alice, after), "good");

  // Both sides remember each other's identity and registration id.
  EXPECT_EQ(*alice.identities.get_identity(bob.address).value(), bob.identity_key.public_key);
  EXPECT_EQ(*bob.identities.get_identity(alice.address).value(), alice.identity_key.public_key);
  // Each current state records the other side's registration id: 111 for Alice at Bob, and 222 for
  // Bob at Alice.
  EXPECT_EQ(record_of(bob, alice).current_state()->remote_registration_id, 111u);
  EXPECT_EQ(record_of(alice, bob).current_state()->remote_registration_id, 222u);
}

// With a one-time pre-key, id 7 sits in Bob's store until the opening message consumes it; without
// one, it is never there.
TEST_P(SessionTest, OneTimePreKeyIsGoneAfterFirstUseAndReplayFails) {
  const bool with_one_time = GetParam();
  ASSERT_TRUE(start(alice, bob, with_one_time).has_value());
  EXPECT_EQ(bob.pre_keys.contains(7), with_one_time);
  const auto opening = send(alice, bob, "once");
  expect_text(receive(bob, alice, opening), "once");
  EXPECT_FALSE(bob.pre_keys.contains(7));

  // The same message again names the session it set up: its key is spent.
  auto replay = receive(bob, alice, opening);
  ASSERT_FALSE(replay.has_value());
  // The replay names a session Bob already holds, whose key for that counter is spent. The error
  // is therefore DuplicateMessage, not a pre-key error.
  EXPECT_EQ(replay.error().kind, ErrorKind::DuplicateMessage);

  // Replayed to a store that lost the session, it needs the one-time pre-key again.
  Party fresh_bob = std::move(bob);
  // Moving Bob keeps his pre-key stores, with key 7 already deleted. The empty session store
  // forces the set-up to run again.
  fresh_bob.sessions = testing::InMemorySessionStore{};
  auto again = receive(fresh_bob, alice, opening);
  if (with_one_time) {
    ASSERT_FALSE(again.has_value());
    // The repeated set-up needs one-time pre-key 7, which the first receipt deleted.
    EXPECT_EQ(again.error().kind, ErrorKind::InvalidPreKeyId);
  } else {
    // Without a one-time pre-key nothing was consumed: the set-up can be redone.
    expect_text(again, "once");
  }
}

// The name generator gives the two instantiations readable suffixes.
INSTANTIATE_TEST_SUITE_P(WithAndWithoutOneTimePreKey, SessionTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithOneTimePreKey" : "SignedPreKeyOnly"; });

// SetUp sends one message each way, so every test starts from an answered session with normal
// messages in both directions.
class EstablishedSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start(alice, bob, true).has_value());
    expect_text(receive(bob, alice, send(alice, bob, "hi")), "hi");
    expect_text(receive(alice, bob, send(bob, alice, "hi back")), "hi back");
  }
  Party alice{"alice", 1};
  Party bob{"bob", 2};
};

TEST_F(EstablishedSession, ManyRoundsInBothDirections) {
  for (int round = 0; round < 6; ++round) {
    // round % 3 cycles 0, 1, 2, giving bursts of 1, 2 and 3 messages. Each side sends several
    // messages on one chain before the direction changes.
    const int burst = 1 + round % 3;
    for (int i = 0; i < burst; ++i) {
      const std::string text = text_of("a", round, "-", i);
      expect_text(receive(bob, alice, send(alice, bob, text)), text);
    }
    for (int i = 0; i < burst; ++i) {
      const std::string text = text_of("b", round, "-", i);
      expect_text(receive(alice, bob, send(bob, alice, text)), text);
    }
  }
}

// Receiving m4 first makes Bob derive and keep the keys for m0 to m3, which the later receipts in
// the order 0, 2, 1, 3 use up.
TEST_F(EstablishedSession, OutOfOrderWithinAChain) {
  std::vector<CiphertextMessage> sent;
  for (int i = 0; i < 5; ++i) sent.push_back(send(alice, bob, text_of("m", i)));
  for (int i : {4, 0, 2, 1, 3}) expect_text(receive(bob, alice, sent[i]), text_of("m", i));
}

// early2 moves Bob's receiving chain past early1, and Bob's reply puts Alice on a new sending
// chain. early1 must still open, from a key kept for the earlier chain.
TEST_F(EstablishedSession, LateMessagesOfAnEarlierChainStillOpen) {
  const auto early1 = send(alice, bob, "early 1");
  const auto early2 = send(alice, bob, "early 2");
  expect_text(receive(bob, alice, early2), "early 2");
  expect_text(receive(alice, bob, send(bob, alice, "reply")), "reply");
  const auto later = send(alice, bob, "later");  // on a new sending chain
  expect_text(receive(bob, alice, later), "later");
  expect_text(receive(bob, alice, early1), "early 1");
}

// first opens from the key skipped when second arrived. Each key is used once, so both replays
// must fail with DuplicateMessage.
TEST_F(EstablishedSession, DuplicatesAreRefused) {
  const auto first = send(alice, bob, "one");
  const auto second = send(alice, bob, "two");
  expect_text(receive(bob, alice, second), "two");
  expect_text(receive(bob, alice, first), "one");  // a skipped key, used once
  for (const auto* message : {&first, &second}) {
    auto again = receive(bob, alice, *message);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, ErrorKind::DuplicateMessage);
  }
}

// One bit is flipped in the last byte, the twelfth from the end and byte 40, and each change must
// fail. The high bit of the last byte must give BadMac. Afterwards the record must equal its
// snapshot and the intact message must still open, so failed attempts advanced and consumed
// nothing.
TEST_F(EstablishedSession, TamperedMessageFailsWithoutAdvancingTheSession) {
  const auto message = send(alice, bob, "intact");
  const Bytes before = *record_of(bob, alice).serialize();
  for (std::size_t at : {message.serialized.size() - 1, message.serialized.size() - 12, std::size_t{40}}) {
    CiphertextMessage tampered = message;
    tampered.serialized[at] ^= 0x01;
    auto got = receive(bob, alice, tampered);
    ASSERT_FALSE(got.has_value()) << "byte " << at;
  }
  CiphertextMessage wrong_mac = message;
  wrong_mac.serialized.back() ^= 0x80;
  auto got = receive(bob, alice, wrong_mac);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ErrorKind::BadMac);
  EXPECT_EQ(*record_of(bob, alice).serialize(), before);
  expect_text(receive(bob, alice, message), "intact");
}

TEST_F(EstablishedSession, SkippedKeysAreBoundedAndTooFarAJumpIsRefused) {
  std::vector<CiphertextMessage> sent;
  // For a cap K, total is K + 10 and Alice sends n0 to n(K+10). Receiving only the last makes Bob
  // skip K + 10 keys, indices 0 to K+9. Keeping the newest K drops 0 to 9, so n0 fails and n10 is
  // the oldest that still opens.
  const std::size_t total = kMaxSkippedMessageKeys + 10;
  for (std::size_t i = 0; i <= total; ++i) sent.push_back(send(alice, bob, text_of("n", i)));
  expect_text(receive(bob, alice, sent[total]), text_of("n", total));
  // The oldest keys were dropped; the newest skipped ones were kept.
  auto oldest = receive(bob, alice, sent[0]);
  ASSERT_FALSE(oldest.has_value());
  EXPECT_EQ(oldest.error().kind, ErrorKind::DuplicateMessage);
  expect_text(receive(bob, alice, sent[10]), "n10");
  expect_text(receive(bob, alice, sent[total - 1]), text_of("n", total - 1));
  // Two of the skipped keys have since been used, so the stored count must be at or below the cap.
  EXPECT_LE(record_of(bob, alice).current_state()->receiver_chains.back().skipped_keys.size(),
            kMaxSkippedMessageKeys);

  // A counter more than the allowed jump ahead of the chain is refused.
  SessionRecord record = record_of(alice, bob);
  record.current_state()->sender_chain->chain_key.index += kMaxForwardJump + 100;
  ASSERT_TRUE(alice.sessions.store_session(bob.address, record).has_value());
  auto far = receive(bob, alice, send(alice, bob, "far"));
  ASSERT_FALSE(far.has_value());
  EXPECT_EQ(far.error().kind, ErrorKind::InvalidMessage);
}

// The jump limit holds whatever identity the session names, our own included:
// a far counter is refused before any chain step, and the session stays as it was.
TEST_F(EstablishedSession, TooFarAJumpIsRefusedWhateverTheRemoteIdentity) {
  struct Case {
    const char* name;
    bool remote_is_ourselves;
  };
  // In the second case, Bob's record names his own identity as the remote one. Alice's counter is
  // moved just one past the jump limit, and both cases must give InvalidMessage and leave Bob's
  // record byte for byte unchanged.
  for (const Case& c : {Case{"peer's identity", false}, Case{"our own identity", true}}) {
    SessionRecord at_bob = record_of(bob, alice);
    if (c.remote_is_ourselves) at_bob.current_state()->remote_identity = at_bob.current_state()->local_identity;
    ASSERT_TRUE(bob.sessions.store_session(alice.address, at_bob).has_value());
    const Bytes before = *at_bob.serialize();

    SessionRecord at_alice = record_of(alice, bob);
    at_alice.current_state()->sender_chain->chain_key.index += kMaxForwardJump + 1;
    ASSERT_TRUE(alice.sessions.store_session(bob.address, at_alice).has_value());
    auto far = receive(bob, alice, send(alice, bob, "far"));
    ASSERT_FALSE(far.has_value()) << c.name;
    EXPECT_EQ(far.error().kind, ErrorKind::InvalidMessage) << c.name << ": " << far.error().display();
    EXPECT_EQ(*record_of(bob, alice).serialize(), before) << c.name;
  }
}

// pending is held back, so Bob's record carries a skipped key. The parsed record must reserialize
// to the same bytes and still open pending.
TEST_F(EstablishedSession, RecordSurvivesSerializeAndParse) {
  const auto pending = send(alice, bob, "skipped for now");
  expect_text(receive(bob, alice, send(alice, bob, "now")), "now");

  const Bytes bytes = *record_of(bob, alice).serialize();
  auto parsed = SessionRecord::parse(bytes);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
  EXPECT_EQ(*parsed->serialize(), bytes);

  testing::InMemorySessionStore restored;
  ASSERT_TRUE(restored.store_session(alice.address, *parsed).has_value());
  // Replacing Bob's whole session store shows the parsed record alone is enough to carry on in
  // both directions.
  bob.sessions = std::move(restored);
  expect_text(receive(bob, alice, pending), "skipped for now");
  expect_text(receive(alice, bob, send(bob, alice, "after restore")), "after restore");
}

// The post-quantum ratchet stays parsed between messages and copies of a
// record share it until one changes: the change must reach that copy alone.
TEST_F(EstablishedSession, CopiesOfARecordAdvanceApart) {
  const SessionRecord stored = record_of(alice, bob);
  const Bytes before = *stored.serialize();
  SessionRecord copy = stored;
  for (int i = 0; i < 3; ++i) {
    // Each send() changes the copy's ratchet only. The original object and Alice's stored record
    // keep the old bytes, and a message from the stored state still opens.
    auto ratchet = copy.current_state()->pq_ratchet_state.ratchet();
    ASSERT_TRUE(ratchet.has_value()) << ratchet.error().detail;
    ASSERT_TRUE((*ratchet)->send().has_value());
  }
  EXPECT_NE(*copy.serialize(), before);
  EXPECT_EQ(*stored.serialize(), before);
  EXPECT_EQ(*record_of(alice, bob).serialize(), before);
  expect_text(receive(bob, alice, send(alice, bob, "from the stored state")), "from the stored state");
}

// A ratchet state that does not parse is found when a message needs it: the
// record still loads and round-trips, each message fails, nothing is kept.
TEST_F(EstablishedSession, UnreadablePostQuantumStateFailsMessagesNotTheRecord) {
  // incoming is sent while Bob's state is intact, so only the damage installed next keeps it from
  // opening.
  const auto incoming = send(alice, bob, "to a damaged state");
  SessionRecord record = record_of(bob, alice);
  // Field 3 (the braid) holding a truncated phase.
  record.current_state()->pq_ratchet_state = PqRatchetState::from_serialized(Bytes{0x1a, 0x03, 0x0a, 0x01, 0xff});
  const Bytes bytes = *record.serialize();
  auto parsed = SessionRecord::parse(bytes);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
  EXPECT_EQ(*parsed->serialize(), bytes);
  ASSERT_TRUE(bob.sessions.store_session(alice.address, *parsed).has_value());

  auto refused = receive(bob, alice, incoming);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidMessage);
  EXPECT_NE(refused.error().detail.find("braid"), std::string::npos) << refused.error().detail;
  // Sending from Bob's damaged state fails too, and its error detail also names the braid. The
  // stored record is not changed by either attempt.
  auto not_sent = message_encrypt(to_bytes("from a damaged state"), alice.address, bob.sessions,
                                  bob.identities, kNow);
  ASSERT_FALSE(not_sent.has_value());
  EXPECT_NE(not_sent.error().detail.find("braid"), std::string::npos) << not_sent.error().display();
  EXPECT_EQ(*record_of(bob, alice).serialize(), bytes);
}

// in_flight is sent on the old session before Alice processes a new bundle, so the state that can
// open it ends up archived.
TEST_F(EstablishedSession, NewSessionArchivesTheOldOneWhichStillDecrypts) {
  const auto in_flight = send(bob, alice, "sent on the old session");
  ASSERT_TRUE(start(alice, bob, false).has_value());  // Alice starts over from a new bundle
  EXPECT_EQ(record_of(alice, bob).previous_states().size(), 1u);

  expect_text(receive(alice, bob, in_flight), "sent on the old session");
  // The old state decrypted and became current again; the new one is archived.
  EXPECT_EQ(record_of(alice, bob).previous_states().size(), 1u);
  // The restored old state had been answered, so it carries no pending pre-key.
  EXPECT_FALSE(record_of(alice, bob).current_state()->pending_pre_key.has_value());
}

// The post-quantum ratchet's message sits under the MAC: a change to it, or a
// hostile peer's oversized one, is refused before anything is kept.
TEST_F(EstablishedSession, PostQuantumFieldIsCarriedAndCoveredByTheMac) {
  // The pq_ratchet bytes are found in the serialized message by searching for them. One bit is
  // then flipped at the start, middle and end of that field, and each change must be refused.
  const auto message = send(alice, bob, "intact");
  auto parsed = SignalMessage::parse(message.serialized);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_FALSE(parsed->pq_ratchet.empty());
  const auto field = std::search(message.serialized.begin(), message.serialized.end(), parsed->pq_ratchet.begin(),
                                 parsed->pq_ratchet.end());
  ASSERT_NE(field, message.serialized.end());
  const auto field_at = static_cast<std::size_t>(field - message.serialized.begin());

  const Bytes before = *record_of(bob, alice).serialize();
  for (std::size_t offset : {std::size_t{0}, parsed->pq_ratchet.size() / 2, parsed->pq_ratchet.size() - 1}) {
    CiphertextMessage tampered = message;
    tampered.serialized[field_at + offset] ^= 0x04;
    EXPECT_FALSE(receive(bob, alice, tampered).has_value()) << "byte " << offset << " of the field";
  }
  // The same message with a megabyte of post-quantum field in its place.
  SignalMessage oversized = SignalMessage::create(Bytes(32, 1), parsed->ratchet_key, parsed->counter,
                                                  parsed->previous_counter, parsed->ciphertext, alice.identity_key.public_key,
                                                  bob.identity_key.public_key, Bytes(1 << 20, 0x01));
  // The rebuilt message reuses the parsed fields but carries a 1 << 20 byte post-quantum field. It
  // must fail as well, and neither it nor the tampered copies may change Bob's record.
  EXPECT_FALSE(receive(bob, alice, CiphertextMessage{CiphertextType::Whisper, oversized.serialized}).has_value());
  EXPECT_EQ(*record_of(bob, alice).serialize(), before);
  expect_text(receive(bob, alice, message), "intact");
}

// A record written before every session ran the post-quantum ratchet: it
// neither sends nor receives, says why, and a new session replaces it.
TEST_F(EstablishedSession, SessionOfAnEarlierVersionIsRefusedAndReplaced) {
  // strip clears the post-quantum state so the record no longer runs that ratchet, then stores it
  // back.
  const auto strip = [](Party& at, const Party& peer) {
    SessionRecord record = record_of(at, peer);
    record.current_state()->pq_ratchet_state.clear();
    EXPECT_FALSE(record.current_state_runs_pq_ratchet());
    ASSERT_TRUE(at.sessions.store_session(peer.address, record).has_value());
  };
  strip(bob, alice);
  const Bytes before = *record_of(bob, alice).serialize();
  auto refused = receive(bob, alice, send(alice, bob, "to an old session"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidMessage);
  EXPECT_NE(refused.error().detail.find("earlier version"), std::string::npos) << refused.error().detail;
  EXPECT_EQ(*record_of(bob, alice).serialize(), before);

  // Sending from the stripped state reports NoSession, while receiving reports InvalidMessage
  // naming the earlier version.
  auto not_sent = message_encrypt(to_bytes("from an old session"), alice.address, bob.sessions,
                                  bob.identities, kNow);
  ASSERT_FALSE(not_sent.has_value());
  EXPECT_EQ(not_sent.error().kind, ErrorKind::NoSession);

  // Bob sets up afresh from Alice's bundle; both sides carry on.
  ASSERT_TRUE(start(bob, alice, true).has_value());
  // Processing Alice's bundle gives Bob a current state that runs the post-quantum ratchet again.
  EXPECT_TRUE(record_of(bob, alice).current_state_runs_pq_ratchet());
  expect_text(receive(alice, bob, send(bob, alice, "fresh session")), "fresh session");
  expect_text(receive(bob, alice, send(alice, bob, "and back")), "and back");
}

// Every set-up after the first archives the current state. After kMaxArchivedStates + 5 set-ups,
// exactly kMaxArchivedStates must remain, so the oldest are dropped.
TEST(SessionArchive, KeepsAtMostFortyEarlierStates) {
  Party alice{"alice", 1};
  Party bob{"bob", 2};
  for (std::size_t i = 0; i < kMaxArchivedStates + 5; ++i) ASSERT_TRUE(start(alice, bob, false).has_value());
  const SessionRecord record = record_of(alice, bob);
  EXPECT_EQ(record.previous_states().size(), kMaxArchivedStates);
  // The newest set-up is current; the message it sends opens on Bob's side.
  expect_text(receive(bob, alice, send(alice, bob, "latest")), "latest");
}

// new_bob keeps the address and device but has a new identity key. Alice still remembers the first
// key, so processing the new bundle fails with UntrustedIdentity.
TEST(SessionTrust, ChangedIdentityIsUntrusted) {
  Party alice{"alice", 1};
  Party bob{"bob", 2};
  ASSERT_TRUE(start(alice, bob, true).has_value());
  expect_text(receive(bob, alice, send(alice, bob, "hi")), "hi");

  // Bob's account comes back with another identity under the same address.
  Party new_bob{"bob", 2};
  auto restart = start(alice, new_bob, true);
  ASSERT_FALSE(restart.has_value());
  EXPECT_EQ(restart.error().kind, ErrorKind::UntrustedIdentity);

  // Someone else writing as Alice is refused by Bob.
  Party mallory{"mallory", 3};
  // Mallory's session with Bob is real, but Bob receives the message under Alice's address. The
  // identity it names differs from the key Bob remembers for her.
  ASSERT_TRUE(start(mallory, bob, false).has_value());
  auto forged = message_decrypt_prekey(send(mallory, bob, "i am alice").serialized, alice.address,
                                       bob.sessions, bob.identities, bob.pre_keys, bob.signed_pre_keys,
                                       bob.kyber_pre_keys);
  ASSERT_FALSE(forged.has_value());
  EXPECT_EQ(forged.error().kind, ErrorKind::UntrustedIdentity);

  // A remembered key replaced behind the session's back stops sending.
  ASSERT_TRUE(alice.identities.save_identity(bob.address, new_bob.identity_key.public_key).has_value());
  // Alice's store now holds new_bob's key while the session was agreed with the old one, and the
  // mismatch stops encryption with UntrustedIdentity.
  auto blocked = message_encrypt(to_bytes("x"), bob.address, alice.sessions, alice.identities, kNow);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind, ErrorKind::UntrustedIdentity);
}

// second is rebuilt with a stranger's identity key in its identity field. Bob already holds the
// session from first, so it still opens, and his store keeps Alice's real key unchanged.
TEST(SessionTrust, IdentityFieldOfALaterPreKeyMessageIsNotTakenOnTrust) {
  Party alice{"alice", 1};
  Party bob{"bob", 2};
  ASSERT_TRUE(start(alice, bob, true).has_value());
  const auto first = send(alice, bob, "first");
  const auto second = send(alice, bob, "second");
  expect_text(receive(bob, alice, first), "first");

  // On the way, someone swaps the unauthenticated identity field of the second message.
  auto parsed = PreKeySignalMessage::parse(second.serialized);
  ASSERT_TRUE(parsed.has_value());
  const PublicKey stranger = KeyPair::generate().public_key;
  const PreKeySignalMessage rewritten = PreKeySignalMessage::create(
      parsed->registration_id, parsed->pre_key_id, parsed->signed_pre_key_id, parsed->kyber_pre_key_id,
      parsed->kyber_ciphertext, parsed->base_key, stranger, parsed->message);
  expect_text(receive(bob, alice, CiphertextMessage{CiphertextType::PreKey, rewritten.serialized}), "second");
  EXPECT_EQ(*bob.identities.get_identity(alice.address).value(), alice.identity_key.public_key);
}

// Here Bob's own store holds another key for Alice. Receiving second must consult it, refuse with
// UntrustedIdentity, and leave both the store and the session unchanged.
TEST(SessionTrust, RepeatedPreKeyMessageStillAsksTheIdentityStore) {
  Party alice{"alice", 1};
  Party bob{"bob", 2};
  ASSERT_TRUE(start(alice, bob, true).has_value());
  const auto first = send(alice, bob, "first");
  const auto second = send(alice, bob, "second");  // repeats the set-up of `first`
  expect_text(receive(bob, alice, first), "first");

  // Bob's table comes to hold another key for Alice; the session he has with
  // her was agreed with her old one, and the next message names that session.
  const PublicKey other = KeyPair::generate().public_key;
  ASSERT_TRUE(bob.identities.save_identity(alice.address, other).has_value());
  const Bytes session_before = *record_of(bob, alice).serialize();

  auto got = receive(bob, alice, second);
  ASSERT_FALSE(got.has_value()) << "decrypted without asking whether Alice's key is trusted";
  EXPECT_EQ(got.error().kind, ErrorKind::UntrustedIdentity);
  EXPECT_EQ(*bob.identities.get_identity(alice.address).value(), other) << "the table's key was overwritten";
  EXPECT_EQ(*record_of(bob, alice).serialize(), session_before) << "the refused message advanced the session";
}

// Each case spoils one part of a fresh bundle, and every one must fail with InvalidSignature.
// Alice must be left with neither a session nor a remembered identity for Bob. Replacing the
// identity fails because the signatures no longer verify under the new key.
TEST(SessionSetUp, RefusesBundlesWhoseSignaturesDoNotVerify) {
  struct Case {
    const char* name;
    void (*spoil)(PreKeyBundle&);
  };
  const Case cases[] = {
      {"signed pre-key signature flipped", [](PreKeyBundle& b) { b.signed_pre_key_signature[5] ^= 1; }},
      {"Kyber pre-key signature flipped", [](PreKeyBundle& b) { b.kyber_pre_key_signature[60] ^= 1; }},
      {"signatures swapped", [](PreKeyBundle& b) { std::swap(b.signed_pre_key_signature, b.kyber_pre_key_signature); }},
      {"signed pre-key replaced", [](PreKeyBundle& b) { b.signed_pre_key = KeyPair::generate().public_key; }},
      {"Kyber pre-key replaced", [](PreKeyBundle& b) { b.kyber_pre_key = kyber1024::KeyPair::generate().public_key; }},
      {"identity replaced", [](PreKeyBundle& b) { b.identity_key = KeyPair::generate().public_key; }},
  };
  for (const Case& c : cases) {
    Party alice{"alice", 1};
    Party bob{"bob", 2};
    PreKeyBundle bundle = bob.publish_bundle(true);
    c.spoil(bundle);
    auto got = process_prekey_bundle(bundle, bob.address, alice.sessions, alice.identities, kNow);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind, ErrorKind::InvalidSignature) << c.name;
    EXPECT_FALSE(alice.sessions.load_session(bob.address)->has_value()) << c.name;
    EXPECT_FALSE(alice.identities.get_identity(bob.address)->has_value()) << c.name;
  }
}

TEST(SessionSetUp, PreKeyMessageNamingMissingKeysFails) {
  struct Case {
    const char* name;
    std::uint32_t signed_id, kyber_id, one_time_id;
    ErrorKind expected;
  };
  // Bob publishes ids 1/1/7, then loses one of them before the message arrives.
  const Case cases[] = {
      {"signed pre-key unknown", 9, 1, 7, ErrorKind::InvalidSignedPreKeyId},
      {"Kyber pre-key unknown", 1, 9, 7, ErrorKind::InvalidKyberPreKeyId},
      {"one-time pre-key unknown", 1, 1, 9, ErrorKind::InvalidPreKeyId},
  };
  for (const Case& c : cases) {
    Party alice{"alice", 1};
    Party bob{"bob", 2};
    // bob_keys shares Bob's identity key but has its own stores, so it can publish a validly
    // signed bundle with the case's ids.
    Party bob_keys{"bob", 2};
    bob_keys.identity_key = bob.identity_key;
    // The bundle carries ids that Bob's stores do not hold.
    PreKeyBundle bundle = bob_keys.publish_bundle(true, c.signed_id, c.kyber_id, c.one_time_id);
    bundle.identity_key = bob.identity_key.public_key;
    (void)bob.publish_bundle(true);
    // Alice's set-up succeeds because the signatures verify. Only Bob, who holds no key with id 9,
    // can notice, and he must fail with the matching error and store no session.
    ASSERT_TRUE(process_prekey_bundle(bundle, bob.address, alice.sessions, alice.identities, kNow)
                    .has_value());
    auto got = receive(bob, alice, send(alice, bob, "x"));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind, c.expected) << c.name;
    EXPECT_FALSE(bob.sessions.load_session(alice.address)->has_value()) << c.name;
  }
}

// Thirty days is 30 * 86,400,000 = 2,592,000,000 ms. Sending succeeds one second before that age
// and fails with NoSession one second after, while the record itself stays stored.
TEST(SessionAge, UnansweredSessionStopsSendingAfterThirtyDays) {
  Party alice{"alice", 1};
  Party bob{"bob", 2};
  ASSERT_TRUE(start(alice, bob, true, kNow).has_value());
  EXPECT_TRUE(message_encrypt(to_bytes("x"), bob.address, alice.sessions, alice.identities,
                              kNow + 30 * kDayMs - 1000)
                  .has_value());
  auto stale = message_encrypt(to_bytes("x"), bob.address, alice.sessions, alice.identities,
                               kNow + 30 * kDayMs + 1000);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind, ErrorKind::NoSession);
  EXPECT_TRUE(alice.sessions.load_session(bob.address)->has_value());  // the record is still there

  // Once answered, the age no longer matters.
  Party carol{"carol", 3};
  // Carol answers, so Alice can still send to her 400 days later.
  ASSERT_TRUE(start(alice, carol, false, kNow).has_value());
  expect_text(receive(carol, alice, send(alice, carol, "hi")), "hi");
  expect_text(receive(alice, carol, send(carol, alice, "hello")), "hello");
  EXPECT_TRUE(message_encrypt(to_bytes("x"), carol.address, alice.sessions, alice.identities,
                              kNow + 400 * kDayMs)
                  .has_value());
}

// With no record at all, sending fails with NoSession. A stranger given a normal message from a
// session it never had also reports NoSession, not a parse or MAC error.
TEST(SessionErrors, NoSessionToEncryptOrDecrypt) {
  Party alice{"alice", 1};
  Party bob{"bob", 2};
  auto sent = message_encrypt(to_bytes("x"), bob.address, alice.sessions, alice.identities, kNow);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind, ErrorKind::NoSession);

  ASSERT_TRUE(start(alice, bob, false).has_value());
  expect_text(receive(bob, alice, send(alice, bob, "hi")), "hi");
  const auto normal = send(bob, alice, "reply");
  Party stranger{"stranger", 5};
  auto got = receive(stranger, bob, normal);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ErrorKind::NoSession);
}

// Both sides process each other's bundles before either receives anything, Alice's bundle with
// one-time id 8. Each first message is therefore a pre-key message that opens on the other side.
TEST(SessionSetUp, BothSidesStartAtOnceAndStillTalk) {
  Party alice{"alice", 1};
  Party bob{"bob", 2};
  ASSERT_TRUE(start(alice, bob, true).has_value());
  ASSERT_TRUE(
      process_prekey_bundle(alice.publish_bundle(true, 1, 1, 8), alice.address, bob.sessions,
                            bob.identities, kNow)
          .has_value());
  const auto from_alice = send(alice, bob, "from alice");
  const auto from_bob = send(bob, alice, "from bob");
  expect_text(receive(bob, alice, from_alice), "from alice");
  expect_text(receive(alice, bob, from_bob), "from bob");
  // Each side now answers on the session the other one opened.
  expect_text(receive(alice, bob, send(bob, alice, "again from bob")), "again from bob");
  expect_text(receive(bob, alice, send(alice, bob, "again from alice")), "again from alice");
}

}  // namespace
}  // namespace tessarin::protocol
