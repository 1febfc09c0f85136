/*
 * Runs the post-quantum ratchet over a serialized state. Each public call parses the state, lets
 * the braid send or take one message, adds any secret the braid returns to the chain as an epoch,
 * draws a message key from the chain, and serializes the state again. A state holds up to three
 * parts: the negotiation settings, the chain and the braid. The negotiation settings are dropped
 * once a message has been received, and the chain is started lazily from them. A state with no
 * braid, or a peer falling back to version 0, resets everything to the empty state that start
 * makes for version 0.
 */
#include "protocol/pq/ratchet.h"

#include "protocol/pq/message.h"
#include "protocol/protobuf.h"

namespace tessarin::protocol::pq {
namespace {

// PqRatchetState and its VersionNegotiation fields.
constexpr std::uint32_t kNegotiationField = 1;
constexpr std::uint32_t kChainField = 2;
constexpr std::uint32_t kV1Field = 3;
constexpr std::uint32_t kAuthKeyField = 1;
constexpr std::uint32_t kDirectionField = 2;
constexpr std::uint32_t kMinVersionField = 3;
constexpr std::uint32_t kChainParamsField = 4;

auto bad_state(const char* what) { return refuse(FailureKind::StateDecode, std::string("state: ") + what); }

// Version 0 for an empty message; nullopt for a version above ours.
std::optional<Version> message_version(ByteView message) {
  // An empty message, or one whose first byte is zero, counts as version 0.
  if (message.empty() || message[0] == 0) return Version::V0;
  if (message[0] == 1) return Version::V1;
  return std::nullopt;
}

}  // namespace

Bytes Ratchet::Negotiation::serialize() const {
  pb::Writer out;
  // Fields at their defaults are left out; parse_negotiation yields those same defaults when a
  // field is absent.
  if (!authentication_key.empty()) out.bytes(kAuthKeyField, authentication_key);
  if (direction != Direction::AToB) out.varint(kDirectionField, static_cast<std::uint64_t>(direction));
  if (min_version != Version::V0) out.varint(kMinVersionField, static_cast<std::uint64_t>(min_version));
  if (chain_params) out.bytes(kChainParamsField, chain_params->serialize());
  return out.take();
}

Outcome<Ratchet::Negotiation> Ratchet::parse_negotiation(ByteView serialized) {
  Negotiation negotiation;
  pb::Reader in(serialized);
  // Unknown field numbers are skipped, and a repeated field overwrites the earlier value.
  while (auto field = in.next()) {
    const bool is_varint = field->type == pb::WireType::Varint;
    switch (field->number) {
      case kAuthKeyField:
        if (field->type != pb::WireType::Bytes) return bad_state("bad authentication key");
        negotiation.authentication_key.assign(field->bytes.begin(), field->bytes.end());
        break;
      case kDirectionField:
        // Values above 1 are refused before the cast.
        if (!is_varint || field->value > 1) return bad_state("bad direction");
        negotiation.direction = static_cast<Direction>(field->value);
        break;
      case kMinVersionField:
        if (!is_varint || field->value > 1) return bad_state("bad minimum version");
        negotiation.min_version = static_cast<Version>(field->value);
        break;
      case kChainParamsField: {
        if (field->type != pb::WireType::Bytes) return bad_state("bad chain parameters");
        auto params = ChainParams::parse(field->bytes);
        if (!params) return std::unexpected(params.error());
        negotiation.chain_params = *params;
        break;
      }
      default:
        break;
    }
  }
  if (in.failed()) return bad_state("truncated version negotiation");
  return negotiation;
}

Outcome<Ratchet> Ratchet::start(const Params& params) {
  // Parameters are checked before anything is built, so a refused call makes no state.
  if (params.min_version > params.version) return refuse(FailureKind::InvalidParams, "minimum version above version");
  if (params.chain_params.out_of_order_limit() > ChainParams::kMaxOutOfOrderKeysLimit) {
    return refuse(FailureKind::InvalidParams, "out-of-order key limit too large");
  }
  Ratchet ratchet;
  if (params.version == Version::V0) return ratchet;
  ratchet.negotiation_ = Negotiation{params.authentication_key, params.direction, params.min_version,
                                     params.chain_params.normalized()};
  // Only the braid is made now. The negotiation keeps the normalized chain parameters, so
  // chain_or_start can start the chain later.
  ratchet.braid_ = params.direction == Direction::AToB ? Braid::start_sending_key(params.authentication_key)
                                                       : Braid::start_receiving_key(params.authentication_key);
  return ratchet;
}

Outcome<Ratchet> Ratchet::parse(ByteView serialized) {
  Ratchet ratchet;
  pb::Reader in(serialized);
  while (auto field = in.next()) {
    // Field numbers outside 1..3 are skipped. Those inside must be length-delimited, and a later
    // copy replaces the earlier one.
    if (field->number < kNegotiationField || field->number > kV1Field) continue;
    if (field->type != pb::WireType::Bytes) return bad_state("bad field");
    if (field->number == kNegotiationField) {
      auto negotiation = parse_negotiation(field->bytes);
      if (!negotiation) return std::unexpected(negotiation.error());
      ratchet.negotiation_ = std::move(*negotiation);
    } else if (field->number == kChainField) {
      auto chain = Chain::parse(field->bytes);
      if (!chain) return std::unexpected(chain.error());
      ratchet.chain_ = std::move(*chain);
    } else {
      auto braid = Braid::parse(field->bytes);
      if (!braid) return std::unexpected(braid.error());
      ratchet.braid_ = std::move(*braid);
    }
  }
  if (in.failed()) return bad_state("truncated");
  return ratchet;
}

Bytes Ratchet::serialize() const {
  pb::Writer out;
  if (negotiation_) out.bytes_then_wipe(kNegotiationField, negotiation_->serialize());
  if (chain_) out.bytes_then_wipe(kChainField, chain_->serialize());
  if (braid_) out.bytes_then_wipe(kV1Field, braid_->serialize());
  return out.take();
}

Outcome<Chain*> Ratchet::chain_or_start() {
  // Returns the existing chain, or starts one from the negotiation's key, direction and
  // parameters. The pointer stays valid until chain_ is replaced or the ratchet is reset.
  if (chain_) return &*chain_;
  if (!negotiation_) return refuse(FailureKind::ChainNotAvailable, "state has no chain");
  if (!negotiation_->chain_params) return refuse(FailureKind::ChainNotAvailable, "no chain parameters to start a chain");
  chain_ = Chain::start(negotiation_->authentication_key, negotiation_->direction, *negotiation_->chain_params);
  return &*chain_;
}

Outcome<Ratchet::Step> Ratchet::send(const RandomSource& random) {
  // Without a braid the state is version 0: it is reset to empty and sends a step with no ratchet
  // message.
  if (!braid_) {
    *this = Ratchet{};
    return Step{};
  }

  auto sent = braid_->send(random);
  if (!sent) return std::unexpected(sent.error());
  // While a negotiation may still fall back to version 0, no keys are made.
  const bool keyed = chain_ || (negotiation_ && negotiation_->min_version > Version::V0);
  std::uint32_t index = 0;
  Step out;
  if (keyed) {
    auto chain = chain_or_start();
    if (!chain) return std::unexpected(chain.error());
    // The secret is added before asking for a key, so the epoch a just-finished exchange makes
    // exists when send_key needs it.
    if (sent->secret) {
      auto added = (*chain)->add_epoch(sent->secret->epoch, sent->secret->secret);
      if (!added) return std::unexpected(added.error());
    }
    // Keys come from the chain epoch one below the message's: a message of epoch 3 is keyed from
    // chain epoch 2.
    auto key = (*chain)->send_key(sent->message.epoch - 1);
    if (!key) return std::unexpected(key.error());
    index = key->first;
    out.key = key->second;
  } else if (!negotiation_) {
    return refuse(FailureKind::ChainNotAvailable, "state has no chain");
  } else if (sent->secret) {
    return refuse(FailureKind::ChainNotAvailable, "an epoch completed before the chain exists");
  }
  // When no key was made the index stays 0, which receive treats as keyless for epoch 1.
  out.message = serialize_message(sent->message, index);
  return out;
}

Outcome<std::optional<MessageKey>> Ratchet::receive(ByteView message) {
  const auto version = message_version(message);
  // A version above ours: ignore the ratchet message, keep speaking ours.
  if (!version) return std::nullopt;

  // A version below ours is accepted only while still negotiating, and only if it is not below our
  // minimum.
  if (*version < this->version()) {
    if (!negotiation_) return refuse(FailureKind::VersionMismatch, "peer left the negotiated version");
    if (*version < negotiation_->min_version) {
      return refuse(FailureKind::MinimumVersion, "peer's version is below our minimum");
    }
    // Falling back to version 0 switches the ratchet off for good.
    if (auto chain = chain_or_start(); !chain) return std::unexpected(chain.error());
    *this = Ratchet{};
    return std::nullopt;
  }
  // A state with no braid ignores ratchet messages and stays empty.
  if (!braid_) {
    *this = Ratchet{};
    return std::nullopt;
  }

  auto parsed = parse_message(message);
  if (!parsed) return std::unexpected(parsed.error());
  auto secret = braid_->receive(parsed->message);
  if (!secret) return std::unexpected(secret.error());
  // The chain is needed even when no secret arrived, because the key lookup below reads from it.
  auto chain = chain_or_start();
  if (!chain) return std::unexpected(chain.error());
  if (*secret) {
    auto added = (*chain)->add_epoch((*secret)->epoch, (*secret)->secret);
    if (!added) return std::unexpected(added.error());
  }
  std::optional<MessageKey> key;
  // A message of epoch 3 at index 7 asks receive_key(2, 7).
  const Epoch key_epoch = parsed->message.epoch - 1;
  // The very first messages (epoch 1, index 0) were sent before any chain.
  if (key_epoch != 0 || parsed->index != 0) {
    auto found = (*chain)->receive_key(key_epoch, parsed->index);
    if (!found) return std::unexpected(found.error());
    key = *found;
  }
  // After this, a message of a lower version is refused as VersionMismatch, because no negotiation
  // remains.
  negotiation_.reset();
  return key;
}

StateSummary Ratchet::summary() const {
  StateSummary summary;
  summary.version = version();
  summary.negotiating = negotiation_.has_value();
  if (negotiation_) summary.min_version = negotiation_->min_version;
  if (chain_) summary.epoch = chain_->current_epoch();
  if (braid_) summary.exchange_epoch = braid_->epoch();
  return summary;
}

Outcome<Bytes> initial_state(const Params& params) {
  auto ratchet = Ratchet::start(params);
  if (!ratchet) return std::unexpected(ratchet.error());
  return ratchet->serialize();
}

// Each call parses the state, steps it and returns a new serialization. The input bytes are only
// read, so on failure the caller still holds the earlier state.
Outcome<Sent> send(ByteView serialized, const RandomSource& random) {
  auto ratchet = Ratchet::parse(serialized);
  if (!ratchet) return std::unexpected(ratchet.error());
  auto step = ratchet->send(random);
  if (!step) return std::unexpected(step.error());
  return Sent{ratchet->serialize(), std::move(step->message), std::move(step->key)};
}

Outcome<Received> receive(ByteView serialized, ByteView message) {
  auto ratchet = Ratchet::parse(serialized);
  if (!ratchet) return std::unexpected(ratchet.error());
  // A message of a later version leaves the state exactly as it was.
  if (!message_version(message)) return Received{Bytes(serialized.begin(), serialized.end()), std::nullopt};
  auto key = ratchet->receive(message);
  if (!key) return std::unexpected(key.error());
  return Received{ratchet->serialize(), std::move(*key)};
}

// Parses the state only to report on it; nothing is written back.
Outcome<StateSummary> summarize(ByteView serialized) {
  auto ratchet = Ratchet::parse(serialized);
  if (!ratchet) return std::unexpected(ratchet.error());
  return ratchet->summary();
}

}  // namespace tessarin::protocol::pq
