// The sparse post-quantum ratchet: beside each session's Double Ratchet it
// runs a chunked ML-KEM-768 key exchange (pq_braid) whose epoch secrets feed
// a chain of message keys (pq_chain). Every message carries a ratchet message
// and yields a 32-byte key to mix into the message key; only a state that may
// still fall back to version 0 sends without a key until it hears from the peer.
//
// States and messages are bytes. A state is the PqRatchetState protobuf
// message (version negotiation, chain, V1 braid); an empty state is version 0,
// the ratchet switched off, whose messages are empty. Until the first message
// arrives a state may still negotiate down to version 0 if the peer speaks
// it and the minimum version allows.
#pragma once

#include <optional>

#include "protocol/bytes.h"
#include "protocol/pq_braid.h"
#include "protocol/pq_chain.h"
#include "protocol/pq_error.h"

namespace tessarin::protocol::pq {

enum class Version : std::uint8_t { V0 = 0, V1 = 1 };

struct Params {
  Direction direction = Direction::AToB;
  Version version = Version::V1;
  Version min_version = Version::V1;
  Bytes authentication_key;
  ChainParams chain_params;
};

struct Sent {
  Bytes state;
  Bytes message;
  std::optional<Bytes> key;  // 32 bytes; none before the chain exists
};

struct Received {
  Bytes state;
  std::optional<Bytes> key;
};

Outcome<Bytes> initial_state(const Params& params);
Outcome<Sent> send(ByteView state, const RandomSource& random = system_random);
// A failure leaves the caller's state as it was.
Outcome<Received> receive(ByteView state, ByteView message);

struct StateSummary {
  Version version = Version::V0;
  bool negotiating = false;           // no message received yet
  Version min_version = Version::V0;  // while negotiating
  Epoch epoch = 0;                    // the latest completed epoch; 0 without a chain
  Epoch exchange_epoch = 0;           // the epoch whose key exchange runs; 0 at version 0
};
Outcome<StateSummary> summarize(ByteView state);

}  // namespace tessarin::protocol::pq
