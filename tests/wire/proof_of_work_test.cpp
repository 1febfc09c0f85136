// The proof-of-work challenge's layout and the count of leading zero bits.
#include "wire/proof_of_work.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/labels.h"

namespace tessarin::wire {
namespace {

// 32 characters, the length the challenge layout gives the account id field.
const std::string kAccountId = "0123456789abcdef0123456789abcdef";

TEST(PowChallengeTest, LaysOutPrefixPurposeIdAndExtra) {
  const Bytes cert = build_pow_challenge(kPowPurposeCertificate, kAccountId, {});
  // 15 prefix + 4 purpose + 32 id + 0 extra + 4 separators.
  ASSERT_EQ(cert.size(), 55u);
  std::string expected(labels::kPowPrefix);
  expected += '\0';
  expected += "cert";
  expected += '\0';
  expected += kAccountId;
  expected += '\0';
  // With no extra, the separator after the id and the final one are adjacent.
  expected += '\0';
  EXPECT_EQ(as_text(cert), expected);

  const Bytes user = build_pow_challenge(kPowPurposeUsername, kAccountId, to_bytes("alice"));
  ASSERT_EQ(user.size(), 60u);
  EXPECT_EQ(as_text(user).substr(16, 4), "user");
  // Extra starts at offset 54, after prefix, purpose, id and their three separators, and is
  // followed by the last 0x00.
  EXPECT_EQ(as_text(user).substr(54, 6), std::string("alice\0", 6));
}

TEST(PowNonceTest, NonceBytesAreLittleEndian) {
  EXPECT_EQ(pow_nonce_bytes(0x0102030405060708ull), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
}

TEST(PowNonceTest, CountsLeadingZeroBitsAcrossBytes) {
  struct Case {
    Bytes digest;
    unsigned bits;
  };
  // Counting stops at the first nonzero byte, so 0x01, 0xff gives 7, and 0x00, 0x00, 0x3f gives 16
  // + 2.
  const std::vector<Case> cases = {
      {{0x80, 0x00}, 0}, {{0x40}, 1},        {{0x01, 0xff}, 7},
      {{0x00, 0x80}, 8}, {{0x00, 0x00, 0x3f}, 18}, {Bytes(32, 0), 256},
  };
  for (const Case& c : cases) EXPECT_EQ(pow_leading_zero_bits(c.digest), c.bits) << c.bits;
}

}  // namespace
}  // namespace tessarin::wire
