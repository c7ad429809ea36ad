/*
 * Takes a valid rock salt input, breaks one or more of its fields and checks which error
 * validate() reports. The fields can be changed after construction, so the tests edit a fresh or
 * reused input directly and validate it again. Together they fix the order of the rules:
 * observations, instrument, spectrum, axial ratios, position correction, presence of phases,
 * background, each phase's own checks and last the uniqueness of phase IDs. RietveldInput::create
 * departs from that order by reporting phase errors ahead of background errors. Calculation
 * options are tested the same way at the end.
 */
#include "workflows/rietveld/rietveld_input.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "rietveld_test_support.hpp"

namespace velkarinth::workflows {
namespace {

using namespace rietveld_test;
using Kind = RietveldError::Kind;

constexpr double kInf = std::numeric_limits<double>::infinity();
// Ordered comparisons with NaN are false, so a rule written as "reject if x < 0" would let it
// through. The NaN cases below need a check for finite values.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A valid NaCl input from 20 to 60° with σ, no axial geometry or correction.
RietveldInput valid_input() {
  // Going through create means the input has passed the checks before a test touches it. Each call
  // builds a new one, so changes from one case do not reach the next.
  return RietveldInput::create(pattern_on(grid(20.0, 60.0, 0.05), true), instrument(), std::nullopt, {},
                               {nacl_phase()})
      .value();
}

// The first wavelength is the reference that validation compares with the instrument, and it gets
// weight 1; the others get 0.5. {kLambda, 1.55} thus has weights {1.0, 0.5}. The list must not be
// empty, since front() is written to.
model::FixedWavelengthSpectrum spectrum(std::vector<double> wavelengths) {
  std::vector<double> weights(wavelengths.size(), 0.5);
  weights.front() = 1.0;
  return model::FixedWavelengthSpectrum::create(std::move(wavelengths), std::move(weights)).value();
}

// A Chebyshev background whose domain leaves out the grid's start.
BackgroundModel narrow_background() { return ChebyshevBackground::create("bg", {1.0, 2.0}, {30.0, 60.0}).value(); }

// One validation case: change is applied to a fresh valid input, and kind is the error validate()
// must then report. std::function lets a single change and a combination built by all() share the
// field.
struct Case {
  const char* label;
  std::function<void(RietveldInput&)> change;
  Kind kind;
};

// Each change also breaks later rules, which must not be the ones reported.
TEST(RietveldInput, ValidationReportsTheFirstBrokenRule) {
  // Rebuilds the pattern from its x values alone, which leaves it without observed counts.
  const auto without_observations = [](RietveldInput& in) {
    in.pattern = model::PatternRecord::create(in.pattern.x_deg()).value();
  };
  const auto bad_instrument = [](RietveldInput& in) { in.instrument.w_deg2 = kNaN; };
  // The spectrum is valid in itself; only its reference is the next double above kLambda. Between
  // 1 and 2 that step is 2.2e-16, so a comparison with any practical tolerance would miss it.
  const auto one_bit_off_spectrum = [](RietveldInput& in) {
    in.fixed_spectrum = spectrum({std::nextafter(kLambda, 2.0), 1.55});
  };
  // Far below any physical size, but still negative: the rule is the sign, with no allowance for
  // rounding.
  const auto bad_axial = [](RietveldInput& in) { in.axial_geometry = profiles::AxialGeometry{-1e-300, 0.0}; };
  const auto bad_correction = [](RietveldInput& in) {
    in.position_correction.bragg_brentano = engine::BraggBrentanoDisplacement{0.1, 0.0};
  };
  const auto no_phases = [](RietveldInput& in) { in.phases.clear(); };
  const auto bad_background = [](RietveldInput& in) { in.background = narrow_background(); };
  // Appended behind a good first phase, so the error is found only if validation goes on to the
  // second.
  const auto bad_model = [](RietveldInput& in) {
    in.phases.push_back(
        nacl_phase("second").with_sample_physics(RietveldSamplePhysicsModel{IsotropicSize{-5.0, 0.9}}));
  };
  // Combines several changes into one. The list is copied into a vector held by the returned
  // lambda, because the array behind an initializer_list ends with the calling expression, long
  // before the case runs.
  const auto all = [](std::initializer_list<std::function<void(RietveldInput&)>> changes) {
    return [changes = std::vector(changes)](RietveldInput& in) {
      for (const auto& change : changes) change(in);
    };
  };
  // Listed in the order of the rules, with the expected error belonging to the earliest one
  // broken. The order inside all() has no influence, since the combined changes touch different
  // fields.
  const Case cases[] = {
      {"observations before everything else",
       all({bad_instrument, one_bit_off_spectrum, bad_axial, bad_correction, no_phases, without_observations}),
       Kind::ObservationsRequired},
      {"instrument", all({bad_instrument, one_bit_off_spectrum, bad_axial}), Kind::InvalidInstrument},
      {"spectrum reference one bit off before the axial ratio", all({one_bit_off_spectrum, bad_axial}),
       Kind::SpectrumReferenceMismatch},
      {"axial ratio", all({bad_axial, bad_correction, no_phases}), Kind::InvalidAxialGeometry},
      {"goniometer radius 0", all({bad_correction, no_phases}), Kind::InvalidPositionCorrection},
      {"no phases before the background", all({no_phases, bad_background}), Kind::NoPhases},
      {"background before the phases", all({bad_background, bad_model}), Kind::Background},
      {"second phase's model", bad_model, Kind::SamplePhysics},
  };
  for (const auto& c : cases) {
    auto input = valid_input();
    c.change(input);
    const auto valid = input.validate();
    // Stops here if validation passed, because the next line reads the error.
    ASSERT_FALSE(valid) << c.label;
    EXPECT_EQ(valid.error().kind(), c.kind) << c.label << ": " << valid.error().message();
  }

  // Kinds alone would not notice a changed text, so three messages are compared as well.
  auto input = valid_input();
  without_observations(input);
  EXPECT_EQ(input.validate().error().message(), "observed_y is required for Rietveld");
  input = valid_input();
  one_bit_off_spectrum(input);
  EXPECT_EQ(input.validate().error().message(),
            "fixed spectrum reference wavelength differs from the Rietveld instrument");
  input = valid_input();
  bad_background(input);
  // The background's own message comes through unchanged, without added wording.
  EXPECT_EQ(input.validate().error().message(), BackgroundError::grid_outside_domain().message());
}

TEST(RietveldInput, AxialRatiosAndPositionCorrections) {
  // Negative zero passes because -0.0 < 0.0 is false, while -1e-300 fails. Faults appear on the
  // sample side and on the detector side, so checking only one ratio would not be enough.
  const struct {
    double sample;
    double detector;
    bool valid;
  } ratios[] = {{-0.0, -0.0, true},    {0.0, 0.01, true},  {-1e-300, 0.0, false},
                {0.0, -1e-300, false}, {kNaN, 0.0, false}, {0.0, kInf, false}};
  for (const auto& r : ratios) {
    auto input = valid_input();
    input.axial_geometry = profiles::AxialGeometry{r.sample, r.detector};
    EXPECT_EQ(input.validate().has_value(), r.valid) << r.sample << ", " << r.detector;
  }

  // Each displacement is valid alone, so the "both displacements" case can fail only because they
  // exclude each other.
  const engine::BraggBrentanoDisplacement bb{0.1, 240.0};
  // The offsets are huge beside a radius of 0.5: x and y have to be finite but are not limited by
  // the radius.
  const engine::DebyeScherrerDisplacement ds{-1e6, 3e5, 0.5};
  const struct {
    const char* label;
    engine::PositionCorrection correction;
    bool valid;
  } corrections[] = {
      {"Bragg-Brentano", {0.1, bb, std::nullopt}, true},
      {"Debye-Scherrer, any finite x and y", {-0.1, std::nullopt, ds}, true},
      {"both displacements", {0.0, bb, ds}, false},
      {"radius 0", {0.0, engine::BraggBrentanoDisplacement{0.1, 0.0}, std::nullopt}, false},
      {"infinite displacement", {0.0, engine::BraggBrentanoDisplacement{kInf, 240.0}, std::nullopt}, false},
      {"Debye-Scherrer NaN y", {0.0, std::nullopt, engine::DebyeScherrerDisplacement{0.0, kNaN, 1.0}}, false},
      {"infinite zero shift", {kInf, std::nullopt, std::nullopt}, false},
  };
  for (const auto& c : corrections) {
    auto input = valid_input();
    input.position_correction = c.correction;
    const auto valid = input.validate();
    EXPECT_EQ(valid.has_value(), c.valid) << c.label;
    // The error exists only after a failure. A case that wrongly passed has already been reported
    // by the comparison above.
    if (!valid) {
      EXPECT_EQ(valid.error().message(), "Rietveld position correction is invalid") << c.label;
    }
  }
}

TEST(RietveldInput, PhaseRulesInOrder) {
  using Model = IntegratedIntensityCorrectionModel;
  // One input serves the whole test. Each step replaces its phases, so the steps depend on what
  // earlier ones left in the other fields.
  auto input = valid_input();
  const auto dynamic = cubic_phase(3.0, 2.9, 3.3);

  // A dynamic phase under a fixed spectrum, although its domain's wavelength
  // is the instrument's.
  input.phases = {dynamic};
  input.fixed_spectrum = spectrum({kLambda, 1.55});
  EXPECT_EQ(input.validate().error().message(),
            "fixed-spectrum Rietveld inputs cannot use dynamic reflection domains");
  // Has to go before the later steps: with the spectrum still set, the dynamic phase near the end
  // would be refused for being dynamic and the check of its domain's wavelength would not be
  // reached.
  input.fixed_spectrum.reset();
  EXPECT_TRUE(input.validate()) << failure(input.validate());

  // Correction wavelengths agree bit for bit; neutral and TOF corrections
  // carry none.
  const double off = std::nextafter(kLambda, 2.0);
  // Models that carry a wavelength pass with kLambda and fail one double above it, across X-ray
  // and neutron kinds.
  const struct {
    Model correction;
    bool valid;
  } corrections[] = {
      {Model::neutral(), true},
      {Model::time_of_flight_neutron_lorentz(90.0), true},
      {Model::bragg_brentano_polarized_lp(kLambda, 0.5), true},
      {Model::bragg_brentano_unpolarized_lp(off), false},
      {Model::bragg_brentano_polarized_lp(off, 0.5), false},
      {Model::constant_wavelength_neutron_lorentz(off), false},
  };
  for (const auto& c : corrections) {
    auto definition = nacl_definition();
    definition.correction_model = c.correction;
    input.phases = {nacl_phase().with_definition(definition).value()};
    const auto valid = input.validate();
    EXPECT_EQ(valid.has_value(), c.valid) << c.correction.name();
    if (!valid) {
      EXPECT_EQ(valid.error().message(), "Rietveld intensity-correction wavelength differs from the instrument");
    }
  }

  // The domain's wavelength: a neutral correction lets the check reach it.
  auto neutral = cubic_definition(3.0);
  neutral.correction_model = Model::neutral();
  input.phases = {RietveldPhase::from_lattice_domain(id("iron"), "iron", {id("Fe1")}, neutral,
                                                     cubic_domain(3.0, 2.9, 3.3, off))
                      .value()};
  // Only the domain was built with the shifted wavelength; the instrument still has kLambda.
  EXPECT_EQ(input.validate().error().kind(), Kind::DomainWavelengthMismatch);

  // Phase IDs are compared only once each phase passed its own checks.
  const auto renamed = RietveldPhase::new_with_site_ids(id("nacl"), "table salt", nacl_site_ids(), nacl_definition(),
                                                        profiles::OwnedCwContributions::neutral(5))
                           .value();
  // The names differ, "rock salt" aside, but the IDs are equal: uniqueness is judged by ID alone.
  input.phases = {nacl_phase(), renamed};
  EXPECT_EQ(input.validate().error().message(), "Rietveld phase IDs must be unique");
  // The same duplicate ID, now with a size of -1 nm. The size must win, so comparing IDs before
  // the models are checked would fail here.
  input.phases = {nacl_phase(), renamed.replace_sample_physics(RietveldSamplePhysicsModel{IsotropicSize{-1.0, 0.9}})};
  EXPECT_EQ(input.validate().error().kind(), Kind::SamplePhysics);
}

TEST(RietveldInput, ConstructorsReportPhaseErrorsBeforeBackgroundErrors) {
  // Its own ID keeps the duplicate rule out of play, leaving the negative size as its only fault.
  const auto bad_phase = nacl_phase("second").with_sample_physics(RietveldSamplePhysicsModel{IsotropicSize{-5.0, 0.9}});
  const auto x = grid(20.0, 60.0, 0.05);
  // Two faults at once: the background's domain starts at 30° although the grid starts at 20°, and
  // the second phase has a negative size. create must report the phase.
  const auto with_background =
      RietveldInput::create(pattern_on(x), instrument(), std::nullopt, {}, {nacl_phase(), bad_phase},
                            {.background = narrow_background(), .fixed_spectrum = std::nullopt});
  ASSERT_FALSE(with_background);
  EXPECT_EQ(with_background.error().kind(), Kind::SamplePhysics);
  // Adding a spectrum must not change which of the two errors comes first.
  const auto fixed_with_background =
      RietveldInput::create(pattern_on(x), instrument(), std::nullopt, {}, {nacl_phase(), bad_phase},
                            {.background = narrow_background(), .fixed_spectrum = spectrum({kLambda, 1.55})});
  ASSERT_FALSE(fixed_with_background);
  EXPECT_EQ(fixed_with_background.error().kind(), Kind::SamplePhysics);

  // The same input assembled by hand reports its background first.
  RietveldInput assembled{pattern_on(x), instrument(), std::nullopt, {}, {nacl_phase(), bad_phase},
                          narrow_background(), std::nullopt};
  // The same faults give another kind than create did, so callers cannot assume that both routes
  // report the same error first.
  EXPECT_EQ(assembled.validate().error().kind(), Kind::Background);

  // Valid phases: the background error.
  const auto background_only =
      RietveldInput::create(pattern_on(x), instrument(), std::nullopt, {}, {nacl_phase()},
                            {.background = narrow_background(), .fixed_spectrum = std::nullopt});
  ASSERT_FALSE(background_only);
  EXPECT_EQ(background_only.error().kind(), Kind::Background);

  // Sets every optional part at once. The domain of 10 to 70° contains the grid, and the two axial
  // ratios differ, so swapping them would show in the check below.
  const auto complete = RietveldInput::create(
      pattern_on(x), instrument(), profiles::AxialGeometry{0.01, 0.02}, {}, {nacl_phase()},
      {.background = ChebyshevBackground::create("bg", {1.0, 2.0}, {10.0, 70.0}).value(),
       .fixed_spectrum = spectrum({kLambda, 1.55})});
  ASSERT_TRUE(complete) << failure(complete);
  EXPECT_TRUE(complete->background);
  EXPECT_EQ(complete->fixed_spectrum->wavelengths_angstrom().size(), 2u);
  EXPECT_EQ(complete->axial_geometry->detector_over_radius, 0.02);
  // A single wavelength is a valid spectrum, and a missing background stays missing.
  const auto fixed = RietveldInput::create(pattern_on(x), instrument(), std::nullopt, {}, {nacl_phase()},
                                           {.background = std::nullopt, .fixed_spectrum = spectrum({kLambda})});
  ASSERT_TRUE(fixed) << failure(fixed);
  EXPECT_FALSE(fixed->background);
}

TEST(RietveldCalculationOptions, SupportWidthAndAccuracy) {
  const auto policy = execution::ExecutionPolicy::create(1, 1).value();
  // The width must be finite and above zero, with no smaller limit: 1e-320 is a subnormal double,
  // yet positive, and is accepted.
  const struct {
    double support;
    bool valid;
  } widths[] = {{1e-320, true}, {20.0, true}, {0.0, false}, {-1.0, false}, {kInf, false}, {kNaN, false}};
  for (const auto& w : widths) {
    const auto options = RietveldCalculationOptions::create(false, policy, w.support);
    EXPECT_EQ(options.has_value(), w.valid) << w.support;
    if (options) {
      // create takes no accuracy argument and leaves the default in place.
      EXPECT_EQ(options->accuracy, profiles::ProfileAccuracy{});
      EXPECT_FALSE(options->use_uncertainty);
    } else {
      EXPECT_EQ(options.error().message(), "Rietveld calculation options are invalid");
    }
  }
  auto options = RietveldCalculationOptions::create(true, policy, 20.0).value();
  // The options can be edited after creation, so validate() has to look at the accuracy again: 0.2
  // is refused and 1e-3 accepted on the same object.
  options.accuracy.tail_area_tolerance = 0.2;
  EXPECT_EQ(options.validate().error().kind(), Kind::InvalidOptions);
  options.accuracy.tail_area_tolerance = 1e-3;
  EXPECT_TRUE(options.validate());
}

}  // namespace
}  // namespace velkarinth::workflows
