/*
 * Checks how a sample-physics model lists its parameters, takes new values for them and compares
 * with other models, without evaluating any reflection. parameters() validates the model and
 * returns a flat list, walking composites in component order; replace_parameters() takes values
 * keyed by those same names and returns a new model. The names therefore link the two calls and
 * must be unique within a composite, however deeply it is nested. Error tests compare message
 * texts, including which one wins when several rules are broken.
 */
#include "workflows/sample_physics/sample_physics_model.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace velkarinth::workflows {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// min() is the smallest positive normal double, not the most negative value. It serves as the
// lower bound for parameters that must stay above zero.
constexpr double kSmallestNormal = std::numeric_limits<double>::min();

using Model = RietveldSamplePhysicsModel;

Model composite(std::vector<Model> components) { return Model{SamplePhysicsComposite{std::move(components)}}; }

const Model kSize{IsotropicSize{50.0, 0.9}};
const Model kStrain{IsotropicMicrostrain{1e-3}};
const Model kLorentzianStrain{IsotropicLorentzianMicrostrain{2e-3}};
const Model kStephens{StephensOrthorhombic{{1e-7, 2e-7, 0.5e-7, 0.2e-7, 0.1e-7, 0.3e-7}, 0.3}};
const Model kMarch{MarchDollase{0.8, {0.0, 0.0, 1.0}}};

// Validity is observed through parameters(): a model that can be listed gives "valid", otherwise
// the error text comes back.
std::string failure(const Model& model) {
  const auto listed = parameters(model);
  return listed ? "valid" : listed.error().message();
}

// Gives "replaced" on success, a text no error uses, so an unexpected success shows up in the
// comparison.
std::string replace_failure(const Model& model, const SamplePhysicsValues& values) {
  const auto replaced = replace_parameters(model, values);
  return replaced ? "replaced" : replaced.error().message();
}

TEST(SamplePhysicsParameters, EachKindListsItsParametersWithUnitsBoundsAndScales) {
  // Each row holds name, unit, value, lower bound, upper bound and scale. There are 11 rows and
  // none for the cell: its constants appear as derivative columns in an evaluation but are not
  // parameters of the model.
  const std::vector<SamplePhysicsParameter> expected = {
      {"isotropic_size.crystallite_size_nm", "nanometre", 50.0, kSmallestNormal, kInf, 50.0},
      {"isotropic_microstrain.rms", "fraction", 1e-3, 0.0, kInf, 1e-3},
      {"isotropic_lorentzian_microstrain.fraction", "fraction", 2e-3, 0.0, kInf, 2e-3},
      {"stephens.S400", "angstrom^-4", 1e-7, -kInf, kInf, 1e-7},
      {"stephens.S040", "angstrom^-4", 2e-7, -kInf, kInf, 2e-7},
      {"stephens.S004", "angstrom^-4", 0.5e-7, -kInf, kInf, 0.5e-7},
      {"stephens.S220", "angstrom^-4", 0.2e-7, -kInf, kInf, 0.2e-7},
      {"stephens.S202", "angstrom^-4", 0.1e-7, -kInf, kInf, 0.1e-7},
      {"stephens.S022", "angstrom^-4", 0.3e-7, -kInf, kInf, 0.3e-7},
      {"stephens.lorentzian_fraction", "fraction", 0.3, 0.0, 1.0, 1.0},
      {"march_dollase.ratio", "relative", 0.8, kSmallestNormal, kInf, 1.0},
  };
  const auto listed = parameters(composite({kSize, kStrain, kLorentzianStrain, kStephens, kMarch}));
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(*listed, expected);
  // Pins the bound as a number, so that the rows above do not merely compare the constant with
  // itself.
  EXPECT_EQ(kSmallestNormal, 2.2250738585072014e-308);
}

// The scale is the magnitude of the value, but not less than a floor per kind: a size of 0.5 gives
// 1, a size of 1e4 gives 1e4, and a strain of 0 gives 1e-4. The floor keeps the scale above zero
// when the parameter itself is zero.
TEST(SamplePhysicsParameters, ScalesHaveFloors) {
  struct Case {
    Model model;
    double scale;
  };
  const Case cases[] = {
      {Model{IsotropicSize{0.5, 0.9}}, 1.0},
      {Model{IsotropicSize{1e4, 0.9}}, 1e4},
      {Model{IsotropicMicrostrain{0.0}}, 1e-4},
      {Model{IsotropicMicrostrain{-0.0}}, 1e-4},
      {Model{IsotropicLorentzianMicrostrain{0.0}}, 1e-4},
      {Model{StephensOrthorhombic{{0.0, -3.0, 0, 0, 0, 0}, 0.0}}, 1e-12},
      {Model{MarchDollase{0.25, {1, 0, 0}}}, 1.0},
      {Model{MarchDollase{2.5, {1, 0, 0}}}, 2.5},
  };
  for (const auto& c : cases) {
    const auto listed = parameters(c.model);
    ASSERT_TRUE(listed);
    // Only the first parameter is looked at, so the Stephens row tests S400 = 0 with its floor of
    // 1e-12 and not the -3 beside it.
    EXPECT_EQ(listed->front().scale, c.scale) << listed->front().name;
  }
  const auto stephens = parameters(Model{StephensOrthorhombic{{0.0, -3.0, 0, 0, 0, 0}, 1.0}});
  ASSERT_TRUE(stephens);
  // Index 1 is S040 = -3, whose scale is its magnitude 3. Index 6 is the fraction, for which 1.0
  // is still allowed.
  EXPECT_EQ((*stephens)[1].scale, 3.0);
  EXPECT_EQ((*stephens)[6].value, 1.0);
}

TEST(SamplePhysicsParameters, BrokenRulesAreInvalidModels) {
  // The smallest positive double, below the listed lower bound. It is still valid, since the model
  // only asks for a size above zero.
  const double subnormal = std::numeric_limits<double>::denorm_min();
  // The rows sit on the edges of the rules: size and ratio must be positive and finite, strains
  // finite and not negative, coefficients finite with any sign, and the fraction within 0 to 1
  // inclusive. The axis must be finite and not all zero. An axis of 1e-300 counts as non-zero
  // although its square underflows to 0, so a test on the squared length would give a different
  // answer.
  const std::vector<std::pair<Model, std::string>> cases = {
      {Model{IsotropicSize{0.0, 0.9}}, "native sample-physics model is invalid"},
      {Model{IsotropicSize{kInf, 0.9}}, "native sample-physics model is invalid"},
      {Model{IsotropicSize{kNaN, 0.9}}, "native sample-physics model is invalid"},
      {Model{IsotropicSize{50.0, 0.0}}, "native sample-physics model is invalid"},
      {Model{IsotropicSize{50.0, kInf}}, "native sample-physics model is invalid"},
      {Model{IsotropicSize{subnormal, subnormal}}, "valid"},
      {Model{IsotropicMicrostrain{-1e-9}}, "native sample-physics model is invalid"},
      {Model{IsotropicMicrostrain{kInf}}, "native sample-physics model is invalid"},
      {Model{IsotropicLorentzianMicrostrain{kNaN}}, "native sample-physics model is invalid"},
      {Model{StephensOrthorhombic{{0, 0, 0, 0, 0, kNaN}, 0.0}}, "native sample-physics model is invalid"},
      {Model{StephensOrthorhombic{{0, 0, 0, 0, 0, 0}, 1.01}}, "native sample-physics model is invalid"},
      {Model{StephensOrthorhombic{{0, 0, 0, 0, 0, 0}, -0.01}}, "native sample-physics model is invalid"},
      {Model{StephensOrthorhombic{{0, 0, 0, 0, 0, 0}, 1.0}}, "valid"},
      {Model{MarchDollase{0.0, {0, 0, 1}}}, "native sample-physics model is invalid"},
      {Model{MarchDollase{-0.5, {0, 0, 1}}}, "native sample-physics model is invalid"},
      {Model{MarchDollase{kInf, {0, 0, 1}}}, "native sample-physics model is invalid"},
      {Model{MarchDollase{0.8, {0, 0, 0}}}, "native sample-physics model is invalid"},
      {Model{MarchDollase{0.8, {0, kNaN, 1}}}, "native sample-physics model is invalid"},
      {Model{MarchDollase{0.8, {-0.0, 0.0, 1e-300}}}, "valid"},
  };
  for (const auto& [model, expected] : cases) EXPECT_EQ(failure(model), expected);
}

// A nested composite's parameters take its place in the list, so the ratio lands at index 1,
// between size and strain.
TEST(SamplePhysicsParameters, CompositesConcatenateAndRefuseEmptinessAndRepeatedNames) {
  const auto listed = parameters(composite({kSize, composite({kMarch}), kStrain}));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[1].name, "march_dollase.ratio");

  EXPECT_EQ(failure(composite({})), "sample-physics composite is empty");
  EXPECT_EQ(failure(composite({kSize, composite({})})), "sample-physics composite is empty");
  // Two sizes with different values still clash, because the check looks at names only.
  EXPECT_EQ(failure(composite({kSize, Model{IsotropicSize{20.0, 1.0}}})),
            "sample-physics parameter names are duplicated");
  EXPECT_EQ(failure(composite({kSize, composite({kStrain, kSize})})), "sample-physics parameter names are duplicated");
  // The first failing component comes before the names.
  EXPECT_EQ(failure(composite({kSize, kSize, Model{IsotropicMicrostrain{-1.0}}})),
            "native sample-physics model is invalid");
  // A Gaussian and a Lorentzian microstrain have names of their own.
  EXPECT_EQ(failure(composite({kStrain, kLorentzianStrain})), "valid");
}

TEST(SamplePhysicsReplacement, TakesValuesByNameAndKeepsWhatIsNotAParameter) {
  const Model model = composite({kSize, kStephens, composite({kMarch, kLorentzianStrain})});
  SamplePhysicsValues values;
  const auto listed = parameters(model);
  ASSERT_TRUE(listed);
  // Doubling a double is exact, so the expected model can be written with literals and compared
  // with ==.
  for (const auto& parameter : *listed) values[parameter.name] = parameter.value * 2.0;
  // Overwrites the doubled 0.6, so this parameter shows a value that is not derived from the old
  // one.
  values["stephens.lorentzian_fraction"] = 0.9;
  const auto replaced = replace_parameters(model, values);
  ASSERT_TRUE(replaced) << replaced.error().message();
  // The second size number 0.9, the March-Dollase axis and the nesting are not in the list, so
  // they must come through from the given model.
  const Model expected = composite({Model{IsotropicSize{100.0, 0.9}},
                                    Model{StephensOrthorhombic{{2e-7, 4e-7, 1e-7, 0.4e-7, 0.2e-7, 0.6e-7}, 0.9}},
                                    composite({Model{MarchDollase{1.6, {0.0, 0.0, 1.0}}},
                                               Model{IsotropicLorentzianMicrostrain{4e-3}}})});
  EXPECT_EQ(*replaced, expected);
  // The given model is unchanged.
  EXPECT_EQ(std::get<IsotropicSize>(std::get<SamplePhysicsComposite>(model.kind).components[0].kind).crystallite_size_nm,
            50.0);
}

TEST(SamplePhysicsReplacement, KeySetMustMatchAndTheNewModelMustBeValid) {
  const Model model = composite({kSize, kStrain});
  const std::string mismatch = "sample-physics replacement parameters do not match";
  // The key set must match exactly: the first call lacks a key, the second has one too many, and
  // the third has the right count but a misspelled name, which a comparison of counts alone would
  // miss.
  EXPECT_EQ(replace_failure(model, {{"isotropic_size.crystallite_size_nm", 10.0}}), mismatch);
  EXPECT_EQ(replace_failure(model, {{"isotropic_size.crystallite_size_nm", 10.0},
                                    {"isotropic_microstrain.rms", 0.0},
                                    {"march_dollase.ratio", 1.0}}),
            mismatch);
  EXPECT_EQ(replace_failure(model, {{"isotropic_size.crystallite_size_nm", 10.0}, {"isotropic_microstrain.rsm", 0.0}}),
            mismatch);
  // The keys match here, so the values are judged next: the zero strain is allowed and the zero
  // size is not.
  EXPECT_EQ(replace_failure(model, {{"isotropic_size.crystallite_size_nm", 0.0}, {"isotropic_microstrain.rms", 0.0}}),
            "native sample-physics model is invalid");
  EXPECT_EQ(replace_failure(kStephens, {{"stephens.S400", 0.0},
                                        {"stephens.S040", 0.0},
                                        {"stephens.S004", 0.0},
                                        {"stephens.S220", 0.0},
                                        {"stephens.S202", 0.0},
                                        {"stephens.S022", 0.0},
                                        {"stephens.lorentzian_fraction", 1.5}}),
            "native sample-physics model is invalid");
  // A model that cannot be listed reports its own error, not a key mismatch. The same holds for
  // the empty composite below, even though an empty value set would match its empty list.
  EXPECT_EQ(replace_failure(composite({kSize, kSize}), {{"isotropic_size.crystallite_size_nm", 10.0}}),
            "sample-physics parameter names are duplicated");
  EXPECT_EQ(replace_failure(composite({}), {}), "sample-physics composite is empty");
}

TEST(SamplePhysicsModelEquality, ComparesNumbersAsDoubles) {
  // Equality follows double comparison and not bits: both zeros are equal, and a NaN makes a model
  // unequal even to itself.
  EXPECT_EQ(Model{IsotropicMicrostrain{0.0}}, Model{IsotropicMicrostrain{-0.0}});
  // The parentheses keep the commas in the braces from splitting the macro's arguments.
  EXPECT_EQ((Model{MarchDollase{0.8, {0.0, -0.0, 1.0}}}), (Model{MarchDollase{0.8, {-0.0, 0.0, 1.0}}}));
  const Model nan{IsotropicSize{kNaN, 0.9}};
  EXPECT_NE(nan, nan);
  EXPECT_NE(kStrain, kLorentzianStrain);
  // The same number in two different kinds is not equal, as the kind is part of the comparison.
  EXPECT_NE(Model{IsotropicMicrostrain{1e-3}}, Model{IsotropicLorentzianMicrostrain{1e-3}});
  EXPECT_EQ(composite({kSize, composite({kMarch})}), composite({kSize, composite({kMarch})}));
  // Component order counts, in line with the order of listed parameters.
  EXPECT_NE(composite({kSize, kMarch}), composite({kMarch, kSize}));
  EXPECT_NE(composite({kSize}), composite({kSize, kSize}));
  // A composite of one component is not the same as that component, although both list the same
  // parameter.
  EXPECT_NE(composite({kSize}), kSize);
}

}  // namespace
}  // namespace velkarinth::workflows
