// Errors, usernames, hex, UTF-8 decoding, trimming and side-file paths.
#include <gtest/gtest.h>

#include "client/relay_error.h"
#include "client/text.h"
#include "client/usernames.h"

namespace tessarin::client {
namespace {

TEST(RelayErrorTest, DisplaysEachKindWithItsTemplate) {
  struct Case {
    RelayError::Kind kind;
    const char* shown;
  };
  const Case cases[] = {
      {RelayError::Kind::Storage, "storage error: disk full"},
      {RelayError::Kind::Crypto, "crypto error: disk full"},
      {RelayError::Kind::Network, "network error: disk full"},
      {RelayError::Kind::Protocol, "protocol error: disk full"},
      {RelayError::Kind::Other, "disk full"},
  };
  for (const auto& c : cases) {
    const RelayError error{c.kind, "disk full"};
    EXPECT_EQ(error.display(), c.shown);
  }
}

TEST(NormalizeUsernameTest, AppliesTrimLowerCaseAndRule) {
  struct Case {
    std::string input;
    const char* expected;  // null: refused with the rule text
  };
  const Case cases[] = {
      {"  Alice_01 \t", "alice_01"},
      {"bob.smith", "bob.smith"},
      {"abc", "abc"},
      {"ab", nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {std::string(32, 'x'), "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
      {std::string(33, 'x'), nullptr},
      {"al ice", nullptr},
      {"al-ice", nullptr},
      {"jos\xC3\xA9", nullptr},                  // é stays non-ASCII
      {"\xE2\x80\x83" "carol\xC2\xA0", "carol"},  // EM SPACE and NO-BREAK SPACE are White_Space
      {"\xE2\x84\xAA" "elvin", "kelvin"},          // KELVIN SIGN lower-cases to k
      {"ALICE", "alice"},
      {"al\xFFice", nullptr},                      // invalid UTF-8
      {"\xC4\xB0stanbul", nullptr},                // İ lower-cases to i + combining dot
  };
  for (const auto& c : cases) {
    auto result = normalize_username(c.input);
    if (c.expected == nullptr) {
      ASSERT_FALSE(result) << c.input;
      EXPECT_EQ(result.error().kind, RelayError::Kind::Other);
      EXPECT_EQ(result.error().display(), "username must be 3\xE2\x80\x93" "32 characters: letters, digits, _ or .");
    } else {
      ASSERT_TRUE(result) << c.input;
      EXPECT_EQ(*result, c.expected);
    }
  }
}

TEST(HexLowerTest, WritesTwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(hex_lower(Bytes{0x00, 0xAB}), "00ab");
  EXPECT_EQ(hex_lower(Bytes{}), "");
  const Bytes sixteen(16, 0xF0);
  EXPECT_EQ(hex_lower(sixteen), std::string("f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0"));
  EXPECT_EQ(hex_lower(Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}), "0123456789abcdef");
}

TEST(ProfilePathTest, AppendsToLastComponent) {
  EXPECT_EQ(profile_path("/data/.tessarin/identity.key"), std::filesystem::path("/data/.tessarin/identity.key.profile"));
  EXPECT_EQ(with_suffix("dir/identity.key", ".pow-cert"), std::filesystem::path("dir/identity.key.pow-cert"));
}

TEST(Utf8Test, ReplacesEachInvalidSequenceAndKeepsValidText) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},                              // truncated sequence at the end
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},                   // one replacement for a cut 3-byte sequence
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte refused
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(to_bytes(c.input)), c.expected) << c.input;
    EXPECT_EQ(is_valid_utf8(to_bytes(c.input)), c.input == c.expected) << c.input;
  }
}

TEST(TrimTest, RemovesOnlyOuterWhiteSpace) {
  EXPECT_EQ(trim_white_space(" \t\r\n a b \xE3\x80\x80"), "a b");  // U+3000 IDEOGRAPHIC SPACE
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // ZERO WIDTH SPACE is not White_Space
  EXPECT_EQ(trim_white_space("   "), "");
}

}  // namespace
}  // namespace tessarin::client
