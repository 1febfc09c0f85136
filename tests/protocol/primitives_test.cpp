// HMAC-SHA256 against a known answer. It runs on libsodium, whose HMAC has
// no failure path that could hand back a MAC of zeros.
#include "protocol/primitives.h"

#include <gtest/gtest.h>

#include "tests/protocol/primitives_support.h"

namespace tessarin::protocol::primitives {
namespace {

TEST(HmacSha256, MatchesTheKnownAnswer) {
  // RFC 4231, test case 1.
  const Bytes key(20, 0x0b);
  const auto mac = hmac_sha256(key, to_bytes("Hi There"));
  EXPECT_EQ(Bytes(mac.begin(), mac.end()),
            *test::parse_hex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"));
}

}  // namespace
}  // namespace tessarin::protocol::primitives
