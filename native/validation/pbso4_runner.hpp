// The reference validations "gsasii-pbso4-cw-x-ray" and
// "gsasii-pbso4-cw-neutron": staged Rietveld refinements of PbSO4 against
// the laboratory Cu Kα pattern PBSO4.XRA (a fixed Kα1/Kα2 doublet, FCJ
// asymmetry, crystallite-size and microstrain broadening, fixed reflections)
// and the 1.909 A neutron pattern PBSO4.CWN (Debye-Scherrer geometry with
// refined displacements, reflections regenerated from the refined cell),
// each on a Smooth Bruckner background plus a refined three-term Chebyshev
// residual; six gated checks each.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "execution/execution_policy.hpp"
#include "validation/dataset.hpp"
#include "validation/pbso4.hpp"
#include "validation/report.hpp"
#include "workflows/lattice/lattice_bounds.hpp"
#include "workflows/rietveld/rietveld_general_parameters.hpp"
#include "workflows/rietveld/rietveld_input.hpp"
#include "workflows/rietveld/rietveld_recipe_runner.hpp"

namespace velkarinth::validation {

// The planned recipe `recipe_name` within `selection`, run on `input` with
// the shared solver settings (at most 160 iterations, 12,000 evaluations and
// 20 consecutive rejections per stage; no covariance).
std::expected<workflows::RietveldWorkflowResult, Pbso4ValidationError> pbso4_staged_refinement(
    const workflows::RietveldInput& input, const workflows::RietveldParameterSelection& selection,
    std::string recipe_name, const std::vector<std::optional<workflows::LatticeBounds>>& lattice_bounds,
    const execution::ExecutionPolicy& execution);

// Verify the registry's dataset "gsasii-pbso4-cw" in `directory`, then run.
std::expected<RealDataValidationReport, Pbso4ValidationError> run_pbso4_xray_validation(
    const std::filesystem::path& directory);
std::expected<RealDataValidationReport, Pbso4ValidationError> run_pbso4_neutron_validation(
    const std::filesystem::path& directory);
// The same with the caller's record of the dataset, which must hold the
// CIF's and the pattern's file names.
std::expected<RealDataValidationReport, Pbso4ValidationError> run_pbso4_xray_validation(
    const ValidationDataset& dataset, const std::filesystem::path& directory);
std::expected<RealDataValidationReport, Pbso4ValidationError> run_pbso4_neutron_validation(
    const ValidationDataset& dataset, const std::filesystem::path& directory);

}  // namespace velkarinth::validation
