#include "persistence/json/json_number.hpp"

#include <charconv>
#include <cstdint>
#include <system_error>

namespace velkarinth::persistence::json {

void append_number(std::string& out, double value) {
  // Shortest round-trip digits in scientific form, "d.ddde+XX", re-laid out.
  char sci[32];
  const auto written = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const std::string_view text(sci, static_cast<std::size_t>(written.ptr - sci));
  std::size_t i = 0;
  if (text[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  char digits[20];
  std::size_t count = 0;
  for (; text[i] != 'e'; ++i) {
    if (text[i] != '.') digits[count++] = text[i];
  }
  ++i;  // 'e'
  const bool negative_exponent = text[i] == '-';
  int exponent = 0;
  for (++i; i < text.size(); ++i) exponent = exponent * 10 + (text[i] - '0');
  if (negative_exponent) exponent = -exponent;

  if (exponent >= 0 && exponent <= 15) {
    const auto integral = static_cast<std::size_t>(exponent) + 1;
    if (count <= integral) {
      out.append(digits, count);
      out.append(integral - count, '0');
      out.append(".0");
    } else {
      out.append(digits, integral);
      out.push_back('.');
      out.append(digits + integral, count - integral);
    }
  } else if (exponent < 0 && exponent >= -5) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits, count);
  } else {
    out.push_back(digits[0]);
    if (count > 1) {
      out.push_back('.');
      out.append(digits + 1, count - 1);
    }
    out.push_back('e');
    out.push_back(negative_exponent ? '-' : '+');
    char exponent_text[8];
    const auto end = std::to_chars(exponent_text, exponent_text + sizeof exponent_text, negative_exponent ? -exponent : exponent);
    out.append(exponent_text, end.ptr);
  }
}

std::string format_number(double value) {
  std::string out;
  append_number(out, value);
  return out;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a decimal number that does not fit a double lies above its range
// (the decimal exponent of its first significant digit is positive) rather
// than below it. The token is known to be out of range, so it is not zero.
bool is_above_range(std::string_view token) {
  std::size_t i = token.front() == '-' ? 1 : 0;
  const std::size_t integer_start = i;
  while (i < token.size() && is_digit(token[i])) ++i;
  // JSON allows a leading zero only as the whole integer part, so any other
  // first digit is the first significant one.
  bool found = token[integer_start] != '0';
  std::int64_t first = found ? static_cast<std::int64_t>(i - integer_start) - 1 : 0;
  if (i < token.size() && token[i] == '.') {
    ++i;
    for (std::int64_t place = -1; i < token.size() && is_digit(token[i]); ++i, --place) {
      if (!found && token[i] != '0') {
        first = place;
        found = true;
      }
    }
  }
  std::int64_t written = 0;
  if (i < token.size()) {  // 'e' or 'E'
    ++i;
    const bool negative = token[i] == '-';
    if (token[i] == '+' || token[i] == '-') ++i;
    // Saturating: no text in memory has 10^12 digits to offset it.
    for (; i < token.size(); ++i) {
      if (written < 1'000'000'000'000) written = written * 10 + (token[i] - '0');
    }
    if (negative) written = -written;
  }
  return first + written > 0;
}

}  // namespace

std::optional<double> parse_decimal_number(std::string_view token) {
  double value = 0.0;
  const auto result = std::from_chars(token.data(), token.data() + token.size(), value);
  if (result.ec == std::errc()) return value;
  if (is_above_range(token)) return std::nullopt;
  return token.front() == '-' ? -0.0 : 0.0;
}

}  // namespace velkarinth::persistence::json
