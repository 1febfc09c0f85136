#include "relay/requests.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>

#include "protocol/xeddsa.h"
#include "signal/account.h"
#include "signal/frames.h"
#include "signal/identifiers.h"
#include "signal/proof_of_work.h"
#include "signal/labels.h"

namespace tessarin::relay {
namespace {

constexpr std::size_t kBaseBundleItemSizes[kBaseBundleItems] = {4, 33, 4, 33, 64, 4, 1569, 64};
constexpr std::uint8_t kKyberKeyType = 0x08;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::optional<std::uint8_t> hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

std::optional<Bytes> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    auto high = hex_value(text[i]);
    auto low = hex_value(text[i + 1]);
    if (!high || !low) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(*high << 4 | *low));
  }
  return out;
}

// The shape every signed request shares: [identity key, signature, rest...].
struct SignedBody {
  protocol::PublicKey identity;
  std::string account_id;
  Bytes signature;
  std::vector<Bytes> rest;
};

Checked<SignedBody> read_signed_body(ByteView body, std::size_t min_items, std::size_t max_items) {
  auto items = signal::split_frames(body);
  if (!items) return refuse(400, "body is not a frame list");
  if (items->size() < min_items || items->size() > max_items) {
    return refuse(400, "wrong number of items");
  }
  auto identity = protocol::PublicKey::parse((*items)[0]);
  if (!identity) return refuse(400, "bad identity key");
  if ((*items)[1].size() != kSignatureSize) return refuse(400, "bad signature length");
  SignedBody signed_body{*identity, signal::account_id_of(identity->raw()), std::move((*items)[1]), {}};
  signed_body.rest.assign(std::make_move_iterator(items->begin() + 2),
                          std::make_move_iterator(items->end()));
  return signed_body;
}

Checked<void> check_signature(const SignedBody& body, ByteView signing_input) {
  if (!protocol::xeddsa::verify(body.identity, signing_input, body.signature)) {
    return refuse(403, "bad signature");
  }
  return {};
}

Checked<void> check_owner(const SignedBody& body, std::string_view account_id) {
  if (body.account_id != account_id) return refuse(403, "identity key belongs to another account");
  return {};
}

std::optional<Bytes> optional_nonce(std::vector<Bytes>& rest) {
  if (rest.empty()) return std::nullopt;
  return std::move(rest.front());
}

// A BaseBundle of `identity`: eight items of fixed sizes, both pre-key
// signatures made by the identity key, so that a peer can build a session.
Checked<void> check_base_bundle(ByteView bundle, const protocol::PublicKey& identity) {
  auto items = signal::split_frames(bundle);
  if (!items || items->size() != kBaseBundleItems) return refuse(400, "bad bundle");
  for (std::size_t i = 0; i < kBaseBundleItems; ++i) {
    if ((*items)[i].size() != kBaseBundleItemSizes[i]) return refuse(400, "bad bundle item");
  }
  auto bundle_identity = protocol::PublicKey::parse((*items)[1]);
  if (!bundle_identity || !(*bundle_identity == identity)) {
    return refuse(403, "bundle names another identity");
  }
  if (!protocol::PublicKey::parse((*items)[3])) return refuse(400, "bad signed pre-key");
  if ((*items)[6][0] != kKyberKeyType) return refuse(400, "bad kyber pre-key");
  if (!protocol::xeddsa::verify(identity, (*items)[3], (*items)[4]) ||
      !protocol::xeddsa::verify(identity, (*items)[6], (*items)[7])) {
    return refuse(403, "bad pre-key signature");
  }
  return {};
}

// A decimal u64 of 1 to 20 digits and nothing else.
std::optional<std::uint64_t> read_decimal_u64(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty() || text.size() > 20) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split_on_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace

bool is_account_id(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), is_lower_hex);
}

bool is_blob_id(std::string_view text) { return is_account_id(text); }

bool is_username(std::string_view text) {
  if (text.size() < 3 || text.size() > 32) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
  });
}

Checked<void> check_proof_of_work(std::string_view purpose, std::string_view account_id,
                                  ByteView extra, const std::optional<Bytes>& nonce,
                                  std::uint32_t difficulty) {
  if (difficulty == 0) return {};
  if (!nonce) return refuse(403, "proof of work required");
  if (nonce->size() != kNonceSize) return refuse(400, "bad nonce length");
  if (!signal::pow_nonce_passes(signal::build_pow_challenge(purpose, account_id, extra), *nonce, difficulty)) {
    return refuse(403, "proof of work too weak");
  }
  return {};
}

Checked<CertificateRequest> check_certificate_request(ByteView body, std::string_view account_id,
                                                      std::uint32_t difficulty) {
  auto request = read_signed_body(body, 2, 3);
  if (!request) return std::unexpected(request.error());
  if (auto owner = check_owner(*request, account_id); !owner) return std::unexpected(owner.error());
  auto signed_input = signal::certificate_signing_input(to_bytes(account_id));
  if (auto verified = check_signature(*request, signed_input); !verified) {
    return std::unexpected(verified.error());
  }
  auto nonce = optional_nonce(request->rest);
  if (auto work = check_proof_of_work("cert", account_id, {}, nonce, difficulty); !work) {
    return std::unexpected(work.error());
  }
  return CertificateRequest{request->identity, std::move(nonce)};
}

Checked<UsernameClaim> check_username_claim(ByteView body, std::string_view name) {
  auto request = read_signed_body(body, 2, 3);
  if (!request) return std::unexpected(request.error());
  if (auto verified = check_signature(*request, signal::username_signing_input(to_bytes(name)));
      !verified) {
    return std::unexpected(verified.error());
  }
  auto nonce = optional_nonce(request->rest);
  if (nonce && nonce->size() != kNonceSize) return refuse(400, "bad nonce length");
  return UsernameClaim{std::move(request->account_id), std::move(nonce)};
}

Checked<Bytes> check_base_bundle_upload(ByteView body, std::string_view account_id) {
  auto request = read_signed_body(body, 3, 3);
  if (!request) return std::unexpected(request.error());
  if (auto owner = check_owner(*request, account_id); !owner) return std::unexpected(owner.error());
  Bytes& bundle = request->rest[0];
  if (auto verified = check_signature(*request, signal::prekey_signing_input("base", bundle));
      !verified) {
    return std::unexpected(verified.error());
  }
  if (auto good = check_base_bundle(bundle, request->identity); !good) {
    return std::unexpected(good.error());
  }
  return std::move(bundle);
}

Checked<std::vector<OneTimeEntry>> check_one_time_upload(ByteView body, std::string_view account_id) {
  auto request = read_signed_body(body, 3, 3);
  if (!request) return std::unexpected(request.error());
  if (auto owner = check_owner(*request, account_id); !owner) return std::unexpected(owner.error());
  const Bytes& list = request->rest[0];
  if (auto verified = check_signature(*request, signal::prekey_signing_input("onetime", list));
      !verified) {
    return std::unexpected(verified.error());
  }
  auto encoded_entries = signal::split_frames(list);
  if (!encoded_entries) return refuse(400, "one-time list is not a frame list");
  std::vector<OneTimeEntry> entries;
  entries.reserve(encoded_entries->size());
  for (Bytes& encoded : *encoded_entries) {
    auto items = signal::split_frames(encoded);
    if (!items || items->size() != 2) return refuse(400, "bad one-time entry");
    auto id = signal::read_u32_be((*items)[0]);
    if (!id || !protocol::PublicKey::parse((*items)[1])) return refuse(400, "bad one-time entry");
    entries.push_back(OneTimeEntry{*id, std::move(encoded)});
  }
  return entries;
}

Bytes signature_of_signed_body(ByteView body) {
  auto items = signal::split_frames(body);
  return items && items->size() >= 2 ? std::move((*items)[1]) : Bytes{};
}

Checked<InboxAuth> check_inbox_auth(std::optional<std::string_view> header_value,
                                    std::string_view account_id, std::uint64_t now_ms) {
  if (!header_value) return refuse(401, "inbox fetch must be signed");
  std::vector<std::string_view> parts = split_on_dots(*header_value);
  if (parts.size() != 3 && parts.size() != 4) return refuse(401, "unreadable inbox signature");
  auto key_bytes = decode_hex(parts.front());
  auto timestamp = read_decimal_u64(parts[1]);
  auto signature = decode_hex(parts.back());
  std::optional<std::uint64_t> acknowledged;
  if (parts.size() == 4) {
    acknowledged = read_decimal_u64(parts[2]);
    if (!acknowledged) return refuse(401, "unreadable inbox signature");
  }
  if (!key_bytes || !signature || !timestamp || signature->size() != kSignatureSize) {
    return refuse(401, "unreadable inbox signature");
  }
  auto identity = protocol::PublicKey::parse(*key_bytes);
  if (!identity) return refuse(401, "unreadable inbox signature");

  if (signal::account_id_of(identity->raw()) != account_id) {
    return refuse(403, "identity key belongs to another account");
  }
  std::uint64_t distance = *timestamp > now_ms ? *timestamp - now_ms : now_ms - *timestamp;
  if (distance > static_cast<std::uint64_t>(signal::labels::kInboxAuthWindowMs)) {
    return refuse(403, "inbox signature outside the time window");
  }
  Bytes signed_input = acknowledged
                           ? signal::inbox_fetch_signing_input(account_id, *timestamp, *acknowledged)
                           : signal::inbox_fetch_signing_input(account_id, *timestamp);
  if (!protocol::xeddsa::verify(*identity, signed_input, *signature)) {
    return refuse(403, "bad signature");
  }
  return InboxAuth{*timestamp, acknowledged};
}

}  // namespace tessarin::relay
