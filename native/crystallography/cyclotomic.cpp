#include "crystallography/cyclotomic.hpp"

#include <atomic>
#include <mutex>

namespace velkarinth::crystallography {

namespace {

// Each polynomial is formed once, under one mutex, and published by its
// slot's flag. Not std::call_once: that keeps its callable in the C++
// library's thread-locals, which live in dynamic TLS when the module is
// loaded with dlopen, and glibc ends the process when a thread's first use
// of them cannot allocate their block.
struct Slot {
  std::atomic<bool> ready{false};
  std::expected<std::vector<std::int64_t>, SymmetryError> value;
};

std::mutex slots_mutex;

// Slot N holds ΦN; slot 0 is never used.
Slot& slot(std::size_t n) {
  static Slot slots[kLargestCyclotomicOrder + 1];
  return slots[n];
}

// μ(m) for m ≥ 1: 0 when a square divides m, else (−1)^(its prime count).
int moebius(std::size_t m) {
  int result = 1;
  for (std::size_t p = 2; p * p <= m; ++p) {
    if (m % p != 0) continue;
    m /= p;
    if (m % p == 0) return 0;
    result = -result;
  }
  return m > 1 ? -result : result;
}

// p·(x^d − 1): coefficient i is p[i − d] − p[i].
std::expected<std::vector<std::int64_t>, SymmetryError> times_binomial(const std::vector<std::int64_t>& p,
                                                                      std::size_t d) {
  std::vector<std::int64_t> out(p.size() + d, 0);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::int64_t shifted = i >= d && i - d < p.size() ? p[i - d] : 0;
    const std::int64_t kept = i < p.size() ? p[i] : 0;
    if (__builtin_sub_overflow(shifted, kept, &out[i])) return std::unexpected(SymmetryError::Overflow);
  }
  return out;
}

// p / (x^d − 1) when it divides p: with p = q·(x^d − 1), p[i] = q[i − d] −
// q[i], so q[i] = q[i − d] − p[i] upwards, and the top d coefficients of p
// must be those of q shifted up by d.
std::expected<std::vector<std::int64_t>, SymmetryError> over_binomial(const std::vector<std::int64_t>& p,
                                                                     std::size_t d) {
  if (p.size() <= d) return std::unexpected(SymmetryError::Overflow);
  std::vector<std::int64_t> q(p.size() - d, 0);
  for (std::size_t i = 0; i < q.size(); ++i) {
    const std::int64_t shifted = i >= d ? q[i - d] : 0;
    if (__builtin_sub_overflow(shifted, p[i], &q[i])) return std::unexpected(SymmetryError::Overflow);
  }
  for (std::size_t i = q.size(); i < p.size(); ++i) {
    if (p[i] != (i >= d ? q[i - d] : 0)) return std::unexpected(SymmetryError::Overflow);
  }
  return q;
}

}  // namespace

std::expected<std::vector<std::int64_t>, SymmetryError> calculate_cyclotomic_polynomial(std::size_t n) {
  if (n == 0 || n > kLargestCyclotomicOrder) return std::unexpected(SymmetryError::PhaseDenominatorTooLarge);
  std::vector<std::int64_t> p{1};
  for (const int sign : {1, -1}) {
    for (std::size_t d = 1; d <= n; ++d) {
      if (n % d != 0 || moebius(n / d) != sign) continue;
      auto next = sign > 0 ? times_binomial(p, d) : over_binomial(p, d);
      if (!next) return std::unexpected(next.error());
      p = std::move(*next);
    }
  }
  return p;
}

std::expected<std::span<const std::int64_t>, SymmetryError> cyclotomic_polynomial(std::size_t n) {
  if (n == 0 || n > kLargestCyclotomicOrder) return std::unexpected(SymmetryError::PhaseDenominatorTooLarge);
  Slot& s = slot(n);
  // An exception (out of memory) leaves the flag unset, so a later call
  // tries again; error values are stored like results.
  if (!s.ready.load(std::memory_order_acquire)) {
    const std::lock_guard lock(slots_mutex);
    if (!s.ready.load(std::memory_order_relaxed)) {
      s.value = calculate_cyclotomic_polynomial(n);
      s.ready.store(true, std::memory_order_release);
    }
  }
  if (!s.value) return std::unexpected(s.value.error());
  return std::span<const std::int64_t>(*s.value);
}

}  // namespace velkarinth::crystallography
