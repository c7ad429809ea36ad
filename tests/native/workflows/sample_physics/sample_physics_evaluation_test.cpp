/*
 * Checks evaluate and compose, which give each reflection two peak widths and an intensity
 * multiplier together with their derivatives. Results expected to succeed pass through must, and
 * expected failures are reduced to their message by failure, so a test compares plain strings.
 * Composites are compared bit for bit with compose run over separately evaluated parts and, with a
 * smaller tolerance for error, with central differences. Parameter derivatives are stored column
 * after column, one entry per reflection, in the order of parameter_names. The error tests also
 * fix which message wins when several rules are broken at once.
 */
#include "workflows/sample_physics/sample_physics_evaluation.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "sample_physics_test_support.hpp"
#include "workflows/sample_physics/evaluated_sample_physics.hpp"

namespace velkarinth::workflows {
namespace {

using crystallography::Hkl;
using crystallography::IntegerRotation;
using crystallography::UnitCell;
using namespace testing;
using Model = RietveldSamplePhysicsModel;

constexpr double kWavelength = 1.5406;
// Entry i here belongs to entry i of kPositions, so both lists must keep the same length, six at
// present. The positions are given in degrees and not computed from the cell, which lets a test
// move the cell and the positions independently.
const std::vector<Hkl> kReflections = {{1, 0, 1}, {2, 1, 1}, {0, 2, 0}, {1, 2, 3}, {3, 0, 1}, {-2, 1, -4}};
const std::vector<double> kPositions = {20.7, 29.68636, 32.9, 48.2, 40.1, 57.3};

const Model kSize{IsotropicSize{50.0, 0.9}};
const Model kStrain{IsotropicMicrostrain{1.5e-3}};
const Model kLorentzianStrain{IsotropicLorentzianMicrostrain{2e-3}};
// The six coefficients run S400, S040, S004, S220, S202, S022, so index 3 is S220; the last number
// is the Lorentzian fraction.
const Model kStephens{StephensOrthorhombic{{1e-7, 2e-7, 0.5e-7, 0.2e-7, 0.1e-7, 0.3e-7}, 0.3}};
// The axis lies between a and b, so a rotation can turn it into a different direction such as (1,
// -1, 0). An axis along a cell edge would only map to itself or its opposite under the
// orthorhombic rotations used below.
const Model kMarch{MarchDollase{0.8, {1.0, 1.0, 0.0}}};

Model composite(std::vector<Model> components) { return Model{SamplePhysicsComposite{std::move(components)}}; }

// For results that have to succeed. The message is streamed only when the expectation fails, so
// error() is not called on a result that holds a value. The record is moved out, not copied.
EvaluatedSamplePhysics must(std::expected<EvaluatedSamplePhysics, SamplePhysicsError> result) {
  EXPECT_TRUE(result) << result.error().message();
  return std::move(*result);
}

// Fixes reflections, positions and wavelength, so two records from here differ only through model,
// rotations or cell, and their arrays line up entry by entry.
EvaluatedSamplePhysics evaluate_at(const Model& model, std::span<const IntegerRotation> rotations = {},
                                   const UnitCell& cell = kPbso4Cell) {
  return must(evaluate(model, kReflections, kPositions, kWavelength, cell, rotations));
}

// An unexpected success becomes the text "evaluated", which matches no error message, so the
// comparison at the call site fails with a readable difference.
std::string failure(const Model& model, const std::vector<Hkl>& hkl, const std::vector<double>& positions,
                    double wavelength = kWavelength, const UnitCell& cell = kPbso4Cell) {
  const auto result = evaluate(model, hkl, positions, wavelength, cell);
  return result ? "evaluated" : result.error().message();
}

// Stricter than ==: 0.0 and -0.0 differ here, and NaNs with equal bits match. The sizes are
// compared first because memcmp reads a.size() doubles from both sides.
bool same_bits(std::span<const double> a, std::span<const double> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Covers the names and all nine arrays: three values, their three position derivatives and their
// three parameter derivatives. An array added to the record needs a line here too, or a difference
// in it goes unnoticed.
void expect_same_bits(const EvaluatedSamplePhysics& a, const EvaluatedSamplePhysics& b) {
  EXPECT_EQ(a.parameter_names, b.parameter_names);
  const auto& x = a.contributions.arrays();
  const auto& y = b.contributions.arrays();
  EXPECT_TRUE(same_bits(x.gaussian_variance_deg2, y.gaussian_variance_deg2));
  EXPECT_TRUE(same_bits(x.lorentzian_fwhm_deg, y.lorentzian_fwhm_deg));
  EXPECT_TRUE(same_bits(x.intensity_multiplier, y.intensity_multiplier));
  EXPECT_TRUE(same_bits(x.d_gaussian_variance_d_position, y.d_gaussian_variance_d_position));
  EXPECT_TRUE(same_bits(x.d_lorentzian_fwhm_d_position, y.d_lorentzian_fwhm_d_position));
  EXPECT_TRUE(same_bits(x.d_intensity_multiplier_d_position, y.d_intensity_multiplier_d_position));
  EXPECT_TRUE(same_bits(x.d_gaussian_variance_d_parameters, y.d_gaussian_variance_d_parameters));
  EXPECT_TRUE(same_bits(x.d_lorentzian_fwhm_d_parameters, y.d_lorentzian_fwhm_d_parameters));
  EXPECT_TRUE(same_bits(x.d_intensity_multiplier_d_parameters, y.d_intensity_multiplier_d_parameters));
}

// Each call breaks one input rule while the rest stays valid: a position of 180 or just below 0, a
// non-finite position, no reflections, two reflections with one position, a wavelength of zero or
// NaN, and a cell with c = 0. Running them for each kind and for a composite shows that the answer
// does not depend on the model.
TEST(SamplePhysicsEvaluation, InputChecksHoldForEveryKind) {
  const std::string input = "native sample-physics input is invalid";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Model& model : {kSize, kStrain, kLorentzianStrain, kStephens, kMarch, composite({kSize, kMarch})}) {
    EXPECT_EQ(failure(model, {{1, 1, 1}}, {180.0}), input);
    EXPECT_EQ(failure(model, {{1, 1, 1}}, {-1e-9}), input);
    EXPECT_EQ(failure(model, {{1, 1, 1}}, {nan}), input);
    EXPECT_EQ(failure(model, {{1, 1, 1}}, {std::numeric_limits<double>::infinity()}), input);
    EXPECT_EQ(failure(model, {}, {}), input);
    EXPECT_EQ(failure(model, {{1, 1, 1}, {2, 0, 0}}, {20.0}), input);
    EXPECT_EQ(failure(model, {{1, 1, 1}}, {20.0}, 0.0), input);
    EXPECT_EQ(failure(model, {{1, 1, 1}}, {20.0}, nan), input);
    EXPECT_EQ(failure(model, {{1, 1, 1}}, {20.0}, kWavelength, UnitCell{5, 5, 0, 90, 90, 90}), input);
    // The inputs come before the model's own rules.
    EXPECT_EQ(failure(composite({model, Model{IsotropicSize{0.0, 0.9}}}), {{1, 1, 1}}, {180.0}), input);
  }
  // With valid inputs the same zero size is reported as a model error, which shows that the input
  // message in the loop really took precedence.
  EXPECT_EQ(failure(Model{IsotropicSize{0.0, 0.9}}, {{1, 1, 1}}, {20.0}), "native sample-physics model is invalid");
}

// The column counts include the cell: Stephens has 6 coefficients + 1 fraction + 6 cell constants
// = 13, March-Dollase 1 ratio + 6 cell constants = 7. The other three kinds have just their own
// parameter.
TEST(SamplePhysicsEvaluation, SingleKindsCarryTheirColumnsAndWidthModelsLeaveIntensities) {
  const std::pair<Model, std::size_t> kinds[] = {{kSize, 1}, {kStrain, 1}, {kLorentzianStrain, 1}, {kStephens, 13}, {kMarch, 7}};
  for (const auto& [model, columns] : kinds) {
    const auto e = evaluate_at(model);
    EXPECT_EQ(e.contributions.parameter_count(), columns);
    EXPECT_EQ(e.parameter_names.size(), columns);
    // March-Dollase is the one kind here that changes intensities, so the checks for a multiplier
    // of exactly 1 and zero derivatives do not apply to it.
    if (std::holds_alternative<MarchDollase>(model.kind)) continue;
    for (double f : values_of(e, Quantity::IntensityMultiplier)) EXPECT_EQ(f, 1.0);
    for (double d : e.contributions.arrays().d_intensity_multiplier_d_parameters) EXPECT_EQ(d, 0.0);
    // Each single column is named as the model's parameter.
    if (columns == 1) {
      // parameters() and evaluate() must agree on the name, because callers find a derivative
      // column by it.
      EXPECT_EQ(e.parameter_names[0], parameters(model)->front().name);
    }
  }
  // An infinite size evaluates (to nothing) although it has no parameters.
  const auto infinite = evaluate_at(Model{IsotropicSize{std::numeric_limits<double>::infinity(), 0.9}});
  // Evaluation is more lenient than parameters(), which refuses an infinite size; here the
  // broadening simply comes out as zero.
  for (double w : values_of(infinite, Quantity::LorentzianFwhm)) EXPECT_EQ(w, 0.0);
}

// Columns follow component order: column 0 is the size, column 1 the ratio and columns 2 to 7 the
// cell constants. A component's own column j therefore moves up by the number of columns before
// it.
TEST(SamplePhysicsEvaluation, SizeWithMarchDollaseHasEightColumns) {
  const auto rotations = rotations_of("-P 2ac 2n");
  const auto both = evaluate_at(composite({kSize, kMarch}), rotations);
  // Evaluated without rotations, unlike the composite, so the width comparisons below also require
  // that size broadening does not depend on them.
  const auto size = evaluate_at(kSize);
  const auto march = evaluate_at(kMarch, rotations);
  const std::vector<std::string> names = {"isotropic_size.crystallite_size_nm", "march_dollase.ratio",
                                          "march_dollase.cell.a_angstrom",     "march_dollase.cell.b_angstrom",
                                          "march_dollase.cell.c_angstrom",     "march_dollase.cell.alpha_deg",
                                          "march_dollase.cell.beta_deg",       "march_dollase.cell.gamma_deg"};
  EXPECT_EQ(both.parameter_names, names);
  const Quantity i = Quantity::IntensityMultiplier;
  // Bit equality is a fair demand: the size part contributes a multiplier of exactly 1.0, and
  // multiplying by 1.0 does not round.
  EXPECT_TRUE(same_bits(values_of(both, i), values_of(march, i)));
  // Composite column 1 against March-Dollase column 0: the same ratio derivative, shifted by the
  // single size column.
  EXPECT_TRUE(same_bits(column_of(both, i, 1), column_of(march, i, 0)));
  for (double d : column_of(both, i, 0)) EXPECT_EQ(d, 0.0);
  EXPECT_TRUE(same_bits(values_of(both, Quantity::LorentzianFwhm), values_of(size, Quantity::LorentzianFwhm)));
  EXPECT_TRUE(same_bits(column_of(both, Quantity::LorentzianFwhm, 0), column_of(size, Quantity::LorentzianFwhm, 0)));
}

// Evaluating a composite must give what compose gives for its parts in the same order, down to the
// last bit. Floating-point sums depend on order and grouping, so a change to the order in which
// evaluate or compose accumulates can break this test even when the results stay numerically
// close.
TEST(SamplePhysicsEvaluation, CompositeEqualsTheCompositionOfItsPartsBitForBit) {
  const auto rotations = rotations_of("-P 2ac 2n");
  const std::vector<Model> parts = {kMarch, kSize, kStephens, kStrain, kLorentzianStrain};
  std::vector<EvaluatedSamplePhysics> separately;
  for (const auto& part : parts) separately.push_back(evaluate_at(part, rotations));
  const auto composed = must(compose(separately));
  expect_same_bits(evaluate_at(composite(parts), rotations), composed);
  // Nesting changes nothing but the grouping.
  expect_same_bits(evaluate_at(composite({composite({kMarch, kSize}), composite({kStephens, composite({kStrain})}),
                                          kLorentzianStrain}),
                               rotations),
                   composed);
  // In part order: March-Dollase 7, size 1, Stephens 13, strain 1, Lorentzian strain 1, which
  // makes 23. The sum below splits March-Dollase and Stephens differently but reaches the same
  // total.
  EXPECT_EQ(composed.contributions.parameter_count(), 1u + 7u + 1u + 13u + 1u);
}

// Each analytic column is compared with (value(+h) - value(-h)) / 2h, where one input moves and
// the others stay put. The steps follow the size of the input, for example 1e-4 on a size of 50
// but 1e-11 on an S220 of 0.2e-7.
TEST(SamplePhysicsEvaluation, CompositeColumnsMatchCentralDifferences) {
  const auto rotations = rotations_of("-P 2ac 2n");
  // Takes just the numbers that are varied; the second size number 0.9 and the March-Dollase axis
  // are not parameters and stay fixed.
  const auto build = [](double size_nm, double strain, const std::array<double, 6>& s, double zeta, double ratio) {
    return composite({Model{IsotropicSize{size_nm, 0.9}}, Model{MarchDollase{ratio, {1.0, 1.0, 0.0}}},
                      Model{IsotropicMicrostrain{strain}}, Model{StephensOrthorhombic{s, zeta}}});
  };
  const std::array<double, 6> s = {1e-7, 2e-7, 0.5e-7, 0.2e-7, 0.1e-7, 0.3e-7};
  // Cell and positions are separate arguments, so a cell step leaves the positions where they are.
  // The cell columns are thus derivatives at fixed position.
  const auto at = [&](const Model& model, const UnitCell& cell = kPbso4Cell,
                      const std::vector<double>& positions = kPositions) {
    return must(evaluate(model, kReflections, positions, kWavelength, cell, rotations));
  };
  const auto base = at(build(50.0, 1.5e-3, s, 0.3, 0.8));
  // Size 1 + March-Dollase 7 + strain 1 + Stephens 13 = 22 columns. ASSERT stops the test here,
  // since the lookups below rely on these columns.
  ASSERT_EQ(base.parameter_names.size(), 22u);
  // Columns by name: the model parameters, then the lengths (angles stay right for Stephens).
  const auto column = [&](std::string_view name) {
    // The name has to exist: for an unknown one find returns end(), which gives index 22, one past
    // the last column.
    return static_cast<std::size_t>(std::ranges::find(base.parameter_names, name) - base.parameter_names.begin());
  };
  for (Quantity q : kQuantities) {
    expect_central_differences("size", q, column_of(base, q, column("isotropic_size.crystallite_size_nm")),
                               [&](double h) { return at(build(50.0 + h, 1.5e-3, s, 0.3, 0.8)); }, 1e-4);
    expect_central_differences("strain", q, column_of(base, q, column("isotropic_microstrain.rms")),
                               [&](double h) { return at(build(50.0, 1.5e-3 + h, s, 0.3, 0.8)); }, 1e-8);
    expect_central_differences("ratio", q, column_of(base, q, column("march_dollase.ratio")),
                               [&](double h) { return at(build(50.0, 1.5e-3, s, 0.3, 0.8 + h)); }, 1e-6);
    expect_central_differences("fraction", q, column_of(base, q, column("stephens.lorentzian_fraction")),
                               [&](double h) { return at(build(50.0, 1.5e-3, s, 0.3 + h, 0.8)); }, 1e-6);
    auto moved_s = s;
    expect_central_differences("S220", q, column_of(base, q, column("stephens.S220")), [&](double h) {
      // Set from s[3] each time, not added to moved_s[3], so the call with -h does not start from
      // the value left by the call with +h.
      moved_s[3] = s[3] + h;
      return at(build(50.0, 1.5e-3, moved_s, 0.3, 0.8));
    }, 1e-11);
    // One step moves all positions together. This still tests each reflection alone, because its
    // derivative is taken with respect to its own position.
    expect_central_differences("position", q, position_derivatives_of(base, q), [&](double h) {
      auto positions = kPositions;
      for (double& x : positions) x += h;
      return at(build(50.0, 1.5e-3, s, 0.3, 0.8), kPbso4Cell, positions);
    }, 1e-5);
    // Each length moves both the Stephens and the March-Dollase column.
    for (std::string_view length : {"a_angstrom", "b_angstrom", "c_angstrom"}) {
      // The composite keeps one cell column per component, while a step in the cell changes both
      // components at once. The difference therefore measures the sum of the two columns, and
      // neither column alone would match it.
      std::vector<double> total(kReflections.size());
      for (std::string_view prefix : {"stephens.cell.", "march_dollase.cell."}) {
        const auto part = column_of(base, q, column(std::string(prefix) + std::string(length)));
        for (std::size_t i = 0; i < total.size(); ++i) total[i] += part[i];
      }
      expect_central_differences(length, q, total, [&](double h) {
        UnitCell cell = kPbso4Cell;
        (length[0] == 'a' ? cell.a_angstrom : length[0] == 'b' ? cell.b_angstrom : cell.c_angstrom) += h;
        return at(build(50.0, 1.5e-3, s, 0.3, 0.8), cell);
      }, 1e-5);
    }
  }
}

// Fixes the order of checks: components are evaluated first to last, the first failure is
// returned, and repeated names are looked for only once all components of that composite have
// succeeded.
TEST(SamplePhysicsEvaluation, CompositeErrorsComeInComponentOrder) {
  const std::vector<Hkl> hkl = {{1, 1, 1}};
  const std::vector<double> at = {20.0};
  EXPECT_EQ(failure(composite({}), hkl, at), "sample-physics composite is empty");
  EXPECT_EQ(failure(composite({kSize, composite({})}), hkl, at), "sample-physics composite is empty");
  // The sizes differ in both numbers, yet they clash: the names decide, not the values.
  EXPECT_EQ(failure(composite({kSize, Model{IsotropicSize{20.0, 1.0}}}), hkl, at),
            "sample-physics parameter names are duplicated");
  EXPECT_EQ(failure(composite({kSize, composite({kStrain, kSize})}), hkl, at),
            "sample-physics parameter names are duplicated");
  // An inner composite's repetition is found when it is composed, before later components run.
  EXPECT_EQ(failure(composite({composite({kSize, kSize}), Model{IsotropicMicrostrain{-1.0}}}), hkl, at),
            "sample-physics parameter names are duplicated");
  EXPECT_EQ(failure(composite({kSize, kSize, Model{IsotropicMicrostrain{-1.0}}}), hkl, at),
            "native sample-physics model is invalid");
  // A component's rejected record names its own columns.
  const auto overflow = evaluate(composite({kStephens, Model{IsotropicMicrostrain{1e200}}}), hkl, at, kWavelength,
                                 kPbso4Cell);
  // The strain 1e200 is finite and not negative, so the model is valid; its square is far above
  // the largest double, about 1.8e308, and the failure appears only in the evaluated variance.
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "reflection 0 has an invalid gaussian_variance_deg2 contribution");
  const auto stephens_cell = evaluate(composite({kSize, kStephens}), hkl, at, kWavelength,
                                      UnitCell{8.48, 5.398, 6.958, 90.0, 91.0, 90.0});
  // A beta of 91 degrees makes a usable cell but not an orthorhombic one, so this counts as a
  // model error and not as an input error.
  ASSERT_FALSE(stephens_cell);
  EXPECT_EQ(stephens_cell.error().message(), "native sample-physics model is invalid");
}

// Each part acts on a different quantity: the strain on the Gaussian variance, March-Dollase on
// the multiplier, the Lorentzian strain on the FWHM. The composed value must then equal that of
// the one part concerned.
TEST(SamplePhysicsComposition, WidthsAddMultipliersMultiplyAndCountsMustAgree) {
  const std::vector<Hkl> hkl = {{1, 0, 0}, {1, 1, 0}};
  const std::vector<double> at = {20.0, 30.0};
  const auto one = must(evaluate(Model{MarchDollase{0.7, {1, 0, 0}}}, hkl, at, kWavelength, kPbso4Cell));
  const auto two = must(evaluate(kStrain, hkl, at, kWavelength, kPbso4Cell));
  const auto three = must(evaluate(kLorentzianStrain, hkl, at, kWavelength, kPbso4Cell));
  const std::vector<EvaluatedSamplePhysics> parts = {two, one, three};
  const auto composed = must(compose(parts));
  // The extra parentheses keep the commas inside the braces from being read as separate macro
  // arguments.
  EXPECT_EQ(composed.parameter_names,
            (std::vector<std::string>{"isotropic_microstrain.rms", "march_dollase.ratio", "march_dollase.cell.a_angstrom",
                                      "march_dollase.cell.b_angstrom", "march_dollase.cell.c_angstrom",
                                      "march_dollase.cell.alpha_deg", "march_dollase.cell.beta_deg",
                                      "march_dollase.cell.gamma_deg", "isotropic_lorentzian_microstrain.fraction"}));
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(values_of(composed, Quantity::GaussianVariance)[i], values_of(two, Quantity::GaussianVariance)[i]);
    EXPECT_EQ(values_of(composed, Quantity::LorentzianFwhm)[i], values_of(three, Quantity::LorentzianFwhm)[i]);
    EXPECT_EQ(values_of(composed, Quantity::IntensityMultiplier)[i], values_of(one, Quantity::IntensityMultiplier)[i]);
  }

  // The repeated part is not adjacent to its twin, so comparing only neighbouring names would miss
  // it.
  const std::vector<EvaluatedSamplePhysics> repeated = {two, one, two};
  const auto duplicated = compose(repeated);
  ASSERT_FALSE(duplicated);
  EXPECT_EQ(duplicated.error().message(), "sample-physics parameter names are duplicated");
  const auto shorter = must(evaluate(kSize, std::vector<Hkl>{{1, 0, 0}}, std::vector<double>{20.0}, kWavelength,
                                     kPbso4Cell));
  // The names differ, but the records cover two reflections and one, so there is no entry-by-entry
  // sum to form.
  const std::vector<EvaluatedSamplePhysics> unequal = {two, shorter};
  const auto mismatched = compose(unequal);
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().message(), "native sample-physics input is invalid");
  const auto nothing = compose({});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "native sample-physics input is invalid");
}

TEST(SamplePhysicsComposition, ProductRuleOnHandMadeParts) {
  // Two intensity parts with one column each, by hand: f = (2, 3) and g = (5, 7).
  const auto part = [](std::vector<double> f, std::vector<double> d_position, std::vector<double> d_parameter,
                       std::string name) {
    profiles::OwnedCwContributionArrays arrays;
    arrays.gaussian_variance_deg2 = {0.1, 0.2};
    arrays.lorentzian_fwhm_deg = {0.3, 0.4};
    arrays.intensity_multiplier = std::move(f);
    arrays.d_gaussian_variance_d_position = {1.0, 2.0};
    arrays.d_lorentzian_fwhm_d_position = {3.0, 4.0};
    arrays.d_intensity_multiplier_d_position = std::move(d_position);
    arrays.d_gaussian_variance_d_parameters = {0.5, 0.6};
    arrays.d_lorentzian_fwhm_d_parameters = {0.7, 0.8};
    arrays.d_intensity_multiplier_d_parameters = std::move(d_parameter);
    // Two reflections and one parameter, so each value array and each derivative array holds 2
    // entries.
    return EvaluatedSamplePhysics{*profiles::OwnedCwContributions::create(2, 1, std::move(arrays)), {std::move(name)}};
  };
  const std::vector<EvaluatedSamplePhysics> parts = {part({2.0, 3.0}, {0.5, -1.0}, {10.0, 20.0}, "first"),
                                                     part({5.0, 7.0}, {2.0, 4.0}, {30.0, 40.0}, "second")};
  const auto composed = must(compose(parts));
  const auto& a = composed.contributions.arrays();
  // Reflection by reflection: 2 * 5 = 10 and 3 * 7 = 21.
  EXPECT_EQ(a.intensity_multiplier, (std::vector<double>{10.0, 21.0}));
  // (f·g)′ = f′·g + f·g′
  EXPECT_EQ(a.d_intensity_multiplier_d_position, (std::vector<double>{0.5 * 5.0 + 2.0 * 2.0, -1.0 * 7.0 + 3.0 * 4.0}));
  // Each column is scaled by the other part's multiplier: the first gives 10 * 5 = 50 and 20 * 7 =
  // 140, the second 30 * 2 = 60 and 40 * 3 = 120. Both entries of the first column come before
  // those of the second.
  EXPECT_EQ(a.d_intensity_multiplier_d_parameters, (std::vector<double>{50.0, 140.0, 60.0, 120.0}));
  // Both parts carry the same widths, so the sums are plain doublings, which are exact in binary
  // and allow comparison with ==.
  EXPECT_EQ(a.gaussian_variance_deg2, (std::vector<double>{0.2, 0.4}));
  EXPECT_EQ(a.d_lorentzian_fwhm_d_position, (std::vector<double>{6.0, 8.0}));
  // Width derivatives by parameter are placed side by side and not summed, as each column belongs
  // to one part's own parameter. Position derivatives are summed because the parts share the
  // position.
  EXPECT_EQ(a.d_gaussian_variance_d_parameters, (std::vector<double>{0.5, 0.6, 0.5, 0.6}));
  EXPECT_EQ(a.d_lorentzian_fwhm_d_parameters, (std::vector<double>{0.7, 0.8, 0.7, 0.8}));
}

}  // namespace
}  // namespace velkarinth::workflows
