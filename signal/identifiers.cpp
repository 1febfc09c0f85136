/*
 * Converts a 15-byte seed to and from its account-number text. Each 5-byte group is read as a
 * 40-bit big-endian number and written as 8 characters of 5 bits from kAccountNumberAlphabet, with
 * a dash between every 4 characters. Decoding first normalizes the text, so case, separators and
 * look-alike letters do not matter, then reverses the same grouping.
 */
#include "signal/identifiers.h"

namespace tessarin::signal {
namespace {

constexpr std::size_t kGroupBytes = 5;     // 40 bits
constexpr std::size_t kGroupChars = 8;     // 8 characters of 5 bits
constexpr std::size_t kDisplayGroup = 4;   // characters between dashes

// Value of an alphabet character, or -1.
int alphabet_value(char c) {
  const auto at = kAccountNumberAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

std::string format_account_number(const Seed& seed) {
  std::string chars;
  chars.reserve(kAccountNumberChars);
  // 3 groups of 5 bytes: the first character of a group takes bits 39..35 and the last takes bits
  // 4..0.
  for (std::size_t group = 0; group < kSeedSize / kGroupBytes; ++group) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < kGroupBytes; ++i) v = (v << 8) | seed[group * kGroupBytes + i];
    for (int shift = 35; shift >= 0; shift -= 5) chars.push_back(kAccountNumberAlphabet[(v >> shift) & 31]);
  }
  std::string display;
  // 24 characters plus 5 dashes make 29.
  display.reserve(kAccountNumberChars + kAccountNumberChars / kDisplayGroup - 1);
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (i > 0 && i % kDisplayGroup == 0) display.push_back('-');
    display.push_back(chars[i]);
  }
  return display;
}

std::string normalize_account_number(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Bytes of non-ASCII characters are at 0x80 and above and fall out here too.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const bool digit = c >= '0' && c <= '9';
    const bool letter = c >= 'A' && c <= 'Z';
    if (!digit && !letter) continue;
    // I, L, O and U are absent from the alphabet, so mapping them leaves only characters the
    // alphabet holds.
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    if (c == 'U') c = 'V';
    out.push_back(c);
  }
  return out;
}

std::expected<Seed, std::string> decode_account_number(std::string_view text) {
  const std::string n = normalize_account_number(text);
  // Checked after normalizing, so dashes and spaces do not count toward the 24.
  if (n.size() != kAccountNumberChars) {
    return std::unexpected("account number should be " + std::to_string(kAccountNumberChars) + " letters/digits");
  }
  Seed seed{};
  for (std::size_t group = 0; group < kSeedSize / kGroupBytes; ++group) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < kGroupChars; ++i) {
      const int value = alphabet_value(n[group * kGroupChars + i]);
      if (value < 0) return std::unexpected(std::string("invalid character in account number"));
      // 8 characters of 5 bits fill exactly 40 bits, so v stays at or below 2^40 - 1; the bytes
      // come out highest first, as format_account_number read them.
      v = v * 32 + static_cast<std::uint64_t>(value);
    }
    for (std::size_t i = 0; i < kGroupBytes; ++i) {
      seed[group * kGroupBytes + i] = static_cast<std::uint8_t>(v >> (8 * (kGroupBytes - 1 - i)));
    }
  }
  return seed;
}

}  // namespace tessarin::signal
