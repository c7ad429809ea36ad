/*
 * Tests the prepared form of a structural phase: what is refused when it is created, what is
 * refused only by a call, and which route its calls take. Each test turns a fixture phase into a
 * definition for create(), and those that run calls make the input from the same phase. The free
 * whole-list functions serve as the reference, which the blocked calls have to match bit for bit.
 * The last test checks route() together with the cost estimates, once from sampled windows and
 * once from the windows of all reflections.
 */
#include "engine/prepared_structural_phase.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/phase_call_route.hpp"
#include "engine/structural_pattern_blocks.hpp"
#include "profiles/cw_contribution_accumulation.hpp"
#include "profiles/grid.hpp"

#include "engine_test_definitions.hpp"
#include "engine_test_phases.hpp"

namespace velkarinth::engine {
namespace {

using crystallography::IntegratedIntensityCorrectionModel;
using testing::definition_of;
using testing::TestPhase;

// Gives the error's message, or "accepted" when create() succeeds, so that one string comparison
// covers both outcomes and a wrong message shows up in the failure text.
std::string create_failure(const StructuralPhaseDefinition& definition) {
  const auto prepared = PreparedStructuralPhase::create(definition, {});
  return prepared ? std::string("accepted") : prepared.error().message();
}

TEST(PreparedStructuralPhase, DefinitionValidation) {
  const auto base = definition_of(testing::lead_sulfate(40.0));
  EXPECT_EQ(create_failure(base), "accepted");
  const auto check = [&](auto change, const char* message) {
    auto definition = base;
    change(definition);
    EXPECT_EQ(create_failure(definition), message);
  };
  check([](StructuralPhaseDefinition& d) { d.cell.a_angstrom = -1.0; }, "unit-cell lengths must be positive");
  check([](StructuralPhaseDefinition& d) { d.multiplicity.pop_back(); },
        "hkl and multiplicity must have the same reflection count");
  check([](StructuralPhaseDefinition& d) { d.scattering_species.pop_back(); },
        "all structural site arrays must have the same site count");
  // The fixture has five sites. Five real offsets with the imaginary ones left as they were make
  // the two arrays differ in length, so filling only one of the pair is refused.
  check([](StructuralPhaseDefinition& d) { d.scattering_real_offset.assign(5, 0.1); },
        "all structural site arrays must have the same site count");
  check(
      [](StructuralPhaseDefinition& d) {
        // Both arrays now have the right length, so the count rule passes and the infinite
        // imaginary part is what gets refused.
        d.scattering_real_offset.assign(5, 0.1);
        d.scattering_imag_offset.assign(5, std::numeric_limits<double>::infinity());
      },
      "scattering offsets must be finite");
  check([](StructuralPhaseDefinition& d) { d.scattering_species[2] = "Oxygen"; },
        "unknown X-ray scattering species \"Oxygen\"");
}

TEST(PreparedStructuralPhase, RulesLeftToTheCalculation) {
  const auto phase = testing::lead_sulfate(40.0);
  auto neutron = definition_of(phase);
  neutron.scattering_model = ScatteringModel::neutron_nuclear;
  neutron.correction_model = IntegratedIntensityCorrectionModel::constant_wavelength_neutron_lorentz(1.5);
  neutron.scattering_real_offset.assign(5, 0.0);
  neutron.scattering_imag_offset.assign(5, 0.0);
  // A single nonzero entry, the imaginary part at the fourth site, is enough for the refusal. Both
  // arrays have five entries, so create() has no count to object to.
  neutron.scattering_imag_offset[3] = 0.2;
  auto prepared = PreparedStructuralPhase::create(neutron, {});
  ASSERT_TRUE(prepared);
  const auto input = testing::phase_input_of(phase);
  EXPECT_EQ(prepared->calculate(input).error().message(),
            "fixed scattering offsets are supported only for X-ray scattering");
  const std::vector<double> weights(phase.grid.size(), 1.0);
  EXPECT_EQ(prepared->vjp(input, weights).error().message(),
            "fixed scattering offsets are supported only for X-ray scattering");

  auto tof = definition_of(phase);
  tof.correction_model = IntegratedIntensityCorrectionModel::time_of_flight_neutron_lorentz(90.0);
  prepared = PreparedStructuralPhase::create(tof, {});
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->linearize(input).error().message(),
            "TOF neutron Lorentz correction is not valid for a constant-wavelength pattern");
  // The full parameter count, so the length is right: 6 cell entries, 5 for each of the 5 sites
  // and the scale give 6 + 25 + 1 = 32.
  const std::vector<double> tangent(32, 0.0);
  EXPECT_EQ(prepared->jvp(input, tangent).error().message(),
            "TOF neutron Lorentz correction is not valid for a constant-wavelength pattern");
}

TEST(PreparedStructuralPhase, CallsUseTheCallWavelengthForTheCorrection) {
  const auto phase = testing::lead_sulfate(40.0);
  auto first = definition_of(phase);
  auto second = first;
  // This correction carries the wavelength 0.7093, while both calls below run at 1.52. Equal
  // results therefore mean that the call's wavelength is the one that reaches the correction.
  second.correction_model = IntegratedIntensityCorrectionModel::bragg_brentano_polarized_lp(0.7093, 0.5);
  EXPECT_FALSE(first == second);
  // Equality is by content: a definition built anew from the same phase equals the first. The
  // inequality above makes sure that the two prepared phases really differ in what they were
  // given.
  EXPECT_TRUE(first == definition_of(phase));
  const auto a = PreparedStructuralPhase::create(first, {});
  const auto b = PreparedStructuralPhase::create(second, {});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->structural_parameter_count(), 32u);
  EXPECT_EQ(a->reflection_count(), phase.hkl.size());
  auto input = testing::phase_input_of(phase);
  input.conditions.instrument.wavelength_angstrom = 1.52;
  const auto pa = a->calculate(input);
  const auto pb = b->calculate(input);
  ASSERT_TRUE(pa && pb);
  EXPECT_EQ(pa->accumulation.values, pb->accumulation.values);
  EXPECT_EQ(pa->accumulation.global_jacobian->values, pb->accumulation.global_jacobian->values);

  const auto full = a->linearize(input);
  const auto selected = a->linearize_selected(input, std::nullopt, nullptr);
  ASSERT_TRUE(full && selected);
  EXPECT_EQ(full->jacobian, selected->jacobian);
  EXPECT_EQ(full->pattern.accumulation.values, pa->accumulation.values);
}

// Lead sulfate with FCJ asymmetry on a grid so fine that the calls could
// pass one list's local rows: calculate, linearize, jvp and vjp routed to
// blocks give the whole-list calls' results bit for bit, every local row
// included, for one worker and several; on a context whose stop flag is set
// they end with the stop, while the same phase on a grid short enough for
// one list reads no flag and gives its result.
TEST(PreparedStructuralPhase, LongListsRunInBlocksWithTheWholeListBits) {
  auto phase = testing::lead_sulfate(160.0);
  // 150° in steps of 0.006° give about 25,000 samples, which makes the call too long for one list;
  // the assertion on runs_as_one_list below checks it.
  phase.grid = testing::grid_values(10.0, 160.0, 0.006);
  phase.axial = profiles::AxialGeometry{0.01, 0.012};
  const auto request = phase.request();
  const auto input = testing::phase_input_of(phase);
  std::vector<double> tangent(crystallography::structure_parameter_count(phase.xyz.size()), 0.0);
  // Entry 0 is the cell length a, entry 7 the y of the first site (the coordinates start at 6) and
  // the last entry the scale, so three kinds of parameter move at once.
  tangent[0] = 2e-3;
  tangent[7] = 0.01;
  tangent.back() = 0.5;
  std::vector<double> weights(phase.grid.size());
  // The weights fall through zero at sample 10,000 and reach about −1.5 at the end, so the reverse
  // sums hold terms of both signs.
  for (std::size_t s = 0; s < weights.size(); ++s) weights[s] = 1.0 - 1e-4 * static_cast<double>(s);
  const auto same = [](std::span<const double> a, std::span<const double> b) { return testing::same_bits(a, b); };
  const auto expect_same_pattern = [&](const StructuralPatternResult& a, const StructuralPatternResult& b,
                                       const std::string& label) {
    const auto& p = a.accumulation;
    const auto& q = b.accumulation;
    // Without local rows in the reference, two empty arrays would compare equal and the check on
    // them would prove nothing.
    EXPECT_FALSE(q.local_jacobian.empty()) << label;
    EXPECT_TRUE(same(p.values, q.values) && same(p.local_jacobian, q.local_jacobian) &&
                same(p.global_jacobian->values, q.global_jacobian->values))
        << label;
    EXPECT_TRUE(p.support_starts == q.support_starts && p.support_offsets == q.support_offsets) << label;
    EXPECT_TRUE(same(a.structure_factors.intensity, b.structure_factors.intensity) &&
                same(a.two_theta_deg, b.two_theta_deg))
        << label;
  };
  for (const std::size_t threads : {1u, 3u}) {
    const std::string label = std::to_string(threads) + " workers";
    const auto context = testing::policy_of(threads).context();
    const auto prepared = PreparedStructuralPhase::create(definition_of(phase), context);
    ASSERT_TRUE(prepared);
    ASSERT_FALSE(runs_as_one_list(phase.hkl.size(), 1, phase.grid.size())) << phase.hkl.size() << " reflections";

    const auto whole = calculate_structural_pattern_with_context(phase.cell, phase.space_group, request, context);
    const auto dense = calculate_structural_pattern_selected_with_context(phase.cell, phase.space_group, request,
                                                                          context, std::nullopt, nullptr);
    const auto forward =
        calculate_structural_pattern_jvp_with_context(phase.cell, phase.space_group, request, tangent, context);
    const auto reverse =
        calculate_structural_pattern_vjp_with_context(phase.cell, phase.space_group, request, weights, context);
    ASSERT_TRUE(whole && dense && forward && reverse);
    const auto blocks = PhaseCallRoute::blocks;
    const auto values = prepared->calculate(input, blocks);
    ASSERT_TRUE(values);
    expect_same_pattern(*values, *whole, label + ", calculate");
    const auto rows = prepared->linearize(input, blocks);
    ASSERT_TRUE(rows);
    EXPECT_TRUE(same(rows->jacobian, dense->jacobian)) << label;
    expect_same_pattern(rows->pattern, dense->pattern, label + ", linearize");
    const auto jvp = prepared->jvp(input, tangent, blocks);
    ASSERT_TRUE(jvp);
    EXPECT_TRUE(same(jvp->pattern_tangent, forward->pattern_tangent) &&
                same(jvp->intensity_tangent, forward->intensity_tangent))
        << label;
    expect_same_pattern(jvp->pattern, forward->pattern, label + ", jvp");
    const auto vjp = prepared->vjp(input, weights, blocks);
    ASSERT_TRUE(vjp);
    EXPECT_TRUE(same(vjp->gradient, reverse->gradient)) << label;
    expect_same_pattern(vjp->pattern, reverse->pattern, label + ", vjp");

    // The flag is set before any call starts, so the outcome doesn't depend on timing.
    // with_stop_flag() gives a new phase and leaves the one used above without a flag.
    const auto flag = std::make_shared<std::atomic<bool>>(true);
    const PreparedStructuralPhase stopping = prepared->with_stop_flag(flag);
    const auto expect_stopped = [&](const auto& result, const char* call) {
      ASSERT_FALSE(result) << label << ", " << call;
      EXPECT_TRUE(result.error().is_stop()) << label << ", " << call << ": " << result.error().message();
    };
    expect_stopped(stopping.calculate(input, blocks), "calculate");
    expect_stopped(stopping.linearize(input, blocks), "linearize");
    expect_stopped(stopping.jvp(input, tangent, blocks), "jvp");
    expect_stopped(stopping.vjp(input, weights, blocks), "vjp");
    auto short_input = input;
    // Views the first 1,000 samples of the same grid. The route is asserted before the call, since
    // the check means something only for a call that really runs as one list: the flag is still
    // set, yet the call succeeds.
    short_input.x_deg = std::span<const double>(phase.grid).first(1000);
    ASSERT_EQ(stopping.route(short_input, PhaseCall::calculate), PhaseCallRoute::one_list);
    const auto short_values = stopping.calculate(short_input);
    ASSERT_TRUE(short_values) << short_values.error().message();
  }
}

// Lead sulfate with a and b times `stretch` on the published X-ray grid
// (16–158.4° in 0.025° steps), every reflection of 15–159.4°, with the
// instrument of the Python phase tests: 8-FWHM windows of peaks with a
// Lorentzian part.
TestPhase stretched_lead_sulfate(double stretch, std::optional<profiles::AxialGeometry> axial = std::nullopt) {
  TestPhase phase = testing::lead_sulfate(40.0);
  // The number of reflections in a fixed angular range grows with the cell volume, here about with
  // the square of the stretch: 3.0 gives some 9 times as many and 6.2 some 38 times.
  phase.cell.a_angstrom *= stretch;
  phase.cell.b_angstrom *= stretch;
  // Both lists are emptied together, as they must keep the same length, and refilled for the new
  // cell over a range that reaches 1° past each end of the grid. Peaks just outside the grid can
  // then still reach into it.
  phase.hkl.clear();
  phase.multiplicity.clear();
  testing::add_reflections(phase, 15.0, 159.4);
  phase.grid = testing::grid_values(16.0, 158.4, 0.025);
  phase.instrument = {testing::kCuKalpha1, 0.004, -0.002, 0.003, 0.02, 0.01};
  phase.position.zero_shift_deg = 0.01;
  phase.axial = axial;
  phase.support_fwhm = axial ? 6.0 : 8.0;
  phase.finish();
  return phase;
}

// The estimate of a call as one list from every reflection's windows.
OneListCost exact_one_list_cost(const TestPhase& phase, PhaseCall call, std::size_t dense_rows) {
  const auto request = phase.request();
  // Nothing here is checked before it is dereferenced, so the phase must be one that prepares
  // without error.
  const auto numerics = prepare_cached(phase.cell, request, nullptr);
  const auto grid = profiles::GridView::create(phase.grid);
  const auto windows = profiles::cw_contributions::find_reflection_windows(
      *grid, numerics->two_theta_deg, phase.support_fwhm, phase.instrument, request.contributions, phase.axial, {});
  // The offsets are running totals of the window lengths, so the last one is the number of samples
  // in all windows together. The structure-factor work is counted by sites times symmetry
  // operations.
  return one_list_cost(call, dense_rows, phase.hkl.size(), phase.xyz.size() * phase.space_group.operations().size(),
                       static_cast<double>(windows->offsets.back()), windows->node_samples,
                       static_cast<double>(windows->fcj_nodes));
}

// The calls of a phase of a few thousand reflections on the published grid
// run as one list, although they could run long if every window held the
// whole grid; those of a phase of 13,000 reflections with strong FCJ
// asymmetry (about a quarter of a second each as one list, the Python test's
// long list) and of the a = 2,500 Å typo (110,000 reflections) run in blocks. The estimate from the sampled
// windows is within a tenth of the one from every window.
TEST(PreparedStructuralPhase, ShortCallsRunAsOneListAndLongOnesInBlocks) {
  struct Case {
    const char* label;
    TestPhase phase;
    PhaseCallRoute route;
    bool sampled;
  };
  TestPhase typo = testing::lead_sulfate(40.0);
  typo.cell.a_angstrom = 2500.0;
  typo.hkl.clear();
  typo.multiplicity.clear();
  testing::add_reflections(typo, 15.0, 159.4);
  typo.grid = testing::grid_values(16.0, 158.4, 0.025);
  typo.axial = profiles::AxialGeometry{0.03, 0.005};
  typo.finish();
  const Case cases[] = {
      {"3,200 reflections", stretched_lead_sulfate(3.0), PhaseCallRoute::one_list, true},
      {"13,000 reflections with FCJ", stretched_lead_sulfate(6.2, profiles::AxialGeometry{0.03, 0.005}),
       PhaseCallRoute::blocks, true},
      {"the typo", std::move(typo), PhaseCallRoute::blocks, false},
  };
  const auto context = testing::policy_of(2).context();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + ", " + std::to_string(c.phase.hkl.size()) + " reflections");
    const auto prepared = PreparedStructuralPhase::create(definition_of(c.phase), context);
    ASSERT_TRUE(prepared);
    const auto input = testing::phase_input_of(c.phase);
    const std::size_t rows = prepared->structural_parameter_count();
    // Only linearize is costed with dense rows, one for each of the 32 parameters; the other calls
    // get 0.
    const std::pair<PhaseCall, std::size_t> calls[] = {
        {PhaseCall::calculate, 0}, {PhaseCall::linearize, rows}, {PhaseCall::jvp, 0}, {PhaseCall::vjp, 0}};
    for (const auto& [call, dense_rows] : calls) {
      EXPECT_EQ(prepared->route(input, call, dense_rows), c.route) << static_cast<int>(call);
      if (!c.sampled) continue;
      // Windows of the whole grid would make every call long.
      const double whole_grid = static_cast<double>(c.phase.hkl.size() * c.phase.grid.size());
      // With asymmetry 96 nodes are taken per reflection, counted once for the reflection and
      // again for each sample it covers. For 3,200 reflections on about 5,700 samples the windows
      // alone come to some 18 million samples.
      const double most_nodes = c.phase.axial ? 96.0 : 0.0;
      // Holds also for the phase expected to run as one list, so that route has to come from the
      // real width of the windows and not from a bound on them.
      EXPECT_GT(one_list_cost(call, dense_rows, c.phase.hkl.size(),
                              c.phase.xyz.size() * c.phase.space_group.operations().size(), whole_grid,
                              whole_grid * most_nodes, most_nodes * static_cast<double>(c.phase.hkl.size()))
                    .seconds,
                kOneListSeconds);
      const auto sampled = sampled_one_list_cost(c.phase.cell, c.phase.space_group, c.phase.request(), call,
                                                 dense_rows, context);
      ASSERT_TRUE(sampled);
      const OneListCost exact = exact_one_list_cost(c.phase, call, dense_rows);
      EXPECT_NEAR(sampled->seconds, exact.seconds, 0.1 * exact.seconds) << static_cast<int>(call);
      EXPECT_NEAR(sampled->record_bytes, exact.record_bytes, 0.1 * exact.record_bytes) << static_cast<int>(call);
    }
  }
}

}  // namespace
}  // namespace velkarinth::engine
