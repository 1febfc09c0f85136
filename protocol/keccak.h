// Four SHAKE instances run side by side: one Keccak-f[1600] permutation of
// four independent states at once, for the many short SHAKE-128 and SHAKE-256
// streams the lattice KEMs draw their matrix and noise from. Each instance
// absorbs one input shorter than its rate and squeezes whole blocks; the
// output is byte for byte that of SHAKE-128 or SHAKE-256 on each input.
//
// The permutation runs on 256-bit vectors with AVX-512 or AVX2 where the
// processor has them and on a portable build of the same code elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/simd.h"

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

}  // namespace tessarin::protocol::keccak
