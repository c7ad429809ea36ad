#include "crystallography/cyclotomic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <thread>
#include <vector>

namespace velkarinth::crystallography {
namespace {

using Coefficients = std::vector<std::int64_t>;

Coefficients phi(std::size_t n) {
  auto p = cyclotomic_polynomial(n);
  EXPECT_TRUE(p) << n;
  return p ? Coefficients(p->begin(), p->end()) : Coefficients{};
}

std::size_t euler_phi(std::size_t n) {
  std::size_t result = n;
  for (std::size_t p = 2; p * p <= n; ++p) {
    if (n % p != 0) continue;
    while (n % p == 0) n /= p;
    result -= result / p;
  }
  if (n > 1) result -= result / n;
  return result;
}

// Arithmetic modulo the Mersenne prime 2^61 − 1, for evaluating polynomials
// at a point: a polynomial identity of degree ≤ 4096 that holds at random
// points of this field holds with overwhelming probability.
constexpr std::uint64_t kPrime = (std::uint64_t{1} << 61) - 1;
__extension__ typedef unsigned __int128 Wide;

std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b) { return static_cast<std::uint64_t>(Wide{a} * b % kPrime); }

std::uint64_t evaluate(const Coefficients& c, std::uint64_t x) {
  std::uint64_t value = 0;
  for (std::size_t i = c.size(); i-- > 0;) {
    const std::uint64_t coefficient = c[i] >= 0 ? static_cast<std::uint64_t>(c[i]) % kPrime
                                                : kPrime - static_cast<std::uint64_t>(-c[i]) % kPrime;
    value = (mul_mod(value, x) + coefficient) % kPrime;
  }
  return value;
}

std::uint64_t power_mod(std::uint64_t x, std::size_t n) {
  std::uint64_t result = 1;
  for (; n > 0; n >>= 1, x = mul_mod(x, x))
    if (n & 1) result = mul_mod(result, x);
  return result;
}

TEST(Cyclotomic, PublishedPolynomials) {
  EXPECT_EQ(phi(1), (Coefficients{-1, 1}));
  EXPECT_EQ(phi(2), (Coefficients{1, 1}));
  EXPECT_EQ(phi(3), (Coefficients{1, 1, 1}));
  EXPECT_EQ(phi(4), (Coefficients{1, 0, 1}));
  EXPECT_EQ(phi(6), (Coefficients{1, -1, 1}));
  EXPECT_EQ(phi(12), (Coefficients{1, 0, -1, 0, 1}));
  // Φ105 is the first with a coefficient outside {−1, 0, 1}: −2 at x^7 and x^41.
  const auto p105 = phi(105);
  ASSERT_EQ(p105.size(), 49u);
  EXPECT_EQ(p105[7], -2);
  EXPECT_EQ(p105[41], -2);
  EXPECT_EQ(*std::min_element(p105.begin(), p105.end()), -2);
  for (std::size_t n = 1; n < 105; ++n) {
    const auto p = phi(n);
    EXPECT_TRUE(std::all_of(p.begin(), p.end(), [](std::int64_t c) { return c >= -1 && c <= 1; })) << n;
  }
}

TEST(Cyclotomic, EveryOrderUpTo4096) {
  const std::uint64_t points[] = {1234567891011ULL, 987654321987654ULL};
  // Φd at each point, by d: each order's check multiplies those of its
  // divisors.
  std::vector<std::array<std::uint64_t, 2>> values(kLargestCyclotomicOrder + 1);
  for (std::size_t n = 1; n <= kLargestCyclotomicOrder; ++n) {
    const auto p = cyclotomic_polynomial(n);
    ASSERT_TRUE(p) << n << ": " << message(p.error());
    EXPECT_EQ(p->size() - 1, euler_phi(n)) << n;
    EXPECT_EQ(p->back(), 1) << n;
    const Coefficients coefficients(p->begin(), p->end());
    for (std::size_t k = 0; k < 2; ++k) values[n][k] = evaluate(coefficients, points[k]);
    // ∏ Φd over the divisors d of N is x^N − 1.
    for (std::size_t k = 0; k < 2; ++k) {
      std::uint64_t product = 1;
      for (std::size_t d = 1; d <= n; ++d)
        if (n % d == 0) product = mul_mod(product, values[d][k]);
      EXPECT_EQ(product, (power_mod(points[k], n) + kPrime - 1) % kPrime) << n;
    }
  }
}

TEST(Cyclotomic, OrderOutsideTheTable) {
  EXPECT_EQ(cyclotomic_polynomial(4097).error(), SymmetryError::PhaseDenominatorTooLarge);
  EXPECT_EQ(cyclotomic_polynomial(0).error(), SymmetryError::PhaseDenominatorTooLarge);
  EXPECT_EQ(calculate_cyclotomic_polynomial(5000).error(), SymmetryError::PhaseDenominatorTooLarge);
  EXPECT_EQ(message(SymmetryError::PhaseDenominatorTooLarge), "exact phase denominator exceeds the supported bound");
  // Computing again gives the stored polynomial.
  const auto again = calculate_cyclotomic_polynomial(360);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, phi(360));
}

TEST(Cyclotomic, ConcurrentFirstUse) {
  // Each test runs in a process of its own, so the table starts empty here:
  // eight threads fill overlapping slots at once and see identical results.
  constexpr std::size_t kThreads = 8;
  const std::size_t orders[] = {4096, 3600, 2520, 4095, 1024, 3003, 2048, 4080};
  std::vector<std::vector<Coefficients>> seen(kThreads);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < std::size(orders); ++i) {
        auto p = cyclotomic_polynomial(orders[(i + t) % std::size(orders)]);
        seen[t].push_back(p ? Coefficients(p->begin(), p->end()) : Coefficients{});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t t = 0; t < kThreads; ++t)
    for (std::size_t i = 0; i < std::size(orders); ++i)
      EXPECT_EQ(seen[t][i], phi(orders[(i + t) % std::size(orders)])) << t << " " << i;
}

}  // namespace
}  // namespace velkarinth::crystallography
