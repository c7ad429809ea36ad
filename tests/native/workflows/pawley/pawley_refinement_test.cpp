/*
 * Runs the Pawley refinement on synthetic patterns whose answer is known and checks the result
 * from several sides: against the true parameters, against a covariance and a non-negative
 * solution worked out here with Eigen, and against a second run that was interrupted and resumed.
 * The two-phase pattern is made once and shared by the recovery and resume tests, which copy it
 * before changing anything. Successful runs go through refine(), while expected refusals call the
 * library directly and compare the message.
 */
#include "workflows/pawley/cw_pawley.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cw_pawley_test_support.hpp"
#include "workflows/background/polynomial_background.hpp"

namespace velkarinth::workflows {
namespace {

using namespace pawley_test;

// A synthetic Cu Kα1 pattern of a bcc (Im-3m) and a tetragonal (P4/mmm)
// phase on a two-term background, with Poisson-like noise; the refinement
// starts from other cells, widths, background and intensities.
struct Recovery {
  // Holds the starting values together with the noisy observations; the true values are kept apart
  // in the map below.
  PawleyInput input;
  ParameterValues truth;
};

// The static is filled on the first call and then shared, so the costly evaluation happens once
// per process. The const reference makes a test copy the input before it alters it.
const Recovery& recovery() {
  static const Recovery made = [] {
    const std::vector<double> x = grid(25.0, 95.0, 0.02);
    auto cubic = value_of(PawleyPhase::from_domain(
        "W", domain_of("I m -3 m", {3.1635, 3.1635, 3.1635, 90, 90, 90}, {25.0, 95.0}, kCuKa1, 1000.0)));
    auto tetragonal = value_of(PawleyPhase::from_domain(
        "T", domain_of("P 4/m m m", {3.902, 3.902, 4.368, 90, 90, 90}, {25.0, 95.0}, kCuKa1, 1000.0)));
    const auto profile = instrument_of(0.005, -0.002, 0.0025, 0.02, 0.004);
    const auto background = BackgroundModel(value_of(PolynomialBackground::create("bg", {25.0, 0.0})));

    // Values the refinement should find, each different from its start: W has a = 3.1650 Å and
    // starts at 3.1635, the background starts at 25 and 0 instead of 30 and -5. The cubic phase
    // has a alone, the tetragonal one a and c.
    ParameterValues truth = {
        {key_of("lattice", "W", "a_angstrom"), 3.1650},
        {key_of("lattice", "T", "a_angstrom"), 3.9000},
        {key_of("lattice", "T", "c_angstrom"), 4.3700},
        {key_of("profile", "instrument", "u_deg2"), 0.004},
        {key_of("profile", "instrument", "w_deg2"), 0.003},
        {key_of("profile", "instrument", "x_deg"), 0.015},
        {key_of("background", "bg", "coefficient_0"), 30.0},
        {key_of("background", "bg", "coefficient_1"), -5.0},
    };
    for (const PawleyPhase* phase : {&cubic, &tetragonal}) {
      for (std::size_t r = 0; r < phase->reflection_count(); ++r) {
        // Spreads the intensities between 400 and 3200 in an order that is not monotonic and
        // repeats after nine reflections: r = 0 gives 400, r = 1 gives 2850, r = 2 gives 14 % 9 =
        // 5 and so 2150.
        truth[key_of("intensity", phase->id, phase->reflection_ids[r])] = 400.0 + 350.0 * static_cast<double>((r * 7) % 9);
      }
    }
    // The zero observations are placeholders: the model needs the x grid before there is anything
    // to observe. The noisy pattern replaces them further down.
    PawleyInput input = input_of(pattern_of(x, std::vector<double>(x.size(), 0.0)), profile, {cubic, tetragonal},
                                 background);
    // Frees the cells and three of the profile terms. The other profile terms stay held at the
    // value they have in the truth as well, so holding them adds no misfit. Intensities and
    // background keep the flag they came with.
    input.parameters = with_refined(input.parameters, [](const ParameterKey& key, bool refine) {
      if (key.module() == "pawley_lattice") return true;
      if (key.module() == "pawley_profile") return key.name() == "u_deg2" || key.name() == "w_deg2" || key.name() == "x_deg";
      return refine;
    });
    // A copy, so that the true values go into the calculated pattern and the returned input keeps
    // its displaced start.
    PawleyInput truth_input = input;
    truth_input.parameters = with_values(input.parameters, truth);
    const auto calculated =
        value_of(evaluate_pawley_with_storage(truth_input, packed(truth_input), false, 100'000'000, 12.0, false));
    auto [observed, sigma] = noisy(calculated.calculated_y, 20240611);
    input.pattern = pattern_of(x, observed, sigma);
    return Recovery{std::move(input), std::move(truth)};
  }();
  return made;
}

// Makes a new runtime for the call, so what a resumed run knows of earlier iterations comes from
// the checkpoint. value_of() expects success; a refusal has to be tested on
// refine_pawley_with_runtime itself.
CwPawleyResult refine(const PawleyInput& input, const PawleyOptions& options,
                      std::optional<CwPawleyCheckpoint> checkpoint = std::nullopt, std::uint64_t max_iterations = 200) {
  CwPawleyRuntime runtime = runtime_of(max_iterations);
  return value_of(refine_pawley_with_runtime(input, options, std::move(checkpoint), runtime));
}

// Free entries are value/scale, so the transform is rebuilt from the checkpoint's own parameters
// to turn them back into physical values before the lookup.
double value_at(const CwPawleyResult& result, const ParameterKey& key) {
  const auto transform = value_of(ConstraintTransform::create(result.checkpoint.input.parameters, {}));
  return value_of(transform.unpack(result.checkpoint.free, false)).at(key);
}

TEST(PawleyRefinement, RecoversASyntheticTwoPhasePattern) {
  const Recovery& data = recovery();
  const CwPawleyResult dense = refine(data.input, options_of(PawleySolverKind::Dense));
  ASSERT_EQ(dense.termination_reason, TerminationReason::Converged);
  ASSERT_TRUE(dense.diagnostics.convergence_criterion);
  EXPECT_EQ(dense.diagnostics.krylov_iterations, 0u);
  const std::size_t free_count = dense.checkpoint.free.size();
  EXPECT_EQ(dense.rank, free_count);
  EXPECT_EQ(dense.observed_free_parameters, free_count);
  EXPECT_TRUE(dense.active_bounds.empty());
  EXPECT_FALSE(dense.active_width_bounds);
  // The streamed limitation is read only if the assertion fails, the case in which a reason should
  // be present. On success the next line requires it to be empty.
  ASSERT_TRUE(dense.covariance) << *dense.covariance_limitation;
  EXPECT_FALSE(dense.covariance_limitation);
  // χ² per point near 1 for the noise the pattern carries.
  EXPECT_NEAR(dense.evaluation.reduced_chi_square, 1.0, 0.1);
  // The history begins with the χ² of the start and has to fall strictly from entry to entry. Its
  // last entry must equal the χ² of the returned evaluation exactly, so both describe the same
  // point.
  const auto& history = dense.checkpoint.chi_square_history;
  for (std::size_t k = 1; k < history.size(); ++k) EXPECT_LT(history[k], history[k - 1]);
  EXPECT_EQ(history.back(), dense.evaluation.chi_square);

  // Every refined value within five standard deviations of the truth; the
  // free vector holds value/scale, so σ(value) = scale·√cov.
  const ParameterSet& parameters = data.input.parameters;
  const auto transform = value_of(ConstraintTransform::create(parameters, {}));
  const auto& keys = transform.free_keys();
  for (std::size_t j = 0; j < keys.size(); ++j) {
    const auto truth = data.truth.find(keys[j]);
    if (truth == data.truth.end()) continue;
    const double scale = parameters.spec(keys[j])->scale();
    // The covariance is a flat n × n array, so entry j * n + j is the variance of free variable j.
    // With a variance of 0.04 and a scale of 0.5, σ is 0.1 and the permitted deviation 0.5.
    const double sigma = scale * std::sqrt(dense.covariance->values[j * free_count + j]);
    EXPECT_NEAR(value_at(dense, keys[j]), truth->second, 5.0 * sigma) << keys[j].text();
  }
  // An absolute limit besides the five σ, which would also widen with a poor covariance. The
  // starts are 0.0015 Å and 0.002 Å away from the truth, so a run that stayed there would fail.
  EXPECT_NEAR(value_at(dense, key_of("lattice", "W", "a_angstrom")), 3.165, 2e-4);
  EXPECT_NEAR(value_at(dense, key_of("lattice", "T", "c_angstrom")), 4.37, 2e-4);

  // The covariance is (JᵀW²J)⁻¹ of the final Jacobian (σ given, so s² = 1).
  ASSERT_TRUE(dense.evaluation.jacobian);
  const Eigen::MatrixXd& j = *dense.evaluation.jacobian;
  const auto& sigma = *data.input.pattern.uncertainty();
  Eigen::VectorXd w(j.rows());
  // Scaling row i by 1/σ turns the plain product below into JᵀW²J; solving against the identity
  // then gives its inverse.
  for (Eigen::Index i = 0; i < j.rows(); ++i) w[i] = 1.0 / sigma[static_cast<std::size_t>(i)];
  const Eigen::MatrixXd weighted = w.asDiagonal() * j;
  const Eigen::MatrixXd expected = (weighted.transpose() * weighted).ldlt().solve(
      Eigen::MatrixXd::Identity(static_cast<Eigen::Index>(free_count), static_cast<Eigen::Index>(free_count)));
  for (std::size_t a = 0; a < free_count; ++a) {
    for (std::size_t b = 0; b < free_count; ++b) {
      // Entries of different parameters differ widely in size and an off-diagonal one may be close
      // to zero, so the tolerance is relative to √(C_aa·C_bb) and not to the entry itself.
      const double scale = std::sqrt(expected(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(a)) *
                                     expected(static_cast<Eigen::Index>(b), static_cast<Eigen::Index>(b)));
      EXPECT_NEAR(dense.covariance->values[a * free_count + b],
                  expected(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b)), 1e-7 * scale);
    }
  }

  // The matrix-free path reaches the same minimum.
  const CwPawleyResult product = refine(data.input, options_of(PawleySolverKind::MatrixFree));
  EXPECT_EQ(product.termination_reason, TerminationReason::Converged);
  EXPECT_NEAR(product.evaluation.chi_square, dense.evaluation.chi_square, 1e-7 * dense.evaluation.chi_square);
  // The rank is an empty optional here, which is not the same as a rank of 0.
  EXPECT_FALSE(product.rank);
  EXPECT_EQ(product.covariance_limitation, "matrix-free solve: exact rank and full covariance not computed");
  EXPECT_EQ(product.diagnostics.qr_seconds, 0.0);
  EXPECT_GT(product.diagnostics.krylov_iterations, 0u);
}

TEST(PawleyRefinement, ResumesBitForBitAndRefusesForeignCheckpoints) {
  const Recovery& data = recovery();
  const PawleyOptions options = options_of(PawleySolverKind::Dense);
  const CwPawleyResult whole = refine(data.input, options);
  // Stops after three iterations, which leaves four χ² values: the start and one for each
  // iteration.
  const CwPawleyResult first = refine(data.input, options, std::nullopt, 3);
  ASSERT_EQ(first.termination_reason, TerminationReason::MaxIterations);
  ASSERT_EQ(first.checkpoint.chi_square_history.size(), 4u);
  EXPECT_EQ(first.covariance_limitation, "refinement did not converge");
  EXPECT_TRUE(first.rank);

  // The limit is back at 200, so the run can go on to the end that the uninterrupted one reached.
  const CwPawleyResult resumed = refine(data.input, options, first.checkpoint);
  EXPECT_EQ(resumed.termination_reason, whole.termination_reason);
  EXPECT_EQ(resumed.diagnostics.convergence_criterion, whole.diagnostics.convergence_criterion);
  ASSERT_EQ(resumed.checkpoint.free.size(), whole.checkpoint.free.size());
  // Comparing the bits is stricter than comparing doubles, as it also tells -0.0 from 0.0. The
  // size check comes first because both vectors are indexed by the same j.
  for (std::size_t j = 0; j < whole.checkpoint.free.size(); ++j) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(resumed.checkpoint.free[j]),
              std::bit_cast<std::uint64_t>(whole.checkpoint.free[j]));
  }
  ASSERT_EQ(resumed.checkpoint.chi_square_history.size(), whole.checkpoint.chi_square_history.size());
  for (std::size_t k = 0; k < whole.checkpoint.chi_square_history.size(); ++k) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(resumed.checkpoint.chi_square_history[k]),
              std::bit_cast<std::uint64_t>(whole.checkpoint.chi_square_history[k]));
  }
  EXPECT_EQ(resumed.checkpoint.damping, whole.checkpoint.damping);

  // Three completed iterations: a limit of 2 cannot resume them, a limit of
  // 3 stops at once after the one evaluation of the start.
  CwPawleyRuntime two = runtime_of(2);
  EXPECT_EQ(failure(refine_pawley_with_runtime(data.input, options, first.checkpoint, two)),
            "refinement counters cannot be resumed in this state");
  const CwPawleyResult at_limit = refine(data.input, options, first.checkpoint, 3);
  EXPECT_EQ(at_limit.termination_reason, TerminationReason::MaxIterations);
  EXPECT_EQ(at_limit.diagnostics.evaluations, 1u);

  CwPawleyRuntime runtime = runtime_of();
  CwPawleyCheckpoint shifted = first.checkpoint;
  // One step towards zero keeps the history falling, so the order rule still holds. What fails is
  // the comparison with the χ² evaluated again at the checkpoint's free values, hence a message of
  // its own.
  shifted.chi_square_history.back() = std::nextafter(shifted.chi_square_history.back(), 0.0);
  EXPECT_EQ(failure(refine_pawley_with_runtime(data.input, options, shifted, runtime)),
            "Pawley checkpoint objective mismatch");

  PawleyInput changed = data.input;
  std::vector<double> observed = *changed.pattern.observed_y();
  // One count more at a single sample, x = 25 + 1000 × 0.02 = 45°, is enough for the checkpoint to
  // belong to another input. A changed tolerance has the same effect below.
  observed[1000] += 1.0;
  changed.pattern = pattern_of(changed.pattern.x_deg(), observed, *changed.pattern.uncertainty());
  CwPawleyRuntime fresh = runtime_of();
  EXPECT_EQ(failure(refine_pawley_with_runtime(changed, options, first.checkpoint, fresh)),
            "stale or corrupt Pawley checkpoint");
  PawleyOptions other = options;
  other.tolerance = 1e-8;
  CwPawleyRuntime again = runtime_of();
  EXPECT_EQ(failure(refine_pawley_with_runtime(data.input, other, first.checkpoint, again)),
            "stale or corrupt Pawley checkpoint");
}

// With the profile held, the intensities solve a linear least-squares
// problem under I >= 0; every subset of free reflections gives a candidate,
// and the feasible one of least χ² is the non-negative solution.
TEST(PawleyRefinement, FixedProfileIntensitiesAreTheNonNegativeLeastSquaresSolution) {
  const std::vector<double> x = grid(30.0, 50.0, 0.02);
  // Reflections 1 and 4 lie 0.35° and 0.3° from a stronger neighbour. Holding one at zero can
  // therefore change the best value of the other, and cutting negative results to zero afterwards
  // need not give the minimum.
  const std::vector<double> positions = {34.0, 34.35, 38.0, 41.0, 41.3, 45.0};
  const auto instrument = instrument_of(0.004, -0.001, 0.003, 0.02, 0.004);
  // The observations hold dips where reflections 1 and 4 sit, so the
  // unconstrained solution is negative there.
  PawleyInput truth = input_of(pattern_of(x, std::vector<double>(x.size(), 0.0)), instrument,
                               {fixed_phase("p", positions, {100.0, -20.0, 50.0, 70.0, -15.0, 30.0})}, std::nullopt,
                               true);
  const auto calculated = value_of(evaluate_pawley_with_storage(truth, packed(truth), false, 100'000'000, 12.0, true));
  std::vector<double> shifted = calculated.calculated_y;
  // The offset is present only while the noise is drawn, so σ belongs to the raised level. It is
  // taken off the observations again afterwards and σ stays as it is.
  for (double& y : shifted) y += 20.0;
  auto [observed, sigma] = noisy(shifted, 99);
  for (std::size_t i = 0; i < x.size(); ++i) observed[i] -= 20.0;
  PawleyInput input = input_of(pattern_of(x, observed, sigma), instrument,
                               {fixed_phase("p", positions, {10.0, 10.0, 10.0, 10.0, 10.0, 10.0})});
  const CwPawleyResult result = refine(input, options_of(PawleySolverKind::Dense));
  EXPECT_EQ(result.termination_reason, TerminationReason::Converged);

  // Columns of unit intensity, weighted by 1/σ.
  const Eigen::Index n = static_cast<Eigen::Index>(x.size());
  Eigen::MatrixXd design(n, 6);
  Eigen::VectorXd target(n);
  const Eigen::MatrixXd& j = *result.evaluation.jacobian;
  for (Eigen::Index i = 0; i < n; ++i) {
    const double w = 1.0 / sigma[static_cast<std::size_t>(i)];
    // The Jacobian is taken by value/scale, so its columns carry a factor of scale that the
    // division removes. Using r for the column, the spec and the reflection relies on the six
    // intensities being the only free parameters and standing in reflection order.
    for (Eigen::Index r = 0; r < 6; ++r) design(i, r) = w * j(i, r) / input.parameters.specs()[static_cast<std::size_t>(r)].scale();
    target[i] = w * observed[static_cast<std::size_t>(i)];
  }
  double best = std::numeric_limits<double>::infinity();
  Eigen::VectorXd solution = Eigen::VectorXd::Zero(6);
  // Bit r of the subset frees reflection r and the others stay at zero, which gives 2⁶ = 64
  // candidates. Subset 45 = 1 + 4 + 8 + 32 frees 0, 2, 3 and 5, the set that leaves out both dips.
  for (unsigned subset = 0; subset < 64; ++subset) {
    std::vector<Eigen::Index> columns;
    for (Eigen::Index r = 0; r < 6; ++r) {
      if (subset & (1u << r)) columns.push_back(r);
    }
    Eigen::VectorXd candidate = Eigen::VectorXd::Zero(6);
    // The empty subset skips the solve and keeps the zero vector, so its χ² is the squared norm of
    // the target.
    if (!columns.empty()) {
      Eigen::MatrixXd part(n, static_cast<Eigen::Index>(columns.size()));
      for (std::size_t c = 0; c < columns.size(); ++c) part.col(static_cast<Eigen::Index>(c)) = design.col(columns[c]);
      const Eigen::VectorXd solved = part.colPivHouseholderQr().solve(target);
      // A candidate with a negative intensity breaks I >= 0 and drops out, however low its χ² is.
      if ((solved.array() < 0.0).any()) continue;
      for (std::size_t c = 0; c < columns.size(); ++c) candidate[columns[c]] = solved[static_cast<Eigen::Index>(c)];
    }
    const double chi_square = (design * candidate - target).squaredNorm();
    if (chi_square < best) {
      best = chi_square;
      solution = candidate;
    }
  }
  // Exact zeros are expected because a reflection outside the chosen subset is not solved for. If
  // these two were positive, the checks on active bounds below would have nothing to test.
  ASSERT_EQ(solution[1], 0.0);
  ASSERT_EQ(solution[4], 0.0);
  for (std::size_t r = 0; r < 6; ++r) {
    // The 1 + |solution| term keeps an absolute tolerance of 1e-6 for the two zeros; an intensity
    // of 100 gets 1.01e-4.
    EXPECT_NEAR(result.evaluation.intensities[r], solution[static_cast<Eigen::Index>(r)],
                1e-6 * (1.0 + std::abs(solution[static_cast<Eigen::Index>(r)])))
        << r;
  }
  EXPECT_NEAR(result.evaluation.chi_square, best, 1e-9 * best);
  EXPECT_EQ(result.active_bounds, (std::vector<std::size_t>{1, 4}));
  EXPECT_EQ(result.covariance_limitation, "bound-active solution: Gaussian covariance omitted");
}

TEST(PawleyRefinement, StartUpRules) {
  const std::vector<double> x = grid(30.0, 40.0, 0.05);
  PawleyInput input = input_of(pattern_of(x, std::vector<double>(x.size(), 1.0)),
                               instrument_of(0.004, 0.0, 0.003, 0.0, 0.0), {fixed_phase("p", {35.0}, {10.0})});
  // Nothing refined: converged at once with one evaluation.
  PawleyInput held = input;
  held.parameters = with_refined(held.parameters, [](const ParameterKey&, bool) { return false; });
  // The sink writes to this vector by reference, so it is declared before the runtime and outlives
  // it.
  std::vector<RefinementEventKind> kinds;
  CwPawleyRuntime runtime = runtime_of();
  runtime.set_event_sink(make_event_sink([&](const RefinementEvent& event) -> std::expected<void, std::string> {
    kinds.push_back(event.kind());
    EXPECT_EQ(event.stage(), "pawley");
    // An empty expected means success and lets the refinement go on.
    return {};
  }));
  const auto none = value_of(refine_pawley_with_runtime(held, options_of(PawleySolverKind::Dense), std::nullopt, runtime));
  EXPECT_EQ(none.termination_reason, TerminationReason::Converged);
  EXPECT_EQ(none.diagnostics.convergence_criterion, "no_free_parameters");
  EXPECT_EQ(none.diagnostics.evaluations, 1u);
  // With nothing free the rank is present and zero, and the covariance is withheld with its own
  // reason. The events run from Start straight to Termination because no iteration takes place.
  EXPECT_EQ(none.rank, 0u);
  EXPECT_EQ(none.covariance_limitation, "no free parameters");
  EXPECT_EQ(kinds, (std::vector<RefinementEventKind>{RefinementEventKind::Start, RefinementEventKind::Termination}));

  PawleyOptions bad = options_of(PawleySolverKind::Dense);
  bad.tolerance = 1.0;
  CwPawleyRuntime second = runtime_of();
  EXPECT_EQ(failure(refine_pawley_with_runtime(input, bad, std::nullopt, second)), "invalid Pawley controls");
  // A mask entry of 0 excludes its sample, so here the pattern has values but none that count.
  model::PatternMask nothing(x.size(), 0);
  PawleyInput masked = input;
  masked.pattern = pattern_of(x, std::vector<double>(x.size(), 1.0), std::nullopt, nothing);
  CwPawleyRuntime third = runtime_of();
  EXPECT_EQ(failure(refine_pawley_with_runtime(masked, options_of(PawleySolverKind::Dense), std::nullopt, third)),
            "Pawley has no included observations");
  // Only the intensity of a peak far from every included sample is free.
  model::PatternMask left(x.size(), 0);
  // Includes the samples from 30.00° to 30.95°, at least 4.05° from the peak at 35°. Some
  // observations count this time, so the previous rule is met, and the refusal comes from the free
  // intensity having no effect on them.
  for (std::size_t i = 0; i < 20; ++i) left[i] = 1;
  PawleyInput unseen = input;
  unseen.pattern = pattern_of(x, std::vector<double>(x.size(), 1.0), std::nullopt, left);
  CwPawleyRuntime fourth = runtime_of();
  EXPECT_EQ(failure(refine_pawley_with_runtime(unseen, options_of(PawleySolverKind::Dense), std::nullopt, fourth)),
            "Pawley has no observable free parameters");
}

}  // namespace
}  // namespace velkarinth::workflows
