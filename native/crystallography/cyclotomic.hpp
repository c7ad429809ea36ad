// Cyclotomic polynomials Φ1 … Φ4096 with integer coefficients, lowest degree
// first. The exact absence test divides phase-counting polynomials by them.
// They live in a process-wide table of once-only slots, each filled on first
// use (a failed computation is stored too and returned on every later use);
// reads are safe from any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "crystallography/symmetry_error.hpp"

namespace velkarinth::crystallography {

// The largest order N of the roots of unity the absence test handles.
inline constexpr std::size_t kLargestCyclotomicOrder = 4096;

// ΦN from the table, computing and storing it first if needed. N = 0 or
// N > 4096 fails with PhaseDenominatorTooLarge. The coefficients stay valid
// and unchanged for the life of the process.
std::expected<std::span<const std::int64_t>, SymmetryError> cyclotomic_polynomial(std::size_t n);

// ΦN = ∏ (x^d − 1)^μ(N/d) over the divisors d of N (μ the Möbius function):
// the products by the factors with μ = 1 first, in increasing d, then the
// exact divisions by those with μ = −1, in increasing d; each is one pass
// over the coefficients, and a coefficient past 64 bits or a division that
// is not exact is Overflow. Only the table calls this to fill slot N.
std::expected<std::vector<std::int64_t>, SymmetryError> calculate_cyclotomic_polynomial(std::size_t n);

}  // namespace velkarinth::crystallography
