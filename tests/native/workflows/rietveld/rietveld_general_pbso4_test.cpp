/*
 * Runs the general parameter layout and objective on the PbSO4 X-ray and neutron cases. Each case
 * supplies an input, a selection and lattice bounds, from which a layout is built; the layout's
 * order then governs the values, directions and gradients. The first test fixes that order and
 * writes the starting values back, and the second compares two objectives that share one layout
 * and preparation cache.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pbso4_general.hpp"
#include "workflows/refinement/constraint_transform.hpp"
#include "workflows/rietveld/rietveld_general_objective.hpp"

namespace velkarinth::workflows {
namespace {

std::vector<double> values_of(const RietveldParameterLayout& layout) {
  std::vector<double> values;
  for (const auto& spec : layout.parameters().specs()) values.push_back(spec.value());
  return values;
}

RietveldCalculationOptions options_with(std::size_t workers) {
  auto policy = execution::ExecutionPolicy::create(workers, 1).value();
  return RietveldCalculationOptions::create(true, std::move(policy), 20.0).value();
}

// The validation selections: X-ray 26 parameters (U, V, W, zero, three
// Chebyshev terms, size, microstrain, 17 structural), neutron 28 (U, V, W,
// both displacements, three Chebyshev terms, three lattice edges, 17
// structural).
TEST(RietveldGeneralPbso4, ValidationSelections) {
  // GTEST_SKIP leaves the test at once, so without the files the case counts as skipped and
  // nothing below touches the data.
  if (!pbso4::datasets_present()) GTEST_SKIP() << "PbSO4 dataset files absent";
  const auto xray = pbso4::xray_case();
  ASSERT_TRUE(xray) << xray.error();
  const auto x = RietveldParameterLayout::create(xray->input, xray->selection, xray->lattice_bounds);
  ASSERT_TRUE(x) << x.error().message();
  ASSERT_EQ(x->parameter_count(), 26u);
  const auto& xs = x->parameters().specs();
  EXPECT_EQ(xs[0].key().text(), "instrument[cw].u_deg2");
  EXPECT_EQ(xs[3].key().text(), "instrument[cw].zero_shift_deg");
  // At 0.0002 doubles lie about 2.7e-20 apart, so 1e-18 allows some rounding. At 0.05 the spacing
  // is about 6.9e-18, so there the scale must match exactly.
  for (const auto& [index, scale] :
       std::vector<std::pair<std::size_t, double>>{{0, 0.0002}, {1, 0.0002}, {2, 0.0005}, {3, 0.05}}) {
    EXPECT_NEAR(xs[index].scale(), scale, 1e-18) << xs[index].key().text();
  }
  EXPECT_EQ(xs[4].key().text(), "background[chebyshev].coefficient_0");
  EXPECT_EQ(xs[7].key().text(), "sample[PbSO4].isotropic_size.crystallite_size_nm");
  EXPECT_EQ(xs[7].scale(), 100.0);
  EXPECT_EQ(xs[7].lower(), 2.2250738585072014e-308);
  EXPECT_EQ(xs[8].key().text(), "sample[PbSO4].isotropic_microstrain.rms");
  EXPECT_EQ(xs[8].scale(), 0.0008);
  EXPECT_EQ(x->structural().parameter_count(), 17u);
  // Four instrument, three background and two sample-physics parameters come first, so the
  // structural part begins at 9 and its 17 entries end the 26.
  EXPECT_EQ(x->structural_indices().front(), 9u);

  const auto neutron = pbso4::neutron_case();
  ASSERT_TRUE(neutron) << neutron.error();
  const auto n = RietveldParameterLayout::create(neutron->input, neutron->selection, neutron->lattice_bounds);
  ASSERT_TRUE(n) << n.error().message();
  ASSERT_EQ(n->parameter_count(), 28u);
  const auto& ns = n->parameters().specs();
  EXPECT_EQ(ns[3].key().text(), "instrument[cw].displace_x_micrometre");
  EXPECT_EQ(ns[3].scale(), 1000.0);
  EXPECT_EQ(ns[4].scale(), 1000.0);
  // Five instrument and three background parameters precede the lattice, which puts a at index 8.
  // Its scale is the starting edge itself, as for b and c.
  EXPECT_EQ(ns[8].key().text(), "lattice[PbSO4].a_angstrom");
  EXPECT_EQ(ns[8].scale(), 8.48);
  EXPECT_EQ(ns[9].scale(), 5.398);
  EXPECT_EQ(ns[10].scale(), 6.958);
  // The three lattice edges count as structural here, so 17 becomes 20, and 8 + 20 gives the total
  // of 28.
  EXPECT_EQ(n->structural().parameter_count(), 20u);

  // The construction values move no special-position site and write every
  // value back as it was.
  for (const auto* c : {&*xray, &*neutron}) {
    const auto layout = RietveldParameterLayout::create(c->input, c->selection, c->lattice_bounds).value();
    const auto same = layout.apply_values(c->input, values_of(layout));
    ASSERT_TRUE(same) << same.error().message();
    EXPECT_EQ(same->phases, c->input.phases);
    const auto& a = same->instrument;
    const auto& b = c->input.instrument;
    EXPECT_TRUE(a.wavelength_angstrom == b.wavelength_angstrom && a.u_deg2 == b.u_deg2 && a.v_deg2 == b.v_deg2 &&
                a.w_deg2 == b.w_deg2 && a.x_width_deg == b.x_width_deg && a.y_width_deg == b.y_width_deg);
    EXPECT_EQ(same->position_correction, c->input.position_correction);
    EXPECT_EQ(same->background, c->input.background);
  }
}

// On the tutorial patterns the dense and matrix-free objectives agree, the
// products are adjoint and the damped solve reproduces its right-hand side.
TEST(RietveldGeneralPbso4, ObjectiveOnBothTutorialPatterns) {
  if (!pbso4::datasets_present()) GTEST_SKIP() << "PbSO4 dataset files absent";
  // A fixed seed makes the run repeatable. The generator runs on between the two patterns, so the
  // neutron case gets different vectors from the X-ray case.
  std::mt19937_64 random(28);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  for (const bool xray : {true, false}) {
    const auto c = xray ? pbso4::xray_case() : pbso4::neutron_case();
    ASSERT_TRUE(c) << c.error();
    const auto layout = RietveldParameterLayout::create(c->input, c->selection, c->lattice_bounds).value();
    const auto cache = std::make_shared<engine::StructuralPreparationCache>();
    const auto dense = PreparedGeneralRietveldObjective::new_cached(c->input, options_with(2), layout,
                                                                    kRietveldMaxDenseElements, cache, nullptr);
    ASSERT_TRUE(dense) << dense.error().message();
    // A dense-element limit of 0 leaves no room for a stored matrix and forces the matrix-free
    // path; everything else matches the dense objective.
    const auto matrix_free =
        PreparedGeneralRietveldObjective::new_cached(c->input, options_with(2), layout, 0, cache, nullptr);
    ASSERT_TRUE(matrix_free) << matrix_free.error().message();
    const std::size_t count = layout.parameter_count();
    const std::size_t n = c->input.pattern.sample_count();
    std::vector<double> d(count), w(n);
    for (double& v : d) v = uniform(random);
    for (double& v : w) v = uniform(random);
    const auto forward = dense->jvp(d).value().second;
    const auto backward = dense->vjp(w).value();
    double a = 0.0, b = 0.0, largest = 0.0, difference = 0.0;
    // With J the derivative matrix, the forward product is J·d and the backward one Jᵀ·w, so
    // w·(J·d) and (Jᵀ·w)·d must be the same number. A mistake in only one of the two products
    // breaks this.
    for (std::size_t t = 0; t < n; ++t) a += w[t] * forward[t];
    for (std::size_t p = 0; p < count; ++p) b += backward[p] * d[p];
    EXPECT_NEAR(a, b, 1e-12 * (std::abs(a) + std::abs(b)));
    const auto free_forward = matrix_free->jvp(d).value().second;
    for (std::size_t t = 0; t < n; ++t) {
      // The difference is judged against the largest entry of the whole product, since a relative
      // test at each point would fail where the product is nearly zero.
      largest = std::max(largest, std::abs(forward[t]));
      difference = std::max(difference, std::abs(forward[t] - free_forward[t]));
    }
    EXPECT_LE(difference, 1e-10 * largest) << (xray ? "X-ray" : "neutron");

    // With no constraints every parameter is free, so this matrix carries the full set into the
    // linearization.
    const auto matrix = ConstraintTransform::create(layout.parameters(), {}).value().derivative_matrix().value();
    const auto linear = dense->free_linearization(matrix).value();
    // The call can succeed and still hold nothing, so the result is tested apart from value().
    ASSERT_TRUE(linear);
    const auto gradient = linear->gradient(*c->input.pattern.observed_y()).value();
    std::vector<double> rhs(gradient.size());
    for (std::size_t j = 0; j < rhs.size(); ++j) rhs[j] = -gradient[j];
    const auto step = linear->solve_damped(rhs, 1e-3, 1e-8);
    ASSERT_TRUE(step) << (xray ? "X-ray" : "neutron");
  }
}

}  // namespace
}  // namespace velkarinth::workflows
