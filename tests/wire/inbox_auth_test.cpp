// The inbox-fetch header as the client builds it and the relay reads it, and
// the number of the first item in an acknowledged answer.
#include "wire/inbox_auth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessarin::wire {
namespace {

// Fills size bytes with first, first + 1 and so on, wrapping past 0xff back to 0.
Bytes counting(std::size_t size, std::uint8_t first) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// Whatever the client builds, the relay's reader gives back field for field.
TEST(InboxAuthHeader, WhatIsBuiltParsesBack) {
  // 33 bytes, 0x05 through 0x25; the key is carried as given, and neither builder nor reader
  // checks its length.
  const Bytes key = counting(33, 0x05);
  const Bytes signature = counting(64, 0xc0);  // wraps through 0xff: every hex digit pair
  struct Case {
    const char* name;
    std::uint64_t timestamp_ms;
    std::optional<std::uint64_t> acknowledged;
  };
  // UINT64_MAX prints as 20 digits, the most the reader accepts, and an acknowledgement of 0 must
  // still come back as present rather than absent.
  const std::vector<Case> cases = {
      {"take form", 1'800'000'000'000, std::nullopt},
      {"take form at 0", 0, std::nullopt},
      {"acknowledged form", 1'800'000'000'000, 7},
      {"acknowledging nothing yet", 1, 0},
      {"both at the 64-bit limit", UINT64_MAX, UINT64_MAX},
  };
  for (const Case& c : cases) {
    const std::string value = inbox_auth_value(key, c.timestamp_ms, c.acknowledged, signature);
    const auto parsed = parse_inbox_auth(value);
    ASSERT_TRUE(parsed.has_value()) << c.name << ": " << value;
    // Equality covers all four fields, so a lost acknowledgement or a misread signature fails
    // here.
    EXPECT_EQ(*parsed, (InboxAuthHeader{key, c.timestamp_ms, c.acknowledged, signature})) << c.name;
  }
}

TEST(InboxAuthHeader, IsLowerCaseHexAndDecimalSeparatedByDots) {
  const Bytes key{0x05, 0xab, 0x0f};
  const Bytes signature = counting(64, 0);
  // Builds the expected lower-case hex apart from the code under test, two digits per byte, high
  // nibble first.
  std::string signature_hex;
  for (std::uint8_t byte : signature) {
    signature_hex += "0123456789abcdef"[byte >> 4];
    signature_hex += "0123456789abcdef"[byte & 0x0f];
  }
  EXPECT_EQ(inbox_auth_value(key, 1234, std::nullopt, signature), "05ab0f.1234." + signature_hex);
  // An acknowledgement of 0 still adds its own part, so it is never confused with the take form.
  EXPECT_EQ(inbox_auth_value(key, 1234, 0, signature), "05ab0f.1234.0." + signature_hex);
}

TEST(InboxAuthHeader, ReaderRefusesOtherForms) {
  const std::string key = "05ab0f";
  const std::string signature(128, 'e');
  // with puts its middle between key and signature; a middle holding one dot yields the four-part
  // form, two dots five parts.
  const auto with = [&](std::string middle) { return key + "." + middle + "." + signature; };
  struct Case {
    const char* name;
    std::string value;
    bool readable;
  };
  // "empty acknowledgement" gives an empty third part. The 21-digit timestamp is refused by its
  // length even though its value fits. 126 and 130 hex digits decode to 63 and 65 bytes.
  const std::vector<Case> cases = {
      {"take form", with("5"), true},
      {"upper-case hex", "05AB0F.5." + std::string(128, 'E'), true},
      {"acknowledged form", with("5.6"), true},
      {"empty", "", false},
      {"no signature", key + ".5", false},
      {"five parts", with("5.6.7"), false},
      {"empty timestamp", with(""), false},
      {"signed timestamp", with("+5"), false},
      {"negative timestamp", with("-5"), false},
      {"timestamp above 64 bits", with("18446744073709551616"), false},
      {"timestamp of 21 digits", with("000000000000000000005"), false},
      {"empty acknowledgement", with("5."), false},
      {"acknowledgement with a space", with("5. 6"), false},
      {"odd key hex", "05ab0.5." + signature, false},
      {"key not hex", "zzab0f.5." + signature, false},
      {"signature of 63 bytes", key + ".5." + std::string(126, 'e'), false},
      {"signature of 65 bytes", key + ".5." + std::string(130, 'e'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_inbox_auth(c.value).has_value(), c.readable) << c.name;
}

TEST(InboxFirst, ReadsOnlyDecimalNumbersWithin64Bits) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> number;
  };
  // Same number rules as the header: at most 20 digits even with leading zeros, and no sign, space
  // or hex prefix. "0x10" reads 0 and then stops at the x.
  const std::vector<Case> cases = {
      {"0", 0},
      {"42", 42},
      {"00000000000000000042", 42},  // 20 digits
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"000000000000000000042", std::nullopt},  // 21 digits
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_inbox_first(c.text), c.number) << c.text;
}

}  // namespace
}  // namespace tessarin::wire
