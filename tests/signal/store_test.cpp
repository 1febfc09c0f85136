/*
 * Tests KeyStore's snapshot encoding and its tables. A store is written with to_snapshot, then
 * turned into an editable Snapshot with Snapshot::decode. The edited Snapshot's encode output is
 * fed back to KeyStore::from_snapshot, so single fields can be corrupted one at a time. canonical
 * sorts every entry list, so two snapshots are compared by their content and not by the order in
 * which the tables list their entries. Other tests cover the identity table's first-key trust and
 * change marks, the pre-key tables' errors for missing ids, and the Kyber table's used ids.
 */
#include "signal/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "protocol/keys.h"
#include "signal/account.h"
#include "wire/frames.h"

namespace tessarin::signal {
namespace {

using protocol::ErrorKind;
using protocol::ProtocolAddress;

protocol::IdentityKeyPair fresh_identity() {
  const auto pair = protocol::KeyPair::generate();
  return {pair.public_key, pair.private_key};
}

protocol::PublicKey fresh_public_key() { return protocol::KeyPair::generate().public_key; }

// Entries sorted, so two Snapshots of one store content compare equal.
Snapshot canonical(ByteView bytes) {
  auto decoded = Snapshot::decode(bytes);
  EXPECT_TRUE(decoded.has_value());
  Snapshot s = decoded.value_or(Snapshot{});
  const auto by_address = [](const Snapshot::AddressEntry& a, const Snapshot::AddressEntry& b) {
    return std::tie(a.name, a.device_id) < std::tie(b.name, b.device_id);
  };
  const auto by_id = [](const Snapshot::IdEntry& a, const Snapshot::IdEntry& b) { return a.id < b.id; };
  std::sort(s.known.begin(), s.known.end(), by_address);
  std::sort(s.sessions.begin(), s.sessions.end(), by_address);
  std::sort(s.pre_keys.begin(), s.pre_keys.end(), by_id);
  std::sort(s.signed_pre_keys.begin(), s.signed_pre_keys.end(), by_id);
  std::sort(s.kyber_pre_keys.begin(), s.kyber_pre_keys.end(), by_id);
  return s;
}

// If to_snapshot fails, empty bytes are returned after recording the failure.
Bytes snapshot_of(const KeyStore& store) {
  auto bytes = store.to_snapshot();
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(Bytes{});
}

// Reads 8 bytes at the given offset as a little-endian integer. at() throws if the snapshot is too
// short.
std::uint64_t read_u64_le(const Bytes& b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{b.at(at + i)} << (8 * i);
  return v;
}

// The layout is an 8-byte little-endian length n, the n identity bytes, and the 4-byte
// registration id. After that come 40 zero bytes, which matches the five empty entry lists with
// 8-byte counts. That makes n + 8 + 4 + 40 = n + 52.
TEST(Snapshot, OfANewStoreIs52BytesAroundTheIdentity) {
  const auto identity = fresh_identity();
  const KeyStore store(identity, 0x01020304);
  const Bytes serialized_identity = identity.serialize();
  const Bytes snapshot = snapshot_of(store);
  const std::size_t n = serialized_identity.size();

  ASSERT_EQ(snapshot.size(), n + 52);
  EXPECT_EQ(read_u64_le(snapshot, 0), n);
  EXPECT_EQ(Bytes(snapshot.begin() + 8, snapshot.begin() + 8 + n), serialized_identity);
  EXPECT_EQ(Bytes(snapshot.begin() + 8 + n, snapshot.begin() + 12 + n), (Bytes{4, 3, 2, 1}));  // little-endian
  EXPECT_EQ(Bytes(snapshot.begin() + 12 + n, snapshot.end()), Bytes(40, 0));
}

// A store with something in every table, including sessions made by the
// protocol itself: an account that set up sessions from two peers' bundles.
class StoreWithSessions : public ::testing::Test {
 protected:
  // Three one-time keys are made, plus one signed and one Kyber pre-key, going by the counts
  // checked below. Each of the two peers gives a bundle, and starting sessions from them adds one
  // known identity and one session per peer.
  void SetUp() override {
    auto a = Account::create();
    ASSERT_TRUE(a.has_value()) << a.error();
    account_.emplace(std::move(a->account));
    ASSERT_TRUE(account_->generate_prekeys(3).has_value());
    for (int i = 0; i < 2; ++i) {
      auto peer = Account::create();
      ASSERT_TRUE(peer.has_value());
      auto keys = peer->account.generate_prekeys(1);
      ASSERT_TRUE(keys.has_value());
      auto started = account_->start_session(peer->account.account_id(), keys->base_bundle, keys->one_time[0]);
      ASSERT_TRUE(started.has_value()) << started.error();
      peers_.push_back(peer->account.account_id());
    }
  }
  KeyStore& store() { return account_->key_store(); }

  // Kept in an optional so that SetUp can fill it only after Account::create succeeds.
  std::optional<Account> account_;
  std::vector<std::string> peers_;
};

TEST_F(StoreWithSessions, SnapshotReadsBackToAnEqualStore) {
  const Bytes first = snapshot_of(store());
  auto read = KeyStore::from_snapshot(first);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  const Bytes second = snapshot_of(*read);

  // Reading a snapshot back and writing it again must give the same content, and the counts
  // confirm that every table took part.
  const Snapshot s = canonical(first);
  EXPECT_EQ(canonical(second), s);
  EXPECT_EQ(s.known.size(), 2u);
  EXPECT_EQ(s.sessions.size(), 2u);
  EXPECT_EQ(s.pre_keys.size(), 3u);
  EXPECT_EQ(s.signed_pre_keys.size(), 1u);
  EXPECT_EQ(s.kyber_pre_keys.size(), 1u);

  for (const auto& peer : peers_) {
    const ProtocolAddress address{peer, 1};
    auto before = store().sessions().load_session(address).value_or(std::nullopt);
    auto after = read->sessions().load_session(address).value_or(std::nullopt);
    ASSERT_TRUE(before && after);
    ASSERT_TRUE(after->serialize().has_value());
    // Each session record must serialize to the same bytes after the round trip, and it must still
    // have a current state.
    EXPECT_EQ(*after->serialize(), *before->serialize());
    EXPECT_TRUE(after->has_current_state());
    EXPECT_EQ(*read->identity().get_identity(address), *store().identity().get_identity(address));
  }
  EXPECT_EQ(*read->identity().get_local_registration_id(), *store().identity().get_local_registration_id());
  EXPECT_EQ(read->identity().get_identity_key_pair()->serialize(),
            store().identity().get_identity_key_pair()->serialize());
}

TEST_F(StoreWithSessions, ChangeMarksAndUsedIdsAreNotKept) {
  const ProtocolAddress peer{peers_[0], 1};
  // Saving a new key for a known peer creates a change mark, and marking Kyber key 1 as used adds
  // an entry to used().
  ASSERT_TRUE(*store().identity().save_identity(peer, fresh_public_key()));
  ASSERT_TRUE(store().kyber_pre_keys().mark_kyber_pre_key_used(1, 1, fresh_public_key()).has_value());
  ASSERT_FALSE(store().changed().empty());

  auto read = KeyStore::from_snapshot(snapshot_of(store()));
  ASSERT_TRUE(read.has_value());
  // Neither the change mark nor the used id survives a snapshot. The replaced identity key is
  // kept.
  EXPECT_TRUE(read->changed().empty());
  EXPECT_TRUE(read->used().empty());
  EXPECT_EQ(*read->identity().get_identity(peer), *store().identity().get_identity(peer));
}

TEST_F(StoreWithSessions, TrailingBytesAreIgnoredAndEveryTruncationFails) {
  const Bytes snapshot = snapshot_of(store());
  Bytes longer = snapshot;
  // One extra byte at the end is accepted and has no effect on the store that is read.
  longer.push_back(0x00);
  auto read = KeyStore::from_snapshot(longer);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(canonical(snapshot_of(*read)), canonical(snapshot));

  // Every proper prefix of the snapshot, down to the empty one, must fail with InvalidArgument.
  for (std::size_t length = 0; length < snapshot.size(); ++length) {
    auto cut = KeyStore::from_snapshot(ByteView(snapshot).first(length));
    ASSERT_FALSE(cut.has_value()) << "prefix of " << length << " bytes";
    ASSERT_EQ(cut.error().kind, ErrorKind::InvalidArgument) << "prefix of " << length << " bytes";
  }
}

TEST_F(StoreWithSessions, DeviceIdsAreReadFromTheirLow8Bits) {
  auto decoded = Snapshot::decode(snapshot_of(store()));
  ASSERT_TRUE(decoded.has_value());
  struct Case {
    std::uint32_t written;
    std::optional<std::uint32_t> read;  // none: "bad device id"
  };
  // Only the low 8 bits count, and the result must be between 1 and 127. For example, 257 reads as
  // 1, 0x17F as 127 and 0xFFFFFF05 as 5. Values 0, 128, 255 and 256 (whose low byte is 0) fail
  // with "bad device id".
  const std::vector<Case> cases = {
      {0, std::nullopt},   {1, 1},   {127, 127}, {128, std::nullopt}, {255, std::nullopt},
      {256, std::nullopt}, {257, 1}, {0x17F, 127}, {0xFFFFFF05, 5},
  };
  // The same rule applies to entries in the known identities and to entries in the sessions.
  for (const bool in_sessions : {false, true}) {
    for (const auto& c : cases) {
      Snapshot s = *decoded;
      auto& entry = in_sessions ? s.sessions[0] : s.known[0];
      entry.device_id = c.written;
      const std::string name = entry.name;
      auto read = KeyStore::from_snapshot(s.encode());
      const std::string label = (in_sessions ? "sessions " : "known ") + std::to_string(c.written);
      if (!c.read) {
        ASSERT_FALSE(read.has_value()) << label;
        EXPECT_EQ(read.error().kind, ErrorKind::InvalidArgument) << label;
        EXPECT_EQ(read.error().detail, "bad device id") << label;
        continue;
      }
      ASSERT_TRUE(read.has_value()) << label << ": " << read.error().display();
      const ProtocolAddress address{name, *c.read};
      if (in_sessions) {
        EXPECT_NE(*read->sessions().load_session(address), std::nullopt) << label;
      } else {
        EXPECT_NE(*read->identity().get_identity(address), std::nullopt) << label;
      }
    }
  }
}

TEST(SnapshotDecode, RefusesMalformedFields) {
  const KeyStore store(fresh_identity(), 9);
  Snapshot base;
  // The lambda copies the decoded snapshot into base and returns whether decoding worked, so the
  // ASSERT can check this inside an expression.
  ASSERT_TRUE(([&] {
    auto d = Snapshot::decode(snapshot_of(store));
    if (d) base = *d;
    return d.has_value();
  })());

  Snapshot bad_name = base;
  bad_name.known.push_back({std::string("\xC3\x28", 2), 1, fresh_public_key().serialize()});
  EXPECT_EQ(KeyStore::from_snapshot(bad_name.encode()).error().kind, ErrorKind::InvalidArgument);

  Snapshot bad_key = base;
  bad_key.known.push_back({"peer", 1, Bytes(33, 0x07)});
  EXPECT_FALSE(KeyStore::from_snapshot(bad_key.encode()).has_value());

  Snapshot bad_record = base;
  bad_record.pre_keys.push_back({5, Bytes{0xFF, 0xFF, 0xFF}});
  EXPECT_FALSE(KeyStore::from_snapshot(bad_record.encode()).has_value());

  Snapshot bad_identity = base;
  bad_identity.identity = Bytes{1, 2, 3};
  EXPECT_FALSE(KeyStore::from_snapshot(bad_identity.encode()).has_value());

  // A count far beyond the input fails as truncation instead of reserving memory.
  Bytes huge = base.encode();
  // The first count sits after the 8-byte identity length, the identity itself and the 4-byte
  // registration id. Filling its 8 bytes with 0xFF gives the largest count that 8 bytes can hold.
  const std::size_t known_count_at = 8 + base.identity.size() + 4;
  std::fill(huge.begin() + known_count_at, huge.begin() + known_count_at + 8, 0xFF);
  auto read = KeyStore::from_snapshot(huge);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, ErrorKind::InvalidArgument);
}

TEST(SnapshotDecode, LaterEntryForTheSameAddressOrIdWins) {
  const KeyStore store(fresh_identity(), 9);
  auto decoded = Snapshot::decode(snapshot_of(store));
  ASSERT_TRUE(decoded.has_value());
  const auto first = fresh_public_key();
  const auto second = fresh_public_key();
  decoded->known.push_back({"peer", 1, first.serialize()});
  // Device 257 reads back as device 1, so both entries name the same address. The second entry
  // replaces the first, only one known entry remains, and loading does not create a change mark.
  decoded->known.push_back({"peer", 257, second.serialize()});  // same address once read

  auto read = KeyStore::from_snapshot(decoded->encode());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read->identity().get_identity({"peer", 1}), second);
  EXPECT_EQ(read->identity().known().size(), 1u);
  EXPECT_TRUE(read->changed().empty());
}

TEST(IdentityTable, TrustsTheFirstKeyAndMarksAReplacement) {
  KeyStore store(fresh_identity(), 1);
  IdentityTable& table = store.identity();
  const ProtocolAddress peer{"0123456789abcdef0123456789abcdef", 1};
  const auto first = fresh_public_key();
  const auto second = fresh_public_key();

  // Unknown address: any key is trusted, either direction.
  EXPECT_TRUE(*table.is_trusted_identity(peer, first, protocol::Direction::Sending));
  EXPECT_TRUE(*table.is_trusted_identity(peer, second, protocol::Direction::Receiving));
  EXPECT_EQ(*table.get_identity(peer), std::nullopt);

  // save_identity returns false when it records a key for the first time, and false again when the
  // same key is saved twice. Neither call creates a change mark.
  EXPECT_FALSE(*table.save_identity(peer, first));
  EXPECT_FALSE(*table.save_identity(peer, first));
  EXPECT_TRUE(table.changed().empty());
  EXPECT_TRUE(*table.is_trusted_identity(peer, first, protocol::Direction::Receiving));
  EXPECT_FALSE(*table.is_trusted_identity(peer, second, protocol::Direction::Sending));

  // Replacing the key returns true and marks the address. From then on trust follows the new key.
  EXPECT_TRUE(*table.save_identity(peer, second));
  EXPECT_EQ(*table.get_identity(peer), second);
  EXPECT_TRUE(table.changed().contains(peer));
  EXPECT_TRUE(*table.is_trusted_identity(peer, second, protocol::Direction::Sending));
  EXPECT_FALSE(*table.is_trusted_identity(peer, first, protocol::Direction::Receiving));

  // Another device of the same name is another address.
  EXPECT_TRUE(*table.is_trusted_identity({peer.name, 2}, first, protocol::Direction::Sending));

  // take_changed returns true once and clears the mark, so a second call returns false.
  EXPECT_TRUE(table.take_changed(peer));
  EXPECT_FALSE(table.take_changed(peer));
}

TEST(PreKeyTables, MissingIdsFailWithTheirOwnErrors) {
  KeyStore store(fresh_identity(), 1);
  protocol::PreKeyRecord record;
  record.id = 4;
  record.key_pair = protocol::KeyPair::generate();
  ASSERT_TRUE(store.pre_keys().save_pre_key(4, record).has_value());
  EXPECT_EQ(store.pre_keys().get_pre_key(4)->serialize(), record.serialize());

  // Removing an id that is not present succeeds and leaves other entries alone.
  EXPECT_TRUE(store.pre_keys().remove_pre_key(7).has_value());  // not there: no error
  EXPECT_TRUE(store.pre_keys().get_pre_key(4).has_value());
  ASSERT_TRUE(store.pre_keys().remove_pre_key(4).has_value());
  // Each table reports a missing id with its own error kind.
  EXPECT_EQ(store.pre_keys().get_pre_key(4).error().kind, ErrorKind::InvalidPreKeyId);
  EXPECT_EQ(store.signed_pre_keys().get_signed_pre_key(1).error().kind, ErrorKind::InvalidSignedPreKeyId);
  EXPECT_EQ(store.kyber_pre_keys().get_kyber_pre_key(1).error().kind, ErrorKind::InvalidKyberPreKeyId);
}

TEST(KyberPreKeyTable, AUsedKeyStaysForLaterSessions) {
  auto created = Account::create();
  ASSERT_TRUE(created.has_value());
  KeyStore& store = created->account.key_store();
  // Marking Kyber key 1 as used adds its id to used() but keeps the key, so later sessions can
  // still use it.
  ASSERT_TRUE(store.kyber_pre_keys()
                  .mark_kyber_pre_key_used(1, 1, fresh_public_key())
                  .has_value());
  EXPECT_TRUE(store.used().contains(1));
  EXPECT_TRUE(store.kyber_pre_keys().get_kyber_pre_key(1).has_value());
}

}  // namespace
}  // namespace tessarin::signal
