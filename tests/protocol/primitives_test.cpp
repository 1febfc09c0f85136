// HMAC-SHA256 against the known answers of RFC 4231.
#include "protocol/primitives.h"

#include <gtest/gtest.h>

#include "tests/protocol/primitives_support.h"

namespace tessarin::protocol::primitives {
namespace {

// RFC 4231's cases (all but the truncated one): keys shorter and longer than
// a block, messages within one block and over several.
TEST(HmacSha256, MatchesTheKnownAnswers) {
  struct Case {
    const char* name;
    Bytes key, message;
    const char* expected;
  };
  const Case cases[] = {
      {"case 1", Bytes(20, 0x0b), to_bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2", to_bytes("Jefe"), to_bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 3", Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case 4", *test::parse_hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"case 6", Bytes(131, 0xaa), to_bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"case 7", Bytes(131, 0xaa),
       to_bytes("This is a test using a larger than block-size key and a larger than block-size data. The key "
                "needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    const auto mac = hmac_sha256(c.key, c.message);
    EXPECT_EQ(Bytes(mac.begin(), mac.end()), *test::parse_hex(c.expected)) << c.name;
  }
}

}  // namespace
}  // namespace tessarin::protocol::primitives
