// Stands in for the relay's certificate service: a trust root, one server key
// it certifies, and sender certificates signed by that server key. For tests
// and probes that seal between local accounts without a relay.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "protocol/certificates.h"
#include "protocol/keys.h"
#include "signal/account.h"

namespace tessarin::testing {

class LocalTrustRoot {
 public:
  static constexpr std::uint64_t kDayMs = 24ull * 60 * 60 * 1000;

  LocalTrustRoot()
      : trust_root_(protocol::KeyPair::generate()),
        server_(protocol::KeyPair::generate()),
        server_certificate_(*protocol::ServerCertificate::create(1, server_.public_key, trust_root_.private_key)) {}

  Bytes trust_root() const { return trust_root_.public_key.serialize(); }

  Bytes certify(const std::string& id, ByteView identity_key, std::uint32_t device = 1,
                std::optional<std::uint64_t> expiration = std::nullopt) const {
    auto key = protocol::PublicKey::parse(identity_key);
    if (!key) throw std::runtime_error("certify: not an identity key");
    auto certificate = protocol::SenderCertificate::create(id, std::nullopt, *key, device,
                                                           expiration.value_or(signal::now_millis() + kDayMs),
                                                           server_certificate_, server_.private_key);
    if (!certificate) throw std::runtime_error("certify: " + certificate.error().display());
    return certificate->serialized;
  }

  // Hands an account its own honest certificate and the trust root.
  void enroll(signal::Account& account) const {
    account.set_certificate(certify(account.account_id(), account.identity_key()), trust_root());
  }

 private:
  protocol::KeyPair trust_root_;
  protocol::KeyPair server_;
  protocol::ServerCertificate server_certificate_;
};

}  // namespace tessarin::testing
