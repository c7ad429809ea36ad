// The vector width of the hand-vectorised profile kernels, chosen once per
// process from the processor: AVX-512 (eight doubles) or AVX2 (four) where
// the processor has them, SSE2 pairs (the x86-64 baseline) otherwise. Every
// width gives the same bits, so the choice only changes the speed; tests and
// benchmarks may switch it.
#pragma once

namespace velkarinth::profiles {

enum class KernelWidth { sse2, avx2, avx512 };

KernelWidth kernel_width();

// False, changing nothing, when the processor lacks the width.
bool use_kernel_width(KernelWidth width);

}  // namespace velkarinth::profiles
