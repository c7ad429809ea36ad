// The Le Bail pattern (scales, backgrounds, components, flat order) and the
// intensity side: integration weights, the partition on a hand-made
// calculation whose numbers are worked out here, starting intensities and
// the regeneration of lattice-driven lists.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "lebail_test_support.hpp"
#include "workflows/lebail/lebail_extraction.hpp"

namespace velkarinth::workflows {
namespace {

using namespace lebail_test;

// Checks the way from phases to a calculated pattern and back to intensities. The calculation
// tests add scaled phase profiles to a background and pin the flat order in which all phases share
// one reflection list. The extraction tests divide the observed signal among those reflections,
// using integration weights and the rows of the local Jacobian, and then cover starting values and
// the rebuilding of lattice-driven lists. Failures are compared by their full message, so the
// wording matters, and where an input breaks two rules the order of the checks does too.
const std::vector<double> kGrid = grid(20.0, 60.0, 0.02);

// Observed 1 everywhere over a fixed background of 1.
model::PatternRecord flat_pattern() {
  return value_of(model::PatternRecord::create(kGrid, std::vector<double>(kGrid.size(), 1.0), std::nullopt,
                                               std::nullopt, std::vector<double>(kGrid.size(), 1.0)));
}

TEST(LeBailCalculation, OrderedChecksBeforeAnyPeak) {
  const auto pattern = flat_pattern();
  // The support is NaN here as well, so this message shows that the empty phase list is noticed
  // before the support is looked at.
  EXPECT_EQ(message_of(calculate_lebail_pattern_with_background(pattern, instrument(), {}, nullptr, std::nan(""),
                                                                options(1))),
            "at least one phase is required");
  // The intensity is spoiled after construction, so that the calculation itself has to find it.
  LeBailPhase broken = fixed_phase("b", {30.0}, {1.0});
  broken.intensities[0] = -1.0;
  // Both support values meet a phase that is also invalid; the support message must win, which
  // places that check before the phase rules.
  for (double support : {0.0, std::nan("")}) {
    EXPECT_EQ(message_of(calculate_lebail_pattern_with_background(pattern, instrument(), {broken}, nullptr, support,
                                                                  options(1))),
              "support_fwhm must be positive and finite");
  }
  // With a usable support the phase rules are reached, and a valid first phase must not hide the
  // broken second one.
  EXPECT_EQ(message_of(calculate_lebail_pattern_with_background(
                pattern, instrument(), {fixed_phase("a", {30.0}, {1.0}), broken}, nullptr, 20.0, options(1))),
            "integrated intensities must be non-negative and finite");
}

TEST(LeBailCalculation, ScalesComponentsBackgroundAndFlatOrder) {
  const auto pattern = flat_pattern();
  LeBailPhase p = fixed_phase("p", {25.0, 33.0, 33.2}, {100.0, 50.0, 80.0});
  // q has zero intensities: it adds nothing to the profile but still takes its places in the
  // components, offsets and keys, which makes the bookkeeping testable apart from the numbers.
  const LeBailPhase q = fixed_phase("q", {33.1, 52.0}, {0.0, 0.0});
  // Reference run with p alone at the scale the helper gives it; the second run sets the scale to
  // 2.
  const auto unit = value_of(calculate_lebail_pattern_with_background(pattern, instrument(), {p}, nullptr, 20.0,
                                                                      options(1)));
  p.scale = 2.0;
  const auto doubled = value_of(calculate_lebail_pattern_with_background(pattern, instrument(), {p, q}, nullptr, 20.0,
                                                                         options(1)));
  const auto& global = *doubled.accumulation.global_jacobian;
  ASSERT_EQ(global.parameter_count, 7u);
  for (std::size_t i = 0; i < kGrid.size(); ++i) {
    // Multiplying by 2 is exact in binary floating point, so exact equality can be asked for here.
    EXPECT_EQ(doubled.profile_y[i], 2.0 * unit.profile_y[i]);
    EXPECT_EQ(doubled.background_y[i], 1.0);
    EXPECT_EQ(doubled.calculated_y[i], doubled.profile_y[i] + 1.0);
    // The global Jacobian is stored column after column, each kGrid.size() long, and column 5 is
    // the derivative by p's scale. The profile is linear in that scale and q adds zero, so the
    // derivative is the profile divided by 2.
    EXPECT_NEAR(global.values[5 * kGrid.size() + i], doubled.profile_y[i] / 2.0, 1e-12 * (1 + doubled.profile_y[i]));
    // The tolerance grows with the profile value, so it is absolute near zero and relative on the
    // peaks.
    EXPECT_NEAR(doubled.components[0].values[i] + doubled.components[1].values[i], doubled.profile_y[i],
                1e-12 * (1 + doubled.profile_y[i]));
    EXPECT_EQ(doubled.components[1].values[i], 0.0);
  }
  // Offsets are running sums of the reflection counts 3 and 2 with the total at the end, so phase
  // k owns the flat indices from offsets[k] up to but not including offsets[k + 1].
  EXPECT_EQ(doubled.phase_offsets, (std::vector<std::size_t>{0, 3, 5}));
  // Flat index 3 is the first reflection of q, just after p's 0, 1 and 2. The key carries the
  // phase ID because reflection IDs are unique only within a phase.
  EXPECT_EQ(doubled.reflection_keys[3], (ReflectionKey{"q", "r0"}));
  EXPECT_EQ(doubled.components[1].phase_id, "q");

  const auto background = value_of(ChebyshevBackground::create("b", {3.0, 1.0}, {20.0, 60.0}));
  const BackgroundModel model(background);
  const auto with_model = value_of(calculate_lebail_pattern_with_background(pattern, instrument(), {p}, &model, 20.0,
                                                                            options(1)));
  const auto chebyshev = value_of(background.calculate(kGrid));
  for (std::size_t i = 0; i < kGrid.size(); ++i) {
    // The model is added to the pattern's own background of 1 and does not replace it.
    EXPECT_EQ(with_model.background_y[i], 1.0 + chebyshev[i]);
    EXPECT_EQ(with_model.calculated_y[i], with_model.profile_y[i] + with_model.background_y[i]);
  }
}

TEST(LeBailCalculation, FlatListsAndTheirReplacement) {
  LeBailPhase p = fixed_phase("p", {25.0, 33.0, 40.0}, {1.0, 2.0, 3.0});
  LeBailPhase q = fixed_phase("q", {30.0, 50.0}, {4.0, 5.0});
  q.preserve_unobserved = {1, 0};
  const std::vector<LeBailPhase> phases = {p, q};
  EXPECT_EQ(flatten_intensities(phases), (std::vector<double>{1, 2, 3, 4, 5}));
  // q's flags land at flat positions 3 and 4, after one zero for each of p's three reflections.
  EXPECT_EQ(flatten_preserve_mask(phases), (std::vector<std::uint8_t>{0, 0, 0, 1, 0}));
  // The flat list is cut at the phase boundary: 5, 4, 3 go to p and 2, 1 to q.
  const auto replaced = value_of(replace_flat_intensities(phases, std::vector<double>{5, 4, 3, 2, 1}));
  EXPECT_EQ(replaced[1].intensities, (std::vector<double>{2, 1}));
  // Six values for five reflections fail on the total count; the negative value below passes that
  // check and is refused with the replacement message instead.
  EXPECT_EQ(message_of(replace_flat_intensities(phases, std::vector<double>{1, 2, 3, 4, 5, 6})),
            "current intensities must match the reflection count");
  EXPECT_EQ(message_of(replace_flat_intensities(phases, std::vector<double>{1, 2, 3, -4, 5})),
            "replacement intensities must match and remain non-negative");
}

TEST(LeBailExtraction, IntegrationWeightsAreTrapezoidWidths) {
  EXPECT_TRUE(bin_integration_weights(std::vector<double>{}).empty());
  // A single point has no neighbour to measure a width from and gets weight 1, so its value still
  // counts.
  EXPECT_EQ(bin_integration_weights(std::vector<double>{3.0}), (std::vector<double>{1.0}));
  EXPECT_EQ(bin_integration_weights(std::vector<double>{1.0, 1.5}), (std::vector<double>{0.25, 0.25}));
  // Each weight is half the distance between the two neighbours, and an end point gets half of its
  // one interval. Point 1 gets (3 - 0) / 2 = 1.5 and point 0 gets (1 - 0) / 2 = 0.5; the sum, 4,
  // is the length of the grid.
  EXPECT_EQ(bin_integration_weights(std::vector<double>{0.0, 1.0, 3.0, 4.0}), (std::vector<double>{0.5, 1.5, 1.5, 0.5}));
}

// Grid 0, 1, 2, 3, 4, 5 (weights ½, 1, 1, 1, 1, ½); reflection A over points
// 0–2 with unit profile (0.2, 0.5, 0.2), B over 2–4 with (0.1, 0.4, 0.1), C
// without rows; profile = 10·A + 20·B, background 1.
struct HandMade {
  model::PatternRecord pattern;
  LeBailCalculation calculation;
};

HandMade hand_made(std::vector<double> observed, std::optional<model::PatternMask> mask = std::nullopt) {
  const std::vector<double> x = {0, 1, 2, 3, 4, 5};
  LeBailCalculation c;
  // Reflection k owns the rows from offsets[k] up to offsets[k + 1], and its first row belongs to
  // grid point starts[k]. B owns rows 3 to 5, which are points 2 to 4; C has 6 to 6, an empty
  // range.
  c.accumulation.support_starts = {0, 2, 5};
  c.accumulation.support_offsets = {0, 3, 6, 6};
  c.accumulation.local_parameter_count = 2;
  // Two values are stored per row, and the first is the profile per unit intensity. The second is
  // left at zero. Six rows of two give the twelve numbers.
  c.accumulation.local_jacobian = {0.2, 0, 0.5, 0, 0.2, 0, 0.1, 0, 0.4, 0, 0.1, 0};
  // Point 2 is where A and B overlap: 10 · 0.2 + 20 · 0.1 = 4. These values must agree with the
  // rows above and with current intensities of 10 and 20, or the ratios in the tests no longer
  // come out as stated.
  c.profile_y = {2.0, 5.0, 4.0, 8.0, 2.0, 0.0};
  c.background_y.assign(6, 1.0);
  for (std::size_t i = 0; i < 6; ++i) c.calculated_y.push_back(c.profile_y[i] + 1.0);
  c.reflection_keys = {{"p", "A"}, {"p", "B"}, {"p", "C"}};
  auto pattern = value_of(model::PatternRecord::create(x, std::move(observed), std::nullopt, std::move(mask),
                                                       std::vector<double>(6, 1.0)));
  return {std::move(pattern), std::move(c)};
}

TEST(LeBailExtraction, PartitionFollowsTheClassicalUpdate) {
  // Observed = background + 2 × profile: every ratio is 2, so each
  // intensity doubles (damping 1), or moves halfway (damping 0.5).
  const HandMade h = hand_made({5.0, 11.0, 9.0, 17.0, 5.0, 1.0});
  // C starts at 7 but has no rows, so its result depends on its preserve flag alone.
  const std::vector<double> current = {10.0, 20.0, 7.0};
  const std::vector<std::uint8_t> keep_c = {0, 0, 1};
  const auto full = value_of(extract_lebail_intensities(h.pattern, h.calculation, current, options(1), keep_c));
  // The weighted mean ratio for A is (0.1 · 2 + 0.5 · 2 + 0.2 · 2) / 0.8 = 2, which turns 10 into
  // 20.
  EXPECT_NEAR(full.intensities[0], 20.0, 1e-12);
  EXPECT_NEAR(full.intensities[1], 40.0, 1e-12);
  EXPECT_EQ(full.intensities[2], 7.0);  // no rows, preserved
  EXPECT_EQ(full.unobserved_reflections, (std::vector<ReflectionKey>{{"p", "C"}}));
  // A moves from 10 to 20, a change of 10 / 10 = 1. B gives the same, and the preserved C gives 0.
  EXPECT_NEAR(full.maximum_relative_intensity_change, 1.0, 1e-12);
  LeBailOptions half = options(1);
  half.redistribution_damping = 0.5;
  const auto damped = value_of(extract_lebail_intensities(h.pattern, h.calculation, current, half, std::vector<std::uint8_t>{0, 0, 0}));
  // Damping 0.5 goes half of the way from 10 to 20.
  EXPECT_NEAR(damped.intensities[0], 15.0, 1e-12);
  // Without its flag an unobserved reflection drops straight to zero; damping does not apply, or C
  // would stop at 3.5.
  EXPECT_EQ(damped.intensities[2], 0.0);

  // A's points: ratios 2, 0 (observed below the background) and 2 with
  // weights ½, 1, 1 → (½·0.2·2 + 0 + 1·0.2·2) / (½·0.2 + 0.5 + 0.2) × 10.
  const HandMade mixed = hand_made({5.0, 0.5, 9.0, 17.0, 5.0, 1.0});
  const auto partial = value_of(extract_lebail_intensities(mixed.pattern, mixed.calculation, current, options(1),
                                                           std::vector<std::uint8_t>{0, 0, 0}));
  // The sum is 0.6 / 0.8 · 10 = 7.5. Unclamped, the middle point would have the ratio (0.5 - 1) /
  // 5 = -0.1 and pull the result lower.
  EXPECT_NEAR(partial.intensities[0], (0.5 * 0.2 * 2.0 + 1.0 * 0.2 * 2.0) / (0.5 * 0.2 + 0.5 + 0.2) * 10.0, 1e-12);
  // A profile not above minimum_calculated gives a zero ratio but keeps its weight.
  LeBailOptions strict = options(1);
  // A's points have the profile values 2, 5 and 4, so a threshold of 4.5 leaves a ratio at the
  // middle one only, and the result is 1.0 / 0.8 · 10 = 12.5.
  strict.minimum_calculated = 4.5;
  const auto pulled = value_of(extract_lebail_intensities(h.pattern, h.calculation, current, strict, std::vector<std::uint8_t>{0, 0, 0}));
  EXPECT_NEAR(pulled.intensities[0], (1.0 * 0.5 * 2.0) / (0.5 * 0.2 + 0.5 + 0.2) * 10.0, 1e-12);
}

TEST(LeBailExtraction, MaskedWindowsLeaveReflectionsUnobserved) {
  // A zero in the mask excludes a point. Points 0 to 2 are all that A covers, so A is as
  // unobserved as C, while B keeps two of its three points.
  const HandMade h = hand_made({5.0, 11.0, 9.0, 17.0, 5.0, 1.0}, model::PatternMask{0, 0, 0, 1, 1, 1});
  const std::vector<double> current = {10.0, 20.0, 0.0};
  const auto kept = value_of(extract_lebail_intensities(h.pattern, h.calculation, current, options(1), std::vector<std::uint8_t>{1, 0, 0}));
  EXPECT_EQ(kept.intensities[0], 10.0);
  EXPECT_NEAR(kept.intensities[1], 40.0, 1e-12);  // point 2 is masked; 3 and 4 still see a ratio of 2
  // A is listed although its intensity was preserved: the flag decides the value, not whether the
  // reflection counts as observed.
  EXPECT_EQ(kept.unobserved_reflections.size(), 2u);
  // C had 0 and dropped to 0: its change is measured against the floor.
  const auto dropped = value_of(extract_lebail_intensities(h.pattern, h.calculation, current, options(1), std::vector<std::uint8_t>{0, 0, 0}));
  EXPECT_EQ(dropped.intensities[0], 0.0);
  // A falls from 10 to 0 and B rises from 20 to 40, each a relative change of 1.
  EXPECT_EQ(dropped.maximum_relative_intensity_change, 1.0);
}

TEST(LeBailExtraction, PartitionRefusesMismatchedInputs) {
  const HandMade h = hand_made({5.0, 11.0, 9.0, 17.0, 5.0, 1.0});
  const std::vector<std::uint8_t> flags = {0, 0, 0};
  // Negative zero compares equal to zero and so passes the sign rule, while the tiny -1e-300 below
  // does not: there is no tolerance around zero.
  EXPECT_TRUE(
      extract_lebail_intensities(h.pattern, h.calculation, std::vector<double>{-0.0, 1.0, 1.0}, options(1), flags));
  EXPECT_EQ(message_of(extract_lebail_intensities(h.pattern, h.calculation, std::vector<double>{-1e-300, 1.0, 1.0},
                                                  options(1), flags)),
            "current intensities must match the reflection count");
  // A wrong count and a negative value share one message, so the text alone does not tell them
  // apart.
  EXPECT_EQ(message_of(extract_lebail_intensities(h.pattern, h.calculation, std::vector<double>{1.0, 1.0}, options(1),
                                                  flags)),
            "current intensities must match the reflection count");
  EXPECT_EQ(message_of(extract_lebail_intensities(h.pattern, h.calculation, std::vector<double>{1.0, 1.0, 1.0},
                                                  options(1), std::vector<std::uint8_t>{0, 0})),
            "preserve_unobserved must match the reflection count");
  // Same grid, but built from the positions alone, so there are no observations to share out.
  const auto bare = value_of(model::PatternRecord::create(h.pattern.x_deg()));
  EXPECT_EQ(message_of(extract_lebail_intensities(bare, h.calculation, std::vector<double>{1.0, 1.0, 1.0}, options(1),
                                                  flags)),
            "observed_y is required for Le Bail extraction");
  LeBailOptions bad = options(1);
  // Extraction checks the options itself and does not rely on the caller having done so.
  bad.support_fwhm = -1.0;
  EXPECT_EQ(message_of(extract_lebail_intensities(h.pattern, h.calculation, std::vector<double>{1.0, 1.0, 1.0}, bad,
                                                  flags)),
            "support_fwhm must be positive and finite");
}

TEST(LeBailExtraction, StartingIntensities) {
  const auto x = std::vector<double>{10.0, 11.0, 12.0, 13.0};
  const auto pattern = value_of(model::PatternRecord::create(x, std::vector<double>{1.0, 5.0, 3.0, 0.0}, std::nullopt,
                                                             model::PatternMask{0, 1, 1, 1},
                                                             std::vector<double>{2.0, 1.0, 1.0, 1.0}));
  LeBailOptions opts = options(1);
  opts.initial_intensity_floor = 1e-6;
  const auto some = value_of(LeBailInput::create(pattern, instrument(), {fixed_phase("p", {11.0, 12.0}, {5.0, 0.0})}));
  // One positive intensity is enough to keep the given values; only the zero is raised to the
  // floor, and the observed data are not used.
  EXPECT_EQ(value_of(initialize_lebail_intensities(some, opts)), (std::vector<double>{5.0, 1e-6}));
  // Area above the background, no mask: ½·0 + 1·4 + 1·2 + ½·0 = 6 over 3
  // reflections.
  const auto none =
      value_of(LeBailInput::create(pattern, instrument(), {fixed_phase("p", {11.0, 12.0, 12.5}, {0.0, 0.0, 0.0})}));
  // Points 0 and 3 lie below the background by 1 and count as 0. Unclipped, they would take ½ each
  // from the area and give 5 / 3 instead of 2.
  EXPECT_EQ(value_of(initialize_lebail_intensities(none, opts)), (std::vector<double>{2.0, 2.0, 2.0}));
  const auto below = value_of(model::PatternRecord::create(x, std::vector<double>{0.0, 0.0, 0.0, 0.0}));
  const auto empty = value_of(LeBailInput::create(below, instrument(), {fixed_phase("p", {11.0}, {0.0})}));
  // Nothing is observed, so the area is 0 and the floor takes over, which keeps the start above
  // zero.
  EXPECT_EQ(value_of(initialize_lebail_intensities(empty, opts)), (std::vector<double>{1e-6}));
}

TEST(LeBailExtraction, RegenerationCarriesIntensitiesAndReportsListChanges) {
  // Pm-3m at 1.54 Å: 333 and 511 (d = a/√27) exist only while a > 4.00104 Å.
  const auto domain = domain_around(221, {4.0, 4.0, 4.0, 90.0, 90.0, 90.0}, 0.01, {20.0, 120.0});
  // The intensity is given by reflection ID, so that it can be followed through a rebuilt list.
  LeBailPhase phase = cubic_phase(domain, 4.0, {{"hkl:0,0,1", 42.0}});
  const LeBailPhase fixed = fixed_phase("f", {30.0}, {1.0});
  // The cell has not moved, so the rebuilt list is the same and no message is written; a fixed
  // phase passes through as it was.
  const auto same = value_of(regenerate_accepted_domains({phase, fixed}));
  EXPECT_FALSE(same.changed);
  EXPECT_TRUE(same.messages.empty());
  EXPECT_EQ(same.phases[1], fixed);

  // At 4.002 Å, d = 4.002 / √27 = 0.77018 Å, just over half the wavelength, 0.77 Å; at 4.0 Å it
  // was 0.76980 Å. Setting the cell alone leaves the phase's list as it was until it is
  // regenerated.
  phase.cell = crystallography::UnitCell{4.002, 4.002, 4.002, 90.0, 90.0, 90.0};
  const auto grown = value_of(regenerate_accepted_domains({phase}));
  EXPECT_TRUE(grown.changed);
  EXPECT_EQ(grown.messages, (std::vector<std::string>{"phase cubic reflection domain regenerated: 2 added, 0 removed"}));
  EXPECT_EQ(grown.phases[0].reflection_count(), phase.reflection_count() + 2);
  // The known reflection keeps its 42 although the list around it has grown.
  EXPECT_EQ(grown.phases[0].intensities[0], 42.0);
  EXPECT_EQ(grown.phases[0].cell->a_angstrom, 4.002);

  LeBailPhase cellless = phase;
  // The domain is still set, so the phase is lattice-driven but has no cell to compute positions
  // from.
  cellless.cell.reset();
  EXPECT_EQ(message_of(regenerate_accepted_domains({cellless})), "internal Le Bail workflow state is inconsistent");
}

}  // namespace
}  // namespace velkarinth::workflows
