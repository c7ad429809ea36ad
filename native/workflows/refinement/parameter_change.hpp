// ParameterChange: one parameter's move in an accepted step of a damped
// least-squares refinement, as the iteration records of the refinements
// list them.
#pragma once

#include "workflows/refinement/parameters.hpp"

namespace velkarinth::workflows {

struct ParameterChange {
  ParameterKey key;
  double before = 0.0;
  double after = 0.0;
  double scaled_change = 0.0;  // (after − before) / the parameter's scale before the step

  friend bool operator==(const ParameterChange&, const ParameterChange&) = default;
};

}  // namespace velkarinth::workflows
