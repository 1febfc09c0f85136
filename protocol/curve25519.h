// The two forms of Curve25519's points that keys take: Montgomery u (X25519
// keys, as the protocol carries them) and Edwards points (where XEdDSA signs
// and where libsodium multiplies the base point fastest), and the birational
// map between them: u = (1 + y) / (1 - y), y = (u - 1) / (u + 1). Points are
// 32 little-endian bytes; an Edwards encoding keeps x's sign in bit 255.
// Every function runs the same instructions whatever the values.
#pragma once

#include <array>
#include <cstdint>

namespace tessarin::protocol::curve25519 {

constexpr std::size_t kPointSize = 32;
using Point = std::array<std::uint8_t, kPointSize>;

// The Edwards point with the Montgomery u of `u` (bit 255 ignored) and the
// given sign bit (0 or 0x80) in the encoding's top bit.
Point edwards_from_montgomery(const std::uint8_t* u, std::uint8_t sign_bit);

// The canonical Montgomery u of the Edwards point `point` (its sign bit
// ignored). The point must not be the neutral element (y = 1), which no
// multiple of the base point by a clamped scalar is.
Point montgomery_from_edwards(const std::uint8_t* point);

// Whether `u` (canonical, below p) is the Montgomery u of the Edwards point
// `point`: u (1 - y) = 1 + y, checked without an inversion.
bool montgomery_matches_edwards(const std::uint8_t* u, const std::uint8_t* point);

}  // namespace tessarin::protocol::curve25519
