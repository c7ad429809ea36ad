/*
 * Checks patterns in which each reflection contributes one peak per wavelength component, against
 * the Bragg law, the single-wavelength accumulation and numeric differences. A test builds a grid,
 * positions with intensities and a borrowed view of wavelengths, then hands them to the accumulate
 * functions together with an instrument. Results hold the pattern, a local Jacobian with two
 * columns per window sample, and a global Jacobian stored row after row. Five instrument rows come
 * first, then two axial rows in FCJ calls, then a wavelength-ratio and an intensity-ratio row for
 * a second component. Failures are mostly compared by their exact message.
 */
#include "profiles/cw_components.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "cw_test_support.hpp"

namespace velkarinth::profiles {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Component zero must agree with the instrument's reference wavelength, so this constant and the
// wavelength inside kInstrument have to change together: ErrorsAndSupportSamples shows that a
// relative difference of 2^-40 is already refused.
constexpr double kKalpha1 = 1.5405929;
constexpr double kKalpha2 = 1.5444274;
using testing::grid_values;
using testing::kInstrument;

// The view borrows the lists: pass lists that outlive it (temporaries only
// within one full expression).
WavelengthComponentsView view(const std::vector<double>& wavelengths, const std::vector<double>& intensities) {
  auto components = WavelengthComponentsView::create(wavelengths, intensities);
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and do not compile in
  // a function that returns one.
  EXPECT_TRUE(components);
  return *components;
}

TEST(WavelengthComponentsView, ValidationOrder) {
  struct Case {
    std::vector<double> wavelengths, intensities;
    const char* message;
  };
  // The third row has two faults at component 1, a zero wavelength and a NaN intensity, and fixes
  // that wavelengths are checked first. In the last row both intensities pass the non-negative
  // check, so what fails is the extra demand on index 0: intensity ratios such as r1/r0 divide by
  // it.
  const Case cases[] = {
      {{1.5, 1.6}, {1.0}, "wavelength and relative-intensity arrays must have equal length"},
      {{}, {}, "at least one wavelength component is required"},
      {{1.5, 0.0}, {1.0, kNaN}, "wavelength component 1 must be positive and finite"},
      {{1.5, 1.6}, {1.0, -1.0}, "relative intensity component 1 must be non-negative and finite"},
      {{1.5, 1.6}, {0.0, 1.0}, "reference component relative intensity must be positive"},
  };
  for (const auto& c : cases) {
    const auto components = WavelengthComponentsView::create(c.wavelengths, c.intensities);
    ASSERT_FALSE(components) << c.message;
    EXPECT_EQ(components.error().message(), c.message);
  }
  // Negative zero compares equal to zero, so it counts as non-negative; a check of the sign bit
  // would refuse it. A component other than the reference may have no intensity.
  const std::vector<double> wavelengths{1.5, 1.6}, intensities{1.0, -0.0};
  EXPECT_TRUE(WavelengthComponentsView::create(wavelengths, intensities));
}

// Silicon (a = 5.431020511 Å, NIST SRM 640c): the (111) line with Cu Kα1/Kα2.
TEST(CwComponents, SiliconDoubletPositions) {
  // For a cubic lattice the (111) spacing is a/√(1+1+1), here about 3.1356 Å. The Bragg law λ =
  // 2d·sinθ then gives sinθ ≈ 0.24566, θ ≈ 14.221° and 2θ ≈ 28.442°.
  const double d111 = 5.431020511 / std::sqrt(3.0);
  const double two_theta = 2.0 * std::asin(kKalpha1 / (2.0 * d111)) * 180.0 / std::numbers::pi;
  EXPECT_NEAR(two_theta, 28.442, 0.0005);
  const auto values = grid_values(27.5, 29.5, 0.002);
  const auto grid = *GridView::create(values);
  const std::vector<double> positions{two_theta};
  const std::vector<double> wavelengths{kKalpha1, kKalpha2}, relative{2.0, 1.0};
  const auto components = view(wavelengths, relative);
  // Weights are relative intensities over their sum, 2/(2+1) and 1/(2+1). Both axial ratios are
  // zero, which sets these prepared peaks beside the accumulation without axial arguments further
  // down.
  const auto batch = cw_components::prepare_batch(grid, positions, kInstrument, components, 0.0, 0.0, 20.0);
  ASSERT_TRUE(batch) << batch.error().message();
  ASSERT_EQ(batch->components.size(), 2u);
  // Exact equality on purpose: the reference component keeps the position it was given.
  // Recomputing it through sine and arcsine could alter the last bits.
  EXPECT_EQ(batch->components[0].fcj.position_deg, two_theta);
  EXPECT_NEAR(batch->components[1].fcj.position_deg, 28.514, 0.0005);
  // Doubles between 0.5 and 1 lie about 1.1e-16 apart, so this tolerance accepts just the double
  // nearest to the quotient. For 1/3 the spacing is half of that and one neighbour on either side
  // would still pass.
  EXPECT_NEAR(batch->weights[0], 2.0 / 3.0, 1e-16);
  EXPECT_NEAR(batch->weights[1], 1.0 / 3.0, 1e-16);

  // The pattern is 2/3 of the Kα1 peak plus 1/3 of the Kα2 peak, each with
  // the instrument's widths at its own angle.
  const std::vector<double> intensities{100.0};
  const auto reflections = *CwReflectionBatchView::create(positions, intensities);
  const auto result = accumulate_cw_components_batch(grid, reflections, kInstrument, components, 20.0);
  ASSERT_TRUE(result);
  const double second = 2.0 * std::asin(kKalpha2 / (2.0 * d111)) * 180.0 / std::numbers::pi;
  const auto first_peak = *CwProfileParameters::from_instrument(kInstrument, two_theta);
  const auto second_peak = *CwProfileParameters::from_instrument(kInstrument, second);
  // The analytic sum has tails at every sample, while the accumulation leaves out what lies beyond
  // its windows. The comparison therefore needs windows of 20 FWHM that reach across the whole
  // two-degree grid from both peaks.
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double expected = 100.0 * (2.0 / 3.0 * first_peak.tch.evaluate(values[i] - two_theta).value +
                                     1.0 / 3.0 * second_peak.tch.evaluate(values[i] - second).value);
    EXPECT_NEAR(result->values[i], expected, 1e-9) << values[i];
  }
}

// The intensities 2:1 and 1:0.5 give the same weights, as 2/3 and 1/1.5 are one quotient. Scaling
// by a power of two does not round, so the results can be compared for equality instead of
// closeness. A factor such as 3 would not promise that.
TEST(CwComponents, IntensityScaleDoesNotMatter) {
  const auto values = grid_values(27.5, 29.5, 0.01);
  const auto grid = *GridView::create(values);
  const std::vector<double> positions{28.0, 28.6}, intensities{10.0, 4.0};
  const auto reflections = *CwReflectionBatchView::create(positions, intensities);
  const auto one = accumulate_cw_fcj_components_batch(grid, reflections, kInstrument,
                                                      view({kKalpha1, kKalpha2}, {2.0, 1.0}), 0.02, 0.01, 20.0);
  const auto other = accumulate_cw_fcj_components_batch(grid, reflections, kInstrument,
                                                        view({kKalpha1, kKalpha2}, {1.0, 0.5}), 0.02, 0.01, 20.0);
  ASSERT_TRUE(one && other);
  EXPECT_EQ(one->values, other->values);
  EXPECT_EQ(one->local_jacobian, other->local_jacobian);
  EXPECT_EQ(one->global_jacobian->values, other->global_jacobian->values);
  EXPECT_EQ(one->global_jacobian->parameter_count, 9u);
}

TEST(CwComponents, OneComponentIsTheSingleWavelengthAccumulation) {
  const auto values = grid_values(20.0, 40.0, 0.013);
  const auto grid = *GridView::create(values);
  const std::vector<double> positions{25.0, 31.3, 31.5}, intensities{10.0, -3.0, 4.0};
  const auto reflections = *CwReflectionBatchView::create(positions, intensities);
  const auto single = accumulate_cw_batch(grid, reflections, kInstrument, 15.0);
  const auto components = accumulate_cw_components_batch(grid, reflections, kInstrument, view({kKalpha1}, {7.0}), 15.0);
  ASSERT_TRUE(single && components);
  EXPECT_EQ(components->support_starts, single->support_starts);
  EXPECT_EQ(components->support_offsets, single->support_offsets);
  EXPECT_EQ(components->values, single->values);
  EXPECT_EQ(components->local_jacobian, single->local_jacobian);
  EXPECT_EQ(components->global_jacobian->parameter_count, 5u);
  EXPECT_EQ(components->global_jacobian->values, single->global_jacobian->values);
}

TEST(CwComponents, ZeroIntensityComponentKeepsItsIntensityRow) {
  const auto values = grid_values(27.5, 29.5, 0.01);
  const auto grid = *GridView::create(values);
  const std::vector<double> positions{28.4}, intensities{10.0};
  const auto reflections = *CwReflectionBatchView::create(positions, intensities);
  const auto with_zero = accumulate_cw_components_batch(grid, reflections, kInstrument,
                                                        view({kKalpha1, kKalpha2}, {1.0, 0.0}), 20.0);
  const auto single = accumulate_cw_batch(grid, reflections, kInstrument, 20.0);
  ASSERT_TRUE(with_zero && single);
  const std::size_t n = values.size();
  const auto& global = with_zero->global_jacobian->values;
  ASSERT_EQ(with_zero->global_jacobian->parameter_count, 7u);
  double largest = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_NEAR(with_zero->values[i], single->values[i], 1e-12);
    EXPECT_EQ(global[5 * n + i], 0.0);  // wavelength ratio of a line without intensity
    // The peak magnitude of this row also sets the scale of the tolerance in the difference check
    // below.
    largest = std::max(largest, std::abs(global[6 * n + i]));
  }
  EXPECT_GT(largest, 1.0);  // I·w0·(value_1 − V) does not vanish
  // One-sided difference in the intensity ratio r1/r0 from 0.
  const double h = 1e-7;
  // The step goes upward because a relative intensity of -h is refused. With V(r) = (v0 + r·v1)/(1
  // + r), the quotient is (v1 − v0)/(1 + h) times the intensity, which misses the derivative at
  // zero by one part in 10^7, well inside the 1e-5 allowed.
  const auto shifted = accumulate_cw_components_batch(grid, reflections, kInstrument,
                                                      view({kKalpha1, kKalpha2}, {1.0, h}), 20.0);
  ASSERT_TRUE(shifted);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_NEAR(global[6 * n + i], (shifted->values[i] - with_zero->values[i]) / h, 1e-5 * largest) << i;
  }
}

// Every global row and the local position column against central differences.
TEST(CwComponents, DerivativesMatchCentralDifferences) {
  const auto values = grid_values(27.0, 30.0, 0.01);
  const auto grid = *GridView::create(values);
  const std::size_t n = values.size();
  const std::vector<double> intensities{10.0};
  struct Inputs {
    ConstantWavelengthInstrument instrument = kInstrument;
    double position = 28.4, sample = 0.02, detector = 0.008, second_wavelength = kKalpha2, second_intensity = 0.5;
  };
  // Runs the whole calculation for one set of inputs. The lists behind the component view are
  // locals here and stay alive through the accumulation, and the result is returned by value.
  const auto run = [&](const Inputs& in) {
    const std::vector<double> positions{in.position}, wavelengths{kKalpha1, in.second_wavelength},
        relative{1.0, in.second_intensity};
    const auto reflections = *CwReflectionBatchView::create(positions, intensities);
    auto result = accumulate_cw_fcj_components_batch(grid, reflections, in.instrument, view(wavelengths, relative),
                                                     in.sample, in.detector, 30.0);
    EXPECT_TRUE(result);
    return *result;
  };
  const Inputs base_inputs;
  const auto base = run(base_inputs);
  ASSERT_EQ(base.global_jacobian->parameter_count, 9u);
  using Setter = void (*)(Inputs&, double);
  struct Row {
    std::size_t row;
    Setter shift;
    double step;
    double scale;  // d(parameter)/d(shifted input)
  };
  // Rows follow the global Jacobian's order: instrument 0 to 4, axial ratios 5 and 6, wavelength
  // ratio 7, intensity ratio 8. The lambdas capture nothing, which lets them convert to the plain
  // function pointer of Setter.
  const Row rows[] = {
      {0, [](Inputs& in, double h) { in.instrument.u_deg2 += h; }, 1e-7, 1.0},
      {1, [](Inputs& in, double h) { in.instrument.v_deg2 += h; }, 1e-7, 1.0},
      {2, [](Inputs& in, double h) { in.instrument.w_deg2 += h; }, 1e-8, 1.0},
      {3, [](Inputs& in, double h) { in.instrument.x_width_deg += h; }, 1e-7, 1.0},
      {4, [](Inputs& in, double h) { in.instrument.y_width_deg += h; }, 1e-7, 1.0},
      {5, [](Inputs& in, double h) { in.sample += h; }, 1e-7, 1.0},
      {6, [](Inputs& in, double h) { in.detector += h; }, 1e-7, 1.0},
      {7, [](Inputs& in, double h) { in.second_wavelength += h; }, 1e-8, kKalpha1},
      {8, [](Inputs& in, double h) { in.second_intensity += h; }, 1e-6, 1.0},
  };
  for (const auto& r : rows) {
    Inputs up = base_inputs, down = base_inputs;
    r.shift(up, r.step);
    r.shift(down, -r.step);
    const auto plus = run(up), minus = run(down);
    double largest = 0.0;
    // Row r occupies the n elements from r·n on.
    for (std::size_t i = 0; i < n; ++i) largest = std::max(largest, std::abs(base.global_jacobian->values[r.row * n + i]));
    // A row of zeros would agree with a numeric difference of zeros, so a parameter without effect
    // would otherwise go unnoticed.
    EXPECT_GT(largest, 0.0) << "row " << r.row;
    for (std::size_t i = 0; i < n; i += 3) {
      // Row 7 is the derivative by λ1/λ0 while the shift changes λ1. As λ1 = λ0·ratio, the
      // difference by λ1 is multiplied by λ0 = 1.5405929. The intensity ratio needs no factor
      // because r0 is 1.
      const double numeric = (plus.values[i] - minus.values[i]) / (2 * r.step) * r.scale;
      EXPECT_NEAR(base.global_jacobian->values[r.row * n + i], numeric, 2e-5 * largest) << "row " << r.row << " sample " << i;
    }
  }
  // Shifting the reflection moves both of its peaks, since the second follows the first through
  // the Bragg law; the local column must hold this total change.
  Inputs up = base_inputs, down = base_inputs;
  up.position += 1e-6;
  down.position -= 1e-6;
  const auto plus = run(up), minus = run(down);
  const std::size_t start = base.support_starts[0];
  for (std::size_t j = 0; j < base.support_offsets[1]; ++j) {
    const double numeric = (plus.values[start + j] - minus.values[start + j]) / 2e-6;
    EXPECT_NEAR(base.local_jacobian[j * 2 + 1], numeric, 1e-4 * (1 + std::abs(numeric))) << j;
    // There is one reflection, so the pattern in its window is its intensity times column 0, with
    // nothing added by a neighbour.
    EXPECT_EQ(base.values[start + j], 10.0 * base.local_jacobian[j * 2]);
  }
}

TEST(CwComponents, ErrorsAndSupportSamples) {
  const auto values = grid_values(20.0, 140.0, 0.05);
  const auto grid = *GridView::create(values);
  const std::vector<double> positions{30.0, 120.0}, intensities{1.0, 1.0};
  const auto reflections = *CwReflectionBatchView::create(positions, intensities);

  // Doubling the wavelength doubles sinθ. At 30° this gives 2·0.259 = 0.518, which still has an
  // angle; at 120° it gives 2·0.866 = 1.732, which has none, so the error names reflection 1.
  auto result = accumulate_cw_components_batch(grid, reflections, kInstrument, view({kKalpha1, 2 * kKalpha1}, {1, 1}),
                                               10.0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CwComponentsBatchError::outside_bragg_domain(1, 1));
  EXPECT_EQ(result.error().message(), "wavelength component 1 is outside the Bragg domain for reflection 1");

  // 2^-50 is about 9e-16 and 2^-40 about 9e-13. The pair brackets the relative mismatch allowed
  // between component zero and the instrument: rounding noise passes, a real difference does not.
  EXPECT_TRUE(accumulate_cw_components_batch(grid, reflections, kInstrument,
                                             view({kKalpha1 * (1 + std::ldexp(1.0, -50))}, {1}), 10.0));
  result = accumulate_cw_components_batch(grid, reflections, kInstrument,
                                          view({kKalpha1 * (1 + std::ldexp(1.0, -40))}, {1}), 10.0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "component zero wavelength must match the instrument reference wavelength");

  auto no_wavelength = kInstrument;
  no_wavelength.wavelength_angstrom = 0.0;
  // This call takes no component list, and the instrument's zero wavelength is reported as a fault
  // of component 0. The next call brings a valid list, so the same zero comes back as an
  // instrument error.
  result = accumulate_cw_fcj_batch(grid, reflections, no_wavelength, 0.01, 0.01, 10.0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "invalid wavelength components: wavelength component 0 must be positive and finite");
  result = accumulate_cw_components_batch(grid, reflections, no_wavelength, view({kKalpha1}, {1}), 10.0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CwComponentsBatchError::instrument(CwError::invalid_wavelength()));
  result = accumulate_cw_components_batch(grid, reflections, kInstrument, view({kKalpha1}, {1}), -1.0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "support_fwhm must be positive and finite");

  result = accumulate_cw_fcj_batch(grid, reflections, kInstrument, -0.01, 0.01, 10.0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "FCJ component 0 for reflection 0 is invalid: FCJ axial ratios must be non-negative and finite");
  // The term U·tan²θ grows steeply with angle: tan²15° ≈ 0.072 but tan²60° = 3. The changed U thus
  // takes about 0.00004 from the variance of reflection 0 and 0.0015 from that of reflection 1,
  // and the latter is the one refused.
  auto shrinking = kInstrument;
  shrinking.u_deg2 = -0.0005;  // σ² < 0 at the Kα2 angle of the high-angle reflection
  result = accumulate_cw_components_batch(grid, reflections, shrinking, view({kKalpha1, kKalpha2}, {1, 1}), 10.0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CwComponentsBatchError::Kind::Component);
  EXPECT_EQ(result.error().reflection_index(), 1u);
  EXPECT_EQ(result.error().message(),
            "CW component 0 for reflection 1 is invalid: derived Gaussian variance must be positive and finite");

  // Named lists, because the view is used in two statements and temporaries would be gone after
  // the first.
  const std::vector<double> wavelengths{kKalpha1, kKalpha2}, relative{1.0, 0.5};
  const auto components = view(wavelengths, relative);
  const auto accumulation =
      accumulate_cw_fcj_components_batch(grid, reflections, kInstrument, components, 0.02, 0.01, 10.0);
  // The count must be the accumulation's last offset, the total of window samples, so that a
  // caller can size the local list of two values per sample beforehand.
  const auto samples = cw_components_support_samples(grid, positions, kInstrument, components, 0.02, 0.01, 10.0);
  ASSERT_TRUE(accumulation) << accumulation.error().message();
  ASSERT_TRUE(samples);
  EXPECT_EQ(*samples, accumulation->support_offsets.back());
  EXPECT_EQ(accumulation->local_jacobian.size(), 2 * *samples);
}

}  // namespace
}  // namespace velkarinth::profiles
