// PreparedGeneralRietveldObjective: the least-squares model of one CW
// histogram at one point of the complete parameter vector. The structural
// objective differentiates the pattern by the structure; one dense column per
// other selected parameter (instrument and geometry rows of the engine,
// sample-physics rows with the chain from refined lattice variables and from
// the wavelength, background basis columns) completes the Jacobian. It gives
// the Jacobian-vector and vector-Jacobian products, the damped normal
// product, the weighted gradient and the free linearization.
// ScaleProfileBasis: the unit-scale phase patterns from which a refinement of
// phase scales alone assembles every later pattern.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/preparation_cache.hpp"
#include "engine/structural_pattern.hpp"
#include "workflows/refinement/row_major_matrix.hpp"
#include "workflows/rietveld/rietveld_calculation.hpp"
#include "workflows/rietveld/rietveld_free_linearization.hpp"
#include "workflows/rietveld/rietveld_general_objective_error.hpp"
#include "workflows/rietveld/rietveld_general_parameters.hpp"
#include "workflows/rietveld/rietveld_input.hpp"
#include "workflows/rietveld/rietveld_objective.hpp"

namespace velkarinth::workflows {

// What the solver and the covariance diagnostics pass as max_dense_elements.
inline constexpr std::size_t kRietveldMaxDenseElements = 10'000'000;

class ScaleProfileBasis {
 public:
  // The input's pattern with every phase scale 1: the phase results in phase
  // order, and per structural parameter (structural order) the unit-scale
  // pattern of the phase its key's owner names (Rietveld "Rietveld phase
  // calculation shape mismatch" when none does).
  static std::expected<ScaleProfileBasis, RietveldGeneralObjectiveError> create(
      const RietveldInput& input, const RietveldParameterLayout& layout, const RietveldCalculationOptions& options);
  // A non-empty complete list of phase scales only, whose count times the
  // sample count is at most kRietveldMaxDenseElements.
  static bool eligible(const RietveldInput& input, const RietveldParameterLayout& layout);

  const std::vector<engine::StructuralPatternResult>& results() const { return results_; }
  // S chunks of n values.
  const std::vector<double>& profiles() const { return profiles_; }

 private:
  ScaleProfileBasis(std::vector<engine::StructuralPatternResult> results, std::vector<double> profiles)
      : results_(std::move(results)), profiles_(std::move(profiles)) {}

  std::vector<engine::StructuralPatternResult> results_;
  std::vector<double> profiles_;
};

class PreparedGeneralRietveldObjective {
 public:
  // One (complete index, column of n values) per non-structural derivative;
  // columns are merged by index as they are built.
  using Column = std::pair<std::size_t, std::vector<double>>;

  // In order, the first failure returned: the structural objective
  // (Objective); with max_dense_elements > 0 the overflow of Σ native
  // counts × n (Objective); the calculation and structural derivatives from
  // the basis, from a dense linearization when Σ native counts × n <=
  // max_dense_elements, else from a plain calculation with matrix-free
  // structural products; the instrument columns (engine rows 0-4, λ 5, zero
  // 5 + B₀, displacements after it); the sample-physics columns, the
  // lattice chain into cell-dependent models and the wavelength chain into
  // crystallite sizes; the background basis columns.
  static std::expected<PreparedGeneralRietveldObjective, RietveldGeneralObjectiveError> new_cached(
      RietveldInput input, RietveldCalculationOptions options, RietveldParameterLayout layout,
      std::size_t max_dense_elements, std::shared_ptr<engine::StructuralPreparationCache> cache,
      const ScaleProfileBasis* basis);
  // The same over an input shared with the caller, which no one changes.
  static std::expected<PreparedGeneralRietveldObjective, RietveldGeneralObjectiveError> new_cached(
      std::shared_ptr<const RietveldInput> input, RietveldCalculationOptions options, RietveldParameterLayout layout,
      std::size_t max_dense_elements, std::shared_ptr<engine::StructuralPreparationCache> cache,
      const ScaleProfileBasis* basis);

  // The phase sum without background and J·tangent (Parameter unless P
  // values).
  std::expected<std::pair<std::vector<double>, std::vector<double>>, RietveldGeneralObjectiveError> jvp(
      std::span<const double> tangent) const;
  // Jᵀ·weights (SampleWeightLength unless n values).
  std::expected<std::vector<double>, RietveldGeneralObjectiveError> vjp(std::span<const double> weights) const;
  // (JᵀWJ + damping·I)·vector (InvalidDamping unless finite and not
  // negative; −0 passes).
  std::expected<std::vector<double>, RietveldGeneralObjectiveError> normal_product(std::span<const double> vector,
                                                                                  double damping) const;
  // The total calculated pattern and JᵀW(calculated − observed).
  std::expected<std::pair<std::vector<double>, std::vector<double>>, RietveldGeneralObjectiveError> gradient() const;
  // Nothing without a dense structural Jacobian; else the weighted Jacobian
  // over the free columns of `derivative_matrix` (P rows, row-major), one
  // jvp per column.
  std::expected<std::optional<PreparedGeneralFreeLinearization>, RietveldGeneralObjectiveError> free_linearization(
      const RowMajorMatrix& derivative_matrix) const;

  // Per point: 0 where masked out, values[i]/σ² with uncertainty weights,
  // else values[i].
  std::vector<double> weight_samples(std::span<const double> values) const;
  // Per point the square root of the weight: 0, 1/σ or 1.
  std::vector<double> sample_scale() const;

  const RietveldInput& input() const { return structural_.input(); }
  const std::shared_ptr<const RietveldInput>& shared_input() const { return structural_.shared_input(); }
  const RietveldCalculationOptions& options() const { return structural_.options(); }
  const RietveldParameterLayout& layout() const { return layout_; }
  const PreparedRietveldObjective& structural() const { return structural_; }
  const RietveldCalculation& calculation() const { return *calculation_; }
  const std::shared_ptr<const RietveldCalculation>& shared_calculation() const { return calculation_; }
  const std::vector<Column>& columns() const { return columns_; }
  // S chunks of n values in structural order, when held densely.
  const std::optional<std::vector<double>>& dense_structural() const { return dense_structural_; }
  bool from_scale_basis() const { return from_scale_basis_; }
  std::size_t parameter_count() const { return layout_.parameter_count(); }
  std::size_t sample_count() const { return input().pattern.sample_count(); }

 private:
  PreparedGeneralRietveldObjective(PreparedRietveldObjective structural, RietveldParameterLayout layout,
                                   RietveldCalculation calculation, std::optional<std::vector<double>> dense,
                                   bool from_scale_basis)
      : structural_(std::move(structural)),
        layout_(std::move(layout)),
        calculation_(std::make_shared<const RietveldCalculation>(std::move(calculation))),
        dense_structural_(std::move(dense)),
        from_scale_basis_(from_scale_basis) {}

  // J·tangent without the phase pattern, after the length check.
  std::expected<std::vector<double>, RietveldGeneralObjectiveError> tangent_pattern(
      std::span<const double> tangent, std::vector<double>* pattern) const;
  std::expected<void, RietveldGeneralObjectiveError> append_instrument_columns();
  std::expected<void, RietveldGeneralObjectiveError> append_sample_physics_columns();
  std::expected<void, RietveldGeneralObjectiveError> append_background_columns();

  PreparedRietveldObjective structural_;
  RietveldParameterLayout layout_;
  // Shared with the free linearizations made from this objective.
  std::shared_ptr<const RietveldCalculation> calculation_;
  std::vector<Column> columns_;
  std::optional<std::vector<double>> dense_structural_;
  bool from_scale_basis_ = false;
};

}  // namespace velkarinth::workflows
