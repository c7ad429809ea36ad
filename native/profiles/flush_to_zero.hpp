// A scope in which the SSE arithmetic of the calling thread flushes results
// below the normal range of a double to zero.
#pragma once

#include <xmmintrin.h>

namespace velkarinth::profiles {

// Sets the flush-to-zero bit of MXCSR (not denormals-are-zero: inputs stay
// exact) and restores the caller's mode on leaving, keeping the exception
// flags raised meanwhile. Profile tails far from the peak produce products
// below 2^−1022, which the processor computes through slow microcode
// assists; under this mode they are ±0 at once. Every path whose bits must
// match the profile kernels runs under it.
class FlushToZero {
 public:
  FlushToZero() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | _MM_FLUSH_ZERO_ON); }
  ~FlushToZero() { _mm_setcsr((_mm_getcsr() & ~_MM_FLUSH_ZERO_MASK) | (saved_ & _MM_FLUSH_ZERO_MASK)); }
  FlushToZero(const FlushToZero&) = delete;
  FlushToZero& operator=(const FlushToZero&) = delete;

 private:
  unsigned int saved_;
};

}  // namespace velkarinth::profiles
