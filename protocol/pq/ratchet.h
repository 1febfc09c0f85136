// The sparse post-quantum ratchet: beside each session's Double Ratchet it
// runs a chunked ML-KEM-768 key exchange (pq_braid) whose epoch secrets feed
// a chain of message keys (pq_chain). Every message carries a ratchet message
// and yields a 32-byte key to mix into the message key; only a state that may
// still fall back to version 0 sends without a key until it hears from the peer.
//
// A session holds its state as a Ratchet, parsed once and written back only
// when its record is; the functions on bytes below parse and serialize around
// each step. A state serializes as the PqRatchetState protobuf message
// (version negotiation, chain, V1 braid); an empty state is version 0, the
// ratchet switched off, whose messages are empty. Until the first message
// arrives a state may still negotiate down to version 0 if the peer speaks it
// and the minimum version allows.
#pragma once

#include <optional>

#include "protocol/bytes.h"
#include "protocol/pq/braid.h"
#include "protocol/pq/chain.h"
#include "protocol/pq/error.h"

namespace tessarin::protocol::pq {

enum class Version : std::uint8_t { V0 = 0, V1 = 1 };

struct Params {
  Direction direction = Direction::AToB;
  Version version = Version::V1;
  Version min_version = Version::V1;
  Bytes authentication_key;
  ChainParams chain_params;
};

struct StateSummary {
  Version version = Version::V0;
  bool negotiating = false;           // no message received yet
  Version min_version = Version::V0;  // while negotiating
  Epoch epoch = 0;                    // the latest completed epoch; 0 without a chain
  Epoch exchange_epoch = 0;           // the epoch whose key exchange runs; 0 at version 0
};

class Ratchet {
 public:
  static Outcome<Ratchet> start(const Params& params);
  static Outcome<Ratchet> parse(ByteView serialized);

  struct Step {
    Bytes message;
    std::optional<MessageKey> key;  // none before the chain exists
  };
  Outcome<Step> send(const RandomSource& random = system_random);
  // The key of a received message. A failure leaves the ratchet in an
  // unspecified state: callers that must keep the old one work on a copy.
  Outcome<std::optional<MessageKey>> receive(ByteView message);

  // Version 0 (switched off, or never on): serializes to nothing.
  bool off() const { return !negotiation_ && !chain_ && !braid_; }
  StateSummary summary() const;
  Bytes serialize() const;

 private:
  struct Negotiation {
    Bytes authentication_key;
    Direction direction = Direction::AToB;
    Version min_version = Version::V0;
    std::optional<ChainParams> chain_params;
    Bytes serialize() const;
  };
  Ratchet() = default;
  Version version() const { return braid_ ? Version::V1 : Version::V0; }
  // The chain, started from the negotiation's parameters if there is none yet.
  Outcome<Chain*> chain_or_start();
  static Outcome<Negotiation> parse_negotiation(ByteView serialized);

  std::optional<Negotiation> negotiation_;
  std::optional<Chain> chain_;
  std::optional<Braid> braid_;
};

// The same steps on serialized states, each failure leaving the caller's
// state as it was.
struct Sent {
  Bytes state;
  Bytes message;
  std::optional<MessageKey> key;
};

struct Received {
  Bytes state;
  std::optional<MessageKey> key;
};

Outcome<Bytes> initial_state(const Params& params);
Outcome<Sent> send(ByteView state, const RandomSource& random = system_random);
Outcome<Received> receive(ByteView state, ByteView message);
Outcome<StateSummary> summarize(ByteView state);

}  // namespace tessarin::protocol::pq
