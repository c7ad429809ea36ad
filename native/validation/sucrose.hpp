// The reference validation "aps-sucrose-11bmb": the 11-BM synchrotron pattern
// of sucrose at 0.413259 A. A Smooth Bruckner estimate is the fixed
// background, one constant Chebyshev term refines on top of it from zero,
// and Le Bail extraction refines the five CW profile widths against the
// fixed reflection positions of monoclinic sucrose; four gated checks.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "validation/dataset.hpp"
#include "validation/lebail_runner.hpp"
#include "validation/report.hpp"
#include "workflows/lebail/lebail_result.hpp"

namespace velkarinth::validation {

inline constexpr std::string_view kSucroseDatasetId = "aps-sucrose-11bmb";
inline constexpr std::string_view kSucrosePatternName = "11bmb_8716.fxye";

enum class SucroseFailure : std::uint8_t {
  NoObservations,
  EmptyInterval,
  NoHistory,
  CorrelationUndefined,
  TooManySamples,
};

std::string_view own_message(SucroseFailure failure);

using SucroseValidationError = LeBailRunnerError<SucroseFailure>;

// Sucrose (P2₁, the published cell) at 0.413259 A over the grid's window:
// the phase "sucrose".
std::expected<workflows::LeBailPhase, LeBailRunnerFailure> sucrose_phase(std::span<const double> grid);

// The four checks, the notes and the report of a finished extraction:
// `first_rwp` and `final_rwp` from its first iteration and its statistics,
// `correlation` of the background-subtracted observation with the profile.
std::expected<RealDataValidationReport, SucroseValidationError> sucrose_report(
    std::uint64_t sample_count, const workflows::LeBailResult& result, bool intensities_valid, double elapsed_seconds,
    double first_rwp, double final_rwp, double correlation);

// Verifies the registry's dataset in `directory`, then runs the validation
// on the verified pattern (the instrument file is verified, never read).
std::expected<RealDataValidationReport, SucroseValidationError> run_sucrose_lebail_validation(
    const std::filesystem::path& directory);
// The same with the caller's record of the dataset, which must hold the
// pattern's file name.
std::expected<RealDataValidationReport, SucroseValidationError> run_sucrose_lebail_validation(
    const ValidationDataset& dataset, const std::filesystem::path& directory);

}  // namespace velkarinth::validation
