// Pre-key and session records: round trips and malformed input.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "protocol/protobuf.h"
#include "protocol/ratchet.h"
#include "protocol/records.h"
#include "protocol/session_state.h"
#include "tests/protocol/memory_stores.h"

namespace tessarin::protocol {
namespace {

Bytes field(std::uint32_t number, ByteView value) {
  pb::Writer w;
  w.bytes(number, value);
  return w.take();
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes varint_field(std::uint32_t number, std::uint64_t value) {
  pb::Writer w;
  w.varint(number, value);
  return w.take();
}

SignedPreKeyRecord sample_signed() {
  KeyPair pair = KeyPair::generate();
  return SignedPreKeyRecord{0x80000001u, 1'760'000'000'123ull, pair, Bytes(64, 0xab)};
}

KyberPreKeyRecord sample_kyber() {
  KyberPreKeyRecord record;
  record.id = 9;
  record.timestamp = 42;
  record.key_pair = kyber1024::KeyPair::generate();
  record.signature = Bytes(64, 0xcd);
  return record;
}

// A record with a current state and an archived one, mid-conversation.
SessionRecord sample_session() {
  testing::Party alice{"alice", 1};
  testing::Party bob{"bob", 2};
  const auto send = [](testing::Party& from, testing::Party& to, const char* text) {
    return *message_encrypt(to_bytes(text), to.address, from.sessions, from.identities, 1000);
  };
  (void)process_prekey_bundle(bob.publish_bundle(true), bob.address, alice.sessions,
                              alice.identities, 1000);
  const auto first = send(alice, bob, "1");
  (void)send(alice, bob, "2");  // never delivered: its keys stay skipped on Bob's side
  const auto third = send(alice, bob, "3");
  (void)message_decrypt_prekey(third.serialized, alice.address, bob.sessions, bob.identities,
                               bob.pre_keys, bob.signed_pre_keys, bob.kyber_pre_keys);
  (void)first;
  (void)process_prekey_bundle(bob.publish_bundle(false), bob.address, alice.sessions,
                              alice.identities, 2000);
  return **alice.sessions.load_session(bob.address);
}

TEST(PreKeyRecords, RoundTripKeepsEveryField) {
  const PreKeyRecord pre_key{77, KeyPair::generate()};
  auto pre_key_back = PreKeyRecord::parse(pre_key.serialize());
  ASSERT_TRUE(pre_key_back.has_value());
  EXPECT_EQ(pre_key_back->id, 77u);
  EXPECT_EQ(pre_key_back->key_pair.public_key, pre_key.key_pair.public_key);
  EXPECT_EQ(pre_key_back->key_pair.private_key.serialize(), pre_key.key_pair.private_key.serialize());

  const SignedPreKeyRecord signed_record = sample_signed();
  auto signed_back = SignedPreKeyRecord::parse(signed_record.serialize());
  ASSERT_TRUE(signed_back.has_value());
  EXPECT_EQ(signed_back->id, 0x80000001u);
  EXPECT_EQ(signed_back->timestamp, 1'760'000'000'123ull);
  EXPECT_EQ(signed_back->signature, signed_record.signature);
  EXPECT_EQ(signed_back->serialize(), signed_record.serialize());

  const KyberPreKeyRecord kyber = sample_kyber();
  auto kyber_back = KyberPreKeyRecord::parse(kyber.serialize());
  ASSERT_TRUE(kyber_back.has_value());
  EXPECT_EQ(kyber_back->key_pair.public_key.raw, kyber.key_pair.public_key.raw);
  EXPECT_EQ(kyber_back->key_pair.secret_key.raw, kyber.key_pair.secret_key.raw);
  EXPECT_EQ(kyber_back->serialize(), kyber.serialize());
}

// Cutting a record short either fails or leaves a shorter record that is
// exactly what was kept: never garbage, never a crash.
template <typename Record>
void expect_truncations_safe(const Bytes& full, const std::function<Result<Record>(ByteView)>& parse,
                             const std::function<Bytes(const Record&)>& serialize) {
  for (std::size_t length = 0; length < full.size(); ++length) {
    const ByteView prefix(full.data(), length);
    auto parsed = parse(prefix);
    if (parsed) {
      EXPECT_EQ(serialize(*parsed), Bytes(prefix.begin(), prefix.end())) << "length " << length;
    }
  }
}

TEST(PreKeyRecords, TruncationsFailOrKeepOnlyWholeFields) {
  const PreKeyRecord pre_key{5, KeyPair::generate()};
  expect_truncations_safe<PreKeyRecord>(pre_key.serialize(), PreKeyRecord::parse,
                                        [](const PreKeyRecord& r) { return r.serialize(); });
  expect_truncations_safe<SignedPreKeyRecord>(sample_signed().serialize(), SignedPreKeyRecord::parse,
                                              [](const SignedPreKeyRecord& r) { return r.serialize(); });
  expect_truncations_safe<KyberPreKeyRecord>(sample_kyber().serialize(), KyberPreKeyRecord::parse,
                                             [](const KyberPreKeyRecord& r) { return r.serialize(); });
}

TEST(PreKeyRecords, MalformedInputIsRefused) {
  const KeyPair pair = KeyPair::generate();
  const Bytes pub = pair.public_key.serialize();
  const Bytes priv = pair.private_key.serialize();
  Bytes wrong_type = pub;
  wrong_type[0] = 0x06;
  const Bytes id = varint_field(1, 3);
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"public key only", join({id, field(2, pub)})},
      {"private key only", join({id, field(3, priv)})},
      {"public key of the wrong type", join({id, field(2, wrong_type), field(3, priv)})},
      {"public key without type byte", join({id, field(2, ByteView(pub).subspan(1)), field(3, priv)})},
      {"private key of 31 bytes", join({id, field(2, pub), field(3, ByteView(priv).first(31))})},
      {"id as bytes", join({field(1, pub), field(2, pub), field(3, priv)})},
      {"truncated varint", join({field(2, pub), field(3, priv), Bytes{0x08, 0x80}})},
      {"length past the end", join({field(2, pub), Bytes{0x1a, 0x40, 0x01}})},
      {"unknown wire type", join({field(2, pub), field(3, priv), Bytes{0x0f}})},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(PreKeyRecord::parse(c.bytes).has_value()) << c.name;
    EXPECT_FALSE(SignedPreKeyRecord::parse(c.bytes).has_value()) << c.name;
    EXPECT_FALSE(KyberPreKeyRecord::parse(c.bytes).has_value()) << c.name;
  }

  // A signed pre-key's timestamp is fixed64; as a varint it is refused.
  EXPECT_FALSE(SignedPreKeyRecord::parse(join({id, field(2, pub), field(3, priv), varint_field(5, 9)})).has_value());

  // Kyber records need Kyber keys: a Curve25519 pair is refused, and so is a short Kyber key.
  const KyberPreKeyRecord kyber = sample_kyber();
  const Bytes kyber_pub = kyber.key_pair.public_key.serialize();
  const Bytes kyber_sec = kyber.key_pair.secret_key.serialize();
  EXPECT_FALSE(KyberPreKeyRecord::parse(join({id, field(2, pub), field(3, priv)})).has_value());
  EXPECT_FALSE(
      KyberPreKeyRecord::parse(join({id, field(2, ByteView(kyber_pub).first(1000)), field(3, kyber_sec)})).has_value());
  EXPECT_FALSE(KyberPreKeyRecord::parse(join({id, field(2, kyber_pub), field(3, ByteView(kyber_sec).first(3168))}))
                   .has_value());
}

TEST(SessionRecords, RoundTripIsByteExactAndKeepsTheArchive) {
  const SessionRecord record = sample_session();
  ASSERT_TRUE(record.has_current_state());
  ASSERT_EQ(record.previous_states().size(), 1u);
  const Bytes bytes = *record.serialize();
  auto parsed = SessionRecord::parse(bytes);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
  EXPECT_EQ(*parsed->serialize(), bytes);
  EXPECT_EQ(parsed->previous_states().size(), 1u);
  EXPECT_TRUE(parsed->current_state()->pending_pre_key.has_value());
  EXPECT_FALSE(parsed->current_state()->pending_pre_key->pre_key_id.has_value());
  EXPECT_EQ(parsed->previous_states()[0].pending_pre_key->pre_key_id, std::optional<std::uint32_t>(7));

  // An empty record (no state at all) is valid and stays empty.
  auto empty = SessionRecord::parse({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_current_state());
}

TEST(SessionRecords, TruncationsNeverCrash) {
  const Bytes bytes = *sample_session().serialize();
  std::size_t refused = 0;
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    auto parsed = SessionRecord::parse(ByteView(bytes.data(), length));
    if (!parsed) {
      ++refused;
      continue;
    }
    EXPECT_EQ(*parsed->serialize(), Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length)));
  }
  EXPECT_GT(refused, bytes.size() / 2);
}

TEST(SessionRecords, MalformedStatesAreRefused) {
  const SessionState good = *sample_session().current_state();
  struct Case {
    const char* name;
    std::function<void(SessionState&)> spoil;
  };
  // Each case builds a state that serializes into a form the parser must refuse.
  const std::vector<Case> cases = {
      {"sender chain without private key", [](SessionState& s) { s.sender_chain->ratchet_private_key.reset(); }},
  };
  for (const Case& c : cases) {
    SessionState spoiled = good;
    c.spoil(spoiled);
    EXPECT_FALSE(SessionState::parse(spoiled.serialize()).has_value()) << c.name;
  }

  const Bytes root = Bytes(32, 1);
  const Bytes identity = KeyPair::generate().public_key.serialize();
  const Bytes minimal = join({varint_field(1, 4), field(2, identity), field(4, root)});
  ASSERT_TRUE(SessionState::parse(minimal).has_value());

  pb::Writer chain_key;
  chain_key.bytes(2, Bytes(32, 2));
  const Bytes ratchet = KeyPair::generate().public_key.serialize();
  const auto chain_with = [&](ByteView message_key) {
    return join({field(1, ratchet), field(3, chain_key.data()), field(4, message_key)});
  };
  const std::vector<std::pair<const char*, Bytes>> raw_cases = {
      {"no local identity", join({varint_field(1, 4), field(4, root)})},
      {"no root key", join({varint_field(1, 4), field(2, identity)})},
      {"root key of 31 bytes", join({varint_field(1, 4), field(2, identity), field(4, ByteView(root).first(31))})},
      {"local identity of the wrong type", join({field(2, Bytes(33, 0x07)), field(4, root)})},
      {"receiver chain without chain key", join({minimal, field(7, field(1, ratchet))})},
      {"receiver chain with a bad ratchet key", join({minimal, field(7, join({field(1, Bytes(32, 5)),
                                                                              field(3, chain_key.data())}))})},
      {"message key without iv", join({minimal, field(7, chain_with(join({varint_field(1, 3), field(2, root),
                                                                          field(3, root)})))})},
      {"message key seed of 16 bytes", join({minimal, field(7, chain_with(field(5, Bytes(16, 1))))})},
      {"pending pre-key without base key", join({minimal, field(9, varint_field(3, 1))})},
      {"truncated inside a chain", join({minimal, Bytes{0x3a, 0x10, 0x0a}})},
  };
  for (const auto& [name, bytes] : raw_cases) EXPECT_FALSE(SessionState::parse(bytes).has_value()) << name;
  for (const auto& [name, bytes] : raw_cases) {
    // Inside a record the same state fails the whole record, current or archived.
    EXPECT_FALSE(SessionRecord::parse(field(1, bytes)).has_value()) << name;
    EXPECT_FALSE(SessionRecord::parse(field(2, bytes)).has_value()) << name;
  }
}

// A skipped message's keys depend on the post-quantum key that only its
// message brings, so a kept seed must survive reading and writing as a seed.
TEST(SessionRecords, SkippedKeysKeepTheirSeedThroughARoundTrip) {
  const Bytes root = Bytes(32, 1);
  const Bytes identity = KeyPair::generate().public_key.serialize();
  const Bytes seed(32, 0x5a);
  const Bytes pq_key(32, 0x77);
  pb::Writer chain_key;
  chain_key.bytes(2, Bytes(32, 2));
  const Bytes message_key = join({varint_field(1, 12), field(5, seed)});
  const Bytes chain = join({field(1, KeyPair::generate().public_key.serialize()), field(3, chain_key.data()),
                            field(4, message_key)});
  auto read = SessionState::parse(join({varint_field(1, 4), field(2, identity), field(4, root), field(7, chain)}));
  ASSERT_TRUE(read.has_value()) << read.error().display();
  auto state = SessionState::parse(read->serialize());
  ASSERT_TRUE(state.has_value()) << state.error().display();

  const MessageKeySource& kept = state->receiver_chains.at(0).skipped_keys.at(0);
  EXPECT_EQ(kept.counter, 12u);
  ASSERT_TRUE(kept.seed.has_value());
  EXPECT_TRUE(std::equal(seed.begin(), seed.end(), kept.seed->begin()));
  for (const Bytes& salt : {Bytes{}, pq_key}) {
    const MessageKeys expected = MessageKeys::derive(seed, 12, salt);
    auto got = kept.keys(salt);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->counter, 12u);
    EXPECT_EQ(got->cipher_key, expected.cipher_key);
    EXPECT_EQ(got->mac_key, expected.mac_key);
    EXPECT_EQ(got->iv, expected.iv);
  }
  EXPECT_NE(MessageKeys::derive(seed, 12, pq_key).mac_key, MessageKeys::derive(seed, 12).mac_key);
}

// Derived keys come from records of earlier versions: they serve a message
// without a post-quantum key and refuse one with it.
TEST(SessionRecords, DerivedSkippedKeysRefuseAPostQuantumKey) {
  const Bytes key(32, 3), iv(16, 4);
  const Bytes message_key = join({varint_field(1, 5), field(2, key), field(3, key), field(4, iv)});
  pb::Writer chain_key;
  chain_key.bytes(2, Bytes(32, 2));
  const Bytes chain = join({field(1, KeyPair::generate().public_key.serialize()), field(3, chain_key.data()),
                            field(4, message_key)});
  auto state = SessionState::parse(join({varint_field(1, 4), field(2, KeyPair::generate().public_key.serialize()),
                                         field(4, Bytes(32, 1)), field(7, chain)}));
  ASSERT_TRUE(state.has_value()) << state.error().display();
  auto again = SessionState::parse(state->serialize());
  ASSERT_TRUE(again.has_value());
  const MessageKeySource& kept = again->receiver_chains.at(0).skipped_keys.at(0);
  EXPECT_FALSE(kept.seed.has_value());
  auto plain = kept.keys({});
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(std::equal(key.begin(), key.end(), plain->cipher_key.begin()));
  EXPECT_TRUE(std::equal(iv.begin(), iv.end(), plain->iv.begin()));
  EXPECT_FALSE(kept.keys(Bytes(32, 9)).has_value());
}

TEST(SessionRecords, PendingSignedPreKeyIdTravelsAsInt32) {
  SessionState state = *sample_session().current_state();
  state.pending_pre_key->signed_pre_key_id = 0xfffffff0u;
  auto back = SessionState::parse(state.serialize());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->pending_pre_key->signed_pre_key_id, 0xfffffff0u);
}

}  // namespace
}  // namespace tessarin::protocol
