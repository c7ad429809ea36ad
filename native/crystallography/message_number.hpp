// Doubles as messages show them: plain decimal notation without an exponent,
// the fewest digits that read back as the same double, no fractional part
// when integral, and "inf", "-inf", "NaN".
#pragma once

#include <string>

namespace velkarinth::crystallography {

// 1 → "1", 0.1 → "0.1", 1e22 → "10000000000000000000000", 5e-324 →
// "0.000…0005" (323 zeros after the point), -0.0 → "-0".
std::string display_number(double value);

}  // namespace velkarinth::crystallography
