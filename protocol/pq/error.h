// Failures of the post-quantum ratchet, as finely as a caller may need to
// tell them apart (a replayed message from a forged one, a trimmed key from a
// state that does not parse). to_error() folds them into the protocol layer's
// error kinds.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "protocol/error.h"

namespace tessarin::protocol::pq {

enum class FailureKind : std::uint8_t {
  StateDecode,             // a serialized state that does not parse or is inconsistent
  MessageDecode,           // a ratchet message that does not parse
  MacVerifyFailed,         // a key header or ciphertext whose MAC does not verify
  EpochOutOfRange,         // a message for an epoch we cannot be in
  VersionMismatch,         // the peer speaks another version after negotiation ended
  MinimumVersion,          // the peer's version is below our minimum
  KeyJump,                 // a message index too far ahead of the chain
  KeyTrimmed,              // a message key already dropped as too old
  KeyAlreadyRequested,     // a message key already handed out (a replay)
  ErroneousDataReceived,   // peer data that cannot be right (a key vector not matching its header)
  SendKeyEpochDecreased,   // sending asked for an epoch older than the last
  InvalidParams,           // bad parameters to initial_state
  ChainNotAvailable,       // a state with neither chain nor the means to start one
};

struct Failure {
  FailureKind kind;
  std::string detail;

  Error to_error() const;
};

template <typename T>
using Outcome = std::expected<T, Failure>;

inline std::unexpected<Failure> refuse(FailureKind kind, std::string detail = {}) {
  return std::unexpected(Failure{kind, std::move(detail)});
}

}  // namespace tessarin::protocol::pq
