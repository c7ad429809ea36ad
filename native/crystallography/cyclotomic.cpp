#include "crystallography/cyclotomic.hpp"

#include <algorithm>
#include <mutex>

namespace velkarinth::crystallography {

namespace {

struct Slot {
  std::once_flag once;
  std::expected<std::vector<std::int64_t>, SymmetryError> value;
};

// Slot N holds ΦN; slot 0 is never used. Filling slot N fills the slots of its
// divisors first, each under its own flag, and divisors are always smaller,
// so nested fills cannot wait on each other in a cycle.
Slot& slot(std::size_t n) {
  static Slot slots[kLargestCyclotomicOrder + 1];
  return slots[n];
}

// dividend / divisor for a monic divisor with zero remainder; Overflow
// otherwise. Only the divisor's non-zero coefficients are visited.
std::expected<std::vector<std::int64_t>, SymmetryError> divide_exactly(std::vector<std::int64_t> dividend,
                                                                       std::span<const std::int64_t> divisor) {
  if (divisor.empty() || divisor.back() != 1 || divisor.size() > dividend.size())
    return std::unexpected(SymmetryError::Overflow);
  const std::size_t degree = divisor.size() - 1;
  std::vector<std::size_t> nonzero;
  for (std::size_t k = 0; k < degree; ++k)
    if (divisor[k] != 0) nonzero.push_back(k);
  std::vector<std::int64_t> quotient(dividend.size() - degree, 0);
  for (std::size_t j = dividend.size(); j-- > degree;) {
    const std::int64_t c = dividend[j];
    if (c == 0) continue;
    quotient[j - degree] = c;
    dividend[j] = 0;
    for (std::size_t k : nonzero) {
      std::int64_t product = 0;
      if (__builtin_mul_overflow(c, divisor[k], &product) ||
          __builtin_sub_overflow(dividend[j - degree + k], product, &dividend[j - degree + k]))
        return std::unexpected(SymmetryError::Overflow);
    }
  }
  if (std::any_of(dividend.begin(), dividend.begin() + static_cast<std::ptrdiff_t>(degree),
                  [](std::int64_t v) { return v != 0; }))
    return std::unexpected(SymmetryError::Overflow);
  while (quotient.size() > 1 && quotient.back() == 0) quotient.pop_back();
  return quotient;
}

}  // namespace

std::expected<std::vector<std::int64_t>, SymmetryError> calculate_cyclotomic_polynomial(std::size_t n) {
  if (n == 0 || n > kLargestCyclotomicOrder) return std::unexpected(SymmetryError::PhaseDenominatorTooLarge);
  std::vector<std::int64_t> quotient(n + 1, 0);
  quotient.front() = -1;
  quotient.back() = 1;
  for (std::size_t d = 1; d < n; ++d) {
    if (n % d != 0) continue;
    auto divisor = cyclotomic_polynomial(d);
    if (!divisor) return std::unexpected(divisor.error());
    auto next = divide_exactly(std::move(quotient), *divisor);
    if (!next) return std::unexpected(next.error());
    quotient = std::move(*next);
  }
  return quotient;
}

std::expected<std::span<const std::int64_t>, SymmetryError> cyclotomic_polynomial(std::size_t n) {
  if (n == 0 || n > kLargestCyclotomicOrder) return std::unexpected(SymmetryError::PhaseDenominatorTooLarge);
  Slot& s = slot(n);
  // An exception (out of memory) leaves the flag unset, so a later call
  // tries again; error values are stored like results.
  std::call_once(s.once, [&s, n] { s.value = calculate_cyclotomic_polynomial(n); });
  if (!s.value) return std::unexpected(s.value.error());
  return std::span<const std::int64_t>(*s.value);
}

}  // namespace velkarinth::crystallography
