// The reference validations "iucr-qarr-1g" and "iucr-qarr-1h": a laboratory
// Cu Kα pattern of a weighed Al2O3, ZnO and CaF2 mixture from the IUCr CPD
// quantitative phase analysis round robin, refined in three stages; the
// Hill-Howard weight fractions of the final scales against the weighed ones,
// with uncertainties propagated from the final scale covariance.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "execution/execution_policy.hpp"
#include "validation/qarr_inputs.hpp"
#include "validation/report.hpp"
#include "workflows/rietveld/rietveld_general_parameters.hpp"
#include "workflows/rietveld/rietveld_general_solver.hpp"
#include "workflows/rietveld/rietveld_input.hpp"

namespace velkarinth::validation {

// One round-robin sample: the weighed fractions are Al2O3, ZnO, CaF2.
struct QarrSample {
  std::string_view dataset_id;
  std::string_view pattern_file;
  std::string_view label;
  std::array<double, 3> reference_weight_fractions;
};

inline constexpr QarrSample kQarr1gSample{"iucr-qarr-1g", "cpd-1g.prn", "1g", {0.3137, 0.3421, 0.3442}};
inline constexpr QarrSample kQarr1hSample{"iucr-qarr-1h", "cpd-1h.prn", "1h", {0.3512, 0.3019, 0.3469}};

// The phases in the order of every list of the run, with their files "{}.cif".
inline constexpr std::array<std::string_view, 3> kQarrPhaseNames{"Al2O3", "ZnO", "CaF2"};

// A count below 2^32 as a double; "QARR count exceeds exact statistical
// range" from there on.
std::expected<double, QarrValidationError> count_as_f64(std::uint64_t count);

// "{label} termination={reason}, iterations={history records},
// evaluations={n}, Rwp={rwp with 8 decimals}."
std::string stage_note(std::string_view label, const workflows::RietveldGeneralRefinementResult& result);

// The eight checks and seven notes of a finished run: `input` is the input
// that started stage 1 (its pattern's grid and counts), `site_counts` the
// expanded positions of the three phases, `stages` the three stage results.
std::expected<RealDataValidationReport, QarrValidationError> build_report(
    const QarrSample& sample, const workflows::RietveldInput& input, std::span<const std::size_t> site_counts,
    std::span<const workflows::RietveldGeneralRefinementResult, 3> stages, double elapsed_seconds);

// One stage: σ-weighted calculation on `policy` with a support of 30 FWHM,
// no run-time limit, 20 consecutive rejections, 30 conjugate-gradient
// iterations, 8 backtracks, tolerances 1e-7, damping 1e-6 (×10 up, ×0.3
// down), CG tolerance 1e-6; covariance for at most 64 parameters when
// `covariance` is set; no lattice bounds, constraints or checkpoint.
std::expected<workflows::RietveldGeneralRefinementResult, QarrValidationError> refine_stage(
    const workflows::RietveldInput& input, const workflows::RietveldParameterSelection& selection,
    std::uint64_t max_iterations, std::uint64_t max_evaluations, std::uint64_t min_iterations,
    double max_scaled_parameter_step, bool covariance, const execution::ExecutionPolicy& policy);

// Verifies the sample's dataset in `directory`, reads the verified pattern,
// instrument file and CIFs, and refines scales, residual background and U, V,
// W, zero shift (8 iterations); then scales, U_iso, sample physics and the
// same four (35); then the scales alone with covariance (10).
std::expected<RealDataValidationReport, QarrValidationError> run_qarr_validation(
    const std::filesystem::path& directory, const QarrSample& sample);
std::expected<RealDataValidationReport, QarrValidationError> run_qarr_1g_validation(
    const std::filesystem::path& directory);
std::expected<RealDataValidationReport, QarrValidationError> run_qarr_1h_validation(
    const std::filesystem::path& directory);

}  // namespace velkarinth::validation
