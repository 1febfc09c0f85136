#include "relay/relay_keys.h"

#include <system_error>

#include "relay/files.h"
#include "wire/frames.h"

namespace tessarin::relay {
namespace {

// "relay.keys": frame list [trust root private key (32), server private key
// (32), server certificate as serialized].
Bytes encode_keys(const RelayKeys& keys) {
  return wire::join_frames(std::vector<Bytes>{keys.trust_root.serialize(),
                                                keys.server_key.serialize(),
                                                keys.server_certificate.serialized});
}

std::expected<RelayKeys, std::string> decode_keys(ByteView bytes) {
  auto items = wire::split_frames(bytes);
  if (!items || items->size() != 3) return std::unexpected("not three items");
  auto trust_root = protocol::PrivateKey::parse((*items)[0]);
  auto server_key = protocol::PrivateKey::parse((*items)[1]);
  if (!trust_root || !server_key) return std::unexpected("bad private key");
  auto certificate = protocol::ServerCertificate::parse((*items)[2]);
  if (!certificate) return std::unexpected("bad server certificate");
  if (!certificate->validate(trust_root->public_key()) ||
      !(certificate->key == server_key->public_key())) {
    return std::unexpected("server certificate does not match the keys");
  }
  return RelayKeys{*trust_root, *server_key, *certificate};
}

std::expected<RelayKeys, std::string> make_keys() {
  RelayKeys keys{protocol::PrivateKey::generate(), protocol::PrivateKey::generate(), {}};
  auto certificate =
      protocol::ServerCertificate::create(kServerKeyId, keys.server_key.public_key(), keys.trust_root);
  if (!certificate) return std::unexpected("cannot certify the server key: " + certificate.error().display());
  keys.server_certificate = std::move(*certificate);
  return keys;
}

}  // namespace

std::expected<RelayKeys, std::string> load_or_create_relay_keys(
    const std::optional<std::filesystem::path>& state_dir) {
  if (!state_dir) return make_keys();

  std::filesystem::path path = *state_dir / kKeysFileName;
  std::error_code error;
  if (std::filesystem::exists(path, error)) {
    auto bytes = read_whole_file(path);
    if (!bytes) return std::unexpected("cannot read " + path.string());
    auto keys = decode_keys(*bytes);
    if (!keys) return std::unexpected("damaged " + path.string() + ": " + keys.error());
    return keys;
  }
  if (error) return std::unexpected("cannot look for " + path.string() + ": " + error.message());

  auto keys = make_keys();
  if (!keys) return keys;
  if (!replace_file(path, encode_keys(*keys), /*private_file=*/true)) {
    return std::unexpected("cannot write " + path.string());
  }
  return keys;
}

protocol::Result<Bytes> issue_sender_certificate(const RelayKeys& keys, std::string_view account_id,
                                                 const protocol::PublicKey& identity,
                                                 std::uint64_t expiration_ms) {
  auto certificate = protocol::SenderCertificate::create(
      std::string(account_id), std::nullopt, identity, kSenderDeviceId, expiration_ms,
      keys.server_certificate, keys.server_key);
  if (!certificate) return std::unexpected(certificate.error());
  return std::move(certificate->serialized);
}

}  // namespace tessarin::relay
