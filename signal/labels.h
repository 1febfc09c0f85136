// Fixed domain-separation constants that the client and the relay share.
// They must never change once an account exists: the identity-seed label
// decides which identity an account number yields, and the relay checks the
// signing labels and the proof-of-work prefix.
#pragma once

#include <string_view>

namespace tessarin::signal::labels {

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

// The signed inbox fetch. The client sends one header whose value is
// "<serialized identity key, hex>.<timestamp ms, decimal>.<signature, hex>";
// the signature is XEdDSA by the identity key over
// kInboxFetch || account id (32 ASCII characters) || timestamp (8 bytes big-endian).
// The acknowledged form adds the highest sequence number the client has kept:
// "<identity key hex>.<timestamp ms>.<acknowledged, decimal>.<signature hex>",
// signed over kInboxFetchAcknowledged || account id || timestamp (8 bytes
// big-endian) || acknowledged (8 bytes big-endian). Its answer carries
// kInboxFirstHeader: the sequence number of the first item in the body.
constexpr std::string_view kInboxAuthHeader = "X-Tessarin-Inbox-Auth";
constexpr std::string_view kInboxFirstHeader = "X-Tessarin-Inbox-First";
// How far an inbox-fetch timestamp may lie from the relay's clock.
constexpr long long kInboxAuthWindowMs = 5 * 60 * 1000;

}  // namespace tessarin::signal::labels
