/*
 * Formats a double as plain decimal text: std::to_chars picks the digits in scientific form, and
 * the decimal point is then placed by hand. NaN and the infinities return early, so the rest can
 * rely on a mantissa and an exponent.
 */
#include "crystallography/message_number.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace velkarinth::crystallography {

std::string display_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e±xx.
  std::array<char, 32> buffer{};
  // The longest such text, with sign, 17 digits, point and a three-digit exponent, takes 24
  // characters, so 32 suffice.
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  const std::string_view scientific(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
  const std::size_t e = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e);
  // to_chars writes no terminator; the zero-filled buffer ends the text for atoi.
  const int exponent = std::atoi(scientific.data() + e + 1);

  std::string out;
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char ch : mantissa) {
    if (ch != '.') digits.push_back(ch);
  }
  // The value is 0.d1d2d3… × 10^(exponent + 1): the point goes after
  // `integer_digits` digits.
  const long integer_digits = static_cast<long>(exponent) + 1;
  const auto count = static_cast<long>(digits.size());
  // 0.00123 gives digits 123 and exponent -3, so integer_digits is -2 and two zeros follow the
  // point.
  if (integer_digits <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-integer_digits), '0');
    out += digits;
  } else if (integer_digits >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(integer_digits - count), '0');
  } else {
    // 12.5 gives digits 125 and integer_digits 2: "12", the point, "5".
    out.append(digits, 0, static_cast<std::size_t>(integer_digits));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(integer_digits));
  }
  return out;
}

}  // namespace velkarinth::crystallography
