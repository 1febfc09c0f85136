// Curve25519 keys: serialized forms, clamping, agreement and the identity key pair.
#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <string>
#include <vector>

#include "protocol/keys.h"
#include "tests/protocol/primitives_support.h"

namespace tessarin::protocol {
namespace {

using test::concat;
using test::from_hex;
using test::to_hex;

// Key-agreement vectors of the X25519 definition (Alice and Bob).
constexpr const char* kAlicePrivate = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr const char* kAlicePublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr const char* kBobPrivate = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
constexpr const char* kBobPublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
constexpr const char* kShared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

// Parses each raw 32-byte private key, derives its public key and runs the agreement from both
// sides. A fault in either public-key derivation or the shared secret then shows up against the
// fixed bytes.
TEST(Keys, PublicKeysAndAgreementMatchKnownVectors) {
  const PrivateKey alice = PrivateKey::parse(from_hex(kAlicePrivate)).value();
  const PrivateKey bob = PrivateKey::parse(from_hex(kBobPrivate)).value();
  EXPECT_EQ(to_hex(alice.public_key().raw()), kAlicePublic);
  EXPECT_EQ(to_hex(bob.public_key().raw()), kBobPublic);
  EXPECT_EQ(to_hex(alice.agree(bob.public_key()).value()), kShared);
  EXPECT_EQ(to_hex(bob.agree(alice.public_key()).value()), kShared);
}

// The public key comes from a multiplication on the Edwards curve mapped to
// Montgomery form; X25519's own ladder on the base point (u = 9) must give the
// same bytes, for the extreme clamped scalars and for random ones.
TEST(Keys, PublicKeyIsTheLaddersProductWithTheBasePoint) {
  // sodium_init returns 0, or 1 if already initialised, and must succeed before randombytes_buf
  // and crypto_scalarmult_base are used.
  ASSERT_GE(sodium_init(), 0);
  // Once clamped, all-zero bytes give the smallest scalar and all-ones bytes the largest. 0x55 and
  // 0xaa add the two alternating bit patterns.
  std::vector<Bytes> scalars = {Bytes(32, 0x00), Bytes(32, 0xff), Bytes(32, 0x55), Bytes(32, 0xaa)};
  // Five hundred random scalars follow the four fixed ones, for 504 cases in all.
  for (int i = 0; i < 500; ++i) {
    Bytes random(32);
    randombytes_buf(random.data(), random.size());
    scalars.push_back(random);
  }
  for (const Bytes& scalar : scalars) {
    // crypto_scalarmult_base clamps its input itself, so the comparison holds whatever bits raw()
    // leaves set.
    const PrivateKey key = PrivateKey::from_clamped(scalar);
    std::array<std::uint8_t, kKeySize> ladder{};
    ASSERT_EQ(crypto_scalarmult_base(ladder.data(), key.raw().data()), 0);
    // The scalar is streamed as hex so that a mismatch can be reproduced.
    ASSERT_EQ(to_hex(key.public_key().raw()), to_hex(ladder)) << to_hex(scalar);
  }
}

TEST(Keys, GeneratedKeysAreClampedAndDistinct) {
  const KeyPair a = KeyPair::generate();
  const KeyPair b = KeyPair::generate();
  for (const auto* pair : {&a, &b}) {
    const auto& raw = pair->private_key.raw();
    // Clamping clears the low three bits of byte 0, so the scalar is a multiple of 8.
    EXPECT_EQ(raw[0] & 0x07, 0);
    // Byte 31 must have bit 7 clear and bit 6 set, so masking with 0xc0 leaves exactly 0x40.
    EXPECT_EQ(raw[31] & 0xc0, 0x40);
    // The stored public key must equal the one recomputed from the private key.
    EXPECT_TRUE(pair->public_key == pair->private_key.public_key());
  }
  // Two separate generations must give two different public keys.
  EXPECT_FALSE(a.public_key == b.public_key);
  // Each side agrees with the other's public key, and both shared secrets must be identical.
  EXPECT_EQ(a.private_key.agree(b.public_key).value(), b.private_key.agree(a.public_key).value());
}

// Traced through clamp: all 0xff gives byte 0 = 0xf8 (low three bits cleared) and byte 31 = 0x7f
// (top bit cleared, bit 6 already set). All zero only gains bit 6 of byte 31, giving 0x40. The
// third input sets only bits that clamping resets, so it ends up equal to the zero case.
TEST(Keys, ClampFixesExactlyTheThreeBitGroups) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "f8ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "0000000000000000000000000000000000000000000000000000000000000040"},
      {"0700000000000000000000000000000000000000000000000000000000000080",
       "0000000000000000000000000000000000000000000000000000000000000040"},
  };
  for (const auto& c : cases) {
    Bytes scalar = from_hex(c.in);
    // clamp works in place through a raw pointer, so the buffer must hold 32 bytes; 64 hex digits
    // give exactly that.
    clamp(scalar.data());
    EXPECT_EQ(to_hex(scalar), c.out);
    // Parsing a private key clamps it the same way.
    EXPECT_EQ(to_hex(PrivateKey::parse(from_hex(c.in)).value().serialize()), c.out);
  }
}

TEST(Keys, PublicKeyRoundTripsThroughSerializedForm) {
  const PublicKey key = KeyPair::generate().public_key;
  const Bytes serialized = key.serialize();
  // The serialized form is one type byte followed by the 32 raw key bytes.
  ASSERT_EQ(serialized.size(), kPublicKeySize);
  // The leading byte names the key type, and parse refuses any other value, as the malformed cases
  // check.
  EXPECT_EQ(serialized[0], kDjbKeyType);
  EXPECT_TRUE(PublicKey::parse(serialized).value() == key);
}

TEST(Keys, MalformedPublicKeysAreRejected) {
  // Every case below is derived from this valid serialization.
  const Bytes good = KeyPair::generate().public_key.serialize();
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"type byte only", {0x05}},
      {"one byte short", Bytes(good.begin(), good.end() - 1)},
      {"one byte long", concat(good, Bytes{0x00})},
      {"raw key without type byte", Bytes(good.begin() + 1, good.end())},
      {"type 0x00", concat(Bytes{0x00}, ByteView(good).subspan(1))},
      {"type 0x06", concat(Bytes{0x06}, ByteView(good).subspan(1))},
      {"Kyber type 0x08", concat(Bytes{0x08}, ByteView(good).subspan(1))},
  };
  // Each case must fail with InvalidKey specifically, not with some other error kind.
  for (const auto& c : cases) {
    const auto parsed = PublicKey::parse(c.bytes);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error().kind, ErrorKind::InvalidKey) << c.name;
  }
}

// Private keys parse from exactly 32 raw bytes with no type byte. The 0x11 filler means only the
// length can be at fault.
TEST(Keys, PrivateKeyOfWrongLengthIsRejected) {
  for (std::size_t size : {0, 1, 31, 33, 64}) {
    const auto parsed = PrivateKey::parse(Bytes(size, 0x11));
    ASSERT_FALSE(parsed.has_value()) << size;
    EXPECT_EQ(parsed.error().kind, ErrorKind::InvalidKey);
  }
}

TEST(Keys, EqualityLooksAtEveryByte) {
  const PublicKey key = KeyPair::generate().public_key;
  // Flipping the lowest bit of the first, a middle and the last byte checks that no position is
  // skipped by the comparison.
  for (std::size_t index : {0, 15, 31}) {
    auto raw = key.raw();
    raw[index] ^= 0x01;
    EXPECT_FALSE(PublicKey(raw) == key) << index;
  }
  // A key rebuilt from the same raw bytes compares equal.
  EXPECT_TRUE(PublicKey(key.raw()) == key);
}

TEST(Keys, AgreementWithLowOrderPointsFails) {
  const PrivateKey key = PrivateKey::generate();
  // A clamped scalar is a multiple of 8. It sends each of these small-order u values, including p
  // and p + 1, which reduce to 0 and 1, to the all-zero result, which agree must refuse.
  const char* low_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",  // 0
      "0100000000000000000000000000000000000000000000000000000000000000",  // 1
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p + 1
  };
  for (const char* u : low_order) {
    // The PublicKey is built straight from raw bytes, bypassing parse, so these points reach agree
    // unfiltered.
    std::array<std::uint8_t, kKeySize> raw{};
    const Bytes bytes = from_hex(u);
    std::copy(bytes.begin(), bytes.end(), raw.begin());
    const auto shared = key.agree(PublicKey(raw));
    ASSERT_FALSE(shared.has_value()) << u;
    EXPECT_EQ(shared.error().kind, ErrorKind::InvalidKey);
  }
}

TEST(Keys, IdentityKeyPairRoundTripsInProtobufForm) {
  const KeyPair pair = KeyPair::generate();
  const IdentityKeyPair identity{pair.public_key, pair.private_key};
  const Bytes serialized = identity.serialize();
  // Field 1 (33 bytes) then field 2 (32 bytes), each length-delimited.
  ASSERT_EQ(serialized.size(), 2u + 33u + 2u + 32u);
  // 0x0a is field 1 with wire type 2 (1 << 3 | 2), and 0x12 is field 2 with wire type 2. Both
  // lengths fit in one varint byte because they are under 128.
  EXPECT_EQ(serialized[0], 0x0a);
  EXPECT_EQ(serialized[1], 33);
  // Field 2's tag sits at offset 35: two header bytes plus the 33-byte public key.
  EXPECT_EQ(serialized[35], 0x12);
  EXPECT_EQ(serialized[36], 32);
  const IdentityKeyPair parsed = IdentityKeyPair::parse(serialized).value();
  EXPECT_TRUE(parsed.public_key == pair.public_key);
  // Private keys are compared by their raw bytes.
  EXPECT_EQ(parsed.private_key.raw(), pair.private_key.raw());
}

TEST(Keys, IdentityKeyPairSkipsUnknownFields) {
  const KeyPair pair = KeyPair::generate();
  const Bytes serialized = IdentityKeyPair{pair.public_key, pair.private_key}.serialize();
  // Field 3 as a varint and field 9 as bytes, before and after the known ones.
  const Bytes extended = concat(concat(Bytes{0x18, 0x07}, serialized), Bytes{0x4a, 0x02, 0xaa, 0xbb});
  const IdentityKeyPair parsed = IdentityKeyPair::parse(extended).value();
  EXPECT_TRUE(parsed.public_key == pair.public_key);
}

TEST(Keys, MalformedIdentityKeyPairsAreRejected) {
  const KeyPair pair = KeyPair::generate();
  const Bytes good = IdentityKeyPair{pair.public_key, pair.private_key}.serialize();
  const Bytes pub = pair.public_key.serialize();
  const Bytes priv = pair.private_key.serialize();
  // Writes a one-byte length, which is only a correct varint for values under 128 bytes; every
  // value used here is.
  auto field = [](std::uint8_t tag, ByteView value) {
    return concat(Bytes{tag, static_cast<std::uint8_t>(value.size())}, value);
  };
  // The last four cases break the wire format itself. 0x08 is field 1 as a varint, and 0x7f
  // declares 127 bytes where only 33 follow. 0xff sets a continuation bit with nothing after it,
  // 0x02 is field 0, and 0x0f is wire type 7.
  const struct {
    std::string name;
    Bytes bytes;
  } cases[] = {
      {"public key only", field(0x0a, pub)},
      {"private key only", field(0x12, priv)},
      {"public key typed 0x06", concat(field(0x0a, concat(Bytes{0x06}, ByteView(pub).subspan(1))), field(0x12, priv))},
      {"public key of 32 bytes", concat(field(0x0a, ByteView(pub).subspan(1)), field(0x12, priv))},
      {"private key of 31 bytes", concat(field(0x0a, pub), field(0x12, ByteView(priv).first(31)))},
      {"public key as a varint", concat(Bytes{0x08, 0x05}, field(0x12, priv))},
      {"length past the end", concat(Bytes{0x0a, 0x7f}, pub)},
      {"truncated varint", Bytes{0x0a, 0xff}},
      {"field number zero", concat(Bytes{0x02, 0x00}, good)},
      {"wire type 7", concat(Bytes{0x0f}, good)},
  };
  for (const auto& c : cases) {
    const auto parsed = IdentityKeyPair::parse(c.bytes);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error().kind, ErrorKind::InvalidKey) << c.name;
  }
  // Every proper prefix of a good serialization is refused.
  for (std::size_t size = 0; size < good.size(); ++size)
    EXPECT_FALSE(IdentityKeyPair::parse(ByteView(good).first(size)).has_value()) << "prefix of " << size;
}

TEST(Keys, MutatedIdentityKeyPairsParseConsistentlyOrFail) {
  // Random byte changes, cuts and insertions: each result either fails or
  // reads back to the same pair after a fresh serialization.
  const KeyPair pair = KeyPair::generate();
  const Bytes good = IdentityKeyPair{pair.public_key, pair.private_key}.serialize();
  // The fixed seed repeats the same mutations on every run, so a failure reproduces.
  std::mt19937 random(20261217);
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    Bytes bytes = good;
    // Each round makes one to three edits.
    const int edits = 1 + static_cast<int>(random() % 3);
    // Stops once truncation has emptied the bytes, since the modulo below would otherwise divide
    // by zero.
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
      const std::size_t at = random() % bytes.size();
      switch (random() % 3) {
        case 0: bytes[at] = static_cast<std::uint8_t>(random()); break;
        // Truncates to the first at bytes.
        case 1: bytes.resize(at); break;
        default: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(random()));
      }
    }
    const auto parsed = IdentityKeyPair::parse(bytes);
    // A refused input needs no further check.
    if (!parsed) continue;
    ++accepted;
    // Whatever parse accepts, serialize must write in a form that parses back to the same pair.
    const auto again = IdentityKeyPair::parse(parsed->serialize());
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->public_key == parsed->public_key);
    EXPECT_EQ(again->private_key.raw(), parsed->private_key.raw());
  }
  // Changes inside the key bytes still parse: the property above was exercised.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace tessarin::protocol
