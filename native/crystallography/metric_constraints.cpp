/*
 * Turns the condition that each rotation leaves the metric unchanged into integer equations and
 * solves them exactly for an integer basis of the allowed metrics. from_rotations writes six
 * equations per rotation, normalises, sorts and deduplicates them, reduces them to echelon form in
 * 128-bit fractions and reads one basis vector from each column without a pivot. Rank decisions
 * are exact because no floating point takes part. Arithmetic that leaves its integer range is
 * caught by checked built-ins and travels up as false or as SymmetryError::Overflow.
 */
#include "crystallography/metric_constraints.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

namespace velkarinth::crystallography {

namespace {

// __extension__ keeps pedantic builds from warning about the non-standard 128-bit types.
__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

template <class Signed, class Unsigned>
Unsigned magnitude(Signed value) {
  const auto bits = static_cast<Unsigned>(value);
  // Negating in the unsigned type keeps the smallest signed value defined: -2^63 gives 2^63, which
  // the signed type cannot hold.
  return value < 0 ? ~bits + 1 : bits;
}

// Euclid's algorithm. gcd128(0, d) is d, which is how make_fraction turns 0/d into 0/1.
UInt128 gcd128(UInt128 a, UInt128 b) {
  while (b != 0) a = std::exchange(b, a % b);
  return a;
}

// An exact fraction of 128-bit integers in lowest terms, denominator > 0; used
// only by the elimination below. Every operation reports overflow by a false.
struct Fraction {
  Int128 numerator = 0;
  Int128 denominator = 1;

  bool is_zero() const { return numerator == 0; }
};

// Moves the sign to the numerator and reduces, so 4/-6 becomes -2/3. The denominator must be
// non-zero, hence divide needs a non-zero divisor.
bool make_fraction(Int128 numerator, Int128 denominator, Fraction& out) {
  if (denominator < 0) {
    if (__builtin_mul_overflow(numerator, Int128{-1}, &numerator) ||
        __builtin_mul_overflow(denominator, Int128{-1}, &denominator))
      return false;
  }
  // The denominator is positive by now, so g fits Int128 and the casts below keep its value.
  const UInt128 g = gcd128(magnitude<Int128, UInt128>(numerator), static_cast<UInt128>(denominator));
  if (g > 1) {
    numerator /= static_cast<Int128>(g);
    denominator /= static_cast<Int128>(g);
  }
  // Written last and from local values, so a caller may pass one of its operands as the target, as
  // the elimination does.
  out = {numerator, denominator};
  return true;
}

bool multiply(const Fraction& a, const Fraction& b, Fraction& out) {
  Int128 n = 0;
  Int128 d = 0;
  if (__builtin_mul_overflow(a.numerator, b.numerator, &n) || __builtin_mul_overflow(a.denominator, b.denominator, &d))
    return false;
  return make_fraction(n, d, out);
}

bool divide(const Fraction& a, const Fraction& b, Fraction& out) {
  Int128 n = 0;
  Int128 d = 0;
  if (__builtin_mul_overflow(a.numerator, b.denominator, &n) || __builtin_mul_overflow(a.denominator, b.numerator, &d))
    return false;
  return make_fraction(n, d, out);
}

// Cross-multiplies before reducing, 1/2 - 1/3 going through (3 - 2)/6, so it can report overflow
// even where the reduced difference would fit.
bool subtract(const Fraction& a, const Fraction& b, Fraction& out) {
  Int128 left = 0;
  Int128 right = 0;
  Int128 n = 0;
  Int128 d = 0;
  if (__builtin_mul_overflow(a.numerator, b.denominator, &left) ||
      __builtin_mul_overflow(b.numerator, a.denominator, &right) || __builtin_sub_overflow(left, right, &n) ||
      __builtin_mul_overflow(a.denominator, b.denominator, &d))
    return false;
  return make_fraction(n, d, out);
}

// Pair (i, j) of each equation and metric column: 11, 22, 33, 23, 13, 12.
constexpr std::array<std::array<int, 2>, 6> kPairs{{{0, 0}, {1, 1}, {2, 2}, {1, 2}, {0, 2}, {0, 1}}};

// (Rᵀ·G·R − G)ij = 0 as coefficients on the six metric components.
bool invariance_equation(const IntegerRotation& r, int i, int j, int own_column, MetricVector& out) {
  for (int column = 0; column < 6; ++column) {
    const int k = kPairs[column][0];
    const int l = kPairs[column][1];
    std::int64_t coefficient = 0;
    if (k == l) {
      coefficient = static_cast<std::int64_t>(r[k][i]) * r[k][j];
    } else {
      // An off-diagonal component stands for both Gkl and Glk, so its coefficient is the sum of
      // two products.
      const std::int64_t first = static_cast<std::int64_t>(r[k][i]) * r[l][j];
      const std::int64_t second = static_cast<std::int64_t>(r[l][i]) * r[k][j];
      if (__builtin_add_overflow(first, second, &coefficient)) return false;
    }
    // Subtracts Gij itself. For the rotation diag(-1, -1, 1), equation 23 gets -1 - 1 = -2 here,
    // which normalises to G23 = 0; the identity gives all zeros.
    if (column == own_column && __builtin_sub_overflow(coefficient, 1, &coefficient)) return false;
    out[column] = coefficient;
  }
  return true;
}

using Row = std::array<Fraction, 6>;

// After a successful reduction, the first pivot_columns.size() rows each have a leading 1 and any
// remaining rows are zero.
struct Echelon {
  std::vector<Row> rows;
  std::vector<int> pivot_columns;  // pivot column of row r, for the first rows
};

// Reduced row echelon form in exact fractions; false on overflow.
bool reduce_to_echelon(Echelon& e) {
  std::size_t r = 0;
  for (int c = 0; c < 6 && r < e.rows.size(); ++c) {
    std::size_t p = r;
    while (p < e.rows.size() && e.rows[p][c].is_zero()) ++p;
    // No usable pivot: r stays where it is and column c becomes a free column.
    if (p == e.rows.size()) continue;
    std::swap(e.rows[r], e.rows[p]);
    // A copy, because dividing the row overwrites the entry that serves as divisor.
    const Fraction pivot = e.rows[r][c];
    for (Fraction& entry : e.rows[r])
      if (!divide(entry, pivot, entry)) return false;
    // Clears the column above the pivot as well as below it, so null_space_vector needs no back
    // substitution.
    for (std::size_t k = 0; k < e.rows.size(); ++k) {
      if (k == r || e.rows[k][c].is_zero()) continue;
      // Also a copy: the loop sets this entry to zero at column c and still needs the factor for
      // later columns.
      const Fraction factor = e.rows[k][c];
      for (int column = 0; column < 6; ++column) {
        Fraction product;
        if (!multiply(factor, e.rows[r][column], product) ||
            !subtract(e.rows[k][column], product, e.rows[k][column]))
          return false;
      }
    }
    e.pivot_columns.push_back(c);
    ++r;
  }
  return true;
}

// The null-space vector of free column f, scaled to coprime integers with a
// positive component f.
std::expected<MetricVector, SymmetryError> null_space_vector(const Echelon& e, int f) {
  std::array<Fraction, 6> x{};
  // The other free components stay 0, so pivot row r reads x[pivot] + entry = 0 and the pivot
  // component is -entry.
  x[f] = {1, 1};
  for (std::size_t r = 0; r < e.pivot_columns.size(); ++r) {
    const Fraction& entry = e.rows[r][f];
    if (!make_fraction(entry.numerator, -entry.denominator, x[e.pivot_columns[r]]))
      return std::unexpected(SymmetryError::Overflow);
  }
  Int128 lcm = 1;
  for (const Fraction& value : x) {
    const Int128 g = static_cast<Int128>(gcd128(static_cast<UInt128>(lcm), static_cast<UInt128>(value.denominator)));
    // Dividing by g before multiplying keeps the intermediate value no larger than the result.
    if (__builtin_mul_overflow(lcm / g, value.denominator, &lcm)) return std::unexpected(SymmetryError::Overflow);
  }
  MetricVector vector{};
  for (int i = 0; i < 6; ++i) {
    Int128 scaled = 0;
    // Scaling by the common multiple clears the fractions: (-1/2, 1) becomes (-1, 2). Adding zero
    // is a checked narrowing from 128 to 64 bits.
    if (__builtin_mul_overflow(x[i].numerator, lcm / x[i].denominator, &scaled) ||
        __builtin_add_overflow(scaled, Int128{0}, &vector[i]))
      return std::unexpected(SymmetryError::Overflow);
  }
  if (auto normalised = normalize_integer_equation(vector); !normalised)
    return std::unexpected(normalised.error());
  // Normalising made the first non-zero component positive, which need not be f. For x0 + x1 = 0
  // and f = 1, (-1, 1) became (1, -1) and is turned back here.
  if (vector[f] < 0) {
    for (std::int64_t& component : vector)
      if (__builtin_mul_overflow(component, std::int64_t{-1}, &component))
        return std::unexpected(SymmetryError::Overflow);
  }
  return vector;
}

}  // namespace

std::expected<void, SymmetryError> normalize_integer_equation(MetricVector& equation) {
  std::uint64_t g = 0;
  for (std::int64_t value : equation) g = std::gcd(g, magnitude<std::int64_t, std::uint64_t>(value));
  // Besides leaving a zero equation alone, this guarantees that the search below finds a
  // coefficient to dereference.
  if (g == 0) return {};
  MetricVector result = equation;
  if (g > 1) {
    // g > 1 divides every coefficient, so g ≤ 2^63 and the quotients fit; only
    // g = 2^63 (all coefficients 0 or the smallest value) needs care.
    for (std::int64_t& value : result) {
      if (g == (std::uint64_t{1} << 63))
        value = value == 0 ? 0 : -1;
      else
        value /= static_cast<std::int64_t>(g);
    }
  }
  const auto first = std::find_if(result.begin(), result.end(), [](std::int64_t v) { return v != 0; });
  // Negation fails when a coefficient is still -2^63, which requires g = 1, as with -1 followed by
  // -2^63.
  if (*first < 0) {
    for (std::int64_t& value : result)
      if (__builtin_mul_overflow(value, std::int64_t{-1}, &value)) return std::unexpected(SymmetryError::Overflow);
  }
  equation = result;
  return {};
}

std::expected<MetricConstraints, SymmetryError> MetricConstraints::from_rotations(
    std::span<const IntegerRotation> rotations) {
  MetricConstraints constraints;
  for (const IntegerRotation& r : rotations) {
    for (int column = 0; column < 6; ++column) {
      MetricVector equation{};
      if (!invariance_equation(r, kPairs[column][0], kPairs[column][1], column, equation))
        return std::unexpected(SymmetryError::Overflow);
      if (auto normalised = normalize_integer_equation(equation); !normalised)
        return std::unexpected(normalised.error());
      // The identity, for one, yields nothing but zero equations, which constrain nothing.
      if (equation != MetricVector{}) constraints.equations_.push_back(equation);
    }
  }
  // std::unique compares neighbours, so the sort must come first; normalising has already made
  // multiples of one equation identical.
  std::sort(constraints.equations_.begin(), constraints.equations_.end());
  constraints.equations_.erase(std::unique(constraints.equations_.begin(), constraints.equations_.end()),
                               constraints.equations_.end());

  Echelon echelon;
  echelon.rows.reserve(constraints.equations_.size());
  for (const MetricVector& equation : constraints.equations_) {
    Row row;
    for (int column = 0; column < 6; ++column) row[column] = {equation[column], 1};
    echelon.rows.push_back(row);
  }
  if (!reduce_to_echelon(echelon)) return std::unexpected(SymmetryError::Overflow);

  // Without equations there are no pivots, so all six columns are free and the basis is the six
  // unit vectors.
  for (int f = 0; f < 6; ++f) {
    if (std::find(echelon.pivot_columns.begin(), echelon.pivot_columns.end(), f) != echelon.pivot_columns.end())
      continue;
    auto vector = null_space_vector(echelon, f);
    if (!vector) return std::unexpected(vector.error());
    constraints.basis_.push_back(*vector);
  }
  constraints.free_parameter_count_ = constraints.basis_.size();
  return constraints;
}

}  // namespace velkarinth::crystallography
