// JSON that comes from outside the program (GIF answers, the update manifest),
// read with its nesting bounded before anything walks or re-serializes it:
// the JSON library's dump and comparisons recurse once per level, so a
// document nested a few thousand levels deep would overflow the stack.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessarin::app {

// Far beyond any answer we read (a GIF answer nests about five levels).
inline constexpr std::size_t kMaxJsonDepth = 64;

// The parsed document, or why it cannot be read: nested deeper than
// kMaxJsonDepth, malformed, or holding a number out of range. Never throws.
std::expected<nlohmann::json, std::string> parse_bounded_json(std::string_view text);

}  // namespace tessarin::app
