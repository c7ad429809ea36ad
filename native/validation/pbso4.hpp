// What the two lead sulfate validations ("gsasii-pbso4-cw": the Cu Kα X-ray
// and the 1.909 A neutron pattern of PbSO4) share: their error, the settings
// both runs use, the interval selection, the Smooth Bruckner point count, the
// structural phases from the CIF, the starting scale and the residual
// Chebyshev background fitted against the starting model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "execution/execution_policy.hpp"
#include "io/cif/io_error.hpp"
#include "io/cif/read_limits.hpp"
#include "io/cif/structure_import.hpp"
#include "io/powder/powder_error.hpp"
#include "model/domain_error.hpp"
#include "model/experiment_record.hpp"
#include "model/pattern_record.hpp"
#include "model/record_id.hpp"
#include "profiles/background.hpp"
#include "validation/dataset.hpp"
#include "validation/report.hpp"
#include "validation/wrapped_error.hpp"
#include "workflows/background/background_error.hpp"
#include "workflows/background/chebyshev_background.hpp"
#include "workflows/estimators/phase_scale_estimation_error.hpp"
#include "workflows/lattice/lattice_error.hpp"
#include "workflows/rietveld/rietveld_error.hpp"
#include "workflows/rietveld/rietveld_general_parameter_error.hpp"
#include "workflows/rietveld/rietveld_general_refinement_error.hpp"
#include "workflows/rietveld/rietveld_input.hpp"
#include "workflows/rietveld/rietveld_phase.hpp"
#include "workflows/rietveld/rietveld_recipe_error.hpp"
#include "workflows/rietveld/rietveld_refinement_error.hpp"

namespace velkarinth::validation {

inline constexpr std::string_view kPbso4DatasetId = "gsasii-pbso4-cw";
inline constexpr std::string_view kPbso4CifName = "PbSO4-Wyckoff.cif";

// The failures of the runs' own steps.
enum class Pbso4Failure : std::uint8_t {
  ObservationsMissing,
  EmptyInterval,
  TooFewSamples,  // one selected sample has no step to take a median of
  SolveFailed,
  CorrelationUndefined,
  SampleCountTooLarge,
  DebyeScherrerMissing,
  IncompleteResult,  // a recipe result without stages, or a last stage without phases
};

std::string_view own_message(Pbso4Failure failure);

// The one error of both runs: a failed step of another module, whose message
// is shown unchanged, or one of the runs' own failures.
class Pbso4ValidationError
    : public WrappedError<Pbso4Failure, DatasetVerificationError, io::PowderIoError, io::CifIoError, model::DomainError,
                          profiles::background::BackgroundError, workflows::BackgroundError,
                          execution::ExecutionPolicyError, workflows::LatticeError, workflows::RietveldError,
                          workflows::PhaseScaleEstimationError, workflows::RietveldRefinementError,
                          workflows::RietveldGeneralParameterError, workflows::RietveldGeneralRefinementError,
                          workflows::RietveldRecipeError, ValidationContractError> {
 public:
  using WrappedError::WrappedError;

  std::string message() const;
};

// Settings both runs share.
inline constexpr io::CifReadLimits kPbso4CifLimits{16'777'216, 100, 1'000'000, 100'000};
inline constexpr std::uint64_t kPbso4PatternMaxBytes = 67'108'864;
inline constexpr std::uint64_t kPbso4PatternMaxRows = 5'000'000;
inline constexpr std::size_t kPbso4SmoothingIterations = 50;
inline constexpr double kPbso4SupportFwhm = 30.0;
inline constexpr double kXrayWavelength = 1.5405;
inline constexpr double kXrayLowerDeg = 16.0;
inline constexpr double kXrayUpperDeg = 158.4;
inline constexpr double kNeutronWavelength = 1.909;
inline constexpr double kNeutronLowerDeg = 19.0;
inline constexpr double kNeutronUpperDeg = 153.0;

// The samples with lower ≤ 2θ ≤ upper as a pattern of their own, without the
// source's mask.
std::expected<model::PatternRecord, Pbso4ValidationError> selected_pattern(const model::PatternRecord& pattern,
                                                                           double lower, double upper);

// ⌊1 / median step⌋ of the grid (the steps sorted in the total order of
// doubles), saturated to [0, 2⁶⁴ − 1]; a NaN quotient gives 0. Fewer than two
// samples: too few samples.
std::expected<std::uint64_t, Pbso4ValidationError> smoothing_points(std::span<const double> grid);

// "{element}-{mass number}" for a site naming its isotope, else the element.
std::string neutron_scattering_key(const io::CifAtomSite& site);

// The CIF's group, cell and sites in file order (a missing U_iso as 0.0) with
// neutron scattering keys and the CW neutron Lorentz correction at 1.909 A;
// no reflections.
engine::StructuralPhaseDefinition neutron_definition(const io::CifStructure& structure);

// One record id per CIF site, in order; the first invalid one fails.
std::expected<std::vector<model::RecordId>, Pbso4ValidationError> site_ids(const io::CifStructure& structure);

// The fixed X-ray phase "PbSO4": the Pnma families (Friedel pairs merged, at
// most 500,000 candidates) from 16.0 to 158.4° at 1.5405 A, sites as in the
// CIF (a missing U_iso as 0.005 A^2), X-ray scattering, the polarized
// Bragg-Brentano correction (polarization 0.7) and neutral contributions.
std::expected<workflows::RietveldPhase, Pbso4ValidationError> fixed_xray_phase(const io::CifStructure& structure);

// σ-weighted calculation options on `execution` with a support of 30 FWHM.
std::expected<workflows::RietveldCalculationOptions, Pbso4ValidationError> pbso4_calculation_options(
    const execution::ExecutionPolicy& execution);

// The phase at the non-negative scale that fits observed − background_y best
// (one-phase input without a refinable background).
std::expected<workflows::RietveldPhase, Pbso4ValidationError> estimated_fixed_xray_scale(
    const model::PatternRecord& pattern, const profiles::ConstantWavelengthInstrument& instrument,
    const model::FixedWavelengthSpectrum& spectrum, const profiles::AxialGeometry& axial,
    const engine::PositionCorrection& position, const workflows::RietveldPhase& phase,
    const execution::ExecutionPolicy& execution);
std::expected<workflows::RietveldPhase, Pbso4ValidationError> estimated_scale(
    const model::PatternRecord& pattern, const profiles::ConstantWavelengthInstrument& instrument,
    const engine::PositionCorrection& position, const workflows::RietveldPhase& phase,
    const execution::ExecutionPolicy& execution);

// The three-term Chebyshev "pbso4_residual" on the run's interval whose
// coefficients fit observed − calculated (the starting model with the fixed
// background) by least squares, weighted by 1/σ when the pattern has σ; the
// SVD counts singular values up to machine epsilon as zero.
std::expected<workflows::ChebyshevBackground, Pbso4ValidationError> fitted_xray_background(
    const model::PatternRecord& pattern, const profiles::ConstantWavelengthInstrument& instrument,
    const model::FixedWavelengthSpectrum& spectrum, const profiles::AxialGeometry& axial,
    const engine::PositionCorrection& position, const workflows::RietveldPhase& phase,
    const execution::ExecutionPolicy& execution);
std::expected<workflows::ChebyshevBackground, Pbso4ValidationError> fitted_residual_background(
    const model::PatternRecord& pattern, const profiles::ConstantWavelengthInstrument& instrument,
    const engine::PositionCorrection& position, const workflows::RietveldPhase& phase,
    const execution::ExecutionPolicy& execution);

}  // namespace velkarinth::validation
