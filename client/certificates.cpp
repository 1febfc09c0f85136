// Trust-root pinning and the sender-certificate request.
#include "client/certificates.h"

#include <algorithm>

#include "client/pow.h"
#include "client/text.h"
#include "client/transport.h"
#include "wire/frames.h"
#include "wire/signing.h"

namespace tessarin::client {

constexpr std::string_view kTrustRootChanged =
    "relay trust root changed since first use \u2014 possible MITM; refusing";
static_assert(kTrustRootChanged.size() == 68);

RelayResult<void> refresh_certificate(RelayClient& client) {
  signal::Account& account = client.account;
  const std::string& server = client.relay.base_url();
  const std::string id = client.account_id();
  auto root = http_get_bytes(client.relay.url("/trustroot"));
  if (!root) {
    return std::unexpected(std::move(root.error()));
  }
  if (const auto& pinned = account.trust_root(); pinned && !std::ranges::equal(*pinned, *root)) {
    return relay_fail(RelayError::Kind::Other, std::string(kTrustRootChanged));
  }

  std::vector<Bytes> items{account.identity_key(), account.sign(wire::certificate_signing_input(to_bytes(id)))};
  auto nonce = obtain_proof_of_work(id, server, kPowPurposeCertificate, {}, client.pow_cache_path());
  if (!nonce) {
    return std::unexpected(std::move(nonce.error()));
  }
  if (*nonce) {
    items.push_back(std::move(**nonce));
  }
  const Bytes body = wire::join_frames(items);

  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = client.relay.url("/certificate/" + id);
  request.body = body;
  auto response = relay_agent().send(request);
  if (!response) {
    return std::unexpected(std::move(response.error()));
  }
  if (auto status = check_status(*response); !status) {
    return status;
  }
  auto certificate = read_response_body(std::move(*response));
  if (!certificate) {
    return std::unexpected(std::move(certificate.error()));
  }
  // The root is pinned only together with a certificate.
  account.set_certificate(std::move(*certificate), std::move(*root));
  return {};
}

}  // namespace tessarin::client
