// EvaluatedSamplePhysics: a sample-physics model evaluated at a phase's
// reflections (added widths, intensity multipliers and their derivatives as a
// contributions record, with the name of each derivative column), and the
// composition of several evaluations of the same reflections.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "profiles/cw_contributions.hpp"
#include "workflows/sample_physics/sample_physics_error.hpp"

namespace velkarinth::workflows {

struct EvaluatedSamplePhysics {
  profiles::OwnedCwContributions contributions;
  std::vector<std::string> parameter_names;  // one per derivative column, in column order
};

// Widths add, intensity multipliers multiply, derivatives follow the sum and
// product rules; the columns are the parts' columns in part order. Parts must
// be non-empty, of one reflection count (InvalidInput) and of distinct column
// names (DuplicateParameterNames).
std::expected<EvaluatedSamplePhysics, SamplePhysicsError> compose(std::span<const EvaluatedSamplePhysics> parts);

}  // namespace velkarinth::workflows
