/*
 * Builds GF(2^16) power and logarithm tables once, on first use, and multiplies and divides
 * through them. A product is the power at the sum of the operands' logarithms; a quotient is the
 * power at their difference.
 */
#include "protocol/pq/gf16.h"

#include <array>
#include <cstdlib>

namespace tessarin::protocol::gf16 {
namespace {

// x generates the multiplicative group (the field polynomial is primitive),
// so every non-zero element is a power of x: multiplication adds logarithms.
struct Tables {
  std::array<std::uint16_t, 2 * kGroupOrder> power{};
  std::array<std::uint16_t, 65536> log{};

  Tables() {
    std::uint32_t value = 1;
    for (std::uint32_t i = 0; i < kGroupOrder; ++i) {
      power[i] = static_cast<std::uint16_t>(value);
      // Each power is stored twice, so a sum of two logarithms (up to 2 * 65534) indexes the table
      // without a modulo.
      power[i + kGroupOrder] = static_cast<std::uint16_t>(value);
      log[value] = static_cast<std::uint16_t>(i);
      value <<= 1;
      // Multiplying by x shifts left; if bit 16 gets set, XOR with the field polynomial brings the
      // value back below 2^16.
      if (value & 0x10000) value ^= kFieldPolynomial;
    }
  }
};

const Tables& tables() {
  static const Tables instance;
  return instance;
}

}  // namespace

const std::uint16_t* power_table() { return tables().power.data(); }
const std::uint16_t* log_table() { return tables().log.data(); }

std::uint16_t multiply(std::uint16_t a, std::uint16_t b) {
  if (a == 0 || b == 0) return 0;
  const Tables& t = tables();
  return t.power[std::uint32_t{t.log[a]} + t.log[b]];
}

std::uint16_t divide(std::uint16_t a, std::uint16_t b) {
  if (b == 0) std::abort();
  if (a == 0) return 0;
  const Tables& t = tables();
  // Adding kGroupOrder keeps the index non-negative: log[a] = 3 and log[b] = 5 read power[65533],
  // which is x^-2.
  return t.power[std::uint32_t{t.log[a]} + kGroupOrder - t.log[b]];
}

Scaler::Scaler(std::uint16_t factor)
    : power_(tables().power.data()), log_(tables().log.data()), factor_log_(log_[factor]), zero_(factor == 0) {}

}  // namespace tessarin::protocol::gf16
