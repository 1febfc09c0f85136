/*
 * Builds and parses the two session message forms, turning their fields into bytes and back. Each
 * create fills the struct, encodes the fields as protobuf with pb::Writer and puts the version
 * byte in front; SignalMessage::create then appends the first kMessageMacSize bytes of full_mac
 * over everything before it. Each parse checks the version byte with read_version, decodes the
 * fields with pb::Reader, insists on the required ones and keeps the received bytes in serialized.
 * A pre-key message embeds the inner message's serialized bytes, and its parse hands them to
 * SignalMessage::parse. The MAC is checked only by verify_mac, once the caller has the key.
 */
#include "protocol/message_formats.h"

#include <sodium.h>

#include <string>

#include "protocol/primitives.h"
#include "protocol/protobuf.h"

namespace tessarin::protocol {

namespace {

namespace signal_field {
// create and parse share these protobuf field numbers, so the two stay consistent only while both
// use them.
constexpr std::uint32_t kRatchetKey = 1;
constexpr std::uint32_t kCounter = 2;
constexpr std::uint32_t kPreviousCounter = 3;
constexpr std::uint32_t kCiphertext = 4;
constexpr std::uint32_t kPqRatchet = 5;
}  // namespace signal_field

namespace prekey_field {
// Field numbers for the pre-key form, shared by its create and parse in the same way.
constexpr std::uint32_t kPreKeyId = 1;
constexpr std::uint32_t kBaseKey = 2;
constexpr std::uint32_t kIdentityKey = 3;
constexpr std::uint32_t kMessage = 4;
constexpr std::uint32_t kRegistrationId = 5;
constexpr std::uint32_t kSignedPreKeyId = 6;
constexpr std::uint32_t kKyberPreKeyId = 7;
constexpr std::uint32_t kKyberCiphertext = 8;
}  // namespace prekey_field

// Puts version in the high nibble and kMessageVersion in the low one: version_byte(4) is (4 << 4)
// | 4 = 0x44.
constexpr std::uint8_t version_byte(std::uint8_t version) {
  return static_cast<std::uint8_t>((version << 4) | kMessageVersion);
}

std::unexpected<Error> bad_message(const std::string& what) {
  return fail(ErrorKind::InvalidMessage, what);
}

// Only the high nibble is read; the low nibble is not checked. For 0x34 the version is 3 and the
// input is refused as old, and for 0x54 it is 5 and refused as unknown; only 4 passes. An empty
// input is caught before serialized[0] is read.
Result<std::uint8_t> read_version(ByteView serialized, const char* form) {
  if (serialized.empty()) return bad_message(std::string("empty ") + form);
  const std::uint8_t version = serialized[0] >> 4;
  if (version < kMessageVersion)
    return bad_message(std::string(form) + " of old version " + std::to_string(version) + " (no Kyber key)");
  if (version > kMessageVersion)
    return bad_message(std::string(form) + " of unknown version " + std::to_string(version));
  return version;
}

// The MAC input is the sender identity, then the receiver identity, then the body. Both ends must
// pass the identities in the same roles or the MACs differ. The full HMAC is returned, and callers
// keep its first kMessageMacSize bytes.
std::array<std::uint8_t, primitives::kHmacSize> full_mac(ByteView mac_key, const PublicKey& sender_identity,
                                                        const PublicKey& receiver_identity, ByteView body) {
  Bytes input = sender_identity.serialize();
  const Bytes receiver = receiver_identity.serialize();
  input.insert(input.end(), receiver.begin(), receiver.end());
  input.insert(input.end(), body.begin(), body.end());
  return primitives::hmac_sha256(mac_key, input);
}

}  // namespace

SignalMessage SignalMessage::create(ByteView mac_key, const PublicKey& ratchet_key, std::uint32_t counter,
                                    std::uint32_t previous_counter, Bytes ciphertext,
                                    const PublicKey& sender_identity, const PublicKey& receiver_identity,
                                    Bytes pq_ratchet) {
  SignalMessage message;
  message.ratchet_key = ratchet_key;
  message.counter = counter;
  message.previous_counter = previous_counter;
  message.ciphertext = std::move(ciphertext);
  message.pq_ratchet = std::move(pq_ratchet);

  // Each field's tag and length or value take at most 11 bytes.
  constexpr std::size_t kFieldOverhead = 11;
  pb::Writer body;
  // This is only a capacity hint sized for five fields; the writer still grows if the space runs
  // out.
  body.reserve(5 * kFieldOverhead + kPublicKeySize + message.ciphertext.size() +
               message.pq_ratchet.size());
  body.bytes(signal_field::kRatchetKey, ratchet_key.serialize());
  body.varint(signal_field::kCounter, counter);
  body.varint(signal_field::kPreviousCounter, previous_counter);
  body.bytes(signal_field::kCiphertext, message.ciphertext);
  // An empty pq_ratchet is left out, and parse leaves the field empty when it is absent, so an
  // empty value survives a round trip.
  if (!message.pq_ratchet.empty()) body.bytes(signal_field::kPqRatchet, message.pq_ratchet);

  message.serialized.reserve(1 + body.data().size() + kMessageMacSize);
  message.serialized.push_back(version_byte(kMessageVersion));
  message.serialized.insert(message.serialized.end(), body.data().begin(), body.data().end());
  // At this point serialized holds the version byte and the protobuf body, and the MAC covers
  // both. Only its first 8 bytes are appended.
  const auto mac = full_mac(mac_key, sender_identity, receiver_identity, message.serialized);
  message.serialized.insert(message.serialized.end(), mac.begin(), mac.begin() + kMessageMacSize);
  return message;
}

Result<SignalMessage> SignalMessage::parse(ByteView serialized) {
  auto version = read_version(serialized, "message");
  if (!version) return std::unexpected(version.error());
  // The shortest input accepted is 1 + 8 = 9 bytes: a version byte and a MAC around an empty body.
  // The reader sees only the bytes between the two.
  if (serialized.size() < 1 + kMessageMacSize) return bad_message("message too short");

  SignalMessage message;
  message.version = *version;
  bool has_ratchet_key = false, has_counter = false, has_ciphertext = false;
  pb::Reader in(serialized.subspan(1, serialized.size() - 1 - kMessageMacSize));
  // Unknown field numbers are skipped, and a repeated field overwrites what an earlier copy set.
  while (auto f = in.next()) {
    const bool is_varint = f->type == pb::WireType::Varint;
    const bool is_bytes = f->type == pb::WireType::Bytes;
    switch (f->number) {
      case signal_field::kRatchetKey: {
        // A wrong wire type gets an error result of the same type as a failed key parse, so both
        // cases reach the same rejection.
        auto key = is_bytes ? PublicKey::parse(f->bytes) : fail(ErrorKind::InvalidKey);
        if (!key) return bad_message("message with a bad ratchet key");
        message.ratchet_key = *key;
        has_ratchet_key = true;
        break;
      }
      case signal_field::kCounter:
        // Values above 2^32 - 1 are refused, not truncated by the cast.
        if (!is_varint || f->value > 0xffffffffu) return bad_message("message with a bad counter");
        message.counter = static_cast<std::uint32_t>(f->value);
        has_counter = true;
        break;
      // previous_counter is optional and stays 0 when absent.
      case signal_field::kPreviousCounter:
        if (!is_varint || f->value > 0xffffffffu) return bad_message("message with a bad previous counter");
        message.previous_counter = static_cast<std::uint32_t>(f->value);
        break;
      case signal_field::kCiphertext:
        if (!is_bytes) return bad_message("message with a bad body");
        message.ciphertext.assign(f->bytes.begin(), f->bytes.end());
        has_ciphertext = true;
        break;
      case signal_field::kPqRatchet:
        if (!is_bytes) return bad_message("message with a bad post-quantum field");
        message.pq_ratchet.assign(f->bytes.begin(), f->bytes.end());
        break;
      default:
        break;
    }
  }
  // The loop ends when next() yields nothing, so failed() is checked afterwards to refuse a body
  // whose decoding broke off.
  if (in.failed()) return bad_message("truncated message");
  if (!has_ratchet_key || !has_counter || !has_ciphertext) return bad_message("message with missing fields");
  // The received bytes, MAC included, are kept so that verify_mac recomputes over exactly what
  // arrived.
  message.serialized.assign(serialized.begin(), serialized.end());
  return message;
}

bool SignalMessage::verify_mac(const PublicKey& sender_identity, const PublicKey& receiver_identity,
                               ByteView mac_key) const {
  // Anything shorter than a version byte plus a MAC fails here. The MAC is recomputed over all
  // bytes except the last 8, then compared using sodium_memcmp, whose running time does not depend
  // on where the bytes differ.
  if (serialized.size() < 1 + kMessageMacSize) return false;
  const ByteView all(serialized);
  const auto expected = full_mac(mac_key, sender_identity, receiver_identity,
                                 all.first(all.size() - kMessageMacSize));
  return sodium_memcmp(expected.data(), all.last(kMessageMacSize).data(), kMessageMacSize) == 0;
}

PreKeySignalMessage PreKeySignalMessage::create(std::uint32_t registration_id,
                                                std::optional<std::uint32_t> pre_key_id,
                                                std::uint32_t signed_pre_key_id,
                                                std::uint32_t kyber_pre_key_id, Bytes kyber_ciphertext,
                                                const PublicKey& base_key, const PublicKey& identity_key,
                                                SignalMessage message) {
  PreKeySignalMessage out;
  out.registration_id = registration_id;
  out.pre_key_id = pre_key_id;
  out.signed_pre_key_id = signed_pre_key_id;
  out.kyber_pre_key_id = kyber_pre_key_id;
  out.kyber_ciphertext = std::move(kyber_ciphertext);
  out.base_key = base_key;
  out.identity_key = identity_key;
  out.message = std::move(message);

  pb::Writer body;
  // pre_key_id is written only when present; the Kyber id and ciphertext are always written.
  if (pre_key_id) body.varint(prekey_field::kPreKeyId, *pre_key_id);
  body.bytes(prekey_field::kBaseKey, base_key.serialize());
  body.bytes(prekey_field::kIdentityKey, identity_key.serialize());
  // The inner message goes in as its serialized bytes, MAC included; the outer form carries no MAC
  // of its own.
  body.bytes(prekey_field::kMessage, out.message.serialized);
  body.varint(prekey_field::kRegistrationId, registration_id);
  body.varint(prekey_field::kSignedPreKeyId, signed_pre_key_id);
  body.varint(prekey_field::kKyberPreKeyId, kyber_pre_key_id);
  body.bytes(prekey_field::kKyberCiphertext, out.kyber_ciphertext);

  out.serialized.push_back(version_byte(kMessageVersion));
  out.serialized.insert(out.serialized.end(), body.data().begin(), body.data().end());
  return out;
}

Result<PreKeySignalMessage> PreKeySignalMessage::parse(ByteView serialized) {
  auto version = read_version(serialized, "pre-key message");
  if (!version) return std::unexpected(version.error());

  PreKeySignalMessage out;
  out.version = *version;
  bool has_base = false, has_identity = false, has_message = false, has_signed_id = false;
  bool has_kyber_id = false;
  // Only the version byte is removed here, since this form has no trailing MAC.
  pb::Reader in(serialized.subspan(1));
  while (auto f = in.next()) {
    const bool is_varint = f->type == pb::WireType::Varint;
    const bool is_bytes = f->type == pb::WireType::Bytes;
    // Each id field must be a varint that fits in 32 bits.
    const bool is_u32 = is_varint && f->value <= 0xffffffffu;
    switch (f->number) {
      case prekey_field::kPreKeyId:
        if (!is_u32) return bad_message("pre-key message with a bad pre-key id");
        out.pre_key_id = static_cast<std::uint32_t>(f->value);
        break;
      case prekey_field::kBaseKey: {
        auto key = is_bytes ? PublicKey::parse(f->bytes) : fail(ErrorKind::InvalidKey);
        if (!key) return bad_message("pre-key message with a bad base key");
        out.base_key = *key;
        has_base = true;
        break;
      }
      case prekey_field::kIdentityKey: {
        auto key = is_bytes ? PublicKey::parse(f->bytes) : fail(ErrorKind::InvalidKey);
        if (!key) return bad_message("pre-key message with a bad identity key");
        out.identity_key = *key;
        has_identity = true;
        break;
      }
      case prekey_field::kMessage: {
        if (!is_bytes) return bad_message("pre-key message with a bad inner message");
        auto inner = SignalMessage::parse(f->bytes);
        // An inner parse failure is returned as it is, with the inner message's own error.
        if (!inner) return std::unexpected(inner.error());
        out.message = std::move(*inner);
        has_message = true;
        break;
      }
      case prekey_field::kRegistrationId:
        if (!is_u32) return bad_message("pre-key message with a bad registration id");
        out.registration_id = static_cast<std::uint32_t>(f->value);
        break;
      case prekey_field::kSignedPreKeyId:
        if (!is_u32) return bad_message("pre-key message with a bad signed pre-key id");
        out.signed_pre_key_id = static_cast<std::uint32_t>(f->value);
        has_signed_id = true;
        break;
      case prekey_field::kKyberPreKeyId:
        if (!is_u32) return bad_message("pre-key message with a bad Kyber pre-key id");
        out.kyber_pre_key_id = static_cast<std::uint32_t>(f->value);
        has_kyber_id = true;
        break;
      case prekey_field::kKyberCiphertext:
        if (!is_bytes) return bad_message("pre-key message with a bad Kyber ciphertext");
        out.kyber_ciphertext.assign(f->bytes.begin(), f->bytes.end());
        break;
      default:
        break;
    }
  }
  if (in.failed()) return bad_message("truncated pre-key message");
  // pre_key_id and registration_id are optional, with registration_id left at 0 when absent; both
  // keys, the inner message and the signed pre-key id are required.
  if (!has_base || !has_identity || !has_message || !has_signed_id)
    return bad_message("pre-key message with missing fields");
  // A missing Kyber id or an empty Kyber ciphertext gets its own error, separate from the other
  // missing fields.
  if (!has_kyber_id || out.kyber_ciphertext.empty())
    return bad_message("pre-key message without a Kyber pre-key");
  out.serialized.assign(serialized.begin(), serialized.end());
  return out;
}

}  // namespace tessarin::protocol
