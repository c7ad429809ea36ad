// Several prepared structural phases as the pattern of one CW histogram.
// A model is a monochromatic phase (calculated at the call's wavelength) or
// a phase under a fixed spectrum, held through a shared handle; the
// multiphase engine runs one operation on every model, serially or on its
// policy's pool, and returns the per-model results in model order. Only
// `calculate` sums the models' patterns, over one common grid.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "engine/prepared_structural_phase.hpp"
#include "engine/structural_multiphase_error.hpp"
#include "engine/structural_pattern_blocks.hpp"
#include "engine/structural_spectrum.hpp"
#include "execution/execution_policy.hpp"

namespace velkarinth::engine {

// The per-call input of one model: a spectrum's, with one contribution
// batch per wavelength component (exactly one for a monochromatic model).
using PreparedStructuralModelInputView = StructuralSpectrumInput;

class PreparedStructuralModel {
 public:
  static PreparedStructuralModel monochromatic(PreparedStructuralPhase phase);
  static PreparedStructuralModel fixed_spectrum(PreparedStructuralSpectrum spectrum);
  // Shares an already prepared object.
  static PreparedStructuralModel monochromatic(std::shared_ptr<const PreparedStructuralPhase> phase);
  static PreparedStructuralModel fixed_spectrum(std::shared_ptr<const PreparedStructuralSpectrum> spectrum);

  std::expected<StructuralPatternResult, StructuralMultiphaseError> calculate(
      const PreparedStructuralModelInputView& input, LocalRows local_rows = LocalRows::kept) const;
  std::expected<StructuralPatternDenseResult, StructuralMultiphaseError> linearize(
      const PreparedStructuralModelInputView& input) const;
  std::expected<StructuralPatternDenseResult, StructuralMultiphaseError> linearize_selected(
      const PreparedStructuralModelInputView& input, std::optional<std::span<const bool>> selection,
      StructuralPreparationCache* cache, LocalRows local_rows = LocalRows::kept) const;
  std::expected<StructuralPatternJvpResult, StructuralMultiphaseError> jvp(
      const PreparedStructuralModelInputView& input, std::span<const double> tangent,
      LocalRows local_rows = LocalRows::kept) const;
  std::expected<StructuralPatternVjpResult, StructuralMultiphaseError> vjp(
      const PreparedStructuralModelInputView& input, std::span<const double> sample_weights,
      LocalRows local_rows = LocalRows::kept) const;

  std::size_t structural_parameter_count() const;
  bool is_monochromatic() const { return std::holds_alternative<Phase>(held_); }
  // Wavelength components: 1 for a monochromatic model.
  std::size_t component_count() const;
  std::size_t reflection_count() const;

 private:
  using Phase = std::shared_ptr<const PreparedStructuralPhase>;
  using Spectrum = std::shared_ptr<const PreparedStructuralSpectrum>;
  explicit PreparedStructuralModel(std::variant<Phase, Spectrum> held) : held_(std::move(held)) {}

  template <class Result, class PhaseOperation, class SpectrumOperation>
  std::expected<Result, StructuralMultiphaseError> dispatch(const PreparedStructuralModelInputView& input,
                                                            PhaseOperation&& on_phase,
                                                            SpectrumOperation&& on_spectrum) const;

  std::variant<Phase, Spectrum> held_;
};

struct StructuralMultiphaseResult {
  std::vector<double> total;
  std::vector<StructuralPatternResult> phases;
};

// The owned contribution batches of one model inside a request: one per
// wavelength component (one for a monochromatic model).
struct StructuralModelInput {
  std::vector<profiles::OwnedCwContributions> contributions;
};

// An owned calculation request: the conditions every model shares, the one
// grid and one input per model, in model order.
struct StructuralMultiphaseRequest {
  CwPatternConditions conditions;
  std::vector<double> x_deg;
  std::vector<StructuralModelInput> model_inputs;
};

// The request's grid, handed back unchanged, with the result.
struct StructuralMultiphaseRequestResult {
  std::vector<double> x_deg;
  StructuralMultiphaseResult result;
};

class PreparedStructuralMultiphase {
 public:
  static std::expected<PreparedStructuralMultiphase, StructuralMultiphaseError> create(
      std::vector<PreparedStructuralModel> models, execution::ExecutionPolicy policy);

  // Refuses grids that differ in length (after the models ran) or, with the
  // same length, in any position.
  std::expected<StructuralMultiphaseResult, StructuralMultiphaseError> calculate(
      std::span<const PreparedStructuralModelInputView> inputs, LocalRows local_rows = LocalRows::kept) const;
  // `calculate` over views of the request's batches (nothing copied); the
  // request's grid comes back with the result.
  std::expected<StructuralMultiphaseRequestResult, StructuralMultiphaseError> calculate_request(
      StructuralMultiphaseRequest request, LocalRows local_rows = LocalRows::kept) const;
  std::expected<std::vector<StructuralPatternDenseResult>, StructuralMultiphaseError> linearize(
      std::span<const PreparedStructuralModelInputView> inputs) const;
  std::expected<std::vector<StructuralPatternDenseResult>, StructuralMultiphaseError> linearize_selected(
      std::span<const PreparedStructuralModelInputView> inputs,
      std::span<const std::optional<std::span<const bool>>> selections, StructuralPreparationCache* cache,
      LocalRows local_rows = LocalRows::kept) const;
  std::expected<std::vector<StructuralPatternJvpResult>, StructuralMultiphaseError> jvp(
      std::span<const PreparedStructuralModelInputView> inputs, std::span<const std::span<const double>> tangents,
      LocalRows local_rows = LocalRows::kept) const;
  std::expected<std::vector<StructuralPatternVjpResult>, StructuralMultiphaseError> vjp(
      std::span<const PreparedStructuralModelInputView> inputs, std::span<const double> sample_weights,
      LocalRows local_rows = LocalRows::kept) const;

  std::vector<std::size_t> structural_parameter_counts() const;
  const std::vector<PreparedStructuralModel>& models() const { return models_; }
  std::size_t phase_count() const { return models_.size(); }
  const execution::ExecutionPolicy& policy() const { return policy_; }

 private:
  PreparedStructuralMultiphase(std::vector<PreparedStructuralModel> models, execution::ExecutionPolicy policy)
      : policy_(std::move(policy)), models_(std::move(models)) {}

  template <class Result, class Operation>
  std::expected<std::vector<Result>, StructuralMultiphaseError> map_models_indexed(
      std::span<const PreparedStructuralModelInputView> inputs, Operation&& operation) const;

  execution::ExecutionPolicy policy_;
  std::vector<PreparedStructuralModel> models_;
};

}  // namespace velkarinth::engine
