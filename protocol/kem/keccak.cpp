// Keccak-f[1600] on four states at once: lane w of every state sits in one
// 256-bit vector of four 64-bit words, so each step of a round is one vector
// operation for all four. The round is written once and compiled three
// times: for the baseline instruction set, for AVX2, and for AVX-512 on the
// same 256-bit vectors (one-instruction rotations and three-input logic).
#include "protocol/kem/keccak.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tessarin::protocol::keccak {

namespace {

static_assert(std::endian::native == std::endian::little, "lanes are loaded as little-endian words");

using Words = std::uint64_t __attribute__((vector_size(32)));
using State = std::uint64_t[25][kLanes];

// Round constants, from the degree-8 LFSR that defines them.
constexpr std::array<std::uint64_t, 24> round_constants() {
  std::array<std::uint64_t, 24> constants{};
  std::uint32_t lfsr = 1;
  for (auto& constant : constants)
    for (int j = 0; j < 7; ++j) {
      if (lfsr & 1) constant ^= std::uint64_t{1} << ((1 << j) - 1);
      lfsr = ((lfsr << 1) ^ ((lfsr >> 7) * 0x71)) & 0xff;
    }
  return constants;
}
constexpr auto kRoundConstants = round_constants();

// Rotation of lane x + 5y, from the walk (x, y) -> (y, 2x + 3y) that starts
// at (1, 0) with triangular offsets.
constexpr std::array<int, 25> rotations() {
  std::array<int, 25> r{};
  int x = 1, y = 0;
  for (int t = 0; t < 24; ++t) {
    r[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
    const int next_y = (2 * x + 3 * y) % 5;
    x = y;
    y = next_y;
  }
  return r;
}
constexpr auto kRotations = rotations();

// Where pi moves lane x + 5y: to y + 5 (2x + 3y).
constexpr std::array<int, 25> destinations() {
  std::array<int, 25> d{};
  for (int x = 0; x < 5; ++x)
    for (int y = 0; y < 5; ++y) d[x + 5 * y] = y + 5 * ((2 * x + 3 * y) % 5);
  return d;
}
constexpr auto kDestinations = destinations();

using SignedWords = std::int64_t __attribute__((vector_size(32)));
using Bytes32 = std::uint8_t __attribute__((vector_size(32)));

// Rotation left by R. Without AVX-512's rotation instruction a rotation is
// two shifts, and vector shifts are the scarce operation on some processors
// (one execution port, two steps for a 256-bit vector). With AvoidShifts the
// rotations that need none take other instructions: by 1 a doubling plus the
// carried top bit (a compare's mask subtracted), by whole bytes a byte
// shuffle within each word. The baseline build has neither the 64-bit
// compare nor the byte shuffle, and AVX-512 rotates in one instruction.
template <int R, bool AvoidShifts>
inline __attribute__((always_inline)) void rotate(const Words& a, Words& out) {
  if constexpr (R == 0) {
    out = a;
  } else if constexpr (R == 1 && AvoidShifts) {
    out = (a + a) - reinterpret_cast<Words>(reinterpret_cast<SignedWords>(a) < 0);
  } else if constexpr (R % 8 == 0 && AvoidShifts) {
    constexpr int kBytes = R / 8;
    constexpr auto index = [](int i) { return static_cast<std::uint8_t>(i / 8 * 8 + (i % 8 + 8 - kBytes) % 8); };
    out = reinterpret_cast<Words>(__builtin_shuffle(
        reinterpret_cast<Bytes32>(a),
        Bytes32{index(0),  index(1),  index(2),  index(3),  index(4),  index(5),  index(6),  index(7),
                index(8),  index(9),  index(10), index(11), index(12), index(13), index(14), index(15),
                index(16), index(17), index(18), index(19), index(20), index(21), index(22), index(23),
                index(24), index(25), index(26), index(27), index(28), index(29), index(30), index(31)}));
  } else {
    out = (a << R) | (a >> (64 - R));
  }
}

template <bool AvoidShifts, std::size_t... I>
inline __attribute__((always_inline)) void rho_pi(const Words (&a)[25], Words (&b)[25], std::index_sequence<I...>) {
  (rotate<kRotations[I], AvoidShifts>(a[I], b[kDestinations[I]]), ...);
}

template <bool AvoidShifts>
inline __attribute__((always_inline)) void permute_rounds(State& state) {
  // Word by word: as one 800-byte copy the compiler emits a string move,
  // slower than 25 vector loads.
  Words a[25];
  for (int i = 0; i < 25; ++i) std::memcpy(&a[i], state[i], sizeof a[i]);
  for (const std::uint64_t constant : kRoundConstants) {
    // theta
    Words c[5];
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) {
      Words d;
      rotate<1, AvoidShifts>(c[(x + 1) % 5], d);
      d ^= c[(x + 4) % 5];
      for (int y = 0; y < 25; y += 5) a[x + y] ^= d;
    }
    // rho and pi
    Words b[25];
    rho_pi<AvoidShifts>(a, b, std::make_index_sequence<25>{});
    // chi
    for (int y = 0; y < 25; y += 5)
      for (int x = 0; x < 5; ++x) a[x + y] = b[x + y] ^ (~b[(x + 1) % 5 + y] & b[(x + 2) % 5 + y]);
    // iota
    a[0] ^= constant;
  }
  for (int i = 0; i < 25; ++i) std::memcpy(state[i], &a[i], sizeof a[i]);
}

void permute_portable(State& state) { permute_rounds<false>(state); }

__attribute__((target("avx2"))) void permute_avx2(State& state) { permute_rounds<true>(state); }

__attribute__((target("avx2,avx512f,avx512vl"))) void permute_avx512(State& state) { permute_rounds<false>(state); }

using Permutation = void (*)(State&);

// A permutation leaves copies of its lanes in its stack frame (the working
// copy of the state and the spills of its registers). Those copies only matter
// once the state itself is wiped, so rather than clearing them after every
// permutation, the owner of a state calls this once when done with it, at the
// depth the permutations ran: it overwrites well more stack than their frame
// takes (under 2 KiB).
__attribute__((noinline)) void wipe_permutation_stack() {
  std::uint8_t scratch[4096];
  sodium_memzero(scratch, sizeof scratch);
}

Permutation permutation_for(simd::Kernel kernel) {
  switch (kernel) {
    case simd::Kernel::avx512:
      return permute_avx512;
    case simd::Kernel::avx2:
      return permute_avx2;
    case simd::Kernel::portable:
      break;
  }
  return permute_portable;
}

}  // namespace

Shake4::Shake4(std::size_t rate, const std::uint8_t* const inputs[kLanes], std::size_t size, simd::Kernel kernel)
    : state_{}, rate_(rate), permute_(permutation_for(kernel)) {
  // The padded block below holds one input and its padding: a caller passing
  // more would write past it.
  if ((rate != kShake128Rate && rate != kShake256Rate) || size >= rate) {
    std::fputs("keccak::Shake4: input does not fit one block of the rate\n", stderr);
    std::abort();
  }
  // One padded block per instance: input, the SHAKE domain bits, the final bit.
  std::uint8_t block[kShake128Rate];
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    std::memset(block, 0, rate_);
    if (size != 0) std::memcpy(block, inputs[lane], size);
    block[size] ^= 0x1f;
    block[rate_ - 1] ^= 0x80;
    for (std::size_t w = 0; w < rate_ / 8; ++w) std::memcpy(&state_[w][lane], block + 8 * w, 8);
  }
  sodium_memzero(block, sizeof block);
}

Shake4::~Shake4() {
  sodium_memzero(state_, sizeof state_);
  wipe_permutation_stack();
}

void Shake4::squeeze(std::uint8_t* const out[kLanes], std::size_t blocks) {
  for (std::size_t at = 0; at < blocks * rate_; at += rate_) {
    permute_(state_);
    for (std::size_t lane = 0; lane < kLanes; ++lane)
      for (std::size_t w = 0; w < rate_ / 8; ++w) std::memcpy(out[lane] + at + 8 * w, &state_[w][lane], 8);
  }
}

void digest_side_by_side(const Digest* digests, std::size_t count, simd::Kernel kernel) {
  constexpr std::size_t kRate = kShake256Rate;
  const Permutation permute = permutation_for(kernel);
  alignas(32) State state{};
  // Blocks per lane, the last one padded (a whole block of padding when the
  // input fills its blocks exactly).
  std::size_t blocks[kLanes] = {};
  std::size_t most = 0;
  for (std::size_t lane = 0; lane < count; ++lane) {
    blocks[lane] = digests[lane].input.size() / kRate + 1;
    most = std::max(most, blocks[lane]);
  }
  std::uint8_t block[kRate];
  for (std::size_t b = 0; b < most; ++b) {
    for (std::size_t lane = 0; lane < count; ++lane) {
      if (b >= blocks[lane]) continue;
      const ByteView input = digests[lane].input;
      const std::size_t take = std::min(kRate, input.size() - b * kRate);
      std::memset(block, 0, kRate);
      if (take != 0) std::memcpy(block, input.data() + b * kRate, take);
      if (b + 1 == blocks[lane]) {
        block[take] ^= digests[lane].function == Digest::Function::sha3_256 ? 0x06 : 0x1f;
        block[kRate - 1] ^= 0x80;
      }
      for (std::size_t w = 0; w < kRate / 8; ++w) {
        std::uint64_t word;
        std::memcpy(&word, block + 8 * w, 8);
        state[w][lane] ^= word;
      }
    }
    permute(state);
    for (std::size_t lane = 0; lane < count; ++lane) {
      if (b + 1 != blocks[lane]) continue;
      for (std::size_t w = 0; w < kRate / 8; ++w) std::memcpy(block + 8 * w, &state[w][lane], 8);
      std::memcpy(digests[lane].out, block, std::min(digests[lane].size, kRate));
    }
  }
  sodium_memzero(block, sizeof block);
  sodium_memzero(state, sizeof state);
  wipe_permutation_stack();
}

}  // namespace tessarin::protocol::keccak
