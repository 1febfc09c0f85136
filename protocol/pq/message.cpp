/*
 * Writes and reads the ratchet's wire message: a version byte, then epoch and index as base-128
 * varints with the low group first, then a kind byte, then a chunk for the chunk kinds. Parsing
 * refuses each out-of-range field as MessageDecode and leaves trailing bytes unread.
 */
#include "protocol/pq/message.h"

#include <algorithm>

namespace tessarin::protocol::pq {
namespace {

constexpr std::size_t kMaxVarintSize = 10;

void append_varint(Bytes& out, std::uint64_t value) {
  // Seven bits per byte, low group first, with the high bit set on every byte but the last: 300
  // becomes 0xAC 0x02.
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

std::optional<std::uint64_t> read_varint(ByteView in, std::size_t& at) {
  std::uint64_t value = 0;
  // Ten bytes carry 70 bits, enough for 64. A varint still unterminated after ten bytes, or at the
  // end of the input, yields nullopt and leaves `at` where it was.
  for (std::size_t i = 0; i < kMaxVarintSize && at + i < in.size(); ++i) {
    const std::uint8_t byte = in[at + i];
    value |= std::uint64_t{byte & 0x7fu} << (7 * i);
    if ((byte & 0x80) == 0) {
      at += i + 1;
      return value;
    }
  }
  return std::nullopt;
}

bool carries_chunk(MessageKind kind) {
  return kind != MessageKind::None && kind != MessageKind::Ct1Ack;
}

auto malformed(const char* what) { return refuse(FailureKind::MessageDecode, std::string("message: ") + what); }

}  // namespace

Bytes serialize_message(const Message& message, std::uint32_t index) {
  Bytes out;
  out.reserve(4 + 3 + chunk_code::kChunkDataSize);
  out.push_back(kVersion1);
  append_varint(out, message.epoch);
  append_varint(out, index);
  out.push_back(static_cast<std::uint8_t>(message.kind));
  if (carries_chunk(message.kind) && message.chunk) {
    append_varint(out, message.chunk->index);
    out.insert(out.end(), message.chunk->data.begin(), message.chunk->data.end());
  }
  return out;
}

Outcome<ParsedMessage> parse_message(ByteView in) {
  if (in.empty() || in[0] != kVersion1) return malformed("not version 1");
  std::size_t at = 1;
  ParsedMessage parsed;
  const auto epoch = read_varint(in, at);
  // Epochs start at 1, so zero never parses.
  if (!epoch || *epoch == 0) return malformed("bad epoch");
  const auto index = read_varint(in, at);
  if (!index || *index > UINT32_MAX) return malformed("bad index");
  // The kind byte must exist, and values above Ct2 (6) are refused before the cast.
  if (at >= in.size() || in[at] > static_cast<std::uint8_t>(MessageKind::Ct2)) return malformed("bad kind");
  parsed.message.epoch = *epoch;
  parsed.index = static_cast<std::uint32_t>(*index);
  parsed.message.kind = static_cast<MessageKind>(in[at++]);
  if (carries_chunk(parsed.message.kind)) {
    const auto chunk_index = read_varint(in, at);
    if (!chunk_index || *chunk_index > UINT16_MAX) return malformed("bad chunk index");
    // Exactly 32 bytes after the chunk index are taken as data; any further bytes are ignored.
    if (in.size() - at < chunk_code::kChunkDataSize) return malformed("truncated chunk");
    chunk_code::Chunk chunk;
    chunk.index = static_cast<std::uint16_t>(*chunk_index);
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(at), chunk.data.size(), chunk.data.begin());
    parsed.message.chunk = chunk;
  }
  return parsed;
}

}  // namespace tessarin::protocol::pq
