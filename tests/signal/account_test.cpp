#include "signal/account.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "protocol/keys.h"
#include "protocol/xeddsa.h"
#include "wire/frames.h"
#include "wire/identifiers.h"
#include "wire/labels.h"
#include "wire/signing.h"

namespace tessarin::signal {
namespace {

// Byte i is start + 29 * i modulo 256, e.g. start 1 gives 1, 30, 59, ...; different starts give
// different seeds.
Seed test_seed(std::uint8_t start) {
  Seed seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(start + 29 * i);
  return seed;
}

// EXPECT rather than ASSERT because ASSERT_* can only be used in functions returning void.
Account make_account() {
  auto created = Account::create();
  EXPECT_TRUE(created.has_value());
  return std::move(created->account);
}

TEST(AccountFromSeed, DerivesOnlyTheIdentityFromTheSeed) {
  auto first = Account::from_seed(test_seed(1));
  auto second = Account::from_seed(test_seed(1));
  auto other = Account::from_seed(test_seed(2));
  ASSERT_TRUE(first && second && other);

  EXPECT_EQ(first->identity_key(), second->identity_key());
  EXPECT_EQ(first->account_id(), second->account_id());
  EXPECT_NE(first->account_id(), other->account_id());
  ASSERT_EQ(first->identity_key().size(), 33u);
  EXPECT_EQ(first->identity_key()[0], 0x05);

  const Bytes key = first->identity_key();
  std::array<std::uint8_t, 32> raw;
  std::copy(key.begin() + 1, key.end(), raw.begin());
  EXPECT_EQ(first->account_id(), wire::account_id_of(raw));

  // Pre-keys are drawn anew: the bundles differ although the identity agrees.
  auto a = first->generate_prekeys(0);
  auto b = second->generate_prekeys(0);
  ASSERT_TRUE(a && b);
  const auto items_a = *wire::split_frames(a->base_bundle);
  const auto items_b = *wire::split_frames(b->base_bundle);
  // Indices follow the bundle layout in BundleCarriesVerifiableSignedAndKyberKeys: item 1 is the
  // identity key, items 3 and 6 are the two signed keys.
  EXPECT_EQ(items_a[1], items_b[1]);
  EXPECT_NE(items_a[3], items_b[3]);
  EXPECT_NE(items_a[6], items_b[6]);
  // Generating no one-time keys leaves otp_next at its starting value 1.
  EXPECT_EQ(first->otp_next(), 1u);
  EXPECT_FALSE(first->certificate().has_value());
  EXPECT_FALSE(first->trust_root().has_value());
}

TEST(AccountFromSeed, IdentityIsTheClampedDigestOfLabelAndSeed) {
  // Pins the identity derivation, label included: changing either would
  // silently give every existing account number another account. The expected
  // key and id were computed outside this code base (SHA-256 of the label and
  // the seed, clamped, times the X25519 base point).
  const Seed seed = test_seed(7);
  // Pinned number for test_seed(7): 24 characters in six hyphenated groups of four.
  const std::string number = "0WJ4-2QKV-K2TX-5VRC-5536-704X";
  EXPECT_EQ(format_account_number(seed), number);

  // The digest input is the label bytes followed by the seed bytes.
  Bytes input(wire::labels::kIdentitySeed.begin(), wire::labels::kIdentitySeed.end());
  input.insert(input.end(), seed.begin(), seed.end());
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256(digest.data(), input.data(), input.size());
  const auto derived = protocol::PrivateKey::from_clamped(digest).public_key().serialize();

  auto account = Account::from_account_number(number);
  ASSERT_TRUE(account.has_value());
  const Bytes key = account->identity_key();
  std::string key_hex;
  // Hex with the high nibble first, lower case.
  for (std::uint8_t byte : key) key_hex += "0123456789abcdef"[byte >> 4], key_hex += "0123456789abcdef"[byte & 15];
  EXPECT_EQ(key_hex, "05b6684dd62da80317252b921fdd0c33c3b711a53d06ce5f3b78272c6c1121af04");
  EXPECT_EQ(account->account_id(), "35da00d6f5efc162e82e386b4acdb980");
  EXPECT_EQ(key, derived);
}

TEST(AccountFromAccountNumber, ReadsTheNumberInAnyFormAndPassesErrorsOn) {
  auto created = Account::create();
  ASSERT_TRUE(created.has_value());
  const std::string number = created->account_number;
  ASSERT_EQ(number.size(), 29u);

  std::string lower;
  // The same number in lower case with spaces in place of hyphens.
  for (char c : number) lower.push_back(c == '-' ? ' ' : static_cast<char>(std::tolower(c)));
  for (const std::string& text : {number, lower}) {
    auto rebuilt = Account::from_account_number(text);
    ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error();
    EXPECT_EQ(rebuilt->account_id(), created->account.account_id());
    EXPECT_EQ(rebuilt->identity_key(), created->account.identity_key());
  }

  // Seed to number to seed.
  auto seed = decode_account_number(number);
  ASSERT_TRUE(seed.has_value());
  EXPECT_EQ(format_account_number(*seed), number);

  // Only 8 characters, so decoding fails with the length error, which from_account_number passes
  // on unchanged.
  auto short_number = Account::from_account_number("ABCD-EFGH");
  ASSERT_FALSE(short_number.has_value());
  EXPECT_EQ(short_number.error(), "account number should be 24 letters/digits");
}

TEST(GeneratePrekeys, NumbersOneTimeKeysOnAndKeepsTheBundle) {
  Account account = make_account();
  // Ids run from otp_next: 32 keys take ids 1 to 32 and leave otp_next at 33, the next 32 take 33
  // to 64 and leave 65, and zero keys change nothing.
  auto first = account.generate_prekeys(32);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(account.otp_next(), 33u);
  auto second = account.generate_prekeys(32);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(account.otp_next(), 65u);
  auto none = account.generate_prekeys(0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->one_time.empty());
  EXPECT_EQ(account.otp_next(), 65u);

  EXPECT_EQ(first->base_bundle.size(), 1807u);
  EXPECT_EQ(second->base_bundle, first->base_bundle);
  EXPECT_EQ(none->base_bundle, first->base_bundle);

  std::uint32_t expected_id = 1;
  std::set<Bytes> keys;
  // The id check runs across both batches, so the second batch must continue at 33 without a gap.
  for (const auto* batch : {&first->one_time, &second->one_time}) {
    ASSERT_EQ(batch->size(), 32u);
    for (const Bytes& entry : *batch) {
      ASSERT_EQ(entry.size(), 45u);
      auto items = wire::split_frames(entry);
      ASSERT_TRUE(items && items->size() == 2);
      EXPECT_EQ(wire::read_u32_be((*items)[0]), expected_id);
      // The store holds the private half of exactly this key under this id.
      auto record = account.key_store().pre_keys().get_pre_key(expected_id);
      ASSERT_TRUE(record.has_value());
      EXPECT_EQ(record->key_pair.public_key.serialize(), (*items)[1]);
      keys.insert((*items)[1]);
      ++expected_id;
    }
  }
  // All 64 public keys are distinct.
  EXPECT_EQ(keys.size(), 64u);
}

// Each case starts with otp_next at `start`, adds `generated` keys, then keeps `keep`.
TEST(DropOneTimePreKeys, KeepsTheNewestIdsAcrossTheWrap) {
  struct Case {
    const char* name;
    std::uint32_t start;
    std::uint32_t generated;
    std::uint32_t keep;
    std::vector<std::uint32_t> kept;
  };
  // With start 0xFFFFFFFE and 5 keys the ids are 0xFFFFFFFE, 0xFFFFFFFF, 0, 1 and 2; "newest" goes
  // by generation order across the wrap, not by numeric size, so keep 3 leaves 0, 1 and 2.
  const std::vector<Case> cases = {
      {"keeps the newest", 1, 10, 4, {7, 8, 9, 10}},
      {"keeps everything when fewer exist", 1, 3, 4, {1, 2, 3}},
      {"keep 0 drops all", 1, 3, 0, {}},
      {"ids that wrapped past 4294967295", 0xFFFFFFFEu, 5, 3, {0, 1, 2}},
      {"the newest before the wrap stay", 0xFFFFFFFEu, 5, 4, {0xFFFFFFFFu, 0, 1, 2}},
  };
  for (const auto& c : cases) {
    // otp_next is set through the blob, as a vault that reached it would hold it.
    auto items = *wire::split_frames(*make_account().to_blob());
    // Item 2 of the blob is otp_next as four big-endian bytes.
    items[2] = wire::u32_be(c.start);
    auto account = Account::from_blob(wire::join_frames(items));
    ASSERT_TRUE(account.has_value()) << c.name;
    ASSERT_TRUE(account->generate_prekeys(c.generated).has_value()) << c.name;
    // The return value is the number dropped, e.g. 10 generated and 4 kept gives 6.
    EXPECT_EQ(account->drop_one_time_prekeys_behind(c.keep), c.generated - c.kept.size()) << c.name;
    std::vector<std::uint32_t> ids;
    for (const auto& [id, record] : account->key_store().pre_keys().records()) ids.push_back(id);
    // Both lists are sorted because the order of the records is not checked.
    std::sort(ids.begin(), ids.end());
    auto expected = c.kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected) << c.name;
  }
}

TEST(GeneratePrekeys, BundleCarriesVerifiableSignedAndKyberKeys) {
  Account account = make_account();
  auto keys = account.generate_prekeys(1);
  ASSERT_TRUE(keys.has_value());
  auto items = wire::split_frames(keys->base_bundle);
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 8u);
  const auto& b = *items;

  // Item sizes: registration id, identity key, signed pre-key id, signed pre-key, its signature,
  // second key id, second key, its signature.
  const std::vector<std::size_t> sizes = {4, 33, 4, 33, 64, 4, 1569, 64};
  for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(b[i].size(), sizes[i]) << "item " << i;
  EXPECT_EQ(wire::read_u32_be(b[0]), *account.key_store().identity().get_local_registration_id());
  // The registration id fits in 16 bits.
  EXPECT_LE(*wire::read_u32_be(b[0]), 0xFFFFu);
  EXPECT_EQ(b[1], account.identity_key());
  EXPECT_EQ(b[2], wire::u32_be(1));
  EXPECT_EQ(b[5], wire::u32_be(1));
  EXPECT_EQ(b[6][0], 0x08);

  auto identity = protocol::PublicKey::parse(b[1]);
  ASSERT_TRUE(identity.has_value());
  EXPECT_TRUE(protocol::xeddsa::verify(*identity, b[3], b[4]));
  EXPECT_TRUE(protocol::xeddsa::verify(*identity, b[6], b[7]));
  // The first signature does not verify the second key, so each signature covers its own key.
  EXPECT_FALSE(protocol::xeddsa::verify(*identity, b[6], b[4]));
}

TEST(GeneratePrekeys, FailsWhenTheSignedPreKeyIsGone) {
  // An account read from a blob made elsewhere may lack its records.
  Account account = make_account();
  // A store with only the identity key pair and none of the account's pre-key records.
  const KeyStore bare(*account.key_store().identity().get_identity_key_pair(), 5);
  auto blob = account.to_blob();
  ASSERT_TRUE(blob.has_value());
  auto items = *wire::split_frames(*blob);
  items[0] = *bare.to_snapshot();
  auto damaged = Account::from_blob(wire::join_frames(items));
  ASSERT_TRUE(damaged.has_value());
  auto keys = damaged->generate_prekeys(4);
  ASSERT_FALSE(keys.has_value());
  // The failed call leaves otp_next at 1, so no ids are spent.
  EXPECT_EQ(damaged->otp_next(), 1u);
}

TEST(Signing, SignaturesVerifyUnderTheIdentityKeyAndDiffer) {
  Account account = make_account();
  const Bytes message = wire::certificate_signing_input(to_bytes(account.account_id()));
  const Bytes first = account.sign(message);
  const Bytes second = account.sign(message);
  ASSERT_EQ(first.size(), 64u);
  // Two signatures of one message differ, yet both verify.
  EXPECT_NE(first, second);
  auto key = protocol::PublicKey::parse(account.identity_key());
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(protocol::xeddsa::verify(*key, message, first));
  EXPECT_TRUE(protocol::xeddsa::verify(*key, message, second));
  // A signature over the certificate input fails over the username input built from the same id.
  EXPECT_FALSE(protocol::xeddsa::verify(*key, wire::username_signing_input(to_bytes(account.account_id())), first));
}

// The account signs with a key prepared from its identity key: every copy,
// move and assignment of an account, and one read back from its blob, must
// sign with its own identity key and no other.
TEST(Signing, EveryCopyOfAnAccountSignsWithItsOwnIdentityKey) {
  const Account original = make_account();
  const auto key = protocol::PublicKey::parse(original.identity_key());
  ASSERT_TRUE(key.has_value());
  const Bytes message = wire::certificate_signing_input(to_bytes(original.account_id()));

  Account copied(original);
  // A copy is moved from, so `original` stays usable for the checks.
  Account moved_from(original);
  Account moved(std::move(moved_from));
  Account copy_assigned = make_account();
  copy_assigned = original;
  Account move_assigned = make_account();
  Account assigned_from(original);
  move_assigned = std::move(assigned_from);
  auto read = Account::from_blob(original.to_blob().value());
  ASSERT_TRUE(read.has_value()) << read.error();
  // The cases hold references, so each account is checked as it is, without a further copy.
  const struct {
    const char* name;
    const Account& account;
  } cases[] = {{"copied", copied},
               {"moved", moved},
               {"copy-assigned", copy_assigned},
               {"move-assigned", move_assigned},
               {"read from its blob", *read}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.account.identity_key(), original.identity_key()) << c.name;
    EXPECT_TRUE(protocol::xeddsa::verify(*key, message, c.account.sign(message))) << c.name;
  }
}

TEST(NowMillis, ReadsTheWallClockInMilliseconds) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const auto now = now_millis();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_GE(now, static_cast<std::uint64_t>(before));
  EXPECT_LE(now, static_cast<std::uint64_t>(after));
}

// A clock before 1970 has no time to offer: certificate checks fail closed on
// it instead of taking it as the epoch, before which no certificate expires.
TEST(MillisSinceEpoch, IsNoneBefore1970) {
  struct Case {
    std::timespec time;
    std::optional<std::uint64_t> millis;
  };
  // Seconds and nanoseconds combine with nanoseconds truncated: {1, 999999999} gives 1000 + 999 =
  // 1999 ms. Any negative seconds give none, even with nanoseconds added.
  const Case cases[] = {
      {{0, 0}, 0},
      {{1, 999'999'999}, 1999},
      {{1'760'000'000, 123'456'789}, 1'760'000'000'123ull},
      {{-1, 0}, std::nullopt},
      {{-1, 999'999'999}, std::nullopt},
      {{-86'400 * 365, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(millis_since_epoch(c.time), c.millis) << c.time.tv_sec << " s " << c.time.tv_nsec << " ns";
  }
}

// ---------------------------------------------------------------- account blob

TEST(AccountBlob, ReadsBackAnEqualAccount) {
  Account account = make_account();
  ASSERT_TRUE(account.generate_prekeys(32).has_value());
  // The certificate comes first, then the trust root, matching blob items 3 and 4.
  account.set_certificate(Bytes{1, 2, 3}, Bytes(33, 5));
  auto blob = account.to_blob();
  ASSERT_TRUE(blob.has_value()) << blob.error();

  auto items = wire::split_frames(*blob);
  ASSERT_TRUE(items && items->size() == 5);
  EXPECT_EQ((*items)[1], to_bytes(account.account_id()));
  // 0x21 is 33: 32 one-time keys were numbered 1 to 32.
  EXPECT_EQ((*items)[2], (Bytes{0, 0, 0, 0x21}));  // otp_next 33

  auto read = Account::from_blob(*blob);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->account_id(), account.account_id());
  EXPECT_EQ(read->otp_next(), 33u);
  EXPECT_EQ(read->certificate(), account.certificate());
  EXPECT_EQ(read->trust_root(), account.trust_root());
  EXPECT_EQ(read->identity_key(), account.identity_key());
  // The keys survive: the same bundle comes out, and ids continue at 33.
  auto bundle_before = account.generate_prekeys(0);
  // The account read back numbers its one new key 33, showing otp_next survived.
  auto bundle_after = read->generate_prekeys(1);
  ASSERT_TRUE(bundle_before && bundle_after);
  EXPECT_EQ(bundle_after->base_bundle, bundle_before->base_bundle);
  EXPECT_EQ(wire::read_u32_be(wire::split_frames(bundle_after->one_time[0])->at(0)), 33u);
  for (std::uint32_t id = 1; id <= 32; ++id) {
    EXPECT_TRUE(read->key_store().pre_keys().get_pre_key(id).has_value()) << id;
  }
}

TEST(AccountBlob, EmptyCertificateAndTrustRootMeanNone) {
  Account account = make_account();
  auto blob = account.to_blob();
  ASSERT_TRUE(blob.has_value());
  auto items = *wire::split_frames(*blob);
  // An absent certificate and trust root are written as empty items.
  EXPECT_TRUE(items[3].empty());
  EXPECT_TRUE(items[4].empty());
  // Four zero bytes each at the very end.
  EXPECT_EQ(Bytes(blob->end() - 8, blob->end()), Bytes(8, 0));

  account.set_certificate(Bytes{}, Bytes{});
  auto read = Account::from_blob(*account.to_blob());
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->certificate().has_value());
  EXPECT_FALSE(read->trust_root().has_value());
}

TEST(AccountBlob, RefusesMalformedBlobsInOrder) {
  Account account = make_account();
  const auto good = *wire::split_frames(*account.to_blob());
  // Builds a blob equal to the good one except for the item at `index`.
  const auto with = [&](std::size_t index, Bytes item) {
    auto items = good;
    items[index] = std::move(item);
    return wire::join_frames(items);
  };
  auto four = good;
  four.pop_back();
  auto six = good;
  six.push_back(Bytes{});
  Bytes not_frames = wire::join_frames(good);
  not_frames.push_back(0x00);
  auto bad_snapshot_and_otp = good;
  bad_snapshot_and_otp[0] = Bytes{1, 2, 3};
  // Both the snapshot and otp_next are broken; the expected snapshot error shows the snapshot is
  // read first.
  bad_snapshot_and_otp[2] = Bytes{0, 0, 1};

  struct Case {
    std::string name;
    Bytes blob;
    std::string error;  // empty: any error other than the two texts of the blob itself
  };
  const std::vector<Case> cases = {
      {"4 items", wire::join_frames(four), "bad account blob"},
      {"6 items", wire::join_frames(six), "bad account blob"},
      {"not a frame list", not_frames, "bad account blob"},
      {"empty", Bytes{}, "bad account blob"},
      {"otp_next of 3 bytes", with(2, Bytes{0, 0, 1}), "bad otp_next"},
      {"otp_next of 5 bytes", with(2, Bytes{0, 0, 0, 0, 1}), "bad otp_next"},
      {"unreadable snapshot reported before otp_next", wire::join_frames(bad_snapshot_and_otp), ""},
  };
  for (const auto& c : cases) {
    auto read = Account::from_blob(c.blob);
    ASSERT_FALSE(read.has_value()) << c.name;
    if (c.error.empty()) {
      EXPECT_NE(read.error(), "bad account blob") << c.name;
      EXPECT_NE(read.error(), "bad otp_next") << c.name;
    } else {
      EXPECT_EQ(read.error(), c.error) << c.name;
    }
  }
}

TEST(AccountBlob, ReadsAnInvalidUtf8AccountIdWithReplacements) {
  Account account = make_account();
  auto items = *wire::split_frames(*account.to_blob());
  // A lone 0xFF and the cut-short sequence 0xE2 0x82 are invalid UTF-8.
  items[1] = Bytes{'a', 0xFF, 'b', 0xE2, 0x82, 'c'};
  auto read = Account::from_blob(wire::join_frames(items));
  ASSERT_TRUE(read.has_value()) << read.error();
  // Each invalid run becomes one U+FFFD, written as the bytes EF BF BD.
  EXPECT_EQ(read->account_id(), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c");
}

}  // namespace
}  // namespace tessarin::signal
