// HKDF-SHA256 against the known answers of RFC 5869 (its SHA-256 cases):
// short inputs, long inputs over several output blocks, and an empty salt
// and info, which the ratchet's message keys use.
#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "protocol/primitives.h"
#include "tests/protocol/primitives_support.h"

namespace tessarin::protocol {
namespace {

Bytes run(std::uint8_t first, std::size_t count) {
  Bytes out(count);
  std::iota(out.begin(), out.end(), first);
  return out;
}

TEST(Hkdf, MatchesTheKnownAnswers) {
  struct Case {
    const char* name;
    Bytes input_key_material, salt, info;
    std::string expected;
  };
  const Case cases[] = {
      {"short inputs", Bytes(22, 0x0b), run(0x00, 13), run(0xf0, 10),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"long inputs", run(0x00, 80), run(0x60, 80), run(0xb0, 80),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
       "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"empty salt and info", Bytes(22, 0x0b), {}, {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
      // An absent salt is a hash length of zeros, which the ratchets pass as such.
      {"zero salt", Bytes(22, 0x0b), Bytes(32, 0), {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    const Bytes expected = test::from_hex(c.expected);
    EXPECT_EQ(primitives::hkdf_sha256(c.input_key_material, c.salt, c.info, expected.size()), expected) << c.name;
    // A shorter output is a prefix of the longer one.
    EXPECT_EQ(primitives::hkdf_sha256(c.input_key_material, c.salt, c.info, 33), Bytes(expected.begin(), expected.begin() + 33))
        << c.name;
  }
}

// Zero salts share one keyed state; salts that only look alike must not.
TEST(Hkdf, OnlyZeroSaltsUpToABlockActAsNoSalt) {
  const Bytes ikm(22, 0x0b);
  const Bytes unsalted = primitives::hkdf_sha256(ikm, {}, {}, 42);
  EXPECT_EQ(primitives::hkdf_sha256(ikm, Bytes(64, 0), {}, 42), unsalted);
  Bytes last_bit_set(32, 0);
  last_bit_set.back() = 1;
  for (const Bytes& salt : {Bytes(65, 0), last_bit_set}) {
    EXPECT_NE(primitives::hkdf_sha256(ikm, salt, {}, 42), unsalted) << salt.size() << " bytes";
  }
}

}  // namespace
}  // namespace tessarin::protocol
