// Checks of the signed relay requests: the bodies the client builds for the
// certificate, username and pre-key requests, the proof of work, and the
// signed header of the inbox fetch. Each check answers what it read or a
// refusal carrying the HTTP status the relay answers with.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/bytes.h"
#include "protocol/keys.h"
#include "wire/identifiers.h"
#include "wire/inbox_auth.h"
#include "wire/proof_of_work.h"

namespace tessarin::relay {

struct Refusal {
  int status = 400;
  std::string reason;
};

template <typename T>
using Checked = std::expected<T, Refusal>;

inline std::unexpected<Refusal> refuse(int status, std::string reason) {
  return std::unexpected(Refusal{status, std::move(reason)});
}

constexpr std::size_t kSignatureSize = 64;
constexpr std::size_t kNonceSize = wire::kPowNonceSize;
constexpr std::size_t kBaseBundleItems = 8;
constexpr std::size_t kOneTimeEntryKeyIdSize = 4;

// Proof of work (wire/proof_of_work.h). A nonce is needed only while the difficulty is above 0; a nonce sent with
// difficulty 0 is ignored.
Checked<void> check_proof_of_work(std::string_view purpose, std::string_view account_id,
                                  ByteView extra, const std::optional<Bytes>& nonce,
                                  std::uint32_t difficulty);

struct CertificateRequest {
  protocol::PublicKey identity;
  std::optional<Bytes> nonce;
};

// Body [identity key, signature over certificate_signing_input(id), nonce?];
// the key must derive to `account_id`. The proof of work is checked too.
Checked<CertificateRequest> check_certificate_request(ByteView body, std::string_view account_id,
                                                      std::uint32_t difficulty);

struct UsernameClaim {
  std::string account_id;  // derived from the signing key
  std::optional<Bytes> nonce;
};

// Body [identity key, signature over username_signing_input(name), nonce?].
// The proof of work is left to the caller: re-asserting a name one already
// holds needs none.
Checked<UsernameClaim> check_username_claim(ByteView body, std::string_view name);

// Body [identity key, signature over prekey_signing_input("base", B), B];
// B must be a well-formed BaseBundle of the same identity whose pre-key
// signatures verify. Answers B.
Checked<Bytes> check_base_bundle_upload(ByteView body, std::string_view account_id);

struct OneTimeEntry {
  std::uint32_t id = 0;
  Bytes encoded;  // the OneTimePreKeyEntry as uploaded
};

// Body [identity key, signature over prekey_signing_input("onetime", L), L];
// L is a frame list of OneTimePreKeyEntry items.
Checked<std::vector<OneTimeEntry>> check_one_time_upload(ByteView body, std::string_view account_id);

// The signature item of a signed body that passed its check.
Bytes signature_of_signed_body(ByteView body);

struct InboxAuth {
  std::uint64_t timestamp_ms = 0;
  // The acknowledged form's sequence number; absent in the "take" form.
  std::optional<std::uint64_t> acknowledged;
};

// The inbox-fetch header value (wire/inbox_auth.h), signed by the identity
// key over the matching inbox_fetch_signing_input of wire/signing.h. Missing
// or unreadable: 401;
// another account's key, a bad signature or a timestamp outside the window: 403.
Checked<InboxAuth> check_inbox_auth(std::optional<std::string_view> header_value,
                                    std::string_view account_id, std::uint64_t now_ms);

}  // namespace tessarin::relay
