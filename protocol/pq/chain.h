// The post-quantum ratchet's key chain: a root key that every completed epoch
// advances, and per epoch a sending and a receiving chain of message keys.
// Keys of skipped messages are kept, within the chain parameters, for
// messages that arrive out of order; each key is handed out once.
#pragma once

#include <cstdint>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "protocol/bytes.h"
#include "protocol/pq/authenticator.h"
#include "protocol/pq/chain_internal.h"
#include "protocol/pq/error.h"

namespace tessarin::protocol::pq {

// Which way the first epoch's key exchange runs: the party that starts a
// session is A (it sends the first key).
enum class Direction : std::uint8_t { AToB = 0, BToA = 1 };

// Zero in either field means the default; that is also how the serialized
// state stores a default value.
struct ChainParams {
  std::uint32_t max_jump = 0;      // a message index at most this far ahead of the chain
  std::uint32_t max_ooo_keys = 0;  // skipped keys kept back to this many indices

  static constexpr std::uint32_t kDefaultMaxJump = 25'000;
  static constexpr std::uint32_t kDefaultMaxOutOfOrderKeys = 2'000;
  // Bounds the memory of kept keys (36 bytes each) whatever a state says.
  static constexpr std::uint32_t kMaxOutOfOrderKeysLimit = 1u << 20;

  std::uint32_t jump_limit() const { return max_jump ? max_jump : kDefaultMaxJump; }
  std::uint32_t out_of_order_limit() const { return max_ooo_keys ? max_ooo_keys : kDefaultMaxOutOfOrderKeys; }
  // The same parameters with any default value written as zero.
  ChainParams normalized() const;
  Bytes serialize() const;
  static Outcome<ChainParams> parse(ByteView serialized);
};

constexpr std::size_t kMessageKeySize = 32;
using MessageKey = std::array<std::uint8_t, kMessageKeySize>;

class Chain {
 public:
  static Chain start(ByteView initial_key, Direction direction, ChainParams params);
  static Outcome<Chain> parse(ByteView serialized);

  Chain(const Chain&) = default;
  Chain(Chain&&) = default;
  Chain& operator=(const Chain&) = default;
  Chain& operator=(Chain&&) = default;
  ~Chain();  // wipes the root key (each half wipes its own keys)

  // Mixes in the secret of the epoch after the current one.
  Outcome<void> add_epoch(Epoch epoch, ByteView secret);
  // The next sending key of `epoch` with its index (from 1). Moving to a later
  // epoch drops sending keys of older ones and all but one older epoch.
  Outcome<std::pair<std::uint32_t, MessageKey>> send_key(Epoch epoch);
  Outcome<MessageKey> receive_key(Epoch epoch, std::uint32_t index);

  Epoch current_epoch() const { return current_epoch_; }
  Bytes serialize() const;

 private:
  // Keys of skipped messages: (index big-endian, key) records of 36 bytes,
  // kept in exactly the order the serialized state holds them.
  struct KeptKeys {
    Bytes records;
    void add(std::uint32_t index, ByteView key);
    void drop_older_than(std::uint32_t newest, const ChainParams& params);
    Outcome<MessageKey> take(std::uint32_t index, std::uint32_t counter, const ChainParams& params);
    void remove_at(std::size_t offset);
    void wipe();  // wipes and empties
  };
  using Key = MessageKey;
  struct Half {
    std::uint32_t counter = 0;
    std::optional<Key> next;  // none once the epoch's sending is over
    KeptKeys kept;
    Half() = default;
    Half(const Half&) = default;
    Half(Half&&) = default;
    // Wipe the keys they replace before the storage is reused or freed.
    Half& operator=(const Half& other);
    Half& operator=(Half&& other) noexcept;
    ~Half() { clear(); }  // wipes its keys, wherever the links move or end
    void clear();          // wipes and empties
    Outcome<std::pair<std::uint32_t, MessageKey>> advance();
    Outcome<MessageKey> key_at(std::uint32_t index, const ChainParams& params);
  };
  struct Link {
    Half send;
    Half receive;
    void clear() {
      send.clear();
      receive.clear();
    }
  };
  // The kept epochs' links, oldest first. A chain keeps a few (the one before
  // its sending epoch, that epoch, any received since), held inline so that
  // the copy of the chain made for every message allocates nothing; a longer
  // list, as a stored state may hold, moves to the heap.
  using Links = InlineLinks<Link, 3>;

  Chain() = default;
  void push_link(ByteView derived96);
  Outcome<std::size_t> link_index(Epoch epoch) const;

  Direction direction_ = Direction::AToB;
  Epoch current_epoch_ = 0;
  Epoch send_epoch_ = 0;
  Links links_;  // epochs current_epoch_ - links_.size() + 1 .. current_epoch_
  Key next_root_{};
  ChainParams params_;
};

}  // namespace tessarin::protocol::pq
