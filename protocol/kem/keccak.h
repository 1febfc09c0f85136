// Keccak-f[1600] on four independent states at once, for hashing the lattice
// KEMs do side by side: Shake4 for the many short SHAKE-128 and SHAKE-256
// streams they draw their matrix and noise from (each instance absorbs one
// input shorter than its rate and squeezes whole blocks), digest_side_by_side
// for up to four SHA3-256 or SHAKE-256 digests of inputs of any length. The
// output is byte for byte that of the one-at-a-time functions.
//
// The permutation runs on 256-bit vectors with AVX-512 or AVX2 where the
// processor has them and on a portable build of the same code elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/bytes.h"
#include "protocol/kem/simd.h"

namespace tessarin::protocol::keccak {

constexpr std::size_t kLanes = 4;
constexpr std::size_t kShake128Rate = 168;  // bytes per block
constexpr std::size_t kShake256Rate = 136;

class Shake4 {
 public:
  // `rate` is kShake128Rate or kShake256Rate; each input has `size` bytes,
  // fewer than the rate. `kernel` must be one the processor supports.
  Shake4(std::size_t rate, const std::uint8_t* const inputs[kLanes], std::size_t size,
         simd::Kernel kernel = simd::kernel());
  ~Shake4();  // wipes the state
  Shake4(const Shake4&) = delete;
  Shake4& operator=(const Shake4&) = delete;

  // The next `blocks` blocks of each stream, rate bytes each, to out[lane].
  void squeeze(std::uint8_t* const out[kLanes], std::size_t blocks);

 private:
  alignas(32) std::uint64_t state_[25][kLanes];
  std::size_t rate_;
  void (*permute_)(std::uint64_t (&state)[25][kLanes]);
};

// One digest for digest_side_by_side: SHA3-256 or SHAKE-256 (both of rate
// 136) of `input`, its first `size` bytes (at most 136) to `out`.
struct Digest {
  enum class Function { sha3_256, shake256 };
  Function function;
  ByteView input;
  std::uint8_t* out;
  std::size_t size;
};

// Up to four digests at once; each lane stops at the end of its own input.
void digest_side_by_side(const Digest* digests, std::size_t count, simd::Kernel kernel = simd::kernel());

}  // namespace tessarin::protocol::keccak
