#include "protocol/records.h"

#include <string>

#include "protocol/protobuf.h"
#include "protocol/session_state.h"

namespace tessarin::protocol {

namespace {

// PreKeyRecordStructure, SignedPreKeyRecordStructure (also used for Kyber
// pre-keys) and RecordStructure, field numbers as the reference library has them.
namespace key_field {
constexpr std::uint32_t kId = 1;
constexpr std::uint32_t kPublicKey = 2;
constexpr std::uint32_t kPrivateKey = 3;
constexpr std::uint32_t kSignature = 4;
constexpr std::uint32_t kTimestamp = 5;  // fixed64
}  // namespace key_field

namespace record_field {
constexpr std::uint32_t kCurrentSession = 1;
constexpr std::uint32_t kPreviousSessions = 2;
}  // namespace record_field

// The fields shared by the three pre-key record forms, read without
// interpreting the key bytes.
struct RawKeyRecord {
  std::uint32_t id = 0;
  std::uint64_t timestamp = 0;
  ByteView public_key;
  ByteView private_key;
  ByteView signature;
  bool has_public = false;
  bool has_private = false;
};

Result<RawKeyRecord> read_key_record(ByteView serialized, const char* what) {
  const auto bad = [what](const char* detail) {
    return fail(ErrorKind::InvalidMessage, std::string("bad ") + what + " record: " + detail);
  };
  RawKeyRecord raw;
  pb::Reader in(serialized);
  while (auto f = in.next()) {
    const bool is_bytes = f->type == pb::WireType::Bytes;
    switch (f->number) {
      case key_field::kId:
        if (f->type != pb::WireType::Varint) return bad("id");
        raw.id = static_cast<std::uint32_t>(f->value);
        break;
      case key_field::kPublicKey:
        if (!is_bytes) return bad("public key");
        raw.public_key = f->bytes;
        raw.has_public = true;
        break;
      case key_field::kPrivateKey:
        if (!is_bytes) return bad("private key");
        raw.private_key = f->bytes;
        raw.has_private = true;
        break;
      case key_field::kSignature:
        if (!is_bytes) return bad("signature");
        raw.signature = f->bytes;
        break;
      case key_field::kTimestamp:
        if (f->type != pb::WireType::Fixed64) return bad("timestamp");
        raw.timestamp = f->value;
        break;
      default:
        break;
    }
  }
  if (in.failed()) return bad("truncated");
  if (!raw.has_public || !raw.has_private) return bad("missing key");
  return raw;
}

// The shared record form; the signed fields are left out when empty or zero.
Bytes write_key_record(std::uint32_t id, ByteView public_key, Bytes private_key, ByteView signature = {},
                       std::uint64_t timestamp = 0) {
  pb::Writer out;
  if (id != 0) out.varint(key_field::kId, id);
  out.bytes(key_field::kPublicKey, public_key);
  out.bytes_then_wipe(key_field::kPrivateKey, std::move(private_key));
  if (!signature.empty()) out.bytes(key_field::kSignature, signature);
  if (timestamp != 0) out.fixed64(key_field::kTimestamp, timestamp);
  return out.take();
}

Result<KeyPair> read_curve_pair(const RawKeyRecord& raw) {
  auto public_key = PublicKey::parse(raw.public_key);
  if (!public_key) return std::unexpected(public_key.error());
  auto private_key = PrivateKey::parse(raw.private_key);
  if (!private_key) return std::unexpected(private_key.error());
  return KeyPair{*public_key, *private_key};
}

}  // namespace

// --- pre-key records ---------------------------------------------------------

Bytes PreKeyRecord::serialize() const {
  return write_key_record(id, key_pair.public_key.serialize(), key_pair.private_key.serialize());
}

Result<PreKeyRecord> PreKeyRecord::parse(ByteView serialized) {
  auto raw = read_key_record(serialized, "pre-key");
  if (!raw) return std::unexpected(raw.error());
  auto pair = read_curve_pair(*raw);
  if (!pair) return std::unexpected(pair.error());
  return PreKeyRecord{raw->id, *pair};
}

Bytes SignedPreKeyRecord::serialize() const {
  return write_key_record(id, key_pair.public_key.serialize(), key_pair.private_key.serialize(), signature,
                          timestamp);
}

Result<SignedPreKeyRecord> SignedPreKeyRecord::parse(ByteView serialized) {
  auto raw = read_key_record(serialized, "signed pre-key");
  if (!raw) return std::unexpected(raw.error());
  auto pair = read_curve_pair(*raw);
  if (!pair) return std::unexpected(pair.error());
  return SignedPreKeyRecord{raw->id, raw->timestamp, *pair,
                            Bytes(raw->signature.begin(), raw->signature.end())};
}

Bytes KyberPreKeyRecord::serialize() const {
  return write_key_record(id, key_pair.public_key.serialize(), key_pair.secret_key.serialize(), signature,
                          timestamp);
}

Result<KyberPreKeyRecord> KyberPreKeyRecord::parse(ByteView serialized) {
  auto raw = read_key_record(serialized, "Kyber pre-key");
  if (!raw) return std::unexpected(raw.error());
  auto public_key = kyber1024::PublicKey::parse(raw->public_key);
  if (!public_key) return std::unexpected(public_key.error());
  auto secret_key = kyber1024::SecretKey::parse(raw->private_key);
  if (!secret_key) return std::unexpected(secret_key.error());
  KyberPreKeyRecord record;
  record.id = raw->id;
  record.timestamp = raw->timestamp;
  record.key_pair = kyber1024::KeyPair{std::move(*public_key), std::move(*secret_key)};
  record.signature.assign(raw->signature.begin(), raw->signature.end());
  return record;
}

// --- SessionRecord -------------------------------------------------------------

SessionRecord::SessionRecord() = default;
SessionRecord::SessionRecord(SessionRecord&&) noexcept = default;
SessionRecord& SessionRecord::operator=(SessionRecord&&) noexcept = default;
SessionRecord::~SessionRecord() = default;

SessionRecord::SessionRecord(const SessionRecord& other)
    : current_(other.current_ ? std::make_unique<SessionState>(*other.current_) : nullptr),
      previous_(other.previous_) {}

SessionRecord& SessionRecord::operator=(const SessionRecord& other) {
  if (this != &other) {
    SessionRecord copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Result<SessionRecord> SessionRecord::parse(ByteView serialized) {
  SessionRecord record;
  pb::Reader in(serialized);
  while (auto f = in.next()) {
    if (f->number != record_field::kCurrentSession && f->number != record_field::kPreviousSessions)
      continue;
    if (f->type != pb::WireType::Bytes)
      return fail(ErrorKind::InvalidMessage, "bad session record: wrong field type");
    auto state = SessionState::parse(f->bytes);
    if (!state) return std::unexpected(state.error());
    if (f->number == record_field::kCurrentSession) {
      record.current_ = std::make_unique<SessionState>(std::move(*state));
    } else if (record.previous_.size() < kMaxArchivedStates) {
      record.previous_.push_back(std::move(*state));
    }
  }
  if (in.failed()) return fail(ErrorKind::InvalidMessage, "bad session record: truncated");
  return record;
}

Result<Bytes> SessionRecord::serialize() const {
  pb::Writer out;
  if (current_) out.bytes_then_wipe(record_field::kCurrentSession, current_->serialize());
  for (const SessionState& state : previous_) out.bytes_then_wipe(record_field::kPreviousSessions, state.serialize());
  return out.take();
}

bool SessionRecord::has_current_state() const { return current_ != nullptr; }

bool SessionRecord::current_state_runs_pq_ratchet() const {
  return current_ != nullptr && !current_->pq_ratchet_state.empty();
}

SessionState* SessionRecord::current_state() { return current_.get(); }
const SessionState* SessionRecord::current_state() const { return current_.get(); }
std::vector<SessionState>& SessionRecord::previous_states() { return previous_; }
const std::vector<SessionState>& SessionRecord::previous_states() const { return previous_; }

void SessionRecord::promote_state(SessionState state) {
  if (current_) {
    previous_.insert(previous_.begin(), std::move(*current_));
    if (previous_.size() > kMaxArchivedStates) previous_.resize(kMaxArchivedStates);
  }
  current_ = std::make_unique<SessionState>(std::move(state));
}

void SessionRecord::set_current_state(SessionState state) {
  current_ = std::make_unique<SessionState>(std::move(state));
}

void SessionRecord::promote_previous_state(std::size_t index, SessionState updated) {
  if (index < previous_.size()) previous_.erase(previous_.begin() + static_cast<std::ptrdiff_t>(index));
  promote_state(std::move(updated));
}

}  // namespace tessarin::protocol
