// The reference validation "lanl-nickel-tof": banks 2 to 4 of a LANL TOF
// measurement of FCC nickel (packed constant-step GSAS STD, legacy GSAS
// profile function 1 with bank-local incident spectra). Bank 2 by TOF Le
// Bail, banks 2 to 4 by a joint geometry refinement, then one structural
// nickel phase against the three incident-normalised banks; nineteen checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "crystallography/reflection_generation.hpp"
#include "crystallography/space_group_lookup_error.hpp"
#include "execution/execution_policy.hpp"
#include "io/powder/powder_error.hpp"
#include "io/powder/tof_powder_reader.hpp"
#include "io/tof_instrument/gsas_tof_instrument_error.hpp"
#include "io/tof_instrument/gsas_tof_instrument_reader.hpp"
#include "model/domain_error.hpp"
#include "model/pattern_record.hpp"
#include "model/record_id.hpp"
#include "profiles/background.hpp"
#include "profiles/tof_incident_spectrum.hpp"
#include "validation/dataset.hpp"
#include "validation/report.hpp"
#include "validation/wrapped_error.hpp"
#include "workflows/lattice/lattice_error.hpp"
#include "workflows/refinement/parameters.hpp"
#include "workflows/rietveld/rietveld_error.hpp"
#include "workflows/tof_lebail/tof_lebail_error.hpp"
#include "workflows/tof_lebail/tof_lebail_input.hpp"
#include "workflows/tof_lebail/tof_lebail_refinement.hpp"
#include "workflows/tof_multibank/tof_multibank_geometry_error.hpp"
#include "workflows/tof_structural/tof_structural_error.hpp"
#include "workflows/tof_structural/tof_structural_input.hpp"
#include "workflows/tof_structural/tof_structural_objective.hpp"
#include "workflows/tof_structural/tof_structural_refinement_error.hpp"

namespace velkarinth::validation {

inline constexpr std::string_view kNickelDatasetId = "lanl-nickel-tof";
inline constexpr std::string_view kNickelPatternName = "nickel.raw";
inline constexpr std::string_view kNickelInstrumentName = "inst_tof.prm";

// The fit interval in µs, both ends included.
inline constexpr double kNickelWindowFirstUs = 1101.6;
inline constexpr double kNickelWindowLastUs = 8189.6;
inline constexpr double kNickelPublishedEdge = 3.5234;

// A bank's incident spectrum that could not be evaluated.
struct IncidentSpectrumFailure {
  profiles::TofIncidentSpectrumError error;
  std::string message() const { return std::string(profiles::message(error)); }
};

// The run's own failures; a message is shown as is.
struct NickelMessage {
  std::string text;
  std::string message() const { return text; }
};
struct NickelObservationsMissing {
  std::string message() const { return "LANL nickel observations are missing"; }
};

class NickelTofValidationError
    : public WrappedError<NickelMessage, NickelObservationsMissing, DatasetVerificationError, model::DomainError,
                          io::PowderIoError, io::GsasTofInstrumentIoError, crystallography::SpaceGroupLookupError,
                          crystallography::ReflectionGenerationError, profiles::background::BackgroundError,
                          IncidentSpectrumFailure, workflows::TofLeBailError, workflows::TofMultiBankGeometryError,
                          workflows::LatticeError, workflows::RietveldError, workflows::StructuralTofMultiBankError,
                          workflows::StructuralTofMultiBankRefinementError, workflows::ParameterError,
                          execution::ExecutionPolicyError, ValidationContractError> {
 public:
  using WrappedError::WrappedError;

  static NickelTofValidationError message(std::string text) { return NickelMessage{std::move(text)}; }

  std::string message() const;
};

namespace nickel {

// The samples [lo, hi) of an increasing grid inside the fit interval.
struct Window {
  std::size_t lo = 0;
  std::size_t hi = 0;
  std::size_t size() const { return hi > lo ? hi - lo : 0; }
  bool empty() const { return hi <= lo; }
};
Window fit_window(std::span<const double> tof_us);

// r = Sxy / √(Sxx · Syy) of the pairs (observed[i] − background[i],
// profile[i]) the mask selects (all without one). Errors, as messages:
// "nickel correlation arrays have different lengths", "nickel correlation
// selection is empty", "invalid nickel profile correlation".
std::expected<double, NickelTofValidationError> pearson_correlation(
    std::span<const double> observed, std::span<const double> background, std::span<const double> profile,
    const std::optional<std::vector<std::uint8_t>>& mask);

// True when no record's Rwp exceeds the one before it (a NaN counts as a
// rise).
bool non_increasing_rwp(std::span<const workflows::TofLeBailIterationRecord> history);

// What the stages share.

// Bank `bank` of both verified files (GSAS TOF pattern and instrument).
struct BankFiles {
  io::TofPowderData pattern;
  io::GsasTofInstrumentData instrument;
};
std::expected<BankFiles, NickelTofValidationError> read_bank(const std::vector<VerifiedFile>& files,
                                                             std::uint64_t bank);

// The window's samples of a pattern with observations.
struct WindowedObservations {
  std::vector<double> tof_us;
  std::vector<double> observed;
  std::optional<std::vector<double>> uncertainty;
  std::optional<std::vector<std::uint8_t>> mask;
};
// Missing observations when the pattern has none.
std::expected<WindowedObservations, NickelTofValidationError> windowed(const model::TofPatternRecord& pattern,
                                                                       Window window);

// Space group 225 and its families (Friedel pairs merged, at most 100,000
// candidates) of the cubic cell `edge` over `range`.
struct Families {
  crystallography::SpaceGroup group;
  std::vector<crystallography::GeneratedReflection> reflections;
};
std::expected<Families, NickelTofValidationError> nickel_families(double edge,
                                                                  const crystallography::ReflectionRange& range);

std::expected<model::RecordId, NickelTofValidationError> record_id(std::string text);
// One worker, at least two tasks.
std::expected<execution::ExecutionPolicy, NickelTofValidationError> nickel_policy();
// The phase "nickel" of every family at zero intensity, scale 1.
std::expected<workflows::TofLeBailPhase, NickelTofValidationError> lebail_phase(
    const std::vector<crystallography::GeneratedReflection>& families);
// 20 cycles, σ-weighted statistics, an unweighted redistribution.
std::expected<workflows::TofLeBailOptions, NickelTofValidationError> lebail_options();
// The pattern of the window with the Smooth Bruckner estimate (20 points, 50
// passes) of its observations as the fixed background.
std::expected<model::TofPatternRecord, NickelTofValidationError> bruckner_pattern(WindowedObservations window);

}  // namespace nickel

struct NickelGeometrySummary {
  std::vector<double> bank_rwp;
  std::uint64_t bank_count = 0;
  std::uint64_t included_samples = 0;
  std::uint64_t accepted_cycles = 0;
  double joint_rwp = 0.0;
  double a_angstrom = 0.0;
  std::uint64_t parameter_count = 0;
  std::uint64_t jacobian_rank = 0;
  std::uint64_t cross_family_correlations = 0;  // lattice-against-instrument pairs
};

struct NickelStructuralSummary {
  std::uint64_t bank_count = 0;
  std::uint64_t included_samples = 0;
  std::uint64_t accepted_steps = 0;
  std::uint64_t evaluations = 0;
  std::uint64_t parameter_count = 0;
  double joint_rwp = 0.0;
  double minimum_correlation = 0.0;
  double a_angstrom = 0.0;
  double u_iso_angstrom2 = 0.0;
};

// Banks 2, 3 and 4 of the verified files refined jointly: one shared cubic
// cell from 3.523 A and each bank's zero, with per-bank Le Bail intensities
// and a 12-term Chebyshev background.
std::expected<NickelGeometrySummary, NickelTofValidationError> run_multibank_geometry(
    const std::vector<VerifiedFile>& files);

// One nickel phase (a from 3.522 A, Uiso from 0.01 A^2) against banks 2, 3
// and 4 of the verified files, each divided by its incident spectrum, with a
// scale and a zero per bank.
std::expected<NickelStructuralSummary, NickelTofValidationError> run_multibank_structural(
    const std::vector<VerifiedFile>& files);

// √(Σ w·(c − y)² / Σ w·y²) over the included samples of every (bank,
// calculation) pair, w = 1/σ² with uncertainties, else 1, and the number of
// those samples; "invalid structural Rwp" when not finite (no pair among
// them).
std::expected<std::pair<double, std::uint64_t>, NickelTofValidationError> structural_rwp(
    std::span<const workflows::StructuralTofBank> banks,
    std::span<const workflows::StructuralTofBankCalculation> calculations);

std::expected<RealDataValidationReport, NickelTofValidationError> run_nickel_tof_validation(
    const std::filesystem::path& directory);
// The same with the caller's record of the dataset, which must hold both
// file names.
std::expected<RealDataValidationReport, NickelTofValidationError> run_nickel_tof_validation(
    const ValidationDataset& dataset, const std::filesystem::path& directory);

}  // namespace velkarinth::validation
