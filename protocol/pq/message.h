// The post-quantum ratchet's message, as carried in a SignalMessage:
//
//   version (1 byte, 1) | epoch (varint, >= 1) | message index (varint, 32-bit)
//   | kind (1 byte) | [chunk index (varint, 16-bit) | chunk data (32 bytes)]
//
// Kinds Hdr, Ek, EkCt1Ack, Ct1 and Ct2 carry a chunk; None and Ct1Ack do not.
// Bytes after the message are ignored, so that a later version may add some.
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/bytes.h"
#include "protocol/pq/chunk_code.h"
#include "protocol/pq/authenticator.h"
#include "protocol/pq/error.h"

namespace tessarin::protocol::pq {

constexpr std::uint8_t kVersion1 = 1;

enum class MessageKind : std::uint8_t {
  None = 0,      // nothing to send in this phase
  Hdr = 1,       // a chunk of the key header and its MAC
  Ek = 2,        // a chunk of the key vector
  EkCt1Ack = 3,  // a chunk of the key vector; the first ciphertext part arrived
  Ct1Ack = 4,    // the first ciphertext part arrived
  Ct1 = 5,       // a chunk of the first ciphertext part
  Ct2 = 6,       // a chunk of the second ciphertext part and its MAC
};

struct Message {
  Epoch epoch = 1;
  MessageKind kind = MessageKind::None;
  std::optional<chunk_code::Chunk> chunk;  // present exactly for the chunk kinds
};

struct ParsedMessage {
  Message message;
  std::uint32_t index = 0;  // the message key's index in its epoch's chain
};

Bytes serialize_message(const Message& message, std::uint32_t index);
Outcome<ParsedMessage> parse_message(ByteView serialized);

}  // namespace tessarin::protocol::pq
