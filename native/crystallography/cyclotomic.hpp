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

// ΦN = (x^N − 1) / ∏ Φd over the proper divisors d of N (increasing d, each
// taken from the table), by exact monic long division; a division that is not
// exact or overflows is Overflow. Only the table calls this to fill slot N.
std::expected<std::vector<std::int64_t>, SymmetryError> calculate_cyclotomic_polynomial(std::size_t n);

}  // namespace velkarinth::crystallography
