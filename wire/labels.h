// Fixed domain-separation constants that the client and the relay share.
// They must never change once an account exists: the identity-seed label
// decides which identity an account number yields, and the relay checks the
// signing labels (wire/signing.h) and the proof-of-work prefix.
#pragma once

#include <string_view>

namespace tessarin::wire::labels {

using namespace std::string_view_literals;

// Each label ends in one 0x00 byte; the sizes are part of the format.
constexpr std::string_view kIdentitySeed = "tessarin identity seed v1\0"sv;   // 26 bytes
constexpr std::string_view kCertificate = "tessarin certificate v1\0"sv;      // 24 bytes
constexpr std::string_view kPreKey = "tessarin prekey v1\0"sv;                // 19 bytes
constexpr std::string_view kUsername = "tessarin username v1\0"sv;            // 21 bytes
constexpr std::string_view kInboxFetch = "tessarin inbox fetch v1\0"sv;       // 24 bytes
constexpr std::string_view kInboxFetchAcknowledged = "tessarin inbox fetch v2\0"sv;  // 24 bytes
constexpr std::string_view kPowPrefix = "tessarin pow v1"sv;                  // 15 bytes, no 0x00: the challenge adds its own separator

static_assert(kIdentitySeed.size() == 26);
static_assert(kCertificate.size() == 24);
static_assert(kPreKey.size() == 19);
static_assert(kUsername.size() == 21);
static_assert(kInboxFetch.size() == 24);
static_assert(kInboxFetchAcknowledged.size() == 24);
static_assert(kPowPrefix.size() == 15);

}  // namespace tessarin::wire::labels
