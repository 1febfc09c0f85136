#include "signal/account.h"

#include <sodium.h>

#include <ctime>
#include <utility>

#include "protocol/certificates.h"
#include "protocol/fingerprint.h"
#include "protocol/kem/kyber1024.h"
#include "protocol/session.h"
#include "protocol/xeddsa.h"
#include "signal/sealed.h"
#include "signal/utf8.h"
#include "wire/frames.h"
#include "wire/identifiers.h"
#include "wire/labels.h"

namespace tessarin::signal {
namespace {

constexpr std::uint32_t kDeviceId = 1;          // every party has exactly one device
constexpr std::uint32_t kSignedPreKeyId = 1;    // never rotated
constexpr std::uint32_t kKyberPreKeyId = 1;     // never rotated
constexpr std::size_t kBundleItems = 8;
constexpr std::size_t kOneTimeItems = 2;
constexpr std::size_t kBlobItems = 5;
constexpr std::uint32_t kFingerprintVersion = 2;
constexpr std::uint32_t kFingerprintIterations = 5200;

std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }
std::unexpected<std::string> failure(const protocol::Error& error) { return std::unexpected(error.display()); }

ByteView view(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

protocol::ProtocolAddress address_of(std::string_view name) { return {std::string(name), kDeviceId}; }

// The identity private key that an account number's seed yields.
protocol::PrivateKey identity_from_seed(const Seed& seed) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, view(wire::labels::kIdentitySeed).data(), wire::labels::kIdentitySeed.size());
  crypto_hash_sha256_update(&state, seed.data(), seed.size());
  crypto_hash_sha256_final(&state, digest.data());
  auto key = protocol::PrivateKey::from_clamped(digest);
  sodium_memzero(digest.data(), digest.size());
  sodium_memzero(&state, sizeof state);
  return key;
}

std::uint32_t random_registration_id() {
  std::array<std::uint8_t, 4> drawn{};
  randombytes_buf(drawn.data(), drawn.size());
  return std::uint32_t{drawn[0]} | (std::uint32_t{drawn[1]} << 8);  // 16 bits, little-endian
}

// A 4-byte big-endian id item, or "bad u32".
Expected<std::uint32_t> read_id(ByteView item) {
  const auto value = wire::read_u32_be(item);
  if (!value) return failure("bad u32");
  return *value;
}

}  // namespace

std::optional<std::uint64_t> millis_since_epoch(const std::timespec& time) {
  if (time.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(time.tv_sec) * 1000 + static_cast<std::uint64_t>(time.tv_nsec) / 1'000'000;
}

std::optional<std::uint64_t> clock_millis() {
  std::timespec now{};
  if (std::timespec_get(&now, TIME_UTC) != TIME_UTC) return std::nullopt;
  return millis_since_epoch(now);
}

std::uint64_t now_millis() { return clock_millis().value_or(0); }

Account::Account(std::string account_id, KeyStore store, std::uint32_t otp_next)
    : account_id_(std::move(account_id)),
      key_store_(std::move(store)),
      signing_key_(key_store_.identity().get_identity_key_pair()->private_key),
      otp_next_(otp_next) {}

// ---------------------------------------------------------------- building an account

Expected<NewAccount> Account::create() {
  if (sodium_init() < 0) return failure("random generator unavailable");
  Seed seed{};
  randombytes_buf(seed.data(), seed.size());
  auto account = from_seed(seed);
  std::string number = format_account_number(seed);
  sodium_memzero(seed.data(), seed.size());
  if (!account) return std::unexpected(account.error());
  return NewAccount{std::move(*account), std::move(number)};
}

Expected<Account> Account::from_seed(const Seed& seed) {
  if (sodium_init() < 0) return failure("random generator unavailable");
  protocol::IdentityKeyPair identity;
  identity.private_key = identity_from_seed(seed);
  identity.public_key = identity.private_key.public_key();
  const std::string account_id = wire::account_id_of(identity.public_key.raw());
  const protocol::xeddsa::SigningKey signer(identity.private_key);

  KeyStore store(std::move(identity), random_registration_id());

  protocol::SignedPreKeyRecord signed_pre_key;
  signed_pre_key.id = kSignedPreKeyId;
  signed_pre_key.key_pair = protocol::KeyPair::generate();
  signed_pre_key.signature = signer.sign(signed_pre_key.key_pair.public_key.serialize());
  signed_pre_key.timestamp = now_millis();
  if (auto saved = store.signed_pre_keys().save_signed_pre_key(kSignedPreKeyId, signed_pre_key); !saved)
    return failure(saved.error());

  protocol::KyberPreKeyRecord kyber_pre_key;
  kyber_pre_key.id = kKyberPreKeyId;
  kyber_pre_key.key_pair = protocol::kyber1024::KeyPair::generate();
  kyber_pre_key.signature = signer.sign(kyber_pre_key.key_pair.public_key.serialize());
  kyber_pre_key.timestamp = now_millis();
  if (auto saved = store.kyber_pre_keys().save_kyber_pre_key(kKyberPreKeyId, kyber_pre_key); !saved)
    return failure(saved.error());

  return Account(account_id, std::move(store), 1);
}

Expected<Account> Account::from_account_number(std::string_view text) {
  auto seed = decode_account_number(text);
  if (!seed) return std::unexpected(seed.error());
  auto account = from_seed(*seed);
  sodium_memzero(seed->data(), seed->size());
  return account;
}

// ---------------------------------------------------------------- pre-keys and signing

Expected<PreKeys> Account::generate_prekeys(std::uint32_t count) {
  auto signed_pre_key = key_store_.signed_pre_keys().get_signed_pre_key(kSignedPreKeyId);
  if (!signed_pre_key) return failure(signed_pre_key.error());
  auto kyber_pre_key = key_store_.kyber_pre_keys().get_kyber_pre_key(kKyberPreKeyId);
  if (!kyber_pre_key) return failure(kyber_pre_key.error());
  // A stored Kyber key of the wrong size (a blob from elsewhere) is refused as the parser refuses it.
  auto kyber_public = protocol::kyber1024::PublicKey::parse(kyber_pre_key->key_pair.public_key.serialize());
  if (!kyber_public) return failure(kyber_public.error());

  auto registration_id = key_store_.identity().get_local_registration_id();
  if (!registration_id) return failure(registration_id.error());

  PreKeys out;
  out.base_bundle = wire::join_frames(std::vector<Bytes>{
      wire::u32_be(*registration_id),
      identity_key(),
      wire::u32_be(kSignedPreKeyId),
      signed_pre_key->key_pair.public_key.serialize(),
      signed_pre_key->signature,
      wire::u32_be(kKyberPreKeyId),
      kyber_public->serialize(),
      kyber_pre_key->signature,
  });

  out.one_time.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    protocol::PreKeyRecord record;
    record.id = otp_next_++;  // wraps after 4294967295
    record.key_pair = protocol::KeyPair::generate();
    if (auto saved = key_store_.pre_keys().save_pre_key(record.id, record); !saved) return failure(saved.error());
    out.one_time.push_back(
        wire::join_frames(std::vector<Bytes>{wire::u32_be(record.id), record.key_pair.public_key.serialize()}));
  }
  return out;
}

std::size_t Account::drop_one_time_prekeys_behind(std::uint32_t keep) {
  std::vector<std::uint32_t> old;
  for (const auto& [id, record] : key_store_.pre_keys().records()) {
    if (static_cast<std::uint32_t>(otp_next_ - id) > keep) old.push_back(id);
  }
  for (std::uint32_t id : old) (void)key_store_.pre_keys().remove_pre_key(id);  // never fails
  return old.size();
}

// The identity table holds its key pair from the start, so reading it never fails.
Bytes Account::identity_key() const { return key_store_.identity().get_identity_key_pair()->public_key.serialize(); }

Bytes Account::sign(ByteView message) const { return signing_key_.sign(message); }

// ---------------------------------------------------------------- account blob

Expected<Bytes> Account::to_blob() const {
  auto snapshot = key_store_.to_snapshot();
  if (!snapshot) return failure(snapshot.error());
  // Borrowed, not copied: the snapshot holds every private key and is wiped
  // once the blob (of exactly its size) holds it.
  Bytes blob = wire::join_frames(std::vector<ByteView>{
      *snapshot,
      ByteView(reinterpret_cast<const std::uint8_t*>(account_id_.data()), account_id_.size()),
      wire::u32_be(otp_next_),
      certificate_ ? ByteView(*certificate_) : ByteView{},
      trust_root_ ? ByteView(*trust_root_) : ByteView{},
  });
  sodium_memzero(snapshot->data(), snapshot->size());
  return blob;
}

Expected<Account> Account::from_blob(ByteView blob) {
  auto items = wire::split_frames(blob);
  if (!items || items->size() != kBlobItems) {
    if (items && !items->empty()) sodium_memzero((*items)[0].data(), (*items)[0].size());
    return failure("bad account blob");
  }
  auto store = KeyStore::from_snapshot((*items)[0]);
  sodium_memzero((*items)[0].data(), (*items)[0].size());  // the copied snapshot: every private key
  if (!store) return failure(store.error());
  std::string account_id = utf8_lossy((*items)[1]);
  const auto otp_next = wire::read_u32_be((*items)[2]);
  if (!otp_next) return failure("bad otp_next");

  Account account(std::move(account_id), std::move(*store), *otp_next);
  if (!(*items)[3].empty()) account.certificate_ = std::move((*items)[3]);
  if (!(*items)[4].empty()) account.trust_root_ = std::move((*items)[4]);
  return account;
}

// ---------------------------------------------------------------- sessions and sealing

void Account::set_certificate(Bytes certificate, Bytes trust_root) {
  certificate_ = std::move(certificate);
  trust_root_ = std::move(trust_root);
}

Expected<Bytes> bundle_identity_key(ByteView bundle) {
  auto items = wire::split_frames(bundle);
  if (!items || items->size() < 2) return failure("bad bundle");
  return std::move((*items)[1]);
}

Expected<std::string> bundle_account_id(ByteView bundle) {
  auto key_bytes = bundle_identity_key(bundle);
  if (!key_bytes) return std::unexpected(key_bytes.error());
  auto key = protocol::PublicKey::parse(*key_bytes);
  if (!key) return failure(key.error());
  return wire::account_id_of(key->raw());
}

bool Account::has_session(std::string_view peer_id) {
  const auto record = key_store_.sessions().load_session(address_of(peer_id));
  return record && *record && (*record)->current_state_runs_pq_ratchet();
}

Expected<void> Account::start_session(std::string_view peer_id, ByteView bundle, ByteView one_time) {
  // Every check runs before the store is touched, in this order.
  auto items = wire::split_frames(bundle);
  if (!items || items->size() != kBundleItems) return failure("bad bundle");
  const auto& b = *items;

  protocol::PreKeyBundle pre_key_bundle;
  pre_key_bundle.device_id = kDeviceId;
  if (!one_time.empty()) {
    auto entry = wire::split_frames(one_time);
    if (!entry || entry->size() != kOneTimeItems) return failure("bad one-time");
    auto id = read_id((*entry)[0]);
    if (!id) return std::unexpected(id.error());
    auto key = protocol::PublicKey::parse((*entry)[1]);
    if (!key) return failure(key.error());
    pre_key_bundle.pre_key_id = *id;
    pre_key_bundle.pre_key = *key;
  }

  auto registration_id = read_id(b[0]);
  if (!registration_id) return std::unexpected(registration_id.error());
  auto signed_pre_key_id = read_id(b[2]);
  if (!signed_pre_key_id) return std::unexpected(signed_pre_key_id.error());
  auto signed_pre_key = protocol::PublicKey::parse(b[3]);
  if (!signed_pre_key) return failure(signed_pre_key.error());
  auto kyber_pre_key_id = read_id(b[5]);
  if (!kyber_pre_key_id) return std::unexpected(kyber_pre_key_id.error());
  auto kyber_pre_key = protocol::kyber1024::PublicKey::parse(b[6]);
  if (!kyber_pre_key) return failure(kyber_pre_key.error());
  auto identity = protocol::PublicKey::parse(b[1]);
  if (!identity) return failure(identity.error());

  pre_key_bundle.registration_id = *registration_id;
  pre_key_bundle.signed_pre_key_id = *signed_pre_key_id;
  pre_key_bundle.signed_pre_key = *signed_pre_key;
  pre_key_bundle.signed_pre_key_signature = b[4];  // verified by the bundle processing
  pre_key_bundle.kyber_pre_key_id = *kyber_pre_key_id;
  pre_key_bundle.kyber_pre_key = std::move(*kyber_pre_key);
  pre_key_bundle.kyber_pre_key_signature = b[7];
  pre_key_bundle.identity_key = *identity;

  auto processed = protocol::process_prekey_bundle(pre_key_bundle, address_of(peer_id),
                                                   key_store_.sessions(), key_store_.identity(), now_millis());
  if (!processed) return failure(processed.error());
  return {};
}

Expected<Bytes> Account::seal(std::string_view peer_id, ByteView plaintext) {
  if (!certificate_) return failure("no certificate");
  auto certificate = protocol::SenderCertificate::parse(*certificate_);
  if (!certificate) return failure(certificate.error());
  auto sealed =
      sealed::seal_message(key_store_, address_of(peer_id), *certificate, plaintext);
  if (!sealed) return failure(sealed.error());
  return std::move(*sealed);
}

std::expected<UnsealedMessage, UnsealFailure> Account::open_sealed(ByteView sealed_bytes) {
  const auto local_failure = [](std::string text) {
    UnsealFailure failure{std::move(text)};
    failure.local = true;
    return std::unexpected(std::move(failure));
  };
  if (!trust_root_) return local_failure("no trust root");
  auto trust_root = protocol::PublicKey::parse(*trust_root_);
  if (!trust_root) return local_failure(trust_root.error().display());

  auto opened = sealed::open_message(key_store_, sealed_bytes, *trust_root, account_id_);
  if (!opened) return std::unexpected(std::move(opened.error()));

  const protocol::ProtocolAddress sender{opened->sender_uuid, opened->device_id};
  UnsealedMessage message;
  message.key_changed = key_store_.identity().take_changed(sender);
  message.sender = std::move(opened->sender_uuid);
  message.plaintext = std::move(opened->message);
  return message;
}

Expected<UnsealedMessage> Account::unseal(ByteView sealed_bytes) {
  auto opened = open_sealed(sealed_bytes);
  if (!opened) return std::unexpected(std::move(opened.error().text));
  return std::move(*opened);
}

Expected<std::string> Account::safety_number(std::string_view peer_id, ByteView peer_identity_key) const {
  auto peer_key = protocol::PublicKey::parse(peer_identity_key);
  if (!peer_key) return failure(peer_key.error());
  auto fingerprint = protocol::make_fingerprint(kFingerprintVersion, kFingerprintIterations, view(account_id_),
                                                key_store_.identity().get_identity_key_pair()->public_key,
                                                view(peer_id), *peer_key);
  if (!fingerprint) return failure(fingerprint.error());
  return std::move(fingerprint->display);
}

}  // namespace tessarin::signal
