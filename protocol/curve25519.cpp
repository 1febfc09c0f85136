#include "protocol/curve25519.h"

#include <sodium.h>

#include <cstring>

namespace tessarin::protocol::curve25519 {

namespace {

// Arithmetic modulo p = 2^255 - 19 in five 51-bit limbs. Every operation runs
// the same instructions whatever the values: no branch or index depends on them.

struct Fe {
  std::uint64_t v[5];
};

constexpr std::uint64_t kMask51 = (std::uint64_t{1} << 51) - 1;

std::uint64_t load64(const std::uint8_t* s) {
  std::uint64_t x = 0;
  for (int i = 7; i >= 0; --i) x = (x << 8) | s[i];
  return x;
}

Fe fe_from_bytes(const std::uint8_t* s) {  // bit 255 ignored
  return Fe{{load64(s) & kMask51, (load64(s + 6) >> 3) & kMask51, (load64(s + 12) >> 6) & kMask51,
             (load64(s + 19) >> 1) & kMask51, (load64(s + 24) >> 12) & kMask51}};
}

void fe_carry(Fe& h) {
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < 4; ++i) {
      h.v[i + 1] += h.v[i] >> 51;
      h.v[i] &= kMask51;
    }
    h.v[0] += 19 * (h.v[4] >> 51);
    h.v[4] &= kMask51;
  }
}

Fe fe_add(const Fe& a, const Fe& b) {
  Fe h;
  for (int i = 0; i < 5; ++i) h.v[i] = a.v[i] + b.v[i];
  fe_carry(h);
  return h;
}

Fe fe_sub(const Fe& a, const Fe& b) {  // a + 2p - b; inputs carried
  Fe h;
  h.v[0] = a.v[0] + 0xfffffffffffdaULL - b.v[0];
  for (int i = 1; i < 5; ++i) h.v[i] = a.v[i] + 0xffffffffffffeULL - b.v[i];
  fe_carry(h);
  return h;
}

using u128 = unsigned __int128;

// Carries the five 128-bit column sums of a product into limbs. Inputs come
// with limbs below 2^51 + 2^15 (what this and fe_carry leave), so no column
// reaches 2^109 and 19 times the top carry fits in 64 bits; the last step
// leaves limb 1 at most 2^15 above 2^51, the others below it.
Fe fe_reduce(u128 r[5]) {
  for (int i = 0; i < 4; ++i) {
    r[i + 1] += r[i] >> 51;
    r[i] &= kMask51;
  }
  Fe h;
  for (int i = 0; i < 5; ++i) h.v[i] = static_cast<std::uint64_t>(r[i] & kMask51);
  h.v[0] += 19 * static_cast<std::uint64_t>(r[4] >> 51);
  h.v[1] += h.v[0] >> 51;
  h.v[0] &= kMask51;
  return h;
}

Fe fe_mul(const Fe& a, const Fe& b) {
  const std::uint64_t* x = a.v;
  const std::uint64_t* y = b.v;
  const std::uint64_t y1 = 19 * y[1], y2 = 19 * y[2], y3 = 19 * y[3], y4 = 19 * y[4];
  u128 r[5];
  r[0] = (u128)x[0] * y[0] + (u128)x[1] * y4 + (u128)x[2] * y3 + (u128)x[3] * y2 + (u128)x[4] * y1;
  r[1] = (u128)x[0] * y[1] + (u128)x[1] * y[0] + (u128)x[2] * y4 + (u128)x[3] * y3 + (u128)x[4] * y2;
  r[2] = (u128)x[0] * y[2] + (u128)x[1] * y[1] + (u128)x[2] * y[0] + (u128)x[3] * y4 + (u128)x[4] * y3;
  r[3] = (u128)x[0] * y[3] + (u128)x[1] * y[2] + (u128)x[2] * y[1] + (u128)x[3] * y[0] + (u128)x[4] * y4;
  r[4] = (u128)x[0] * y[4] + (u128)x[1] * y[3] + (u128)x[2] * y[2] + (u128)x[3] * y[1] + (u128)x[4] * y[0];
  return fe_reduce(r);
}

// a^2 with each cross product computed once: 15 products where fe_mul takes 25.
Fe fe_sq(const Fe& a) {
  const std::uint64_t* x = a.v;
  const std::uint64_t x0_2 = 2 * x[0], x1_2 = 2 * x[1];
  const std::uint64_t x2_38 = 38 * x[2], x3_19 = 19 * x[3], x4_19 = 19 * x[4], x4_38 = 38 * x[4];
  u128 r[5];
  r[0] = (u128)x[0] * x[0] + (u128)x[1] * x4_38 + (u128)x2_38 * x[3];
  r[1] = (u128)x0_2 * x[1] + (u128)x[2] * x4_38 + (u128)x[3] * x3_19;
  r[2] = (u128)x0_2 * x[2] + (u128)x[1] * x[1] + (u128)x[3] * x4_38;
  r[3] = (u128)x0_2 * x[3] + (u128)x1_2 * x[2] + (u128)x[4] * x4_19;
  r[4] = (u128)x0_2 * x[4] + (u128)x1_2 * x[3] + (u128)x[2] * x[2];
  return fe_reduce(r);
}

Fe fe_square_times(Fe a, int times) {
  for (int i = 0; i < times; ++i) a = fe_sq(a);
  return a;
}

// a^(p-2) = a^-1 (and 0 for 0), by the usual chain of 254 squarings and
// 11 multiplications for the exponent 2^255 - 21.
Fe fe_invert(const Fe& z) {
  const Fe z2 = fe_sq(z);
  const Fe z9 = fe_mul(fe_square_times(z2, 2), z);
  const Fe z11 = fe_mul(z9, z2);
  const Fe z_5_0 = fe_mul(fe_sq(z11), z9);               // z^(2^5 - 1)
  const Fe z_10_0 = fe_mul(fe_square_times(z_5_0, 5), z_5_0);
  const Fe z_20_0 = fe_mul(fe_square_times(z_10_0, 10), z_10_0);
  const Fe z_40_0 = fe_mul(fe_square_times(z_20_0, 20), z_20_0);
  const Fe z_50_0 = fe_mul(fe_square_times(z_40_0, 10), z_10_0);
  const Fe z_100_0 = fe_mul(fe_square_times(z_50_0, 50), z_50_0);
  const Fe z_200_0 = fe_mul(fe_square_times(z_100_0, 100), z_100_0);
  const Fe z_250_0 = fe_mul(fe_square_times(z_200_0, 50), z_50_0);  // z^(2^250 - 1)
  return fe_mul(fe_square_times(z_250_0, 5), z11);
}

void fe_to_bytes(std::uint8_t* s, Fe h) {
  fe_carry(h);
  // Subtract p once if h >= p: q is 1 exactly when h + 19 overflows 2^255.
  std::uint64_t q = (h.v[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (h.v[i] + q) >> 51;
  h.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    h.v[i + 1] += h.v[i] >> 51;
    h.v[i] &= kMask51;
  }
  h.v[4] &= kMask51;
  std::memset(s, 0, 32);
  for (int bit = 0, limb = 0; limb < 5; ++limb, bit += 51)
    for (int k = 0; k < 51; ++k)
      s[(bit + k) / 8] |= static_cast<std::uint8_t>(((h.v[limb] >> k) & 1) << ((bit + k) % 8));
}

}  // namespace

// Edwards y = (u - 1) / (u + 1) for a Montgomery u, with the given sign bit.
Point edwards_from_montgomery(const std::uint8_t* u, std::uint8_t sign_bit) {
  const Fe one{{1, 0, 0, 0, 0}};
  const Fe x = fe_from_bytes(u);
  const Fe y = fe_mul(fe_sub(x, one), fe_invert(fe_add(x, one)));
  Point point{};
  fe_to_bytes(point.data(), y);
  point[31] |= sign_bit;
  return point;
}

Point montgomery_from_edwards(const std::uint8_t* point) {
  const Fe one{{1, 0, 0, 0, 0}};
  const Fe y = fe_from_bytes(point);
  const Fe u = fe_mul(fe_add(one, y), fe_invert(fe_sub(one, y)));
  Point out{};
  fe_to_bytes(out.data(), u);
  return out;
}

bool montgomery_matches_edwards(const std::uint8_t* u, const std::uint8_t* point) {
  const Fe one{{1, 0, 0, 0, 0}};
  const Fe y = fe_from_bytes(point);
  const Fe left = fe_mul(fe_from_bytes(u), fe_sub(one, y));
  const Fe right = fe_add(one, y);
  Point left_bytes{}, right_bytes{};
  fe_to_bytes(left_bytes.data(), left);
  fe_to_bytes(right_bytes.data(), right);
  return sodium_memcmp(left_bytes.data(), right_bytes.data(), kPointSize) == 0;
}

}  // namespace tessarin::protocol::curve25519
