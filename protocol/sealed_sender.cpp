// Sealed sender, version 1.
//
// Envelope: the version byte 0x11, then a protobuf message
//   1 ephemeral public key (33 bytes)
//   2 encrypted static key: the sender's identity public key under the ephemeral keys
//   3 encrypted message: the serialized unidentified-sender content under the static keys
//
// Ephemeral keys: HKDF-SHA256 over X25519(ephemeral, recipient identity) with
// salt "UnidentifiedDelivery" || recipient identity public || ephemeral public
// and empty info gives 96 bytes: chain key, cipher key, MAC key.
// Static keys: HKDF-SHA256 over X25519(sender identity, recipient identity)
// with salt chain key || encrypted static key gives 96 bytes, of which the
// last 64 are the cipher and MAC keys.
// Each encryption is AES-256-CTR from a zero counter block followed by the
// first 10 bytes of HMAC-SHA256 over the ciphertext.
#include "protocol/sealed_sender.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

#include "protocol/primitives.h"
#include "protocol/protobuf.h"

namespace tessarin::protocol {
namespace {

constexpr std::uint8_t kVersionByte = 0x11;  // major version 1 in both nibbles
constexpr std::string_view kSaltLabel = "UnidentifiedDelivery";
constexpr std::size_t kMacSize = 10;
constexpr std::size_t kDerivedKeySize = 32;

// Content message types on the wire and the ciphertext types they stand for.
constexpr std::uint64_t kWirePreKey = 1;
constexpr std::uint64_t kWireWhisper = 2;
constexpr std::uint64_t kWireSenderKey = 7;
constexpr std::uint64_t kWirePlaintext = 8;

auto malformed(std::string what) { return fail(ErrorKind::InvalidMessage, std::move(what)); }

// 96 derived bytes, wiped when done.
struct DerivedKeys {
  std::array<std::uint8_t, 3 * kDerivedKeySize> bytes{};
  ~DerivedKeys() { sodium_memzero(bytes.data(), bytes.size()); }
  ByteView chain() const { return ByteView(bytes).subspan(0, kDerivedKeySize); }
  ByteView cipher() const { return ByteView(bytes).subspan(kDerivedKeySize, kDerivedKeySize); }
  ByteView mac() const { return ByteView(bytes).subspan(2 * kDerivedKeySize, kDerivedKeySize); }
};

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// AES-256-CTR from an all-zero counter block; encryption and decryption alike.
Result<Bytes> aes256_ctr(ByteView key, ByteView input) {
  if (input.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return fail(ErrorKind::InvalidArgument, "input too long for AES-256-CTR");
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
  const std::array<std::uint8_t, 16> counter{};
  Bytes out(input.size() + 16);
  int written = 0;
  int tail = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key.data(), counter.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &written, input.data(),
                        static_cast<int>(input.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &tail) != 1)
    return fail(ErrorKind::InvalidArgument, "AES-256-CTR failed");
  out.resize(static_cast<std::size_t>(written + tail));
  return out;
}

// Ciphertext followed by its truncated MAC.
Result<Bytes> encrypt_then_mac(ByteView plaintext, ByteView cipher_key, ByteView mac_key) {
  auto out = aes256_ctr(cipher_key, plaintext);
  if (!out) return out;
  const auto mac = primitives::hmac_sha256(mac_key, *out);
  out->insert(out->end(), mac.begin(), mac.begin() + kMacSize);
  return out;
}

Result<Bytes> check_mac_then_decrypt(ByteView sealed, ByteView cipher_key, ByteView mac_key,
                                     const char* what) {
  if (sealed.size() < kMacSize) return malformed(std::string(what) + ": too short");
  const ByteView body = sealed.first(sealed.size() - kMacSize);
  const auto mac = primitives::hmac_sha256(mac_key, body);
  if (CRYPTO_memcmp(mac.data(), sealed.data() + body.size(), kMacSize) != 0)
    return fail(ErrorKind::BadMac, std::string(what) + ": MAC mismatch");
  return aes256_ctr(cipher_key, body);
}

Result<void> derive(const PrivateKey& own, const PublicKey& other, ByteView salt,
                    DerivedKeys& keys) {
  auto shared = own.agree(other);
  if (!shared) return std::unexpected(shared.error());
  Bytes derived = primitives::hkdf_sha256(*shared, salt, {}, keys.bytes.size());
  sodium_memzero(shared->data(), shared->size());
  std::copy(derived.begin(), derived.end(), keys.bytes.begin());
  sodium_memzero(derived.data(), derived.size());
  return {};
}

// Both sides salt with the recipient's identity key first, the ephemeral key second.
Result<void> derive_ephemeral_keys(const PrivateKey& own, const PublicKey& other,
                                   const PublicKey& recipient_identity,
                                   const PublicKey& ephemeral, DerivedKeys& keys) {
  Bytes salt = to_bytes(kSaltLabel);
  const Bytes recipient = recipient_identity.serialize();
  const Bytes eph = ephemeral.serialize();
  salt.insert(salt.end(), recipient.begin(), recipient.end());
  salt.insert(salt.end(), eph.begin(), eph.end());
  return derive(own, other, salt, keys);
}

Result<void> derive_static_keys(const PrivateKey& own, const PublicKey& other, ByteView chain_key,
                                ByteView encrypted_static, DerivedKeys& keys) {
  Bytes salt(chain_key.begin(), chain_key.end());
  salt.insert(salt.end(), encrypted_static.begin(), encrypted_static.end());
  return derive(own, other, salt, keys);
}

struct Envelope {
  PublicKey ephemeral;
  Bytes encrypted_static;
  Bytes encrypted_message;
};

Result<Envelope> parse_envelope(ByteView ciphertext) {
  if (ciphertext.empty()) return malformed("sealed message is empty");
  const std::uint8_t major = ciphertext[0] >> 4;
  // Major version 0 is read as version 1, as the reference form does.
  if (major > 1) return malformed("unknown sealed sender version " + std::to_string(major));

  std::optional<ByteView> ephemeral;
  std::optional<ByteView> encrypted_static;
  std::optional<ByteView> encrypted_message;
  pb::Reader in(ciphertext.subspan(1));
  while (auto field = in.next()) {
    std::optional<ByteView>* slot = nullptr;
    switch (field->number) {
      case 1: slot = &ephemeral; break;
      case 2: slot = &encrypted_static; break;
      case 3: slot = &encrypted_message; break;
      default: continue;
    }
    if (field->type != pb::WireType::Bytes) return malformed("sealed message: bad field type");
    *slot = field->bytes;
  }
  if (in.failed()) return malformed("sealed message: bad protobuf encoding");
  if (!ephemeral || !encrypted_static || !encrypted_message)
    return malformed("sealed message: missing field");
  auto key = PublicKey::parse(*ephemeral);
  if (!key) return std::unexpected(key.error());
  return Envelope{*key, Bytes(encrypted_static->begin(), encrypted_static->end()),
                  Bytes(encrypted_message->begin(), encrypted_message->end())};
}

std::uint64_t wire_type_of(CiphertextType type) {
  switch (static_cast<std::uint64_t>(type)) {
    case static_cast<std::uint64_t>(CiphertextType::PreKey): return kWirePreKey;
    case static_cast<std::uint64_t>(CiphertextType::Whisper): return kWireWhisper;
    default: return static_cast<std::uint64_t>(type);  // sender-key (7) and plaintext (8) as is
  }
}

std::optional<CiphertextType> ciphertext_type_of(std::uint64_t wire) {
  switch (wire) {
    case kWirePreKey: return CiphertextType::PreKey;
    case kWireWhisper: return CiphertextType::Whisper;
    case kWireSenderKey:
    case kWirePlaintext: return static_cast<CiphertextType>(wire);
    default: return std::nullopt;
  }
}

std::string describe(const ProtocolAddress& address) {
  return address.name + "." + std::to_string(address.device_id);
}

}  // namespace

Bytes UnidentifiedSenderMessageContent::serialize() const {
  pb::Writer out;
  out.varint(1, wire_type_of(message_type));
  out.bytes(2, sender.serialized);
  out.bytes(3, contents);
  if (content_hint != ContentHint::Default) out.varint(4, static_cast<std::uint32_t>(content_hint));
  // An empty group id is no group id, as the reference form writes it.
  if (group_id && !group_id->empty()) out.bytes(5, *group_id);
  return out.take();
}

Result<UnidentifiedSenderMessageContent> UnidentifiedSenderMessageContent::parse(
    ByteView serialized) {
  std::optional<std::uint64_t> type;
  std::optional<ByteView> certificate;
  std::optional<ByteView> contents;
  std::optional<std::uint64_t> hint;
  std::optional<ByteView> group_id;
  pb::Reader in(serialized);
  while (auto field = in.next()) {
    pb::WireType expected = pb::WireType::Bytes;
    switch (field->number) {
      case 1: expected = pb::WireType::Varint, type = field->value; break;
      case 2: certificate = field->bytes; break;
      case 3: contents = field->bytes; break;
      case 4: expected = pb::WireType::Varint, hint = field->value; break;
      case 5: group_id = field->bytes; break;
      default: continue;
    }
    if (field->type != expected) return malformed("sealed content: bad field type");
  }
  if (in.failed()) return malformed("sealed content: bad protobuf encoding");
  if (!type || !certificate || !contents) return malformed("sealed content: missing field");
  const auto message_type = ciphertext_type_of(*type);
  if (!message_type) return malformed("sealed content: unknown message type");
  auto sender = SenderCertificate::parse(*certificate);
  if (!sender) return std::unexpected(sender.error());

  UnidentifiedSenderMessageContent content;
  content.message_type = *message_type;
  content.sender = std::move(*sender);
  content.contents.assign(contents->begin(), contents->end());
  // Hints this code does not know are kept as they came.
  if (hint) content.content_hint = static_cast<ContentHint>(static_cast<std::uint32_t>(*hint));
  if (group_id) content.group_id = Bytes(group_id->begin(), group_id->end());
  return content;
}

Result<Bytes> sealed_sender_encrypt(const ProtocolAddress& destination,
                                    const UnidentifiedSenderMessageContent& content,
                                    IdentityKeyStore& identities) {
  auto their_identity = identities.get_identity(destination);
  if (!their_identity) return std::unexpected(their_identity.error());
  if (!*their_identity)
    return fail(ErrorKind::NoSession, "no identity key known for " + describe(destination));
  const PublicKey& recipient = **their_identity;
  auto own = identities.get_identity_key_pair();
  if (!own) return std::unexpected(own.error());

  // The sender's identity key, under keys only the recipient can derive.
  const KeyPair ephemeral = KeyPair::generate();
  DerivedKeys ephemeral_keys;
  if (auto ok = derive_ephemeral_keys(ephemeral.private_key, recipient, recipient,
                                      ephemeral.public_key, ephemeral_keys);
      !ok)
    return std::unexpected(ok.error());
  auto encrypted_static = encrypt_then_mac(own->public_key.serialize(), ephemeral_keys.cipher(),
                                           ephemeral_keys.mac());
  if (!encrypted_static) return encrypted_static;

  // The content, under keys bound to both identities and to the step before.
  DerivedKeys static_keys;
  if (auto ok = derive_static_keys(own->private_key, recipient, ephemeral_keys.chain(),
                                   *encrypted_static, static_keys);
      !ok)
    return std::unexpected(ok.error());
  auto encrypted_message =
      encrypt_then_mac(content.serialize(), static_keys.cipher(), static_keys.mac());
  if (!encrypted_message) return encrypted_message;

  pb::Writer envelope;
  envelope.bytes(1, ephemeral.public_key.serialize());
  envelope.bytes(2, *encrypted_static);
  envelope.bytes(3, *encrypted_message);
  Bytes out{kVersionByte};
  const Bytes& body = envelope.data();
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Result<UnidentifiedSenderMessageContent> sealed_sender_decrypt_to_usmc(
    ByteView ciphertext, IdentityKeyStore& identities) {
  auto envelope = parse_envelope(ciphertext);
  if (!envelope) return std::unexpected(envelope.error());
  auto own = identities.get_identity_key_pair();
  if (!own) return std::unexpected(own.error());

  DerivedKeys ephemeral_keys;
  if (auto ok = derive_ephemeral_keys(own->private_key, envelope->ephemeral, own->public_key,
                                      envelope->ephemeral, ephemeral_keys);
      !ok)
    return std::unexpected(ok.error());
  auto static_key_bytes =
      check_mac_then_decrypt(envelope->encrypted_static, ephemeral_keys.cipher(),
                             ephemeral_keys.mac(), "sealed sender key");
  if (!static_key_bytes) return std::unexpected(static_key_bytes.error());
  auto static_key = PublicKey::parse(*static_key_bytes);
  if (!static_key) return std::unexpected(static_key.error());

  DerivedKeys static_keys;
  if (auto ok = derive_static_keys(own->private_key, *static_key, ephemeral_keys.chain(),
                                   envelope->encrypted_static, static_keys);
      !ok)
    return std::unexpected(ok.error());
  auto message = check_mac_then_decrypt(envelope->encrypted_message, static_keys.cipher(),
                                        static_keys.mac(), "sealed content");
  if (!message) return std::unexpected(message.error());
  auto content = UnidentifiedSenderMessageContent::parse(*message);
  sodium_memzero(message->data(), message->size());
  if (!content) return content;

  // Whoever sealed it must be whom the certificate names.
  if (!(content->sender.key == *static_key))
    return malformed("sender certificate key does not match the sealing key");
  return content;
}

Result<SealedSenderResult> sealed_sender_decrypt(
    ByteView ciphertext, const PublicKey& trust_root, std::uint64_t now_ms,
    const std::optional<std::string>& local_e164, const std::string& local_uuid,
    std::uint32_t local_device_id, IdentityKeyStore& identities, SessionStore& sessions,
    PreKeyStore& pre_keys, SignedPreKeyStore& signed_pre_keys, KyberPreKeyStore& kyber_pre_keys) {
  auto content = sealed_sender_decrypt_to_usmc(ciphertext, identities);
  if (!content) return std::unexpected(content.error());
  const SenderCertificate& sender = content->sender;
  if (!sender.validate(trust_root, now_ms))
    return fail(ErrorKind::InvalidCertificate, "sender certificate failed validation");

  const bool names_us = sender.sender_uuid == local_uuid ||
                        (local_e164 && sender.sender_e164 && *local_e164 == *sender.sender_e164);
  if (names_us && sender.device_id == local_device_id)
    return fail(ErrorKind::SelfSend, "sealed message from our own address");

  const ProtocolAddress remote{sender.sender_uuid, sender.device_id};
  Result<Bytes> plaintext = Bytes{};
  switch (content->message_type) {
    case CiphertextType::Whisper:
      plaintext = message_decrypt_signal(content->contents, remote, sessions, identities);
      break;
    case CiphertextType::PreKey:
      plaintext = message_decrypt_prekey(content->contents, remote, sessions, identities,
                                         pre_keys, signed_pre_keys, kyber_pre_keys);
      break;
    default:
      return malformed("unexpected message type in a sealed message");
  }
  if (!plaintext) return std::unexpected(plaintext.error());
  return SealedSenderResult{sender.sender_uuid, sender.sender_e164, sender.device_id,
                            std::move(*plaintext)};
}

}  // namespace tessarin::protocol
