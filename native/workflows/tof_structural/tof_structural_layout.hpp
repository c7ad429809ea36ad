// StructuralTofMultiBankLayout: the flat parameter vector of a structural TOF
// request — the shared structural parameters of the phase, then per bank its
// scale, selected instrument coefficients and background coefficients — with
// each bank's positions and contract, and the write-back of a new vector
// into a new request.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "workflows/refinement/parameters.hpp"
#include "workflows/tof_structural/tof_structural_input.hpp"

namespace velkarinth::workflows {

// The background fields a layout depends on.
struct BackgroundContract {
  std::string background_id;
  std::array<double, 2> domain_us{};
  std::size_t coefficient_count = 0;
};

// What must stay as the layout found it, and where each bank-local
// parameter sits in the vector.
struct BankParameterMapping {
  std::optional<std::size_t> scale_parameter;  // present exactly when the scale is refined
  std::vector<std::pair<profiles::TofInstrumentParameter, std::size_t>> instrument_parameters;
  std::vector<std::size_t> background_parameters;  // coefficient order; empty unless refined

  model::RecordId bank_id;
  model::TofPatternRecord pattern;
  double two_theta_deg = 0.0;
  crystallography::IntegratedIntensityCorrectionModel correction;
  std::array<double, 2> scale_bounds{};
  std::vector<TofInstrumentParameterBound> instrument_bounds;
  std::optional<BackgroundContract> background;
};

// The unit text of a "tof_instrument" key's coefficient.
std::string_view instrument_parameter_unit(profiles::TofInstrumentParameter parameter);

class StructuralTofMultiBankLayout {
 public:
  // Validates the request, then lays out the parameters (every one refined).
  static std::expected<StructuralTofMultiBankLayout, StructuralTofMultiBankError> create(
      const StructuralTofMultiBankInput& input);

  const ParameterSet& parameters() const { return parameters_; }
  std::size_t parameter_count() const { return parameters_.size(); }
  std::size_t structural_parameter_count() const { return structural_parameter_count_; }
  const RietveldStructuralLayout& structural() const { return structural_; }
  const std::vector<BankParameterMapping>& bank_mappings() const { return bank_mappings_; }
  // The values of the parameter set, in set order.
  std::vector<double> values() const;

  // A new request with every parameter at new_values; previous_values are
  // those `input` holds now (special-position coordinates move by the
  // difference). The input must keep the layout's contract (ContractChanged).
  std::expected<StructuralTofMultiBankInput, StructuralTofMultiBankError> apply_value_change(
      const StructuralTofMultiBankInput& input, std::span<const double> previous_values,
      std::span<const double> new_values) const;

 private:
  StructuralTofMultiBankLayout(execution::ExecutionPolicy execution, ParameterSet parameters,
                               RietveldStructuralLayout structural)
      : execution_(std::move(execution)), parameters_(std::move(parameters)), structural_(std::move(structural)) {}

  execution::ExecutionPolicy execution_;
  ParameterSet parameters_;
  RietveldStructuralLayout structural_;
  std::vector<std::string> reflection_ids_;
  std::vector<BankParameterMapping> bank_mappings_;
  std::optional<LatticeBounds> lattice_bounds_;
  std::size_t structural_parameter_count_ = 0;
  double support_fwhm_ = 0.0;
  double tail_log_ = 0.0;
  RietveldStructuralSelection structural_selection_;
  bool use_uncertainty_ = true;
};

}  // namespace velkarinth::workflows
