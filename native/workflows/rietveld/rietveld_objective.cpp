/*
 * Prepares the phases of a validated input once and then evaluates the summed pattern's
 * derivatives on request. Construction checks input and options, builds one model per phase and
 * joins them in the engine. Each product then follows one path: the layout translates between
 * structural and native parameters, with_inputs resolves the contributions, and the engine returns
 * one result per phase, which is summed or projected back. The products are const and leave the
 * input and layout alone; the shared preparation cache is handed only to linearize.
 */
#include "workflows/rietveld/rietveld_objective.hpp"

#include <new>

namespace velkarinth::workflows {
namespace {

using Kind = RietveldObjectiveError::Kind;

// Running out of memory has no kind of its own here: it is reported as Kind::Rietveld around a
// RietveldError.
std::unexpected<RietveldObjectiveError> allocation_failure() {
  return std::unexpected(RietveldObjectiveError::rietveld(RietveldError::allocation_failure()));
}

}  // namespace

std::string RietveldObjectiveError::message() const {
  // There is no default label, so a compiler with switch warnings on can point out an enumerator
  // added without a message.
  switch (kind_) {
    case Kind::InvalidDamping: return "Rietveld damping must be finite and non-negative";
    case Kind::DenseAllocationOverflow: return "Rietveld dense linearization allocation overflow";
    case Kind::Rietveld:
    case Kind::Parameter:
    case Kind::StructuralMultiphase:
      return rietveld::wrapped_message(inner_);
  }
  return {};
}

// Moves the input into shared ownership and leaves all checks to the overload below. The handler
// here also covers a failed make_shared.
std::expected<PreparedRietveldObjective, RietveldObjectiveError> PreparedRietveldObjective::new_cached(
    RietveldInput input, RietveldCalculationOptions options, RietveldStructuralLayout layout,
    std::shared_ptr<engine::StructuralPreparationCache> preparation_cache) try {
  return new_cached(std::make_shared<const RietveldInput>(std::move(input)), std::move(options), std::move(layout),
                    std::move(preparation_cache));
} catch (const std::bad_alloc&) {
  return allocation_failure();
}

std::expected<PreparedRietveldObjective, RietveldObjectiveError> PreparedRietveldObjective::new_cached(
    std::shared_ptr<const RietveldInput> shared, RietveldCalculationOptions options, RietveldStructuralLayout layout,
    std::shared_ptr<engine::StructuralPreparationCache> preparation_cache) try {
  // The reference points into the object that `shared` owns. Moving the pointer in the final
  // return does not move that object.
  const RietveldInput& input = *shared;
  if (auto valid = input.validate(); !valid) {
    return std::unexpected(RietveldObjectiveError::rietveld(std::move(valid.error())));
  }
  if (auto valid = options.validate(); !valid) {
    return std::unexpected(RietveldObjectiveError::rietveld(std::move(valid.error())));
  }
  std::vector<engine::PreparedStructuralModel> models;
  models.reserve(input.phases.size());
  // Models are pushed in phase order. The products later build their engine inputs in the same
  // order, so index p means the same phase in both.
  for (const RietveldPhase& phase : input.phases) {
    auto model = prepare_phase_model(phase, input.fixed_spectrum, options.execution);
    if (!model) return std::unexpected(RietveldObjectiveError::rietveld(std::move(model.error())));
    models.push_back(std::move(*model));
  }
  auto engine = engine::PreparedStructuralMultiphase::create(std::move(models), options.execution);
  if (!engine) return std::unexpected(RietveldObjectiveError::structural_multiphase(std::move(engine.error())));
  if (auto valid = layout.validate_phases(input.phases); !valid) {
    return std::unexpected(RietveldObjectiveError::parameter(std::move(valid.error())));
  }
  return PreparedRietveldObjective(std::move(shared), std::move(options), std::move(layout), std::move(*engine),
                                   std::move(preparation_cache));
} catch (const std::bad_alloc&) {
  return allocation_failure();
}

// The views built here borrow from local vectors, so `product` must finish with them before it
// returns and its result must not refer to them. The return type is that of `product`, which
// therefore has to be an expected that accepts a RietveldObjectiveError. As a template defined in
// this source file, it can be used only by the members below.
template <class Product>
auto PreparedRietveldObjective::with_inputs(Product&& product) const
    -> std::invoke_result_t<Product, std::span<const engine::PreparedStructuralModelInputView>> {
  const std::size_t phases = input_->phases.size();
  std::vector<std::vector<profiles::OwnedCwContributions>> owned;
  std::vector<std::vector<profiles::CwContributionsView>> views;
  owned.reserve(phases);
  views.reserve(phases);
  for (const RietveldPhase& phase : input_->phases) {
    auto contributions = resolve_phase_contributions(phase, *input_);
    if (!contributions) return std::unexpected(RietveldObjectiveError::rietveld(std::move(contributions.error())));
    // The reserve on views keeps this reference valid, and the inner vectors do not move while the
    // inputs are being built.
    auto& phase_views = views.emplace_back();
    phase_views.reserve(contributions->size());
    for (const auto& batch : *contributions) phase_views.push_back(batch.as_view());
    // Moving a vector hands over its buffer, so the batches keep their addresses and the views
    // taken above stay valid. Copying here would leave those views pointing at batches that end
    // with this iteration.
    owned.push_back(std::move(*contributions));
  }
  const engine::CwPatternConditions conditions = pattern_conditions(*input_, options_);
  std::vector<engine::PreparedStructuralModelInputView> inputs;
  inputs.reserve(phases);
  for (std::size_t p = 0; p < phases; ++p) {
    inputs.push_back(engine::PreparedStructuralModelInputView{input_->pattern.x_deg(), conditions, views[p]});
  }
  return product(std::span<const engine::PreparedStructuralModelInputView>(inputs));
}

std::expected<std::pair<std::vector<double>, std::vector<double>>, RietveldObjectiveError>
PreparedRietveldObjective::jvp(std::span<const double> direction) const try {
  using Result = std::expected<std::pair<std::vector<double>, std::vector<double>>, RietveldObjectiveError>;
  // Done before with_inputs, so a bad direction fails without the cost of resolving contributions.
  auto tangents = layout_.native_tangents(direction);
  if (!tangents) return std::unexpected(RietveldObjectiveError::parameter(std::move(tangents.error())));
  // These spans borrow from `tangents`, which stays alive because with_inputs runs the lambda
  // before it returns.
  std::vector<std::span<const double>> tangent_views(tangents->begin(), tangents->end());
  return with_inputs([&](std::span<const engine::PreparedStructuralModelInputView> inputs) -> Result {
    // The objective keeps the values and the tangent only.
    auto results = engine_.jvp(inputs, tangent_views, engine::LocalRows::dropped);
    if (!results) return std::unexpected(RietveldObjectiveError::structural_multiphase(std::move(results.error())));
    const std::size_t n = input_->pattern.sample_count();
    // Both sums start at zero and add phase by phase: if two phases give 3 and 5 at one grid
    // point, values holds 8 there.
    std::vector<double> values(n, 0.0);
    std::vector<double> tangent(n, 0.0);
    // The engine gives every phase one value and one tangent per grid point.
    for (const auto& phase : *results) {
      const auto& phase_values = phase.pattern.accumulation.values;
      for (std::size_t t = 0; t < n; ++t) values[t] += phase_values[t];
      for (std::size_t t = 0; t < n; ++t) tangent[t] += phase.pattern_tangent[t];
    }
    return std::pair{std::move(values), std::move(tangent)};
  });
} catch (const std::bad_alloc&) {
  return allocation_failure();
}

std::expected<std::vector<double>, RietveldObjectiveError> PreparedRietveldObjective::vjp(
    std::span<const double> weights) const try {
  using Result = std::expected<std::vector<double>, RietveldObjectiveError>;
  return with_inputs([&](std::span<const engine::PreparedStructuralModelInputView> inputs) -> Result {
    // The objective keeps the gradients only.
    auto results = engine_.vjp(inputs, weights, engine::LocalRows::dropped);
    if (!results) return std::unexpected(RietveldObjectiveError::structural_multiphase(std::move(results.error())));
    std::vector<std::span<const double>> gradients;
    gradients.reserve(results->size());
    // The gradients borrow from `results` and are projected before it goes out of scope. Their
    // order is the engine's phase order.
    for (const auto& phase : *results) gradients.emplace_back(phase.gradient);
    auto projected = layout_.project_native_gradients(gradients);
    if (!projected) return std::unexpected(RietveldObjectiveError::parameter(std::move(projected.error())));
    // The layout's expected has another error type, so the vector is moved out and wrapped again
    // instead of returning `projected` itself.
    return std::move(*projected);
  });
} catch (const std::bad_alloc&) {
  return allocation_failure();
}

std::expected<RietveldStructuralLinearization, RietveldObjectiveError> PreparedRietveldObjective::linearize() const
    try {
  using Result = std::expected<RietveldStructuralLinearization, RietveldObjectiveError>;
  // Kept as a named local because the selections hold spans obtained from it, and the engine reads
  // them inside the lambda.
  const NativeActiveRows active = layout_.native_active_rows();
  std::vector<std::optional<std::span<const bool>>> selections;
  selections.reserve(active.phase_count());
  for (std::size_t p = 0; p < active.phase_count(); ++p) selections.emplace_back(active.phase(p));
  return with_inputs([&](std::span<const engine::PreparedStructuralModelInputView> inputs) -> Result {
    // The objective keeps values, global rows and the dense rows only.
    auto results = engine_.linearize_selected(inputs, selections, preparation_cache_.get(), engine::LocalRows::dropped);
    if (!results) return std::unexpected(RietveldObjectiveError::structural_multiphase(std::move(results.error())));
    const std::size_t n = input_->pattern.sample_count();
    std::vector<NativeJacobianView> native;
    native.reserve(results->size());
    // Only a view of each phase's Jacobian is stored, so the phase results must keep their buffers
    // until the projection below is done.
    for (const auto& phase : *results) native.push_back({phase.jacobian, phase.parameter_count});
    // The projected matrix owns its data. With n = 1000 grid points and 3 structural parameters it
    // has 3000 values, and point 5 of parameter 2 is at 2 · 1000 + 5 = 2005.
    auto jacobian = layout_.project_native_jacobians(native, n);
    if (!jacobian) return std::unexpected(RietveldObjectiveError::parameter(std::move(jacobian.error())));

    std::vector<engine::StructuralPatternResult> patterns;
    patterns.reserve(results->size());
    for (auto& phase : *results) {
      // Swapping with an empty vector releases the buffer, which clear() need not do. The native
      // Jacobians are thus gone before the calculation is assembled, which lowers peak memory. The
      // views in `native` must not be read from here on.
      std::vector<double>().swap(phase.jacobian);
      patterns.push_back(std::move(phase.pattern));
    }
    // Takes over the patterns moved out above, so `results` no longer holds usable ones after the
    // loop.
    auto calculation = assemble_rietveld_calculation(*input_, options_, std::move(patterns));
    if (!calculation) return std::unexpected(RietveldObjectiveError::rietveld(std::move(calculation.error())));
    return RietveldStructuralLinearization{std::move(*calculation), std::move(*jacobian),
                                           layout_.parameter_count()};
  });
} catch (const std::bad_alloc&) {
  return allocation_failure();
}

}  // namespace velkarinth::workflows
