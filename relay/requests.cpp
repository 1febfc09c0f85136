#include "relay/requests.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "protocol/xeddsa.h"
#include "wire/frames.h"
#include "wire/inbox_auth.h"
#include "wire/signing.h"

namespace tessarin::relay {
namespace {

constexpr std::size_t kBaseBundleItemSizes[kBaseBundleItems] = {4, 33, 4, 33, 64, 4, 1569, 64};
constexpr std::uint8_t kKyberKeyType = 0x08;

// The shape every signed request shares: [identity key, signature, rest...].
struct SignedBody {
  protocol::PublicKey identity;
  std::string account_id;
  Bytes signature;
  std::vector<Bytes> rest;
};

Checked<SignedBody> read_signed_body(ByteView body, std::size_t min_items, std::size_t max_items) {
  auto items = wire::split_frames(body);
  if (!items) return refuse(400, "body is not a frame list");
  if (items->size() < min_items || items->size() > max_items) {
    return refuse(400, "wrong number of items");
  }
  auto identity = protocol::PublicKey::parse((*items)[0]);
  if (!identity) return refuse(400, "bad identity key");
  if ((*items)[1].size() != kSignatureSize) return refuse(400, "bad signature length");
  SignedBody signed_body{*identity, wire::account_id_of(identity->raw()), std::move((*items)[1]), {}};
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
  auto items = wire::split_frames(bundle);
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

}  // namespace

Checked<void> check_proof_of_work(std::string_view purpose, std::string_view account_id,
                                  ByteView extra, const std::optional<Bytes>& nonce,
                                  std::uint32_t difficulty) {
  if (difficulty == 0) return {};
  if (!nonce) return refuse(403, "proof of work required");
  if (nonce->size() != kNonceSize) return refuse(400, "bad nonce length");
  if (!wire::pow_nonce_passes(wire::build_pow_challenge(purpose, account_id, extra), *nonce, difficulty)) {
    return refuse(403, "proof of work too weak");
  }
  return {};
}

Checked<CertificateRequest> check_certificate_request(ByteView body, std::string_view account_id,
                                                      std::uint32_t difficulty) {
  auto request = read_signed_body(body, 2, 3);
  if (!request) return std::unexpected(request.error());
  if (auto owner = check_owner(*request, account_id); !owner) return std::unexpected(owner.error());
  auto signed_input = wire::certificate_signing_input(to_bytes(account_id));
  if (auto verified = check_signature(*request, signed_input); !verified) {
    return std::unexpected(verified.error());
  }
  auto nonce = optional_nonce(request->rest);
  if (auto work = check_proof_of_work(wire::kPowPurposeCertificate, account_id, {}, nonce, difficulty); !work) {
    return std::unexpected(work.error());
  }
  return CertificateRequest{request->identity, std::move(nonce)};
}

Checked<UsernameClaim> check_username_claim(ByteView body, std::string_view name) {
  auto request = read_signed_body(body, 2, 3);
  if (!request) return std::unexpected(request.error());
  if (auto verified = check_signature(*request, wire::username_signing_input(to_bytes(name)));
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
  if (auto verified = check_signature(*request, wire::prekey_signing_input("base", bundle));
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
  if (auto verified = check_signature(*request, wire::prekey_signing_input("onetime", list));
      !verified) {
    return std::unexpected(verified.error());
  }
  auto encoded_entries = wire::split_frames(list);
  if (!encoded_entries) return refuse(400, "one-time list is not a frame list");
  std::vector<OneTimeEntry> entries;
  entries.reserve(encoded_entries->size());
  for (Bytes& encoded : *encoded_entries) {
    auto items = wire::split_frames(encoded);
    if (!items || items->size() != 2) return refuse(400, "bad one-time entry");
    auto id = wire::read_u32_be((*items)[0]);
    if (!id || !protocol::PublicKey::parse((*items)[1])) return refuse(400, "bad one-time entry");
    entries.push_back(OneTimeEntry{*id, std::move(encoded)});
  }
  return entries;
}

Bytes signature_of_signed_body(ByteView body) {
  auto items = wire::split_frames(body);
  return items && items->size() >= 2 ? std::move((*items)[1]) : Bytes{};
}

Checked<InboxAuth> check_inbox_auth(std::optional<std::string_view> header_value,
                                    std::string_view account_id, std::uint64_t now_ms) {
  if (!header_value) return refuse(401, "inbox fetch must be signed");
  auto header = wire::parse_inbox_auth(*header_value);
  if (!header) return refuse(401, "unreadable inbox signature");
  auto identity = protocol::PublicKey::parse(header->identity_key);
  if (!identity) return refuse(401, "unreadable inbox signature");
  const std::uint64_t timestamp = header->timestamp_ms;
  const std::optional<std::uint64_t> acknowledged = header->acknowledged;

  if (wire::account_id_of(identity->raw()) != account_id) {
    return refuse(403, "identity key belongs to another account");
  }
  std::uint64_t distance = timestamp > now_ms ? timestamp - now_ms : now_ms - timestamp;
  if (distance > static_cast<std::uint64_t>(wire::kInboxAuthWindowMs)) {
    return refuse(403, "inbox signature outside the time window");
  }
  Bytes signed_input = acknowledged
                           ? wire::inbox_fetch_signing_input(account_id, timestamp, *acknowledged)
                           : wire::inbox_fetch_signing_input(account_id, timestamp);
  if (!protocol::xeddsa::verify(*identity, signed_input, header->signature)) {
    return refuse(403, "bad signature");
  }
  return InboxAuth{timestamp, acknowledged};
}

}  // namespace tessarin::relay
