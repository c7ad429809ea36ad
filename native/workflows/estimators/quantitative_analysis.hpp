// Quantitative phase analysis: crystalline weight fractions from refined
// Rietveld scales by the ZMV rule, W_i = S_i·Z_i·M_i·V_i / Σ_j S_j·Z_j·M_j·V_j
// (Hill & Howard, J. Appl. Cryst. 20 (1987) 467-474), with the first-order
// propagation of a scale covariance to the covariance of the fractions.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkarinth::workflows {

enum class QuantitativeError : std::uint8_t {
  NoPhases = 0,
  EmptyPhaseId = 1,
  DuplicatePhaseId = 2,
  InvalidScale = 3,
  InvalidZmv = 4,
  ContributionOverflow = 5,
  NoPositiveScale = 6,
  CovarianceShape = 7,
  NonFiniteCovariance = 8,
  AllocationFailed = 9,
};
std::string_view message(QuantitativeError error);
// Whether the error reports memory running out.
constexpr bool is_resource_failure(QuantitativeError error) { return error == QuantitativeError::AllocationFailed; }

// Records may be assembled field by field; the analysis checks every phase
// again. The unit of mass·volume only has to agree between phases.
struct QuantitativePhase {
  std::string phase_id;
  double scale = 0.0;   // refined Rietveld scale, finite and >= 0
  double z = 0.0;       // formula units per cell
  double mass = 0.0;    // formula mass
  double volume = 0.0;  // cell volume

  static std::expected<QuantitativePhase, QuantitativeError> create(std::string phase_id, double scale, double z,
                                                                    double mass, double volume);
  // The first failure in the order: empty id, scale, then z, mass, volume.
  std::expected<void, QuantitativeError> validate() const;
};

struct PhaseWeightFraction {
  std::string phase_id;
  double weight_fraction = 0.0;
};

struct QuantitativePhaseAnalysis {
  std::vector<PhaseWeightFraction> fractions;  // input order
  std::vector<double> covariance;              // p × p, entry (i, j) at i·p + j
};

std::expected<std::vector<PhaseWeightFraction>, QuantitativeError> quantitative_phase_analysis(
    std::span<const QuantitativePhase> phases);

// scale_covariance: p × p values row by row in phase order. Only its shape and
// finiteness are checked; an indefinite matrix propagates as given.
std::expected<QuantitativePhaseAnalysis, QuantitativeError> quantitative_phase_analysis_with_covariance(
    std::span<const QuantitativePhase> phases, std::span<const double> scale_covariance);

}  // namespace velkarinth::workflows
