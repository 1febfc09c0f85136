// The post-quantum ratchet's authenticator and key chain: derivations checked
// against states the reference wrote, then the chain's bounds against a peer
// who skips, replays and jumps.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "protocol/pq/authenticator.h"
#include "protocol/pq/chain.h"
#include "tests/protocol/pq_fixtures.h"

namespace tessarin::protocol::pq {
namespace {

using test::field_at;
using test::kReferenceAuthKey;
using test::reference_state;

// A's chain after 30 messages each way, rebuilt from the authentication key
// alone, is byte for byte the chain the reference stored.
TEST(PqChain, DerivesTheReferenceChainFromTheAuthenticationKey) {
  const Bytes stored = field_at(reference_state("a"), {2});
  ASSERT_FALSE(stored.empty());
  Chain chain = Chain::start(kReferenceAuthKey, Direction::AToB, {});
  for (std::uint32_t i = 1; i <= 30; ++i) {
    auto sent = chain.send_key(0);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->first, i);
    ASSERT_TRUE(chain.receive_key(0, i).has_value());
  }
  EXPECT_EQ(chain.serialize(), stored);
}

TEST(PqChain, ReferenceChainsReserializeIdentically) {
  for (const char* side : {"a", "b"}) {
    const Bytes stored = field_at(reference_state(side), {2});
    auto chain = Chain::parse(stored);
    ASSERT_TRUE(chain.has_value()) << side << ": " << chain.error().detail;
    EXPECT_EQ(chain->serialize(), stored) << side;
  }
}

// A's authenticator has seen no key exchange yet: it is the first epoch's.
TEST(PqAuthenticator, StartsAsTheReferenceDoes) {
  const Bytes stored = field_at(reference_state("a"), {3, 3, 1, 2});
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(Authenticator::start(kReferenceAuthKey, 1).serialize(), stored);
}

TEST(PqAuthenticator, MacsBindEpochLabelAndKey) {
  Authenticator a = Authenticator::start(Bytes(32, 1), 1);
  const Bytes header(64, 7);
  const Mac mac = a.mac_header(1, header);
  EXPECT_TRUE(a.verify_header(1, header, mac));
  EXPECT_FALSE(a.verify_header(2, header, mac));                      // another epoch
  EXPECT_FALSE(a.verify_ciphertext(1, header, mac));                  // another label
  EXPECT_FALSE(a.verify_header(1, header, ByteView(mac).first(31)));  // truncated
  Authenticator b = a;
  b.update(1, Bytes(32, 2));
  EXPECT_FALSE(b.verify_header(1, header, mac));  // updated keys
  auto parsed = Authenticator::parse(b.serialize());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->mac_ciphertext(3, header), b.mac_ciphertext(3, header));
  EXPECT_FALSE(Authenticator::parse(Bytes{0x0a, 0x01, 0x00, 0x12, 0x01, 0x00}).has_value());
}

struct Pair {
  Chain a = Chain::start(Bytes(32, 9), Direction::AToB, {});
  Chain b = Chain::start(Bytes(32, 9), Direction::BToA, {});
};

TEST(PqChain, OutOfOrderKeysAcrossEpochsMatchAndAreHandedOutOnce) {
  Pair pair;
  std::vector<std::pair<Epoch, std::pair<std::uint32_t, MessageKey>>> sent;
  for (int i = 0; i < 40; ++i) sent.emplace_back(0, *pair.a.send_key(0));
  ASSERT_TRUE(pair.a.add_epoch(1, Bytes(32, 3)).has_value());
  ASSERT_TRUE(pair.b.add_epoch(1, Bytes(32, 3)).has_value());
  for (int i = 0; i < 40; ++i) sent.emplace_back(1, *pair.a.send_key(1));
  std::shuffle(sent.begin(), sent.end(), std::mt19937(1));
  for (const auto& [epoch, key] : sent) {
    auto received = pair.b.receive_key(epoch, key.first);
    ASSERT_TRUE(received.has_value()) << epoch << "/" << key.first << ": " << received.error().detail;
    EXPECT_EQ(*received, key.second);
  }
  for (const auto& [epoch, key] : sent) {
    auto again = pair.b.receive_key(epoch, key.first);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, FailureKind::KeyAlreadyRequested);
  }
}

TEST(PqChain, RefusesWhatTheBoundsForbid) {
  const ChainParams small{10, 10};
  struct Case {
    const char* name;
    std::function<Outcome<MessageKey>(Chain&)> request;
    FailureKind expected;
  };
  const std::vector<Case> cases = {
      {"jump past the limit", [](Chain& c) { return c.receive_key(0, 11); }, FailureKind::KeyJump},
      {"key older than the window",
       [](Chain& c) {
         (void)c.receive_key(0, 10);
         (void)c.receive_key(0, 20);
         return c.receive_key(0, 9);
       },
       FailureKind::KeyTrimmed},
      {"future epoch", [](Chain& c) { return c.receive_key(1, 1); }, FailureKind::EpochOutOfRange},
      {"replayed last key",
       [](Chain& c) {
         (void)c.receive_key(0, 3);
         return c.receive_key(0, 3);
       },
       FailureKind::KeyAlreadyRequested},
  };
  for (const Case& c : cases) {
    Chain chain = Chain::start(Bytes(32, 9), Direction::BToA, small);
    auto result = c.request(chain);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind, c.expected) << c.name;
  }
  // At the limit itself the jump is allowed, and keys inside the window stay.
  Chain chain = Chain::start(Bytes(32, 9), Direction::BToA, small);
  EXPECT_TRUE(chain.receive_key(0, 10).has_value());
  EXPECT_TRUE(chain.receive_key(0, 20).has_value());
  EXPECT_TRUE(chain.receive_key(0, 10 + 1).has_value());
}

// However far a peer jumps ahead, the chain keeps no more than the window.
TEST(PqChain, KeptKeysStayWithinTheWindow) {
  Chain chain = Chain::start(Bytes(32, 9), Direction::BToA, {25'000, 100});
  for (std::uint32_t index = 500; index < 8'000; index += 2'500) {
    ASSERT_TRUE(chain.receive_key(0, index).has_value());
    EXPECT_LE(chain.serialize().size(), (100 * 11 / 10 + 2) * 36 + 200);
  }
}

TEST(PqChain, SendingMovesForwardOnlyAndDropsOldEpochs) {
  Pair pair;
  (void)pair.a.send_key(0);
  for (Epoch e = 1; e <= 3; ++e) ASSERT_TRUE(pair.a.add_epoch(e, Bytes(32, static_cast<std::uint8_t>(e))).has_value());
  EXPECT_FALSE(pair.a.add_epoch(5, Bytes(32, 5)).has_value());
  ASSERT_TRUE(pair.a.send_key(3).has_value());
  auto back = pair.a.send_key(2);
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error().kind, FailureKind::SendKeyEpochDecreased);
  // One epoch before the sending one is kept for late messages, older ones go.
  EXPECT_TRUE(pair.a.receive_key(2, 1).has_value());
  auto dropped = pair.a.receive_key(1, 1);
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().kind, FailureKind::EpochOutOfRange);
}

// A side that only receives keeps a link per epoch until it sends: a few are
// held inline, more spill to the heap; copies, stored states and the trim on
// sending must keep every key either way.
TEST(PqChain, KeepsLinksThroughCopiesAndTrimsWhateverTheirNumber) {
  for (const Epoch last : {Epoch{2}, Epoch{5}}) {
    SCOPED_TRACE(last);
    Pair pair;
    std::map<std::pair<Epoch, std::uint32_t>, MessageKey> sent;
    for (Epoch e = 0; e <= last; ++e) {
      if (e > 0) {
        ASSERT_TRUE(pair.a.add_epoch(e, Bytes(32, static_cast<std::uint8_t>(e))).has_value());
        ASSERT_TRUE(pair.b.add_epoch(e, Bytes(32, static_cast<std::uint8_t>(e))).has_value());
      }
      for (int i = 0; i < (e + 1 == last ? 2 : 1); ++i) {
        auto key = pair.a.send_key(e);
        ASSERT_TRUE(key.has_value());
        sent[{e, key->first}] = key->second;
      }
    }
    const Bytes stored = pair.b.serialize();
    auto parsed = Chain::parse(stored);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->serialize(), stored);
    const auto key_of = [&](Epoch e, std::uint32_t index) { return sent.at(std::pair{e, index}); };
    Chain copy = pair.b;
    for (Epoch e = 0; e <= last; ++e) EXPECT_EQ(copy.receive_key(e, 1), key_of(e, 1)) << e;
    EXPECT_EQ(pair.b.serialize(), stored);  // the copy's keys were its own

    EXPECT_EQ(pair.b.receive_key(last, 1), key_of(last, 1));
    ASSERT_TRUE(pair.b.send_key(last).has_value());
    EXPECT_EQ(pair.b.receive_key(last - 1, 2), key_of(last - 1, 2));
    auto dropped = pair.b.receive_key(last - 2, 1);
    ASSERT_FALSE(dropped.has_value());
    EXPECT_EQ(dropped.error().kind, FailureKind::EpochOutOfRange);
    auto trimmed = Chain::parse(pair.b.serialize());
    ASSERT_TRUE(trimmed.has_value());
    EXPECT_EQ(trimmed->serialize(), pair.b.serialize());
  }
}

TEST(PqChain, RefusesMalformedStates) {
  const Bytes good = field_at(reference_state("b"), {2});
  ASSERT_TRUE(Chain::parse(good).has_value());
  Bytes truncated(good.begin(), good.end() - 1);
  const Bytes root{0x22, 0x20};
  Bytes short_root = root;
  short_root.resize(2 + 31, 1);
  short_root[1] = 31;
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", {}},
      {"truncated", truncated},
      {"short root", [&] {
         Bytes b = Chain::start(Bytes(32, 1), Direction::AToB, {}).serialize();
         // Replace the 32-byte root (field 4) with a 31-byte one.
         const Bytes with_root = field_at(b, {4});
         auto at = std::search(b.begin(), b.end(), with_root.begin(), with_root.end());
         b.erase(at - 2, at + 32);
         b.insert(b.end(), short_root.begin(), short_root.end());
         return b;
       }()},
      {"bad direction", [&] {
         Bytes b{0x08, 0x02};
         b.insert(b.end(), good.begin(), good.end());
         return b;
       }()},
      {"link with a partial kept key", Bytes{0x1a, 0x07, 0x0a, 0x03, 0x1a, 0x01, 0x00, 0x12, 0x00, 0x22, 0x00, 0x32, 0x00}},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(Chain::parse(bytes).has_value()) << name;
}

}  // namespace
}  // namespace tessarin::protocol::pq
