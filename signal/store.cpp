/*
 * Holds one account's keys and sessions in memory behind the protocol layer's store interfaces,
 * and turns the whole store into a length-prefixed little-endian Snapshot and back. Identities
 * follow trust on first use and record replaced keys, and Kyber pre-keys stay after use. Sessions
 * of peers this side has never written to are trimmed by serialized size and capped in number on
 * each store_session, and once more after from_snapshot fills the tables. Saving runs
 * KeyStore::to_snapshot, then Snapshot::encode through Writer. Loading runs Snapshot::decode
 * through Reader, which reads every field first; from_snapshot then parses each record and stops
 * at the first bad one.
 */
#include "signal/store.h"

#include <sodium.h>

#include "protocol/session_state.h"
#include "signal/utf8.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace tessarin::signal {

using protocol::ErrorKind;
using protocol::fail;

// ---------------------------------------------------------------- IdentityTable

IdentityTable::IdentityTable(protocol::IdentityKeyPair key_pair, std::uint32_t registration_id)
    : key_pair_(std::move(key_pair)), registration_id_(registration_id) {}

StoreResult<protocol::IdentityKeyPair> IdentityTable::get_identity_key_pair() const { return key_pair_; }

StoreResult<std::uint32_t> IdentityTable::get_local_registration_id() const { return registration_id_; }

// try_emplace keeps an existing entry, so a first save, or a save of the same key, reports false.
// Only a different key replaces the old one, is noted in changed_ and reports true.
StoreResult<bool> IdentityTable::save_identity(const ProtocolAddress& address, const protocol::PublicKey& key) {
  const auto [entry, inserted] = known_.try_emplace(address, key);
  if (inserted || entry->second == key) return false;
  entry->second = key;
  changed_.insert(address);
  return true;
}

// The direction is ignored. An address with no remembered key is trusted, which lets the first key
// seen be saved.
StoreResult<bool> IdentityTable::is_trusted_identity(const ProtocolAddress& address, const protocol::PublicKey& key,
                                                     protocol::Direction) const {
  const auto entry = known_.find(address);
  return entry == known_.end() || entry->second == key;
}

StoreResult<std::optional<protocol::PublicKey>> IdentityTable::get_identity(const ProtocolAddress& address) const {
  const auto entry = known_.find(address);
  if (entry == known_.end()) return std::optional<protocol::PublicKey>{};
  return entry->second;
}

// ---------------------------------------------------------------- pre-key tables

StoreResult<protocol::PreKeyRecord> PreKeyTable::get_pre_key(std::uint32_t id) const {
  const auto entry = records_.find(id);
  // The missing id, as decimal text, becomes the error's message.
  if (entry == records_.end()) return fail(ErrorKind::InvalidPreKeyId, std::to_string(id));
  return entry->second;
}

StoreResult<void> PreKeyTable::save_pre_key(std::uint32_t id, const protocol::PreKeyRecord& record) {
  // Saving an id again overwrites its record.
  records_[id] = record;
  return {};
}

StoreResult<void> PreKeyTable::remove_pre_key(std::uint32_t id) {
  records_.erase(id);
  return {};
}

StoreResult<protocol::SignedPreKeyRecord> SignedPreKeyTable::get_signed_pre_key(std::uint32_t id) const {
  const auto entry = records_.find(id);
  if (entry == records_.end()) return fail(ErrorKind::InvalidSignedPreKeyId, std::to_string(id));
  return entry->second;
}

StoreResult<void> SignedPreKeyTable::save_signed_pre_key(std::uint32_t id, const protocol::SignedPreKeyRecord& record) {
  records_[id] = record;
  return {};
}

StoreResult<protocol::KyberPreKeyRecord> KyberPreKeyTable::get_kyber_pre_key(std::uint32_t id) const {
  const auto entry = records_.find(id);
  if (entry == records_.end()) return fail(ErrorKind::InvalidKyberPreKeyId, std::to_string(id));
  return entry->second;
}

StoreResult<void> KyberPreKeyTable::save_kyber_pre_key(std::uint32_t id, const protocol::KyberPreKeyRecord& record) {
  records_[id] = record;
  return {};
}

// Only the Kyber id is kept. The signed pre-key id and the base key are ignored, and the record
// stays in records_.
StoreResult<void> KyberPreKeyTable::mark_kyber_pre_key_used(std::uint32_t kyber_pre_key_id, std::uint32_t,
                                                            const protocol::PublicKey&) {
  used_.insert(kyber_pre_key_id);
  return {};
}

// ---------------------------------------------------------------- SessionTable

StoreResult<std::optional<protocol::SessionRecord>> SessionTable::load_session(const ProtocolAddress& address) const {
  const auto entry = records_.find(address);
  // No session is an empty optional, not an error.
  if (entry == records_.end()) return std::optional<protocol::SessionRecord>{};
  return entry->second;
}

// A peer can turn the ratchet (add a receiving chain) only with a ratchet key
// of ours that it learnt from a message of ours; before we answer, every
// message of a session it started runs on its first chain.
bool written_to(const protocol::SessionRecord& record) {
  // A pending pre-key means we started the session. A previous counter above 0, or a sender chain
  // past index 0, means our sending chain moved. More than one receiving chain means the peer
  // turned the ratchet.
  const auto sent_in = [](const protocol::SessionState& state) {
    return state.pending_pre_key.has_value() || state.previous_counter > 0 || state.receiver_chains.size() > 1 ||
           (state.sender_chain && state.sender_chain->chain_key.index > 0);
  };
  if (record.current_state() && sent_in(*record.current_state())) return true;
  // A peer written to in any earlier state stays written to.
  return std::ranges::any_of(record.previous_states(), sent_in);
}

bool SessionTable::fits_as_stranger(protocol::SessionRecord& record) {
  // A record that fails to serialize counts as the largest size, so it never fits and its caller
  // drops it. Each serialized copy is zeroed before it is freed.
  const auto size = [](const protocol::SessionRecord& r) {
    auto serialized = r.serialize();
    if (!serialized) return std::numeric_limits<std::size_t>::max();
    const std::size_t bytes = serialized->size();
    sodium_memzero(serialized->data(), serialized->size());
    return bytes;
  };
  if (size(record) <= kMaxStrangerSessionSize) return true;
  // Trimming changes the record in place, even when it still does not fit afterwards.
  record.previous_states().clear();
  if (auto* state = record.current_state()) {
    for (auto& chain : state->receiver_chains) chain.skipped_keys.clear();
  }
  return size(record) <= kMaxStrangerSessionSize;
}

void SessionTable::drop_strangers_beyond_count() {
  std::vector<std::pair<std::uint64_t, const ProtocolAddress*>> strangers;
  for (const auto& [address, record] : records_) {
    if (written_to(record)) continue;
    const auto stamp = stored_at_.find(address);
    // A stranger with no stamp ranks 0, ahead of every session stored since start-up. Every
    // session read from a snapshot has no stamp until it is stored again.
    strangers.emplace_back(stamp == stored_at_.end() ? 0 : stamp->second, &address);
  }
  if (strangers.size() <= kMaxStrangerSessions) return;
  // Least recently stored first; among those not stored since start-up, by name.
  std::ranges::sort(strangers, [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second->name < b.second->name;
  });
  // Addresses are copied out before any erase, because erasing from records_ would leave the
  // pointers in strangers dangling.
  std::vector<ProtocolAddress> dropped;
  // Drops all but the newest kMaxStrangerSessions. With 26 strangers, i runs over 0 and 1 only,
  // since 2 + 24 is not below 26.
  for (std::size_t i = 0; i + kMaxStrangerSessions < strangers.size(); ++i) dropped.push_back(*strangers[i].second);
  for (const auto& address : dropped) {
    records_.erase(address);
    stored_at_.erase(address);
  }
}

StoreResult<void> SessionTable::store_session(const ProtocolAddress& address, const protocol::SessionRecord& record) {
  records_[address] = record;
  // The pre-increment gives this record the highest stamp, so the count cap never drops the
  // session just stored.
  stored_at_[address] = ++stores_;
  // Works on the copy in the map, so trimming changes what is kept and not the caller's record.
  auto& stored = records_.at(address);
  if (!written_to(stored)) {
    if (!fits_as_stranger(stored)) {
      // A stranger's session still too large after trimming is removed, and the call still reports
      // success.
      records_.erase(address);
      stored_at_.erase(address);
      return {};
    }
    drop_strangers_beyond_count();
  }
  return {};
}

void SessionTable::bound_strangers() {
  // erase returns the next iterator, so entries can be removed while walking the map. The count
  // cap runs once, after every oversized record is gone.
  for (auto entry = records_.begin(); entry != records_.end();) {
    if (!written_to(entry->second) && !fits_as_stranger(entry->second)) {
      stored_at_.erase(entry->first);
      entry = records_.erase(entry);
    } else {
      ++entry;
    }
  }
  drop_strangers_beyond_count();
}


// ---------------------------------------------------------------- Snapshot encoding

namespace {

// Writes into a buffer reserved to its final size: a buffer left to grow
// would free its earlier copies with secrets still in them.
class Writer {
 public:
  // The caller passes the exact final size, so the pushes below never reallocate.
  explicit Writer(std::size_t size) { out_.reserve(size); }
  void u32(std::uint32_t value) { little_endian(value, 4); }
  void u64(std::uint64_t value) { little_endian(value, 8); }
  void bytes(ByteView value) {
    // Every byte string is preceded by its length as a u64.
    u64(value.size());
    out_.insert(out_.end(), value.begin(), value.end());
  }
  void text(std::string_view value) { bytes({reinterpret_cast<const std::uint8_t*>(value.data()), value.size()}); }
  Bytes take() { return std::move(out_); }

 private:
  void little_endian(std::uint64_t value, int width) {
    // Byte i holds bits 8i..8i+7, lowest first.
    for (int i = 0; i < width; ++i) out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  Bytes out_;
};

// Reads the encoding front to back; every read checks the bytes left first.
class Reader {
 public:
  explicit Reader(ByteView input) : input_(input) {}

  StoreResult<std::uint32_t> u32(std::string_view field) {
    auto value = little_endian(4, field);
    if (!value) return std::unexpected(value.error());
    // Only 4 bytes were read, so the cast loses nothing.
    return static_cast<std::uint32_t>(*value);
  }
  StoreResult<std::uint64_t> u64(std::string_view field) { return little_endian(8, field); }
  StoreResult<Bytes> bytes(std::string_view field) {
    auto length = u64(field);
    if (!length) return std::unexpected(length.error());
    // Comparing with the bytes left, instead of computing position_ + length, keeps a huge length
    // from overflowing.
    if (*length > remaining()) return truncated(field);
    const auto view = input_.subspan(position_, *length);
    position_ += *length;
    return Bytes(view.begin(), view.end());
  }
  StoreResult<std::string> text(std::string_view field) {
    auto raw = bytes(field);
    if (!raw) return std::unexpected(raw.error());
    if (!is_valid_utf8(*raw)) return fail(ErrorKind::InvalidArgument, "snapshot: " + std::string(field) + " is not UTF-8");
    return std::string(raw->begin(), raw->end());
  }
  // A count of entries, each at least `min_entry` bytes long, so a huge count
  // in a short input fails here instead of reserving memory for it.
  StoreResult<std::uint64_t> count(std::string_view field, std::size_t min_entry) {
    auto n = u64(field);
    if (!n) return n;
    // Dividing instead of multiplying avoids overflow. With 100 bytes left and min_entry 12, at
    // most 8 entries are accepted.
    if (*n > remaining() / min_entry) return truncated(field);
    return n;
  }

 private:
  std::size_t remaining() const { return input_.size() - position_; }
  std::unexpected<protocol::Error> truncated(std::string_view field) const {
    return fail(ErrorKind::InvalidArgument, "snapshot ends inside " + std::string(field));
  }
  StoreResult<std::uint64_t> little_endian(std::size_t width, std::string_view field) {
    if (remaining() < width) return truncated(field);
    std::uint64_t value = 0;
    // Bytes 01 02 00 00 read as 0x0201, which is 513.
    for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{input_[position_ + i]} << (8 * i);
    position_ += width;
    return value;
  }

  ByteView input_;
  std::size_t position_ = 0;
};

// The smallest possible entries, with an empty name and an empty record.
constexpr std::size_t kMinAddressEntry = 8 + 4 + 8;  // name length, device id, record length
constexpr std::size_t kMinIdEntry = 4 + 8;           // id, record length

StoreResult<std::vector<Snapshot::AddressEntry>> read_address_entries(Reader& in, std::string_view field) {
  auto n = in.count(field, kMinAddressEntry);
  if (!n) return std::unexpected(n.error());
  std::vector<Snapshot::AddressEntry> entries;
  // Reserving is bounded, because count has already limited n by the bytes left.
  entries.reserve(*n);
  for (std::uint64_t i = 0; i < *n; ++i) {
    Snapshot::AddressEntry entry;
    auto name = in.text(field);
    if (!name) return std::unexpected(name.error());
    auto device = in.u32(field);
    if (!device) return std::unexpected(device.error());
    auto record = in.bytes(field);
    if (!record) return std::unexpected(record.error());
    entries.push_back({std::move(*name), *device, std::move(*record)});
  }
  return entries;
}

StoreResult<std::vector<Snapshot::IdEntry>> read_id_entries(Reader& in, std::string_view field) {
  auto n = in.count(field, kMinIdEntry);
  if (!n) return std::unexpected(n.error());
  std::vector<Snapshot::IdEntry> entries;
  entries.reserve(*n);
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto id = in.u32(field);
    if (!id) return std::unexpected(id.error());
    auto record = in.bytes(field);
    if (!record) return std::unexpected(record.error());
    entries.push_back({*id, std::move(*record)});
  }
  return entries;
}

void write_address_entries(Writer& out, const std::vector<Snapshot::AddressEntry>& entries) {
  out.u64(entries.size());
  for (const auto& entry : entries) {
    out.text(entry.name);
    out.u32(entry.device_id);
    out.bytes(entry.record);
  }
}

void write_id_entries(Writer& out, const std::vector<Snapshot::IdEntry>& entries) {
  out.u64(entries.size());
  for (const auto& entry : entries) {
    out.u32(entry.id);
    out.bytes(entry.record);
  }
}

// The address of a `known` or `sessions` entry: only the low 8 bits of the
// stored device id count, and they must name a device 1..127.
StoreResult<ProtocolAddress> address_of(const Snapshot::AddressEntry& entry) {
  // A stored 0x101 reads as device 1 and is accepted; 0x80 reads as 128 and is refused.
  const std::uint32_t device = entry.device_id & 0xFF;
  if (device < 1 || device > 127) return fail(ErrorKind::InvalidArgument, "bad device id");
  return ProtocolAddress{entry.name, device};
}

std::size_t address_entries_size(const std::vector<Snapshot::AddressEntry>& entries) {
  // Mirrors Writer byte for byte: 8 for the count, then per entry 8 for the name length, the name,
  // 4 for the device id, 8 for the record length and the record.
  std::size_t size = 8;
  for (const auto& entry : entries) size += 8 + entry.name.size() + 4 + 8 + entry.record.size();
  return size;
}

std::size_t id_entries_size(const std::vector<Snapshot::IdEntry>& entries) {
  std::size_t size = 8;
  for (const auto& entry : entries) size += 4 + 8 + entry.record.size();
  return size;
}

void wipe(Bytes& bytes) { sodium_memzero(bytes.data(), bytes.size()); }

}  // namespace

// Wipes the identity and the record of every entry in all five lists; names and ids are left as
// they are.
Snapshot::~Snapshot() {
  wipe(identity);
  for (auto* entries : {&known, &sessions}) {
    for (auto& entry : *entries) wipe(entry.record);
  }
  for (auto* entries : {&pre_keys, &signed_pre_keys, &kyber_pre_keys}) {
    for (auto& entry : *entries) wipe(entry.record);
  }
}

Bytes Snapshot::encode() const {
  // The sum of every field's encoded size, so the buffer is filled without reallocating: 8 plus
  // the identity for its length and bytes, 4 for the registration id, then each list.
  Writer out(8 + identity.size() + 4 + address_entries_size(known) + id_entries_size(pre_keys) +
             id_entries_size(signed_pre_keys) + id_entries_size(kyber_pre_keys) + address_entries_size(sessions));
  out.bytes(identity);
  out.u32(registration_id);
  write_address_entries(out, known);
  write_id_entries(out, pre_keys);
  write_id_entries(out, signed_pre_keys);
  write_id_entries(out, kyber_pre_keys);
  write_address_entries(out, sessions);
  return out.take();
}

// Reads the seven fields in the order encode writes them. Any failure returns at once, and the
// field name given here appears in the error text.
StoreResult<Snapshot> Snapshot::decode(ByteView bytes) {
  Reader in(bytes);
  Snapshot s;
  auto identity = in.bytes("identity");
  if (!identity) return std::unexpected(identity.error());
  s.identity = std::move(*identity);
  auto registration_id = in.u32("registration_id");
  if (!registration_id) return std::unexpected(registration_id.error());
  s.registration_id = *registration_id;

  auto known = read_address_entries(in, "known");
  if (!known) return std::unexpected(known.error());
  s.known = std::move(*known);
  auto pre_keys = read_id_entries(in, "pre_keys");
  if (!pre_keys) return std::unexpected(pre_keys.error());
  s.pre_keys = std::move(*pre_keys);
  // The error names for these two lists are "signed" and "kyber", not the member names.
  auto signed_pre_keys = read_id_entries(in, "signed");
  if (!signed_pre_keys) return std::unexpected(signed_pre_keys.error());
  s.signed_pre_keys = std::move(*signed_pre_keys);
  auto kyber_pre_keys = read_id_entries(in, "kyber");
  if (!kyber_pre_keys) return std::unexpected(kyber_pre_keys.error());
  s.kyber_pre_keys = std::move(*kyber_pre_keys);
  auto sessions = read_address_entries(in, "sessions");
  if (!sessions) return std::unexpected(sessions.error());
  s.sessions = std::move(*sessions);
  return s;  // bytes after the last field are ignored
}

// ---------------------------------------------------------------- KeyStore

KeyStore::KeyStore(protocol::IdentityKeyPair key_pair, std::uint32_t registration_id)
    : identity_(std::move(key_pair), registration_id) {}

StoreResult<Bytes> KeyStore::to_snapshot() const {
  Snapshot s;
  // The private fields are read directly through friendship; changed_ and used_ are not written.
  s.identity = identity_.key_pair_.serialize();
  s.registration_id = identity_.registration_id_;
  for (const auto& [address, key] : identity_.known()) {
    s.known.push_back({address.name, address.device_id, key.serialize()});
  }
  for (const auto& [id, record] : pre_keys_.records()) s.pre_keys.push_back({id, record.serialize()});
  for (const auto& [id, record] : signed_pre_keys_.records()) s.signed_pre_keys.push_back({id, record.serialize()});
  for (const auto& [id, record] : kyber_pre_keys_.records()) s.kyber_pre_keys.push_back({id, record.serialize()});
  for (const auto& [address, record] : sessions_.records()) {
    auto serialized = record.serialize();
    // A session that fails to serialize fails the whole snapshot.
    if (!serialized) return std::unexpected(serialized.error());
    s.sessions.push_back({address.name, address.device_id, std::move(*serialized)});
  }
  return s.encode();
}

StoreResult<KeyStore> KeyStore::from_snapshot(ByteView bytes) {
  // Every field is decoded before any of it is interpreted.
  auto decoded = Snapshot::decode(bytes);
  if (!decoded) return std::unexpected(decoded.error());
  const Snapshot& s = *decoded;

  // The identity key pair is parsed first, since the store cannot be built without it.
  auto key_pair = protocol::IdentityKeyPair::parse(s.identity);
  if (!key_pair) return std::unexpected(key_pair.error());
  KeyStore store(std::move(*key_pair), s.registration_id);

  // Entries go straight into the friend fields, so nothing is marked in changed_.
  for (const auto& entry : s.known) {
    auto address = address_of(entry);
    if (!address) return std::unexpected(address.error());
    auto key = protocol::PublicKey::parse(entry.record);
    if (!key) return std::unexpected(key.error());
    // A later entry for the same address wins.
    store.identity_.known_.insert_or_assign(std::move(*address), *key);
  }
  for (const auto& entry : s.pre_keys) {
    auto record = protocol::PreKeyRecord::parse(entry.record);
    if (!record) return std::unexpected(record.error());
    // A repeated id keeps the later record, because operator[] assigns over the earlier one.
    store.pre_keys_.records_[entry.id] = *record;
  }
  for (const auto& entry : s.signed_pre_keys) {
    auto record = protocol::SignedPreKeyRecord::parse(entry.record);
    if (!record) return std::unexpected(record.error());
    store.signed_pre_keys_.records_[entry.id] = *record;
  }
  for (const auto& entry : s.kyber_pre_keys) {
    auto record = protocol::KyberPreKeyRecord::parse(entry.record);
    if (!record) return std::unexpected(record.error());
    store.kyber_pre_keys_.records_[entry.id] = *record;
  }
  for (const auto& entry : s.sessions) {
    auto address = address_of(entry);
    if (!address) return std::unexpected(address.error());
    auto record = protocol::SessionRecord::parse(entry.record);
    if (!record) return std::unexpected(record.error());
    // Loaded sessions get no stored_at_ stamp, so when strangers exceed the cap, bound_strangers
    // drops them in order of name.
    store.sessions_.records_[*address] = *record;
  }
  // An account saved before strangers were bounded sheds their excess here.
  store.sessions_.bound_strangers();
  return store;
}

}  // namespace tessarin::signal
