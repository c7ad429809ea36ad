/*
 * Tests the derivative products of the complete powder-pattern objective, which joins a structural
 * part with extra columns for instrument, sample-physics, lattice and background parameters. An
 * input and a matching parameter layout give an objective; its forward product is compared with
 * finite differences of freshly calculated patterns, and the transposed, normal and constrained
 * products are then compared with the forward one. The same checks tie together the dense,
 * matrix-free and scale-basis routes, which must agree to rounding. The remaining tests fix the
 * bit-for-bit independence from the worker count, the refusal messages and the treatment of masked
 * samples.
 */
#include "workflows/rietveld/rietveld_general_objective.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "rietveld_general_test_support.hpp"
#include "rietveld_structure_test_support.hpp"
#include "workflows/refinement/constraint_transform.hpp"
#include "workflows/rietveld/rietveld_calculation.hpp"
#include "workflows/rietveld/rietveld_solver_kernels.hpp"

namespace velkarinth::workflows {
namespace {

using namespace general_test;
using structure_test::dot;
using structure_test::draw;
using structure_test::same_bits;
using Objective = PreparedGeneralRietveldObjective;

// Peak windows that cover the whole grid, so that no sample enters or leaves
// a window between the two points of a central difference.
RietveldCalculationOptions wide_options(std::size_t workers = 1) {
  auto settings = options(workers);
  settings.support_fwhm = 1000.0;
  return settings;
}

// Each call gets a new preparation cache, so two objectives under comparison share no prepared
// structure. A max_dense of 0 forces the matrix-free form, the default allows a stored Jacobian. A
// basis is passed as a plain pointer and stays the caller's.
Objective objective_of(const RietveldInput& input, const RietveldParameterLayout& layout,
                       std::size_t max_dense = kRietveldMaxDenseElements,
                       RietveldCalculationOptions settings = wide_options(),
                       const ScaleProfileBasis* basis = nullptr) {
  auto objective = Objective::new_cached(input, std::move(settings), layout, max_dense,
                                         std::make_shared<engine::StructuralPreparationCache>(), basis);
  EXPECT_TRUE(objective) << failure(objective);
  return std::move(*objective);
}

// The product of the Jacobian with this vector is its column p, which is how the tests read single
// columns, also from an objective that stores none.
std::vector<double> unit(std::size_t size, std::size_t p) {
  std::vector<double> e(size, 0.0);
  e[p] = 1.0;
  return e;
}

// The maximum norm; an empty span gives 0.
double largest(std::span<const double> v) {
  double m = 0.0;
  for (const double x : v) m = std::max(m, std::abs(x));
  return m;
}

struct Difference {
  std::vector<double> derivative;
  double step;
};

// The fourth-order central difference, step h,
// (−y(v + 2h e_p) + 8y(v + h e_p) − 8y(v − h e_p) + y(v − 2h e_p)) / 12h of the
// total calculated pattern, each point through the value write-back and a
// fresh calculation.
Difference central_difference(const RietveldInput& input, const RietveldParameterLayout& layout,
                              const RietveldCalculationOptions& settings, std::size_t p) {
  const auto values = values_of(layout);
  const auto& spec = layout.parameters().specs()[p];
  // The pattern is linear in a background coefficient: a long step keeps
  // rounding out; elsewhere 3e-5 scales balance rounding and truncation.
  const double h = (spec.key().module() == "background" ? 1e-2 : 3e-5) * spec.scale();
  const auto at = [&](double delta) {
    // Each point starts from the unshifted values, so the four shifts never add up and the other
    // parameters stay fixed.
    auto wanted = values;
    wanted[p] += delta;
    const auto moved = layout.apply_value_change(input, values, wanted);
    EXPECT_TRUE(moved) << failure(moved);
    return calculate_rietveld_pattern(*moved, settings).value().calculated_y;
  };
  const auto plus2 = at(2.0 * h);
  const auto plus = at(h);
  const auto minus = at(-h);
  const auto minus2 = at(-2.0 * h);
  Difference difference{std::vector<double>(plus.size()), h};
  for (std::size_t t = 0; t < plus.size(); ++t) {
    // The symmetric differences are taken first. For y = v this gives (8·2h − 4h) / 12h = 1, and
    // for y = v³ at 0 it gives (16h³ − 16h³) / 12h = 0: the cubic error of a simple central
    // difference cancels.
    difference.derivative[t] = (8.0 * (plus[t] - minus[t]) - (plus2[t] - minus2[t])) / (12.0 * h);
  }
  return difference;
}

// The largest deviation is divided by the largest reference value, not point by point, so samples
// where the reference passes through zero do not dominate. The reference must have a nonzero entry
// and be at least as long as the column.
double relative_error(std::span<const double> column, std::span<const double> reference) {
  double error = 0.0;
  for (std::size_t t = 0; t < column.size(); ++t) error = std::max(error, std::abs(column[t] - reference[t]));
  return error / largest(reference);
}

// Every column of the complete Jacobian, J e_p from jvp, against central
// differences: U, V, W, X, Y, λ, zero shift, both displacement kinds,
// background coefficients, every sample-physics parameter (size, both
// microstrains, Stephens coefficients and ζ, the March ratio), the cubic
// lattice variable chained into the Stephens and March cell columns, and the
// structure; under a Kα1/Kα2 spectrum too.
TEST(PreparedGeneralRietveldObjective, EveryColumnAgreesWithCentralDifferences) {
  // The geometries take turns because one input cannot carry both displacement kinds, and the
  // doublet has fixed wavelengths that are not refined.
  for (const Geometry geometry : {Geometry::BraggBrentanoAxial, Geometry::DebyeScherrer, Geometry::Doublet}) {
    const auto input = general_input(geometry, 0.05);
    const auto layout = layout_for(input, everything(geometry));
    const auto objective = objective_of(input, layout);
    ASSERT_TRUE(objective.dense_structural());
    for (std::size_t p = 0; p < layout.parameter_count(); ++p) {
      const auto key = layout.parameters().specs()[p].key().text();
      // The product returns a pair: the calculated pattern first, the directional derivative
      // second.
      const auto column = objective.jvp(unit(layout.parameter_count(), p)).value().second;
      const auto difference = central_difference(input, layout, wide_options(), p);
      // A column of zeros would mean that the parameter has no effect at this input, and the
      // comparison below would say nothing about it.
      EXPECT_GT(largest(column), 0.0) << key;
      EXPECT_LE(relative_error(column, difference.derivative), 1e-6) << key;
    }
  }
}

// The Scherrer width grows with λ at fixed 2θ: without the size row times
// −D/λ the wavelength column misses about a percent of its peak.
TEST(PreparedGeneralRietveldObjective, WavelengthColumnCarriesTheScherrerWidth) {
  const auto input = general_input(Geometry::BraggBrentanoAxial, 0.05);
  const auto layout = layout_for(input, everything(Geometry::BraggBrentanoAxial));
  const auto objective = objective_of(input, layout);
  // Positions in the layout that selects everything: U, V, W, X and Y take 0 to 4, so λ is 5. The
  // assertion on the name guards the size index, which would shift if parameters were added before
  // it.
  const std::size_t wavelength = 5;
  const std::size_t size = 11;
  ASSERT_EQ(layout.parameters().specs()[size].key().name(), "isotropic_size.crystallite_size_nm");
  const std::size_t count = layout.parameter_count();
  const auto column = objective.jvp(unit(count, wavelength)).value().second;
  const auto size_column = objective.jvp(unit(count, size)).value().second;
  const auto reference = central_difference(input, layout, wide_options(), wavelength).derivative;
  std::vector<double> without(column.size());
  for (std::size_t t = 0; t < column.size(); ++t) {
    // Takes the size contribution out of the column again. For a width λ/D the derivative by D is
    // −λ/D², and times −D/λ this is 1/D, the missing derivative by λ; adding D/λ times the size
    // column cancels exactly that term.
    without[t] = column[t] + kCrystalliteNm / kLambda * size_column[t];
  }
  EXPECT_LE(relative_error(column, reference), 1e-6);
  // The lower limit shows that the difference test is sharp enough to notice the missing term: it
  // must exceed the 1e-6 allowed above by a wide margin.
  EXPECT_GT(relative_error(without, reference), 3e-3);

  // Without a size model there is no such entry: the column is the engine's
  // wavelength row alone.
  auto plain = input;
  plain.phases[0] = plain.phases[0].replace_sample_physics(RietveldSamplePhysicsModel{IsotropicMicrostrain{1e-3}});
  const auto plain_layout = layout_for(plain, everything(Geometry::BraggBrentanoAxial));
  const auto plain_objective = objective_of(plain, plain_layout);
  // Index 5 still points at λ, because replacing the sample physics changes only the parameters
  // that come after the instrument ones.
  const auto plain_column = plain_objective.jvp(unit(plain_layout.parameter_count(), wavelength)).value().second;
  const auto plain_reference = central_difference(plain, plain_layout, wide_options(), wavelength).derivative;
  EXPECT_LE(relative_error(plain_column, plain_reference), 1e-6);
}

// The cubic variable's a, b and c entries into the Stephens and March cell
// columns merge into one column; the rest are one column per parameter.
TEST(PreparedGeneralRietveldObjective, ColumnsMergeByIndex) {
  const auto input = general_input(Geometry::BraggBrentanoAxial);
  const auto layout = layout_for(input, everything(Geometry::BraggBrentanoAxial));
  const auto objective = objective_of(input, layout);
  std::vector<std::size_t> indices;
  // Each entry pairs a parameter index with a full-length derivative column, one value per sample.
  for (const auto& [index, column] : objective.columns()) {
    indices.push_back(index);
    EXPECT_EQ(column.size(), input.pattern.sample_count());
  }
  // Instrument 0-7, sample physics 11-21, the lattice chain 22, background
  // 8-10.
  EXPECT_EQ(indices, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                               22, 8, 9, 10}));

  // With nothing but the phase scale selected there are no extra columns, so the complete product
  // has to reduce to the structural one.
  const auto bare_layout = layout_for(input, RietveldParameterSelection::create({.phase_scale = true}, {}, false,
                                                                                false).value());
  const auto bare = objective_of(input, bare_layout);
  EXPECT_TRUE(bare.columns().empty());
  std::mt19937_64 random(3);
  const auto d = draw(random, 1);
  const auto structural = bare.structural().jvp(d).value();
  const auto complete = bare.jvp(d).value();
  EXPECT_TRUE(same_bits(complete.first, structural.first));
  for (std::size_t t = 0; t < complete.second.size(); ++t) {
    // The pattern is compared bit for bit above, the derivative only to rounding level, relative
    // to its largest value.
    EXPECT_NEAR(complete.second[t], structural.second[t], 1e-12 * largest(structural.second));
  }
}

// w·(J d) = (Jᵀw)·d; the normal product is symmetric, equals Jᵀ W J v + λv
// and, through the constraint transform's D, the free linearization's
// AᵀA + λI; dense and matrix-free objectives agree.
TEST(PreparedGeneralRietveldObjective, ProductsAgree) {
  const auto input = general_input(Geometry::DebyeScherrer);
  const auto layout = layout_for(input, everything(Geometry::DebyeScherrer));
  const auto dense = objective_of(input, layout, kRietveldMaxDenseElements, options());
  // A dense limit of 0 means nothing is stored, so this objective computes the same products
  // without a Jacobian in memory.
  const auto matrix_free = objective_of(input, layout, 0, options());
  ASSERT_TRUE(dense.dense_structural());
  ASSERT_FALSE(matrix_free.dense_structural());
  const std::size_t count = layout.parameter_count();
  const std::size_t n = input.pattern.sample_count();
  std::mt19937_64 random(12);
  for (int trial = 0; trial < 3; ++trial) {
    const auto d = draw(random, count);
    const auto w = draw(random, n);
    const auto forward = dense.jvp(d).value();
    const auto backward = dense.vjp(w).value();
    // The two numbers are the same sum taken in two orders, so a mismatch shows that the forward
    // and transposed products do not belong to the same matrix. No outside reference is needed.
    // The tolerance grows with the numbers themselves, as rounding does.
    const double a = dot(w, forward.second);
    const double b = dot(backward, d);
    EXPECT_NEAR(a, b, 1e-12 * (std::abs(a) + std::abs(b)));

    const auto free_forward = matrix_free.jvp(d).value();
    const auto free_backward = matrix_free.vjp(w).value();
    EXPECT_LE(relative_error(free_forward.second, forward.second), 1e-10);
    EXPECT_LE(relative_error(free_forward.first, forward.first), 1e-10);
    EXPECT_LE(relative_error(free_backward, backward), 1e-10);

    const auto u = draw(random, count);
    const auto nu = dense.normal_product(u, 0.25).value();
    const auto nd = dense.normal_product(d, 0.25).value();
    EXPECT_NEAR(dot(d, nu), dot(u, nd), 1e-12 * (std::abs(dot(d, nu)) + 1.0));
    const auto manual = dense.vjp(dense.weight_samples(dense.jvp(u).value().second)).value();
    // Exact equality on purpose: the normal product has to be the same chain of forward product,
    // weighting and transposed product, with 0.25·u added at the end.
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(nu[i], manual[i] + 0.25 * u[i]);
  }

  // No constraints are given, so every parameter stays free and the derivative matrix is square.
  // It carries the scaling between free variables and physical values.
  const auto transform = ConstraintTransform::create(layout.parameters(), {}).value();
  const auto matrix = transform.derivative_matrix().value();
  const auto linear = dense.free_linearization(matrix).value();
  ASSERT_TRUE(linear);
  EXPECT_EQ(linear->free_count(), count);
  EXPECT_TRUE(same_bits(linear->calculation().calculated_y, dense.calculation().calculated_y));
  auto runtime = RefinementRuntime<int>::create(RefinementLimits::create(std::nullopt, 10, 1000, 10).value(),
                                                std::nullopt)
                     .value();
  // One operator applies D, the objective's normal product and Dᵀ in turn, the other uses the
  // stored weighted matrix A. Both add the damping 0.5 to the free variables, after D has been
  // applied; otherwise the two results would differ.
  const auto through_d = RietveldNormalOperator::product(dense, matrix, 0.5, runtime);
  const auto prepared = RietveldNormalOperator::prepared(*linear, 0.5);
  const auto v = draw(random, count);
  const auto p = through_d.apply(v).value();
  const auto q = prepared.apply(v).value();
  EXPECT_LE(relative_error(q, p), 1e-12);
  EXPECT_EQ(runtime.evaluations(), 0u);  // a dense objective charges nothing
  const auto diagonal = linear->normal_diagonal();
  for (std::size_t j = 0; j < count; ++j) {
    const auto e = unit(count, j);
    // The product with the unit vector e_j at zero damping gives column j of AᵀA, and its entry j
    // is the diagonal element.
    EXPECT_NEAR(linear->normal_product(e, 0.0).value()[j], diagonal[j], 1e-12 * diagonal[j]);
  }
  // Gradient: Aᵀ(s ⊙ r) equals the objective's JᵀW r through D.
  const auto [calculated, gradient] = dense.gradient().value();
  EXPECT_TRUE(same_bits(calculated, dense.calculation().calculated_y));
  const auto free_gradient = linear->gradient(*input.pattern.observed_y()).value();
  for (std::size_t j = 0; j < count; ++j) {
    // Without constraints D is diagonal here, so the chain rule is one factor per parameter. The
    // added 1 keeps the tolerance meaningful where a gradient entry is close to zero.
    EXPECT_NEAR(free_gradient[j], gradient[j] * matrix(j, j), 1e-10 * (std::abs(free_gradient[j]) + 1.0)) << j;
  }
}

TEST(PreparedGeneralRietveldObjective, OneAndEightWorkersGiveTheSameBits) {
  const auto input = general_input(Geometry::BraggBrentanoAxial);
  const auto layout = layout_for(input, everything(Geometry::BraggBrentanoAxial));
  // The two objectives differ in the worker count alone. Floating-point sums depend on their
  // order, so equal bits mean the work is split and combined in a way that does not depend on the
  // number of threads.
  const auto one = objective_of(input, layout, kRietveldMaxDenseElements, options(1));
  const auto eight = objective_of(input, layout, kRietveldMaxDenseElements, options(8));
  EXPECT_TRUE(same_bits(*one.dense_structural(), *eight.dense_structural()));
  ASSERT_EQ(one.columns().size(), eight.columns().size());
  for (std::size_t c = 0; c < one.columns().size(); ++c) {
    // The columns are compared by position, which relies on both objectives building them in the
    // same order.
    EXPECT_TRUE(same_bits(one.columns()[c].second, eight.columns()[c].second));
  }
  std::mt19937_64 random(8);
  const auto d = draw(random, layout.parameter_count());
  EXPECT_TRUE(same_bits(one.normal_product(d, 1.0).value(), eight.normal_product(d, 1.0).value()));
}

// Phase scales alone: the basis gives every later pattern without structure
// factors or profiles.
TEST(ScaleProfileBasis, AssemblesFreshPatternsAtAnyScales) {
  auto input = general_input(Geometry::Doublet);
  // A second phase with its own identity gives two scales to vary; with one phase a mix-up between
  // profiles would go unnoticed.
  input.phases.push_back(salt_phase(kLambda, "second").replace_sample_physics(std::nullopt));
  const auto layout =
      layout_for(input, RietveldParameterSelection::create({.phase_scale = true}, {}, false, false).value());
  // Eligibility is asked before the basis is created: the scales must be the refined parameters
  // and the stored profiles must stay within the element limit.
  ASSERT_TRUE(ScaleProfileBasis::eligible(input, layout));
  const auto basis = ScaleProfileBasis::create(input, layout, options());
  ASSERT_TRUE(basis) << failure(basis);
  // One stored profile per phase scale, each as long as the pattern.
  EXPECT_EQ(basis->profiles().size(), 2 * input.pattern.sample_count());
  std::mt19937_64 random(5);
  std::uniform_real_distribution<double> scales(0.1, 3.0);
  for (int trial = 0; trial < 3; ++trial) {
    const std::vector<double> values{scales(random), scales(random)};
    const auto moved = layout.apply_values(input, values).value();
    const auto fresh = calculate_rietveld_pattern(moved, options()).value();
    // The basis was made at the starting scales and is reused at the moved ones. That works
    // because the pattern is linear in each scale, so a change of scale leaves the profiles as
    // they are.
    const auto from_basis = objective_of(moved, layout, kRietveldMaxDenseElements, options(), &*basis);
    // Confirms that the basis was really used; otherwise the comparison below would set the
    // ordinary route against itself.
    EXPECT_TRUE(from_basis.from_scale_basis());
    EXPECT_LE(relative_error(from_basis.calculation().calculated_y, fresh.calculated_y), 1e-12);
    EXPECT_NEAR(from_basis.calculation().residuals.chi_square, fresh.residuals.chi_square,
                1e-12 * fresh.residuals.chi_square);
    const auto dense = objective_of(moved, layout, kRietveldMaxDenseElements, options());
    const auto d = draw(random, 2);
    EXPECT_LE(relative_error(from_basis.jvp(d).value().second, dense.jvp(d).value().second), 1e-12);
  }

  // A displacement parameter changes the structure factors and so the profiles themselves, which a
  // stored basis cannot follow.
  const auto everything_layout = layout_for(input, RietveldParameterSelection::create(
                                                       {.phase_scale = true, .u_iso = true}, {}, false, false)
                                                       .value());
  EXPECT_FALSE(ScaleProfileBasis::eligible(input, everything_layout));
  EXPECT_FALSE(ScaleProfileBasis::eligible(input, layout_for(input, RietveldParameterSelection{})));
  auto long_input = input;
  // 5,000,001 points: two scales make 10,000,002 elements, above 10^7.
  std::vector<double> x(5'000'001);
  // The step of 1e-5 keeps the grid strictly increasing, from 15 to 65 degrees.
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 15.0 + 1e-5 * static_cast<double>(i);
  // The length is saved first, because x is moved in the next call and the order in which its
  // arguments are evaluated is not fixed.
  const std::size_t n = x.size();
  long_input.pattern = model::PatternRecord::create(std::move(x), std::vector<double>(n, 1.0)).value();
  EXPECT_FALSE(ScaleProfileBasis::eligible(long_input, layout));
}

TEST(PreparedGeneralRietveldObjective, Failures) {
  const auto bragg = general_input(Geometry::BraggBrentanoAxial);
  const auto debye = general_input(Geometry::DebyeScherrer);
  // Returns the message alone, or "ok" on success. Neither a cache nor a basis is passed, so
  // creation has to work without both.
  const auto create = [](const RietveldInput& input, const RietveldParameterLayout& layout,
                         std::size_t max_dense = kRietveldMaxDenseElements) {
    return failure(Objective::new_cached(input, options(), layout, max_dense, nullptr, nullptr));
  };
  // Layouts made for another geometry than the objective's input.
  const auto wavelength = layout_for(bragg, RietveldParameterSelection::create({}, {Instrument::WavelengthAngstrom},
                                                                             false, false).value());
  auto doublet = general_input(Geometry::Doublet);
  EXPECT_EQ(create(doublet, wavelength), "fixed-spectrum component wavelengths cannot be refined");
  const auto displacement =
      layout_for(debye,
                 RietveldParameterSelection::create({}, {Instrument::DisplaceXMicrometre}, false, false).value());
  EXPECT_EQ(create(bragg, displacement), "selected Rietveld position parameter does not match the geometry");
  const auto background = layout_for(bragg, RietveldParameterSelection::create({}, {}, true, false).value());
  auto bare = bragg;
  bare.background.reset();
  EXPECT_EQ(create(bare, background), "background refinement requires an analytical background");
  auto wider = bragg;
  // Four coefficients, while the layout was made for the three of the original background, so
  // there would be more derivative rows than parameters.
  wider.background = BackgroundModel(ChebyshevBackground::create("chebyshev", {1, 2, 3, 4}, {15.0, 95.0}).value());
  EXPECT_EQ(create(wider, background), "native Rietveld background derivative shape is invalid");
  auto other = bragg;
  // The phase count stays the same and only the identity differs, so phases are matched by
  // identity and not by position.
  other.phases = {salt_phase(kLambda, "other")};
  EXPECT_EQ(create(other, background), "Rietveld parameter layout phase identities differ");
  // The same layout passes with its own input, even with no room for a dense matrix: going
  // matrix-free is a normal outcome and not an error.
  EXPECT_EQ(create(bragg, background, 0), "ok");

  const auto layout = layout_for(bragg, everything(Geometry::BraggBrentanoAxial));
  const auto objective = objective_of(bragg, layout, 0);
  EXPECT_FALSE(objective.dense_structural());
  const std::size_t count = layout.parameter_count();
  const std::size_t n = bragg.pattern.sample_count();
  // Lengths are checked against the parameter count for directions and the sample count for
  // weights; one element too many or too few is refused before any product is formed.
  EXPECT_EQ(failure(objective.jvp(std::vector<double>(count + 1))),
            "complete Rietveld value/direction length is wrong");
  EXPECT_EQ(failure(objective.vjp(std::vector<double>(n - 1))), "native Rietveld sample weight length is wrong");
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  for (const double damping : {-1.0, kNaN, std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(failure(objective.normal_product(std::vector<double>(count), damping)),
              "native Rietveld damping must be finite and non-negative");
  }
  std::mt19937_64 random(1);
  const auto v = draw(random, count);
  // Negative zero is an allowed damping, unlike −1, and must leave no trace in the result.
  EXPECT_TRUE(same_bits(objective.normal_product(v, -0.0).value(), objective.normal_product(v, 0.0).value()));
  // A matrix-free objective has no stored matrix to project, so the call succeeds with an empty
  // optional. Callers have to check for failure and for absence, and then use the product through
  // D instead.
  EXPECT_EQ(objective.free_linearization(RowMajorMatrix{std::vector<double>(count), count, 1}).value(),
            std::nullopt);
}

TEST(PreparedGeneralRietveldObjective, MaskedPointsWeighNothing) {
  auto input = general_input(Geometry::DebyeScherrer);
  const std::size_t n = input.pattern.sample_count();
  model::PatternMask mask(n, 1);
  mask[7] = 0;
  auto pattern = input.pattern;
  // The record is built anew from its own data with the mask added; 1 keeps a sample and 0
  // excludes it, here sample 7.
  input.pattern = model::PatternRecord::create(pattern.x_deg(), *pattern.observed_y(), *pattern.uncertainty(), mask,
                                               pattern.background_y())
                      .value();
  const auto layout = layout_for(input, everything(Geometry::DebyeScherrer));
  const auto objective = objective_of(input, layout, kRietveldMaxDenseElements, options());
  const auto weights = objective.weight_samples(std::vector<double>(n, 2.0));
  EXPECT_EQ(weights[7], 0.0);
  const double sigma = input.pattern.uncertainty()->at(8);
  // The weight is 1/σ², so an input of 2 gives 2/σ². The excluded neighbour gets exactly 0, not a
  // small number.
  EXPECT_EQ(weights[8], 2.0 / (sigma * sigma));
  const auto scale = objective.sample_scale();
  EXPECT_EQ(scale[7], 0.0);
  // The scale is 1/σ, the square root of the weight. Multiplying the rows of J D by it gives A,
  // and AᵀA then contains the weight 1/σ² once.
  EXPECT_EQ(scale[8], 1.0 / sigma);

  const auto transform = ConstraintTransform::create(layout.parameters(), {}).value();
  const auto matrix = transform.derivative_matrix().value();
  const auto linear = objective.free_linearization(matrix).value();
  ASSERT_TRUE(linear);
  // The matrix is stored column after column, n samples each, so j·n + 7 is the masked sample in
  // column j.
  for (std::size_t j = 0; j < linear->free_count(); ++j) EXPECT_EQ(linear->jacobian()[j * n + 7], 0.0);
  auto observed = *input.pattern.observed_y();
  const auto before = linear->gradient(observed).value();
  // A huge change at the masked sample must not move the gradient by a single bit, since its row
  // in A and its scale are both zero.
  observed[7] += 1e6;
  EXPECT_EQ(linear->gradient(observed).value(), before);
  observed.pop_back();
  EXPECT_EQ(failure(linear->gradient(observed)), "native Rietveld sample weight length is wrong");
  // Drops the last row, so the matrix has one row fewer than the layout has parameters while its
  // columns still fit.
  const auto short_matrix = RowMajorMatrix{std::vector<double>(matrix.values.begin(), matrix.values.end() -
                                                                  static_cast<std::ptrdiff_t>(matrix.columns)),
                                           matrix.rows - 1, matrix.columns};
  EXPECT_EQ(failure(objective.free_linearization(short_matrix)), "complete Rietveld value/direction length is wrong");
  EXPECT_EQ(failure(linear->normal_product(std::vector<double>(linear->free_count() + 1), 0.0)),
            "complete Rietveld value/direction length is wrong");
  std::mt19937_64 random(2);
  const auto v = draw(random, linear->free_count());
  // The prepared linearization follows the same damping rules as the objective: negative zero acts
  // like zero, and −1 is refused.
  EXPECT_TRUE(same_bits(linear->normal_product(v, -0.0).value(), linear->normal_product(v, 0.0).value()));
  EXPECT_EQ(failure(linear->normal_product(v, -1.0)), "native Rietveld damping must be finite and non-negative");
}

}  // namespace
}  // namespace velkarinth::workflows
