// Le Bail phases, options and inputs: the stable-label rule, the ordered
// phase and option rules at their edges, intensity and domain replacement,
// and the ordered checks of an input.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "lebail_test_support.hpp"

namespace velkarinth::workflows {
namespace {

using namespace lebail_test;

// Pins which phases, options and inputs are accepted and which message each refusal gives. The
// table tests take a valid object, apply one change to it and compare the message; cases that
// break two rules at once fix which is reported first. Tests of edge values stand beside them to
// show where each limit lies. The last test puts the parts together and checks the rules that need
// a pattern, an instrument and phases at the same time.
constexpr double kTiny = std::numeric_limits<double>::denorm_min();
// The largest double below 180; the spacing of doubles there is about 2.8e-14.
constexpr double kBelow180 = 179.99999999999997;

TEST(LeBailStableLabel, AcceptsTrimmedLabelsWithoutSlashOrControls) {
  struct Case {
    std::string value;
    bool accepted;
  };
  // A no-break space, U+00A0, is allowed inside a label but counts as white space at its edge.
  // Delete (0x7f) and the range holding U+0085 and U+009F are control characters, and a lone 0xff
  // byte is not valid UTF-8.
  const std::vector<Case> cases = {
      {"phase-1", true},  {"a\u00a0b", true},  {"", false},     {" a", false},   {"a ", false},
      {"a/b", false},     {"a\tb", false},     {"a\x7f", false}, {"a\u0085b", false}, {"a\u009fb", false},
      {"\u00a0a", false}, {"a\xff", false},
  };
  for (const Case& c : cases) {
    // The field name passed in becomes the start of the message, so the same rule can serve other
    // labels.
    const auto checked = validate_stable_label("phase_id", c.value);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.value;
    if (!checked) {
      EXPECT_EQ(checked.error().message(),
                "phase_id must be non-empty, trimmed, and contain neither '/' nor control characters");
    }
  }
}

// Starting point for the rule tests: three reflections and no lattice, so that a failure comes
// from the change made to it.
LeBailPhase valid_phase() { return fixed_phase("p", {30.0, 40.0, 50.0}, {1.0, 2.0, 3.0}); }

TEST(LeBailPhaseRules, ReportTheFirstBrokenRule) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(LeBailPhase&);
    const char* message;
  };
  // Cases using -kTiny show that the sign rules have no tolerance: even the negative number
  // closest to zero is refused. Flags may be absent on a fixed phase, but two flags for three
  // reflections count as a length error.
  const std::vector<Case> cases = {
      {"name", [](LeBailPhase& p) { p.name = " \t"; }, "phase name must be non-empty"},
      {"no reflections",
       [](LeBailPhase& p) {
         // Two rules are broken and the name is reported, so it is checked before the reflections.
         // The case after this one clears only the IDs, which also leaves the arrays unequal, and
         // shows that emptiness is checked before lengths.
         p.reflection_ids.clear();
         p.name = "";
       },
       "phase name must be non-empty"},
      {"empty", [](LeBailPhase& p) { p.reflection_ids.clear(); }, "at least one reflection is required"},
      {"lengths", [](LeBailPhase& p) { p.hkl.pop_back(); }, "reflection arrays must have equal lengths"},
      {"flags", [](LeBailPhase& p) { p.preserve_unobserved = {0, 0}; }, "reflection arrays must have equal lengths"},
      {"label before repeat",
       [](LeBailPhase& p) { p.reflection_ids = {"r0", "r0 ", "r0"}; },
       "reflection_id must be non-empty, trimmed, and contain neither '/' nor control characters"},
      {"repeat", [](LeBailPhase& p) { p.reflection_ids = {"r0", "r1", "r0"}; },
       "reflection IDs must be unique within a phase"},
      {"d zero", [](LeBailPhase& p) { p.d_spacing_angstrom[1] = 0.0; }, "d-spacings must be positive and finite"},
      {"at 180", [](LeBailPhase& p) { p.two_theta_deg[2] = 180.0; },
       "reflection positions must lie strictly inside (0, 180) degrees"},
      {"at 0", [](LeBailPhase& p) { p.two_theta_deg[0] = 0.0; },
       "reflection positions must lie strictly inside (0, 180) degrees"},
      {"negative intensity", [](LeBailPhase& p) { p.intensities[0] = -kTiny; },
       "integrated intensities must be non-negative and finite"},
      {"NaN intensity", [](LeBailPhase& p) { p.intensities[0] = std::nan(""); },
       "integrated intensities must be non-negative and finite"},
      {"scale", [](LeBailPhase& p) { p.scale = -kTiny; }, "phase scale must be non-negative and finite"},
      {"cell only", [](LeBailPhase& p) { p.cell = crystallography::UnitCell{4, 4, 4, 90, 90, 90}; },
       "dynamic phases require both a cell and reflection domain"},
      {"domain only", [](LeBailPhase& p) { p.domain = cubic_domain(4.0, {20.0, 120.0}); },
       "dynamic phases require both a cell and reflection domain"},
      {"cell outside",
       [](LeBailPhase& p) {
         // Cell and domain are both present, so the pairing rule passes and the bounds of the
         // domain, built for 4.0, refuse 4.5.
         p.cell = crystallography::UnitCell{4.5, 4.5, 4.5, 90, 90, 90};
         p.domain = cubic_domain(4.0, {20.0, 120.0});
       },
       "lattice cell lies outside the reflection-domain bounds"},
      {"markers",
       [](LeBailPhase& p) {
         // Here the cell fits the domain and the phase fails on its markers alone: the empty flag
         // list that a fixed phase may have is not enough for a dynamic one.
         p.cell = crystallography::UnitCell{4.0, 4.0, 4.0, 90, 90, 90};
         p.domain = cubic_domain(4.0, {20.0, 120.0});
       },
       "dynamic phases require one visibility marker per reflection"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh phase, so changes do not pile up from one case to the next.
    LeBailPhase phase = valid_phase();
    c.change(phase);
    const auto checked = phase.validate();
    // This must be a fatal assertion, since the next line reads the error, which exists only when
    // validation failed.
    ASSERT_FALSE(checked.has_value()) << c.what;
    EXPECT_EQ(checked.error().message(), c.message) << c.what;
  }
}

TEST(LeBailPhaseRules, EdgeValuesThatPass) {
  LeBailPhase phase = valid_phase();
  // The limits 0 and 180 are excluded, and these are the doubles nearest to them on the inside.
  phase.two_theta_deg = {kTiny, 90.0, kBelow180};
  // This spacing has no relation to the position beside it; validation checks each array by itself
  // and does not compare d with the angle.
  phase.d_spacing_angstrom[0] = kTiny;
  // Negative zero is not less than zero, so it meets a non-negative rule.
  phase.intensities[1] = -0.0;
  phase.scale = -0.0;
  phase.preserve_unobserved = {1, 0, 1};
  succeeds(phase.validate());
  // An empty list is accepted as well as one flag per reflection, because this phase has no
  // lattice.
  phase.preserve_unobserved.clear();
  succeeds(phase.validate());
}

TEST(LeBailPhaseRules, ReplaceIntensitiesChecksOnlyCountAndSign) {
  const LeBailPhase phase = valid_phase();
  const std::vector<double> negative_zero = {-0.0, -0.0, -0.0};
  const auto replaced = value_of(phase.replace_intensities(negative_zero));
  // The sign bit survives, so values are stored as given and negative zero is not turned into
  // plain zero.
  EXPECT_TRUE(std::signbit(replaced.intensities[0]));
  // The method returns a changed copy and leaves the phase it was called on alone.
  EXPECT_EQ(phase.intensities[0], 1.0);
  // A short list, a NaN and a tiny negative value all give the same message. NaN is false in every
  // ordered comparison, so a check written as value < 0 would let it through.
  for (const std::vector<double>& bad : {std::vector<double>{1.0, 2.0}, std::vector<double>{1.0, std::nan(""), 2.0},
                                         std::vector<double>{1.0, -1e-300, 2.0}}) {
    EXPECT_EQ(message_of(phase.replace_intensities(bad)), "replacement intensities must match and remain non-negative");
  }
}

TEST(LeBailPhaseRules, ReplaceGeneratedDomainTakesTheListAndMarksGuardReflections) {
  const auto domain = cubic_domain(4.0, {20.0, 120.0});
  const LeBailPhase phase = cubic_phase(domain, 4.004, {{"hkl:0,1,-1", 7.0}});
  EXPECT_EQ(phase.phase_id, "cubic");
  EXPECT_EQ(phase.cell->a_angstrom, 4.004);
  ASSERT_EQ(phase.reflection_ids.front(), "hkl:0,1,-1");
  EXPECT_EQ(phase.intensities.front(), 7.0);
  for (std::size_t k = 0; k < phase.reflection_count(); ++k) {
    // Both ends of the window are inside. Reflections beyond it are kept in the list as guards and
    // marked 1, so that they hold their intensity while no data reach them.
    const bool inside = phase.two_theta_deg[k] >= 20.0 && phase.two_theta_deg[k] <= 120.0;
    EXPECT_EQ(phase.preserve_unobserved[k], inside ? 0 : 1) << phase.reflection_ids[k];
    // Bragg's law, d = λ / (2 sin θ) with λ = 1.54 Å. Dividing by 360 halves 2θ and converts it to
    // radians in one step: 2θ = 60° gives sin 30° = 0.5 and d = 1.54 Å.
    EXPECT_NEAR(phase.d_spacing_angstrom[k], 1.54 / (2 * std::sin(phase.two_theta_deg[k] * M_PI / 360)), 1e-12);
  }
}

TEST(LeBailOptionsRules, ReportTheFirstBrokenRule) {
  struct Case {
    const char* what;
    void (*change)(LeBailOptions&);
    const char* message;
  };
  // The upper limits are tested with the first double above 1, so a rounding allowance in the
  // check would make these cases fail.
  const std::vector<Case> cases = {
      {"min 0", [](LeBailOptions& o) { o.min_iterations = 0; },
       "iteration counts must be positive and minimum must not exceed maximum"},
      {"min > max", [](LeBailOptions& o) { o.min_iterations = 6; },
       "iteration counts must be positive and minimum must not exceed maximum"},
      {"two zero",
       [](LeBailOptions& o) {
         // Both values are invalid and the intensity tolerance is reported, so it is checked
         // before the support.
         o.intensity_tolerance = 0.0;
         o.support_fwhm = 0.0;
       },
       "intensity_tolerance must be positive and finite"},
      {"rwp", [](LeBailOptions& o) { o.rwp_tolerance = std::numeric_limits<double>::infinity(); },
       "rwp_tolerance must be positive and finite"},
      {"minimum", [](LeBailOptions& o) { o.minimum_calculated = std::nan(""); },
       "minimum_calculated must be positive and finite"},
      {"floor", [](LeBailOptions& o) { o.initial_intensity_floor = -1.0; },
       "initial_intensity_floor must be positive and finite"},
      {"support", [](LeBailOptions& o) { o.support_fwhm = 0.0; }, "support_fwhm must be positive and finite"},
      {"damping 0", [](LeBailOptions& o) { o.redistribution_damping = 0.0; },
       "redistribution_damping must lie in (0, 1]"},
      {"damping > 1", [](LeBailOptions& o) { o.redistribution_damping = std::nextafter(1.0, 2.0); },
       "redistribution_damping must lie in (0, 1]"},
      {"correlation", [](LeBailOptions& o) { o.unresolved_correlation = std::nextafter(1.0, 2.0); },
       "unresolved_correlation must lie in [0, 1]"},
      {"profile damping", [](LeBailOptions& o) { o.profile_damping = -kTiny; },
       "profile_damping must be non-negative and finite"},
      {"step", [](LeBailOptions& o) { o.max_scaled_parameter_step = 0.0; },
       "max_scaled_parameter_step must be positive and finite"},
  };
  for (const Case& c : cases) {
    // The minimum of 6 in the table is one more than the 5 given here; changing this number may
    // turn that case into a valid one.
    LeBailOptions opts = options(5);
    c.change(opts);
    const auto checked = opts.validate();
    ASSERT_FALSE(checked.has_value()) << c.what;
    EXPECT_EQ(checked.error().message(), c.message) << c.what;
  }
}

TEST(LeBailOptionsRules, DefaultsAndEdgesThatPass) {
  LeBailOptions opts = options(5, 5);
  EXPECT_EQ(opts.profile_damping, 1e-10);
  EXPECT_EQ(opts.max_scaled_parameter_step, 0.25);
  EXPECT_EQ(opts.max_profile_backtracks, 8u);
  // The closed ends of the ranges: redistribution damping may be 1 but not 0, the correlation may
  // be 0 or 1, and profile damping may be 0.
  opts.redistribution_damping = 1.0;
  opts.unresolved_correlation = 0.0;
  opts.profile_damping = 0.0;
  succeeds(opts.validate());
  opts.unresolved_correlation = 1.0;
  succeeds(opts.validate());
  // The options are moved into the call, so from here on the returned object is the one to use.
  // Zero backtracks are allowed.
  auto controlled = value_of(std::move(opts).with_profile_controls(0.5, 0.1, 0));
  EXPECT_EQ(controlled.max_profile_backtracks, 0u);
  // The second argument is the step. A damping of 0.0 is valid, so the error comes from the step
  // of -1.0.
  EXPECT_EQ(message_of(std::move(controlled).with_profile_controls(0.0, -1.0, 2)),
            "max_scaled_parameter_step must be positive and finite");
}

TEST(LeBailInputRules, CheckPatternObservationsInstrumentAndPhasesInOrder) {
  const auto x = grid(20.0, 30.0, 0.1);
  const auto without = value_of(model::PatternRecord::create(x));
  const auto with = value_of(model::PatternRecord::create(x, std::vector<double>(x.size(), 1.0)));
  profiles::ConstantWavelengthInstrument bad = instrument();
  bad.v_deg2 = std::nan("");
  // The instrument is invalid and there are no phases either; the missing observations are
  // reported first.
  EXPECT_EQ(message_of(LeBailInput::create(without, bad, {})), "observed_y is required for Le Bail extraction");
  // With observations present the instrument is checked too, and its message names the parameter.
  EXPECT_EQ(message_of(LeBailInput::create(with, bad, {valid_phase()})), "instrument parameter V must be finite");
  EXPECT_EQ(message_of(LeBailInput::create(with, instrument(), {})), "at least one phase is required");
  // Each phase is valid by itself; only the input sees both and can find the repeated ID.
  EXPECT_EQ(message_of(LeBailInput::create(with, instrument(), {valid_phase(), valid_phase()})),
            "phase IDs must be unique");
  LeBailPhase broken = valid_phase();
  // The broken phase is second, so the check has to go on past a valid first one.
  broken.scale = -1.0;
  EXPECT_EQ(message_of(LeBailInput::create(with, instrument(), {valid_phase(), broken})),
            "phase scale must be non-negative and finite");

  // The domain's wavelength must be the instrument's to the last bit.
  const LeBailPhase dynamic = cubic_phase(cubic_domain(4.0, {20.0, 30.0}), 4.0);
  EXPECT_TRUE(LeBailInput::create(with, instrument(), {dynamic}).has_value());
  profiles::ConstantWavelengthInstrument shifted = instrument();
  // One step above 1.54 is a difference of about 2e-16, too small to move a peak visibly, yet it
  // is refused: the comparison is exact, with no tolerance.
  shifted.wavelength_angstrom = std::nextafter(1.54, 2.0);
  EXPECT_EQ(message_of(LeBailInput::create(with, shifted, {dynamic})),
            "dynamic phase wavelength must match the Le Bail instrument");
}

}  // namespace
}  // namespace velkarinth::workflows
