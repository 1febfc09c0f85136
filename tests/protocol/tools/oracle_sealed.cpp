// Command-line face of certificates and sealed sender for the node
// cross-tests. Byte arguments and byte outputs are lower-case hex; "-" stands
// for an absent optional argument.
//
//   server-cert <key-id> <server-public33> <trust-root-private32>
//       serialized server certificate
//   sender-cert <uuid> <e164|-> <device> <identity-public33> <expiry-ms> <server-cert> <server-private32>
//       serialized sender certificate
//   check-server <cert> <trust-root-public33>             JSON of its fields and "valid"
//   check-sender <cert> <trust-root-public33> <now-ms>    JSON of its fields and "valid"
//   content <type> <sender-cert> <contents> <hint> <group|->
//       serialized unidentified-sender content (type 2 normal, 3 pre-key)
//   parse-content <bytes>                                 JSON of its fields
//   seal <content> <own-private32> <recipient-name> <recipient-public33>
//       sealed message to (recipient-name, 1), whose identity key is given
//   open-outer <sealed> <own-private32>                   JSON of the content inside
//   open <sealed> <own-private32> <trust-root-public33> <now-ms> <local-uuid> <local-device> <local-e164|->
//       full opening with empty stores: JSON of the result
//   party <name>
//       one account (name, 1) with a fresh identity and in-memory stores that
//       live as long as the process, driven by one command a line on stdin:
//         bundle                                  JSON of a fresh pre-key bundle (one-time key 7)
//         start <peer> <registration-id> <pre-key-id|-> <pre-key|-> <signed-id> <signed-key>
//               <signed-signature> <kyber-id> <kyber-key> <kyber-signature> <identity-key> <now-ms>
//                                                 session with (peer, 1) from its bundle
//         seal <peer> <sender-cert> <plaintext> <now-ms>
//                                                 message to (peer, 1), sealed; "<sealed> <type>"
//         open <sealed> <trust-root-public33> <now-ms>
//                                                 JSON of the opened message
//         identity                                our identity public key
//         has-pre-key <id>                        "yes" or "no"
//       Each answer is one line: "ok <payload>" or "error <kind>: <display text>".
// Otherwise a failure prints "error: <kind>: <display text>" to stderr and exits with status 1.
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "../memory_stores.h"
#include "protocol/certificates.h"
#include "protocol/ratchet.h"
#include "protocol/sealed_sender.h"
#include "protocol/session.h"
#include "tests/protocol/primitives_support.h"

namespace {

using namespace tessarin;
using namespace tessarin::protocol;
using test::die;
using test::from_hex;
using test::kind_name;
using test::number_arg;
using test::to_hex;

template <typename T>
T need(Result<T> result) {
  if (!result) die(std::string(kind_name(result.error().kind)) + ": " + result.error().display());
  return std::move(*result);
}

std::string json_text(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      static constexpr char kDigits[] = "0123456789abcdef";
      out += "\\u00";
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string json_optional(const std::optional<std::string>& text) {
  return text ? json_text(*text) : "null";
}

std::optional<std::string> optional_arg(const std::string& text) {
  if (text == "-") return std::nullopt;
  return text;
}

PrivateKey private_arg(const std::string& hex) { return need(PrivateKey::parse(from_hex(hex))); }
PublicKey public_arg(const std::string& hex) { return need(PublicKey::parse(from_hex(hex))); }

IdentityKeyPair identity_arg(const std::string& hex) {
  const PrivateKey key = private_arg(hex);
  return IdentityKeyPair{key.public_key(), key};
}

std::string server_json(const ServerCertificate& cert) {
  return "{\"keyId\":" + std::to_string(cert.key_id) + ",\"key\":\"" + to_hex(cert.key.serialize()) +
         "\",\"certificate\":\"" + to_hex(cert.certificate) + "\",\"signature\":\"" +
         to_hex(cert.signature) + "\"";
}

std::string sender_json(const SenderCertificate& cert) {
  return "{\"uuid\":" + json_text(cert.sender_uuid) + ",\"e164\":" +
         json_optional(cert.sender_e164) + ",\"device\":" + std::to_string(cert.device_id) +
         ",\"expiration\":" + std::to_string(cert.expiration) + ",\"key\":\"" +
         to_hex(cert.key.serialize()) + "\",\"signerKeyId\":" + std::to_string(cert.signer.key_id) +
         ",\"signerKey\":\"" + to_hex(cert.signer.key.serialize()) + "\",\"certificate\":\"" +
         to_hex(cert.certificate) + "\",\"signature\":\"" + to_hex(cert.signature) + "\"";
}

std::string content_json(const UnidentifiedSenderMessageContent& content) {
  return "{\"type\":" + std::to_string(static_cast<unsigned>(content.message_type)) +
         ",\"sender\":\"" + to_hex(content.sender.serialized) + "\",\"contents\":\"" +
         to_hex(content.contents) + "\",\"hint\":" +
         std::to_string(static_cast<std::uint32_t>(content.content_hint)) + ",\"group\":" +
         (content.group_id ? "\"" + to_hex(*content.group_id) + "\"" : std::string("null")) +
         ",\"serialized\":\"" + to_hex(content.serialize()) + "\"}";
}

std::string result_json(const SealedSenderResult& result) {
  return "{\"uuid\":" + json_text(result.sender_uuid) + ",\"e164\":" +
         json_optional(result.sender_e164) + ",\"device\":" + std::to_string(result.device_id) +
         ",\"message\":\"" + to_hex(result.message) + "\"}";
}

std::string bundle_json(const PreKeyBundle& bundle) {
  return "{\"registrationId\":" + std::to_string(bundle.registration_id) + ",\"preKeyId\":" +
         (bundle.pre_key_id ? std::to_string(*bundle.pre_key_id) : "null") + ",\"preKey\":" +
         (bundle.pre_key ? "\"" + to_hex(bundle.pre_key->serialize()) + "\"" : "null") +
         ",\"signedPreKeyId\":" + std::to_string(bundle.signed_pre_key_id) +
         ",\"signedPreKey\":\"" + to_hex(bundle.signed_pre_key.serialize()) +
         "\",\"signedPreKeySignature\":\"" + to_hex(bundle.signed_pre_key_signature) +
         "\",\"kyberPreKeyId\":" + std::to_string(bundle.kyber_pre_key_id) +
         ",\"kyberPreKey\":\"" + to_hex(bundle.kyber_pre_key.serialize()) +
         "\",\"kyberPreKeySignature\":\"" + to_hex(bundle.kyber_pre_key_signature) +
         "\",\"identityKey\":\"" + to_hex(bundle.identity_key.serialize()) + "\"}";
}

std::string error_line(const Error& error) {
  return std::string("error ") + kind_name(error.kind) + ": " + error.display();
}

// One line of the party protocol; returns the answer line.
std::string party_step(testing::Party& party, const std::vector<std::string>& words) {
  const std::string& verb = words.at(0);
  const std::size_t count = words.size() - 1;
  auto arg = [&](std::size_t i) -> const std::string& { return words.at(i + 1); };
  if (verb == "bundle" && count == 0) return "ok " + bundle_json(party.publish_bundle(true));
  if (verb == "identity" && count == 0) return "ok " + to_hex(party.identity_key.public_key.serialize());
  if (verb == "has-pre-key" && count == 1)
    return std::string("ok ") + (party.pre_keys.contains(static_cast<std::uint32_t>(number_arg(arg(0)))) ? "yes" : "no");
  if (verb == "start" && count == 12) {
    PreKeyBundle bundle;
    bundle.registration_id = static_cast<std::uint32_t>(number_arg(arg(1)));
    if (arg(2) != "-") {
      bundle.pre_key_id = static_cast<std::uint32_t>(number_arg(arg(2)));
      bundle.pre_key = public_arg(arg(3));
    }
    bundle.signed_pre_key_id = static_cast<std::uint32_t>(number_arg(arg(4)));
    bundle.signed_pre_key = public_arg(arg(5));
    bundle.signed_pre_key_signature = from_hex(arg(6));
    bundle.kyber_pre_key_id = static_cast<std::uint32_t>(number_arg(arg(7)));
    auto kyber = kyber1024::PublicKey::parse(from_hex(arg(8)));
    if (!kyber) return error_line(kyber.error());
    bundle.kyber_pre_key = std::move(*kyber);
    bundle.kyber_pre_key_signature = from_hex(arg(9));
    bundle.identity_key = public_arg(arg(10));
    const auto started = process_prekey_bundle(bundle, {arg(0), 1}, party.sessions,
                                               party.identities, number_arg(arg(11)));
    return started ? "ok" : error_line(started.error());
  }
  if (verb == "seal" && count == 4) {
    const ProtocolAddress peer{arg(0), 1};
    auto certificate = SenderCertificate::parse(from_hex(arg(1)));
    if (!certificate) return error_line(certificate.error());
    const auto inner = message_encrypt(from_hex(arg(2)), peer, party.sessions,
                                       party.identities, number_arg(arg(3)));
    if (!inner) return error_line(inner.error());
    UnidentifiedSenderMessageContent content;
    content.message_type = inner->type;
    content.sender = std::move(*certificate);
    content.contents = inner->serialized;
    const auto sealed = sealed_sender_encrypt(peer, content, party.identities);
    if (!sealed) return error_line(sealed.error());
    return "ok " + to_hex(*sealed) + " " + std::to_string(static_cast<unsigned>(inner->type));
  }
  if (verb == "open" && count == 3) {
    const auto opened = sealed_sender_decrypt(
        from_hex(arg(0)), public_arg(arg(1)), number_arg(arg(2)), std::nullopt, party.address.name,
        party.address.device_id, party.identities, party.sessions, party.pre_keys,
        party.signed_pre_keys, party.kyber_pre_keys);
    return opened ? "ok " + result_json(*opened) : error_line(opened.error());
  }
  return "error InvalidArgument: bad command " + verb;
}

void run_party(const std::string& name) {
  testing::Party party(name);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    if (words.empty()) continue;
    std::cout << party_step(party, words) << std::endl;
  }
}

}  // namespace

int run(int argc, char** argv) {
  if (argc < 2) die("usage: oracle_sealed <command> <args...>");
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  auto expect = [&](std::size_t count) {
    if (args.size() != count) die(command + " takes " + std::to_string(count) + " arguments");
  };

  if (command == "server-cert") {
    expect(3);
    const auto cert = need(ServerCertificate::create(static_cast<std::uint32_t>(number_arg(args[0])),
                                                     public_arg(args[1]), private_arg(args[2])));
    std::cout << to_hex(cert.serialized) << "\n";
  } else if (command == "sender-cert") {
    expect(7);
    const auto signer = need(ServerCertificate::parse(from_hex(args[5])));
    const auto cert = need(SenderCertificate::create(
        args[0], optional_arg(args[1]), public_arg(args[3]),
        static_cast<std::uint32_t>(number_arg(args[2])), number_arg(args[4]), signer,
        private_arg(args[6])));
    std::cout << to_hex(cert.serialized) << "\n";
  } else if (command == "check-server") {
    expect(2);
    const auto cert = need(ServerCertificate::parse(from_hex(args[0])));
    std::cout << server_json(cert) << ",\"valid\":"
              << (cert.validate(public_arg(args[1])) ? "true" : "false") << "}\n";
  } else if (command == "check-sender") {
    expect(3);
    const auto cert = need(SenderCertificate::parse(from_hex(args[0])));
    const bool valid = cert.validate(public_arg(args[1]), number_arg(args[2]));
    std::cout << sender_json(cert) << ",\"valid\":" << (valid ? "true" : "false") << "}\n";
  } else if (command == "content") {
    expect(5);
    UnidentifiedSenderMessageContent content;
    content.message_type = static_cast<CiphertextType>(number_arg(args[0]));
    content.sender = need(SenderCertificate::parse(from_hex(args[1])));
    content.contents = from_hex(args[2]);
    content.content_hint = static_cast<ContentHint>(number_arg(args[3]));
    if (const auto group = optional_arg(args[4])) content.group_id = from_hex(*group);
    std::cout << to_hex(content.serialize()) << "\n";
  } else if (command == "parse-content") {
    expect(1);
    std::cout << content_json(need(UnidentifiedSenderMessageContent::parse(from_hex(args[0]))))
              << "\n";
  } else if (command == "seal") {
    expect(4);
    const auto content = need(UnidentifiedSenderMessageContent::parse(from_hex(args[0])));
    testing::InMemoryIdentityStore identities(identity_arg(args[1]), 1);
    const ProtocolAddress recipient{args[2], 1};
    need(identities.save_identity(recipient, public_arg(args[3])));
    std::cout << to_hex(need(sealed_sender_encrypt(recipient, content, identities))) << "\n";
  } else if (command == "open-outer") {
    expect(2);
    testing::InMemoryIdentityStore identities(identity_arg(args[1]), 1);
    std::cout << content_json(need(sealed_sender_decrypt_to_usmc(from_hex(args[0]), identities)))
              << "\n";
  } else if (command == "open") {
    expect(7);
    testing::InMemoryIdentityStore identities(identity_arg(args[1]), 1);
    testing::InMemorySessionStore sessions;
    testing::InMemoryPreKeyStore pre_keys;
    testing::InMemorySignedPreKeyStore signed_pre_keys;
    testing::InMemoryKyberPreKeyStore kyber_pre_keys;
    std::cout << result_json(need(sealed_sender_decrypt(
                     from_hex(args[0]), public_arg(args[2]), number_arg(args[3]),
                     optional_arg(args[6]), args[4], static_cast<std::uint32_t>(number_arg(args[5])),
                     identities, sessions, pre_keys, signed_pre_keys, kyber_pre_keys)))
              << "\n";
  } else if (command == "party") {
    expect(1);
    run_party(args[0]);
  } else {
    die("unknown command " + command);
  }
  return 0;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {  // bad hex in an argument or a party line
    die(e.what());
  }
}
