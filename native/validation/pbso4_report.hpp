// The reports of the two lead sulfate validations from a finished staged
// refinement: the statistics both gate (unit-weight Rwp, profile correlation,
// refined cell and its error against the reference cell), the stage notes,
// and the six checks of each run.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "crystallography/cell.hpp"
#include "validation/pbso4.hpp"
#include "validation/report.hpp"
#include "workflows/rietveld/rietveld_input.hpp"
#include "workflows/rietveld/rietveld_recipe_runner.hpp"

namespace velkarinth::validation {

// What the checks of both runs gate, from the last stage's result.
struct Pbso4Statistics {
  double poisson_rwp = 0.0;      // the final 1/σ-weighted Rwp
  double unit_weight_rwp = 0.0;  // √(Σ(c − o)² / Σ o²)
  double correlation = 0.0;      // observed − background against the profile
  crystallography::UnitCell cell;
  double cell_error = 0.0;  // largest relative edge error; NaN for a NaN edge
  std::uint64_t reflection_count = 0;
};

// In order: the input's observations, a stage result with a phase, the
// unit-weight Rwp, the correlation (undefined, too many samples), the cell.
std::expected<Pbso4Statistics, Pbso4ValidationError> pbso4_statistics(const workflows::RietveldInput& input,
                                                                      const workflows::RietveldWorkflowResult& result);

// max(0, |a − 8.48| / 8.48, |b − 5.398| / 5.398, |c − 6.958| / 6.958); NaN
// when an edge is NaN.
double reference_cell_error(const crystallography::UnitCell& cell);

// "Stage {}: Rwp {} -> {}; termination={}; iterations={}; evaluations={}; CG
// iterations={}; backtracks={}." per stage, in run order.
std::vector<std::string> xray_stage_notes(const workflows::RietveldWorkflowResult& result);
// "Stage {}: Rwp {} -> {}; termination={}; iterations={}." per stage.
std::vector<std::string> neutron_notes(const workflows::RietveldWorkflowResult& result);

// Every planned stage ran, each ending converged, cancelled, at the run-time
// or evaluation limit or stagnated, or after repeated rejections that kept at
// least one step and lowered Rwp by 1e-4 or more.
bool xray_termination_passed(const workflows::RietveldWorkflowResult& result);
// The recipe completed and no stage ended at the iteration limit, without
// observations, numerically failed, diverged or after repeated rejections.
bool neutron_termination_passed(const workflows::RietveldWorkflowResult& result);

// The report "gsasii-pbso4-cw-x-ray" of the refined `input` (n = 5697 samples
// on 16.0–158.4° expected).
std::expected<RealDataValidationReport, Pbso4ValidationError> xray_report(
    const workflows::RietveldInput& input, const workflows::RietveldWorkflowResult& result, double elapsed_seconds);
// The report "gsasii-pbso4-cw-neutron" (more than 2000 samples on
// 19.0–153.0° expected); the last stage must end with a Debye-Scherrer
// geometry.
std::expected<RealDataValidationReport, Pbso4ValidationError> neutron_report(
    const workflows::RietveldInput& input, const workflows::RietveldWorkflowResult& result, double elapsed_seconds);

}  // namespace velkarinth::validation
