// The signed inbox fetch. The client sends one header, kInboxAuthHeader, in
// one of two forms:
//   take:          "<identity key, hex>.<timestamp ms, decimal>.<signature, hex>"
//   acknowledged:  "<identity key, hex>.<timestamp ms>.<acknowledged, decimal>.<signature, hex>"
// The signature is XEdDSA by the identity key over the matching
// inbox_fetch_signing_input of wire/signing.h; the acknowledged form carries
// the highest sequence number the client has kept. The answer to it carries
// kInboxFirstHeader: the sequence number of the first item in the body.
// The client builds the value here and the relay reads it here; checking the
// key's owner, the time window and the signature is the relay's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/bytes.h"

namespace tessarin::wire {

constexpr std::string_view kInboxAuthHeader = "X-Tessarin-Inbox-Auth";
constexpr std::string_view kInboxFirstHeader = "X-Tessarin-Inbox-First";
// How far an inbox-fetch timestamp may lie from the relay's clock.
constexpr long long kInboxAuthWindowMs = 5 * 60 * 1000;
constexpr std::size_t kInboxAuthSignatureSize = 64;

struct InboxAuthHeader {
  Bytes identity_key;  // as sent, not yet parsed as a key
  std::uint64_t timestamp_ms = 0;
  // The acknowledged form's sequence number; absent in the take form.
  std::optional<std::uint64_t> acknowledged;
  Bytes signature;  // kInboxAuthSignatureSize bytes

  bool operator==(const InboxAuthHeader&) const = default;
};

// The header value: the take form, or with `acknowledged` the acknowledged
// form. Hex is written in lower case.
std::string inbox_auth_value(ByteView identity_key, std::uint64_t timestamp_ms,
                             std::optional<std::uint64_t> acknowledged, ByteView signature);
// None unless the value has one of the two forms: hex of either case, each
// number 1 to 20 decimal digits within 64 bits, a signature of 64 bytes.
std::optional<InboxAuthHeader> parse_inbox_auth(std::string_view value);

// The relay's number of the first item of an acknowledged answer: decimal
// digits only, at most 20, within 64 bits.
std::optional<std::uint64_t> parse_inbox_first(std::string_view value);

}  // namespace tessarin::wire
