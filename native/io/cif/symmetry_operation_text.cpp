#include "io/cif/symmetry_operation_text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <numeric>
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
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  Integer value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct Constant {
  std::int64_t numerator;
  std::int64_t denominator;
};

std::expected<Constant, CifIoError> parse_constant(std::string_view term, std::int64_t sign) {
  if (const std::size_t slash = term.find('/'); slash != std::string_view::npos) {
    const auto numerator = read_digits<std::int64_t>(term.substr(0, slash));
    const auto denominator = read_digits<std::int64_t>(term.substr(slash + 1));
    if (!numerator || !denominator) {
      return std::unexpected(import_error(fmt::format("invalid symmetry fraction {}", quoted(term))));
    }
    if (*denominator == 0) return std::unexpected(import_error("symmetry fraction denominator must be non-zero"));
    return Constant{sign * *numerator, *denominator};
  }
  const auto offset = read_digits<std::int64_t>(term);
  if (!offset) return std::unexpected(import_error(fmt::format("invalid symmetry offset {}", quoted(term))));
  return Constant{sign * *offset, 1};
}

}  // namespace

std::expected<std::int64_t, CifIoError> lcm(std::int64_t a, std::int64_t b) {
  const std::int64_t divisor = std::gcd(a, b);  // both positive: no overflow
  std::int64_t result = 0;
  if (__builtin_mul_overflow(b, a / divisor, &result)) return std::unexpected(translation_overflow());
  return result;
}

std::expected<AffineRow, CifIoError> parse_affine_expression(std::string_view expression) {
  const std::string compact = remove_whitespace(expression);
  if (compact.empty()) return std::unexpected(import_error("empty symmetry expression"));

  std::vector<std::string_view> terms;
  const std::string_view text = compact;
  std::size_t begin = 0;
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
    if (term.empty()) return std::unexpected(import_error("invalid empty symmetry term"));
    const char last = term.back();
    if (last == 'x' || last == 'y' || last == 'z') {
      const std::string_view coefficient_text = term.substr(0, term.size() - 1);
      std::int32_t coefficient = 1;
      if (!coefficient_text.empty()) {
        const auto parsed = read_digits<std::int32_t>(coefficient_text);
        if (!parsed) {
          return std::unexpected(import_error(fmt::format("invalid symmetry coefficient {}", quoted(coefficient_text))));
        }
        coefficient = *parsed;
      }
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
    rotation[i] = row->coefficients;
    translation[i] = row->translation;
  }
  auto operation = crystallography::SymmetryOperation::create(rotation, translation);
  if (!operation) return std::unexpected(CifIoError::symmetry(operation.error()));
  return *operation;
}

}  // namespace velkarinth::io
