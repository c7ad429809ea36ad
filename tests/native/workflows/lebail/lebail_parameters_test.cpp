// The Le Bail parameter set: the default builder's keys, units, bounds and
// scales, the selection and live-value checks, putting values into a model,
// and the exact Jacobian against central differences.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "lebail_test_support.hpp"
#include "crystallography/space_group_lookup.hpp"
#include "workflows/background/amorphous_background.hpp"

namespace velkarinth::workflows {
namespace {

using namespace lebail_test;

// The five width names in the order the tests expect them as columns. Passed whole to the builder
// they give five parameters, which the counts further down rely on.
const std::vector<std::string> kWidths = {"u_deg2", "v_deg2", "w_deg2", "x_deg", "y_deg"};

// Builds a key through the checked factory, so a malformed segment fails here instead of turning
// into a lookup that finds nothing.
ParameterKey key(const char* module, std::string owner, const char* name) {
  return value_of(ParameterKey::create(module, std::move(owner), name));
}

// The calculated pattern at `values` put into (instrument, phases,
// background).
std::vector<double> pattern_at(const model::PatternRecord& pattern, const LeBailModelState& model) {
  // A model without a background is passed on as a null pointer. The pointer refers into the
  // caller's model, so it must not outlive this call.
  const BackgroundModel* background = model.background ? &*model.background : nullptr;
  // The numeric arguments must equal those of the base calculation in
  // expect_columns_match_differences. Otherwise the differences would belong to another function
  // than the Jacobian they are compared with.
  return value_of(calculate_lebail_pattern_with_background(pattern, model.instrument, model.phases, background, 20.0,
                                                           options(1)))
      .calculated_y;
}

// Column j of parameter_columns against (y(v + h) − y(v − h)) / 2h of the
// same specification, h relative to its scale.
void expect_columns_match_differences(const model::PatternRecord& pattern,
                                      const profiles::ConstantWavelengthInstrument& instrument,
                                      const std::vector<LeBailPhase>& phases, const BackgroundModel* background,
                                      const ParameterSet& set) {
  // The base calculation is made once at the unshifted values, and parameter_columns takes its
  // derivatives from it. Only the shifted patterns below are recalculated for each parameter.
  const auto calculation = value_of(
      calculate_lebail_pattern_with_background(pattern, instrument, phases, background, 20.0, options(1)));
  const auto jacobian = value_of(parameter_columns(calculation, set.specs(), phases, instrument.wavelength_angstrom,
                                                   background, pattern.x_deg()));
  // The shape is asserted before any element is read, because the loops below index the matrix by
  // sample and by parameter position.
  ASSERT_EQ(jacobian.rows(), static_cast<Eigen::Index>(pattern.sample_count()));
  ASSERT_EQ(jacobian.cols(), static_cast<Eigen::Index>(set.size()));
  const ParameterValues base = set.values();
  for (std::size_t j = 0; j < set.size(); ++j) {
    const ParameterSpec& spec = set.specs()[j];
    // A step relative to the scale suits parameters of very different size: a lattice length with
    // scale 4.001 moves by about 4e-6, a width with scale 0.003 by 3e-9.
    const double h = 1e-6 * spec.scale();
    ParameterValues plus = base;
    ParameterValues minus = base;
    // Each direction starts from its own copy of the base values and moves one key, so every other
    // parameter stays put and the difference is a true partial derivative.
    plus[spec.key()] += h;
    minus[spec.key()] -= h;
    // The shifted values go through apply_parameter_values and not straight into the pattern. A
    // lattice step therefore regenerates the cell and its positions, and the difference contains
    // the whole chain that the analytic column has to reproduce.
    const auto up = pattern_at(pattern, value_of(apply_parameter_values(instrument, phases, background, plus)));
    const auto down = pattern_at(pattern, value_of(apply_parameter_values(instrument, phases, background, minus)));
    double largest = 0.0;
    // The largest slope of the column sets the tolerance for all its points. With a peak slope of
    // 1000 a deviation of 0.02 is accepted everywhere, also in the tails, where a pointwise
    // relative test would only measure rounding.
    for (std::size_t i = 0; i < up.size(); ++i) largest = std::max(largest, std::abs(up[i] - down[i]) / (2 * h));
    // A parameter without effect would give zero differences and a zero tolerance, and an all-zero
    // column would then pass without testing anything. The assertion demands a real response
    // first.
    ASSERT_GT(largest, 0.0) << spec.key().text();
    for (std::size_t i = 0; i < up.size(); ++i) {
      const double difference = (up[i] - down[i]) / (2 * h);
      EXPECT_NEAR(jacobian(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)), difference, 2e-5 * largest)
          << spec.key().text() << " at " << pattern.x_deg()[i];
    }
  }
}

// Covers the parameters of fixed-topology phases together with a background that is nonlinear in
// its parameters. The lattice case needs a generated reflection list and has its own test below.
TEST(LeBailParameterColumns, MatchCentralDifferencesForWidthsScalePositionsAndAmorphousBackground) {
  const auto x = grid(20.0, 60.0, 0.01);
  // Only calculated intensities are differentiated and compared, so a constant observed pattern is
  // enough.
  const auto pattern = value_of(model::PatternRecord::create(x, std::vector<double>(x.size(), 1.0)));
  std::vector<LeBailPhase> phases = {fixed_phase("p", {25.0, 33.0, 33.3}, {100.0, 50.0, 80.0}),
                                     fixed_phase("q", {41.0, 52.0}, {70.0, 20.0})};
  // A scale other than 1 exposes a width or position column that forgets to multiply by the phase
  // scale. With both scales at 1 such an omission would go unnoticed.
  phases[1].scale = 1.5;
  const auto hump = value_of(AmorphousBackground::create("glass", {value_of(AmorphousPeak::create(400.0, 35.0, 8.0))}));
  const BackgroundModel background(hump);
  // The two flags ask for phase scales and independent positions, which gives 5 widths, 2 scales
  // and 5 positions before the background is added.
  auto set = value_of(build_lebail_parameter_set(instrument(), phases, kWidths, true, true));
  auto specs = set.specs();
  const std::vector<std::string> names = background.parameter_names();
  const auto coefficients = background.coefficients();
  // The builder takes no background, so its parameters are appended by hand. The owner must be the
  // background's own id, and names and coefficients are paired by index.
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The scale is the coefficient's magnitude with a floor of 1. A height of 400 gets a step of
    // 4e-4, and a coefficient of zero would still get a nonzero step.
    specs.push_back(value_of(ParameterSpec::create(key("background", "glass", names[i].c_str()), "intensity",
                                                   coefficients[i], -1e9, 1e9, std::max(std::abs(coefficients[i]), 1.0),
                                                   true)));
  }
  set = value_of(ParameterSet::create(std::move(specs)));
  expect_columns_match_differences(pattern, instrument(), phases, &background, set);
}

TEST(LeBailParameterColumns, LatticeColumnIsTheChainRuleThroughEveryPosition) {
  const auto x = grid(20.0, 120.0, 0.02);
  const auto pattern = value_of(model::PatternRecord::create(x, std::vector<double>(x.size(), 1.0)));
  // The domain is built around 4.0 while the phase sits at 4.001, so the start is inside the
  // bounds and both shifted cells can be generated.
  const auto domain = cubic_domain(4.0, {20.0, 120.0});
  LeBailPhase phase = cubic_phase(domain, 4.001);
  // Rising nonzero intensities (100, 110, 120 and so on) make every reflection contribute to the
  // single lattice column, with its own weight. An error in one position's derivative then shows
  // in the sum.
  for (std::size_t k = 0; k < phase.reflection_count(); ++k) phase.intensities[k] = 100.0 + 10.0 * static_cast<double>(k);
  const std::vector<LeBailPhase> phases = {phase};
  const auto set = value_of(build_lebail_parameter_set_with_lattice(instrument(), phases, {}, false, false, true));
  // Cubic symmetry leaves one free length, so a single column has to carry the shifts of all
  // reflections.
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set.specs()[0].key().text(), "lattice[cubic].a_angstrom");
  expect_columns_match_differences(pattern, instrument(), phases, nullptr, set);
}

// Two phases of unequal length, with reflections that the keys call r0 and r1. The difference in
// length shows whether the builder groups positions by phase.
const std::vector<LeBailPhase> two_fixed_phases() {
  return {fixed_phase("p", {25.0, 33.0}, {100.0, 50.0}), fixed_phase("q", {41.0}, {70.0})};
}

TEST(LeBailParameterSet, BuilderKeepsTheOrderUnitsBoundsAndScales) {
  profiles::ConstantWavelengthInstrument start = instrument();
  // A width of zero cannot serve as its own scale, so this start value and the zero phase scale
  // below exercise the fallback scales.
  start.x_width_deg = 0.0;
  auto phases = two_fixed_phases();
  phases[1].scale = 0.0;
  // The widths are requested out of their usual order on purpose: the builder must keep the
  // caller's order, since it fixes the Jacobian columns.
  const auto set = value_of(build_lebail_parameter_set(start, phases, {"w_deg2", "u_deg2", "x_deg"}, true, true));
  std::vector<std::string> keys;
  for (const ParameterSpec& spec : set.specs()) keys.push_back(spec.key().text());
  // Widths come first, then each phase in turn with its scale followed by its positions. Code that
  // addresses columns by number depends on this grouping.
  const std::vector<std::string> expected = {"instrument[cw].w_deg2",         "instrument[cw].u_deg2",
                                             "instrument[cw].x_deg",          "phase[p].scale",
                                             "reflection[p/r0].two_theta_deg", "reflection[p/r1].two_theta_deg",
                                             "phase[q].scale",                "reflection[q/r0].two_theta_deg"};
  EXPECT_EQ(keys, expected);
  const auto& w = set.specs()[0];
  EXPECT_EQ(w.unit(), "degree^2");
  // A nonzero start value becomes the scale, here W = 0.003. Its lower bound is minus infinity,
  // because a single width coefficient may be negative.
  EXPECT_EQ(w.scale(), 0.003);
  EXPECT_EQ(w.lower(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(set.specs()[2].unit(), "degree");
  // X starts at 0 and gets 1e-4 instead; the zero scale of phase q, at index 6, gets 1.0. A scale
  // of zero would leave finite-difference steps without length.
  EXPECT_EQ(set.specs()[2].scale(), 1e-4);
  EXPECT_EQ(set.specs()[6].scale(), 1.0);
  EXPECT_EQ(set.specs()[6].lower(), 0.0);
  const auto& position = set.specs()[4];
  EXPECT_EQ(position.unit(), "degree_2theta");
  // Bounds are inclusive, yet positions must lie strictly between 0 and 180. The limits are
  // therefore the smallest positive double and the largest double below 180.
  EXPECT_EQ(position.lower(), std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(position.upper(), 179.99999999999997);
  EXPECT_EQ(position.scale(), 0.01);
  EXPECT_TRUE(std::ranges::all_of(set.specs(), [](const ParameterSpec& spec) { return spec.refine(); }));
}

TEST(LeBailParameterSet, BuilderRefusals) {
  const auto phases = two_fixed_phases();
  // Positions and lattice together are refused before anything else.
  EXPECT_EQ(message_of(build_lebail_parameter_set_with_lattice(instrument(), {}, {"U"}, false, true, true)),
            "lattice parameters and independent reflection positions are redundant");
  // Width names must match exactly; the short form U is not an alias of u_deg2.
  EXPECT_EQ(message_of(build_lebail_parameter_set(instrument(), phases, {"U"}, false, false)),
            "unsupported Le Bail parameter instrument[cw].U");
  EXPECT_EQ(message_of(build_lebail_parameter_set(instrument(), phases, {"u_deg2", "u_deg2"}, false, false)),
            ParameterError::duplicate_key(key("instrument", "cw", "u_deg2")).message());
  // These phases have fixed positions and no reflection domain, so there is no cell from which a
  // lattice variable could move them.
  EXPECT_EQ(message_of(build_lebail_parameter_set_with_lattice(instrument(), phases, {}, false, false, true)),
            "lattice parameters require bounded dynamic phases");
  // The reverse case: positions of a generated list follow from the cell, and refining them
  // separately would break that link.
  const LeBailPhase dynamic = cubic_phase(cubic_domain(4.0, {20.0, 120.0}), 4.0);
  EXPECT_EQ(message_of(build_lebail_parameter_set(instrument(), {dynamic}, {}, false, true)),
            "independent reflection positions require fixed-topology phases");
  // Brackets delimit the owner in a key's text, so an owner p[1] would read as phase[p[1]].scale.
  // The phase itself can be built; the refusal comes when its scale key is created.
  LeBailPhase bracketed = phases[0];
  bracketed.phase_id = "p[1]";
  EXPECT_EQ(message_of(build_lebail_parameter_set(instrument(), {bracketed}, {}, true, false)),
            ParameterError::invalid_key_segment("owner_id").message());
}

TEST(LeBailParameterSet, LatticeSpecificationsFollowTheParameterization) {
  // The cell starts at 4.002, off the domain centre of 4.0, so that value and scale can be told
  // apart from the centre.
  const LeBailPhase cubic = cubic_phase(cubic_domain(4.0, {20.0, 120.0}), 4.002);
  const auto set = value_of(build_lebail_parameter_set_with_lattice(instrument(), {cubic}, {}, false, false, true));
  ASSERT_EQ(set.size(), 1u);
  const ParameterSpec& a = set.specs()[0];
  EXPECT_EQ(a.unit(), "angstrom");
  EXPECT_EQ(a.value(), 4.002);
  EXPECT_EQ(a.scale(), 4.002);
  // The bounds are the domain's own, so a value within them stays in the range for which the
  // reflection list was set up.
  EXPECT_EQ(a.lower(), cubic.domain->bounds().lower()[0]);
  EXPECT_EQ(a.upper(), cubic.domain->bounds().upper()[0]);

  const crystallography::UnitCell cell{5.0, 6.0, 7.0, 90.0, 100.0, 90.0};
  const auto domain = domain_around(14, cell, 0.01, {20.0, 60.0});
  // The single reflection is only a placeholder: replace_generated_domain swaps it for the list
  // generated from the cell. The domain has to be attached first.
  LeBailPhase seed = fixed_phase("mono", {30.0}, {0.0});
  seed.domain = domain;
  const LeBailPhase monoclinic = value_of(seed.replace_generated_domain(cell, value_of(domain.generate(cell, nullptr))));
  const auto mono = value_of(build_lebail_parameter_set_with_lattice(instrument(), {monoclinic}, {}, false, false, true));
  std::vector<std::string> names;
  for (const ParameterSpec& spec : mono.specs()) names.push_back(spec.key().name() + " " + spec.unit());
  // Only beta is a free angle in this monoclinic setting. Alpha and gamma are held at 90 degrees
  // and must not appear as variables.
  EXPECT_EQ(names, (std::vector<std::string>{"a_angstrom angstrom", "b_angstrom angstrom", "c_angstrom angstrom",
                                             "beta_deg degree"}));
}

TEST(LeBailParameterSet, SelectionAndLiveValues) {
  const auto phases = two_fixed_phases();
  // The value stored in these specifications is 0.0, so any other number returned below must have
  // been read from the model. The wide default bounds keep the bounds check out of the way.
  const auto spec = [](const char* module, std::string owner, const char* name, double lower = -1e300,
                       double upper = 1e300) {
    return value_of(ParameterSpec::create(key(module, std::move(owner), name), "unit", 0.0, lower, upper, 1.0, true));
  };
  // A reflection of a fixed phase passes the selection even when it does
  // not exist; the live values find it missing.
  const std::vector<ParameterSpec> missing = {spec("reflection", "p/r9", "two_theta_deg")};
  succeeds(validate_parameter_selection(phases, nullptr, missing));
  EXPECT_EQ(message_of(domain_parameter_values(instrument(), phases, nullptr, missing)),
            "unsupported Le Bail parameter reflection[p/r9].two_theta_deg");
  // Here the selection itself refuses, because a position key for a generated phase is wrong
  // whether or not the reflection exists.
  const LeBailPhase dynamic = cubic_phase(cubic_domain(4.0, {20.0, 120.0}), 4.0);
  EXPECT_EQ(message_of(validate_parameter_selection(
                {dynamic}, nullptr, std::vector<ParameterSpec>{spec("reflection", "cubic/hkl:0,1,-1", "two_theta_deg")})),
            "independent reflection positions require fixed-topology phases");
  EXPECT_EQ(message_of(validate_parameter_selection(phases, nullptr,
                                                    std::vector<ParameterSpec>{spec("lattice", "p", "a_angstrom")})),
            "lattice parameters require bounded dynamic phases");
  EXPECT_EQ(message_of(validate_parameter_selection(phases, nullptr,
                                                    std::vector<ParameterSpec>{spec("background", "b", "c")})),
            "unsupported Le Bail parameter background[b].c");

  // The first three entries fail on an unknown name, owner and module in turn. The last has a
  // valid key but admits only 0 to 0.5: its stored 0.0 would fit, so the error shows that the
  // phase's live scale is what gets checked.
  for (const auto& [s, message] : std::vector<std::pair<ParameterSpec, std::string>>{
           {spec("phase", "p", "size"), "unsupported Le Bail parameter phase[p].size"},
           {spec("instrument", "bank", "u_deg2"), "unsupported Le Bail parameter instrument[bank].u_deg2"},
           {spec("sample", "p", "strain"), "unsupported Le Bail parameter sample[p].strain"},
           {spec("phase", "p", "scale", 0.0, 0.5), "domain value for phase[p].scale lies outside its bounds"},
       }) {
    EXPECT_EQ(message_of(domain_parameter_values(instrument(), phases, nullptr, std::vector<ParameterSpec>{s})),
              message);
  }
  const auto values = value_of(domain_parameter_values(
      instrument(), phases, nullptr,
      std::vector<ParameterSpec>{spec("reflection", "q/r0", "two_theta_deg"), spec("instrument", "cw", "y_deg")}));
  // The live values are the phase's position and the instrument's Y, not the 0.0 that both
  // specifications carry.
  EXPECT_EQ(values.at(key("reflection", "q/r0", "two_theta_deg")), 41.0);
  EXPECT_EQ(values.at(key("instrument", "cw", "y_deg")), 0.01);

  EXPECT_EQ(value_of(free_parameter_count(std::nullopt, {})), 0u);
  const auto set = value_of(build_lebail_parameter_set(instrument(), phases, kWidths, true, false));
  const auto fixed = value_of(FixedConstraint::create(key("instrument", "cw", "y_deg"), 0.01));
  // Five widths and two phase scales make seven parameters; fixing Y removes one and leaves six.
  // Without a parameter set the count is zero.
  EXPECT_EQ(value_of(free_parameter_count(set, {Constraint(fixed)})), 6u);
}

TEST(LeBailParameterSet, ApplyingValuesBuildsANewModel) {
  const auto phases = two_fixed_phases();
  const auto same = value_of(apply_parameter_values(instrument(), phases, nullptr, {}));
  EXPECT_EQ(same.phases, phases);
  // The last two entries address an unsupported module and a phase that does not exist. Applying
  // values passes over both, whereas domain_parameter_values reports an unsupported module as an
  // error.
  ParameterValues values = {{key("instrument", "cw", "u_deg2"), 0.01},
                            {key("phase", "q", "scale"), 2.5},
                            {key("reflection", "p/r1", "two_theta_deg"), 34.0},
                            {key("sample", "p", "strain"), 9.0},
                            {key("phase", "nowhere", "scale"), 3.0}};
  const auto model = value_of(apply_parameter_values(instrument(), phases, nullptr, values));
  EXPECT_EQ(model.instrument.u_deg2, 0.01);
  EXPECT_EQ(model.instrument.wavelength_angstrom, 1.54);
  EXPECT_EQ(model.phases[1].scale, 2.5);
  EXPECT_EQ(model.phases[0].two_theta_deg[1], 34.0);
  // The caller's phases still hold 33.0, which expect_columns_match_differences needs: it applies
  // two opposite shifts to the same base model.
  EXPECT_EQ(phases[0].two_theta_deg[1], 33.0);

  // An unknown name under the instrument is refused and not skipped, so the wavelength cannot be
  // changed by this route.
  EXPECT_EQ(message_of(apply_parameter_values(instrument(), phases, nullptr,
                                              {{key("instrument", "cw", "wavelength_angstrom"), 1.0}})),
            "unsupported Le Bail parameter instrument[cw].wavelength_angstrom");
  EXPECT_EQ(message_of(apply_parameter_values(instrument(), phases, nullptr,
                                              {{key("instrument", "cw", "w_deg2"), std::nan("")}})),
            "instrument parameter W must be finite");
  // The upper end itself is excluded, in keeping with the position bound just below 180 that the
  // builder sets.
  EXPECT_EQ(message_of(apply_parameter_values(instrument(), phases, nullptr,
                                              {{key("reflection", "p/r0", "two_theta_deg"), 180.0}})),
            "reflection positions must lie strictly inside (0, 180) degrees");

  // A lattice variable moves the cell and every position of its phase.
  const LeBailPhase cubic = cubic_phase(cubic_domain(4.0, {20.0, 120.0}), 4.0);
  const auto moved =
      value_of(apply_parameter_values(instrument(), {cubic}, nullptr, {{key("lattice", "cubic", "a_angstrom"), 4.004}}));
  EXPECT_EQ(moved.phases[0].cell->a_angstrom, 4.004);
  EXPECT_EQ(moved.phases[0].reflection_ids, cubic.reflection_ids);
  // Spacings in a cubic cell are proportional to its edge, so 4.004 / 4.0 stretches each by 1.001.
  // The identifiers stay the same, so intensities keep their reflections.
  EXPECT_NEAR(moved.phases[0].d_spacing_angstrom[0], cubic.d_spacing_angstrom[0] * 1.001, 1e-12);
  // The domain bounds are enforced here as well, on the value alone and without any specification
  // to carry them.
  EXPECT_EQ(message_of(apply_parameter_values(instrument(), {cubic}, nullptr,
                                              {{key("lattice", "cubic", "a_angstrom"), 4.5}})),
            "lattice cell lies outside the reflection-domain bounds");
  EXPECT_EQ(message_of(apply_parameter_values(instrument(), phases, nullptr,
                                              {{key("lattice", "p", "a_angstrom"), 4.0}})),
            "lattice parameters require a bounded reflection domain");
}

TEST(LeBailParameterColumns, EmptySelectionAndScaleColumn) {
  const auto x = grid(20.0, 50.0, 0.02);
  const auto pattern = value_of(model::PatternRecord::create(x, std::vector<double>(x.size(), 1.0)));
  auto phases = two_fixed_phases();
  // With a scale of 2 the scale column is half the phase's component. At 1 the two would be equal
  // and a missing division would not show.
  phases[0].scale = 2.0;
  const auto calculation =
      value_of(calculate_lebail_pattern_with_background(pattern, instrument(), phases, nullptr, 20.0, options(1)));
  // An empty selection still yields one row per sample, so callers can use the matrix without a
  // special case.
  const auto none = value_of(parameter_columns(calculation, {}, phases, 1.54, nullptr, x));
  EXPECT_EQ(none.rows(), static_cast<Eigen::Index>(x.size()));
  EXPECT_EQ(none.cols(), 0);
  // No widths are requested, so column 0 is the scale of p and column 1 the position of p/r0.
  const auto set = value_of(build_lebail_parameter_set(instrument(), phases, {}, true, true));
  const auto columns = value_of(parameter_columns(calculation, set.specs(), phases, 1.54, nullptr, x));
  const auto& window = calculation.accumulation;
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Scale column of p = p's component / its scale.
    EXPECT_NEAR(columns(static_cast<Eigen::Index>(i), 0), calculation.components[0].values[i] / 2.0,
                1e-12 * (1.0 + calculation.components[0].values[i]));
    // Position column of p/r0 is zero outside its window.
    const bool inside = i >= window.support_starts[0] &&
                        i < window.support_starts[0] + (window.support_offsets[1] - window.support_offsets[0]);
    // The window is half open: with a start of 200 and offsets 0 and 300 it would cover samples
    // 200 to 499. Outside it the column must be exactly zero, not merely small, since nothing may
    // be written there.
    if (!inside) {
      EXPECT_EQ(columns(static_cast<Eigen::Index>(i), 1), 0.0);
    }
  }
}

}  // namespace
}  // namespace velkarinth::workflows
