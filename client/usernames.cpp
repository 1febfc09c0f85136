#include "client/usernames.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "client/text.h"
#include "client/transport.h"
#include "client/certificates.h"
#include "client/pow.h"
#include "client/prekeys.h"
#include "wire/frames.h"
#include "wire/identifiers.h"
#include "wire/signing.h"
#include "signal/vault.h"

namespace tessarin::client {

RelayResult<std::string> normalize_username(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  // Full Unicode lower-casing, independent of the user's locale: the KELVIN
  // SIGN becomes "k", and a lone invalid byte becomes U+FFFD (refused below).
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<std::int32_t>(trimmed.size())));
  wide.toLower(icu::Locale::getRoot());
  std::string lowered;
  wide.toUTF8String(lowered);

  if (!wire::is_username(lowered)) {
    return relay_fail(RelayError::Kind::Other, std::string(kUsernameRule));
  }
  return lowered;
}

RelayResult<void> register_username(RelayClient& client, std::string_view name, bool with_pow) {
  const signal::Account& account = client.account;
  const Bytes signature = account.sign(wire::username_signing_input(to_bytes(name)));
  std::vector<Bytes> items{account.identity_key(), signature};
  if (with_pow) {
    auto nonce = obtain_proof_of_work(client.account_id(), client.relay.base_url(), kPowPurposeUsername,
                                      to_bytes(name), std::nullopt);
    if (!nonce) {
      return std::unexpected(std::move(nonce.error()));
    }
    if (*nonce) {
      items.push_back(std::move(**nonce));
    }
  }
  const Bytes body = wire::join_frames(items);

  HttpRequest request;
  request.method = HttpMethod::Put;
  request.url = client.relay.url("/username/" + std::string(name));
  request.body = body;
  request.keep_body = false;
  auto response = relay_agent().send(request);
  if (!response) {
    return std::unexpected(std::move(response.error()));
  }
  if (response->status == 409) {
    return relay_fail(RelayError::Kind::Other, "username '" + std::string(name) + "' is taken");
  }
  return check_status(*response);
}

RelayResult<std::string> lookup_username(const Relay& relay, std::string_view text) {
  auto name = normalize_username(text);
  if (!name) {
    return std::unexpected(std::move(name.error()));
  }
  HttpRequest request;
  request.method = HttpMethod::Get;
  request.url = relay.url("/username/" + *name);
  auto response = relay_agent().send(request);
  if (!response) {
    return std::unexpected(std::move(response.error()));
  }
  // Only the relay's "not found" says that the name is free; a relay that
  // cannot be reached or fails says nothing about the name.
  if (response->status == 404) {
    return relay_fail(RelayError::Kind::Other, "no such user '" + *name + "'");
  }
  if (auto status = check_status(*response); !status) {
    return std::unexpected(std::move(status.error()));
  }
  auto answer = read_response_body(std::move(*response));
  if (!answer) {
    return std::unexpected(std::move(answer.error()));
  }
  const std::string decoded = decode_utf8_lossy(*answer);
  const std::string_view id = trim_white_space(decoded);
  if (id.size() != 32) {
    return relay_fail(RelayError::Kind::Protocol, "bad username response");
  }
  return std::string(id);
}

RelayResult<void> claim_username(RelayClient& client, std::string_view wanted) {
  auto name = normalize_username(wanted);
  if (!name) {
    return std::unexpected(std::move(name.error()));
  }
  if (auto refreshed = refresh_certificate(client); !refreshed) {
    return refreshed;
  }
  if (auto registered = register_username(client, *name, true); !registered) {
    return registered;
  }
  client.username = *name;
  if (auto written = signal::write_file_atomically(profile_path(client.vault.path()), to_bytes(*name)); !written) {
    return relay_fail(RelayError::Kind::Storage, written.error());
  }
  if (auto published = publish_prekeys(client); !published) {
    return published;
  }
  return client.save_account();
}

}  // namespace tessarin::client
