#include "protocol/kem/simd.h"

#include <atomic>

namespace tessarin::protocol::simd {

namespace {

Kernel best_supported() {
  if (supports(Kernel::avx512)) return Kernel::avx512;
  if (supports(Kernel::avx2)) return Kernel::avx2;
  return Kernel::portable;
}

std::atomic<Kernel>& chosen() {
  static std::atomic<Kernel> kernel{best_supported()};
  return kernel;
}

}  // namespace

bool supports(Kernel kernel) {
  switch (kernel) {
    case Kernel::portable:
      return true;
    case Kernel::avx2:
      return __builtin_cpu_supports("avx2");
    case Kernel::avx512:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512vl");
  }
  return false;
}

Kernel kernel() { return chosen().load(std::memory_order_relaxed); }

bool use_kernel(Kernel kernel) {
  if (!supports(kernel)) return false;
  chosen().store(kernel, std::memory_order_relaxed);
  return true;
}

}  // namespace tessarin::protocol::simd
