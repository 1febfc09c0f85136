// One Double Ratchet session with a peer, as a session record stores it.
// Serialized as the reference library's SessionStructure protobuf.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "protocol/bytes.h"
#include "protocol/error.h"
#include "protocol/keys.h"
#include "protocol/pq/ratchet.h"
#include "protocol/ratchet_keys.h"

namespace tessarin::protocol {

// Message version of every session this side sets up: PQXDH with Kyber-1024.
constexpr std::uint32_t kSessionVersion = 4;

// Bounds that keep a session record small whatever a peer sends.
constexpr std::size_t kMaxReceiverChains = 5;
constexpr std::size_t kMaxSkippedMessageKeys = 2000;  // per receiver chain
constexpr std::uint32_t kMaxForwardJump = 25000;
constexpr std::size_t kMaxArchivedStates = 40;

// A session whose opening pre-key message the peer never answered can no
// longer send after this many seconds.
constexpr std::uint64_t kMaxUnansweredSessionAgeSeconds = 30ull * 24 * 60 * 60;

// A sending or receiving chain of the ratchet. Only the sending chain holds
// its private ratchet key; only receiving chains hold skipped message keys.
struct ChainState {
  PublicKey ratchet_key;
  std::optional<PrivateKey> ratchet_private_key;
  ChainKey chain_key;
  std::deque<MessageKeySource> skipped_keys;  // newest first
};

// The set-up data the initiator repeats in every message until the peer answers.
struct PendingPreKey {
  std::optional<std::uint32_t> pre_key_id;
  std::uint32_t signed_pre_key_id = 0;
  PublicKey base_key;
  std::uint64_t created_seconds = 0;  // wall-clock time of the session set-up
};

struct PendingKyberPreKey {
  std::uint32_t id = 0;
  Bytes ciphertext;  // serialized: type byte 0x08 and the raw ciphertext
};

// The post-quantum ratchet's state in a session. Read from a record it stays
// in serialized form until a message needs it; from then on it is held
// parsed and serialized only when the record is. Copies share the parsed
// ratchet until one of them changes it. Empty in sessions set up by earlier
// versions, which ran without it.
class PqRatchetState {
 public:
  PqRatchetState() = default;
  explicit PqRatchetState(pq::Ratchet ratchet);
  static PqRatchetState from_serialized(ByteView serialized);

  bool empty() const;
  void clear();
  // The ratchet to step for a message, parsed on first use and never shared
  // with a copy of this state.
  pq::Outcome<pq::Ratchet*> ratchet();
  pq::Outcome<pq::StateSummary> summary() const;
  // Exactly the bytes read while no message has needed the ratchet.
  Bytes serialize() const;

 private:
  Bytes serialized_;
  std::shared_ptr<pq::Ratchet> parsed_;  // set once parsed; serialized_ then empty
};

struct SessionState {
  std::uint32_t session_version = kSessionVersion;
  PublicKey local_identity;
  std::optional<PublicKey> remote_identity;
  RootKey root_key;
  std::uint32_t previous_counter = 0;
  std::optional<ChainState> sender_chain;
  std::vector<ChainState> receiver_chains;  // oldest first
  std::optional<PendingPreKey> pending_pre_key;
  std::optional<PendingKyberPreKey> pending_kyber_pre_key;
  std::uint32_t remote_registration_id = 0;
  std::uint32_t local_registration_id = 0;
  Bytes alice_base_key;    // the initiator's serialized base key; names the session
  PqRatchetState pq_ratchet_state;

  Bytes serialize() const;
  // Rejects truncated protobuf, wrong wire types and keys of the wrong form.
  static Result<SessionState> parse(ByteView serialized);

  ChainState* receiver_chain(const PublicKey& ratchet_key);
  // Appends a chain and drops the oldest beyond kMaxReceiverChains.
  void add_receiver_chain(const PublicKey& ratchet_key, const ChainKey& chain_key);
  // Stores a skipped message's keys, dropping the oldest beyond the bound.
  static void keep_skipped_keys(ChainState& chain, const MessageKeySource& keys);
  // Removes and returns the skipped keys of `counter`, if kept.
  static std::optional<MessageKeySource> take_skipped_keys(ChainState& chain, std::uint32_t counter);

  // Whether the opening pre-key message is still unanswered after the limit.
  bool unanswered_too_long(std::uint64_t now_ms) const;
};

}  // namespace tessarin::protocol
