// The frame list: the one container format for structured bytes.
// Each item is a 4-byte big-endian length followed by that many bytes, up to
// the end of the input; the empty input is the empty list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/bytes.h"

namespace tessarin::wire {

Bytes join_frames(const std::vector<ByteView>& items);
Bytes join_frames(const std::vector<Bytes>& items);
// Appends one item to a frame list held as text (an HTTP body, say).
void append_frame(std::string& list, ByteView item);
constexpr std::size_t kFrameLengthSize = 4;

// None when the input is not a well-formed frame list; items are copies.
std::optional<std::vector<Bytes>> split_frames(ByteView input);

// 4-byte big-endian unsigned integers, as frame items carry them.
Bytes u32_be(std::uint32_t value);
std::optional<std::uint32_t> read_u32_be(ByteView four);

}  // namespace tessarin::wire
