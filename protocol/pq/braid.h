// The post-quantum ratchet's key exchange (version 1): in each epoch one
// party sends a fresh ML-KEM-768 key (its header with a MAC, then its key
// vector) and the other an encapsulation to it (the first ciphertext part,
// then the second with a MAC), all in chunks, one with every message. When
// an epoch's exchange completes both sides hold its secret and swap roles
// for the next epoch.
//
// Sending side of an epoch:   KeysUnsampled -> KeysSampled -> HeaderSent
//                             -> Ct1Received -> EkSentCt1Received
// Receiving side of an epoch: NoHeaderReceived -> HeaderReceived -> Ct1Sampled
//                             -> (EkReceivedCt1Sampled | Ct1Acknowledged)
//                             -> Ct2Sampled
// EkSentCt1Received becomes NoHeaderReceived of the next epoch when the second
// ciphertext part arrives; Ct2Sampled becomes KeysUnsampled of the next epoch
// when the peer's first message of that epoch arrives.
//
// A braid serializes as the ratchet state's V1State protobuf message.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "protocol/bytes.h"
#include "protocol/pq/chunk_code.h"
#include "protocol/pq/authenticator.h"
#include "protocol/pq/braid_internal.h"
#include "protocol/pq/error.h"
#include "protocol/pq/message.h"

namespace tessarin::protocol::pq {

// Fills the span with random bytes; tests pass a deterministic one.
using RandomSource = std::function<void(std::span<std::uint8_t>)>;
void system_random(std::span<std::uint8_t> out);

enum class Phase : std::uint8_t {  // numbered as the V1State fields
  KeysUnsampled = 1,
  KeysSampled = 2,
  HeaderSent = 3,
  Ct1Received = 4,
  EkSentCt1Received = 5,
  NoHeaderReceived = 6,
  HeaderReceived = 7,
  Ct1Sampled = 8,
  EkReceivedCt1Sampled = 9,
  Ct1Acknowledged = 10,
  Ct2Sampled = 11,
};

struct EpochSecret {
  Epoch epoch = 0;
  Bytes secret;  // 32 bytes
};

class Braid {
 public:
  // A sends the first key, B encapsulates to it; both start in epoch 1.
  static Braid start_sending_key(ByteView authentication_key);
  static Braid start_receiving_key(ByteView authentication_key);
  static Outcome<Braid> parse(ByteView serialized);

  Braid(const Braid&) = default;
  Braid(Braid&&) = default;
  Braid& operator=(const Braid&) = default;
  Braid& operator=(Braid&&) = default;

  struct Sent {
    Message message;
    std::optional<EpochSecret> secret;  // an epoch this party just completed
  };
  Outcome<Sent> send(const RandomSource& random);
  // A failure leaves the braid in an unspecified state: callers keep a copy.
  Outcome<std::optional<EpochSecret>> receive(const Message& message);

  Phase phase() const { return phase_; }
  Epoch epoch() const { return epoch_; }
  Bytes serialize() const;

 private:
  Braid(Phase phase, Epoch epoch, Authenticator authenticator)
      : phase_(phase), epoch_(epoch), authenticator_(std::move(authenticator)) {}
  void enter(Phase phase);
  Outcome<std::optional<EpochSecret>> receive_in_epoch(const Message& message);
  Outcome<void> take_key_vector_chunk(const chunk_code::Chunk& chunk, bool acknowledged);
  Outcome<void> send_second_ciphertext();
  Outcome<EpochSecret> finish_receiving_ciphertext(const Bytes& ct2_and_mac);

  Phase phase_;
  Epoch epoch_;
  Authenticator authenticator_;
  // What the phase holds, as its serialized form names them.
  SharedBytes key_vector_;           // ek: 1152
  SharedBytes decapsulation_key_;    // dk: 2400
  SharedBytes header_;               // hdr: 64
  SharedBytes encapsulation_state_;  // es: 2080
  SharedBytes ciphertext1_;          // ct1: 960
  std::optional<chunk_code::Encoder> sending_;
  std::optional<chunk_code::Decoder> receiving_;

  friend struct BraidLayout;
};

}  // namespace tessarin::protocol::pq
