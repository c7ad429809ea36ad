// Derivatives of the CW structural pattern with respect to the phase's
// structure parameters (5N + 7: a, b, c, α, β, γ; x, y, z per site; the
// occupancies; the U_iso; the scale): the selected dense Jacobian, the
// Jacobian-vector product and the vector-Jacobian product, chained from the
// structure-factor intensity derivatives and the cell derivatives of the peak
// positions through the two local columns stored per window sample.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "crystallography/structure_factor_derivatives.hpp"
#include "engine/structural_pattern.hpp"

namespace velkarinth::engine {

struct StructuralPatternDenseResult {
  StructuralPatternResult pattern;
  std::vector<double> jacobian;  // parameter k, sample j at k·n + j
  std::size_t parameter_count = 0;
};

struct StructuralPatternJvpResult {
  StructuralPatternResult pattern;
  std::vector<double> pattern_tangent;    // per sample
  std::vector<double> intensity_tangent;  // per reflection
  std::vector<double> two_theta_tangent;  // per reflection
};

struct StructuralPatternVjpResult {
  StructuralPatternResult pattern;
  std::vector<double> gradient;  // per structure parameter
};

// The three products in two steps around the pattern's peaks, as
// PatternWork: `prepare` does every check and everything up to the sized
// outputs (the dense rows are sized there and allocated by `finish`),
// `finish` evaluates the peaks with the local rows where the caller puts them
// (local_count() values; a fixed spectrum places the blocks of all its
// components in one list) and forms the product. The request, the
// selection, the weights, the cell and the space group must outlive the work.
class DenseWork {
 public:
  static std::expected<DenseWork, StructuralPatternError> prepare(const crystallography::UnitCell& cell,
                                                                  const crystallography::SpaceGroup& space_group,
                                                                  const StructuralPatternRequest& request,
                                                                  const execution::ExecutionContext& context,
                                                                  std::optional<std::span<const bool>> selection,
                                                                  StructuralPreparationCache* cache);
  // The first step of `prepare`: the selection's length is checked, then the
  // numerics of the request are prepared.
  static std::expected<PreparedNumerics, StructuralPatternError> prepare_numerics(
      const crystallography::UnitCell& cell, const StructuralPatternRequest& request,
      const execution::ExecutionContext& context, std::optional<std::span<const bool>> selection,
      StructuralPreparationCache* cache);
  // The rest of `prepare` once the numerics and the powder structure factors
  // of the request are formed (by a caller that forms those of several
  // requests together).
  static std::expected<DenseWork, StructuralPatternError> assemble(
      const StructuralPatternRequest& request, PreparedNumerics numerics,
      crystallography::StructureFactorDenseResult structure_factors, const execution::ExecutionContext& context,
      std::optional<std::span<const bool>> selection, profiles::cw_contributions::PreparedWindows* windows = nullptr);
  std::size_t local_count() const { return pattern_.local_count(); }
  std::size_t parameter_count() const { return parameters_; }
  std::expected<StructuralPatternDenseResult, StructuralPatternError> finish(std::span<double> local) &&;

  // `finish` in steps, for callers that place the rows themselves and
  // evaluate several works in one map over sample ranges (a fixed spectrum):
  // run_samples evaluates the peaks at the samples [first, last) (see
  // PatternWork), merge_rows then places the rows of those samples; take
  // returns the pattern once every sample has been evaluated.
  void run_samples(std::span<double> local, std::size_t first, std::size_t last) const {
    pattern_.run_samples(local, first, last);
  }
  // The selected rows of those samples merged into rows[k·row_stride + s]:
  // (onto_zero ? +0 : what is there) + f_k·(row k from +0), f_k = 1 but on the
  // last row, `last_factor` (the rows of several works summed in their order).
  void merge_rows(std::span<const double> local, std::size_t first, std::size_t last, double* rows,
                  std::size_t row_stride, double last_factor, bool onto_zero) const;
  StructuralPatternResult take() && { return std::move(pattern_).take(); }
  std::span<const std::size_t> window_starts() const { return pattern_.window_starts(); }
  std::span<const std::size_t> window_offsets() const { return pattern_.window_offsets(); }
  std::span<const double> reflection_costs() const { return pattern_.reflection_costs(); }
  std::span<double> values() { return pattern_.values(); }
  std::span<double> global_values() { return pattern_.global_values(); }

 private:
  DenseWork(PatternWork pattern, std::vector<double> d_intensity, std::optional<std::span<const bool>> selection,
            std::size_t parameters, std::size_t sample_count, execution::ExecutionContext context);
  PatternWork pattern_;
  std::vector<double> d_intensity_;  // parameter k, reflection i at k·R + i
  // The selected parameters in order, and how many of them are cell
  // parameters (those come first).
  std::vector<std::size_t> chosen_;
  std::size_t chosen_cells_ = 0;
  std::size_t parameters_;
  std::size_t sample_count_;
  execution::ExecutionContext context_;
};

class JvpWork {
 public:
  static std::expected<JvpWork, StructuralPatternError> prepare(const crystallography::UnitCell& cell,
                                                                const crystallography::SpaceGroup& space_group,
                                                                const StructuralPatternRequest& request,
                                                                std::span<const double> tangent,
                                                                const execution::ExecutionContext& context);
  std::size_t local_count() const { return pattern_.local_count(); }
  std::expected<StructuralPatternJvpResult, StructuralPatternError> finish(std::span<double> local) &&;

 private:
  JvpWork(PatternWork pattern, std::vector<double> d_intensity, std::vector<double> two_theta_tangent,
          std::vector<double> pattern_tangent, execution::ExecutionContext context)
      : pattern_(std::move(pattern)),
        d_intensity_(std::move(d_intensity)),
        two_theta_tangent_(std::move(two_theta_tangent)),
        pattern_tangent_(std::move(pattern_tangent)),
        context_(std::move(context)) {}
  PatternWork pattern_;
  std::vector<double> d_intensity_;
  std::vector<double> two_theta_tangent_;
  std::vector<double> pattern_tangent_;
  execution::ExecutionContext context_;
};

// The reverse products' weights, checked before anything else: one per grid
// sample of the request, each finite.
std::expected<void, StructuralPatternError> check_reverse_weights(const StructuralPatternRequest& request,
                                                                  std::span<const double> weights);

class VjpWork {
 public:
  // The weights are checked before anything else.
  static std::expected<VjpWork, StructuralPatternError> prepare(const crystallography::UnitCell& cell,
                                                                const crystallography::SpaceGroup& space_group,
                                                                const StructuralPatternRequest& request,
                                                                std::span<const double> weights,
                                                                const execution::ExecutionContext& context);
  std::size_t local_count() const { return pattern_.local_count(); }
  std::expected<StructuralPatternVjpResult, StructuralPatternError> finish(std::span<double> local) &&;

 private:
  VjpWork(PatternWork pattern, crystallography::StructureFactorBatch batch, const crystallography::UnitCell& cell,
          const crystallography::SpaceGroup& space_group, std::span<const double> weights,
          std::vector<double> intensity_weights, std::vector<double> position_weights,
          execution::ExecutionContext context)
      : pattern_(std::move(pattern)),
        batch_(std::move(batch)),
        cell_(&cell),
        space_group_(&space_group),
        weights_(weights),
        intensity_weights_(std::move(intensity_weights)),
        position_weights_(std::move(position_weights)),
        context_(std::move(context)) {}
  PatternWork pattern_;
  crystallography::StructureFactorBatch batch_;
  const crystallography::UnitCell* cell_;
  const crystallography::SpaceGroup* space_group_;
  std::span<const double> weights_;
  std::vector<double> intensity_weights_;
  std::vector<double> position_weights_;
  execution::ExecutionContext context_;
};

// The steps of the forward and reverse products that the works share with
// the blocked products (structural_pattern_blocks), so that both form the
// same bits. Reflection i's window covers the samples starts[i] to
// starts[i] + offsets[i + 1] − offsets[i] − 1, its local pairs (L_I, L_pos)
// from 2·offsets[i] in `local`.
//
// ∂2θ_i/∂cell·t of each reflection, summed from +0 over the six cell entries.
void form_two_theta_tangent(std::span<const double> d_two_theta_d_cell, std::span<const double> tangent,
                            std::span<double> two_theta_tangent);
// The pattern tangent at the samples [first, last): per sample, over the
// reflections in order, += L_pos·two_theta_tangent[i] + L_I·intensity_tangent[i].
void add_pattern_tangent(std::span<const std::size_t> starts, std::span<const std::size_t> offsets,
                         std::span<const double> local, std::span<const double> two_theta_tangent,
                         std::span<const double> intensity_tangent, std::span<double> pattern_tangent,
                         std::size_t first, std::size_t last);
// Reflection i's sums over its window in sample order from +0, Σ w·L_I and
// Σ w·L_pos, with `weights` one per grid sample.
std::pair<double, double> window_weight_sums(std::span<const std::size_t> starts,
                                             std::span<const std::size_t> offsets, std::span<const double> local,
                                             std::size_t i, std::span<const double> weights);
// The reverse product's gradient from every reflection's window sums: the
// powder structure factors' intensity vjp of `batch` with the intensity sums,
// then ∂2θ_i/∂cell·(position sum i) added to the six cell entries,
// reflection by reflection.
std::expected<std::vector<double>, StructuralPatternError> reverse_gradient(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const crystallography::StructureFactorBatch& batch, std::span<const double> intensity_weights,
    std::span<const double> position_weights, std::span<const double> d_two_theta_d_cell,
    const execution::ExecutionContext& context);

// `selection`, when given, has one flag per structure parameter; unselected
// rows stay zero. The only calculation that uses the preparation cache.
std::expected<StructuralPatternDenseResult, StructuralPatternError> calculate_structural_pattern_selected_with_context(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralPatternRequest& request, const execution::ExecutionContext& context,
    std::optional<std::span<const bool>> selection, StructuralPreparationCache* cache);

std::expected<StructuralPatternJvpResult, StructuralPatternError> calculate_structural_pattern_jvp_with_context(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralPatternRequest& request, std::span<const double> tangent,
    const execution::ExecutionContext& context);

// The weights (one per grid sample, finite) are checked before anything else.
std::expected<StructuralPatternVjpResult, StructuralPatternError> calculate_structural_pattern_vjp_with_context(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralPatternRequest& request, std::span<const double> sample_weights,
    const execution::ExecutionContext& context);

}  // namespace velkarinth::engine
