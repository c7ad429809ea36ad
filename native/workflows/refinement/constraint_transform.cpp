/*
 * Resolves a constraint list against a parameter set once, into set positions, and then converts
 * between free vectors and physical values by those positions. create() does the checking and
 * fills the free keys, free positions and resolved constraints that the const methods read.
 * Packing divides by the scale; unpacking multiplies by it and then evaluates the constraints. The
 * derivative matrix follows the same steps on rows instead of values, so a change to one
 * evaluation has to be made in the other. A single forward pass is enough because create() accepts
 * a constraint only when its sources are already settled.
 */
#include "workflows/refinement/constraint_transform.hpp"

#include <cmath>
#include <type_traits>
#include <utility>

namespace velkarinth::workflows {

namespace {

// The sources of a constraint with their coefficients, in term order.
std::vector<std::pair<const ParameterKey*, double>> sources_of(const Constraint& constraint) {
  // The pairs point at keys inside the constraint, so they hold only while it stays in place;
  // create() is done with them before it moves the list. A fixed constraint matches neither branch
  // and yields an empty list.
  std::vector<std::pair<const ParameterKey*, double>> sources;
  if (const auto* affine = std::get_if<AffineConstraint>(&constraint)) {
    sources.emplace_back(&affine->source(), affine->multiplier());
  } else if (const auto* linear = std::get_if<LinearConstraint>(&constraint)) {
    for (const LinearTerm& term : linear->terms()) sources.emplace_back(&term.source(), term.coefficient());
  }
  return sources;
}

// A fixed constraint has no offset(), so its value takes that role: with no sources to add,
// evaluation returns it unchanged. The branch is chosen at compile time because the alternatives
// lack a common accessor.
double offset_of(const Constraint& constraint) {
  return std::visit(
      [](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, FixedConstraint>) {
          return c.value();
        } else {
          return c.offset();
        }
      },
      constraint);
}

}  // namespace

std::expected<ConstraintTransform, ConstraintError> ConstraintTransform::create(ParameterSet parameters,
                                                                                std::vector<Constraint> constraints) {
  const std::size_t count = parameters.size();
  // Indexed by set position. It catches a second constraint on one target here and later keeps
  // targets out of the free vector.
  std::vector<bool> is_target(count, false);
  std::vector<std::size_t> targets;
  targets.reserve(constraints.size());
  for (const Constraint& constraint : constraints) {
    const ParameterKey& target = constraint_target(constraint);
    const auto position = parameters.index_of(target);
    if (!position) return std::unexpected(ConstraintError::unknown_target(target));
    if (is_target[*position]) return std::unexpected(ConstraintError::duplicate_target(target));
    is_target[*position] = true;
    targets.push_back(*position);
  }

  // Parameters that are not targets count as settled from the start, refined or not. With
  // constraints b from a, then c from b, b becomes settled after the first entry and c may use it;
  // in the reverse order c fails, since b is still pending.
  std::vector<bool> resolved(count);
  for (std::size_t i = 0; i < count; ++i) resolved[i] = !is_target[i];
  std::vector<ResolvedConstraint> resolved_constraints;
  resolved_constraints.reserve(constraints.size());
  for (std::size_t k = 0; k < constraints.size(); ++k) {
    ResolvedConstraint entry;
    entry.target = targets[k];
    entry.offset = offset_of(constraints[k]);
    entry.linear = std::holds_alternative<LinearConstraint>(constraints[k]);
    for (const auto& [source, coefficient] : sources_of(constraints[k])) {
      const auto position = parameters.index_of(*source);
      if (!position) return std::unexpected(ConstraintError::unknown_source(*source));
      if (!resolved[*position]) {
        return std::unexpected(ConstraintError::unresolved_source(constraint_target(constraints[k]), *source));
      }
      entry.sources.emplace_back(*position, coefficient);
    }
    // Marked only after its sources have been checked, so a constraint can't satisfy its own
    // dependency.
    resolved[entry.target] = true;
    resolved_constraints.push_back(std::move(entry));
  }

  ConstraintTransform transform(std::move(parameters));
  // Read from the transform, because the parameters argument has been moved from by now.
  const auto& specs = transform.parameters_.specs();
  for (std::size_t i = 0; i < count; ++i) {
    if (specs[i].refine() && !is_target[i]) {
      // Both lists grow together, so index j names the same parameter in each and is also its
      // column in the derivative matrix.
      transform.free_keys_.push_back(specs[i].key());
      transform.free_positions_.push_back(i);
    }
  }
  transform.constraints_ = std::move(constraints);
  transform.resolved_ = std::move(resolved_constraints);
  return transform;
}

std::expected<std::vector<double>, ConstraintError> ConstraintTransform::pack() const {
  const auto& specs = parameters_.specs();
  std::vector<double> free;
  free.reserve(free_positions_.size());
  for (const std::size_t position : free_positions_) {
    // The check is on the quotient, since finite operands can still overflow: 1e300 / 1e-10 gives
    // infinity.
    const double entry = specs[position].value() / specs[position].scale();
    if (!std::isfinite(entry)) return std::unexpected(ConstraintError::non_finite_free_value());
    free.push_back(entry);
  }
  return free;
}

std::expected<std::vector<double>, ConstraintError> ConstraintTransform::pack_values(
    const ParameterValues& values) const {
  const auto& specs = parameters_.specs();
  std::vector<double> free;
  free.reserve(free_positions_.size());
  for (std::size_t j = 0; j < free_positions_.size(); ++j) {
    // Looked up by key in free order, so the result doesn't depend on the order of the map; the
    // first missing key ends the call.
    const auto found = values.find(free_keys_[j]);
    if (found == values.end()) return std::unexpected(ConstraintError::missing_free_value(free_keys_[j]));
    const double entry = found->second / specs[free_positions_[j]].scale();
    if (!std::isfinite(entry)) return std::unexpected(ConstraintError::non_finite_free_value());
    free.push_back(entry);
  }
  return free;
}

std::expected<std::vector<double>, ConstraintError> ConstraintTransform::unpack_in_set_order(
    std::span<const double> free, bool clamp) const {
  if (free.size() != free_positions_.size()) {
    return std::unexpected(ConstraintError::free_length_mismatch(free_positions_.size(), free.size()));
  }
  for (const double entry : free) {
    if (!std::isfinite(entry)) return std::unexpected(ConstraintError::non_finite_free_value());
  }
  const auto& specs = parameters_.specs();
  std::vector<double> values(specs.size());
  // Starting from the set's own values gives unrefined parameters their value; entries of free
  // parameters and targets are overwritten below.
  for (std::size_t i = 0; i < specs.size(); ++i) values[i] = specs[i].value();
  for (std::size_t j = 0; j < free_positions_.size(); ++j) {
    const ParameterSpec& spec = specs[free_positions_[j]];
    double physical = spec.scale() * free[j];
    // Clipping comes before the constraints, so targets are computed from the clipped values.
    // Targets themselves aren't clipped and can still fail the bounds check below.
    if (clamp) physical = spec.bounds().clip(physical);
    values[free_positions_[j]] = physical;
  }
  // List order matters, as a source may be an earlier target. With a of scale 2 and free entry
  // 1.5, a is 3, and b = 3 · a + 1 becomes 10.
  for (const ResolvedConstraint& constraint : resolved_) {
    double value = constraint.offset;
    if (!constraint.linear && !constraint.sources.empty()) {
      value = constraint.sources[0].second * values[constraint.sources[0].first] + constraint.offset;
    } else {
      for (const auto& [source, coefficient] : constraint.sources) value += coefficient * values[source];
    }
    values[constraint.target] = value;
  }
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const double value = values[i];
    // Both bounds are inclusive. Unrefined parameters and targets are checked as well as free
    // ones.
    if (!std::isfinite(value) || !(specs[i].lower() <= value && value <= specs[i].upper())) {
      return std::unexpected(ConstraintError::expanded_value_out_of_bounds(specs[i].key(), value));
    }
  }
  return values;
}

std::expected<ParameterValues, ConstraintError> ConstraintTransform::unpack(std::span<const double> free,
                                                                           bool clamp) const {
  auto values = unpack_in_set_order(free, clamp);
  if (!values) return std::unexpected(std::move(values.error()));
  const auto& specs = parameters_.specs();
  ParameterValues out;
  for (std::size_t i = 0; i < specs.size(); ++i) out.emplace(specs[i].key(), (*values)[i]);
  return out;
}

std::expected<RowMajorMatrix, ConstraintError> ConstraintTransform::derivative_matrix() const {
  const std::size_t rows = parameters_.size();
  const std::size_t columns = free_positions_.size();
  // Dividing the limit avoids forming rows * columns, which could wrap around; the test for zero
  // columns guards that division.
  if (columns != 0 && rows > std::vector<double>().max_size() / columns) {
    return std::unexpected(ConstraintError::matrix_size_overflow());
  }
  RowMajorMatrix matrix{std::vector<double>(rows * columns, 0.0), rows, columns};
  const auto& specs = parameters_.specs();
  for (std::size_t j = 0; j < columns; ++j) {
    // A free parameter's row has its scale in its own column and zeros elsewhere. Unrefined
    // parameters without a constraint keep an all-zero row.
    const std::size_t row = free_positions_[j];
    if (row >= rows) return std::unexpected(ConstraintError::inconsistent_state());
    matrix.values[row * columns + j] = specs[row].scale();
  }
  for (const ResolvedConstraint& constraint : resolved_) {
    const std::size_t t = constraint.target;
    if (t >= rows) return std::unexpected(ConstraintError::inconsistent_state());
    // Every source index is checked before the row is written, as the reads below are unchecked.
    for (const auto& [source, coefficient] : constraint.sources) {
      if (source >= rows) return std::unexpected(ConstraintError::inconsistent_state());
    }
    double* target_row = matrix.values.data() + t * columns;
    // Chain rule: a target's row is the weighted sum of its source rows, which are complete
    // because constraints run in list order. Offsets drop out. For b = 3 · a + 1 with a of scale
    // 2, a's entry is 2 and b's is 6.
    for (std::size_t c = 0; c < columns; ++c) {
      if (constraint.sources.empty()) {
        target_row[c] = 0.0;
      } else if (!constraint.linear) {
        target_row[c] = constraint.sources[0].second * matrix.values[constraint.sources[0].first * columns + c];
      } else {
        double sum = 0.0;
        for (const auto& [source, coefficient] : constraint.sources) sum += coefficient * matrix.values[source * columns + c];
        target_row[c] = sum;
      }
    }
  }
  return matrix;
}

}  // namespace velkarinth::workflows
