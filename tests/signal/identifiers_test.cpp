#include "signal/identifiers.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace tessarin::signal {
namespace {

// A zero seed except for one byte, to place a single bit.
Seed seed_with(std::size_t index, std::uint8_t value) {
  Seed seed{};
  seed[index] = value;
  return seed;
}

TEST(FormatAccountNumber, WritesFiveBitsACharacterMostSignificantFirst) {
  struct Case {
    std::string name;
    Seed seed;
    std::string expected;
  };
  Seed all_ones;
  all_ones.fill(0xFF);
  Seed counting;
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i * 17 + 3);
  // 0x80 in byte 0 makes the first five bits 10000, value 16, written 'G'. Five bytes are 40 bits,
  // exactly two groups of four, so the lowest bit of byte 4 is the last character of the second
  // group and the top bit of byte 5 starts the third.
  const std::vector<Case> cases = {
      {"all zero", Seed{}, "0000-0000-0000-0000-0000-0000"},
      {"all ones", all_ones, "ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ"},
      {"top bit of the first byte", seed_with(0, 0x80), "G000-0000-0000-0000-0000-0000"},
      {"lowest bit of the fifth byte", seed_with(4, 0x01), "0000-0001-0000-0000-0000-0000"},
      {"top bit of the sixth byte starts the second group", seed_with(5, 0x80), "0000-0000-G000-0000-0000-0000"},
      {"lowest bit of the last byte", seed_with(14, 0x01), "0000-0000-0000-0000-0000-0001"},
      {"mixed bytes", counting, "0CA2-ADJ7-B1MQ-N2WW-NPZC-ZR7H"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_account_number(c.seed), c.expected) << c.name;
  }
}

TEST(NormalizeAccountNumber, KeepsAsciiLettersAndDigitsAndReadsLookAlikes) {
  // Hyphens, spaces and newlines go; letters are upper-cased.
  EXPECT_EQ(normalize_account_number("ab-cd ef\n12"), "ABCDEF12");
  // I, i, L and l read as 1, O and o as 0, U and u as V.
  EXPECT_EQ(normalize_account_number("IiLlOoUu"), "111100VV");
  EXPECT_EQ(normalize_account_number("x\xD0\x90y"), "XY");  // Cyrillic A is dropped
  EXPECT_EQ(normalize_account_number("\xC3\xA9" "5"), "5");  // so is a non-ASCII Latin letter
}

TEST(DecodeAccountNumber, ReadsEveryFormOfTheNumber) {
  Seed seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0xF1 - i * 13);
  const std::string display = format_account_number(seed);
  std::string plain;
  for (char c : display)
    if (c != '-') plain.push_back(c);
  std::string lower_spaced;
  for (char c : display) lower_spaced.push_back(c == '-' ? ' ' : static_cast<char>(std::tolower(c)));

  // Display form, without hyphens, lower case with spaces, and surrounded by whitespace: all
  // decode to the same seed.
  for (const std::string& text : {display, plain, lower_spaced, "  " + display + "\n"}) {
    auto decoded = decode_account_number(text);
    ASSERT_TRUE(decoded.has_value()) << text << ": " << decoded.error();
    EXPECT_EQ(*decoded, seed) << text;
  }
}

TEST(DecodeAccountNumber, ReadsILOUAsTheirAlphabetLookAlikes) {
  const std::string canonical = "1000-0000-0000-0000-0000-00V1";
  const auto expected = decode_account_number(canonical);
  ASSERT_TRUE(expected.has_value());
  for (const std::string text : {"I000-0000-0000-0000-0000-00Ui", "L000-O000-o000-0000-0000-00ul",
                                 "l000-0000-0000-0000-0000-00vI"}) {
    auto decoded = decode_account_number(text);
    ASSERT_TRUE(decoded.has_value()) << text;
    EXPECT_EQ(*decoded, *expected) << text;
  }
}

TEST(DecodeAccountNumber, NeedsExactly24Characters) {
  const std::string length_error = "account number should be 24 letters/digits";
  // Characters dropped by normalizing do not count, so a trailing '!' or Cyrillic letter leaves 23
  // and fails on length.
  const std::vector<std::string> wrong_length = {
      "",
      "0000-0000-0000-0000-0000-000",     // 23
      "0000-0000-0000-0000-0000-00000",   // 25
      "0000-0000-0000-0000-0000-000\xD0\x90",  // 23 once the Cyrillic letter is dropped
      "0000-0000-0000-0000-0000-000!",    // punctuation is dropped, not an error
  };
  for (const auto& text : wrong_length) {
    auto decoded = decode_account_number(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error(), length_error) << text;
  }
}

TEST(AccountNumber, RoundTripsRandomSeeds) {
  // A fixed linear congruential generator, so the 200 seeds are the same on every run; each byte
  // is bits 16 to 23 of the state.
  std::uint32_t state = 12345;
  for (int round = 0; round < 200; ++round) {
    Seed seed;
    for (auto& b : seed) {
      state = state * 1103515245 + 12345;
      b = static_cast<std::uint8_t>(state >> 16);
    }
    auto decoded = decode_account_number(format_account_number(seed));
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(*decoded, seed);
  }
}

}  // namespace
}  // namespace tessarin::signal
