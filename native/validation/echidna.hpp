// The reference validation "ansto-echidna-lab6-cw-neutron": the Echidna
// constant-wavelength neutron pattern of LaB6 at 2.047 A. A ten-term
// Chebyshev fit through anchors of a Smooth Bruckner estimate fixes the
// background; Le Bail extraction refines the five CW profile widths against
// the fixed reflection positions of cubic LaB6; six gated checks.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "validation/dataset.hpp"
#include "validation/lebail_runner.hpp"
#include "validation/report.hpp"

namespace velkarinth::validation {

inline constexpr std::string_view kEchidnaDatasetId = "ansto-echidna-lab6-cw-neutron";
inline constexpr std::string_view kEchidnaPatternName = "ECH0034258_LaB6.xyd";

enum class EchidnaFailure : std::uint8_t {
  NoObservations,
  NoUncertainties,
  NoPhase,
  EmptyInterval,
  NoHistory,
  CorrelationUndefined,
  WeightedResidualUndefined,
  SampleCountExceedsU32,
};

std::string_view own_message(EchidnaFailure failure);

using EchidnaValidationError = LeBailRunnerError<EchidnaFailure>;

// NIST SRM 660c LaB6 (Pm-3m, a = 4.156826 A) at 2.047 A over the grid's
// window: the phase "lab6".
std::expected<workflows::LeBailPhase, LeBailRunnerFailure> lab6_phase(std::span<const double> grid);

// √(Σ((c_i − o_i)/σ_i)² / Σ(o_i/σ_i)²), both sums in index order; the
// weighted-residual failure for unequal lengths or a result that is not
// finite (an empty input among them).
std::expected<double, EchidnaValidationError> weighted_rwp(std::span<const double> observed,
                                                           std::span<const double> calculated,
                                                           std::span<const double> uncertainty);

// Verifies the registry's dataset in `directory`, then runs the validation
// on the verified pattern.
std::expected<RealDataValidationReport, EchidnaValidationError> run_echidna_lab6_validation(
    const std::filesystem::path& directory);
// The same with the caller's record of the dataset, which must hold the
// pattern's file name.
std::expected<RealDataValidationReport, EchidnaValidationError> run_echidna_lab6_validation(
    const ValidationDataset& dataset, const std::filesystem::path& directory);

}  // namespace velkarinth::validation
