/*
 * Merges several evaluations of the same reflections into one. A first pass checks the reflection
 * counts and gathers the names, which fixes the total number of columns before the composer
 * allocates. A second pass folds the parts in the same order, so each name stays with its column.
 */
#include "workflows/sample_physics/evaluated_sample_physics.hpp"

#include <new>

#include "workflows/sample_physics/contribution_slots.hpp"
#include "workflows/sample_physics/sample_physics_model.hpp"

namespace velkarinth::workflows {

std::expected<EvaluatedSamplePhysics, SamplePhysicsError> compose(
    std::span<const EvaluatedSamplePhysics> parts) try {
  if (parts.empty()) return std::unexpected(SamplePhysicsError::invalid_input());
  const std::size_t n = parts.front().contributions.reflection_count();
  std::vector<std::string> names;
  for (const auto& part : parts) {
    if (part.contributions.reflection_count() != n) return std::unexpected(SamplePhysicsError::invalid_input());
    names.insert(names.end(), part.parameter_names.begin(), part.parameter_names.end());
  }
  // Checked over all parts together, so a name shared by two parts is refused before any arrays
  // are built.
  if (has_duplicate_names(names)) {
    return std::unexpected(SamplePhysicsError::duplicate_parameter_names());
  }
  auto composer = sample_physics::ContributionComposer::create(n, names.size());
  if (!composer) return std::unexpected(composer.error());
  for (const auto& part : parts) composer->append(sample_physics::values_of(part.contributions));
  // Taking the arrays moves them out of the composer, so it must follow the last append.
  return sample_physics::make_evaluation(n, std::move(names), composer->take_arrays());
} catch (const std::bad_alloc&) {
  return std::unexpected(SamplePhysicsError::allocation_failure());
}

}  // namespace velkarinth::workflows
