// Helpers shared by the Pawley solver tests: inequality rows written out
// densely, and a runtime with room for every test.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "workflows/pawley/inequality_system.hpp"
#include "workflows/refinement/refinement_runtime.hpp"

namespace velkarinth::workflows::testing {

inline InequalitySystem system_of(std::size_t columns, const std::vector<std::vector<double>>& rows,
                                  const std::vector<double>& values) {
  InequalitySystem system(columns);
  for (std::size_t i = 0; i < rows.size(); ++i) system.add_row(rows[i], values[i]);
  return system;
}

inline RefinementRuntime<int> test_runtime(std::optional<CancellationToken> token = std::nullopt) {
  return RefinementRuntime<int>::create(RefinementLimits::create(std::nullopt, 10, 10, 10).value(), std::move(token))
      .value();
}

}  // namespace velkarinth::workflows::testing
