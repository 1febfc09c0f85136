// HMAC-SHA256 either yields the real MAC or stops the process: a failed
// computation must never come back as a MAC of zeros.
#include "protocol/primitives.h"

#include <gtest/gtest.h>

#include <climits>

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

TEST(HmacSha256DeathTest, AFailedComputationStopsInsteadOfReturningZeros) {
  // A key longer than OpenSSL's int can describe; never read, only measured.
  static const std::uint8_t byte = 0;
  const ByteView too_long(&byte, static_cast<std::size_t>(INT_MAX) + 1);
  EXPECT_DEATH((void)hmac_sha256(too_long, to_bytes("message")), "hmac_sha256: OpenSSL HMAC failed");
}

}  // namespace
}  // namespace tessarin::protocol::primitives
