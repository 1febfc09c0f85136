/*
 * Writes and reads frame lists, where each item is preceded by its length as 4 big-endian bytes.
 * Both join_frames overloads and append_frame get their prefix from length_prefix, which aborts
 * rather than write a length that does not fit 32 bits. split_frames walks the input item by item.
 * It refuses the input as soon as what remains cannot hold a full length field or the item that
 * field announces.
 */
#include "wire/frames.h"

#include <cstdlib>
#include <limits>


namespace tessarin::wire {
namespace {

constexpr std::size_t kLengthSize = kFrameLengthSize;

Bytes length_prefix(std::size_t size) {
  // An item of 4 GiB or more cannot be described by its length field; no
  // caller builds one, and writing a wrong length would corrupt the list.
  if (size > std::numeric_limits<std::uint32_t>::max()) std::abort();
  return u32_be(static_cast<std::uint32_t>(size));
}

template <typename Item>
Bytes join(const std::vector<Item>& items) {
  // Sums every prefix and item first so the output is allocated once.
  std::size_t total = 0;
  for (const auto& item : items) total += kLengthSize + item.size();
  Bytes out;
  out.reserve(total);
  for (const auto& item : items) {
    const Bytes prefix = length_prefix(item.size());
    out.insert(out.end(), prefix.begin(), prefix.end());
    out.insert(out.end(), item.begin(), item.end());
  }
  return out;
}

}  // namespace

Bytes join_frames(const std::vector<ByteView>& items) { return join(items); }
Bytes join_frames(const std::vector<Bytes>& items) { return join(items); }

void append_frame(std::string& list, ByteView item) {
  const Bytes prefix = length_prefix(item.size());
  // Appends to text, so the list can go straight into a string body.
  list.append(prefix.begin(), prefix.end());
  list.append(item.begin(), item.end());
}

std::optional<std::vector<Bytes>> split_frames(ByteView input) {
  std::vector<Bytes> items;
  std::size_t position = 0;
  // Empty input skips the loop and yields the empty list.
  while (position < input.size()) {
    const std::size_t remaining = input.size() - position;
    // One to three stray bytes after the last item end up here.
    if (remaining < kLengthSize) return std::nullopt;
    // The subspan is exactly four bytes, so read_u32_be always has a value.
    const std::uint32_t length = *read_u32_be(input.subspan(position, kLengthSize));
    // Compared against what is left rather than added to position, so a length like 0xFFFFFFFF
    // cannot overflow. For example, 6 bytes with length 3 leaves only 2 after the prefix and is
    // refused.
    if (length > remaining - kLengthSize) return std::nullopt;
    const auto item = input.subspan(position + kLengthSize, length);
    items.emplace_back(item.begin(), item.end());
    // Advances by at least 4 even for an empty item, so the loop ends.
    position += kLengthSize + length;
  }
  return items;
}

Bytes u32_be(std::uint32_t value) {
  // Each cast keeps the low byte after the shift, most significant byte first.
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

std::optional<std::uint32_t> read_u32_be(ByteView four) {
  if (four.size() != 4) return std::nullopt;
  return (std::uint32_t{four[0]} << 24) | (std::uint32_t{four[1]} << 16) | (std::uint32_t{four[2]} << 8) |
         std::uint32_t{four[3]};
}

}  // namespace tessarin::wire
