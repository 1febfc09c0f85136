// The erasure code with which the post-quantum ratchet spreads a message (a
// key header, a key vector, a ciphertext) over fixed-size chunks, one chunk
// per ratchet message.
//
// The message is read as 16-bit big-endian values; value i belongs to lane
// i % 16 at position i / 16. Each lane is the polynomial over GF(2^16) that
// takes those values at x = 0, 1, 2, ...; chunk k carries the 16 lanes'
// values at x = k. So the first chunks are the message itself, later ones are
// redundancy, and any ceil(size / 32) chunks with distinct indices, in any
// order, rebuild the whole. The chunks carry no checksum: whoever decodes
// checks the result (a MAC, a hash) before trusting it.
//
// Encoder and decoder serialize as the ratchet state's PolynomialEncoder and
// PolynomialDecoder protobuf messages.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "protocol/bytes.h"
#include "protocol/error.h"
#include "protocol/pq/chunk_code_internal.h"

namespace tessarin::protocol::chunk_code {

constexpr std::size_t kChunkDataSize = 32;
constexpr std::size_t kLanes = kChunkDataSize / 2;
// Far above the largest message the ratchet sends (a 1152-byte key vector);
// it bounds what a serialized encoder or decoder may make us hold.
constexpr std::size_t kMaxMessageSize = 4096;
constexpr std::size_t kMaxValuesPerLane = kMaxMessageSize / kChunkDataSize;

struct Chunk {
  std::uint16_t index = 0;
  std::array<std::uint8_t, kChunkDataSize> data{};
  bool operator==(const Chunk&) const = default;
};

class Encoder {
 public:
  // `message`: an even number of bytes, kChunkDataSize to kMaxMessageSize.
  static Result<Encoder> encode(ByteView message);
  static Result<Encoder> parse(ByteView serialized);

  // The chunk at the running index (which then advances; 65536 wraps to 0).
  Chunk next_chunk();
  Chunk chunk_at(std::uint16_t index);
  Bytes serialize() const;

 private:
  Encoder() = default;
  // Each lane at x, from its values at 0..n-1 or from its coefficients.
  void evaluate_values(std::uint16_t x, std::array<std::uint16_t, kLanes>& out);
  void evaluate_coefficients(std::uint16_t x, std::array<std::uint16_t, kLanes>& out) const;

  std::uint32_t next_index_ = 0;
  // Lanes hold a parsed encoder's polynomial coefficients, else the values at
  // x = 0..n-1. The serialized form switches from values to coefficients once
  // a chunk past the message has been made (`past_message_`); values are
  // interpolated then, when serialized, and chunks are computed from them.
  bool coefficients_ = false;
  bool past_message_ = false;
  LaneStore<std::uint16_t, kLanes> lanes_;
  // Logarithms of the lanes' values, made with the first chunk past the message.
  std::shared_ptr<const std::vector<std::uint16_t>> value_logs_;
};

class Decoder {
 public:
  // `message_size`: even, kChunkDataSize to kMaxMessageSize.
  static Result<Decoder> for_size(std::size_t message_size);
  static Result<Decoder> parse(ByteView serialized);

  // Keeps what the chunk adds; a repeated index replaces the earlier values.
  // Each lane keeps at most twice the points it needs.
  void add_chunk(const Chunk& chunk);
  // The message once enough distinct chunks have arrived, else nullopt.
  std::optional<Bytes> message() const;
  std::size_t message_size() const { return std::size_t{values_needed_} * 2; }
  Bytes serialize() const;

 private:
  struct Point {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
  };
  Decoder() = default;
  std::size_t needed_in_lane(std::size_t lane) const;
  // Twice the points the longest lane needs: add_chunk keeps no more.
  std::size_t lane_capacity() const;

  std::uint32_t values_needed_ = 0;
  bool complete_ = false;  // carried for the serialized form; a complete decoder yields nothing
  LaneStore<Point, kLanes> lanes_;  // sorted by x, distinct x
};

}  // namespace tessarin::protocol::chunk_code
