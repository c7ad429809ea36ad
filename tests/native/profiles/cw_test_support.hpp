// What the CW component and contribution tests share: an evenly stepped grid
// and a Cu Kα1 instrument with small positive widths.
#pragma once

#include <cstddef>
#include <vector>

#include "profiles/cw_instrument.hpp"

namespace velkarinth::profiles::testing {

inline constexpr ConstantWavelengthInstrument kInstrument{1.5405929, 0.004, -0.002, 0.0012, 0.018, 0.011};

// from, from + step, ... up to and including `to` where a step lands on it.
inline std::vector<double> grid_values(double from, double to, double step) {
  std::vector<double> values;
  for (std::size_t i = 0;; ++i) {
    const double x = from + step * static_cast<double>(i);
    if (x > to) break;
    values.push_back(x);
  }
  return values;
}

}  // namespace velkarinth::profiles::testing
