/*
 * Derives per-message keys from a chain of epochs. start and add_epoch each derive 96 bytes from
 * the root, giving the next root and one link. Each link holds a sending Half and a receiving
 * Half, each a symmetric ratchet. send_key advances the sending half of the chosen epoch and trims
 * older links. receive_key derives keys out of order within the jump limit and keeps skipped keys
 * up to the out-of-order limit. serialize and parse carry the whole state as nested protobuf
 * messages and check its bounds.
 */
#include "protocol/pq/chain.h"

#include <sodium.h>

#include <algorithm>

#include "protocol/primitives.h"
#include "protocol/protobuf.h"

namespace tessarin::protocol::pq {
namespace {

constexpr std::string_view kStartLabel = "Signal PQ Ratchet V1 Chain  Start";
constexpr std::string_view kAddEpochLabel = "Signal PQ Ratchet V1 Chain Add Epoch";
constexpr std::string_view kNextLabel = "Signal PQ Ratchet V1 Chain Next";

// A kept key record is a 4-byte big-endian message index followed by the key.
constexpr std::size_t kRecordSize = 4 + kMessageKeySize;
constexpr std::size_t kRootSize = 32;

// Chain, Chain.Epoch, Chain.Epoch.EpochDirection and ChainParams fields.
constexpr std::uint32_t kDirectionField = 1;
constexpr std::uint32_t kCurrentEpochField = 2;
constexpr std::uint32_t kLinksField = 3;
constexpr std::uint32_t kNextRootField = 4;
constexpr std::uint32_t kSendEpochField = 5;
constexpr std::uint32_t kParamsField = 6;
constexpr std::uint32_t kLinkSendField = 1;
constexpr std::uint32_t kLinkReceiveField = 2;
constexpr std::uint32_t kHalfCounterField = 1;
constexpr std::uint32_t kHalfNextField = 2;
constexpr std::uint32_t kHalfKeptField = 3;
constexpr std::uint32_t kMaxJumpField = 1;
constexpr std::uint32_t kMaxOutOfOrderField = 2;

const Bytes kZeroSalt(32, 0);

std::uint32_t read_be32(const std::uint8_t* at) {
  return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3];
}

void append_be32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Kept keys beyond this many records trigger a trim back to the limit.
std::size_t trim_threshold(const ChainParams& params) {
  return std::size_t{params.out_of_order_limit()} * 11 / 10 + 1;
}

auto bad_state(const char* what) { return refuse(FailureKind::StateDecode, std::string("chain: ") + what); }

}  // namespace

// A parameter equal to its default is stored as 0, which serialize then leaves out.
ChainParams ChainParams::normalized() const {
  return {max_jump == kDefaultMaxJump ? 0 : max_jump, max_ooo_keys == kDefaultMaxOutOfOrderKeys ? 0 : max_ooo_keys};
}

Bytes ChainParams::serialize() const {
  pb::Writer out;
  if (max_jump) out.varint(kMaxJumpField, max_jump);
  if (max_ooo_keys) out.varint(kMaxOutOfOrderField, max_ooo_keys);
  return out.take();
}

Outcome<ChainParams> ChainParams::parse(ByteView serialized) {
  ChainParams params;
  pb::Reader in(serialized);
  while (auto field = in.next()) {
    if (field->number != kMaxJumpField && field->number != kMaxOutOfOrderField) continue;
    // Values that do not fit in 32 bits are refused instead of being truncated. Unknown fields are
    // skipped.
    if (field->type != pb::WireType::Varint || field->value > UINT32_MAX) return bad_state("bad parameter");
    (field->number == kMaxJumpField ? params.max_jump : params.max_ooo_keys) = static_cast<std::uint32_t>(field->value);
  }
  if (in.failed()) return bad_state("truncated parameters");
  if (params.out_of_order_limit() > kMaxOutOfOrderKeysLimit) return bad_state("out-of-order limit too large");
  return params;
}

// Grows the storage by hand: a vector that reallocates would free the old
// block with every key still in it.
void Chain::KeptKeys::add(std::uint32_t index, ByteView key) {
  // Checking spare capacity first means the push_back and insert below never reallocate. The
  // buffer grows at least twofold, to no less than 16 records.
  if (records.capacity() - records.size() < kRecordSize) {
    Bytes larger;
    larger.reserve(std::max<std::size_t>(2 * records.capacity(), 16 * kRecordSize));
    larger.assign(records.begin(), records.end());
    // The old block is wiped before the swap, while records still refers to it.
    wipe();
    records.swap(larger);
  }
  append_be32(records, index);
  records.insert(records.end(), key.begin(), key.end());
}

void Chain::KeptKeys::wipe() {
  if (!records.empty()) sodium_memzero(records.data(), records.size());
  records.clear();
}

// Moves the last record into the gap, as the serialized order expects.
void Chain::KeptKeys::remove_at(std::size_t offset) {
  // offset must be the start of a record. Removal costs one record copy, and the order of records
  // is not preserved.
  const std::size_t last = records.size() - kRecordSize;
  if (offset < last) std::copy_n(records.begin() + static_cast<std::ptrdiff_t>(last), kRecordSize,
                                 records.begin() + static_cast<std::ptrdiff_t>(offset));
  sodium_memzero(records.data() + last, kRecordSize);
  records.resize(last);
}

void Chain::KeptKeys::drop_older_than(std::uint32_t newest, const ChainParams& params) {
  // Example: with a limit of 100 and a newest index of 500 once 111 records are kept, the horizon
  // is 400, and every record with an index below 400 is removed.
  if (records.size() < trim_threshold(params) * kRecordSize) return;
  const std::uint32_t limit = params.out_of_order_limit();
  if (newest < limit) return;
  const std::uint32_t horizon = newest - limit;
  std::size_t offset = 0;
  while (offset < records.size()) {
    if (read_be32(records.data() + offset) < horizon) {
      // offset stays put because another record now sits at this position.
      remove_at(offset);  // the record moved here is looked at next
    } else {
      offset += kRecordSize;
    }
  }
}

Outcome<MessageKey> Chain::KeptKeys::take(std::uint32_t index, std::uint32_t counter, const ChainParams& params) {
  // The sum is done in 64 bits so it cannot wrap. Example: with counter 500 and a limit of 100,
  // index 399 gives 499 < 500 and is refused, while index 400 is searched.
  if (std::uint64_t{index} + params.out_of_order_limit() < counter) {
    return refuse(FailureKind::KeyTrimmed, "message key " + std::to_string(index) + " is too old");
  }
  for (std::size_t offset = 0; offset < records.size(); offset += kRecordSize) {
    if (read_be32(records.data() + offset) != index) continue;
    MessageKey key;
    std::copy_n(records.begin() + static_cast<std::ptrdiff_t>(offset + 4), kMessageKeySize, key.begin());
    remove_at(offset);
    return key;
  }
  // A missing record is reported this way. This also covers keys that were trimmed, or never kept
  // because they fell outside the window.
  return refuse(FailureKind::KeyAlreadyRequested, "message key " + std::to_string(index) + " already used");
}

Outcome<std::pair<std::uint32_t, MessageKey>> Chain::Half::advance() {
  if (!next) return refuse(FailureKind::ChainNotAvailable, "chain of a past epoch");
  // The counter is incremented before use, so the first key has index 1 and the counter never
  // wraps.
  if (counter == UINT32_MAX) return refuse(FailureKind::KeyJump, "chain counter exhausted");
  ++counter;
  std::array<std::uint8_t, 4 + kNextLabel.size()> info;
  for (std::size_t i = 0; i < 4; ++i) info[i] = static_cast<std::uint8_t>(counter >> (24 - 8 * i));
  std::copy(kNextLabel.begin(), kNextLabel.end(), info.begin() + 4);
  std::array<std::uint8_t, 2 * kMessageKeySize> derived;
  // The HKDF info is the 4-byte big-endian counter followed by the label, with no salt. The first
  // 32 bytes replace the chain key and the last 32 become the message key.
  primitives::hkdf_sha256(*next, {}, info, derived);
  std::copy_n(derived.begin(), kMessageKeySize, next->begin());
  std::pair<std::uint32_t, MessageKey> key{counter, {}};
  std::copy_n(derived.begin() + kMessageKeySize, kMessageKeySize, key.second.begin());
  sodium_memzero(derived.data(), derived.size());
  return key;
}

Outcome<MessageKey> Chain::Half::key_at(std::uint32_t index, const ChainParams& params) {
  // Example: with counter 10 and a limit of 100, index 15 keeps the keys for 11 to 14 and returns
  // key 15. Index 12 afterwards comes from the kept keys, and index 15 again is refused.
  if (index < counter) return kept.take(index, counter, params);
  if (index == counter) {
    return refuse(FailureKind::KeyAlreadyRequested, "message key " + std::to_string(index) + " already used");
  }
  // Only reached when index > counter, so the 32-bit difference cannot wrap.
  if (index - counter > params.jump_limit()) {
    return refuse(FailureKind::KeyJump, "message index " + std::to_string(index) + " too far ahead of " +
                                            std::to_string(counter));
  }
  if (!next) return refuse(FailureKind::ChainNotAvailable, "chain of a past epoch");
  const std::uint64_t keep_from = index > params.out_of_order_limit() ? index - params.out_of_order_limit() : 0;
  // Every kept key would fall out of the window: drop them all at once.
  if (index > std::uint64_t{counter} + params.out_of_order_limit()) kept.wipe();
  // counter < index <= UINT32_MAX, so counter + 1 cannot wrap.
  while (index > counter + 1) {
    auto skipped = advance();
    if (!skipped) return std::unexpected(skipped.error());
    if (skipped->first >= keep_from) kept.add(skipped->first, skipped->second);
    sodium_memzero(skipped->second.data(), skipped->second.size());
  }
  // Runs before the last advance, so the horizon is measured from index - 1.
  kept.drop_older_than(counter, params);
  auto key = advance();
  if (!key) return std::unexpected(key.error());
  return key->second;
}

Chain Chain::start(ByteView initial_key, Direction direction, ChainParams params) {
  Chain chain;
  chain.direction_ = direction;
  chain.params_ = params.normalized();
  // Uses a 32-byte zero salt and a start label. The 96 bytes are split by push_link into the next
  // root and the first link.
  Bytes derived = primitives::hkdf_sha256(initial_key, kZeroSalt, to_bytes(kStartLabel), 96);
  chain.push_link(derived);
  sodium_memzero(derived.data(), derived.size());
  return chain;
}

Chain::~Chain() { sodium_memzero(next_root_.data(), next_root_.size()); }

void Chain::Half::clear() {
  counter = 0;
  if (next) sodium_memzero(next->data(), next->size());
  next.reset();
  kept.wipe();
}

// Wipes this half's current keys before overwriting them. Copying the kept records gives a
// separate buffer.
Chain::Half& Chain::Half::operator=(const Half& other) {
  if (this == &other) return *this;
  clear();
  counter = other.counter;
  next = other.next;
  kept.records = other.kept.records;
  return *this;
}

Chain::Half& Chain::Half::operator=(Half&& other) noexcept {
  if (this == &other) return *this;
  clear();
  counter = other.counter;
  next = other.next;
  kept.records = std::move(other.kept.records);
  // Wipes and empties the source, so no chain key stays behind in it.
  other.clear();
  return *this;
}

// 96 derived bytes: the next root key, then the A-to-B and B-to-A chain keys.
void Chain::push_link(ByteView derived96) {
  std::copy_n(derived96.begin(), kRootSize, next_root_.begin());
  const ByteView a_to_b = derived96.subspan(32, 32);
  const ByteView b_to_a = derived96.subspan(64, 32);
  Link& link = links_.emplace_back();
  // The two peers start with opposite directions. One side's sending key is therefore the other
  // side's receiving key, and the reverse.
  std::copy_n((direction_ == Direction::AToB ? a_to_b : b_to_a).begin(), kMessageKeySize, link.send.next.emplace().begin());
  std::copy_n((direction_ == Direction::AToB ? b_to_a : a_to_b).begin(), kMessageKeySize,
              link.receive.next.emplace().begin());
}

Outcome<void> Chain::add_epoch(Epoch epoch, ByteView secret) {
  // Epochs must follow each other with no gap. Example: with current_epoch_ at 3, only epoch 4 is
  // accepted.
  if (current_epoch_ == UINT64_MAX || epoch != current_epoch_ + 1) {
    return refuse(FailureKind::EpochOutOfRange, "epoch " + std::to_string(epoch) + " does not follow " +
                                                    std::to_string(current_epoch_));
  }
  // The epoch secret is the HKDF input and the previous root is the salt, so each link depends on
  // every earlier epoch.
  Bytes derived = primitives::hkdf_sha256(secret, next_root_, to_bytes(kAddEpochLabel), 96);
  current_epoch_ = epoch;
  push_link(derived);
  sodium_memzero(derived.data(), derived.size());
  return {};
}

// The last link is the current epoch. Example: with current epoch 5 and 3 links, epoch 4 maps to
// index 1, and epoch 2 gives 5 - 2 = 3 >= 3 and is refused.
Outcome<std::size_t> Chain::link_index(Epoch epoch) const {
  if (epoch > current_epoch_ || current_epoch_ - epoch >= links_.size()) {
    return refuse(FailureKind::EpochOutOfRange, "no keys for epoch " + std::to_string(epoch));
  }
  return links_.size() - 1 - static_cast<std::size_t>(current_epoch_ - epoch);
}

Outcome<std::pair<std::uint32_t, MessageKey>> Chain::send_key(Epoch epoch) {
  // The sending epoch never goes back, because the earlier sending keys have already been wiped.
  if (epoch < send_epoch_) {
    return refuse(FailureKind::SendKeyEpochDecreased,
                  "sending epoch went from " + std::to_string(send_epoch_) + " to " + std::to_string(epoch));
  }
  auto index = link_index(epoch);
  if (!index) return std::unexpected(index.error());
  if (send_epoch_ != epoch) {
    send_epoch_ = epoch;
    // Keep one epoch before the sending one, for late messages from the peer.
    if (*index > 1) {
      links_.erase_front(*index - 1);
      *index = 1;
    }
    for (std::size_t i = 0; i < *index; ++i) {
      if (links_[i].send.next) sodium_memzero(links_[i].send.next->data(), kMessageKeySize);
      links_[i].send.next.reset();
    }
  }
  return links_[*index].send.advance();
}

// Older epochs stay readable only as long as send_key has not trimmed their links.
Outcome<MessageKey> Chain::receive_key(Epoch epoch, std::uint32_t index) {
  auto at = link_index(epoch);
  if (!at) return std::unexpected(at.error());
  return links_[*at].receive.key_at(index, params_);
}

namespace {

// A zero counter, an absent chain key and no kept keys are all left out.
Bytes serialize_half(std::uint32_t counter, const std::optional<std::array<std::uint8_t, kMessageKeySize>>& next,
                     const Bytes& kept) {
  pb::Writer out;
  if (counter) out.varint(kHalfCounterField, counter);
  if (next) out.bytes(kHalfNextField, *next);
  if (!kept.empty()) out.bytes(kHalfKeptField, kept);
  return out.take();
}

}  // namespace

// Links are written oldest first. The root and the parameters are always written, while a default
// direction, epoch or sending epoch is left out.
Bytes Chain::serialize() const {
  pb::Writer out;
  if (direction_ != Direction::AToB) out.varint(kDirectionField, static_cast<std::uint64_t>(direction_));
  if (current_epoch_) out.varint(kCurrentEpochField, current_epoch_);
  for (const Link& link : links_) {
    pb::Writer epoch;
    epoch.bytes_then_wipe(kLinkSendField, serialize_half(link.send.counter, link.send.next, link.send.kept.records));
    epoch.bytes_then_wipe(kLinkReceiveField,
                          serialize_half(link.receive.counter, link.receive.next, link.receive.kept.records));
    out.bytes_then_wipe(kLinksField, epoch.take());
  }
  out.bytes(kNextRootField, next_root_);
  if (send_epoch_) out.varint(kSendEpochField, send_epoch_);
  out.bytes(kParamsField, params_.serialize());
  return out.take();
}

namespace {

Outcome<std::uint32_t> parse_half(ByteView serialized, std::uint32_t& counter,
                                  std::optional<std::array<std::uint8_t, kMessageKeySize>>& next, Bytes& kept) {
  pb::Reader in(serialized);
  while (auto field = in.next()) {
    if (field->number == kHalfCounterField) {
      if (field->type != pb::WireType::Varint || field->value > UINT32_MAX) return bad_state("bad counter");
      counter = static_cast<std::uint32_t>(field->value);
    } else if (field->number == kHalfNextField || field->number == kHalfKeptField) {
      if (field->type != pb::WireType::Bytes) return bad_state("bad chain key");
      if (field->number == kHalfKeptField) {
        kept.assign(field->bytes.begin(), field->bytes.end());
      } else if (field->bytes.empty()) {
        next.reset();
      } else if (field->bytes.size() != kMessageKeySize) {
        return bad_state("chain key must be 32 bytes");
      } else {
        std::copy_n(field->bytes.begin(), kMessageKeySize, next.emplace().begin());
      }
    }
  }
  if (in.failed()) return bad_state("truncated chain half");
  // The kept bytes must hold whole records, or reading an index or key would run past the end.
  if (kept.size() % kRecordSize != 0) return bad_state("kept keys of a partial record");
  return counter;
}

}  // namespace

Outcome<Chain> Chain::parse(ByteView serialized) {
  Chain chain;
  bool has_params = false, has_root = false;
  pb::Reader in(serialized);
  while (auto field = in.next()) {
    const bool is_varint = field->type == pb::WireType::Varint;
    const bool is_bytes = field->type == pb::WireType::Bytes;
    switch (field->number) {
      case kDirectionField:
        // Only the two direction values 0 and 1 are accepted.
        if (!is_varint || field->value > 1) return bad_state("bad direction");
        chain.direction_ = static_cast<Direction>(field->value);
        break;
      case kCurrentEpochField:
        if (!is_varint) return bad_state("bad epoch");
        chain.current_epoch_ = field->value;
        break;
      case kSendEpochField:
        if (!is_varint) return bad_state("bad sending epoch");
        chain.send_epoch_ = field->value;
        break;
      case kNextRootField:
        if (!is_bytes || field->bytes.size() != kRootSize) return bad_state("root key must be 32 bytes");
        std::copy_n(field->bytes.begin(), kRootSize, chain.next_root_.begin());
        has_root = true;
        break;
      case kParamsField: {
        if (!is_bytes) return bad_state("bad parameters");
        auto params = ChainParams::parse(field->bytes);
        if (!params) return std::unexpected(params.error());
        chain.params_ = *params;
        has_params = true;
        break;
      }
      case kLinksField: {
        if (!is_bytes) return bad_state("bad epoch link");
        Link link;
        bool has_send = false, has_receive = false;
        pb::Reader halves(field->bytes);
        while (auto half = halves.next()) {
          if (half->number != kLinkSendField && half->number != kLinkReceiveField) continue;
          if (half->type != pb::WireType::Bytes) return bad_state("bad epoch link");
          Half& target = half->number == kLinkSendField ? link.send : link.receive;
          auto parsed = parse_half(half->bytes, target.counter, target.next, target.kept.records);
          if (!parsed) return std::unexpected(parsed.error());
          (half->number == kLinkSendField ? has_send : has_receive) = true;
        }
        if (halves.failed() || !has_send || !has_receive) return bad_state("epoch link needs both halves");
        chain.links_.emplace_back() = std::move(link);
        break;
      }
      default:
        break;
    }
  }
  if (in.failed()) return bad_state("truncated chain");
  if (!has_params || !has_root) return bad_state("chain lacks parameters or root key");
  // One link per kept epoch, ending at the current one; kept keys within bounds.
  if (chain.links_.empty() || chain.links_.size() - 1 > chain.current_epoch_) return bad_state("bad epoch links");
  if (chain.send_epoch_ > chain.current_epoch_) return bad_state("sending epoch ahead of the chain");
  for (const Link& link : chain.links_) {
    for (const Half* half : {&link.send, &link.receive}) {
      // Each half may keep at most the trim threshold's number of records, the most that key_at
      // can leave behind.
      if (half->kept.records.size() / kRecordSize > trim_threshold(chain.params_)) return bad_state("too many kept keys");
    }
  }
  return chain;
}

}  // namespace tessarin::protocol::pq
