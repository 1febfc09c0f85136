// ML-KEM-768 and its incremental form: the published vector (keys, ciphertext
// and the exact encapsulation state), agreement of the one-step and two-step
// forms, implicit rejection, and refusal of every malformed input.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "protocol/kem/mlkem768.h"
#include "tests/protocol/mlkem768_vector.h"
#include "tests/protocol/primitives_support.h"

namespace tessarin::protocol::mlkem768 {
namespace {

using test::flip_bit;
using test::from_hex;
using test::to_hex;
namespace vector = test::mlkem768_vector;

Bytes slice(const Bytes& bytes, std::size_t from, std::size_t to) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

// Sets the index-th twelve-bit coefficient of an encoded vector.
Bytes with_coefficient(Bytes bytes, std::size_t index, std::uint16_t value) {
  const std::size_t at = index / 2 * 3;
  if (index % 2 == 0) {
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>((bytes[at + 1] & 0xf0) | (value >> 8));
  } else {
    bytes[at + 1] = static_cast<std::uint8_t>((bytes[at + 1] & 0x0f) | ((value & 0x0f) << 4));
    bytes[at + 2] = static_cast<std::uint8_t>(value >> 4);
  }
  return bytes;
}

TEST(MlKem768, ReproducesPublishedVectorInBothForms) {
  const Bytes ek = from_hex(vector::kEncapsulationKey);
  const Bytes dk = from_hex(vector::kDecapsulationKey);
  const Bytes m = from_hex(vector::kRandomness);
  const Bytes ct = from_hex(vector::kCiphertext);
  const Bytes ss = from_hex(vector::kSharedSecret);

  const auto whole = encapsulate(ek, m);
  ASSERT_TRUE(whole.has_value()) << whole.error().display();
  EXPECT_EQ(to_hex(whole->ciphertext), to_hex(ct));
  EXPECT_EQ(to_hex(whole->shared_secret), to_hex(ss));

  const Bytes header = header_of(ek);
  const Bytes key_vector = key_vector_of(ek);
  EXPECT_TRUE(key_vector_matches_header(header, key_vector));
  const auto first = encapsulate1(header, m);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  // The state's bytes, not only its effect, are what stored records share.
  EXPECT_EQ(to_hex(first->state), vector::kState);
  EXPECT_EQ(to_hex(first->ciphertext1), to_hex(slice(ct, 0, kCiphertext1Size)));
  EXPECT_EQ(to_hex(first->shared_secret), to_hex(ss));
  const auto second = encapsulate2(first->state, key_vector);
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_EQ(to_hex(*second), to_hex(slice(ct, kCiphertext1Size, kCiphertextSize)));

  EXPECT_EQ(to_hex(decapsulate(dk, ct).value()), to_hex(ss));
  EXPECT_EQ(to_hex(decapsulate(dk, first->ciphertext1, *second).value()), to_hex(ss));
}

TEST(MlKem768, ReadsStateWrittenWithByteSwappedValues) {
  const Bytes ek = from_hex(vector::kEncapsulationKey);
  const Bytes state = from_hex(vector::kState);
  const Bytes expected = slice(from_hex(vector::kCiphertext), kCiphertext1Size, kCiphertextSize);

  // Every 16-bit value swapped; m, the last 32 bytes, is plain bytes and stays.
  auto swap_values = [](Bytes bytes) {
    for (std::size_t at = 0; at < kEncapsulationStateSize - 32; at += 2) std::swap(bytes[at], bytes[at + 1]);
    return bytes;
  };
  ASSERT_NE(swap_values(state), state);
  EXPECT_EQ(to_hex(encapsulate2(swap_values(state), key_vector_of(ek)).value()), to_hex(expected));

  // The order shows only in values of e2 other than 0 and -1, which read the
  // same either way round: with e2 starting 0, -1, 0, both orders of the same
  // state still give one ciphertext.
  Bytes neutral_start = state;
  const std::size_t e2_at = 3 * 512;
  const std::uint8_t leading[] = {0x00, 0x00, 0xff, 0xff, 0x00, 0x00};
  std::copy(std::begin(leading), std::end(leading), neutral_start.begin() + e2_at);
  const Bytes plain = encapsulate2(neutral_start, key_vector_of(ek)).value();
  EXPECT_EQ(to_hex(encapsulate2(swap_values(neutral_start), key_vector_of(ek)).value()), to_hex(plain));
}

TEST(MlKem768, FreshKeysAgreeInBothFormsAndDiffer) {
  const KeyPair a = generate();
  const KeyPair b = generate();
  ASSERT_EQ(a.encapsulation_key.size(), kEncapsulationKeySize);
  ASSERT_EQ(a.decapsulation_key.size(), kDecapsulationKeySize);
  EXPECT_NE(a.encapsulation_key, b.encapsulation_key);
  // The decapsulation key carries the encapsulation key, as the standard lays it out.
  EXPECT_EQ(slice(a.decapsulation_key, 1152, 2336), a.encapsulation_key);

  const Bytes m(32, 0x5a);
  const auto whole = encapsulate(a.encapsulation_key, m).value();
  const auto first = encapsulate1(header_of(a.encapsulation_key), m).value();
  const Bytes ct2 = encapsulate2(first.state, key_vector_of(a.encapsulation_key)).value();
  EXPECT_EQ(test::concat(first.ciphertext1, ct2), whole.ciphertext);
  EXPECT_EQ(first.shared_secret, whole.shared_secret);
  EXPECT_EQ(decapsulate(a.decapsulation_key, first.ciphertext1, ct2).value(), whole.shared_secret);

  // Another key's vector does not match this header; the other key cannot open.
  EXPECT_FALSE(key_vector_matches_header(header_of(a.encapsulation_key), key_vector_of(b.encapsulation_key)));
  EXPECT_NE(decapsulate(b.decapsulation_key, whole.ciphertext).value(), whole.shared_secret);
  // The same seed gives the same keys.
  const Bytes seed(64, 7);
  EXPECT_EQ(generate(seed).decapsulation_key, generate(seed).decapsulation_key);
}

TEST(MlKem768, TamperedCiphertextGivesRejectionSecret) {
  const Bytes dk = from_hex(vector::kDecapsulationKey);
  const Bytes ct = from_hex(vector::kCiphertext);
  const Bytes ss = from_hex(vector::kSharedSecret);
  std::vector<Bytes> seen;
  // Both ends of the u part and of the v part.
  for (const std::size_t index : {std::size_t{0}, std::size_t{959}, std::size_t{960}, std::size_t{1087}}) {
    SCOPED_TRACE("byte " + std::to_string(index));
    const Bytes tampered = flip_bit(ct, index, 3);
    const Bytes secret = decapsulate(dk, tampered).value();
    EXPECT_NE(secret, ss);
    EXPECT_EQ(secret, decapsulate(dk, slice(tampered, 0, 960), slice(tampered, 960, 1088)).value());
    EXPECT_EQ(std::count(seen.begin(), seen.end(), secret), 0) << "rejection secret must depend on the ciphertext";
    seen.push_back(secret);
  }
}

TEST(MlKem768, RefusesMalformedInput) {
  const Bytes ek = from_hex(vector::kEncapsulationKey);
  const Bytes dk = from_hex(vector::kDecapsulationKey);
  const Bytes ct = from_hex(vector::kCiphertext);
  const Bytes m = from_hex(vector::kRandomness);
  const Bytes header = header_of(ek);
  const Bytes key_vector = key_vector_of(ek);
  const Bytes state = encapsulate1(header, m).value().state;
  const Bytes ct1 = slice(ct, 0, 960), ct2 = slice(ct, 960, 1088);
  auto resized = [](Bytes bytes, std::ptrdiff_t by) {
    bytes.resize(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(bytes.size()) + by));
    return bytes;
  };
  // q itself is the smallest value the modulus check must refuse.
  const Bytes ek_at_q = with_coefficient(ek, 0, 3329);
  const Bytes ek_top = with_coefficient(ek, 767, 4095);
  Bytes dk_bad_hash = flip_bit(dk, 2336);
  Bytes dk_bad_key = flip_bit(dk, 1200);

  const struct {
    const char* name;
    std::function<bool()> refused;
    ErrorKind kind;
  } cases[] = {
      {"empty key", [&] { return !encapsulate({}, m); }, ErrorKind::InvalidKey},
      {"key one short", [&] { return !encapsulate(resized(ek, -1), m); }, ErrorKind::InvalidKey},
      {"key one long", [&] { return !encapsulate(resized(ek, 1), m); }, ErrorKind::InvalidKey},
      {"key with a coefficient of q", [&] { return !encapsulate(ek_at_q, m); }, ErrorKind::InvalidKey},
      {"key with last coefficient 4095", [&] { return !encapsulate(ek_top, m); }, ErrorKind::InvalidKey},
      {"seed one short", [&] { return !encapsulate(ek, resized(m, -1)); }, ErrorKind::InvalidArgument},
      {"decapsulation key one short", [&] { return !decapsulate(resized(dk, -1), ct); }, ErrorKind::InvalidKey},
      {"decapsulation key one long", [&] { return !decapsulate(resized(dk, 1), ct); }, ErrorKind::InvalidKey},
      {"decapsulation key, stored hash changed", [&] { return !decapsulate(dk_bad_hash, ct); }, ErrorKind::InvalidKey},
      {"decapsulation key, inner key changed", [&] { return !decapsulate(dk_bad_key, ct); }, ErrorKind::InvalidKey},
      {"ciphertext one short", [&] { return !decapsulate(dk, resized(ct, -1)); }, ErrorKind::InvalidMessage},
      {"ciphertext one long", [&] { return !decapsulate(dk, resized(ct, 1)); }, ErrorKind::InvalidMessage},
      {"ct1 one short", [&] { return !decapsulate(dk, resized(ct1, -1), ct2); }, ErrorKind::InvalidMessage},
      {"ct2 one long", [&] { return !decapsulate(dk, ct1, resized(ct2, 1)); }, ErrorKind::InvalidMessage},
      {"ct1 and ct2 swapped", [&] { return !decapsulate(dk, ct2, ct1); }, ErrorKind::InvalidMessage},
      {"header one short", [&] { return !encapsulate1(resized(header, -1), m); }, ErrorKind::InvalidKey},
      {"header one long", [&] { return !encapsulate1(resized(header, 1), m); }, ErrorKind::InvalidKey},
      {"first-step seed one long", [&] { return !encapsulate1(header, resized(m, 1)); }, ErrorKind::InvalidArgument},
      {"empty state", [&] { return !encapsulate2({}, key_vector); }, ErrorKind::InvalidArgument},
      {"state one short", [&] { return !encapsulate2(resized(state, -1), key_vector); }, ErrorKind::InvalidArgument},
      {"state one long", [&] { return !encapsulate2(resized(state, 1), key_vector); }, ErrorKind::InvalidArgument},
      {"key vector one short", [&] { return !encapsulate2(state, resized(key_vector, -1)); }, ErrorKind::InvalidKey},
      {"whole key as key vector", [&] { return !encapsulate2(state, ek); }, ErrorKind::InvalidKey},
      {"key vector with a coefficient of q",
       [&] { return !encapsulate2(state, with_coefficient(key_vector, 0, 3329)); }, ErrorKind::InvalidKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.refused());
  }
  // The error kinds, checked once per entry point.
  EXPECT_EQ(encapsulate(ek_at_q, m).error().kind, ErrorKind::InvalidKey);
  EXPECT_EQ(decapsulate(dk_bad_hash, ct).error().kind, ErrorKind::InvalidKey);
  EXPECT_EQ(decapsulate(dk, resized(ct, 1)).error().kind, ErrorKind::InvalidMessage);
  EXPECT_EQ(encapsulate2(resized(state, 1), key_vector).error().kind, ErrorKind::InvalidArgument);

  // Just below q is a valid coefficient.
  EXPECT_TRUE(encapsulate(with_coefficient(ek, 0, 3328), m).has_value());
  EXPECT_TRUE(encapsulate2(state, with_coefficient(key_vector, 0, 3328)).has_value());
}

// Sizes of our own seeds and keys that only a programming error gets wrong:
// stopping beats handing out a key made from nothing.
TEST(MlKem768DeathTest, StopsOnOwnSeedOrKeyOfWrongSize) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(generate(Bytes(63, 1)), "64 bytes");
  EXPECT_DEATH(header_of(Bytes(1183, 1)), "1184 bytes");
  EXPECT_DEATH(key_vector_of(Bytes(1185, 1)), "1184 bytes");
}

TEST(MlKem768, KeyVectorMustMatchHeader) {
  const Bytes ek = from_hex(vector::kEncapsulationKey);
  const Bytes header = header_of(ek);
  const Bytes key_vector = key_vector_of(ek);
  // A vector out of range is refused even with a header made to fit it.
  const Bytes unreduced_ek = with_coefficient(ek, 5, 3329 + 5);
  const struct {
    const char* name;
    Bytes header, key_vector;
  } mismatches[] = {
      {"vector changed", header, flip_bit(key_vector, 100)},
      {"rho changed", flip_bit(header, 0), key_vector},
      {"hash changed", flip_bit(header, 63), key_vector},
      {"header one short", slice(header, 0, 63), key_vector},
      {"vector one long", header, test::concat(key_vector, Bytes{0})},
      {"empty", {}, {}},
      {"unreduced vector with its own header", header_of(unreduced_ek), key_vector_of(unreduced_ek)},
  };
  EXPECT_TRUE(key_vector_matches_header(header, key_vector));
  for (const auto& c : mismatches) EXPECT_FALSE(key_vector_matches_header(c.header, c.key_vector)) << c.name;
}

}  // namespace
}  // namespace tessarin::protocol::mlkem768
