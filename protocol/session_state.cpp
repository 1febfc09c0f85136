/*
 * Converts one session between its SessionState form and protobuf bytes, and keeps the bounded
 * lists a session grows. serialize writes each chain, pending pre-key and the post-quantum ratchet
 * as nested messages. parse walks the same field numbers with one reader per nested message,
 * rejecting wrong wire types and wrong key lengths and skipping unknown numbers. Both sides cap
 * receiver chains at kMaxReceiverChains and skipped keys at kMaxSkippedMessageKeys, dropping the
 * oldest, so a parsed record holds no more than the live helpers allow. The post-quantum state
 * stays as raw bytes until ratchet() first parses it, and copies then share one parsed ratchet
 * until one of them changes it.
 */
#include "protocol/session_state.h"

#include <sodium.h>

#include <algorithm>
#include <string>

#include "protocol/protobuf.h"

namespace tessarin::protocol {

namespace {

// SessionStructure and its nested messages, field numbers as the reference library has them.
namespace field {
constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kLocalIdentity = 2;
constexpr std::uint32_t kRemoteIdentity = 3;
constexpr std::uint32_t kRootKey = 4;
constexpr std::uint32_t kPreviousCounter = 5;
constexpr std::uint32_t kSenderChain = 6;
constexpr std::uint32_t kReceiverChains = 7;
constexpr std::uint32_t kPendingPreKey = 9;
constexpr std::uint32_t kRemoteRegistrationId = 10;
constexpr std::uint32_t kLocalRegistrationId = 11;
constexpr std::uint32_t kAliceBaseKey = 13;
constexpr std::uint32_t kPendingKyberPreKey = 14;
constexpr std::uint32_t kPqRatchetState = 15;
}  // namespace field

namespace chain_field {
constexpr std::uint32_t kRatchetKey = 1;
constexpr std::uint32_t kRatchetPrivateKey = 2;
constexpr std::uint32_t kChainKey = 3;
constexpr std::uint32_t kMessageKeys = 4;
}  // namespace chain_field

namespace chain_key_field {
constexpr std::uint32_t kIndex = 1;
constexpr std::uint32_t kKey = 2;
}  // namespace chain_key_field

namespace message_key_field {
constexpr std::uint32_t kIndex = 1;
constexpr std::uint32_t kCipherKey = 2;
constexpr std::uint32_t kMacKey = 3;
constexpr std::uint32_t kIv = 4;
constexpr std::uint32_t kSeed = 5;  // keys derived on use
}  // namespace message_key_field

namespace pending_field {
constexpr std::uint32_t kPreKeyId = 1;
constexpr std::uint32_t kBaseKey = 2;
constexpr std::uint32_t kSignedPreKeyId = 3;  // int32 on the wire
constexpr std::uint32_t kTimestamp = 4;
}  // namespace pending_field

namespace pending_kyber_field {
constexpr std::uint32_t kId = 1;
constexpr std::uint32_t kCiphertext = 2;
}  // namespace pending_kyber_field

// Every structural failure in a record comes back as InvalidMessage, with the rejected part named
// after a fixed prefix so the caller can tell which nested field failed.
std::unexpected<Error> bad_record(const std::string& what) {
  return fail(ErrorKind::InvalidMessage, "bad session record: " + what);
}

// Holds the one rule every nested reader shares: a field of a known number
// must come with the wire type its schema gives it.
bool wire_is(const pb::Field& f, pb::WireType type) { return f.type == type; }

// Accepts only an exact length. For a 32-byte array, a 31- or 33-byte field fails rather than
// being truncated or zero-padded.
template <std::size_t N>
bool copy_exact(ByteView from, std::array<std::uint8_t, N>& to) {
  if (from.size() != N) return false;
  std::copy(from.begin(), from.end(), to.begin());
  return true;
}

// Zero index and zero counter are left out, as protobuf leaves out zero values.
void write_chain(pb::Writer& out, const ChainState& chain) {
  out.bytes(chain_field::kRatchetKey, chain.ratchet_key.serialize());
  if (chain.ratchet_private_key)
    out.bytes_then_wipe(chain_field::kRatchetPrivateKey, chain.ratchet_private_key->serialize());
  pb::Writer chain_key;
  if (chain.chain_key.index != 0) chain_key.varint(chain_key_field::kIndex, chain.chain_key.index);
  chain_key.bytes(chain_key_field::kKey, chain.chain_key.key);
  out.bytes(chain_field::kChainKey, chain_key.data());
  // The deque is walked from its front, so entries go out newest first. parse_chain relies on that
  // order when it keeps only the first kMaxSkippedMessageKeys.
  for (const MessageKeySource& kept : chain.skipped_keys) {
    pb::Writer entry;
    if (kept.counter != 0) entry.varint(message_key_field::kIndex, kept.counter);
    // A kept seed replaces the three derived keys on the wire, and parse_message_keys discards
    // derived keys whenever a seed is present.
    if (kept.seed) {
      entry.bytes(message_key_field::kSeed, *kept.seed);
    } else {
      entry.bytes(message_key_field::kCipherKey, kept.derived.cipher_key);
      entry.bytes(message_key_field::kMacKey, kept.derived.mac_key);
      entry.bytes(message_key_field::kIv, kept.derived.iv);
    }
    out.bytes_then_wipe(chain_field::kMessageKeys, entry.take());
  }
}

// The index may be absent, but the key may not, and it must have exactly the size of ChainKey's
// key array. A repeated field overwrites, so its last occurrence wins.
Result<ChainKey> parse_chain_key(ByteView bytes) {
  ChainKey chain_key;
  bool has_key = false;
  pb::Reader in(bytes);
  while (auto f = in.next()) {
    if (f->number == chain_key_field::kIndex) {
      if (!wire_is(*f, pb::WireType::Varint)) return bad_record("chain index");
      chain_key.index = static_cast<std::uint32_t>(f->value);
    } else if (f->number == chain_key_field::kKey) {
      if (!wire_is(*f, pb::WireType::Bytes) || !copy_exact(f->bytes, chain_key.key))
        return bad_record("chain key");
      has_key = true;
    }
  }
  // next() yields nothing both at the end and on malformed bytes, so failed() is what tells a
  // truncated message from a finished one.
  if (in.failed()) return bad_record("truncated chain key");
  if (!has_key) return bad_record("chain without key");
  return chain_key;
}

// Without a seed, the cipher key, MAC key and IV are all required. An absent index leaves the
// counter at MessageKeys' default.
Result<MessageKeySource> parse_message_keys(ByteView bytes) {
  MessageKeySource kept;
  MessageKeys& keys = kept.derived;
  bool has_cipher = false, has_mac = false, has_iv = false;
  pb::Reader in(bytes);
  while (auto f = in.next()) {
    const bool is_bytes = wire_is(*f, pb::WireType::Bytes);
    switch (f->number) {
      case message_key_field::kIndex:
        if (!wire_is(*f, pb::WireType::Varint)) return bad_record("message key index");
        keys.counter = static_cast<std::uint32_t>(f->value);
        break;
      case message_key_field::kCipherKey:
        if (!is_bytes || !copy_exact(f->bytes, keys.cipher_key)) return bad_record("cipher key");
        has_cipher = true;
        break;
      case message_key_field::kMacKey:
        if (!is_bytes || !copy_exact(f->bytes, keys.mac_key)) return bad_record("mac key");
        has_mac = true;
        break;
      case message_key_field::kIv:
        if (!is_bytes || !copy_exact(f->bytes, keys.iv)) return bad_record("iv");
        has_iv = true;
        break;
      case message_key_field::kSeed:
        if (!is_bytes || !copy_exact(f->bytes, kept.seed.emplace())) return bad_record("message key seed");
        break;
      default:
        break;
    }
  }
  if (in.failed()) return bad_record("truncated message key");
  // Copied here, before the reset below, which would otherwise lose the counter of a seed entry.
  kept.counter = keys.counter;
  if (kept.seed) {
    // A seed stands for the keys; any derived keys beside it are dropped.
    keys = MessageKeys{};
    return kept;
  }
  if (!has_cipher || !has_mac || !has_iv) return bad_record("incomplete message key");
  return kept;
}

// A chain needs its public ratchet key and its chain key. The private key is optional, and an
// empty private-key field counts as absent rather than as an error.
Result<ChainState> parse_chain(ByteView bytes) {
  ChainState chain;
  bool has_ratchet_key = false, has_chain_key = false;
  pb::Reader in(bytes);
  while (auto f = in.next()) {
    const bool is_bytes = wire_is(*f, pb::WireType::Bytes);
    switch (f->number) {
      case chain_field::kRatchetKey: {
        // A wrong wire type becomes an InvalidKey error here, so the single check below rejects
        // both wrong types and unparsable keys.
        auto key = is_bytes ? PublicKey::parse(f->bytes) : fail(ErrorKind::InvalidKey);
        if (!key) return bad_record("chain ratchet key");
        chain.ratchet_key = *key;
        has_ratchet_key = true;
        break;
      }
      case chain_field::kRatchetPrivateKey: {
        if (!is_bytes) return bad_record("chain private key");
        if (f->bytes.empty()) break;
        auto key = PrivateKey::parse(f->bytes);
        if (!key) return bad_record("chain private key");
        chain.ratchet_private_key = *key;
        break;
      }
      case chain_field::kChainKey: {
        if (!is_bytes) return bad_record("chain key");
        auto chain_key = parse_chain_key(f->bytes);
        if (!chain_key) return std::unexpected(chain_key.error());
        chain.chain_key = *chain_key;
        has_chain_key = true;
        break;
      }
      case chain_field::kMessageKeys: {
        if (!is_bytes) return bad_record("message keys");
        // Each entry must parse even when the cap below then discards it, so a malformed entry
        // past the bound still fails the whole record.
        auto keys = parse_message_keys(f->bytes);
        if (!keys) return std::unexpected(keys.error());
        // Newest first: keys beyond the bound are the oldest and are dropped.
        if (chain.skipped_keys.size() < kMaxSkippedMessageKeys) chain.skipped_keys.push_back(*keys);
        break;
      }
      default:
        break;
    }
  }
  if (in.failed()) return bad_record("truncated chain");
  if (!has_ratchet_key || !has_chain_key) return bad_record("incomplete chain");
  return chain;
}

// Only the base key is required. Missing fields keep PendingPreKey's defaults: no pre-key id,
// signed id zero and creation time zero.
Result<PendingPreKey> parse_pending_pre_key(ByteView bytes) {
  PendingPreKey pending;
  bool has_base_key = false;
  pb::Reader in(bytes);
  while (auto f = in.next()) {
    const bool is_varint = wire_is(*f, pb::WireType::Varint);
    switch (f->number) {
      case pending_field::kPreKeyId:
        if (!is_varint) return bad_record("pending pre-key id");
        pending.pre_key_id = static_cast<std::uint32_t>(f->value);
        break;
      case pending_field::kSignedPreKeyId:
        if (!is_varint) return bad_record("pending signed pre-key id");
        // int32 on the wire: a negative value is sign-extended to 64 bits.
        pending.signed_pre_key_id = static_cast<std::uint32_t>(f->value);
        break;
      case pending_field::kBaseKey: {
        auto key = wire_is(*f, pb::WireType::Bytes) ? PublicKey::parse(f->bytes)
                                                    : fail(ErrorKind::InvalidKey);
        if (!key) return bad_record("pending base key");
        pending.base_key = *key;
        has_base_key = true;
        break;
      }
      case pending_field::kTimestamp:
        if (!is_varint) return bad_record("pending timestamp");
        pending.created_seconds = f->value;
        break;
      default:
        break;
    }
  }
  if (in.failed()) return bad_record("truncated pending pre-key");
  if (!has_base_key) return bad_record("pending pre-key without base key");
  return pending;
}

// Neither field is required. An absent id reads as zero and an absent ciphertext as empty,
// mirroring serialize, which leaves both out at those values. The ciphertext is copied without any
// check of its form.
Result<PendingKyberPreKey> parse_pending_kyber(ByteView bytes) {
  PendingKyberPreKey pending;
  pb::Reader in(bytes);
  while (auto f = in.next()) {
    if (f->number == pending_kyber_field::kId) {
      if (!wire_is(*f, pb::WireType::Varint)) return bad_record("pending Kyber id");
      pending.id = static_cast<std::uint32_t>(f->value);
    } else if (f->number == pending_kyber_field::kCiphertext) {
      if (!wire_is(*f, pb::WireType::Bytes)) return bad_record("pending Kyber ciphertext");
      pending.ciphertext.assign(f->bytes.begin(), f->bytes.end());
    }
  }
  if (in.failed()) return bad_record("truncated pending Kyber pre-key");
  return pending;
}

}  // namespace

// Version, local identity and root key are always written, and parse requires the last two. Other
// fields are left out when zero, empty or absent, so they parse back to the same defaults.
Bytes SessionState::serialize() const {
  pb::Writer out;
  out.varint(field::kVersion, session_version);
  out.bytes(field::kLocalIdentity, local_identity.serialize());
  if (remote_identity) out.bytes(field::kRemoteIdentity, remote_identity->serialize());
  out.bytes(field::kRootKey, root_key.key);
  if (previous_counter != 0) out.varint(field::kPreviousCounter, previous_counter);
  if (sender_chain) {
    pb::Writer chain;
    write_chain(chain, *sender_chain);
    out.bytes(field::kSenderChain, chain.data());
  }
  // Receiver chains go out in vector order, oldest first, and parse keeps the last
  // kMaxReceiverChains of them.
  for (const ChainState& receiver : receiver_chains) {
    pb::Writer chain;
    write_chain(chain, receiver);
    out.bytes(field::kReceiverChains, chain.data());
  }
  if (pending_pre_key) {
    pb::Writer pending;
    if (pending_pre_key->pre_key_id) pending.varint(pending_field::kPreKeyId, *pending_pre_key->pre_key_id);
    pending.bytes(pending_field::kBaseKey, pending_pre_key->base_key.serialize());
    if (pending_pre_key->signed_pre_key_id != 0) {
      // int32 field: values of 2^31 and above travel sign-extended.
      const auto as_int32 = static_cast<std::int32_t>(pending_pre_key->signed_pre_key_id);
      // Example: id 0x80000000 becomes int32 -2147483648, is sign-extended to 0xFFFFFFFF80000000
      // and goes out as a ten-byte varint. parse_pending_pre_key's cast to uint32 keeps the low 32
      // bits and gives 0x80000000 back.
      pending.varint(pending_field::kSignedPreKeyId,
                     static_cast<std::uint64_t>(static_cast<std::int64_t>(as_int32)));
    }
    if (pending_pre_key->created_seconds != 0)
      pending.varint(pending_field::kTimestamp, pending_pre_key->created_seconds);
    out.bytes(field::kPendingPreKey, pending.data());
  }
  if (remote_registration_id != 0) out.varint(field::kRemoteRegistrationId, remote_registration_id);
  if (local_registration_id != 0) out.varint(field::kLocalRegistrationId, local_registration_id);
  if (!alice_base_key.empty()) out.bytes(field::kAliceBaseKey, alice_base_key);
  if (pending_kyber_pre_key) {
    pb::Writer pending;
    if (pending_kyber_pre_key->id != 0) pending.varint(pending_kyber_field::kId, pending_kyber_pre_key->id);
    if (!pending_kyber_pre_key->ciphertext.empty())
      pending.bytes(pending_kyber_field::kCiphertext, pending_kyber_pre_key->ciphertext);
    out.bytes(field::kPendingKyberPreKey, pending.data());
  }
  // A ratchet that was never parsed is written back as the exact bytes read. An empty state writes
  // nothing, so the field is absent and parses back empty.
  if (!pq_ratchet_state.empty()) out.bytes_then_wipe(field::kPqRatchetState, pq_ratchet_state.serialize());
  return out.take();
}

// Version starts at zero rather than kSessionVersion, so a record without a version field reads as
// version 0 instead of passing as current. For a single field that occurs more than once, the last
// value is kept.
Result<SessionState> SessionState::parse(ByteView serialized) {
  SessionState state;
  state.session_version = 0;
  bool has_local_identity = false, has_root_key = false;
  pb::Reader in(serialized);
  while (auto f = in.next()) {
    const bool is_bytes = wire_is(*f, pb::WireType::Bytes);
    const bool is_varint = wire_is(*f, pb::WireType::Varint);
    switch (f->number) {
      case field::kVersion:
        if (!is_varint) return bad_record("version");
        state.session_version = static_cast<std::uint32_t>(f->value);
        break;
      case field::kLocalIdentity: {
        auto key = is_bytes ? PublicKey::parse(f->bytes) : fail(ErrorKind::InvalidKey);
        if (!key) return bad_record("local identity");
        state.local_identity = *key;
        has_local_identity = true;
        break;
      }
      case field::kRemoteIdentity: {
        if (!is_bytes) return bad_record("remote identity");
        if (f->bytes.empty()) break;
        auto key = PublicKey::parse(f->bytes);
        if (!key) return bad_record("remote identity");
        state.remote_identity = *key;
        break;
      }
      case field::kRootKey:
        if (!is_bytes || !copy_exact(f->bytes, state.root_key.key)) return bad_record("root key");
        has_root_key = true;
        break;
      case field::kPreviousCounter:
        if (!is_varint) return bad_record("previous counter");
        state.previous_counter = static_cast<std::uint32_t>(f->value);
        break;
      case field::kSenderChain: {
        if (!is_bytes) return bad_record("sender chain");
        auto chain = parse_chain(f->bytes);
        if (!chain) return std::unexpected(chain.error());
        state.sender_chain = std::move(*chain);
        break;
      }
      case field::kReceiverChains: {
        if (!is_bytes) return bad_record("receiver chain");
        auto chain = parse_chain(f->bytes);
        if (!chain) return std::unexpected(chain.error());
        state.receiver_chains.push_back(std::move(*chain));
        // Chains arrive oldest first, so erasing the front keeps the newest. A record holding
        // seven receiver chains keeps its last five.
        if (state.receiver_chains.size() > kMaxReceiverChains)
          state.receiver_chains.erase(state.receiver_chains.begin());
        break;
      }
      case field::kPendingPreKey: {
        if (!is_bytes) return bad_record("pending pre-key");
        auto pending = parse_pending_pre_key(f->bytes);
        if (!pending) return std::unexpected(pending.error());
        state.pending_pre_key = *pending;
        break;
      }
      case field::kRemoteRegistrationId:
        if (!is_varint) return bad_record("remote registration id");
        state.remote_registration_id = static_cast<std::uint32_t>(f->value);
        break;
      case field::kLocalRegistrationId:
        if (!is_varint) return bad_record("local registration id");
        state.local_registration_id = static_cast<std::uint32_t>(f->value);
        break;
      case field::kAliceBaseKey:
        if (!is_bytes) return bad_record("base key");
        state.alice_base_key.assign(f->bytes.begin(), f->bytes.end());
        break;
      case field::kPendingKyberPreKey: {
        if (!is_bytes) return bad_record("pending Kyber pre-key");
        auto pending = parse_pending_kyber(f->bytes);
        if (!pending) return std::unexpected(pending.error());
        state.pending_kyber_pre_key = std::move(*pending);
        break;
      }
      case field::kPqRatchetState:
        if (!is_bytes) return bad_record("post-quantum ratchet state");
        // Stored unparsed, so a malformed ratchet blob passes here and fails only when ratchet()
        // or summary() reads it.
        state.pq_ratchet_state = PqRatchetState::from_serialized(f->bytes);
        break;
      default:
        break;  // fields of later versions are skipped
    }
  }
  if (in.failed()) return bad_record("truncated");
  if (!has_local_identity) return bad_record("no local identity");
  if (!has_root_key) return bad_record("no root key");
  // ChainState gives only the sending chain a private ratchet key, so a sender chain read without
  // one is refused.
  if (state.sender_chain && !state.sender_chain->ratchet_private_key)
    return bad_record("sender chain without private key");
  return state;
}

// Starts parsed, with serialized_ empty, and holds the ratchet alone until a copy is made.
PqRatchetState::PqRatchetState(pq::Ratchet ratchet)
    : parsed_(std::make_shared<pq::Ratchet>(std::move(ratchet))) {}

PqRatchetState PqRatchetState::from_serialized(ByteView serialized) {
  PqRatchetState state;
  state.serialized_.assign(serialized.begin(), serialized.end());
  return state;
}

// Once parsed, emptiness is whatever the ratchet's off() reports. Before that, it is only whether
// any bytes were read.
bool PqRatchetState::empty() const { return parsed_ ? parsed_->off() : serialized_.empty(); }

void PqRatchetState::clear() { *this = PqRatchetState{}; }

// Parsing happens once. On success the bytes are wiped and dropped, so from then on serialize()
// goes through the parsed ratchet. On failure nothing changes and the bytes stay for a later
// attempt.
pq::Outcome<pq::Ratchet*> PqRatchetState::ratchet() {
  if (!parsed_) {
    auto parsed = pq::Ratchet::parse(serialized_);
    if (!parsed) return std::unexpected(parsed.error());
    parsed_ = std::make_shared<pq::Ratchet>(std::move(*parsed));
    sodium_memzero(serialized_.data(), serialized_.size());
    serialized_.clear();
  } else if (parsed_.use_count() > 1) {
    // Shared with a copy of this state: the change goes to a ratchet of our own.
    // (A count of one cannot grow meanwhile: only this state could be copied.)
    parsed_ = std::make_shared<pq::Ratchet>(*parsed_);
  }
  // The pointer is owned by parsed_ and stays usable only while parsed_ is not replaced, for
  // example by clear().
  return parsed_.get();
}

// Summarizes straight from the bytes without filling parsed_, so a const state keeps its
// serialized form.
pq::Outcome<pq::StateSummary> PqRatchetState::summary() const {
  if (parsed_) return parsed_->summary();
  return pq::summarize(serialized_);
}

Bytes PqRatchetState::serialize() const { return parsed_ ? parsed_->serialize() : serialized_; }

// Linear search over at most kMaxReceiverChains chains. The returned pointer points into the
// vector, so add_receiver_chain's push_back or erase invalidates it.
ChainState* SessionState::receiver_chain(const PublicKey& ratchet_key) {
  for (ChainState& chain : receiver_chains)
    if (chain.ratchet_key == ratchet_key) return &chain;
  return nullptr;
}

// The new chain has no private key and no skipped keys. With five chains already held, adding a
// sixth erases the front one, the oldest.
void SessionState::add_receiver_chain(const PublicKey& ratchet_key, const ChainKey& chain_key) {
  receiver_chains.push_back(ChainState{ratchet_key, std::nullopt, chain_key, {}});
  if (receiver_chains.size() > kMaxReceiverChains) receiver_chains.erase(receiver_chains.begin());
}

// Newest goes to the front. On the 2001st entry, the back one, the oldest, is dropped.
void SessionState::keep_skipped_keys(ChainState& chain, const MessageKeySource& keys) {
  chain.skipped_keys.push_front(keys);
  if (chain.skipped_keys.size() > kMaxSkippedMessageKeys) chain.skipped_keys.pop_back();
}

// Takes the first match from the front, so the newest entry if a counter appears twice. Erasing it
// means each skipped key is handed out once.
std::optional<MessageKeySource> SessionState::take_skipped_keys(ChainState& chain, std::uint32_t counter) {
  auto it = std::find_if(chain.skipped_keys.begin(), chain.skipped_keys.end(),
                         [counter](const MessageKeySource& keys) { return keys.counter == counter; });
  if (it == chain.skipped_keys.end()) return std::nullopt;
  MessageKeySource keys = *it;
  chain.skipped_keys.erase(it);
  return keys;
}

// Compares whole seconds from now_ms with the creation time plus 2,592,000 s. Example: created at
// 1,000 s, the limit is 2,593,000. now_ms 2,593,000,999 gives 2,593,000, which is not past it,
// while 2,593,001,000 gives 2,593,001 and returns true.
bool SessionState::unanswered_too_long(std::uint64_t now_ms) const {
  if (!pending_pre_key) return false;
  return now_ms / 1000 > pending_pre_key->created_seconds + kMaxUnansweredSessionAgeSeconds;
}

}  // namespace tessarin::protocol
