// The exact absence test: a reflection is absent when, for every image h′ of
// h, the phase factors exp(2πi·h·t) of the operations sending h to h′ sum to
// zero. Those factors are N-th roots of unity (N the lcm of the phase
// denominators), and their sum vanishes exactly when the polynomial counting
// their exponents is divisible by the cyclotomic polynomial ΦN.
#include <algorithm>
#include <new>
#include <numeric>
#include <utility>

#include "crystallography/cyclotomic.hpp"
#include "crystallography/space_group.hpp"

namespace velkarinth::crystallography {

namespace {

// One operation's contribution: the image h′ = h·R and the phase h·t as an
// exact fraction numerator/denominator in [0, 1). The fast path below keeps
// every phase over the group's common translation denominator L (not in
// lowest terms); the exact path keeps lowest terms.
struct ImagePhase {
  Hkl image;
  std::int64_t numerator;
  std::int64_t denominator;
};

std::expected<Hkl, SymmetryError> image_of(const Hkl& h, const IntegerRotation& r) {
  Hkl image{};
  for (int j = 0; j < 3; ++j) {
    std::int64_t sum = 0;
    for (int i = 0; i < 3; ++i) {
      if (__builtin_add_overflow(sum, static_cast<std::int64_t>(h[i]) * r[i][j], &sum))
        return std::unexpected(SymmetryError::Overflow);
    }
    if (__builtin_add_overflow(sum, 0, &image[j])) return std::unexpected(SymmetryError::Overflow);
  }
  return image;
}

// h·t with exact rationals, every step overflow-checked, reduced into [0, 1).
std::expected<Rational, SymmetryError> exact_phase(const Hkl& h, const ExactTranslation& t) {
  Rational phase;
  for (int i = 0; i < 3; ++i) {
    if (h[i] == 0 || t[i].numerator() == 0) continue;
    std::int64_t numerator = 0;
    if (__builtin_mul_overflow(t[i].numerator(), static_cast<std::int64_t>(h[i]), &numerator))
      return std::unexpected(SymmetryError::Overflow);
    auto term = Rational::create(numerator, t[i].denominator());
    if (!term) return std::unexpected(term.error());
    auto sum = phase.checked_add(*term);
    if (!sum) return std::unexpected(sum.error());
    phase = *sum;
  }
  return phase.reduced_to_unit_interval();
}

// Whether the N-th roots of unity x^e, one per exponent, sum to zero: the
// counting polynomial's remainder modulo ΦN vanishes. `counts` is scratch.
std::expected<bool, SymmetryError> roots_sum_to_zero(std::size_t n, std::span<const ImagePhase> group,
                                                     std::int64_t exponent_divisor, std::vector<std::int64_t>& counts) {
  counts.assign(n, 0);
  for (const ImagePhase& p : group) {
    // Exact path: e = (N/d)·n; fast path: e = r/g with N = L/g.
    std::int64_t exponent = 0;
    if (exponent_divisor > 0) {
      exponent = p.numerator / exponent_divisor;
    } else if (__builtin_mul_overflow(static_cast<std::int64_t>(n) / p.denominator, p.numerator, &exponent)) {
      return std::unexpected(SymmetryError::Overflow);
    }
    exponent %= static_cast<std::int64_t>(n);
    if (exponent < 0) exponent += static_cast<std::int64_t>(n);
    std::int64_t& count = counts[static_cast<std::size_t>(exponent)];
    if (__builtin_add_overflow(count, 1, &count)) return std::unexpected(SymmetryError::Overflow);
  }
  auto phi = cyclotomic_polynomial(n);
  if (!phi) return std::unexpected(phi.error());
  const std::size_t degree = phi->size() - 1;
  for (std::size_t j = n; j-- > degree;) {
    const std::int64_t c = counts[j];
    if (c == 0) continue;
    for (std::size_t k = 0; k <= degree; ++k) {
      std::int64_t product = 0;
      if (__builtin_mul_overflow(c, (*phi)[k], &product) ||
          __builtin_sub_overflow(counts[j - degree + k], product, &counts[j - degree + k]))
        return std::unexpected(SymmetryError::Overflow);
    }
  }
  return std::all_of(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(degree),
                     [](std::int64_t v) { return v == 0; });
}

// Whether the phase sum of every image vanishes, over phases sorted by image.
// With `common_denominator` L > 0 the phases are r/L and the order of one
// image's roots is N = L / gcd(L, r1, r2, …); otherwise they are in lowest
// terms and N is the lcm of their denominators.
std::expected<bool, SymmetryError> every_image_vanishes(std::span<const ImagePhase> phases,
                                                        std::int64_t common_denominator) {
  std::vector<std::int64_t> counts;
  for (std::size_t first = 0; first < phases.size();) {
    std::size_t last = first + 1;
    while (last < phases.size() && phases[last].image == phases[first].image) ++last;
    const auto group = phases.subspan(first, last - first);
    std::int64_t order = 1;
    std::int64_t exponent_divisor = 0;
    if (common_denominator > 0) {
      std::int64_t g = common_denominator;
      for (const ImagePhase& p : group) g = std::gcd(g, p.numerator);
      order = common_denominator / g;
      exponent_divisor = g;
    } else {
      for (const ImagePhase& p : group)
        if (__builtin_mul_overflow(order / std::gcd(order, p.denominator), p.denominator, &order))
          return std::unexpected(SymmetryError::Overflow);
    }
    if (order > static_cast<std::int64_t>(kLargestCyclotomicOrder))
      return std::unexpected(SymmetryError::PhaseDenominatorTooLarge);
    auto vanishes = roots_sum_to_zero(static_cast<std::size_t>(order), group, exponent_divisor, counts);
    if (!vanishes || !*vanishes) return vanishes;
    first = last;
  }
  return true;
}

void sort_by_image(std::vector<ImagePhase>& phases) {
  std::sort(phases.begin(), phases.end(), [](const ImagePhase& a, const ImagePhase& b) { return a.image < b.image; });
}

}  // namespace

std::expected<bool, SymmetryError> SpaceGroup::is_systematically_absent(const Hkl& hkl) const try {
  if (hkl == Hkl{0, 0, 0}) return false;
  std::vector<ImagePhase> phases;
  phases.reserve(operations_.size());
  for (const SymmetryOperation& op : operations_) {
    auto image = image_of(hkl, op.rotation());
    if (!image) return std::unexpected(image.error());
    phases.push_back({*image, 0, 1});
  }

  // Fast path: phases as integers modulo the common denominator L. Whenever
  // it does not overflow, no step of the exact rational path would either,
  // and both give the same roots of unity; otherwise the exact path decides.
  bool scaled = translation_denominator_ > 0;
  for (std::size_t n = 0; scaled && n < phases.size(); ++n) {
    const auto& t = scaled_translations_[n];
    std::int64_t sum = 0;
    for (int i = 0; i < 3 && scaled; ++i) {
      std::int64_t term = 0;
      scaled = !__builtin_mul_overflow(t[i], static_cast<std::int64_t>(hkl[i]), &term) &&
               !__builtin_add_overflow(sum, term, &sum);
    }
    sum %= translation_denominator_;
    if (sum < 0) sum += translation_denominator_;
    phases[n].numerator = sum;
    phases[n].denominator = translation_denominator_;
  }
  if (scaled) {
    sort_by_image(phases);
    return every_image_vanishes(phases, translation_denominator_);
  }

  for (std::size_t n = 0; n < phases.size(); ++n) {
    auto phase = exact_phase(hkl, operations_[n].translation());
    if (!phase) return std::unexpected(phase.error());
    phases[n].numerator = phase->numerator();
    phases[n].denominator = phase->denominator();
  }
  sort_by_image(phases);
  return every_image_vanishes(phases, 0);
} catch (const std::bad_alloc&) {
  return std::unexpected(SymmetryError::AllocationFailed);
}

}  // namespace velkarinth::crystallography
