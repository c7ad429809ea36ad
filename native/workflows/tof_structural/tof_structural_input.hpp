// The request of a structural TOF refinement over several banks: one shared
// neutron phase (cell, coordinates, occupancies, displacements) and per bank
// its pattern, 15-coefficient instrument, detector angle, correction, scale
// and optional Chebyshev background with what of them is refined; their
// checks, the bank background and the per-point weights of the objective.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "crystallography/intensity_correction.hpp"
#include "execution/execution_policy.hpp"
#include "model/pattern_record.hpp"
#include "model/record_id.hpp"
#include "profiles/tof_instrument.hpp"
#include "workflows/lattice/lattice_bounds.hpp"
#include "workflows/rietveld/rietveld_phase.hpp"
#include "workflows/rietveld/rietveld_structural_layout.hpp"
#include "workflows/tof_lebail/tof_chebyshev_background.hpp"
#include "workflows/tof_multibank/tof_multibank_instrument.hpp"
#include "workflows/tof_structural/tof_structural_error.hpp"

namespace velkarinth::workflows {

struct StructuralTofBank {
  model::RecordId bank_id;  // the TOF histogram's ID in a project
  model::TofPatternRecord pattern;
  profiles::TofInstrument instrument;
  double two_theta_deg = 90.0;
  // "neutral", or "time_of_flight_neutron_lorentz" at exactly two_theta_deg.
  crystallography::IntegratedIntensityCorrectionModel correction;
  double scale = 1.0;
  std::array<double, 2> scale_bounds{};  // [lower, upper]
  bool refine_scale = false;
  std::optional<TofChebyshevBackground> background;  // added to the pattern's background_y
  bool refine_background = false;                    // every coefficient
  // The coefficients to refine, in parameter order.
  std::vector<TofInstrumentParameterBound> instrument_bounds;

  // Field by field, numbers by value (NaN never equal, −0 equals 0).
  friend bool operator==(const StructuralTofBank&, const StructuralTofBank&) = default;
};

struct StructuralTofMultiBankInput {
  execution::ExecutionPolicy execution;
  RietveldPhase phase;  // neutron scattering, neutral correction, scale 1
  std::vector<StructuralTofBank> banks;  // the bank order everywhere
  std::optional<LatticeBounds> lattice_bounds;
  double support_fwhm = 0.0;
  double tail_log = 0.0;
  RietveldStructuralSelection structural_selection;  // phase_scale must be false
  bool use_uncertainty = true;  // weights 1/σ² where a bank has σ

  // The phase (Rietveld, then InvalidPhase rules), the support, the banks
  // (NoBanks, DuplicateBankId before any bank, validate_bank in order),
  // then the structural layout of the phase (RietveldParameter).
  std::expected<void, StructuralTofMultiBankError> validate() const;
};

// Pattern (Domain), observations, instrument and angle (Tof), scale,
// correction, instrument bounds (InvalidBank), background (TofLeBail).
std::expected<void, StructuralTofMultiBankError> validate_bank(const StructuralTofBank& bank);

// The fixed background plus the Chebyshev one (when the bank has a
// background and a basis is given; otherwise zeros over the grid).
std::expected<std::vector<double>, StructuralTofMultiBankError> background_values(
    const StructuralTofBank& bank, const TofChebyshevBasis* basis);

// W·v with W = diag(mask_i / σ_i²) (σ only with use_uncertainty and a
// pattern σ): the weights of a forward product inside the normal product.
std::expected<std::vector<double>, StructuralTofMultiBankError> weighted_direction(const StructuralTofBank& bank,
                                                                                   std::span<const double> values,
                                                                                   bool use_uncertainty);

}  // namespace velkarinth::workflows
