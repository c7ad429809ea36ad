// PreparedRietveldObjective: the structural half of the CW Rietveld
// least-squares objective. One validated input bound to its prepared
// multiphase engine and a structural layout, offering the summed phase
// pattern's Jacobian-vector and vector-Jacobian products and the full
// calculation with its dense Jacobian over the structural parameters.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/preparation_cache.hpp"
#include "engine/structural_multiphase.hpp"
#include "workflows/rietveld/rietveld_calculation.hpp"
#include "workflows/rietveld/rietveld_error.hpp"
#include "workflows/rietveld/rietveld_input.hpp"
#include "workflows/rietveld/rietveld_objective_error.hpp"
#include "workflows/rietveld/rietveld_parameter_error.hpp"
#include "workflows/rietveld/rietveld_structural_layout.hpp"

namespace velkarinth::workflows {

// The calculation at the objective's phases and its n × P Jacobian over the
// structural parameters, parameter-major (grid point t of parameter p at
// p·n + t). The background enters the calculation, not the Jacobian.
struct RietveldStructuralLinearization {
  RietveldCalculation calculation;
  std::vector<double> jacobian;
  std::size_t parameter_count = 0;
};

class PreparedRietveldObjective {
 public:
  // Validates the input (Rietveld) and the options (Rietveld holding
  // InvalidOptions), prepares every phase's model and the engine on the
  // options' execution context, then checks the layout against the phases
  // (Parameter). The cache is shared, not copied; linearize reads and fills
  // it (none: the tables are built on every call).
  static std::expected<PreparedRietveldObjective, RietveldObjectiveError> new_cached(
      RietveldInput input, RietveldCalculationOptions options, RietveldStructuralLayout layout,
      std::shared_ptr<engine::StructuralPreparationCache> preparation_cache);
  // The same over an input shared with the caller (a solver's state), which
  // no one changes.
  static std::expected<PreparedRietveldObjective, RietveldObjectiveError> new_cached(
      std::shared_ptr<const RietveldInput> input, RietveldCalculationOptions options, RietveldStructuralLayout layout,
      std::shared_ptr<engine::StructuralPreparationCache> preparation_cache);

  // The phase sum without background and its derivative along `direction`
  // (P values in layout order; checked before anything is calculated).
  std::expected<std::pair<std::vector<double>, std::vector<double>>, RietveldObjectiveError> jvp(
      std::span<const double> direction) const;
  // Σ_t weights[t] ∂pattern[t]/∂parameter for every structural parameter
  // (the engine checks the weights' length).
  std::expected<std::vector<double>, RietveldObjectiveError> vjp(std::span<const double> weights) const;
  // The engine linearises only the native parameters some structural
  // parameter moves, over cached reflection tables.
  std::expected<RietveldStructuralLinearization, RietveldObjectiveError> linearize() const;

  const RietveldInput& input() const { return *input_; }
  const std::shared_ptr<const RietveldInput>& shared_input() const { return input_; }
  const RietveldCalculationOptions& options() const { return options_; }
  const RietveldStructuralLayout& layout() const { return layout_; }
  const engine::PreparedStructuralMultiphase& engine() const { return engine_; }
  const std::shared_ptr<engine::StructuralPreparationCache>& preparation_cache() const { return preparation_cache_; }
  std::size_t parameter_count() const { return layout_.parameter_count(); }

 private:
  PreparedRietveldObjective(std::shared_ptr<const RietveldInput> input, RietveldCalculationOptions options,
                            RietveldStructuralLayout layout,
                            engine::PreparedStructuralMultiphase engine,
                            std::shared_ptr<engine::StructuralPreparationCache> preparation_cache)
      : input_(std::move(input)),
        options_(std::move(options)),
        layout_(std::move(layout)),
        engine_(std::move(engine)),
        preparation_cache_(std::move(preparation_cache)) {}

  // Resolves every phase's contributions afresh and runs `product` on the
  // engine inputs that borrow them and the pattern's grid.
  template <class Product>
  auto with_inputs(Product&& product) const
      -> std::invoke_result_t<Product, std::span<const engine::PreparedStructuralModelInputView>>;

  std::shared_ptr<const RietveldInput> input_;
  RietveldCalculationOptions options_;
  RietveldStructuralLayout layout_;
  engine::PreparedStructuralMultiphase engine_;
  std::shared_ptr<engine::StructuralPreparationCache> preparation_cache_;
};

}  // namespace velkarinth::workflows
