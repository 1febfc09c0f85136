#include "client/envelopes.h"

#include <algorithm>

#include "client/text.h"
#include "wire/frames.h"

namespace tessarin::client {
namespace {

Bytes u64_be(std::uint64_t value) {
  Bytes out(8);
  for (std::size_t i = 0; i < 8; ++i) {
    out[i] = static_cast<std::uint8_t>(value >> (8 * (7 - i)));
  }
  return out;
}

std::uint64_t read_u64_be(ByteView eight) {
  std::uint64_t value = 0;
  for (std::uint8_t byte : eight) {
    value = (value << 8) | byte;
  }
  return value;
}

bool is_control_kind(std::string_view kind) {
  return kind == kControlFriendRequest || kind == kControlFriendAccept || kind == kControlDisappearing;
}

}  // namespace

Bytes pad_plaintext(ByteView content) {
  const std::size_t framed = content.size() + 4;
  const std::size_t total = std::max(kPaddingBlock, (framed + kPaddingBlock - 1) / kPaddingBlock * kPaddingBlock);
  Bytes out = wire::u32_be(static_cast<std::uint32_t>(content.size()));
  out.reserve(total);
  out.insert(out.end(), content.begin(), content.end());
  out.resize(total, 0);
  return out;
}

std::optional<Bytes> unpad_plaintext(ByteView padded) {
  if (padded.size() < 4) {
    return std::nullopt;
  }
  const auto length = wire::read_u32_be(padded.first(4));
  if (!length || *length > padded.size() - 4) {
    return std::nullopt;
  }
  const auto content = padded.subspan(4, *length);
  return Bytes(content.begin(), content.end());
}

Bytes encode_descriptor(const AttachmentDescriptor& descriptor) {
  return wire::join_frames(std::vector<Bytes>{
      to_bytes(descriptor.id),
      Bytes(descriptor.key.begin(), descriptor.key.end()),
      to_bytes(descriptor.filename),
      to_bytes(descriptor.mime),
      u64_be(descriptor.size),
  });
}

std::optional<AttachmentDescriptor> decode_descriptor(ByteView bytes) {
  auto items = wire::split_frames(bytes);
  if (!items || items->size() != 5) {
    return std::nullopt;
  }
  const Bytes& id = (*items)[0];
  const Bytes& key = (*items)[1];
  const Bytes& size = (*items)[4];
  if (key.size() != kBlobKeySize || size.size() != 8 || id.size() != kBlobIdChars || !is_lower_hex(as_text(id))) {
    return std::nullopt;
  }
  AttachmentDescriptor descriptor;
  descriptor.id = std::string(as_text(id));
  std::copy(key.begin(), key.end(), descriptor.key.begin());
  descriptor.filename = decode_utf8_lossy((*items)[2]);
  descriptor.mime = decode_utf8_lossy((*items)[3]);
  descriptor.size = read_u64_be(size);
  return descriptor;
}

Bytes build_message_envelope(std::string_view username, std::string_view text,
                             const std::vector<AttachmentDescriptor>& attachments) {
  std::vector<Bytes> descriptors;
  descriptors.reserve(attachments.size());
  for (const auto& attachment : attachments) {
    descriptors.push_back(encode_descriptor(attachment));
  }
  return wire::join_frames(std::vector<Bytes>{to_bytes(username), to_bytes(text), wire::join_frames(descriptors)});
}

Bytes build_control_message(std::string_view kind, ByteView payload) {
  return wire::join_frames(std::vector<Bytes>{
      Bytes(CONTROL_MARKER.begin(), CONTROL_MARKER.end()),
      to_bytes(kind),
      Bytes(payload.begin(), payload.end()),
  });
}

std::optional<ReceivedContent> read_content(ByteView content) {
  auto items = wire::split_frames(content);
  if (!items || items->size() != 3) {
    return std::nullopt;
  }
  const Bytes& first = (*items)[0];
  if (std::ranges::equal(first, CONTROL_MARKER)) {
    const std::string_view kind = as_text((*items)[1]);
    if (!is_control_kind(kind)) {
      return std::nullopt;
    }
    return ReceivedControl{std::string(kind), decode_utf8_lossy((*items)[2])};
  }

  auto descriptors = wire::split_frames((*items)[2]);
  if (!descriptors) {
    return std::nullopt;
  }
  ReceivedMessage message;
  message.username = decode_utf8_lossy(first);
  message.text = decode_utf8_lossy((*items)[1]);
  // One unreadable descriptor costs only itself: the text and the other
  // attachments still reach the user, with the loss counted.
  for (const Bytes& item : *descriptors) {
    if (auto descriptor = decode_descriptor(item)) {
      message.attachments.push_back(std::move(*descriptor));
    } else {
      ++message.malformed_attachments;
    }
  }
  return message;
}

}  // namespace tessarin::client
