/*
 * Turns the text of CIF values into doubles with an optional standard uncertainty. parse_number
 * deals with the ? and . tokens and hands text to parse_number_text, which cuts off the exponent,
 * then the parenthesised uncertainty, and reads the remaining decimal with read_decimal. Both
 * value and uncertainty are scaled by power_of_ten and must come out finite. last_digit_unit
 * repeats the same cuts without their checks, so it relies on text that parse_number has accepted.
 */
#include "io/cif/number.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "io/cif/text.hpp"

namespace velkarinth::io {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True for empty text as well, so callers must refuse emptiness themselves: the exponent branch
// tests for it, and the uncertainty relies on read_decimal failing without a digit.
bool all_digits(std::string_view text) {
  for (const char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// 10^exponent by repeated squaring in double precision; a negative exponent
// gives the reciprocal of the positive power.
double power_of_ten(std::int64_t exponent) {
  const bool reciprocal = exponent < 0;
  // Adding 1 before the negation keeps the most negative int64 from overflowing. For -3 this gives
  // -(-2) + 1 = 3.
  std::uint64_t n = reciprocal ? static_cast<std::uint64_t>(-(exponent + 1)) + 1 : static_cast<std::uint64_t>(exponent);
  double base = 10.0;
  double result = 1.0;
  while (true) {
    // Each set bit of n multiplies in the matching power. For 5, binary 101, result takes 10, base
    // grows to 100 and then 10^4, and result ends at 10^5.
    if (n & 1U) result *= base;
    n >>= 1U;
    if (n == 0) break;
    base *= base;
  }
  return reciprocal ? 1.0 / result : result;
}

// Decimal digits with at most one point (at least one digit) after an
// optional sign, or inf, infinity, nan in any case. Nothing else.
std::optional<double> read_decimal(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // These words pass as numbers here, but parse_number_text then refuses them as not finite, which
  // gives a clearer error than "not a number".
  if (equals_ascii_case_insensitive(body, "inf") || equals_ascii_case_insensitive(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equals_ascii_case_insensitive(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  std::size_t digits = 0;
  std::size_t points = 0;
  bool nonzero_integer_digit = false;
  // Checks every character before from_chars runs, so a second sign, an inner blank or a stray
  // parenthesis is refused.
  for (const char c : body) {
    if (is_digit(c)) {
      ++digits;
      if (points == 0 && c != '0') nonzero_integer_digit = true;
    } else if (c == '.') {
      ++points;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0 || points > 1) return std::nullopt;
  double value = 0.0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::fixed);
  if (ec == std::errc::result_out_of_range) {
    // Without an exponent the text overflows only with a non-zero integer
    // part and underflows only without one.
    value = nonzero_integer_digit ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

CifIoError not_a_number(std::string_view tag, std::string_view text) {
  return import_error(fmt::format("CIF value for {} is not a number: {}", tag, quoted(text)));
}

CifIoError not_finite(std::string_view tag) { return import_error(fmt::format("CIF value for {} is not finite", tag)); }

// The exponent goes first because it follows the uncertainty in the text. 1.5(2)e3 splits into
// 1.5(2) and 3, then into 1.5 and 2; the value is 1.5 · 10^3 = 1500 and the uncertainty 2 ·
// 10^(3-1) = 200.
std::expected<ParsedNumber, CifIoError> parse_number_text(std::string_view text, std::string_view tag) {
  std::string_view mantissa = text;
  std::int32_t exponent = 0;
  if (text.size() > 1) {
    // The search starts at index 1, so text that begins with e has no mantissa to split off and
    // fails later as not a number.
    if (const std::size_t e = text.find_first_of("Ee", 1); e != std::string_view::npos) {
      mantissa = text.substr(0, e);
      const std::string_view exponent_text = text.substr(e + 1);
      std::string_view digits = exponent_text;
      if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
      // from_chars takes no '+'; a '-' it reads itself.
      const std::string_view parsed = (!exponent_text.empty() && exponent_text.front() == '+') ? digits : exponent_text;
      const auto [end, ec] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), exponent);
      // Testing digits apart from parsed refuses a double sign such as 1e+-5, which from_chars
      // would read as -5. An exponent beyond int32 fails through ec.
      if (digits.empty() || !all_digits(digits) || ec != std::errc() || end != parsed.data() + parsed.size()) {
        return std::unexpected(import_error(fmt::format("invalid CIF exponent in {}", quoted(text))));
      }
    }
  }

  std::string_view number_text = mantissa;
  std::optional<std::string_view> uncertainty_digits;
  // An opening parenthesis without a closing one at the end is not split off, so read_decimal
  // refuses it.
  if (!mantissa.empty() && mantissa.back() == ')') {
    const std::size_t open = mantissa.rfind('(');
    if (open == std::string_view::npos) {
      return std::unexpected(import_error(fmt::format("invalid CIF uncertainty in {}", quoted(mantissa))));
    }
    number_text = mantissa.substr(0, open);
    uncertainty_digits = mantissa.substr(open + 1, mantissa.size() - open - 2);
  }

  const std::optional<double> number = read_decimal(number_text);
  if (!number) return std::unexpected(not_a_number(tag, text));
  // A huge exponent makes the power infinite: 1e400 is refused as not finite, and so is 0e400,
  // because 0 times infinity is NaN. 1e-400 becomes 0.
  const double value = *number * power_of_ten(exponent);

  if (!uncertainty_digits) {
    if (!std::isfinite(value)) return std::unexpected(not_finite(tag));
    return ParsedNumber{value, std::nullopt};
  }
  // read_decimal alone would also take a sign, a point or inf, so the uncertainty is held to plain
  // digits first.
  if (!all_digits(*uncertainty_digits)) return std::unexpected(not_a_number(tag, text));
  std::size_t decimals = 0;
  if (const std::size_t point = number_text.find('.'); point != std::string_view::npos) {
    decimals = number_text.size() - point - 1;
  }
  if (decimals > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::unexpected(import_error("CIF numeric precision is too large"));
  }
  const std::optional<double> u = read_decimal(*uncertainty_digits);
  if (!u) return std::unexpected(not_a_number(tag, text));
  if (!std::isfinite(value)) return std::unexpected(not_finite(tag));
  // The uncertainty counts units of the last written digit: 1.234(5) has three decimals, so it is
  // 5 · 10^-3 = 0.005.
  const double uncertainty = *u * power_of_ten(static_cast<std::int64_t>(exponent) - static_cast<std::int64_t>(decimals));
  if (!std::isfinite(uncertainty)) return std::unexpected(not_finite(tag));
  return ParsedNumber{value, uncertainty};
}

}  // namespace

double last_digit_unit(std::string_view text) {
  std::string_view mantissa = text;
  std::int32_t exponent = 0;
  if (const std::size_t e = text.find_first_of("Ee", 1); text.size() > 1 && e != std::string_view::npos) {
    mantissa = text.substr(0, e);
    std::string_view digits = text.substr(e + 1);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
  }
  // The parentheses must go before the decimals are counted. 1.20(3)e-1 leaves 1.20 with two
  // decimals, and the unit is 10^(-1-2) = 0.001.
  if (const std::size_t open = mantissa.find('('); open != std::string_view::npos) mantissa = mantissa.substr(0, open);
  std::int64_t decimals = 0;
  if (const std::size_t point = mantissa.find('.'); point != std::string_view::npos) {
    decimals = static_cast<std::int64_t>(mantissa.size() - point - 1);
  }
  return power_of_ten(static_cast<std::int64_t>(exponent) - decimals);
}

CifIoError import_error(std::string message) { return CifIoError::invalid(std::move(message)); }

std::expected<std::optional<ParsedNumber>, CifIoError> parse_number(const CifValue& value, std::string_view tag,
                                                                    CifDiagnostics& diagnostics, bool strict,
                                                                    std::optional<std::size_t> row) {
  if (value.kind != CifValue::Kind::Text) {
    const std::string_view label = value.kind == CifValue::Kind::Unknown ? "unknown" : "missing";
    CifDiagnostic warning = CifDiagnostic::warning(fmt::format("{}_cif_value", label),
                                                   fmt::format("{} CIF value for {}", label, tag));
    warning.tag = std::string(tag);
    warning.row = row;
    // Recorded before the strict check, so the warning stays in the list even when the read fails.
    diagnostics.push_back(std::move(warning));
    if (strict) return std::unexpected(import_error(fmt::format("required CIF value for {} is {}", tag, label)));
    // An empty optional inside a successful result means no number was given, which callers must
    // tell apart from an error.
    return std::optional<ParsedNumber>{};
  }
  auto number = parse_number_text(value.text, tag);
  if (!number) return std::unexpected(std::move(number.error()));
  return std::optional<ParsedNumber>{*number};
}

// The result holds views, so the block must outlive it.
std::optional<CifTagText> first_tag_text(const CifBlock& block, std::span<const std::string_view> tags) {
  const auto found = block.first_raw(tags);
  if (!found || !found->value->is_text()) return std::nullopt;
  const std::string_view text = trim_whitespace(found->value->text);
  if (text.empty()) return std::nullopt;
  return CifTagText{found->tag, text};
}

}  // namespace velkarinth::io
