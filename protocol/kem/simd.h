// Which instruction-set build of our vector code runs. The lattice
// arithmetic and the four-lane Keccak are each compiled for the baseline
// x86-64 and for AVX2 (the Keccak also for AVX-512 on 256-bit vectors); the
// best build this processor supports runs unless a test asks for another, to
// compare the builds on the same inputs.
#pragma once

namespace tessarin::protocol::simd {

enum class Kernel { portable, avx2, avx512 };

// True when this processor can run the kernel (portable always can).
bool supports(Kernel kernel);

// The kernel in use: the best supported one unless use_kernel chose another.
Kernel kernel();

// For tests: run `kernel` from now on in this process; false, and no change,
// when the processor does not support it.
bool use_kernel(Kernel kernel);

}  // namespace tessarin::protocol::simd
