/*
 * Parses the text of a symmetry operation, such as "-y,x-y,z+1/3", into an integer rotation and an
 * exact rational translation. parse_symmetry_operation splits at the commas and gives each piece
 * to parse_affine_expression, which splits it into signed terms. Terms that end in a variable add
 * to the coefficients; the others go through parse_constant and are summed over a common
 * denominator found by lcm. Decimals are turned into twelfths, so no floating-point value reaches
 * the result.
 */
#include "io/cif/symmetry_operation_text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "io/cif/number.hpp"
#include "io/cif/text.hpp"

namespace velkarinth::io {

namespace {

using crystallography::Rational;

CifIoError translation_overflow() { return import_error("symmetry translation overflow"); }

// A non-empty run of decimal digits that fits the integer type.
template <typename Integer>
std::optional<Integer> read_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // std::from_chars would accept a minus sign for a signed type. The callers have taken the sign
  // off already, so one that is left here is an error.
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  Integer value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A decimal offset ("0.5", ".25", "0.3333") as the twelfth it equals within
// 1e-4, in twelfths; nothing for any other text or value.
std::optional<std::int64_t> decimal_twelfths(std::string_view term) {
  const std::size_t point = term.find('.');
  if (point == std::string_view::npos || term.size() == 1) return std::nullopt;
  // A second point fails this test too, as do signs and exponents. The size test above has refused
  // a lone ".".
  for (std::size_t i = 0; i < term.size(); ++i) {
    if (i != point && (term[i] < '0' || term[i] > '9')) return std::nullopt;
  }
  double value = 0.0;
  const auto [end, ec] = std::from_chars(term.data(), term.data() + term.size(), value, std::chars_format::fixed);
  // Offsets past a million cells are no published operation's.
  if (ec != std::errc() || end != term.data() + term.size() || !(value < 1e6)) return std::nullopt;
  // For "0.3333", 12 times the value is 3.9996, which rounds to 4, and 4/12 is about 0.00003 away,
  // so it is accepted. For "0.3", 3.6 also rounds to 4, but the gap of 0.033 refuses it.
  const double twelfths = std::round(12.0 * value);
  if (!(std::abs(value - twelfths / 12.0) <= 1e-4)) return std::nullopt;
  return static_cast<std::int64_t>(twelfths);
}

// The numerator carries the sign and the denominator is positive, as lcm requires. The fraction
// need not be in lowest terms: "0.25" gives 3/12.
struct Constant {
  std::int64_t numerator;
  std::int64_t denominator;
};

// The term comes without its sign, which is passed apart: "-3/4" arrives as "3/4" with sign -1. A
// slash decides for a fraction; otherwise a whole number is tried before a decimal.
std::expected<Constant, CifIoError> parse_constant(std::string_view term, std::int64_t sign) {
  if (const std::size_t slash = term.find('/'); slash != std::string_view::npos) {
    const auto numerator = read_digits<std::int64_t>(term.substr(0, slash));
    const auto denominator = read_digits<std::int64_t>(term.substr(slash + 1));
    if (!numerator || !denominator) {
      return std::unexpected(import_error(fmt::format("invalid symmetry fraction {}", quoted(term))));
    }
    // A zero would break lcm, which needs positive arguments, and the division by this denominator
    // in the caller.
    if (*denominator == 0) return std::unexpected(import_error("symmetry fraction denominator must be non-zero"));
    return Constant{sign * *numerator, *denominator};
  }
  if (const auto offset = read_digits<std::int64_t>(term)) return Constant{sign * *offset, 1};
  if (const auto twelfths = decimal_twelfths(term)) return Constant{sign * *twelfths, 12};
  return std::unexpected(import_error(fmt::format("invalid symmetry offset {}", quoted(term))));
}

}  // namespace

// Dividing before multiplying keeps the intermediate value small, so overflow is reported when the
// result itself does not fit. For 4 and 6 the divisor is 2, and 6 * (4 / 2) gives 12.
std::expected<std::int64_t, CifIoError> lcm(std::int64_t a, std::int64_t b) {
  const std::int64_t divisor = std::gcd(a, b);  // both positive: no overflow
  std::int64_t result = 0;
  if (__builtin_mul_overflow(b, a / divisor, &result)) return std::unexpected(translation_overflow());
  return result;
}

// The order of the terms is free: "1/2-x" and "-x+1/2" both give the coefficient -1 for x and the
// translation 1/2.
std::expected<AffineRow, CifIoError> parse_affine_expression(std::string_view expression) {
  const std::string compact = remove_whitespace(expression);
  if (compact.empty()) return std::unexpected(import_error("empty symmetry expression"));

  // The terms are views into compact, which must stay alive and unchanged while they are used.
  std::vector<std::string_view> terms;
  const std::string_view text = compact;
  std::size_t begin = 0;
  // Starts at 1 so that a leading sign stays with the first term. "-x+1/2" splits into "-x" and
  // "+1/2".
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '+' || text[i] == '-') {
      terms.push_back(text.substr(begin, i - begin));
      begin = i;
    }
  }
  terms.push_back(text.substr(begin));

  AffineRow row;
  std::int64_t numerator = 0;
  std::int64_t denominator = 1;
  for (std::string_view term : terms) {
    std::int32_t sign = 1;
    if (term.front() == '+' || term.front() == '-') {
      sign = term.front() == '-' ? -1 : 1;
      term.remove_prefix(1);
    }
    // Caught here are a sign at the end and doubled signs: "x--y" splits into "x", "-" and "-y",
    // and the middle one is empty once its sign is gone.
    if (term.empty()) return std::unexpected(import_error("invalid empty symmetry term"));
    // Upper-case X, Y, Z as x, y, z.
    const char last = (term.back() >= 'X' && term.back() <= 'Z') ? static_cast<char>(term.back() - 'X' + 'x') : term.back();
    if (last == 'x' || last == 'y' || last == 'z') {
      const std::string_view coefficient_text = term.substr(0, term.size() - 1);
      // A bare variable counts once and "2x" twice. Forms such as "2*x" or "1/2x" are refused,
      // because what precedes the variable must be digits.
      std::int32_t coefficient = 1;
      if (!coefficient_text.empty()) {
        const auto parsed = read_digits<std::int32_t>(coefficient_text);
        if (!parsed) {
          return std::unexpected(import_error(fmt::format("invalid symmetry coefficient {}", quoted(coefficient_text))));
        }
        coefficient = *parsed;
      }
      // Terms are added to the entry, so a repeated variable accumulates: "x+x" gives 2 and "x-x"
      // gives 0.
      std::int32_t& entry = row.coefficients[static_cast<std::size_t>(last - 'x')];
      std::int32_t signed_coefficient = 0;
      if (__builtin_mul_overflow(sign, coefficient, &signed_coefficient) ||
          __builtin_add_overflow(entry, signed_coefficient, &entry)) {
        return std::unexpected(import_error("symmetry coefficient overflow"));
      }
      continue;
    }
    auto constant = parse_constant(term, sign);
    if (!constant) return std::unexpected(std::move(constant.error()));
    // N/D + n/d over L = lcm(D, d): N·(L/D) + n·(L/d).
    auto common = lcm(denominator, constant->denominator);
    if (!common) return std::unexpected(std::move(common.error()));
    // For "1/2+1/3" the running sum is 1/2 when 1/3 arrives. The common denominator is 6, left is
    // 1 * 3, right is 1 * 2, and the sum becomes 5/6.
    std::int64_t left = 0;
    std::int64_t right = 0;
    if (__builtin_mul_overflow(numerator, *common / denominator, &left) ||
        __builtin_mul_overflow(constant->numerator, *common / constant->denominator, &right) ||
        __builtin_add_overflow(left, right, &numerator)) {
      return std::unexpected(translation_overflow());
    }
    denominator = *common;
  }
  auto translation = Rational::create(numerator, denominator);
  if (!translation) return std::unexpected(CifIoError::symmetry(translation.error()));
  row.translation = *translation;
  return row;
}

// Empty pieces are kept by the split: "x,,z" has three pieces and fails in
// parse_affine_expression, while "x,y,z," has four and fails the count.
std::expected<crystallography::SymmetryOperation, CifIoError> parse_symmetry_operation(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t begin = 0;
  while (true) {
    const std::size_t comma = text.find(',', begin);
    pieces.push_back(text.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin));
    if (comma == std::string_view::npos) break;
    begin = comma + 1;
  }
  if (pieces.size() != 3) return std::unexpected(import_error("symmetry operation must contain three expressions"));
  crystallography::IntegerRotation rotation{};
  crystallography::ExactTranslation translation{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto row = parse_affine_expression(pieces[i]);
    if (!row) return std::unexpected(std::move(row.error()));
    // Piece i becomes row i of the rotation: "-y,x-y,z+1/3" gives the rows (0,-1,0), (1,-1,0),
    // (0,0,1) and the translation (0,0,1/3).
    rotation[i] = row->coefficients;
    translation[i] = row->translation;
  }
  // The syntax is settled by now; whether the rotation is acceptable is for create to decide.
  auto operation = crystallography::SymmetryOperation::create(rotation, translation);
  if (!operation) return std::unexpected(CifIoError::symmetry(operation.error()));
  return *operation;
}

}  // namespace velkarinth::io
