// The lead sulfate validations' building blocks: the interval selection, the
// Smooth Bruckner point count, the phases from a CIF, the starting scale and
// the residual background on patterns calculated from a known model, and the
// selections of the published patterns (read in place).
#include "validation/pbso4.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "io/powder/powder_reader.hpp"
#include "pbso4_test_support.hpp"
#include "validation_test_support.hpp"
#include "workflows/lattice/lattice_bounds.hpp"
#include "workflows/lattice/lattice_parameterization.hpp"
#include "workflows/lattice/lattice_reflection_domain.hpp"
#include "workflows/rietveld/rietveld_calculation.hpp"

namespace velkarinth::validation {
namespace {

using test::datasets_dir;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Throws on failure because gtest's ASSERT macros work only in functions that return void.
io::CifStructure cubic_structure() {
  auto read = io::parse_cif_text(test::cubic_cif(), std::nullopt, true, kPbso4CifLimits);
  if (!read) throw std::runtime_error(read.error().message());
  return std::move(read->structure);
}

model::PatternRecord record(std::vector<double> x, std::optional<std::vector<double>> y = std::nullopt,
                            std::optional<std::vector<double>> sigma = std::nullopt,
                            std::optional<std::vector<std::uint8_t>> mask = std::nullopt) {
  // Must come before the call below, which moves x away and would leave no size to read.
  std::vector<double> background(x.size(), 0.0);
  return model::PatternRecord::create(std::move(x), std::move(y), std::move(sigma), std::move(mask),
                                      std::move(background))
      .value();
}

// The interval includes both ends, so 16.0 and 158.4 stay while 15.0 and 158.5 go. The sample at
// 16.0 is masked out in the source and is kept all the same: the mask plays no part in the
// selection and is not carried over.
TEST(Pbso4Selection, KeepsTheClosedIntervalAndDropsTheMask) {
  const model::PatternRecord source =
      record({15.0, 16.0, 17.5, 158.4, 158.5}, std::vector<double>{1, 2, 3, 4, 5}, std::vector<double>{1, 1, 1, 1, 1},
             std::vector<std::uint8_t>{1, 0, 1, 1, 1});
  const auto selected = selected_pattern(source, 16.0, 158.4);
  ASSERT_TRUE(selected.has_value()) << selected.error().message();
  EXPECT_EQ(selected->x_deg(), (std::vector<double>{16.0, 17.5, 158.4}));
  EXPECT_EQ(*selected->observed_y(), (std::vector<double>{2, 3, 4}));
  EXPECT_TRUE(selected->uncertainty().has_value());
  EXPECT_FALSE(selected->mask().has_value());

  const auto outside = selected_pattern(source, 160.0, 170.0);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().message(), "PbSO4 interval contains no samples");
  // The typed reason is checked beside the text, so callers can branch on it without comparing
  // messages.
  EXPECT_EQ(*outside.error().as<Pbso4Failure>(), Pbso4Failure::EmptyInterval);
}

TEST(Pbso4Selection, SmoothingPointsTruncateTheInverseMedianStep) {
  struct Case {
    std::vector<double> grid;
    std::uint64_t points;
  };
  // A step slightly above 0.25 makes the quotient 4 / (1 + 1e-13), just under 4. Truncation must
  // give 3, where rounding would give 4.
  const double hair = 0.25 * (1.0 + 1e-13);
  // The count is 1 divided by the median step, truncated. For the steps 0.5, 0.1, 0.2 and 0.1 the
  // median is 0.15 and 1 / 0.15 = 6.67 gives 6. The last three cases fix the results that a plain
  // cast to an unsigned integer would leave undefined.
  const std::vector<Case> cases = {
      {{0.0, 0.25, 0.5, 0.75}, 4},
      {{0.0, hair, 2 * hair, 3 * hair}, 3},
      // Steps 0.5, 0.1, 0.2, 0.1: the median of the even count is (0.1 + 0.2) / 2.
      {{0.0, 0.5, 0.6, 0.8, 0.9}, 6},
      {{1.0, 1.5}, 2},
      // A decreasing grid: a negative quotient counts nothing.
      {{2.0, 1.0, 0.0}, 0},
      // Equal samples: 1 / 0 saturates.
      {{3.0, 3.0, 3.0}, std::numeric_limits<std::uint64_t>::max()},
      // NaN steps sort last in the total order; the median is then a NaN.
      {{0.0, kNaN, kNaN, kNaN}, 0},
  };
  for (const Case& c : cases) {
    const auto points = smoothing_points(c.grid);
    ASSERT_TRUE(points.has_value()) << points.error().message();
    EXPECT_EQ(*points, c.points) << c.grid.size() << " samples from " << c.grid[1];
  }
  // No sample or one sample leaves no step to take a median of, so the result is an error and not
  // a count of zero.
  for (const std::vector<double>& few : {std::vector<double>{}, std::vector<double>{16.0}}) {
    const auto points = smoothing_points(few);
    ASSERT_FALSE(points.has_value());
    EXPECT_EQ(points.error().message(), "PbSO4 interval has too few samples");
  }
}

// Both definitions come from the same CIF sites but differ in the displacement of the second one:
// 0.0 for neutrons and 0.005 for X-rays. The first site keeps 0.012 in both.
TEST(Pbso4Phases, DefinitionsFollowTheCifSites) {
  io::CifStructure structure = cubic_structure();
  const engine::StructuralPhaseDefinition neutron = neutron_definition(structure);
  // The neutron definition lists no reflections of its own. In the weighted fit test below they
  // come from the lattice domain that the phase is built with.
  EXPECT_TRUE(neutron.hkl.empty());
  EXPECT_EQ(neutron.u_iso_angstrom2, (std::vector<double>{0.012, 0.0}));
  EXPECT_EQ(neutron.scattering_species, (std::vector<std::string>{"Cs", "Cl"}));
  EXPECT_EQ(neutron.scattering_model, engine::ScatteringModel::neutron_nuclear);
  EXPECT_EQ(neutron.correction_model,
            crystallography::IntegratedIntensityCorrectionModel::constant_wavelength_neutron_lorentz(1.909));
  EXPECT_EQ(neutron.scale, 1.0);

  const auto xray = fixed_xray_phase(structure);
  ASSERT_TRUE(xray.has_value()) << xray.error().message();
  const engine::StructuralPhaseDefinition& d = xray->definition();
  EXPECT_EQ(d.u_iso_angstrom2, (std::vector<double>{0.012, 0.005}));
  EXPECT_EQ(d.scattering_species, (std::vector<std::string>{"Cs", "Cl"}));
  EXPECT_EQ(d.correction_model,
            crystallography::IntegratedIntensityCorrectionModel::bragg_brentano_polarized_lp(1.5405, 0.7));
  EXPECT_EQ(d.anisotropic_mask, (std::vector<bool>{false, false}));
  EXPECT_EQ(xray->phase_id().text(), "PbSO4");
  EXPECT_EQ(xray->name(), "PbSO4");
  EXPECT_EQ(xray->site_ids()[1].text(), "Cl1");
  // Families h ≥ k ≥ l ≥ 0 of Pm-3m with 1.5405 / (2 sin 79.2°) ≤ d ≤
  // 1.5405 / (2 sin 8°), counted here by N = h² + k² + l².
  const double d_min = 1.5405 / (2.0 * std::sin(79.2 * M_PI / 180.0));
  // Bragg's law at the ends of the X-ray interval: 2θ = 158.4° gives the smallest spacing, about
  // 0.784, and 2θ = 16° the largest, about 5.53.
  const double d_max = 1.5405 / (2.0 * std::sin(8.0 * M_PI / 180.0));
  std::size_t families = 0;
  // The smallest spacing allows N up to (4.11 / 0.784)² ≈ 27.5, so h cannot exceed 5 and the bound
  // of 10 cuts nothing off.
  for (int h = 0; h < 10; ++h) {
    for (int k = 0; k <= h; ++k) {
      for (int l = 0; l <= k; ++l) {
        const double d_spacing = 4.11 / std::sqrt(double(h * h + k * k + l * l));
        // With h ≥ k ≥ l, h = 0 is only the origin, whose spacing above is a division by zero. The
        // test on h leaves it out.
        if (h > 0 && d_spacing >= d_min && d_spacing <= d_max) ++families;
      }
    }
  }
  EXPECT_EQ(xray->reflection_count(), families);
  EXPECT_EQ(xray->contributions().reflection_count(), families);

  // An anisotropic site keeps its six U values; an isotope names its key.
  structure.sites[0].anisotropic_displacement = io::CifAnisotropicDisplacement{{0.01, 0.01, 0.01, 0, 0, 0}};
  // This edits the local structure after the X-ray phase was checked, so the expectations above
  // still describe the unchanged sites.
  structure.sites[1].isotope = 37;
  const engine::StructuralPhaseDefinition aniso = neutron_definition(structure);
  EXPECT_EQ(aniso.anisotropic_mask, (std::vector<bool>{true, false}));
  EXPECT_EQ(aniso.u_aniso_cif_angstrom2[0], (std::array<double, 6>{0.01, 0.01, 0.01, 0, 0, 0}));
  // The isotropic site still has an entry, filled with zeros, so the arrays keep one element for
  // each site in CIF order.
  EXPECT_EQ(aniso.u_aniso_cif_angstrom2[1], (std::array<double, 6>{}));
  EXPECT_EQ(aniso.scattering_species, (std::vector<std::string>{"Cs", "Cl-37"}));
}

TEST(Pbso4Phases, NeutronKeysAndSiteIds) {
  io::CifAtomSite lead;
  lead.element_symbol = "Pb";
  EXPECT_EQ(neutron_scattering_key(lead), "Pb");
  lead.isotope = 208;
  EXPECT_EQ(neutron_scattering_key(lead), "Pb-208");

  io::CifStructure structure = cubic_structure();
  // The space makes the ID invalid. The same bad site must stop both site_ids and the phase built
  // from it.
  structure.sites[1].site_id = "Cl 1";
  const auto ids = site_ids(structure);
  ASSERT_FALSE(ids.has_value());
  EXPECT_EQ(ids.error().message(), "invalid stable record ID \"Cl 1\"");
  const auto phase = fixed_xray_phase(structure);
  ASSERT_FALSE(phase.has_value());
  // The phase builder must pass the original domain error on with its type, not just its text.
  EXPECT_NE(phase.error().as<model::DomainError>(), nullptr);
}

// A model pattern on 20–120° (0.05° steps) with known scale and residual
// background: observed = 2.5 · unit-scale phase + fixed background +
// Σ c_j T_j, σ = √observed.
struct Synthetic {
  static constexpr double kScale = 2.5;
  static constexpr std::array<double, 3> kCoefficients{40.0, -12.0, 5.0};
  std::vector<double> grid;
  std::vector<double> fixed;      // the pattern's background_y
  std::vector<double> residual;   // Σ c_j T_j on [lower, upper]
};

// The bounds are those of the validation interval, not of the 20–120° grid, because the fitted
// backgrounds use the interval as their domain. Other bounds would give different coefficients for
// the same curve.
Synthetic synthetic(double lower, double upper) {
  Synthetic s;
  for (int i = 0; i <= 2000; ++i) s.grid.push_back(20.0 + 0.05 * i);
  for (const double x : s.grid) {
    s.fixed.push_back(100.0 + 0.2 * x);
    // Maps [lower, upper] to [−1, 1], where the Chebyshev terms are 1, t and 2t² − 1. For
    // 16–158.4° the sample at 20° gives (40 − 174.4) / 142.4 ≈ −0.944.
    const double t = (2.0 * x - (lower + upper)) / (upper - lower);
    s.residual.push_back(Synthetic::kCoefficients[0] + Synthetic::kCoefficients[1] * t +
                         Synthetic::kCoefficients[2] * (2.0 * t * t - 1.0));
  }
  return s;
}

// The observed pattern of `profile` (the unit-scale phase pattern) on `s`,
// with or without σ; `extra` is added to every observation.
model::PatternRecord observed_pattern(const Synthetic& s, const std::vector<double>& profile, bool with_sigma,
                                      const std::vector<double>& extra) {
  std::vector<double> y;
  std::vector<double> sigma;
  for (std::size_t i = 0; i < s.grid.size(); ++i) {
    // `extra` lets a test add a misfit or, by passing the negative residual, take the residual
    // term out again.
    y.push_back(Synthetic::kScale * profile[i] + s.fixed[i] + s.residual[i] + extra[i]);
    // Needs a positive observation. The fixed background of at least 104 on this grid outweighs
    // the residual term and the extras that the tests pass.
    sigma.push_back(std::sqrt(y.back()));
  }
  return model::PatternRecord::create(s.grid, std::move(y),
                                      with_sigma ? std::optional(std::move(sigma)) : std::nullopt, std::nullopt,
                                      s.fixed)
      .value();
}

// Returns the phase part alone, without background. It is a unit-scale profile only if the phases
// in the input have scale 1, so the tests call it before they change the scale.
std::vector<double> unit_profile(const workflows::RietveldInput& input, const execution::ExecutionPolicy& policy) {
  const auto options = pbso4_calculation_options(policy).value();
  const auto calculation = workflows::calculate_rietveld_pattern(input, options);
  if (!calculation) throw std::runtime_error(calculation.error().message());
  return calculation->profile_y;
}

TEST(Pbso4StartingModel, XrayScaleAndResidualBackgroundRecoverTheModel) {
  const auto policy = execution::ExecutionPolicy::bounded_default().value();
  const auto phase = fixed_xray_phase(cubic_structure()).value();
  const Synthetic s = synthetic(16.0, 158.4);
  const profiles::ConstantWavelengthInstrument instrument{1.5405, 2e-4, -2e-4, 5e-4, 1e-3, 0.0};
  const auto spectrum = model::FixedWavelengthSpectrum::create({1.5405, 1.5443}, {1.0, 0.5}).value();
  const profiles::AxialGeometry axial{0.0075, 0.0075};
  const engine::PositionCorrection position;
  // The ones only give the pattern some observations. The calculation below is used for its
  // profile on this grid.
  const model::PatternRecord grid_only = record(s.grid, std::vector<double>(s.grid.size(), 1.0));
  const auto unit_input =
      workflows::RietveldInput::create(grid_only, instrument, axial, position, {phase},
                                       {.background = std::nullopt, .fixed_spectrum = spectrum})
          .value();
  const std::vector<double> profile = unit_profile(unit_input, policy);

  const std::vector<double> none(s.grid.size(), 0.0);
  // The residual term is part of what the scale estimate sees as signal, so
  // the exact scale is checked on observations without it.
  std::vector<double> without_residual(s.grid.size());
  // As the extra term this cancels the residual background, which leaves 2.5 times the profile
  // plus the fixed background.
  for (std::size_t i = 0; i < s.grid.size(); ++i) without_residual[i] = -s.residual[i];
  const auto scaled = estimated_fixed_xray_scale(observed_pattern(s, profile, true, without_residual), instrument,
                                                 spectrum, axial, position, phase, policy);
  ASSERT_TRUE(scaled.has_value()) << scaled.error().message();
  EXPECT_NEAR(scaled->definition().scale, Synthetic::kScale, 1e-9);

  // With the phase at the true scale, observed − calculated is the residual
  // term exactly, weighted or not.
  auto at_scale = phase.definition();
  // The phase is not changed in place: the definition is copied, edited, and used to build a new
  // phase. The original stays at unit scale.
  at_scale.scale = Synthetic::kScale;
  const auto true_phase = phase.with_definition(at_scale).value();
  // The target is an exact combination of the three terms, so the best fit is the same under any
  // positive weights and both rounds must recover the same coefficients.
  for (const bool with_sigma : {true, false}) {
    const auto fitted = fitted_xray_background(observed_pattern(s, profile, with_sigma, none), instrument, spectrum,
                                               axial, position, true_phase, policy);
    ASSERT_TRUE(fitted.has_value()) << fitted.error().message();
    EXPECT_EQ(fitted->background_id(), "pbso4_residual");
    // The domain is the full X-ray interval although the data cover only 20–120°. The coefficients
    // can be compared with the known ones only because synthetic() used the same bounds.
    EXPECT_EQ(fitted->domain_deg(), (std::array<double, 2>{16.0, 158.4}));
    for (std::size_t j = 0; j < 3; ++j) {
      EXPECT_NEAR(fitted->coefficients()[j], Synthetic::kCoefficients[j], 1e-8) << j;
    }
  }
}

TEST(Pbso4StartingModel, WeightedResidualFitMatchesAnIndependentSolve) {
  const auto policy = execution::ExecutionPolicy::bounded_default().value();
  const io::CifStructure structure = cubic_structure();
  const auto& c = structure.cell;
  const crystallography::UnitCell cell{c[0], c[1], c[2], c[3], c[4], c[5]};
  auto parameterization = workflows::LatticeParameterization::create(structure.space_group, cell).value();
  // The bounds are made from the parameterization here, before both are moved into the domain in
  // the next statement.
  auto bounds = workflows::LatticeBounds::around(parameterization, 0.05, 5.0).value();
  auto domain = workflows::LatticeReflectionDomain::create(std::move(parameterization), std::move(bounds), 1.909,
                                                           {19.0, 153.0}, 0.0, true, 50'000'000, 1.001)
                    .value();
  const auto phase = workflows::RietveldPhase::from_lattice_domain(
                         model::RecordId::create("PbSO4").value(), "PbSO4", site_ids(structure).value(),
                         neutron_definition(structure), std::move(domain))
                         .value();
  const Synthetic s = synthetic(19.0, 153.0);
  const profiles::ConstantWavelengthInstrument instrument{1.909, 0.0354031, -0.0760404, 0.0651592, 0.0, 0.0};
  engine::PositionCorrection position;
  // The shift and the geometry have to be the same in the pattern calculation and in the fit. Any
  // difference would leave peak-shaped residues in the background target.
  position.zero_shift_deg = -0.1;
  position.debye_scherrer = engine::DebyeScherrerDisplacement{0.0, 0.0, 650.0};
  const auto unit_input = workflows::RietveldInput::create(record(s.grid, std::vector<double>(s.grid.size(), 1.0)),
                                                           instrument, std::nullopt, position, {phase})
                              .value();
  const std::vector<double> profile = unit_profile(unit_input, policy);
  // A misfit that no three-term Chebyshev reproduces.
  std::vector<double> wiggle(s.grid.size());
  // Without a misfit any weights would give the same coefficients, and a fit with wrong weights
  // would still pass. With the sine added, the solution depends on the weights, so the comparison
  // tests them.
  for (std::size_t i = 0; i < s.grid.size(); ++i) wiggle[i] = 30.0 * std::sin(0.37 * s.grid[i]);
  auto at_scale = phase.definition();
  at_scale.scale = Synthetic::kScale;
  const auto true_phase = phase.with_definition(at_scale).value();
  const model::PatternRecord pattern = observed_pattern(s, profile, true, wiggle);

  const auto fitted = fitted_residual_background(pattern, instrument, position, true_phase, policy);
  ASSERT_TRUE(fitted.has_value()) << fitted.error().message();
  EXPECT_EQ(fitted->domain_deg(), (std::array<double, 2>{19.0, 153.0}));
  // Householder QR of the 1/σ-weighted Chebyshev design against the target.
  const auto n = static_cast<Eigen::Index>(s.grid.size());
  Eigen::MatrixXd design(n, 3);
  Eigen::VectorXd target(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const auto k = static_cast<std::size_t>(i);
    // The constants are the neutron bounds: 19 + 153 = 172 and 153 − 19 = 134.
    const double t = (2.0 * s.grid[k] - 172.0) / 134.0;
    // Scaling a row and its target by 1/σ makes plain least squares minimize Σ (misfit / σ)².
    const double w = 1.0 / (*pattern.uncertainty())[k];
    design.row(i) << w, w * t, w * (2.0 * t * t - 1.0);
    // What is left of the observation once the true phase and the fixed background are taken off.
    // It is built from the known parts, so the reference does not depend on the code under test.
    target(i) = w * (s.residual[k] + wiggle[k]);
  }
  // QR works on the design matrix itself and does not form the normal equations, which would
  // square its condition number.
  const Eigen::VectorXd reference = design.colPivHouseholderQr().solve(target);
  for (Eigen::Index j = 0; j < 3; ++j) {
    // The tolerance is relative for large coefficients and stays at 1e-8 for one near zero.
    EXPECT_NEAR(fitted->coefficients()[static_cast<std::size_t>(j)], reference(j), 1e-8 * (1.0 + std::abs(reference(j))));
  }

  // Starts from the unit-scale phase. The pattern still holds the residual term and the sine,
  // which the estimate takes for signal, so only a positive value is asked for and not 2.5. The
  // phase must also keep its lattice domain, which is_dynamic shows.
  const auto scaled = estimated_scale(pattern, instrument, position, phase, policy);
  ASSERT_TRUE(scaled.has_value()) << scaled.error().message();
  EXPECT_TRUE(scaled->is_dynamic());
  EXPECT_GT(scaled->definition().scale, 0.0);
}

TEST(Pbso4PublishedPatterns, SelectionsAndXrayPhase) {
  SKIP_WITHOUT_DATASET("gsasii-pbso4-cw");
  const auto dir = datasets_dir() / "gsasii-pbso4-cw";
  const auto cif = io::read_cif_file(dir / "PbSO4-Wyckoff.cif", std::nullopt, true, kPbso4CifLimits);
  ASSERT_TRUE(cif.has_value()) << cif.error().message();
  const auto xray_phase = fixed_xray_phase(cif->structure);
  ASSERT_TRUE(xray_phase.has_value()) << xray_phase.error().message();
  EXPECT_EQ(xray_phase->reflection_count(), 383u);

  // Each pattern over its interval: the sample count, the end points and,
  // for the X-ray pattern, the Smooth Bruckner point count.
  const struct {
    // A case without a smoothing count skips that check. The mean X-ray step is 142.4 / 5696 =
    // 0.025°, yet 39 points are expected and not 40: the quotient falls short of 40 and is
    // truncated.
    const char* file;
    double lower_deg;
    double upper_deg;
    std::size_t samples;
    std::optional<std::uint64_t> smoothing;
  } patterns[] = {
      {"PBSO4.XRA", 16.0, 158.4, 5697, 39},
      {"PBSO4.CWN", 19.0, 153.0, 2681, std::nullopt},
  };
  for (const auto& p : patterns) {
    SCOPED_TRACE(p.file);
    const auto read = io::read_powder_file(dir / p.file, io::PowderFormat::GsasStd, 1, kPbso4PatternMaxBytes,
                                           kPbso4PatternMaxRows);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    const auto selected = selected_pattern(read->pattern, p.lower_deg, p.upper_deg);
    ASSERT_TRUE(selected.has_value());
    EXPECT_EQ(selected->sample_count(), p.samples);
    // Exact equality holds only if the reader yields the very doubles of the limits. An end point
    // off by one rounding step could fall outside the closed interval and change the sample count.
    EXPECT_EQ(selected->x_deg().front(), p.lower_deg);
    EXPECT_EQ(selected->x_deg().back(), p.upper_deg);
    if (p.smoothing) {
      EXPECT_EQ(smoothing_points(selected->x_deg()).value(), *p.smoothing);
    }
  }
}

}  // namespace
}  // namespace velkarinth::validation
