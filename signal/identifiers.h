// Account numbers: the text form of the 15-byte seed. Account ids, the text
// form of the identity public key, are in wire/identifiers.h.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "protocol/bytes.h"

namespace tessarin::signal {

constexpr std::size_t kSeedSize = 15;
constexpr std::size_t kAccountNumberChars = 24;
constexpr std::string_view kAccountNumberAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

using Seed = std::array<std::uint8_t, kSeedSize>;

std::string format_account_number(const Seed& seed);            // "XXXX-XXXX-...", 29 chars
std::string normalize_account_number(std::string_view text);
std::expected<Seed, std::string> decode_account_number(std::string_view text);

}  // namespace tessarin::signal
