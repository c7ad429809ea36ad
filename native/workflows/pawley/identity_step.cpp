/*
 * Finds the point of a face nearest to the target by projecting onto the face's tangent
 * directions.
 */
#include "workflows/pawley/identity_step.hpp"

#include "workflows/pawley/tangent.hpp"

namespace velkarinth::workflows {

StepVector IdentityStep::gradient(std::span<const double> z) const {
  std::vector<double> result(target_.size());
  for (std::size_t j = 0; j < result.size(); ++j) result[j] = z[j] - target_[j];
  return result;
}

StepVector IdentityStep::candidate(const InequalitySystem& face) const {
  const auto space = tangent_space(face);
  if (!space) return std::unexpected(StepFailure::numerical());
  std::vector<double> offset(target_.size());
  // Tangent directions pass through the origin but the face need not, so the offset from a face
  // point is projected and the point added back afterwards.
  for (std::size_t j = 0; j < offset.size(); ++j) offset[j] = target_[j] - space->point[j];
  std::vector<double> result = space->tangent.project(offset);
  for (std::size_t j = 0; j < result.size(); ++j) result[j] += space->point[j];
  return result;
}

}  // namespace velkarinth::workflows
