// The post-quantum ratchet end to end: continuing the reference's stored
// states, two parties in memory over long and disordered exchanges, version
// negotiation, serialized states, and a peer that forges or replays.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>

#include "protocol/pq/ratchet.h"
#include "protocol/protobuf.h"
#include "tests/protocol/pq_fixtures.h"

namespace tessarin::protocol::pq {
namespace {

using test::field_at;
using test::kReferenceAuthKey;
using test::reference_state;

RandomSource seeded(unsigned seed) {
  auto engine = std::make_shared<std::mt19937>(seed);
  return [engine](std::span<std::uint8_t> out) {
    for (auto& byte : out) byte = static_cast<std::uint8_t>((*engine)());
  };
}

// Parses a whole state's parts and writes them back.
Bytes reserialize(ByteView state) {
  pb::Writer out;
  if (const Bytes negotiation = field_at(state, {1}); !negotiation.empty()) out.bytes(1, negotiation);
  if (const Bytes chain = field_at(state, {2}); !chain.empty()) {
    auto parsed = Chain::parse(chain);
    EXPECT_TRUE(parsed.has_value()) << parsed.error().detail;
    if (parsed) out.bytes(2, parsed->serialize());
  }
  if (const Bytes braid = field_at(state, {3}); !braid.empty()) {
    auto parsed = Braid::parse(braid);
    EXPECT_TRUE(parsed.has_value()) << parsed.error().detail;
    if (parsed) out.bytes(3, parsed->serialize());
  }
  return out.take();
}

Epoch epoch_of(const Bytes& state) { return summarize(state)->epoch; }

struct Party {
  Bytes state;
  RandomSource random;

  Sent send() {
    auto sent = pq::send(state, random);
    EXPECT_TRUE(sent.has_value()) << sent.error().detail;
    state = sent->state;
    return *sent;
  }
  Outcome<Received> receive(const Bytes& message) {
    auto received = pq::receive(state, message);
    if (received) state = received->state;
    return received;
  }
};

Party make_party(Direction direction, unsigned seed, Version min_version = Version::V1, ChainParams chain = {}) {
  Params params{direction, Version::V1, min_version, Bytes(32, 0x42), chain};
  auto state = initial_state(params);
  EXPECT_TRUE(state.has_value());
  return {*state, seeded(seed)};
}

TEST(PqRatchet, ReferenceStatesReserializeIdentically) {
  for (const char* side : {"a", "b"}) {
    const Bytes state = reference_state(side);
    ASSERT_GT(state.size(), 5000u) << side;
    EXPECT_EQ(reserialize(state), state) << side;
  }
}

// The reference's states sit mid-way through epoch 1, B holding an
// encapsulation state stored byte-swapped by an older library. Continuing them
// here needs our ML-KEM, authenticator, chain and chunk code to agree with the
// reference's byte for byte: B's stored MACs and chain are the reference's.
TEST(PqRatchet, ContinuesTheReferenceStatesIntoTheNextEpoch) {
  Party a{reference_state("a"), seeded(1)};
  Party b{reference_state("b"), seeded(2)};
  for (int step = 30; step < 50; ++step) {
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      const Sent sent = from->send();
      auto received = to->receive(sent.message);
      ASSERT_TRUE(received.has_value()) << "step " << step << ": " << received.error().detail;
      ASSERT_EQ(received->key, sent.key) << "step " << step;
    }
  }
  // Epoch 1 completed on both sides; in epoch 2 A has already encapsulated.
  EXPECT_EQ(summarize(a.state)->epoch, 2u);
  EXPECT_EQ(summarize(b.state)->epoch, 1u);
  EXPECT_EQ(summarize(b.state)->exchange_epoch, 2u);
}

// Delivers messages between two parties: sends, deliveries out of order,
// losses. Every delivered message must give the receiver the sender's key.
struct Exchange {
  Party a = make_party(Direction::AToB, 11);
  Party b = make_party(Direction::BToA, 12);
  std::deque<Sent> to_b, to_a;
  std::mt19937 random{5};
  std::size_t delivered = 0;

  void send(bool from_a) { (from_a ? to_b : to_a).push_back((from_a ? a : b).send()); }

  // Delivers one message from the first `window` in flight, so messages
  // overtake each other by at most that much.
  void deliver(bool to_party_a, std::size_t window = 1, bool drop = false) {
    auto& queue = to_party_a ? to_a : to_b;
    if (queue.empty()) return;
    const std::size_t at = random() % std::min(window, queue.size());
    const Sent sent = queue[at];
    queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(at));
    if (drop) return;
    Party& party = to_party_a ? a : b;
    auto received = party.receive(sent.message);
    ASSERT_TRUE(received.has_value()) << received.error().detail;
    ASSERT_EQ(received->key, sent.key);
    ++delivered;
    // The same message again is refused, and the receiver's state stays as it was.
    if (sent.key) {
      const Bytes after = party.state;
      auto again = pq::receive(after, sent.message);
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error().kind, FailureKind::KeyAlreadyRequested);
    }
    // Every state reached, in every phase, reserializes byte for byte.
    ASSERT_EQ(reserialize(party.state), party.state);
  }
};

TEST(PqRatchet, AlternatingMessagesCompleteEpochsBothWays) {
  Exchange x;
  for (int i = 0; i < 700; ++i) {
    x.send(i % 2 == 0);
    x.deliver(i % 2 != 0);
  }
  // Epochs alternate direction: each of A and B has sent a key three times.
  EXPECT_GE(epoch_of(x.a.state), 6u);
  EXPECT_GE(epoch_of(x.b.state), 6u);
}

TEST(PqRatchet, LongSilencesOnEitherSide) {
  Exchange x;
  for (int round = 0; round < 24; ++round) {
    const bool from_a = round % 2 == 0;
    for (int i = 0; i < 60; ++i) {
      x.send(from_a);
      x.deliver(!from_a);
    }
  }
  EXPECT_EQ(x.delivered, 24u * 60u);
  EXPECT_GE(epoch_of(x.a.state), 4u);
  EXPECT_GE(epoch_of(x.b.state), 4u);
}

// Messages overtake one another and some are lost, across epoch changes.
TEST(PqRatchet, OutOfOrderAndLostMessagesAcrossEpochs) {
  Exchange x;
  std::bernoulli_distribution coin(0.5), loss(0.1);
  const Epoch start = epoch_of(x.a.state);
  for (int i = 0; i < 1200; ++i) {
    x.send(coin(x.random));
    if (x.to_a.size() + x.to_b.size() > 6) x.deliver(coin(x.random), 6, loss(x.random));
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GE(epoch_of(x.a.state), start + 4);
  EXPECT_GE(epoch_of(x.b.state), start + 4);
  EXPECT_GT(x.delivered, 900u);
}

// Same seeds, same history: the random source is the only source of randomness.
TEST(PqRatchet, DeterministicGivenTheRandomSource) {
  Exchange one, two;
  for (int i = 0; i < 120; ++i) {
    one.send(i % 3 != 0);
    two.send(i % 3 != 0);
    one.deliver(i % 2 == 0);
    two.deliver(i % 2 == 0);
  }
  EXPECT_EQ(one.a.state, two.a.state);
  EXPECT_EQ(one.b.state, two.b.state);
}

TEST(PqRatchet, NegotiatesVersions) {
  // Both on version 1 with minimum 1: keys from the very first message.
  {
    Party a = make_party(Direction::AToB, 1), b = make_party(Direction::BToA, 2);
    const Sent sent = a.send();
    ASSERT_TRUE(sent.key.has_value());
    EXPECT_EQ(sent.message.size(), 37u);  // a header chunk
    EXPECT_EQ(b.receive(sent.message)->key, sent.key);
    EXPECT_EQ(b.send().message.size(), 4u);  // nothing to send yet
  }
  // A allows version 0 and meets a peer without the ratchet: both fall back.
  {
    Party a = make_party(Direction::AToB, 1, Version::V0);
    const Sent first = a.send();
    EXPECT_FALSE(first.key.has_value());
    auto off = pq::receive(Bytes{}, first.message);
    ASSERT_TRUE(off.has_value());
    EXPECT_TRUE(off->state.empty());
    auto fallen = a.receive(Bytes{});
    ASSERT_TRUE(fallen.has_value());
    EXPECT_TRUE(a.state.empty());
    const Sent after = a.send();
    EXPECT_TRUE(after.message.empty());
    EXPECT_FALSE(after.key.has_value());
  }
  // A insists on version 1: a peer without the ratchet is refused.
  {
    Party a = make_party(Direction::AToB, 1);
    (void)a.send();
    auto refused = pq::receive(a.state, Bytes{});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, FailureKind::MinimumVersion);
  }
  // Once a version-1 message arrived, version 0 is a mismatch.
  {
    Party a = make_party(Direction::AToB, 1, Version::V0), b = make_party(Direction::BToA, 2, Version::V0);
    ASSERT_TRUE(b.receive(a.send().message).has_value());
    auto refused = pq::receive(b.state, Bytes{});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, FailureKind::VersionMismatch);
    // Both allowing version 0: no keys until the first message arrives, then keys.
    const Sent reply = b.send();
    EXPECT_TRUE(reply.key.has_value());
    EXPECT_EQ(a.receive(reply.message)->key, reply.key);
  }
  // A version above ours is ignored: state unchanged, no key.
  {
    Party b = make_party(Direction::BToA, 2);
    auto ignored = pq::receive(b.state, Bytes{2, 1, 1, 0});
    ASSERT_TRUE(ignored.has_value());
    EXPECT_EQ(ignored->state, b.state);
    EXPECT_FALSE(ignored->key.has_value());
  }
  EXPECT_FALSE(initial_state({Direction::AToB, Version::V0, Version::V1, Bytes(32, 1), {}}).has_value());
}

TEST(PqRatchet, RefusesMalformedMessages) {
  Party b = make_party(Direction::BToA, 2);
  Bytes chunk_message{1, 1, 1, 1, 0};
  chunk_message.resize(5 + 32, 7);
  ASSERT_TRUE(pq::receive(b.state, chunk_message).has_value());
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"epoch zero", {1, 0, 1, 0}},
      {"no kind", {1, 1, 1}},
      {"unknown kind", {1, 1, 1, 7}},
      {"truncated varint", {1, 0x80}},
      {"index above 32 bits", {1, 1, 0x80, 0x80, 0x80, 0x80, 0x10, 0}},
      {"truncated chunk", Bytes(chunk_message.begin(), chunk_message.end() - 1)},
      {"chunk index above 16 bits", [&] {
         Bytes m{1, 1, 1, 1, 0x80, 0x80, 0x04};
         m.resize(7 + 32, 0);
         return m;
       }()},
  };
  for (const auto& [name, message] : cases) {
    auto received = pq::receive(b.state, message);
    ASSERT_FALSE(received.has_value()) << name;
    EXPECT_EQ(received.error().kind, FailureKind::MessageDecode) << name;
  }
}

TEST(PqRatchet, RefusesMalformedStates) {
  Exchange x;
  for (int i = 0; i < 40; ++i) {
    x.send(i % 2 == 0);
    x.deliver(i % 2 != 0);
  }
  const Bytes good = x.b.state;
  ASSERT_TRUE(summarize(good).has_value());
  const Bytes braid = field_at(good, {3});
  auto with_braid = [&](Bytes replaced) {
    pb::Writer out;
    out.bytes(2, field_at(good, {2}));
    out.bytes(3, replaced);
    return out.take();
  };
  Bytes two_phases = braid;
  two_phases.insert(two_phases.end(), braid.begin(), braid.end());
  // The braid's key material with one byte cut off its last field.
  Bytes short_material = [&] {
    const Bytes phase_field = field_at(braid, {static_cast<std::uint32_t>(braid[0] >> 3)});
    const Bytes unchunked = field_at(phase_field, {1});
    pb::Reader in(unchunked);
    pb::Writer cut;
    std::vector<pb::Field> fields;
    while (auto f = in.next()) fields.push_back(*f);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].type == pb::WireType::Varint) {
        cut.varint(fields[i].number, fields[i].value);
      } else {
        ByteView bytes = fields[i].bytes;
        if (i + 1 == fields.size()) bytes = bytes.first(bytes.size() - 1);
        cut.bytes(fields[i].number, bytes);
      }
    }
    pb::Writer chunked;
    chunked.bytes(1, cut.take());
    pb::Writer state;
    state.bytes(braid[0] >> 3, chunked.take());
    return state.take();
  }();
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"garbage", Bytes{0xff, 0xff, 0xff}},
      {"truncated", Bytes(good.begin(), good.end() - 3)},
      {"two phases", with_braid(two_phases)},
      {"short key material", with_braid(short_material)},
      {"unknown direction", [&] {
         Bytes s = *initial_state({Direction::AToB, Version::V1, Version::V1, Bytes(32, 1), {}});
         pb::Writer negotiation;
         negotiation.varint(2, 7);
         pb::Writer out;
         out.bytes(1, negotiation.take());
         s.insert(s.begin(), out.data().begin(), out.data().end());
         return s;
       }()},
  };
  for (const auto& [name, state] : cases) {
    auto sent = pq::send(state, seeded(1));
    ASSERT_FALSE(sent.has_value()) << name;
    EXPECT_EQ(sent.error().kind, FailureKind::StateDecode) << name;
  }
}

// Damaged states (a stored record gone bad) are refused or run, never crash;
// the sanitizer build is the judge of the latter.
TEST(PqRatchet, DamagedStatesNeverCrash) {
  Exchange x;
  std::vector<Bytes> states;
  for (int i = 0; i < 160; ++i) {
    x.send(i % 3 != 0);
    x.deliver(i % 2 == 0);
    if (i % 8 == 0) states.push_back(i % 16 == 0 ? x.a.state : x.b.state);
  }
  std::mt19937 random(9);
  const Bytes message = x.a.send().message;
  std::size_t refused = 0;
  for (int round = 0; round < 400; ++round) {
    Bytes state = states[random() % states.size()];
    if (round % 4 == 0) {
      state.resize(random() % state.size());
    } else {
      for (int flips = 0; flips < 3; ++flips) state[random() % state.size()] ^= static_cast<std::uint8_t>(1 + random() % 255);
    }
    auto sent = pq::send(state, seeded(round));
    auto received = pq::receive(state, message);
    for (const Failure* failure : {sent ? nullptr : &sent.error(), received ? nullptr : &received.error()}) {
      if (failure && failure->kind == FailureKind::StateDecode) ++refused;
    }
  }
  EXPECT_GT(refused, 100u);
}

// A peer's chunks are only trusted after the MAC or hash that covers them.
TEST(PqRatchet, RefusesForgedKeyExchangeData) {
  struct Case {
    const char* name;
    MessageKind tampered;  // the chunk kind whose data is flipped
    FailureKind expected;
  };
  for (const Case& c : {Case{"key header", MessageKind::Hdr, FailureKind::MacVerifyFailed},
                        Case{"key vector", MessageKind::Ek, FailureKind::ErroneousDataReceived},
                        Case{"second ciphertext part", MessageKind::Ct2, FailureKind::MacVerifyFailed}}) {
    Party a = make_party(Direction::AToB, 3), b = make_party(Direction::BToA, 4);
    std::optional<FailureKind> failure;
    for (int i = 0; i < 200 && !failure; ++i) {
      for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        Sent sent = from->send();
        const bool ek_kind = c.tampered == MessageKind::Ek && sent.message[3] == static_cast<std::uint8_t>(MessageKind::EkCt1Ack);
        if (sent.message.size() == 37 && (sent.message[3] == static_cast<std::uint8_t>(c.tampered) || ek_kind)) {
          sent.message[10] ^= 0x40;
        }
        auto received = to->receive(sent.message);
        if (!received) {
          failure = received.error().kind;
          break;
        }
      }
    }
    ASSERT_TRUE(failure.has_value()) << c.name;
    EXPECT_EQ(*failure, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tessarin::protocol::pq
