// ParameterChange: one parameter's move in an accepted step of a damped
// least-squares refinement, as the iteration records of the refinements
// list them.
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "workflows/refinement/parameters.hpp"

namespace velkarinth::workflows {

struct ParameterChange {
  ParameterKey key;
  double before = 0.0;
  double after = 0.0;
  double scaled_change = 0.0;  // (after − before) / the parameter's scale before the step

  friend bool operator==(const ParameterChange&, const ParameterChange&) = default;
};

// One change per position whose value differs bit for bit between `before`
// and `after` (one per spec each), in parameter order.
inline std::vector<ParameterChange> parameter_changes(std::span<const ParameterSpec> specs,
                                                      std::span<const double> before, std::span<const double> after) {
  std::vector<ParameterChange> changes;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(before[i]) != std::bit_cast<std::uint64_t>(after[i])) {
      changes.push_back({specs[i].key(), before[i], after[i], (after[i] - before[i]) / specs[i].scale()});
    }
  }
  return changes;
}

}  // namespace velkarinth::workflows
