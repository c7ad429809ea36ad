/*
 * Checks intensity correction factors and their derivatives in q² and wavelength against closed
 * forms, special cases and central differences. Static factories take a model's parameters, even
 * invalid ones, and evaluate() then returns either arrays with one entry per reflection or an
 * error. The tests choose angles as 2θ, and q_squared_at turns them into the q² values the models
 * take. The remaining tests fix which error is reported when several inputs are bad, and how
 * models are named and compared.
 */
#include "crystallography/intensity_correction.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace velkarinth::crystallography {
namespace {

using Model = IntegratedIntensityCorrectionModel;
using Error = IntegratedIntensityCorrectionError;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = 3.141592653589793;

// q² of the reflection at 2θ (degrees) for wavelength λ: (2 sin θ/λ)².
double q_squared_at(double two_theta_deg, double wavelength) {
  // The factor π/360 both halves 2θ and converts it to radians: 90° gives θ = π/4. The result
  // peaks at 2θ = 180° with q² = (2/λ)², the limit the range checks build on.
  const double s = 2.0 * std::sin(two_theta_deg * kPi / 360.0) / wavelength;
  return s * s;
}

TEST(IntegratedIntensityCorrection, PublishedForms) {
  const double lambda = 1.5406;
  const double q90 = q_squared_at(90.0, lambda);
  const auto unpolarized = Model::bragg_brentano_unpolarized_lp(lambda).evaluate(std::vector<double>{q90});
  ASSERT_TRUE(unpolarized);
  // At 2θ = 90° the cos² 2θ term vanishes and sin² θ = 1/2, so (1 + 0) / (2 · 1/2 · cos 45°) = √2.
  EXPECT_NEAR(unpolarized->correction[0], std::sqrt(2.0), 1e-12);

  // The angles run close to both ends, where sin θ or cos θ nears zero and the factor grows large,
  // so the approximate checks use products, ratios or a scaled tolerance.
  for (const double two_theta : {10.0, 45.0, 90.0, 150.0, 179.0}) {
    const double theta = two_theta * kPi / 360.0;
    const double q = q_squared_at(two_theta, lambda);
    const auto neutron = Model::constant_wavelength_neutron_lorentz(lambda).evaluate(std::vector<double>{q});
    EXPECT_NEAR(neutron->correction[0] * std::sin(theta) * std::sin(2.0 * theta), 1.0, 1e-9) << two_theta;
    const auto u = Model::bragg_brentano_unpolarized_lp(lambda).evaluate(std::vector<double>{q});
    const double c2 = std::cos(2.0 * theta);
    const double expected = (1.0 + c2 * c2) / (2.0 * std::sin(theta) * std::sin(theta) * std::cos(theta));
    EXPECT_NEAR(u->correction[0] / expected, 1.0, 1e-11) << two_theta;
    // Polarization 0.5 must match the unpolarized model exactly, as EXPECT_EQ on vectors of
    // doubles allows no rounding difference.
    const auto half = Model::bragg_brentano_polarized_lp(lambda, 0.5).evaluate(std::vector<double>{q});
    EXPECT_EQ(half->correction, u->correction);
    EXPECT_EQ(half->d_correction_d_q_squared, u->d_correction_d_q_squared);
    // With polarization 1 the cos² 2θ part drops out and leaves 1/(sin² θ cos θ), twice the
    // neutron factor 1/(sin θ sin 2θ).
    const auto full = Model::bragg_brentano_polarized_lp(lambda, 1.0).evaluate(std::vector<double>{q});
    EXPECT_NEAR(neutron->correction[0], 0.5 * full->correction[0], 1e-12 * full->correction[0]);
  }

  const double q = 0.3;
  // The angle is a fixed parameter here, so the factor is d⁴ sin θ: q² = 0.3 gives d⁴ = 1/0.09 ≈
  // 11.11 and, with θ = 45°, about 7.857. No wavelength enters, hence the exact zero below.
  const auto tof = Model::time_of_flight_neutron_lorentz(90.0).evaluate(std::vector<double>{q});
  const double d = 1.0 / std::sqrt(q);
  EXPECT_NEAR(tof->correction[0], std::pow(d, 4) * std::sin(kPi / 4.0), 1e-12);
  EXPECT_EQ(tof->d_correction_d_wavelength[0], 0.0);

  const auto neutral = Model::neutral().evaluate(std::vector<double>{0.1, 2.0});
  EXPECT_EQ(neutral->correction, (std::vector<double>{1.0, 1.0}));
  EXPECT_EQ(neutral->d_correction_d_q_squared, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(neutral->d_correction_d_wavelength, (std::vector<double>{0.0, 0.0}));
}

// Central differences in q² and λ for every model, over the angular range.
TEST(IntegratedIntensityCorrection, DerivativesMatchFiniteDifferences) {
  const double lambda = 1.2;
  const std::vector<Model> models = {
      Model::bragg_brentano_unpolarized_lp(lambda), Model::bragg_brentano_polarized_lp(lambda, 0.3),
      Model::constant_wavelength_neutron_lorentz(lambda), Model::time_of_flight_neutron_lorentz(120.0)};
  // Differencing in λ needs a second model of the same kind. The polarization is carried over so
  // that only the wavelength changes. Time of flight has no wavelength and comes back unchanged,
  // so its difference is 0.
  const auto with_wavelength = [](const Model& model, double wavelength) -> Model {
    if (std::holds_alternative<Model::BraggBrentanoUnpolarizedLp>(model.model())) {
      return Model::bragg_brentano_unpolarized_lp(wavelength);
    }
    if (const auto* m = std::get_if<Model::BraggBrentanoPolarizedLp>(&model.model())) {
      return Model::bragg_brentano_polarized_lp(wavelength, m->polarization);
    }
    if (std::holds_alternative<Model::ConstantWavelengthNeutronLorentz>(model.model())) {
      return Model::constant_wavelength_neutron_lorentz(wavelength);
    }
    return model;
  };
  for (const Model& model : models) {
    for (const double two_theta : {5.0, 30.0, 89.0, 140.0, 175.0}) {
      const double q = q_squared_at(two_theta, lambda);
      const auto at = model.evaluate(std::vector<double>{q});
      ASSERT_TRUE(at);
      // A relative step suits q² from about 0.0053 at 5° to 2.77 at 175°. The upper point at 175°
      // stays below the limit (2/1.2)² ≈ 2.78, so it can still be evaluated.
      const double hq = 1e-6 * q;
      const auto up = model.evaluate(std::vector<double>{q + hq});
      const auto down = model.evaluate(std::vector<double>{q - hq});
      const double dq = (up->correction[0] - down->correction[0]) / (2.0 * hq);
      EXPECT_NEAR(at->d_correction_d_q_squared[0], dq, 1e-6 * std::fabs(dq) + 1e-9) << model.name() << two_theta;
      const double hl = 1e-7;
      const auto lu = with_wavelength(model, lambda + hl).evaluate(std::vector<double>{q});
      const auto ld = with_wavelength(model, lambda - hl).evaluate(std::vector<double>{q});
      const double dl = (lu->correction[0] - ld->correction[0]) / (2.0 * hl);
      EXPECT_NEAR(at->d_correction_d_wavelength[0], dl, 1e-6 * std::fabs(dl) + 1e-9) << model.name() << two_theta;
    }
  }
}

TEST(IntegratedIntensityCorrection, ErrorsInOrder) {
  struct Case {
    Model model;
    std::vector<double> q;
    Error error;
  };
  const double beyond = q_squared_at(180.0, 1.5) * 1.01;
  // Two rows hold two faults each to fix the order: an infinite q² is reported before a NaN
  // wavelength, and wavelength -1 before polarization 2. The last row sits exactly on the limit,
  // since λ = 2 and q² = 1 give sin θ = 1, and is refused because the range is open.
  const std::vector<Case> cases = {
      {Model::neutral(), {0.1, 0.0}, Error::InvalidQSquared},
      {Model::neutral(), {-1.0}, Error::InvalidQSquared},
      {Model::neutral(), {kNaN}, Error::InvalidQSquared},
      {Model::bragg_brentano_unpolarized_lp(kNaN), {kInf}, Error::InvalidQSquared},
      {Model::bragg_brentano_unpolarized_lp(0.0), {0.1}, Error::InvalidWavelength},
      {Model::bragg_brentano_polarized_lp(-1.0, 2.0), {0.1}, Error::InvalidWavelength},
      {Model::bragg_brentano_polarized_lp(1.5, 1.01), {0.1}, Error::InvalidPolarization},
      {Model::bragg_brentano_polarized_lp(1.5, -0.01), {0.1}, Error::InvalidPolarization},
      {Model::bragg_brentano_polarized_lp(1.5, kNaN), {0.1}, Error::InvalidPolarization},
      {Model::constant_wavelength_neutron_lorentz(kInf), {0.1}, Error::InvalidWavelength},
      {Model::time_of_flight_neutron_lorentz(0.0), {0.1}, Error::InvalidTofTwoTheta},
      {Model::time_of_flight_neutron_lorentz(180.0), {0.1}, Error::InvalidTofTwoTheta},
      {Model::time_of_flight_neutron_lorentz(kNaN), {0.1}, Error::InvalidTofTwoTheta},
      {Model::bragg_brentano_unpolarized_lp(1.5), {0.1, beyond}, Error::ReflectionOutsideAngularRange},
      {Model::constant_wavelength_neutron_lorentz(1.5), {beyond}, Error::ReflectionOutsideAngularRange},
      {Model::bragg_brentano_polarized_lp(2.0, 0.0), {1.0}, Error::ReflectionOutsideAngularRange},
  };
  for (const Case& c : cases) {
    const auto result = c.model.evaluate(c.q);
    ASSERT_FALSE(result) << c.model.name();
    EXPECT_EQ(result.error(), c.error) << c.model.name();
  }
  EXPECT_EQ(message(Error::ReflectionOutsideAngularRange),
            "Bragg-Brentano LP requires reflections strictly within 0 < 2theta < 180 degrees");
  EXPECT_EQ(message(Error::InvalidTofTwoTheta), "TOF neutron Lorentz correction requires finite 0 < 2theta < 180 degrees");

  // An empty list succeeds with empty results, but the model's parameters are still checked, so
  // wavelength -1 fails with nothing to evaluate.
  const auto empty = Model::bragg_brentano_unpolarized_lp(1.5).evaluate({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->correction.empty());
  EXPECT_EQ(Model::bragg_brentano_unpolarized_lp(-1.0).evaluate({}).error(), Error::InvalidWavelength);
}

TEST(IntegratedIntensityCorrection, NamesAndEquality) {
  EXPECT_EQ(Model::neutral().name(), "neutral");
  EXPECT_EQ(Model::bragg_brentano_unpolarized_lp(1).name(), "bragg_brentano_unpolarized_lp");
  EXPECT_EQ(Model::bragg_brentano_polarized_lp(1, 0.5).name(), "bragg_brentano_polarized_lp");
  EXPECT_EQ(Model::constant_wavelength_neutron_lorentz(1).name(), "constant_wavelength_neutron_lorentz");
  EXPECT_EQ(Model::time_of_flight_neutron_lorentz(90).name(), "time_of_flight_neutron_lorentz");
  // Parameters compare as doubles do: 0.0 equals -0.0 and NaN differs from itself. Sharing the
  // number 1.5 does not make two kinds of model equal.
  EXPECT_EQ(Model::bragg_brentano_unpolarized_lp(0.0), Model::bragg_brentano_unpolarized_lp(-0.0));
  EXPECT_NE(Model::bragg_brentano_unpolarized_lp(kNaN), Model::bragg_brentano_unpolarized_lp(kNaN));
  EXPECT_NE(Model::bragg_brentano_unpolarized_lp(1.5), Model::constant_wavelength_neutron_lorentz(1.5));
  EXPECT_EQ(Model::neutral(), Model::neutral());
}

}  // namespace
}  // namespace velkarinth::crystallography
