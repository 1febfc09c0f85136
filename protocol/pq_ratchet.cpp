/*
 * Implements the ratchet's steps on serialized states. Each public function parses the bytes into
 * a State, works on that copy and serializes it again, so on any error the caller's bytes stay as
 * they were. A State holds up to three optional parts: the negotiation, kept until the first
 * message is received; the chain of message keys; and the braid that runs the key exchange. Its
 * version is V1 exactly when a braid is present. send and receive pass each secret from a
 * completed braid epoch into the chain, and start the chain from the negotiation's parameters when
 * there is none yet.
 */
#include "protocol/pq_ratchet.h"

#include "protocol/pq_message.h"
#include "protocol/protobuf.h"

namespace tessarin::protocol::pq {
namespace {

// PqRatchetState and its VersionNegotiation fields.
constexpr std::uint32_t kNegotiationField = 1;
constexpr std::uint32_t kChainField = 2;
constexpr std::uint32_t kV1Field = 3;
// These four numbers index fields inside the negotiation's own message, so they reuse the numbers
// 1 to 3 that the state's fields use.
constexpr std::uint32_t kAuthKeyField = 1;
constexpr std::uint32_t kDirectionField = 2;
constexpr std::uint32_t kMinVersionField = 3;
constexpr std::uint32_t kChainParamsField = 4;

// Default values (an empty key, AToB, V0, no chain parameters) are left out when serializing, and
// parse_negotiation keeps the same defaults for absent fields, so a negotiation round-trips.
struct Negotiation {
  Bytes authentication_key;
  Direction direction = Direction::AToB;
  Version min_version = Version::V0;
  std::optional<ChainParams> chain_params;

  Bytes serialize() const {
    pb::Writer out;
    if (!authentication_key.empty()) out.bytes(kAuthKeyField, authentication_key);
    if (direction != Direction::AToB) out.varint(kDirectionField, static_cast<std::uint64_t>(direction));
    if (min_version != Version::V0) out.varint(kMinVersionField, static_cast<std::uint64_t>(min_version));
    if (chain_params) out.bytes(kChainParamsField, chain_params->serialize());
    return out.take();
  }

  // The chain a state starts from before it has received anything.
  Outcome<Chain> start_chain() const {
    // A negotiation parsed without field 4 has no parameters, and then no chain can be started
    // from it.
    if (!chain_params) return refuse(FailureKind::ChainNotAvailable, "no chain parameters to start a chain");
    return Chain::start(authentication_key, direction, *chain_params);
  }
};

struct State {
  std::optional<Negotiation> negotiation;
  std::optional<Chain> chain;
  std::optional<Braid> braid;

  Version version() const { return braid ? Version::V1 : Version::V0; }

  // Parts are written in field order and absent ones are skipped, so a state with no parts
  // serializes to empty bytes, which is the version 0 state.
  Bytes serialize() const {
    pb::Writer out;
    if (negotiation) out.bytes_then_wipe(kNegotiationField, negotiation->serialize());
    if (chain) out.bytes_then_wipe(kChainField, chain->serialize());
    if (braid) out.bytes_then_wipe(kV1Field, braid->serialize());
    return out.take();
  }

  // Returns a copy. Callers change it and store it back into chain only after every later step has
  // succeeded.
  Outcome<Chain> chain_or_start() const {
    if (chain) return *chain;
    if (negotiation) return negotiation->start_chain();
    return refuse(FailureKind::ChainNotAvailable, "state has no chain");
  }
};

// Every decode error has kind StateDecode and a message prefixed with "state: ".
auto bad_state(const char* what) { return refuse(FailureKind::StateDecode, std::string("state: ") + what); }

Outcome<Negotiation> parse_negotiation(ByteView serialized) {
  Negotiation negotiation;
  pb::Reader in(serialized);
  // Unknown fields of any wire type are skipped. A repeated known field overwrites the earlier
  // one, so the last occurrence wins.
  while (auto field = in.next()) {
    const bool is_varint = field->type == pb::WireType::Varint;
    switch (field->number) {
      case kAuthKeyField:
        if (field->type != pb::WireType::Bytes) return bad_state("bad authentication key");
        negotiation.authentication_key.assign(field->bytes.begin(), field->bytes.end());
        break;
      case kDirectionField:
        // Only 0 and 1 are accepted, so the cast below always yields one of the two directions.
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
  // next() also stops on malformed input, so the loop ending alone does not mean the whole input
  // was read.
  if (in.failed()) return bad_state("truncated version negotiation");
  return negotiation;
}

Outcome<State> parse_state(ByteView serialized) {
  State state;
  pb::Reader in(serialized);
  while (auto field = in.next()) {
    // Fields outside 1 to 3 are ignored, but a known field of any type other than Bytes refuses
    // the whole state.
    if (field->number < kNegotiationField || field->number > kV1Field) continue;
    if (field->type != pb::WireType::Bytes) return bad_state("bad field");
    if (field->number == kNegotiationField) {
      auto negotiation = parse_negotiation(field->bytes);
      if (!negotiation) return std::unexpected(negotiation.error());
      state.negotiation = std::move(*negotiation);
    } else if (field->number == kChainField) {
      auto chain = Chain::parse(field->bytes);
      if (!chain) return std::unexpected(chain.error());
      state.chain = std::move(*chain);
    } else {
      auto braid = Braid::parse(field->bytes);
      if (!braid) return std::unexpected(braid.error());
      state.braid = std::move(*braid);
    }
  }
  if (in.failed()) return bad_state("truncated");
  return state;
}

// Version 0 for an empty message; nullopt for a version above ours.
std::optional<Version> message_version(ByteView message) {
  // An empty message counts as version 0, the form a switched-off state sends. For example, first
  // byte 1 gives V1, and 2 or more gives nullopt.
  if (message.empty() || message[0] == 0) return Version::V0;
  if (message[0] == 1) return Version::V1;
  return std::nullopt;
}

}  // namespace

Outcome<Bytes> initial_state(const Params& params) {
  // For example, version V0 with min_version V1 is refused, while V1 with min V0 is accepted and
  // may later fall back.
  if (params.min_version > params.version) return refuse(FailureKind::InvalidParams, "minimum version above version");
  if (params.chain_params.out_of_order_limit() > ChainParams::kMaxOutOfOrderKeysLimit) {
    return refuse(FailureKind::InvalidParams, "out-of-order key limit too large");
  }
  // A version 0 state is the empty byte string, with no negotiation, chain or braid.
  if (params.version == Version::V0) return Bytes{};
  State state;
  state.negotiation = Negotiation{params.authentication_key, params.direction, params.min_version,
                                  params.chain_params.normalized()};
  // The direction decides which side's braid starts by sending its key and which starts by waiting
  // to receive one.
  state.braid = params.direction == Direction::AToB ? Braid::start_sending_key(params.authentication_key)
                                                    : Braid::start_receiving_key(params.authentication_key);
  return state.serialize();
}

Outcome<Sent> send(ByteView serialized, const RandomSource& random) {
  auto state = parse_state(serialized);
  if (!state) return std::unexpected(state.error());
  // Without a braid the state is version 0, and the result has an empty state, an empty message
  // and no key.
  if (!state->braid) return Sent{};

  auto sent = state->braid->send(random);
  if (!sent) return std::unexpected(sent.error());
  // While a negotiation may still fall back to version 0, no keys are made.
  const bool keyed = state->chain || (state->negotiation && state->negotiation->min_version > Version::V0);
  std::uint32_t index = 0;
  Sent out;
  if (keyed) {
    auto chain = state->chain_or_start();
    if (!chain) return std::unexpected(chain.error());
    if (sent->secret) {
      auto added = chain->add_epoch(sent->secret->epoch, sent->secret->secret);
      if (!added) return std::unexpected(added.error());
    }
    // The key comes from the epoch before the one carried by the message. A message at epoch 3
    // takes its key from epoch 2, and the index returned with it is written into the message.
    auto key = chain->send_key(sent->message.epoch - 1);
    if (!key) return std::unexpected(key.error());
    index = key->first;
    out.key = std::move(key->second);
    state->chain = std::move(*chain);
  } else if (state->negotiation == std::nullopt) {
    return refuse(FailureKind::ChainNotAvailable, "state has no chain");
  } else if (sent->secret) {
    return refuse(FailureKind::ChainNotAvailable, "an epoch completed before the chain exists");
  }
  out.message = serialize_message(sent->message, index);
  out.state = state->serialize();
  return out;
}

Outcome<Received> receive(ByteView serialized, ByteView message) {
  auto state = parse_state(serialized);
  if (!state) return std::unexpected(state.error());
  const auto version = message_version(message);
  // A version above ours: ignore the ratchet message, keep speaking ours.
  if (!version) return Received{Bytes(serialized.begin(), serialized.end()), std::nullopt};

  // A lower peer version is accepted only while negotiating, and only down to the negotiated
  // minimum. After the first received message the negotiation is gone and a lower version is
  // refused.
  if (*version < state->version()) {
    if (!state->negotiation) return refuse(FailureKind::VersionMismatch, "peer left the negotiated version");
    if (*version < state->negotiation->min_version) {
      return refuse(FailureKind::MinimumVersion, "peer's version is below our minimum");
    }
    // Falling back to version 0 switches the ratchet off for good.
    auto chain = state->chain_or_start();
    if (!chain) return std::unexpected(chain.error());
    return Received{};
  }
  // Reaching here without a braid means our state is version 0 and the peer's message is version 0
  // too, so there is nothing to process.
  if (!state->braid) return Received{};

  auto parsed = parse_message(message);
  if (!parsed) return std::unexpected(parsed.error());
  auto secret = state->braid->receive(parsed->message);
  if (!secret) return std::unexpected(secret.error());
  auto chain = state->chain_or_start();
  if (!chain) return std::unexpected(chain.error());
  if (*secret) {
    auto added = chain->add_epoch((*secret)->epoch, (*secret)->secret);
    if (!added) return std::unexpected(added.error());
  }
  Received out;
  // For example, a message at epoch 3 with index 5 asks the chain for receive_key(2, 5).
  const Epoch key_epoch = parsed->message.epoch - 1;
  // The very first messages (epoch 1, index 0) were sent before any chain.
  if (key_epoch != 0 || parsed->index != 0) {
    auto key = chain->receive_key(key_epoch, parsed->index);
    if (!key) return std::unexpected(key.error());
    out.key = std::move(*key);
  }
  // Dropping the negotiation after the first accepted message fixes the version, so later messages
  // can no longer cause a fall back.
  state->negotiation.reset();
  state->chain = std::move(*chain);
  out.state = state->serialize();
  return out;
}

Outcome<StateSummary> summarize(ByteView serialized) {
  auto state = parse_state(serialized);
  if (!state) return std::unexpected(state.error());
  StateSummary summary;
  summary.version = state->version();
  summary.negotiating = state->negotiation.has_value();
  // min_version is reported only while negotiating; otherwise it stays at its default, V0.
  if (state->negotiation) summary.min_version = state->negotiation->min_version;
  if (state->chain) summary.epoch = state->chain->current_epoch();
  if (state->braid) summary.exchange_epoch = state->braid->epoch();
  return summary;
}

}  // namespace tessarin::protocol::pq
