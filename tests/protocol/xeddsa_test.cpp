// XEdDSA: signatures by the reference form, tampering, and refused inputs.
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>

#include "protocol/xeddsa.h"
#include "tests/protocol/primitives_support.h"

namespace tessarin::protocol::xeddsa {
namespace {

using test::flip_bit;
using test::from_hex;
using test::to_hex;

PublicKey public_from_hex(const char* hex) { return PublicKey::parse(from_hex(hex)).value(); }

std::array<std::uint8_t, kKeySize> raw_from_hex(const char* hex) {
  std::array<std::uint8_t, kKeySize> raw{};
  const Bytes bytes = from_hex(hex);
  std::copy(bytes.begin(), bytes.end(), raw.begin());
  return raw;
}

// Signatures made by the reference library over "tessarin xeddsa vector", one
// for a key whose Edwards form has sign bit 1 (carried in the top bit of the
// last byte) and one with sign bit 0.
const struct ReferenceVector {
  const char* private_key;
  const char* public_key;
  const char* signature;
} kReference[] = {
    {"8871b44bdea19acf6f9118a07e3dfba62dce6b6d6934822ea4551b1161f38f6b",
     "05c51df099b75d1463553c809bf16b6fc217133aa5c6b3883b5a38c9af1d26d25d",
     "b227f5f8ef0c79c456595fc0f22e849f2c6b5c01facabd7ed08f5561877540a63ed52013d70751e4429e7774d2335bc9"
     "69b1e1ce54e5be1cd372468ff5810788"},
    {"b8aa925162cf2a03144ec7d1df29c6c24c754ed7176449591a51852e95884d48",
     "056a598a1d8cc803cd127e3d95515d9a10d80d08109aabdce8f8d36588c9a71405",
     "8d5538e8cd9a1d12bfa655b21b62a1ce6da37f55b960ae5927a46290fdd72779ec9671ef62477a14c46bdb9baecd4f41"
     "3b095d47efae87d6d35dd73a8d4b4f02"},
};
const Bytes kReferenceMessage = to_bytes("tessarin xeddsa vector");

TEST(XEdDsa, VerifiesReferenceSignaturesOfBothSignBits) {
  for (const auto& v : kReference) {
    const PublicKey key = public_from_hex(v.public_key);
    const Bytes signature = from_hex(v.signature);
    EXPECT_TRUE(verify(key, kReferenceMessage, signature)) << v.public_key;
    EXPECT_FALSE(verify(key, kReferenceMessage, flip_bit(signature, 63, 7))) << "sign bit flipped";
    // Our own signature with the same key carries the same sign bit.
    const PrivateKey priv = PrivateKey::parse(from_hex(v.private_key)).value();
    const Bytes ours = sign(priv, kReferenceMessage);
    EXPECT_EQ(ours[63] & 0x80, signature[63] & 0x80);
    EXPECT_TRUE(verify(key, kReferenceMessage, ours));
  }
}

TEST(XEdDsa, SignsAndVerifiesMessagesOfEverySize) {
  const KeyPair pair = KeyPair::generate();
  for (std::size_t size : {0, 1, 33, 64, 1569, 10000}) {
    Bytes message(size);
    for (std::size_t i = 0; i < size; ++i) message[i] = static_cast<std::uint8_t>(i * 31 + 7);
    const Bytes signature = sign(pair.private_key, message);
    ASSERT_EQ(signature.size(), kSignatureSize);
    EXPECT_TRUE(verify(pair.public_key, message, signature)) << size;
  }
}

TEST(XEdDsa, KeysOfBothSignBitsSignAndVerify) {
  bool seen[2] = {false, false};
  const Bytes message = to_bytes("both halves");
  for (int i = 0; i < 64 && !(seen[0] && seen[1]); ++i) {
    const KeyPair pair = KeyPair::generate();
    const Bytes signature = sign(pair.private_key, message);
    seen[signature[63] >> 7] = true;
    ASSERT_TRUE(verify(pair.public_key, message, signature));
  }
  EXPECT_TRUE(seen[0] && seen[1]);
}

// An independent check of the verifier's Montgomery-to-Edwards conversion:
// libsodium signs with an Edwards key and maps it to its Montgomery u; the
// signature verifies here only if y = (u - 1) / (u + 1) gives back that key.
TEST(XEdDsa, VerifiesEd25519SignaturesUnderTheKeysMontgomeryForm) {
  ASSERT_GE(sodium_init(), 0);
  const Bytes message = to_bytes("signed by libsodium's Ed25519");
  for (int i = 0; i < 200; ++i) {
    std::uint8_t edwards[crypto_sign_ed25519_PUBLICKEYBYTES];
    std::uint8_t secret[crypto_sign_ed25519_SECRETKEYBYTES];
    crypto_sign_ed25519_keypair(edwards, secret);
    Bytes signature(crypto_sign_ed25519_BYTES);
    crypto_sign_ed25519_detached(signature.data(), nullptr, message.data(), message.size(), secret);
    std::array<std::uint8_t, kKeySize> u{};
    ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(u.data(), edwards), 0);
    signature[63] |= edwards[31] & 0x80;  // the sign bit travels where XEdDSA carries it
    ASSERT_TRUE(verify(PublicKey(u), message, signature)) << "key " << to_hex(ByteView(edwards, 32));
  }
}

TEST(XEdDsa, RandomInputDecidesTheNonce) {
  const KeyPair pair = KeyPair::generate();
  const Bytes message = to_bytes("nonce");
  const Bytes z1(kRandomSize, 0x01);
  const Bytes z2(kRandomSize, 0x02);
  const Bytes a = sign_with(pair.private_key, message, z1);
  EXPECT_EQ(a, sign_with(pair.private_key, message, z1));
  const Bytes b = sign_with(pair.private_key, message, z2);
  EXPECT_NE(to_hex(ByteView(a).first(32)), to_hex(ByteView(b).first(32)));
  EXPECT_TRUE(verify(pair.public_key, message, a));
  EXPECT_TRUE(verify(pair.public_key, message, b));
  // Two fresh signatures of the same message differ.
  EXPECT_NE(sign(pair.private_key, message), sign(pair.private_key, message));
}

// Signatures with a fixed random input, for the two reference keys (one of
// each sign bit): the bytes this code has always produced for them, whether
// the key signs once or is prepared to sign many times.
TEST(XEdDsa, FixedRandomGivesKnownSignatures) {
  const Bytes random(kRandomSize, 0x5a);
  const char* expected[] = {
      "052b5e8f599f4afaf265b736be4263fe6fc51262446653fe714171ae41b1b3f3"
      "78db8c1a782d53ebb8627824322209326e8c74d1c181df727523a163792a5184",
      "05cab2d7a2f1722f4733eb7187333461c0872a6ad033ab12467064df989f046a"
      "a3395daeb871bc31a03872e0cbaf3c2c47dae2ee41f3b78765f5ab4712b71a06",
  };
  for (std::size_t i = 0; i < std::size(kReference); ++i) {
    const PrivateKey key = PrivateKey::parse(from_hex(kReference[i].private_key)).value();
    const SigningKey prepared = SigningKey::for_pair(key, public_from_hex(kReference[i].public_key)).value();
    EXPECT_EQ(to_hex(sign_with(key, kReferenceMessage, random)), expected[i]);
    // The prepared key changes nothing as it signs: the second signature of
    // the same input is the first again.
    for (int round = 0; round < 2; ++round)
      EXPECT_EQ(to_hex(prepared.sign_with(kReferenceMessage, random)), expected[i]) << round;
    EXPECT_TRUE(verify(public_from_hex(kReference[i].public_key), kReferenceMessage,
                       from_hex(expected[i])));
  }
}

TEST(XEdDsa, SigningKeyForPairRefusesAnotherPublicKey) {
  const KeyPair pair = KeyPair::generate();
  const KeyPair other = KeyPair::generate();
  const struct {
    const char* what;
    PublicKey public_key;
    bool accepted;
  } cases[] = {
      {"its own", pair.public_key, true},
      {"another key's", other.public_key, false},
      {"zero", PublicKey(raw_from_hex("0000000000000000000000000000000000000000000000000000000000000000")), false},
      {"p itself, a second form of zero",
       PublicKey(raw_from_hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")), false},
  };
  for (const auto& c : cases) {
    auto key = SigningKey::for_pair(pair.private_key, c.public_key);
    ASSERT_EQ(key.has_value(), c.accepted) << c.what;
    if (!key) {
      EXPECT_EQ(key.error().kind, ErrorKind::InvalidKey) << c.what;
      continue;
    }
    const Bytes message = to_bytes("prepared");
    EXPECT_TRUE(verify(pair.public_key, message, key->sign(message)));
  }
}

TEST(XEdDsa, TamperedSignatureOrMessageFails) {
  const KeyPair pair = KeyPair::generate();
  const Bytes message = to_bytes("signed pre-key bytes");
  const Bytes signature = sign(pair.private_key, message);
  const struct {
    std::size_t index;
    int bit;
  } flips[] = {{0, 0}, {31, 6}, {31, 7}, {32, 0}, {47, 3}, {62, 0}, {63, 0}, {63, 5}, {63, 6}, {63, 7}};
  for (const auto& f : flips)
    EXPECT_FALSE(verify(pair.public_key, message, flip_bit(signature, f.index, f.bit)))
        << "byte " << f.index << " bit " << f.bit;
  EXPECT_FALSE(verify(pair.public_key, flip_bit(message, 0), signature));
  EXPECT_FALSE(verify(pair.public_key, Bytes(message.begin(), message.end() - 1), signature));
  EXPECT_FALSE(verify(KeyPair::generate().public_key, message, signature));
}

TEST(XEdDsa, SignatureOfWrongLengthFails) {
  const KeyPair pair = KeyPair::generate();
  const Bytes message = to_bytes("length");
  Bytes signature = sign(pair.private_key, message);
  for (std::size_t size : {0, 32, 63, 65, 128}) {
    Bytes resized = signature;
    resized.resize(size, 0);
    EXPECT_FALSE(verify(pair.public_key, message, resized)) << size;
  }
}

// s + k q with the sign bit kept; s is the signature's second half without its top bit.
Bytes add_group_order(const Bytes& signature, int times) {
  const Bytes q = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  Bytes out = signature;
  const std::uint8_t sign_bit = out[63] & 0x80;
  out[63] &= 0x7f;
  for (int t = 0; t < times; ++t) {
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
      const unsigned sum = out[32 + i] + q[i] + carry;
      out[32 + i] = static_cast<std::uint8_t>(sum);
      carry = sum >> 8;
    }
  }
  out[63] |= sign_bit;
  return out;
}

TEST(XEdDsa, OnlyTheCanonicalScalarVerifies) {
  // s + q and s + 2q name the same point as s; only s itself, below q, is
  // accepted, so each signature has one byte form.
  for (const ReferenceVector& vector : kReference) {
    const PublicKey key = public_from_hex(vector.public_key);
    const Bytes signature = from_hex(vector.signature);
    ASSERT_TRUE(verify(key, kReferenceMessage, signature));
    for (int times : {1, 2}) {
      const Bytes other_form = add_group_order(signature, times);
      ASSERT_NE(other_form, signature);
      EXPECT_FALSE(verify(key, kReferenceMessage, other_form)) << vector.public_key << " + " << times << "q";
    }
  }
  // Fresh signatures of both sign bits always carry the canonical s.
  for (int i = 0; i < 64; ++i) {
    const KeyPair pair = KeyPair::generate();
    const Bytes message = to_bytes("scalar " + std::to_string(i));
    const Bytes signature = sign(pair.private_key, message);
    EXPECT_TRUE(verify(pair.public_key, message, signature));
    EXPECT_FALSE(verify(pair.public_key, message, add_group_order(signature, 1)));
  }
}

TEST(XEdDsa, UnusableMontgomeryKeysFail) {
  // Non-canonical u (at or above p, or with bit 255 set), u = -1 (no Edwards
  // image), and small-order points: none verifies anything, nothing crashes.
  const KeyPair pair = KeyPair::generate();
  const Bytes message = to_bytes("keys");
  const Bytes signature = sign(pair.private_key, message);
  const char* keys[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
  };
  for (const char* u : keys) {
    EXPECT_FALSE(verify(PublicKey(raw_from_hex(u)), message, signature)) << u;
  }
  // The signer's own key with bit 255 set is not the same key.
  auto raw = pair.public_key.raw();
  raw[31] |= 0x80;
  EXPECT_FALSE(verify(PublicKey(raw), message, signature));
}

}  // namespace
}  // namespace tessarin::protocol::xeddsa
