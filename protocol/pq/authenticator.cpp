/*
 * Keeps two 32-byte keys that authenticate each epoch's key exchange. update mixes a secret into
 * the root key and derives both keys again with HKDF-SHA256. The MAC methods run HMAC-SHA256 under
 * the MAC key over a label, the epoch and the data. Both peers must call update with the same
 * secrets in the same order, or their MACs stop matching. serialize and parse carry the two keys
 * as a two-field protobuf message.
 */
#include "protocol/pq/authenticator.h"

#include <sodium.h>

#include <algorithm>

#include "protocol/primitives.h"
#include "protocol/protobuf.h"

namespace tessarin::protocol::pq {
namespace {

constexpr std::string_view kUpdateLabel = "Signal_PQCKA_V1_MLKEM768:Authenticator Update";
constexpr std::string_view kHeaderLabel = "Signal_PQCKA_V1_MLKEM768:ekheader";
constexpr std::string_view kCiphertextLabel = "Signal_PQCKA_V1_MLKEM768:ciphertext";
constexpr std::string_view kEpochSecretLabel = "Signal_PQCKA_V1_MLKEM768:SCKA Key";

// Authenticator message fields.
constexpr std::uint32_t kRootKeyField = 1;
constexpr std::uint32_t kMacKeyField = 2;

const Bytes kZeroSalt(32, 0);

// Writes the epoch as 8 big-endian bytes, most significant first; epoch 1 becomes seven zero bytes
// and then 0x01.
void append_epoch(Bytes& out, Epoch epoch) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(epoch >> shift));
}

// Every HKDF info and MAC prefix is a label followed by the epoch, so each derivation and each MAC
// is tied to one purpose and one epoch.
Bytes labelled(std::string_view label, Epoch epoch) {
  Bytes out = to_bytes(label);
  append_epoch(out, epoch);
  return out;
}

}  // namespace

Authenticator Authenticator::start(ByteView authentication_key, Epoch epoch) {
  Authenticator authenticator;
  authenticator.update(epoch, authentication_key);
  return authenticator;
}

Authenticator::~Authenticator() {
  sodium_memzero(root_key_.data(), root_key_.size());
  sodium_memzero(mac_key_.data(), mac_key_.size());
}

// The HKDF input is the current root key followed by the secret, so the new keys depend on every
// earlier update. Of the 64 bytes derived, the first 32 become the root key and the last 32 become
// the MAC key.
void Authenticator::update(Epoch epoch, ByteView secret) {
  Bytes input(root_key_.begin(), root_key_.end());
  input.insert(input.end(), secret.begin(), secret.end());
  Bytes derived = primitives::hkdf_sha256(input, kZeroSalt, labelled(kUpdateLabel, epoch), 64);
  std::copy_n(derived.begin(), 32, root_key_.begin());
  std::copy_n(derived.begin() + 32, 32, mac_key_.begin());
  sodium_memzero(input.data(), input.size());
  sodium_memzero(derived.data(), derived.size());
}

Mac Authenticator::mac(std::string_view label, Epoch epoch, ByteView data) const {
  Bytes input = labelled(label, epoch);
  input.insert(input.end(), data.begin(), data.end());
  return primitives::hmac_sha256(mac_key_, input);
}

Mac Authenticator::mac_header(Epoch epoch, ByteView header) const { return mac(kHeaderLabel, epoch, header); }

Mac Authenticator::mac_ciphertext(Epoch epoch, ByteView ciphertext) const {
  return mac(kCiphertextLabel, epoch, ciphertext);
}

// The length check runs first, so sodium_memcmp only reads given when it holds exactly kMacSize
// bytes.
bool Authenticator::verify_header(Epoch epoch, ByteView header, ByteView given) const {
  const Mac expected = mac_header(epoch, header);
  return given.size() == kMacSize && sodium_memcmp(expected.data(), given.data(), kMacSize) == 0;
}

bool Authenticator::verify_ciphertext(Epoch epoch, ByteView ciphertext, ByteView given) const {
  const Mac expected = mac_ciphertext(epoch, ciphertext);
  return given.size() == kMacSize && sodium_memcmp(expected.data(), given.data(), kMacSize) == 0;
}

Bytes Authenticator::serialize() const {
  pb::Writer out;
  out.bytes(kRootKeyField, root_key_);
  out.bytes(kMacKeyField, mac_key_);
  return out.take();
}

// Fields other than 1 and 2 are skipped. A repeated key field overwrites the earlier one, and both
// fields must appear.
Outcome<Authenticator> Authenticator::parse(ByteView serialized) {
  Authenticator authenticator;
  bool has_root = false, has_mac = false;
  pb::Reader in(serialized);
  while (auto field = in.next()) {
    if (field->number != kRootKeyField && field->number != kMacKeyField) continue;
    if (field->type != pb::WireType::Bytes || field->bytes.size() != kAuthenticatorKeySize) {
      return refuse(FailureKind::StateDecode, "authenticator keys must be 32 bytes");
    }
    auto& key = field->number == kRootKeyField ? authenticator.root_key_ : authenticator.mac_key_;
    std::copy(field->bytes.begin(), field->bytes.end(), key.begin());
    (field->number == kRootKeyField ? has_root : has_mac) = true;
  }
  if (in.failed() || !has_root || !has_mac) return refuse(FailureKind::StateDecode, "malformed authenticator");
  return authenticator;
}

Bytes derive_epoch_secret(ByteView shared_secret, Epoch epoch) {
  return primitives::hkdf_sha256(shared_secret, kZeroSalt, labelled(kEpochSecretLabel, epoch), kEpochSecretSize);
}

}  // namespace tessarin::protocol::pq
