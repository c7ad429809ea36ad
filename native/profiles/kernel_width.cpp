#include "profiles/kernel_width.hpp"

#include <atomic>

namespace velkarinth::profiles {

namespace {

// The processor's instructions (with the operating system's saving of their
// registers): the AVX-512 kernels use the foundation, doubleword/quadword and
// vector-length parts.
bool has(KernelWidth width) {
  __builtin_cpu_init();
  switch (width) {
    case KernelWidth::sse2: return true;
    case KernelWidth::avx2: return __builtin_cpu_supports("avx2");
    case KernelWidth::avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
             __builtin_cpu_supports("avx512vl");
  }
  return false;
}

std::atomic<KernelWidth>& selected() {
  static std::atomic<KernelWidth> width{has(KernelWidth::avx512) ? KernelWidth::avx512
                                        : has(KernelWidth::avx2) ? KernelWidth::avx2
                                                                 : KernelWidth::sse2};
  return width;
}

}  // namespace

KernelWidth kernel_width() { return selected().load(std::memory_order_relaxed); }

bool use_kernel_width(KernelWidth width) {
  if (!has(width)) return false;
  selected().store(width, std::memory_order_relaxed);
  return true;
}

}  // namespace velkarinth::profiles
