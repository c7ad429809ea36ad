// The canonical text of a finite double in stored JSON: the fewest
// significant digits that read back to the same bits, in fixed notation when
// the decimal exponent of the first digit lies in -5..15 (1.0, 0.00001,
// 1000000000000000.0) and otherwise as 1e+16, 1.5e-7; negative zero keeps
// its sign. Request digests are taken over this text, so it never changes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkarinth::persistence::json {

// Appends the canonical text of `value`, which must be finite.
void append_number(std::string& out, double value);
std::string format_number(double value);

// The double nearest to a decimal number already checked against the JSON
// grammar (optional minus, digits, optional fraction and exponent). A value
// beyond the largest double gives nothing; one below the smallest subnormal
// gives zero of its sign.
std::optional<double> parse_decimal_number(std::string_view token);

}  // namespace velkarinth::persistence::json
