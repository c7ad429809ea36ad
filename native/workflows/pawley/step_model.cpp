/*
 * Sums products for the step vectors; the length of a sets the loop, so b must not be shorter.
 */
#include "workflows/pawley/step_model.hpp"

#include <cmath>

namespace velkarinth::workflows {

double step_dot(std::span<const double> a, std::span<const double> b) {
  double sum = 0.0;
  for (std::size_t j = 0; j < a.size(); ++j) sum += a[j] * b[j];
  return sum;
}

double step_norm(std::span<const double> a) { return std::sqrt(step_dot(a, a)); }

}  // namespace velkarinth::workflows
