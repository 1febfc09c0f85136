// Base64: only the canonical text of the standard alphabet decodes, and it
// encodes back to itself.
#include "protocol/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tessarin::protocol {
namespace {

TEST(Base64, DecodesOnlyCanonicalTextOfTheStandardAlphabet) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", std::string()},
      {"QQ==", std::string("A")},
      {"QUI=", std::string("AB")},
      {"QUJD", std::string("ABC")},
      {"/+8=", std::string("\xff\xef")},
      {"QQ", std::nullopt},        // padding missing
      {"QQ=", std::nullopt},       // padding short
      {"QR==", std::nullopt},      // leftover bits not zero
      {"QUJ=", std::nullopt},      // leftover bits not zero
      {"Q===", std::nullopt},
      {"====", std::nullopt},
      {"QU JD", std::nullopt},     // white space inside
      {" QQ=", std::nullopt},
      {"QUJD\n", std::nullopt},
      {"QQ==QQ==", std::nullopt},  // padding in the middle
      {"-_8=", std::nullopt},      // URL-safe alphabet
      // Bytes from 0x80 up, which the decoder underneath reads as digits.
      {"QUJ\x80", std::nullopt},
      {"QU\xc3\xa9", std::nullopt},  // "é" in UTF-8
      {"\xc3\xa9\xc3\xa9", std::nullopt},
      {"QQ\xff=", std::nullopt},
      {std::string("QU\0D", 4), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_base64(c.text);
    if (c.bytes) {
      ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().display();
      EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.bytes) << c.text;
      EXPECT_EQ(encode_base64(*decoded), c.text);
    } else {
      ASSERT_FALSE(decoded) << c.text;
      EXPECT_EQ(decoded.error().kind, ErrorKind::InvalidArgument) << c.text;
      EXPECT_TRUE(decoded.error().detail.starts_with("invalid base64")) << c.text;
    }
  }
}

// Every byte value, at each position of a group, survives the round trip.
TEST(Base64, EncodesEveryByteValueBackToItself) {
  for (std::size_t size = 1; size <= 3; ++size) {
    for (unsigned value = 0; value < 256; ++value) {
      Bytes bytes(size, 0x41);
      bytes[value % size] = static_cast<std::uint8_t>(value);
      EXPECT_EQ(decode_base64(encode_base64(bytes)), bytes) << size << " " << value;
    }
  }
}

}  // namespace
}  // namespace tessarin::protocol
