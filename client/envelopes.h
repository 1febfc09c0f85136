// The formats inside every sealed message.
//
// Padded plaintext: L (4 bytes big-endian) | content (L bytes) | zero bytes,
//   L + 4 rounded up to a multiple of 256, at least 256.
// MessageEnvelope: frame list [own username or empty, text, descriptor list].
// ControlMessage:  frame list [CONTROL_MARKER, kind (2 ASCII bytes), payload].
// AttachmentDescriptor: frame list [blob id (32 lower-case hex), key (32),
//   file name, media type, declared size (8 bytes big-endian)].
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/bytes.h"

namespace tessarin::client {

constexpr std::size_t kPaddingBlock = 256;
constexpr std::array<std::uint8_t, 4> CONTROL_MARKER = {0x01, 0x63, 0x74, 0x6C};
constexpr std::size_t kBlobKeySize = 32;
constexpr std::size_t kBlobIdChars = 32;

constexpr std::string_view kControlFriendRequest = "fr";
constexpr std::string_view kControlFriendAccept = "fa";
constexpr std::string_view kControlDisappearing = "dt";

Bytes pad_plaintext(ByteView content);
// The content, or none when the length field is missing or runs past the end.
std::optional<Bytes> unpad_plaintext(ByteView padded);

// Read form of a descriptor.
struct AttachmentDescriptor {
  std::string filename;
  std::string mime;
  std::string id;  // always 32 lower-case hex characters once read
  std::uint64_t size = 0;
  std::array<std::uint8_t, kBlobKeySize> key{};

  bool operator==(const AttachmentDescriptor&) const = default;
};

Bytes encode_descriptor(const AttachmentDescriptor& descriptor);
// None for anything but five items with a 32-byte key, an 8-byte size and a
// blob id of 32 lower-case hex characters: the id goes into a request path,
// so nothing else may come through.
std::optional<AttachmentDescriptor> decode_descriptor(ByteView bytes);

Bytes build_message_envelope(std::string_view username, std::string_view text,
                             const std::vector<AttachmentDescriptor>& attachments);
Bytes build_control_message(std::string_view kind, ByteView payload);

struct ReceivedMessage {
  std::string username;  // claimed by the sender
  std::string text;
  std::vector<AttachmentDescriptor> attachments;
  std::size_t malformed_attachments = 0;  // descriptors dropped as unreadable

  bool operator==(const ReceivedMessage&) const = default;
};
struct ReceivedControl {
  std::string kind;     // "fr", "fa" or "dt"
  std::string payload;  // username, or the timer's seconds in decimal
};
using ReceivedContent = std::variant<ReceivedMessage, ReceivedControl>;

// Reads an unpadded content; none when it is neither form (not three items,
// an unknown control kind, a descriptor list that is not a frame list).
// Texts are decoded as UTF-8 with U+FFFD for invalid sequences.
std::optional<ReceivedContent> read_content(ByteView content);

}  // namespace tessarin::client
