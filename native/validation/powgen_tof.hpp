// The reference validation "powgen-lab6-tof-calibration": bank 2 of the
// POWGEN LaB6 calibration run (GSAS SLOG FXYE with its GSAS TOF instrument
// file). Checks of the bank geometry and the TOF position law, TOF Le Bail
// extraction with a refinable 16-term Chebyshev background, then a staged
// structural LaB6 refinement on the same bank; sixteen gated checks.
#pragma once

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
#include "execution/execution_policy_error.hpp"
#include "io/powder/powder_error.hpp"
#include "io/powder/tof_powder_reader.hpp"
#include "io/tof_instrument/gsas_tof_instrument_error.hpp"
#include "io/tof_instrument/gsas_tof_instrument_reader.hpp"
#include "model/domain_error.hpp"
#include "profiles/background.hpp"
#include "validation/dataset.hpp"
#include "validation/report.hpp"
#include "validation/wrapped_error.hpp"
#include "workflows/lattice/lattice_error.hpp"
#include "workflows/refinement/parameters.hpp"
#include "workflows/rietveld/rietveld_error.hpp"
#include "workflows/tof_lebail/tof_lebail_error.hpp"
#include "workflows/tof_multibank/tof_multibank_geometry_error.hpp"
#include "workflows/tof_structural/tof_structural_error.hpp"
#include "workflows/tof_structural/tof_structural_refinement_error.hpp"

namespace velkarinth::validation {

inline constexpr std::string_view kPowgenDatasetId = "powgen-lab6-tof-calibration";
inline constexpr std::string_view kPowgenPatternName = "PG3_17541.gsa";
inline constexpr std::string_view kPowgenInstrumentName = "PGHR_60-2015A.prm";

// The run's own failures without a text of their own making. Cancelled: the
// token of the thread's CancellationScope (an interrupt of the Python run)
// was requested; the run ends at its next step instead of refining on.
enum class PowgenFailure : std::uint8_t { ObservationsMissing, EmptyExtractionHistory, Cancelled };
std::string_view own_message(PowgenFailure failure);

// A failure known only by its text: the run's own messages, the pattern
// file's text that is not UTF-8, and a TOF profile failure rendered when it
// occurred.
struct PowgenText {
  enum class Kind : std::uint8_t { Message, PatternText, TofProfile };
  Kind kind = Kind::Message;
  std::string text;
};

class PowgenTofValidationError
    : public WrappedError<PowgenFailure, PowgenText, DatasetVerificationError, model::DomainError, io::PowderIoError,
                          io::GsasTofInstrumentIoError, crystallography::SpaceGroupLookupError,
                          crystallography::ReflectionGenerationError, profiles::background::BackgroundError,
                          workflows::TofLeBailError, workflows::StructuralTofMultiBankError,
                          workflows::StructuralTofMultiBankRefinementError, workflows::RietveldError,
                          workflows::ParameterError, workflows::TofMultiBankGeometryError, workflows::LatticeError,
                          execution::ExecutionPolicyError, ValidationContractError> {
 public:
  using WrappedError::WrappedError;

  // One of the run's own message texts.
  static PowgenTofValidationError message(std::string text) {
    return PowgenText{PowgenText::Kind::Message, std::move(text)};
  }

  std::string message() const;
};

namespace powgen {

// r = Sxy / √(Syy · Sxx) of the pairs (a[i] − b[i], c[i]) the mask selects
// (all without one). Errors, as messages: "TOF correlation arrays have
// different lengths", "TOF validation selection is empty", "invalid TOF
// profile correlation".
std::expected<double, PowgenTofValidationError> pearson_correlation(
    std::span<const double> a, std::span<const double> b, std::span<const double> c,
    std::optional<std::span<const std::uint8_t>> mask);

// The count as a double; 0 is "TOF validation selection is empty".
std::expected<double, PowgenTofValidationError> count_as_f64(std::uint64_t count);

// Whether the pattern file's text holds "Vanadium Run: 17534", "with Y
// multiplied by the bin widths." and "Normalised to pCharge" (exact,
// case-sensitive, each anywhere): observations already normalised.
bool already_normalized(std::string_view text);

}  // namespace powgen

// What the structural stage hands the report.
struct PowgenStructuralOutcome {
  double rwp = 0.0;
  double correlation = 0.0;
  double a_angstrom = 0.0;
  double x_boron = 0.0;
  double u_iso_lanthanum = 0.0;
  double u_iso_boron = 0.0;
  std::array<std::uint64_t, 3> stage_history_lengths{};
  bool already_normalized = false;
  bool explicit_tof_lorentz = false;
};

// Three structural LaB6 refinements of the bank, each from the last one's
// state: the lattice, then the coordinates too, then the isotropic
// displacements too; the bank's scale, zero and 16-term Chebyshev background
// refined throughout.
std::expected<PowgenStructuralOutcome, PowgenTofValidationError> run_powgen_structural(
    const io::TofPowderData& pattern, const io::GsasTofInstrumentData& instrument, std::vector<double> background,
    const std::vector<crystallography::GeneratedReflection>& families, bool already_normalized);

// The runner entry: the validation of the registry's dataset in `directory`.
std::expected<RealDataValidationReport, PowgenTofValidationError> run_powgen_tof_readiness(
    const std::filesystem::path& directory);
std::expected<RealDataValidationReport, PowgenTofValidationError> run_powgen_tof_validation(
    const std::filesystem::path& directory);
// The same with the caller's record of the dataset, which must hold both
// file names.
std::expected<RealDataValidationReport, PowgenTofValidationError> run_powgen_tof_validation(
    const ValidationDataset& dataset, const std::filesystem::path& directory);

}  // namespace velkarinth::validation
