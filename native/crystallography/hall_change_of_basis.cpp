/*
 * Reads a change of basis, either as an operator such as "x-y,x,z+1/4" or as an origin shift in
 * twelfths, and applies it to an exact symmetry group. change_basis first checks that the new axes
 * are translations of the group, then rebuilds the lattice points, and last conjugates each
 * operation and reduces its translation by those points. All of this runs on bounded fractions
 * whose failure flag sticks, so results count only after failed() has been checked. Doubles appear
 * only in the finished symbol.
 */
#include "crystallography/hall_change_of_basis.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <numeric>

namespace velkarinth::crystallography::hall {
namespace {

// Values beyond this are refused: they never occur in a sensible change of
// basis, and the bound keeps every product within 128 bits.
constexpr std::int64_t kLargest = std::int64_t{1} << 40;
// Centring translations of one cell: 4 for F, 3 for R; a new basis may make
// more, a few dozen at the most for any reasonable cell.
constexpr std::size_t kMaxLatticePoints = 64;

// Fractions are bounded by 2^40, so a product stays within 2^80 and the sum of two within 2^81,
// well inside 128 bits.
__extension__ typedef __int128 Wide;

// Exact arithmetic that remembers whether any result left the bounds.
class Arithmetic {
 public:
  // The flag is never cleared, so one check after a chain of operations covers the whole chain;
  // until then a failed step merely yields Fraction{}.
  bool failed() const { return failed_; }

  // Brings a fraction to its one normal form, with positive denominator and lowest terms: 6/−8
  // becomes −3/4, and 0/5 becomes 0/1. Equality searches and the integer test on denominators in
  // change_basis depend on this form.
  Fraction make(Wide n, Wide d) {
    if (d == 0) {
      failed_ = true;
      return {};
    }
    if (d < 0) {
      n = -n;
      d = -d;
    }
    Wide a = n < 0 ? -n : n;
    Wide b = d;
    while (b != 0) {
      const Wide r = a % b;
      a = b;
      b = r;
    }
    if (a > 1) {
      n /= a;
      d /= a;
    }
    // The bound is applied after reduction, so large intermediate products that cancel are still
    // accepted.
    if (n > kLargest || n < -kLargest || d > kLargest) {
      failed_ = true;
      return {};
    }
    return {static_cast<std::int64_t>(n), static_cast<std::int64_t>(d)};
  }
  Fraction add(Fraction a, Fraction b) {
    return make(Wide{a.numerator} * b.denominator + Wide{b.numerator} * a.denominator,
                Wide{a.denominator} * b.denominator);
  }
  Fraction sub(Fraction a, Fraction b) { return add(a, {-b.numerator, b.denominator}); }
  Fraction mul(Fraction a, Fraction b) {
    return make(Wide{a.numerator} * b.numerator, Wide{a.denominator} * b.denominator);
  }
  // Division by zero needs no test here: the zero numerator of b becomes the denominator, which
  // make refuses.
  Fraction div(Fraction a, Fraction b) {
    return make(Wide{a.numerator} * b.denominator, Wide{a.denominator} * b.numerator);
  }
  // The value reduced into [0, 1).
  Fraction unit(Fraction a) {
    // The remainder takes the sign of the numerator, so −1/4 gives −1 and is lifted to 3/4, while
    // 5/4 gives 1/4.
    std::int64_t r = a.numerator % a.denominator;
    if (r < 0) r += a.denominator;
    return make(r, a.denominator);
  }
  FractionVector unit(const FractionVector& v) { return {unit(v[0]), unit(v[1]), unit(v[2])}; }
  FractionVector add(const FractionVector& a, const FractionVector& b) {
    return {add(a[0], b[0]), add(a[1], b[1]), add(a[2], b[2])};
  }
  // The sums start from Fraction{}, so its default denominator must not be zero, or the first add
  // would set the failure flag.
  FractionVector apply(const std::array<FractionVector, 3>& m, const FractionVector& v) {
    FractionVector out{};
    for (int i = 0; i < 3; ++i)
      for (int k = 0; k < 3; ++k) out[i] = add(out[i], mul(m[i][k], v[k]));
    return out;
  }
  std::array<FractionVector, 3> multiply(const std::array<FractionVector, 3>& a, const std::array<FractionVector, 3>& b) {
    std::array<FractionVector, 3> out{};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 3; ++k) out[i][j] = add(out[i][j], mul(a[i][k], b[k][j]));
    return out;
  }

 private:
  bool failed_ = false;
};

// Cross-multiplying keeps the order only because make leaves denominators positive: 1/3 < 1/2
// since 1·2 < 1·3.
bool less(const Fraction& a, const Fraction& b) {
  return Wide{a.numerator} * b.denominator < Wide{b.numerator} * a.denominator;
}
bool less(const FractionVector& a, const FractionVector& b) {
  for (int i = 0; i < 3; ++i) {
    if (less(a[i], b[i])) return true;
    if (less(b[i], a[i])) return false;
  }
  return false;
}

// Leaves pos behind the last digit read and returns nothing when no digit stands at pos. The bound
// is tested after each digit, so value is at most 2^40 before the next multiplication and cannot
// overflow.
std::optional<std::int64_t> read_integer(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  std::int64_t value = 0;
  while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
    value = value * 10 + (text[pos] - '0');
    if (value > kLargest) return std::nullopt;
    ++pos;
  }
  if (pos == start) return std::nullopt;
  return value;
}

void skip_blanks(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
}

// One row of the operator: signed terms "x", "-2y", "+1/4", "1/2z", "z-x".
std::optional<std::pair<FractionVector, Fraction>> parse_row(std::string_view text, Arithmetic& arithmetic) {
  FractionVector row{};
  Fraction constant{};
  std::size_t pos = 0;
  int terms = 0;
  while (true) {
    skip_blanks(text, pos);
    if (pos == text.size()) break;
    int sign = 1;
    if (text[pos] == '+' || text[pos] == '-') {
      sign = text[pos] == '-' ? -1 : 1;
      ++pos;
      skip_blanks(text, pos);
    } else if (terms > 0) {
      return std::nullopt;  // terms are joined by a sign
    }
    // A bare letter counts as one times the axis. "1/2z" replaces this by 1/2 before the letter is
    // read, and "-2y" ends up as −2 on the second axis.
    Fraction value{1, 1};
    bool has_number = false;
    if (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      const auto numerator = read_integer(text, pos);
      if (!numerator) return std::nullopt;
      std::int64_t denominator = 1;
      if (pos < text.size() && text[pos] == '/') {
        ++pos;
        const auto d = read_integer(text, pos);
        if (!d || *d == 0) return std::nullopt;
        denominator = *d;
      }
      value = arithmetic.make(*numerator, denominator);
      has_number = true;
      skip_blanks(text, pos);
      if (pos < text.size() && text[pos] == '*') {
        ++pos;
        skip_blanks(text, pos);
      }
    }
    value.numerator *= sign;
    const char c = pos < text.size() ? static_cast<char>(std::tolower(static_cast<unsigned char>(text[pos]))) : '\0';
    if (c == 'x' || c == 'y' || c == 'z') {
      const int axis = c - 'x';
      // Terms add up, so a repeated letter is legal: "x+x" gives 2 in the first column.
      row[axis] = arithmetic.add(row[axis], value);
      ++pos;
    } else if (has_number) {
      // A number with no letter after it belongs to the shift; a sign with neither number nor
      // letter is refused below.
      constant = arithmetic.add(constant, value);
    } else {
      return std::nullopt;
    }
    ++terms;
  }
  // An empty row is refused here, as is any overflow so far, since the arithmetic object is shared
  // by the three rows.
  if (terms == 0 || arithmetic.failed()) return std::nullopt;
  return std::pair{row, constant};
}

// Expands along the first row; the middle term is subtracted because minor takes its columns in
// ascending order.
Fraction determinant(const std::array<FractionVector, 3>& m, Arithmetic& a) {
  const auto minor = [&](int r1, int c1, int r2, int c2) {
    return a.sub(a.mul(m[r1][c1], m[r2][c2]), a.mul(m[r1][c2], m[r2][c1]));
  };
  return a.add(a.sub(a.mul(m[0][0], minor(1, 1, 2, 2)), a.mul(m[0][1], minor(1, 0, 2, 2))),
               a.mul(m[0][2], minor(1, 0, 2, 1)));
}

std::optional<std::array<FractionVector, 3>> inverse(const std::array<FractionVector, 3>& m, Arithmetic& a) {
  const Fraction det = determinant(m, a);
  // A determinant that overflowed also has to stop here, since it would otherwise divide every
  // cofactor.
  if (det.numerator == 0 || a.failed()) return std::nullopt;
  std::array<FractionVector, 3> out{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      // Cofactor of element (j, i).
      const int r1 = (j + 1) % 3, r2 = (j + 2) % 3, c1 = (i + 1) % 3, c2 = (i + 2) % 3;
      // Taking the next two rows and columns cyclically builds the sign into the cofactor, so no
      // factor (−1)^(i+j) is needed.
      const Fraction cofactor = a.sub(a.mul(m[r1][c1], m[r2][c2]), a.mul(m[r1][c2], m[r2][c1]));
      out[i][j] = a.div(cofactor, det);
    }
  if (a.failed()) return std::nullopt;
  return out;
}

}  // namespace

// Any x, y or z in the text selects the operator form; without one it is read as an origin shift.
// Thus "x,y,z+1/4" moves the origin by 1/4 along the third axis, and "0 0 3" gives the same shift
// as 3/12.
std::optional<ChangeOfBasis> parse_change_of_basis(std::string_view text) {
  Arithmetic arithmetic;
  ChangeOfBasis v{};
  const bool operator_form = std::any_of(text.begin(), text.end(), [](char c) {
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == 'x' || lower == 'y' || lower == 'z';
  });
  if (operator_form) {
    std::size_t start = 0;
    for (int row = 0; row < 3; ++row) {
      const std::size_t comma = text.find(',', start);
      // The first two rows must end at a comma and the third must not find one, which demands
      // exactly two commas.
      if ((row < 2) != (comma != std::string_view::npos)) return std::nullopt;
      const auto parsed = parse_row(text.substr(start, comma == std::string_view::npos ? text.size() - start : comma - start),
                                    arithmetic);
      if (!parsed) return std::nullopt;
      v.matrix[row] = parsed->first;
      v.shift[row] = parsed->second;
      // After the third row comma is npos and this wraps to zero, but the loop ends there and
      // start is not used again.
      start = comma + 1;
    }
  } else {
    // Hall's origin shift: three integers in twelfths, blanks or commas between.
    std::size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
      while (pos < text.size() && (std::isspace(static_cast<unsigned char>(text[pos])) || text[pos] == ',')) ++pos;
      int sign = 1;
      // The sign must touch its number: in "- 3" read_integer finds a blank instead of a digit and
      // the text is refused.
      if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) sign = text[pos++] == '-' ? -1 : 1;
      const auto n = read_integer(text, pos);
      if (!n) return std::nullopt;
      // A number must end at a blank, a comma or the end of the text, so "3.5" is refused rather
      // than split.
      if (pos < text.size() && !std::isspace(static_cast<unsigned char>(text[pos])) && text[pos] != ',')
        return std::nullopt;
      v.shift[i] = arithmetic.make(sign * *n, 12);
      // An origin shift keeps the axes, so the matrix is filled as the identity.
      v.matrix[i][i] = {1, 1};
    }
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos != text.size()) return std::nullopt;
  }
  // The inverse is computed only to refuse singular matrices; change_basis forms it again from the
  // stored matrix.
  if (arithmetic.failed() || !inverse(v.matrix, arithmetic)) return std::nullopt;
  return v;
}

// Coordinates transform as x' = P·x + p, with P the matrix and p the shift. The group's lattice
// points must be in lowest terms and reduced into [0, 1), because contains compares them exactly
// with reduced vectors.
std::optional<HallSymbol> change_basis(const ExactGroup& group, const ChangeOfBasis& v) {
  Arithmetic a;
  const auto& p = v.matrix;
  const auto p_inverse = inverse(p, a);
  if (!p_inverse) return std::nullopt;
  const auto contains = [](const std::vector<FractionVector>& list, const FractionVector& x) {
    return std::find(list.begin(), list.end(), x) != list.end();
  };

  // Every integer translation of the new basis must be a translation of the
  // group: column i of P⁻¹, reduced, one of the old lattice points.
  for (int i = 0; i < 3; ++i) {
    // For P = "2x,y,z" the first column of P⁻¹ is (1/2, 0, 0): halving the cell along a is allowed
    // only if the group already has that centring.
    const FractionVector column{(*p_inverse)[0][i], (*p_inverse)[1][i], (*p_inverse)[2][i]};
    if (!contains(group.lattice_points, a.unit(column))) return std::nullopt;
  }
  // The new lattice points: the images of the old ones and of the old unit
  // translations (columns of P), closed under addition modulo 1.
  std::vector<FractionVector> lattice{FractionVector{}};
  std::vector<FractionVector> generators;
  for (const auto& c : group.lattice_points) generators.push_back(a.unit(a.apply(p, c)));
  // With P = "x/2"-like scaling of the first row to 1/2, the old unit translation becomes (1/2, 0,
  // 0), a centring of the doubled cell.
  for (int i = 0; i < 3; ++i) generators.push_back(a.unit(FractionVector{p[0][i], p[1][i], p[2][i]}));
  // The list grows while it is walked, so it is addressed by index and each point found is itself
  // combined with the generators. Adding alone suffices for closure: modulo 1 a rational
  // translation returns to zero after finitely many steps.
  for (std::size_t i = 0; i < lattice.size(); ++i) {
    for (const auto& g : generators) {
      const FractionVector sum = a.unit(a.add(lattice[i], g));
      // Tested before the search, because a failed sum holds placeholder fractions that could pass
      // for a point already present.
      if (a.failed()) return std::nullopt;
      if (contains(lattice, sum)) continue;
      if (lattice.size() == kMaxLatticePoints) return std::nullopt;
      lattice.push_back(sum);
    }
  }
  // The order no longer depends on the generators, and zero comes first since all coordinates lie
  // in [0, 1).
  std::sort(lattice.begin(), lattice.end(), [](const auto& x, const auto& y) { return less(x, y); });

  // The representative of a translation modulo the new lattice.
  const auto canonical = [&](const FractionVector& t) {
    // Picks the smallest equivalent in lexicographic order, so equivalent translations come out
    // identical: with the centring (1/2, 1/2, 0), the translation (1/2, 0, 0) becomes (0, 1/2, 0).
    FractionVector best = a.unit(t);
    for (const auto& c : lattice) {
      const FractionVector candidate = a.unit(a.add(t, c));
      if (less(candidate, best)) best = candidate;
    }
    return best;
  };

  HallSymbol out;
  const auto to_doubles = [](const FractionVector& t) {
    std::array<double, 3> d{};
    for (int i = 0; i < 3; ++i) d[i] = static_cast<double>(t[i].numerator) / static_cast<double>(t[i].denominator);
    return d;
  };
  for (const auto& c : lattice) out.lattice_points.push_back(to_doubles(c));
  for (std::size_t k = 0; k < group.rotations.size(); ++k) {
    // R' = P·R·P⁻¹ must be an integer matrix; t' = P·t + p - R'·p.
    std::array<FractionVector, 3> r{};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) r[i][j] = {group.rotations[k][i][j], 1};
    const auto conjugated = a.multiply(a.multiply(p, r), *p_inverse);
    IntegerRotation rotation{};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        // Fractions are in lowest terms, so a denominator of 1 is an exact test for an integer;
        // any other value means the operation does not fit the new lattice.
        if (conjugated[i][j].denominator != 1) return std::nullopt;
        rotation[i][j] = static_cast<std::int32_t>(conjugated[i][j].numerator);
      }
    // Putting x = P⁻¹·(x' − p) into P·(R·x + t) + p yields the shift terms p − R'·p. For an
    // inversion at the origin and p = (1/4, 0, 0) the new translation is 1/4 + 1/4 = 1/2.
    const FractionVector moved = a.apply(conjugated, v.shift);
    FractionVector t = a.add(a.apply(p, group.translations[k]), v.shift);
    for (int i = 0; i < 3; ++i) t[i] = a.sub(t[i], moved[i]);
    const FractionVector translation = canonical(t);
    // One check covers the conjugation, the shift and the reduction of this operation before it is
    // stored.
    if (a.failed()) return std::nullopt;
    out.operations.push_back({rotation, to_doubles(translation)});
  }
  return out;
}

}  // namespace velkarinth::crystallography::hall
