// End to end on the published lead sulfate X-ray pattern: an analysis refined
// for three iterations, saved as a project and loaded again, resumes to the
// same state, bit for bit, as the refinement that was never interrupted, with
// one and with four workers.
#include <gtest/gtest.h>

#include <string>

#include "pbso4_general.hpp"
#include "persistence/bundle/project_bundle.hpp"
#include "persistence_test_support.hpp"
#include "rietveld_solver_test_support.hpp"
#include "rietveld_wire_test_support.hpp"
#include "wire_test_support.hpp"
#include "workflows/rietveld/rietveld_general_solver.hpp"

namespace velkarinth::persistence::rietveld_wire {
namespace {

namespace wf = workflows;
using persistence::test::kLimits;

// Has to stay below kTotal, or the resumed run would have nothing left to do. With 3 and 5, the
// interrupted run stops after three iterations and the resumed one can add up to two more.
constexpr std::uint64_t kInterrupted = 3;
constexpr std::uint64_t kTotal = 5;

wf::RietveldRefinementOptions options_of(std::size_t workers, std::uint64_t max_iterations) {
  return wf::solver_test::refinement_options({.workers = workers, .max_iterations = max_iterations});
}

// Takes the options apart from the analysis, so that one analysis can run with the short limit and
// with the full one. A null checkpoint starts from the analysis input; otherwise the run goes on
// from the checkpoint.
std::expected<wf::RietveldGeneralRefinementResult, wf::RietveldGeneralRefinementError> refine(
    const wf::RietveldAnalysis& analysis, const wf::RietveldRefinementOptions& options,
    const wf::RietveldGeneralCheckpoint* checkpoint) {
  const wf::RietveldRequest request{analysis.input,       analysis.selection, analysis.lattice_bounds,
                                   analysis.constraints, options,            analysis.covariance};
  return wf::refine_general_rietveld(request, checkpoint, std::nullopt);
}

TEST(RietveldPbso4Resume, ASavedAnalysisResumesBitForBit) {
  if (!wf::pbso4::datasets_present()) GTEST_SKIP() << "PbSO4 dataset files absent";
  auto made = wf::pbso4::xray_case();
  ASSERT_TRUE(made) << made.error();
  const wf::RietveldInput& input = made->input;
  model::ProjectRecord project{.project_id = model::RecordId::create("pbso4").value(),
                               .revision = 1,
                               .name = "Lead sulfate",
                               .histograms = {test::histogram_of(input, "xra", {input.phases[0].phase_id()},
                                                                 model::RadiationProbe::xray)},
                               .tof_histograms = {},
                               .phases = {test::record_of(input.phases[0])},
                               .metadata = {}};
  std::optional<wf::RietveldGeneralRefinementResult> first;
  // The single-worker pass comes first, so its uninterrupted result is the reference that the
  // four-worker pass is held against at the end of the loop.
  for (const std::size_t workers : {1u, 4u}) {
    // The stored options carry the full limit of 5, not the 3 of the interrupted run. The resumed
    // run takes its options from the loaded analysis, so a stored 3 would leave it no iteration to
    // add.
    wf::RietveldAnalysis analysis{project.histograms[0].histogram_id,
                                  input,
                                  made->selection,
                                  made->lattice_bounds,
                                  {},
                                  options_of(workers, kTotal),
                                  wf::solver_test::covariance_on(),
                                  std::nullopt};
    const auto uninterrupted = refine(analysis, options_of(workers, kTotal), nullptr);
    ASSERT_TRUE(uninterrupted) << uninterrupted.error().message();
    const auto interrupted = refine(analysis, options_of(workers, kInterrupted), nullptr);
    ASSERT_TRUE(interrupted) << interrupted.error().message();
    // Shows that the limit ended the run. Had it converged sooner, the checkpoint would not stand
    // for a refinement cut off in the middle.
    ASSERT_EQ(interrupted->checkpoint.completed_iterations, kInterrupted);
    // Has to happen before the bundle is built, because the bundle is initialised from the
    // analysis as it stands at that point.
    analysis.checkpoint = interrupted->checkpoint;

    persistence::test::ScratchDirectory scratch;
    const bundle::ProjectBundle saved{.project = project, .rietveld_analyses = {analysis}};
    const auto path = bundle::save_project_bundle(scratch.path() / "pbso4", saved, false, kLimits);
    ASSERT_TRUE(path) << path.error().message();
    const auto loaded = bundle::load_project_bundle(scratch.path() / "pbso4", kLimits);
    ASSERT_TRUE(loaded) << loaded.error().message();
    const wf::RietveldAnalysis& back = loaded->rietveld_analyses.at(0);
    // The resumed run takes its thread count from these options, so it must match the pass it is
    // compared with.
    EXPECT_EQ(back.options.calculation.execution.threads(), std::optional<std::size_t>(workers));
    // Sites on special positions are refined as displacements, so their
    // accepted coordinates come back from the stored record.
    EXPECT_TRUE(back.checkpoint->input->phases == interrupted->checkpoint.input->phases);
    // Analysis, options and checkpoint all come from the loaded bundle, so a value lost or rounded
    // in the store would show in the comparisons below.
    const auto resumed = refine(back, back.options, &*back.checkpoint);
    ASSERT_TRUE(resumed) << resumed.error().message();

    // Equality on doubles is exact here, without a tolerance; the streamed worker count tells
    // which pass failed.
    EXPECT_EQ(resumed->parameters, uninterrupted->parameters) << workers;
    EXPECT_EQ(resumed->history, uninterrupted->history) << workers;
    EXPECT_EQ(resumed->checkpoint.objective, uninterrupted->checkpoint.objective) << workers;
    EXPECT_EQ(resumed->checkpoint.damping, uninterrupted->checkpoint.damping) << workers;
    EXPECT_EQ(resumed->calculation.residuals.rwp, uninterrupted->calculation.residuals.rwp) << workers;
    if (!first) {
      first = *uninterrupted;
    } else {
      EXPECT_EQ(uninterrupted->parameters, first->parameters);
      EXPECT_EQ(uninterrupted->history, first->history);
    }
  }
}

}  // namespace
}  // namespace velkarinth::persistence::rietveld_wire
