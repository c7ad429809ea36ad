#include "engine/structural_pattern_derivatives.hpp"

#include <cmath>

#include "crystallography/powder_structure_factor.hpp"
#include "crystallography/structure_factor_derivatives.hpp"

namespace velkarinth::engine {

using crystallography::StructureFactorBatchError;
using Kind = StructuralPatternError::Kind;

namespace {

constexpr std::size_t kCellParameterCount = 6;

// Row k of the dense Jacobian: Σ_i ∂I_i/∂p_k·L_I + ∂pos_i/∂cell_k·L_pos over
// each window, in reflection and window order.
void fill_row(std::size_t k, const profiles::Accumulation& accumulation, std::span<const double> d_intensity,
              const PreparedNumerics& numerics, double* row) {
  const std::size_t reflections = accumulation.support_starts.size();
  const double* local = accumulation.local_jacobian.data();
  const auto& offsets = accumulation.support_offsets;
  const double* d_intensity_row = d_intensity.data() + k * reflections;
  for (std::size_t i = 0; i < reflections; ++i) {
    const double d_i = d_intensity_row[i];
    const std::size_t width = offsets[i + 1] - offsets[i];
    const double* pairs = local + 2 * offsets[i];
    double* target = row + accumulation.support_starts[i];
    if (k < kCellParameterCount) {
      const double d_position = numerics.d_two_theta_d_cell[kCellParameterCount * i + k];
      for (std::size_t j = 0; j < width; ++j) target[j] += d_i * pairs[2 * j] + d_position * pairs[2 * j + 1];
    } else {
      for (std::size_t j = 0; j < width; ++j) target[j] += d_i * pairs[2 * j];
    }
  }
}

std::expected<StructuralPatternDenseResult, StructuralPatternError> selected(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralPatternRequest& request, const execution::ExecutionContext& context,
    std::optional<std::span<const bool>> selection, StructuralPreparationCache* cache) {
  const std::size_t parameters = crystallography::structure_parameter_count(request.fractional_xyz.size());
  if (selection && selection->size() != parameters) {
    return std::unexpected(StructuralPatternError::structure_factor(
        StructureFactorBatchError::of(StructureFactorBatchError::Kind::TangentLengthMismatch)));
  }
  auto numerics = prepare_cached(cell, request, cache);
  if (!numerics) return std::unexpected(numerics.error());
  auto dense = crystallography::calculate_powder_structure_factor_selected_with_context(
      cell, space_group, structure_factor_batch(request, *numerics), context, selection);
  if (!dense) return std::unexpected(StructuralPatternError::structure_factor(dense.error()));
  const std::size_t n = request.x_deg.size();
  std::size_t total = 0;
  if (__builtin_mul_overflow(parameters, n, &total)) {
    return std::unexpected(StructuralPatternError::allocation_overflow());
  }
  auto pattern = accumulate_pattern(request, *numerics, std::move(dense->values), context);
  if (!pattern) return std::unexpected(pattern.error());

  const auto is_selected = [&](std::size_t k) { return !selection || (*selection)[k]; };
  const profiles::Accumulation& accumulation = pattern->accumulation;
  StructuralPatternDenseResult result;
  if (context.workers() == 1) {
    auto jacobian = zeroed_values(total);
    if (!jacobian) return std::unexpected(jacobian.error());
    for (std::size_t k = 0; k < parameters; ++k) {
      if (is_selected(k)) fill_row(k, accumulation, dense->d_intensity, *numerics, jacobian->data() + k * n);
    }
    result.jacobian = std::move(*jacobian);
  } else {
    auto rows = context.map_ordered(parameters, 2, [&](std::size_t k) {
      auto row = zeroed_values(n);
      if (row && is_selected(k)) fill_row(k, accumulation, dense->d_intensity, *numerics, row->data());
      return row;
    });
    for (const auto& row : rows) {
      if (!row) return std::unexpected(row.error());
    }
    result.jacobian.reserve(total);
    for (const auto& row : rows) result.jacobian.insert(result.jacobian.end(), row->begin(), row->end());
  }
  result.pattern = std::move(*pattern);
  result.parameter_count = parameters;
  return result;
}

std::expected<StructuralPatternJvpResult, StructuralPatternError> jvp(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralPatternRequest& request, std::span<const double> tangent,
    const execution::ExecutionContext& context) {
  auto numerics = prepare_cached(cell, request, nullptr);
  if (!numerics) return std::unexpected(numerics.error());
  auto forward = crystallography::calculate_powder_structure_factor_jvp_with_context(
      cell, space_group, structure_factor_batch(request, *numerics), tangent, context);
  if (!forward) return std::unexpected(StructuralPatternError::structure_factor(forward.error()));
  const std::size_t reflections = request.hkl.size();
  auto two_theta_tangent = zeroed_values(reflections);
  if (!two_theta_tangent) return std::unexpected(two_theta_tangent.error());
  for (std::size_t i = 0; i < reflections; ++i) {
    double sum = 0.0;
    for (std::size_t k = 0; k < kCellParameterCount; ++k) {
      sum += numerics->d_two_theta_d_cell[kCellParameterCount * i + k] * tangent[k];
    }
    (*two_theta_tangent)[i] = sum;
  }
  auto pattern = accumulate_pattern(request, *numerics, std::move(forward->values), context);
  if (!pattern) return std::unexpected(pattern.error());
  const profiles::Accumulation& accumulation = pattern->accumulation;
  auto pattern_tangent = zeroed_values(accumulation.sample_count);
  if (!pattern_tangent) return std::unexpected(pattern_tangent.error());
  const auto& offsets = accumulation.support_offsets;
  for (std::size_t i = 0; i < reflections; ++i) {
    const double d_position = (*two_theta_tangent)[i];
    const double d_intensity = forward->d_intensity[i];
    const double* pairs = accumulation.local_jacobian.data() + 2 * offsets[i];
    double* target = pattern_tangent->data() + accumulation.support_starts[i];
    for (std::size_t j = 0; j < offsets[i + 1] - offsets[i]; ++j) {
      target[j] += pairs[2 * j + 1] * d_position + pairs[2 * j] * d_intensity;
    }
  }
  StructuralPatternJvpResult result;
  result.pattern = std::move(*pattern);
  result.pattern_tangent = std::move(*pattern_tangent);
  result.intensity_tangent = std::move(forward->d_intensity);
  result.two_theta_tangent = std::move(*two_theta_tangent);
  return result;
}

std::expected<StructuralPatternVjpResult, StructuralPatternError> vjp(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralPatternRequest& request, std::span<const double> weights,
    const execution::ExecutionContext& context) {
  if (weights.size() != request.x_deg.size()) {
    return std::unexpected(StructuralPatternError::of(Kind::ReverseWeightsLength));
  }
  for (double w : weights) {
    if (!std::isfinite(w)) return std::unexpected(StructuralPatternError::of(Kind::NonFiniteReverseWeights));
  }
  auto numerics = prepare_cached(cell, request, nullptr);
  if (!numerics) return std::unexpected(numerics.error());
  const auto batch = structure_factor_batch(request, *numerics);
  auto values = crystallography::calculate_powder_structure_factor_values_with_context(cell, space_group, batch,
                                                                                       context);
  if (!values) return std::unexpected(StructuralPatternError::structure_factor(values.error()));
  auto pattern = accumulate_pattern(request, *numerics, std::move(*values), context);
  if (!pattern) return std::unexpected(pattern.error());
  const profiles::Accumulation& accumulation = pattern->accumulation;
  const std::size_t reflections = request.hkl.size();
  auto intensity_weights = zeroed_values(reflections);
  if (!intensity_weights) return std::unexpected(intensity_weights.error());
  auto position_weights = zeroed_values(reflections);
  if (!position_weights) return std::unexpected(position_weights.error());
  const auto& offsets = accumulation.support_offsets;
  for (std::size_t i = 0; i < reflections; ++i) {
    const double* pairs = accumulation.local_jacobian.data() + 2 * offsets[i];
    const double* w = weights.data() + accumulation.support_starts[i];
    double w_intensity = 0.0;
    double w_position = 0.0;
    for (std::size_t j = 0; j < offsets[i + 1] - offsets[i]; ++j) {
      w_intensity += w[j] * pairs[2 * j];
      w_position += w[j] * pairs[2 * j + 1];
    }
    (*intensity_weights)[i] = w_intensity;
    (*position_weights)[i] = w_position;
  }
  auto reverse = crystallography::calculate_powder_structure_factor_intensity_vjp_with_context(
      cell, space_group, batch, *intensity_weights, context);
  if (!reverse) return std::unexpected(StructuralPatternError::structure_factor(reverse.error()));
  StructuralPatternVjpResult result;
  result.gradient = std::move(reverse->gradient);
  for (std::size_t i = 0; i < reflections; ++i) {
    for (std::size_t k = 0; k < kCellParameterCount; ++k) {
      result.gradient[k] += numerics->d_two_theta_d_cell[kCellParameterCount * i + k] * (*position_weights)[i];
    }
  }
  result.pattern = std::move(*pattern);
  return result;
}

}  // namespace

std::expected<StructuralPatternDenseResult, StructuralPatternError> calculate_structural_pattern_selected_with_context(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralPatternRequest& request, const execution::ExecutionContext& context,
    std::optional<std::span<const bool>> selection, StructuralPreparationCache* cache) {
  return guard_allocation([&] { return selected(cell, space_group, request, context, selection, cache); });
}

std::expected<StructuralPatternJvpResult, StructuralPatternError> calculate_structural_pattern_jvp_with_context(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralPatternRequest& request, std::span<const double> tangent,
    const execution::ExecutionContext& context) {
  return guard_allocation([&] { return jvp(cell, space_group, request, tangent, context); });
}

std::expected<StructuralPatternVjpResult, StructuralPatternError> calculate_structural_pattern_vjp_with_context(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralPatternRequest& request, std::span<const double> sample_weights,
    const execution::ExecutionContext& context) {
  return guard_allocation([&] { return vjp(cell, space_group, request, sample_weights, context); });
}

}  // namespace velkarinth::engine
