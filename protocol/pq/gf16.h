// Arithmetic in GF(2^16) with the field polynomial x^16 + x^12 + x^3 + x + 1
// (0x1100b), the field of the post-quantum ratchet's chunk code. Elements
// are plain 16-bit values; addition is XOR. The values handled here are
// public (they are sent in the clear), so lookup tables are fine.
#pragma once

#include <cstdint>

namespace tessarin::protocol::gf16 {

constexpr std::uint32_t kFieldPolynomial = 0x1100b;

inline std::uint16_t add(std::uint16_t a, std::uint16_t b) { return a ^ b; }
std::uint16_t multiply(std::uint16_t a, std::uint16_t b);
// `b` must not be zero.
std::uint16_t divide(std::uint16_t a, std::uint16_t b);

// The tables behind multiply, for loops that add logarithms themselves:
// power[i] is x^i for i < 2 * 65535, log[v] the i < 65535 with x^i = v for
// a non-zero v (log[0] means nothing).
const std::uint16_t* power_table();
const std::uint16_t* log_table();
constexpr std::uint32_t kGroupOrder = 65535;

// Multiplication by one fixed element, for loops that scale many values by it.
class Scaler {
 public:
  explicit Scaler(std::uint16_t factor);
  std::uint16_t operator()(std::uint16_t value) const {
    if (zero_ || value == 0) return 0;
    return power_[factor_log_ + log_[value]];
  }

 private:
  const std::uint16_t* power_;  // x^i for i < 2 * 65535
  const std::uint16_t* log_;    // i for x^i, per element
  std::uint32_t factor_log_;
  bool zero_;
};

}  // namespace tessarin::protocol::gf16
