// Records that a key store keeps, each with the reference library's
// serialized form (protobuf) and a parser that rejects malformed input.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "protocol/bytes.h"
#include "protocol/error.h"
#include "protocol/keys.h"
#include "protocol/kem/kyber1024.h"

namespace tessarin::protocol {

struct PreKeyRecord {
  std::uint32_t id = 0;
  KeyPair key_pair;

  Bytes serialize() const;
  static Result<PreKeyRecord> parse(ByteView serialized);
};

struct SignedPreKeyRecord {
  std::uint32_t id = 0;
  std::uint64_t timestamp = 0;  // milliseconds since the epoch
  KeyPair key_pair;
  Bytes signature;              // XEdDSA over key_pair.public_key.serialize()

  Bytes serialize() const;
  static Result<SignedPreKeyRecord> parse(ByteView serialized);
};

struct KyberPreKeyRecord {
  std::uint32_t id = 0;
  std::uint64_t timestamp = 0;
  kyber1024::KeyPair key_pair;
  Bytes signature;              // XEdDSA over key_pair.public_key.serialize()

  Bytes serialize() const;
  static Result<KyberPreKeyRecord> parse(ByteView serialized);
};

struct SessionState;  // one Double Ratchet session; defined in protocol/session_state.h

// The current session with a peer and earlier ones kept as the reference
// library keeps them. Value semantics: copies are deep.
class SessionRecord {
 public:
  SessionRecord();
  SessionRecord(const SessionRecord& other);
  SessionRecord& operator=(const SessionRecord& other);
  SessionRecord(SessionRecord&&) noexcept;
  SessionRecord& operator=(SessionRecord&&) noexcept;
  ~SessionRecord();

  static Result<SessionRecord> parse(ByteView serialized);
  Result<Bytes> serialize() const;

  bool has_current_state() const;
  // Whether the current state runs the post-quantum ratchet: states set up by
  // earlier versions carry none and can no longer send.
  bool current_state_runs_pq_ratchet() const;

  // Access for the session and ratchet modules.
  SessionState* current_state();
  const SessionState* current_state() const;
  std::vector<SessionState>& previous_states();
  const std::vector<SessionState>& previous_states() const;
  // Moves the current state to the front of the previous states (bounded) and installs `state`.
  void promote_state(SessionState state);
  // Replaces the current state in place (no archiving).
  void set_current_state(SessionState state);
  // Takes previous state `index` out of the archive and makes `updated` (its
  // advanced copy) the current state, archiving the one it replaces.
  void promote_previous_state(std::size_t index, SessionState updated);

 private:
  std::unique_ptr<SessionState> current_;
  std::vector<SessionState> previous_;
};

}  // namespace tessarin::protocol
